// The service under load: eight GUI clients, each on a channel of its own, send a mix of
// requests while a scene read and a firmware update run on the same link to the simulated
// amplifier. Every call must be answered with a well-formed reply, the update must leave the
// exact image in the device's flash, the scene read must end whole or stopped by the update
// with its reason, and the process's memory must not grow from one run to the next.
//
// OVRA_LOAD_SECONDS sets the length of each run (default 3 s) and OVRA_LOAD_RUNS their number
// (default 3); the figures (calls, latency, resident memory) go to standard output.
#include <gtest/gtest.h>
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "amp/update/ImageUpdate.h"
#include "ampsim/AdminState.h"
#include "ampsim/LiveTuneState.h"
#include "ampsim/TuneState.h"
#include "hexa/Hexa.h"
#include "jsonpath/JsonPath.h"
#include "testsupport/MixedLoad.h"
#include "testsupport/Sanitized.h"
#include "testsupport/ServiceFixture.h"

using testsupport::kSanitized;

namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testsupport::Eventually;

constexpr std::uint8_t kImage = 7;
constexpr std::uint8_t kScene = 16;
constexpr int kClients = 8;
constexpr std::uint32_t kImageAddr = ampsim::kFlashBase + 0x8000;
constexpr std::size_t kImageSize = 8 * 1024;
constexpr auto kJobBound = 120s;  // the jobs' ends on a loaded machine under sanitizers
// Heap in use after a later run may differ from the first by caches and noise, not by a leak
// of every call: a run makes thousands of calls, so a leak of a few hundred bytes a call
// exceeds this.
constexpr long kGrowthBoundKiB = 1024;

/// A positive whole number from the environment, or the fallback.
int positiveFromEnv(const char* name, int fallback) {
    const char* env = std::getenv(name);
    if (!env) return fallback;
    const std::string_view text(env);
    int v = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    return ec == std::errc() && end == text.data() + text.size() && v > 0 ? v : fallback;
}

std::chrono::milliseconds runLength() {
    return std::chrono::seconds(positiveFromEnv("OVRA_LOAD_SECONDS", 3));
}

/// What the process holds at one moment.
struct MemorySample {
    long rssKiB = 0;   // resident memory, after the allocator gave back what is free
    long heapKiB = 0;  // heap memory in use (allocated and not freed), over all arenas
    int threads = 0;
};

MemorySample sampleMemory() {
    ::malloc_trim(0);
    MemorySample m;
    std::ifstream statm("/proc/self/statm");
    long size = 0;
    statm >> size >> m.rssKiB;
    m.rssKiB *= ::sysconf(_SC_PAGESIZE) / 1024;
    m.heapKiB = static_cast<long>((::mallinfo2().uordblks + ::mallinfo2().hblkhd) / 1024);
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.starts_with("Threads:")) m.threads = std::atoi(line.c_str() + 8);
    return m;
}

using testsupport::EnvelopeRequest;
using testsupport::MixedCalls;

std::string request(std::string_view method, std::string_view type, std::string_view body) {
    return EnvelopeRequest(method, type, body);
}

struct RunFigures {
    long calls = 0;
    long answered = 0;  // well-formed and as asked
    std::vector<std::string> faults;
    double p50ms = 0, p99ms = 0, maxms = 0;
    MemorySample before, after;
};

class LoadTest : public testsupport::ServiceFixture {
protected:
    ampsim::SimOptions SimulatorOptions() const override {
        auto options = ServiceFixture::SimulatorOptions();
        options.LogRate = 20;  // the device log stream shares the line, as on a real device
        return options;
    }

    void Configure(amp::AmpSettings& settings) const override {
        settings.defaultEqFile = Dir() / "DefaultEQ.hex";
        // The fixture would keep the device link logger's console lines in memory; they would
        // hide the service's own memory use.
        settings.console = &discard_;
    }

    void SetUp() override {
        ServiceFixture::SetUp();
        if (HasFatalFailure()) return;
        Amp().Updater().SetTiming({.modeSwitchWait = 100ms, .eraseTimeout = 15s});
        Device().WithState([](ampsim::DeviceState& st) { st.Admin.RestartDelay = 20ms; });
        ASSERT_TRUE(Open());
    }

    mutable std::ostream discard_{nullptr};  // a stream without a buffer writes nothing

    std::vector<std::uint8_t> flash(std::uint32_t addr, std::uint32_t len) {
        return Device().WithState(
            [&](ampsim::DeviceState& st) { return st.Admin.FlashBytes(addr, len); });
    }

    /// The fixture keeps every console line the service prints, and the simulated device records
    /// every request and live-tune message: that is the test's memory, not the service's.
    void forgetTestRecords() {
        ClearConsole();
        Sim().ClearEvents();
        Device().WithState([](ampsim::DeviceState& st) {
            std::vector<ampsim::TuneWriteRecord>().swap(st.Tune.Writes);
            std::vector<ampsim::TuneModeRecord>().swap(st.Tune.Modes);
            st.LiveTune.Record = std::make_shared<ampsim::LiveTuneRecord>();
        });
    }

    /// One run: the scene read and the update start, the clients call for `length`, then the
    /// jobs must end well.
    RunFigures Run(std::chrono::milliseconds length, unsigned seed) {
        RunFigures fig;
        std::vector<std::uint8_t> image(kImageSize);
        for (std::size_t i = 0; i < image.size(); ++i)
            image[i] = static_cast<std::uint8_t>((i * 31 + seed * 7 + i / 251) & 0xFF);
        hexa::Image hex;
        EXPECT_TRUE(hex.Add(kImageAddr, image).Ok());
        const fs::path file = Dir() / ("firmware-" + std::to_string(seed) + ".hex");
        std::ofstream(file) << hexa::ToHex(hex);

        forgetTestRecords();
        fig.before = sampleMemory();
        EXPECT_EQ(Read(kScene, request("start", "read", "{}")),
                  R"({"method":"scene","type":"read","rc":0})");
        EXPECT_EQ(
            Read(kImage, request("updateStart", "write", "{\"file\":\"" + file.string() + "\"}")),
            R"({"method":"updateStart","type":"writeRsp","rc":0})");

        std::mutex mu;
        std::vector<double> latencies;
        const auto until = Clock::now() + length;
        std::vector<std::jthread> clients;
        for (int c = 0; c < kClients; ++c) {
            clients.emplace_back([&, c] {
                auto stub = NewStub();
                std::vector<double> mine;
                std::vector<std::string> faults;
                long n = 0;
                // Each client starts at another kind, so that every kind runs side by side.
                for (std::size_t k = static_cast<std::size_t>(c); Clock::now() < until; ++k, ++n) {
                    const auto& kind = MixedCalls()[k % MixedCalls().size()];
                    const auto t0 = Clock::now();
                    std::string fault = kind.call(*stub, c, n);
                    mine.push_back(
                        std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
                    if (!fault.empty()) faults.push_back(std::string(kind.name) + ": " + fault);
                }
                std::lock_guard lk(mu);
                fig.calls += static_cast<long>(mine.size());
                fig.answered += static_cast<long>(mine.size() - faults.size());
                latencies.insert(latencies.end(), mine.begin(), mine.end());
                for (auto& f : faults) fig.faults.push_back(std::move(f));
            });
        }
        clients.clear();  // joins

        std::sort(latencies.begin(), latencies.end());
        if (!latencies.empty()) {
            fig.p50ms = latencies[latencies.size() / 2];
            fig.p99ms = latencies[std::min(latencies.size() - 1, latencies.size() * 99 / 100)];
            fig.maxms = latencies.back();
        }
        std::vector<double>().swap(latencies);  // not to be counted as the service's memory

        // Both jobs end well: the update done with the exact image; the scene read, which the
        // update takes the link from, stopped with the update's reason (or whole, had it ended
        // first), never padded with presets it could not read.
        std::string query;
        EXPECT_TRUE(Eventually(
            [&] {
                query = Read(kScene, request("query", "read", "{}"));
                const std::string_view q = query;
                return jsonpath::Exists(q, "err") || jsonpath::Int(q, "donetasks") == 6;
            },
            kJobBound, "the scene read's end"));
        EXPECT_TRUE(
            Eventually([&] { return !Amp().Updater().Running(); }, kJobBound, "the update"));
        EXPECT_EQ(
            Read(kImage, request("updateStatus", "read", "{}")),
            R"({"method":"updateStatus","type":"readRsp","rc":0,"body":{"state":7,"progress":1000,"err":""}})");
        EXPECT_TRUE(flash(kImageAddr, kImageSize) == image) << "the flash differs from the image";
        const std::string_view q = query;
        const std::int64_t done = jsonpath::Int(q, "donetasks");
        if (done < 6) {
            EXPECT_EQ(jsonpath::String(q, "err"), "Image Update is running") << query;
        }
        const std::string sceneText = Read(kScene, request("dataget", "read", "{}"));
        auto scene = jsonpath::Parse(sceneText);
        EXPECT_TRUE(scene.Ok() &&
                    jsonpath::Length(*scene, "preset.#") == static_cast<std::size_t>(done))
            << "the scene document does not hold the tasks done: " << query;
        forgetTestRecords();
        fig.after = sampleMemory();
        return fig;
    }

    static void Print(const char* name, const RunFigures& f) {
        std::printf(
            "%s: calls %ld, answered %ld, p50 %.2f ms, p99 %.2f ms, max %.2f ms; RSS before "
            "%ld KiB, after %ld KiB; heap in use before %ld KiB, after %ld KiB; threads "
            "before %d, after %d%s\n",
            name, f.calls, f.answered, f.p50ms, f.p99ms, f.maxms, f.before.rssKiB, f.after.rssKiB,
            f.before.heapKiB, f.after.heapKiB, f.before.threads, f.after.threads,
            kSanitized ? " (sanitized build: memory not checked)" : "");
        std::fflush(stdout);
    }

    static void ExpectAllAnswered(const RunFigures& f) {
        EXPECT_GT(f.calls, 0);
        EXPECT_EQ(f.answered, f.calls);
        for (std::size_t i = 0; i < f.faults.size() && i < 20; ++i) ADD_FAILURE() << f.faults[i];
    }
};

TEST_F(LoadTest, EightClientsWhileSceneReadAndUpdateRun) {
    const auto length = runLength();
    const int runs = std::max(2, positiveFromEnv("OVRA_LOAD_RUNS", 3));
    RunFigures first;
    for (int run = 1; run <= runs; ++run) {
        const RunFigures figures = Run(length, static_cast<unsigned>(run));
        Print(("run " + std::to_string(run)).c_str(), figures);
        ExpectAllAnswered(figures);
        if (run == 1) {
            first = figures;
            continue;
        }
        // Heap in use is what a leak shows in: it must not grow from run to run. Resident
        // memory also counts the allocator's free pages and thread stacks, so it is only
        // printed.
        if (!kSanitized) {
            const long growth = figures.after.heapKiB - first.after.heapKiB;
            EXPECT_LT(growth, kGrowthBoundKiB)
                << "heap in use grew by " << growth << " KiB after the first run";
        }
    }
}

}  // namespace
