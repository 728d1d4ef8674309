// MQTT load generator: our broker (mqtt_bench_broker, next to this program) and mosquitto,
// each in a child process on a free loopback port, driven by the same cases in one run.
//
// Every message carries its number and its send time. Subscribers count what arrives, check
// the order and take the publish-to-receive latency. Counters per case: delivered messages per
// second (over all subscribers), latency p50 and p99, lost and out-of-order messages, and the
// broker's peak resident memory so far (VmHWM of the child process).
//
// Clients speak raw MQTT 3.1.1 over blocking Asio sockets, one thread each.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <asio.hpp>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "mqtt/Packet.h"

extern char** environ;

namespace {

using asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

std::uint64_t NowNs() {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
            .count());
}

// ---------------------------------------------------------------------------------------------
// Brokers in child processes

struct BrokerProcess {
    std::string name;
    pid_t pid = -1;
    std::uint16_t port = 0;

    /// Peak resident set of the process in KiB, from /proc.
    long PeakRssKiB() const {
        std::ifstream in("/proc/" + std::to_string(pid) + "/status");
        std::string line;
        while (std::getline(in, line)) {
            if (line.rfind("VmHWM:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
        }
        return -1;
    }
};

std::uint16_t FreePort() {
    asio::io_context io;
    tcp::acceptor a(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    return a.local_endpoint().port();
}

bool WaitListening(std::uint16_t port) {
    asio::io_context io;
    for (int i = 0; i < 100; ++i) {
        tcp::socket s(io);
        std::error_code ec;
        s.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port), ec);
        if (!ec) return true;
        std::this_thread::sleep_for(50ms);
    }
    return false;
}

BrokerProcess Spawn(std::string name, std::vector<std::string> argv, std::uint16_t port) {
    BrokerProcess b{std::move(name), -1, port};
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    if (posix_spawnp(&b.pid, args[0], &fa, nullptr, args.data(), environ) != 0) b.pid = -1;
    posix_spawn_file_actions_destroy(&fa);
    if (b.pid > 0 && !WaitListening(port)) {
        ::kill(b.pid, SIGKILL);
        ::waitpid(b.pid, nullptr, 0);
        b.pid = -1;
    }
    return b;
}

void Terminate(BrokerProcess& b) {
    if (b.pid <= 0) return;
    ::kill(b.pid, SIGTERM);
    int st = 0;
    ::waitpid(b.pid, &st, 0);
    b.pid = -1;
}

// ---------------------------------------------------------------------------------------------
// A blocking MQTT client

class Client {
public:
    Client(asio::io_context& io, std::uint16_t port, const std::string& id) : sock_(io) {
        sock_.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port));
        sock_.set_option(tcp::no_delay(true));
        mqtt::Connect c;
        c.clientId = id;
        c.keepAlive = 60;
        Write(mqtt::Encode(c));
        Expect(mqtt::PacketType::Connack);
    }

    void Subscribe(const std::string& filter, std::uint8_t qos) {
        Write(mqtt::Encode(mqtt::Subscribe{1, {{filter, qos}}}));
        Expect(mqtt::PacketType::Suback);
    }

    void Write(std::span<const std::uint8_t> bytes) {
        asio::write(sock_, asio::buffer(bytes.data(), bytes.size()));
    }

    /// Reads what is there and calls `frame(type, flags, body)` for each whole packet. False
    /// once the connection is gone.
    template <class F>
    bool ReadSome(F&& frame) {
        if (buf_.size() - end_ < 64 * 1024) {
            buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(start_));
            end_ -= start_;
            start_ = 0;
            buf_.resize(std::max<std::size_t>(buf_.size(), end_ + 256 * 1024));
        }
        std::error_code ec;
        const auto n = sock_.read_some(asio::buffer(buf_.data() + end_, buf_.size() - end_), ec);
        if (ec) return false;
        end_ += n;
        for (;;) {
            const std::span<const std::uint8_t> rest(buf_.data() + start_, end_ - start_);
            const auto scan = mqtt::ScanFrame(rest, mqtt::kMaxRemainingLength);
            if (scan.state != mqtt::FrameState::Complete) break;
            frame(scan.header.type, scan.header.flags,
                  rest.subspan(scan.header.headerSize, scan.header.remainingLength));
            start_ += scan.header.headerSize + scan.header.remainingLength;
        }
        return true;
    }

    /// Unblocks a reader on another thread.
    void Shutdown() { ::shutdown(sock_.native_handle(), SHUT_RDWR); }

private:
    void Expect(mqtt::PacketType type) {
        bool got = false;
        while (!got) {
            if (!ReadSome([&](mqtt::PacketType t, std::uint8_t, auto) { got = t == type; }))
                throw std::runtime_error("connection lost during set-up");
        }
    }

    tcp::socket sock_;
    std::vector<std::uint8_t> buf_;
    std::size_t start_ = 0;
    std::size_t end_ = 0;
};

// ---------------------------------------------------------------------------------------------
// One case

struct Case {
    const char* name;
    std::uint8_t qos;
    int subscribers;
    std::size_t payload;  // at least 12: number and send time
    std::uint32_t count;
    bool paced;  // one message at a time: latency without queueing
};

/// Payload layout: 4 bytes message number, 8 bytes send time in ns, padding.
struct Subscriber {
    std::unique_ptr<Client> client;
    std::atomic<std::uint32_t> received{0};
    std::uint32_t disorder = 0;
    std::uint64_t lastNs = 0;
    std::vector<std::uint32_t> latencyUs;

    void Run(std::uint32_t count, std::mutex& mu, std::condition_variable& cv) {
        std::uint32_t expected = 0;
        std::vector<std::uint8_t> acks;
        while (received.load(std::memory_order_relaxed) < count) {
            acks.clear();
            const bool ok = client->ReadSome(
                [&](mqtt::PacketType t, std::uint8_t flags, std::span<const std::uint8_t> body) {
                    if (t != mqtt::PacketType::Publish || body.size() < 2) return;
                    const std::size_t topicLen = std::size_t{body[0]} << 8 | body[1];
                    std::size_t at = 2 + topicLen;
                    if (((flags >> 1) & 3) > 0) {
                        acks.insert(acks.end(), {0x40, 0x02, body[at], body[at + 1]});
                        at += 2;
                    }
                    if (body.size() < at + 12) return;
                    std::uint32_t n = 0;
                    std::uint64_t sent = 0;
                    std::memcpy(&n, body.data() + at, 4);
                    std::memcpy(&sent, body.data() + at + 4, 8);
                    const auto now = NowNs();
                    latencyUs.push_back(static_cast<std::uint32_t>((now - sent) / 1000));
                    lastNs = now;
                    if (n != expected) ++disorder;
                    expected = n + 1;
                    received.fetch_add(1, std::memory_order_relaxed);
                });
            if (!acks.empty()) client->Write(acks);
            if (!ok) break;
            std::lock_guard lk(mu);
            cv.notify_all();
        }
        std::lock_guard lk(mu);
        cv.notify_all();
    }
};

double Percentile(std::vector<std::uint32_t>& v, double p) {
    if (v.empty()) return 0;
    const auto k = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1));
    std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(k), v.end());
    return v[k];
}

void RunCase(benchmark::State& state, const BrokerProcess& broker, const Case& tc) {
    for (auto _ : state) {
        asio::io_context io;
        const std::string topic = std::string("bench/") + tc.name;
        std::vector<std::unique_ptr<Subscriber>> subs;
        for (int i = 0; i < tc.subscribers; ++i) {
            auto s = std::make_unique<Subscriber>();
            s->client = std::make_unique<Client>(io, broker.port, "sub" + std::to_string(i));
            s->client->Subscribe(topic, tc.qos);
            s->latencyUs.reserve(tc.count);
            subs.push_back(std::move(s));
        }
        std::mutex mu;
        std::condition_variable cv;
        std::vector<std::thread> readers;
        for (auto& s : subs) readers.emplace_back([&, p = s.get()] { p->Run(tc.count, mu, cv); });

        Client pub(io, broker.port, "pub");
        std::atomic<std::uint32_t> acked{0};
        std::thread ackReader;
        constexpr std::uint32_t kWindow = 256;  // unacknowledged QoS 1 publishes at most
        if (tc.qos > 0) {
            ackReader = std::thread([&] {
                while (acked.load() < tc.count) {
                    if (!pub.ReadSome([&](mqtt::PacketType t, std::uint8_t, auto) {
                            if (t == mqtt::PacketType::Puback) acked.fetch_add(1);
                        }))
                        break;
                    std::lock_guard lk(mu);
                    cv.notify_all();
                }
                std::lock_guard lk(mu);
                cv.notify_all();
            });
        }
        auto delivered = [&] {
            std::uint64_t n = 0;
            for (auto& s : subs) n += s->received.load(std::memory_order_relaxed);
            return n;
        };
        const std::uint64_t want = std::uint64_t{tc.count} * subs.size();

        std::vector<std::uint8_t> payload(tc.payload, 0x55);
        std::vector<std::uint8_t> batch;
        const std::uint32_t batchSize = tc.paced ? 1 : 32;
        const auto start = NowNs();
        std::uint16_t id = 0;
        bool stalled = false;
        for (std::uint32_t n = 0; n < tc.count && !stalled;) {
            batch.clear();
            for (std::uint32_t k = 0; k < batchSize && n < tc.count; ++k, ++n) {
                const auto now = NowNs();
                std::memcpy(payload.data(), &n, 4);
                std::memcpy(payload.data() + 4, &now, 8);
                if (++id == 0) id = 1;
                const auto f = mqtt::EncodePublish(topic, payload, tc.qos, false, false,
                                                   tc.qos > 0 ? id : std::uint16_t{0});
                batch.insert(batch.end(), f.begin(), f.end());
            }
            pub.Write(batch);
            std::unique_lock lk(mu);
            if (tc.paced) {
                // Wait for every subscriber to have it before sending the next one.
                stalled = !cv.wait_for(lk, 5s, [&] { return delivered() >= n * subs.size(); });
            } else if (tc.qos > 0) {
                stalled = !cv.wait_for(lk, 5s, [&] { return n - acked.load() <= kWindow; });
            }
        }
        {
            // Until everything arrived, or nothing more for 3 s.
            std::unique_lock lk(mu);
            std::uint64_t last = delivered();
            while (last < want) {
                if (!cv.wait_for(lk, 3s, [&] { return delivered() != last; })) break;
                last = delivered();
            }
        }
        for (auto& s : subs) s->client->Shutdown();
        pub.Shutdown();
        for (auto& t : readers) t.join();
        if (ackReader.joinable()) ackReader.join();

        std::uint64_t end = start;
        std::uint64_t disorder = 0;
        std::vector<std::uint32_t> lat;
        for (auto& s : subs) {
            end = std::max(end, s->lastNs);
            disorder += s->disorder;
            lat.insert(lat.end(), s->latencyUs.begin(), s->latencyUs.end());
        }
        const double seconds = static_cast<double>(end - start) / 1e9;
        const auto got = delivered();
        state.SetIterationTime(std::max(seconds, 1e-9));
        state.counters["msg_per_s"] = seconds > 0 ? static_cast<double>(got) / seconds : 0;
        state.counters["lat_p50_us"] = Percentile(lat, 0.50);
        state.counters["lat_p99_us"] = Percentile(lat, 0.99);
        state.counters["lost"] = static_cast<double>(want - std::min(want, got));
        state.counters["disorder"] = static_cast<double>(disorder);
        state.counters["peak_rss_MB"] = static_cast<double>(broker.PeakRssKiB()) / 1024.0;
    }
}

const Case kCases[] = {
    {"qos0_1sub_64B", 0, 1, 64, 100'000, false},  {"qos0_1sub_1KiB", 0, 1, 1024, 50'000, false},
    {"qos0_10sub_64B", 0, 10, 64, 20'000, false}, {"qos0_10sub_1KiB", 0, 10, 1024, 10'000, false},
    {"qos1_1sub_64B", 1, 1, 64, 20'000, false},   {"qos0_1sub_64B_paced", 0, 1, 64, 2'000, true},
};

}  // namespace

int main(int argc, char** argv) {
    ::signal(SIGPIPE, SIG_IGN);
    benchmark::Initialize(&argc, argv);
    const auto self = std::filesystem::read_symlink("/proc/self/exe").parent_path();
    std::vector<BrokerProcess> brokers;
    {
        const auto port = FreePort();
        brokers.push_back(
            Spawn("ovra", {(self / "mqtt_bench_broker").string(), std::to_string(port)}, port));
    }
    {
        const auto port = FreePort();
        brokers.push_back(Spawn("mosquitto", {"mosquitto", "-p", std::to_string(port)}, port));
    }
    for (const auto& b : brokers) {
        if (b.pid <= 0) {
            std::fprintf(stderr, "broker %s did not start\n", b.name.c_str());
            return 1;
        }
    }
    for (const auto& tc : kCases) {
        for (const auto& b : brokers) {
            benchmark::RegisterBenchmark((b.name + "/" + tc.name).c_str(),
                                         [&b, &tc](benchmark::State& s) { RunCase(s, b, tc); })
                ->Iterations(1)
                ->UseManualTime()
                ->Unit(benchmark::kMillisecond);
        }
    }
    benchmark::RunSpecifiedBenchmarks();
    for (auto& b : brokers) {
        std::printf("peak RSS %s: %.1f MB (VmHWM of the broker process)\n", b.name.c_str(),
                    static_cast<double>(b.PeakRssKiB()) / 1024.0);
        Terminate(b);
    }
    benchmark::Shutdown();
    return 0;
}
