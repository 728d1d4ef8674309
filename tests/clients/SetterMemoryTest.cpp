// The live setters that store a value and send it must not make any process grow call by
// call. The simulated amplifier runs as its own process (ampsim on a pseudo-terminal) and the
// service as ovra-sim pointed at it, so that each one's resident memory is its own: 100 000
// setter calls after a warm-up (in the plain build) may move either by no more than allocator
// noise.
#include <google/protobuf/empty.pb.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "ovra.grpc.pb.h"
#include "testsupport/Sanitized.h"
#include "testsupport/Subprocess.h"

using testsupport::kSanitized;

namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::Subprocess;

// A sanitizer's allocator makes memory figures meaningless (see below) and each call several
// times slower, so there the calls and their answers are checked with a tenth of the count,
// which finishes in a small part of the test's time-out on a loaded machine.
constexpr long kCountDivisor = kSanitized ? 10 : 1;
constexpr long kWarmUpCalls = 20000 / kCountDivisor;  // the device's bounded records fill up
constexpr long kCalls = 100000 / kCountDivisor;
constexpr int kClients = 2;
// A record of every message sent grows by 2 MB or more over the calls (some calls' values are
// replaced before they are sent); heaps, caches and thread stacks settle within far less.
constexpr long kGrowthBoundKiB = 1024;

long rssKiB(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.starts_with("VmRSS:")) return std::atol(line.c_str() + 6);
    return -1;
}

std::unique_ptr<grpc::ClientContext> ctx() {
    auto c = std::make_unique<grpc::ClientContext>();
    c->set_deadline(std::chrono::system_clock::now() + 30s);
    return c;
}

/// Calls the three storing setters (mixer, limiter, delay) in turn, `count` times in all,
/// with values that change each time so that every call is a new value to send.
std::string callSetters(ovra::Greeter::Stub& stub, int client, long from, long count) {
    for (long n = from; n < from + count; ++n) {
        ovra::AmpStatus res;
        grpc::Status st;
        switch (n % 3) {
            case 0: {
                ovra::AmpMixer req;
                req.set_channel(client);
                for (int i = 0; i < 16; ++i)
                    req.add_output(i == n % 16 ? 0.0f : -static_cast<float>(n % 80));
                st = stub.AmpMixerSet(ctx().get(), req, &res);
                break;
            }
            case 1: {
                ovra::AmpLimit req;
                req.set_channel(client);
                req.set_threshold(-static_cast<float>(n % 20));
                req.set_attack(5);
                req.set_release(50);
                st = stub.AmpLimitSet(ctx().get(), req, &res);
                break;
            }
            default: {
                ovra::AmpDelay req;
                req.set_channel(client);
                req.set_sample(static_cast<std::int32_t>(n % 500));
                st = stub.AmpDelaySet(ctx().get(), req, &res);
            }
        }
        if (!st.ok()) return "call " + std::to_string(n) + ": " + st.error_message();
        if (res.status() != "okay") return "call " + std::to_string(n) + ": " + res.error();
    }
    return {};
}

TEST(SetterMemoryTest, NeitherTheServiceNorTheDeviceGrowsWithTheCalls) {
    const fs::path dir =
        fs::temp_directory_path() / ("ovra-setter-memory-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    Subprocess device({.argv = {OVRA_AMPSIM_BINARY}, .workDir = dir / "device", .env = {}});
    ASSERT_TRUE(device.WaitForOutput("\n", 20s));
    std::string path = device.Stdout();
    path.resize(path.find('\n'));
    ASSERT_TRUE(path.starts_with("/dev/")) << path;

    const int port = testsupport::FreeTcpPort();
    Subprocess service({.argv = {OVRA_SIM_BINARY},
                        .workDir = dir / "service",
                        .env = {{"OVRA_SIM_PORT", path},
                                {"OVRA_AMP_GRPC_PORT", std::to_string(port)},
                                {"OVRA_AMP_LOG_LEVEL", "error"},
                                {"MALLOC_ARENA_MAX", std::nullopt}}});
    auto channel = grpc::CreateChannel("127.0.0.1:" + std::to_string(port),
                                       grpc::InsecureChannelCredentials());
    ASSERT_TRUE(channel->WaitForConnected(std::chrono::system_clock::now() + 30s))
        << service.Stdout() << service.Stderr();
    {
        auto stub = ovra::Greeter::NewStub(channel);
        google::protobuf::Empty req;
        ovra::SerialStatus res;
        ASSERT_TRUE(stub->SerialOpen(ctx().get(), req, &res).ok());
        ovra::SerialData status, reply;
        status.set_data(std::string(1, '\x03'));
        ASSERT_TRUE(stub->SerialRead(ctx().get(), status, &reply).ok());
        ASSERT_EQ(reply.data(), R"({"rc":0})") << "the link did not open";
    }

    auto run = [&](long from, long perClient) {
        std::vector<std::string> faults(kClients);
        std::vector<std::jthread> clients;
        for (int c = 0; c < kClients; ++c)
            clients.emplace_back([&, c] {
                auto stub = ovra::Greeter::NewStub(grpc::CreateChannel(
                    "127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials()));
                faults[static_cast<std::size_t>(c)] = callSetters(*stub, c, from, perClient);
            });
        clients.clear();
        for (const auto& f : faults) EXPECT_EQ(f, "");
    };

    run(0, kWarmUpCalls / kClients);
    std::this_thread::sleep_for(1s);  // the last messages reach the device
    const long serviceBefore = rssKiB(service.Pid());
    const long deviceBefore = rssKiB(device.Pid());
    run(kWarmUpCalls, kCalls / kClients);
    std::this_thread::sleep_for(1s);
    const long serviceAfter = rssKiB(service.Pid());
    const long deviceAfter = rssKiB(device.Pid());

    std::printf(
        "%ld setter calls: service RSS %ld -> %ld KiB (%+.1f B a call), device RSS %ld -> "
        "%ld KiB (%+.1f B a call)\n",
        kCalls, serviceBefore, serviceAfter,
        static_cast<double>(serviceAfter - serviceBefore) * 1024.0 / kCalls, deviceBefore,
        deviceAfter, static_cast<double>(deviceAfter - deviceBefore) * 1024.0 / kCalls);
    ASSERT_GT(serviceBefore, 0);
    ASSERT_GT(deviceBefore, 0);
    // A sanitizer's allocator holds freed memory back on purpose (AddressSanitizer's quarantine),
    // so resident memory says nothing about the program there: the bound is checked in the
    // plain build (scripts/test.sh --quick), the calls and their answers in every build.
    if (!kSanitized) {
        EXPECT_LT(serviceAfter - serviceBefore, kGrowthBoundKiB)
            << "the service grew with the calls";
        EXPECT_LT(deviceAfter - deviceBefore, kGrowthBoundKiB)
            << "the device's record grew with the calls";
    }

    service.Signal(SIGINT);
    EXPECT_EQ(service.Wait(20s), 0);
    device.Signal(SIGINT);
    EXPECT_TRUE(device.Wait(20s).has_value());
    fs::remove_all(dir);
}

}  // namespace
