// The service's resident memory under a long mixed load, started as a user starts it: the
// ovra-sim program (the service with its simulated amplifier, nothing in its environment but
// the gRPC port), eight GUI clients sending the mix of the load run, a scene read and a
// firmware update started again whenever the last ones ended. Prints the service's resident
// memory once a minute (and at the start and end), read from /proc/<pid>/status.
//
// Not a benchmark loop and no test: one run of SOAK_SECONDS (default 600), by hand, e.g.
//   nice build/bench/soak/soak_bench
// SOAK_SAMPLE_SECONDS sets the interval (default 60); OVRA_SIM_BINARY another ovra-sim (to
// measure an older build with the same load).
#include <arpa/inet.h>
#include <fcntl.h>
#include <google/protobuf/empty.pb.h>
#include <grpcpp/grpcpp.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ampsim/AdminState.h"
#include "hexa/Hexa.h"
#include "ovra.grpc.pb.h"
#include "testsupport/MixedLoad.h"

namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kClients = 8;
constexpr std::uint8_t kImage = 7;
constexpr std::uint8_t kScene = 16;

int fromEnv(const char* name, int fallback) {
    const char* v = std::getenv(name);
    const int n = v ? std::atoi(v) : 0;
    return n > 0 ? n : fallback;
}

/// The service as its own process, its output thrown away (its trace lines would fill a disk
/// in ten minutes), in a folder of its own for its log files.
class Service {
public:
    Service(const std::string& binary, const fs::path& dir, int port) {
        pid_ = ::fork();
        if (pid_ == 0) {
            if (::chdir(dir.c_str()) != 0) ::_exit(127);
            const int null = ::open("/dev/null", O_RDWR);
            ::dup2(null, 0);
            ::dup2(null, 1);
            ::dup2(null, 2);
            ::unsetenv("MALLOC_ARENA_MAX");  // the default start-up
            ::unsetenv("OVRA_SIM_PORT");
            ::unsetenv("OVRA_AMP_LOG_LEVEL");
            ::setenv("OVRA_AMP_GRPC_PORT", std::to_string(port).c_str(), 1);
            ::execl(binary.c_str(), binary.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
    }
    ~Service() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGINT);
        int status = 0;
        for (int i = 0; i < 100 && ::waitpid(pid_, &status, WNOHANG) == 0; ++i)
            std::this_thread::sleep_for(50ms);
        if (::waitpid(pid_, &status, WNOHANG) == 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, &status, 0);
        }
    }
    pid_t Pid() const { return pid_; }

    /// Resident memory in KiB, 0 when the process is gone.
    long RssKiB() const {
        std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
        for (std::string line; std::getline(status, line);)
            if (line.starts_with("VmRSS:")) return std::atol(line.c_str() + 6);
        return 0;
    }

private:
    pid_t pid_ = -1;
};

int freePort() {
    // Port 0 lets the system choose; the probe socket is closed before the service binds.
    const int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    int port = 0;
    if (::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) == 0)
        port = ntohs(a.sin_port);
    ::close(s);
    return port;
}

std::unique_ptr<grpc::ClientContext> ctx(std::chrono::seconds deadline = 60s) {
    auto c = std::make_unique<grpc::ClientContext>();
    c->set_deadline(std::chrono::system_clock::now() + deadline);
    return c;
}

std::string serialRead(ovra::Greeter::Stub& stub, std::uint8_t command, const std::string& json) {
    ovra::SerialData req, res;
    req.set_data(std::string(1, static_cast<char>(command)) + json);
    return stub.SerialRead(ctx().get(), req, &res).ok() ? res.data() : std::string("<failed>");
}

}  // namespace

int main() {
    const auto length = std::chrono::seconds(fromEnv("SOAK_SECONDS", 600));
    const auto sample = std::chrono::seconds(fromEnv("SOAK_SAMPLE_SECONDS", 60));
    const char* binaryEnv = std::getenv("OVRA_SIM_BINARY");
    const std::string binary = binaryEnv && *binaryEnv ? binaryEnv : OVRA_SIM_BINARY;

    const fs::path dir = fs::temp_directory_path() / ("ovra-soak-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    const int port = freePort();
    Service service(binary, dir, port);
    auto channel = grpc::CreateChannel("127.0.0.1:" + std::to_string(port),
                                       grpc::InsecureChannelCredentials());
    if (!channel->WaitForConnected(std::chrono::system_clock::now() + 30s)) {
        std::fprintf(stderr, "soak: the service did not listen on port %d\n", port);
        return 1;
    }
    auto stub = ovra::Greeter::NewStub(channel);
    {
        google::protobuf::Empty req;
        ovra::SerialStatus res;
        if (!stub->SerialOpen(ctx().get(), req, &res).ok() ||
            serialRead(*stub, 3, "") != R"({"rc":0})") {
            std::fprintf(stderr, "soak: the link did not open\n");
            return 1;
        }
    }

    // A small firmware image for the updates, inside the simulated flash.
    std::vector<std::uint8_t> image(8 * 1024);
    for (std::size_t i = 0; i < image.size(); ++i)
        image[i] = static_cast<std::uint8_t>((i * 31 + i / 251) & 0xFF);
    hexa::Image hex;
    (void)hex.Add(ampsim::kFlashBase + 0x8000, image);
    const fs::path firmware = dir / "firmware.hex";
    std::ofstream(firmware) << hexa::ToHex(hex);

    std::printf("soak: %s, pid %d, %lld s, %d clients\n", binary.c_str(),
                static_cast<int>(service.Pid()), static_cast<long long>(length.count()), kClients);
    std::printf("%8s %10s %10s %8s %8s %8s\n", "seconds", "RSS MiB", "calls", "faults", "scenes",
                "updates");
    std::fflush(stdout);

    std::atomic<long> calls{0}, faults{0}, scenes{0}, updates{0};
    std::atomic<bool> done{false};
    std::mutex firstFaultMu;
    std::string firstFault;
    std::vector<std::jthread> threads;
    for (int c = 0; c < kClients; ++c) {
        threads.emplace_back([&, c] {
            auto mine = ovra::Greeter::NewStub(grpc::CreateChannel(
                "127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials()));
            const auto mix = testsupport::MixedCalls();
            long n = 0;
            for (std::size_t k = static_cast<std::size_t>(c); !done; ++k, ++n) {
                const std::string fault = mix[k % mix.size()].call(*mine, c, n);
                ++calls;
                if (fault.empty()) continue;
                ++faults;
                std::lock_guard lk(firstFaultMu);
                if (firstFault.empty())
                    firstFault = std::string(mix[k % mix.size()].name) + ": " + fault;
            }
        });
    }
    // The jobs: a scene read and an update, each started again once the last has ended.
    threads.emplace_back([&] {
        auto jobs = ovra::Greeter::NewStub(channel);
        const std::string start = testsupport::EnvelopeRequest(
            "updateStart", "write", R"({"file":")" + firmware.string() + R"("})");
        while (!done) {
            if (serialRead(*jobs, kScene, testsupport::EnvelopeRequest("start", "read", "{}")) ==
                R"({"method":"scene","type":"read","rc":0})")
                ++scenes;
            if (serialRead(*jobs, kImage, start) ==
                R"({"method":"updateStart","type":"writeRsp","rc":0})")
                ++updates;
            for (int i = 0; i < 20 && !done; ++i) std::this_thread::sleep_for(100ms);
        }
    });

    const auto t0 = Clock::now();
    auto print = [&] {
        const auto s = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - t0);
        std::printf("%8lld %10.1f %10ld %8ld %8ld %8ld\n", static_cast<long long>(s.count()),
                    static_cast<double>(service.RssKiB()) / 1024.0, calls.load(), faults.load(),
                    scenes.load(), updates.load());
        std::fflush(stdout);
    };
    print();
    long peak = 0;
    for (auto next = t0 + sample; next <= t0 + length; next += sample) {
        while (Clock::now() < next) {
            peak = std::max(peak, service.RssKiB());
            std::this_thread::sleep_for(1s);
        }
        print();
    }
    done = true;
    threads.clear();
    std::printf("peak RSS %.1f MiB%s%s\n", static_cast<double>(peak) / 1024.0,
                firstFault.empty() ? "" : "; first fault: ", firstFault.c_str());
    std::error_code ec;
    fs::remove_all(dir, ec);
    return 0;
}
