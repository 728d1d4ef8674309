// MQTT load generator: our broker (mqtt_bench_broker, next to this program) and mosquitto,
// each in a child process on a free loopback port, driven by the same cases in one run.
//
// Every message carries its number and its send time. Subscribers count what arrives, check
// the order and take the publish-to-receive latency. Counters per case: delivered messages per
// second (over all subscribers), latency p50 and p99, lost and out-of-order messages, and the
// broker's peak resident memory so far (VmHWM of the child process), and the broker's CPU time
// per delivered message (over all its threads, from the scheduler's accounting): on a busy
// machine the rates move with the other load, that figure much less.
//
// Two cases of clients that do not keep up (run them alone with
// --benchmark_filter='slow_qos0|ping_never_read'):
// - slow_qos0: a flood of 100 000 QoS 0 1 KiB messages to a fast subscriber and to one that
//   reads 1 KiB per 10 ms. Counters: the publisher's longest write, the fast subscriber's longest
//   gap between two messages, its loss (must be 0), what the slow one got.
// - ping_never_read: a client sends PINGREQ without end (at most 64 MiB, 20 s) and never reads.
//   Counters: the broker's resident memory before, its peak while the client runs (sampled every
//   10 ms), 5 s after the broker closed the client, and when the broker closed it.
//
// Cases of the broker's budgets and fairness (run them alone with
// --benchmark_filter='wildcard|retained|self_qos1|idle'):
// - wildcard_1000_100: 1 000 subscribers on t/0 ... t/999 and 100 on t/#, 20 000 QoS 0 messages
//   of 64 B over the 1 000 topics at full speed. Counters as for the floods above.
// - retained_10000: 10 000 retained messages of 64 B, then a new subscriber to '#' that reads
//   as fast as it can. Counters: what it got of them, and how long it took.
// - idle_retained_20x100kB and idle_largest: a subscriber that reads nothing while 20 retained
//   messages of 100 kB (or one QoS 0 message of 1 MiB - 256 bytes) are sent to it, then reads.
//   Counter: what it got.
// - self_qos1_64KiB: a client with a persistent session subscribes to its own topic at QoS 1,
//   reads what comes but never acknowledges it, and publishes QoS 1 messages of 64 KiB to it
//   without pause (at most 2 GiB, 20 s). Counters: the broker's resident memory before, its
//   peak while the client runs, and 5 s after the client is gone.
//
// With OVRA_BENCH_SERVICE set to a command line (words split at spaces, e.g.
// "build/src/cmd/amp/ovra" or "wine build-win/src/cmd/amp/ovra.exe"), the whole service takes
// the place of the broker's own process: it is started as a child and its broker on port 1883
// is measured, beside mosquitto as always.
//
// Clients speak raw MQTT 3.1.1 over blocking Asio sockets, one thread each (the wildcard case
// reads its 1 100 subscribers from a few threads with poll).

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <asio.hpp>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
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
    long PeakRssKiB() const { return StatusKiB("VmHWM:"); }
    /// CPU time the process has used so far, over all its threads, in ns (from the
    /// scheduler's own accounting, which is not rounded to clock ticks).
    std::uint64_t CpuNs() const {
        std::uint64_t total = 0;
        const std::filesystem::path tasks = "/proc/" + std::to_string(pid) + "/task";
        std::error_code ec;
        for (const auto& t : std::filesystem::directory_iterator(tasks, ec)) {
            std::ifstream in(t.path() / "schedstat");
            std::uint64_t ns = 0;
            if (in >> ns) total += ns;
        }
        return total;
    }
    /// Resident set of the process now, in KiB.
    long RssKiB() const { return StatusKiB("VmRSS:"); }

    long StatusKiB(const std::string& key) const {
        std::ifstream in("/proc/" + std::to_string(pid) + "/status");
        std::string line;
        while (std::getline(in, line)) {
            if (line.rfind(key, 0) == 0) return std::strtol(line.c_str() + key.size(), nullptr, 10);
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
    // Up to 30 s: the service under Wine takes seconds to start.
    for (int i = 0; i < 600; ++i) {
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
    /// `receiveBuffer` > 0 shrinks the socket's receive buffer (a client that reads little).
    Client(asio::io_context& io, std::uint16_t port, const std::string& id, int receiveBuffer = 0,
           bool cleanSession = true)
        : sock_(io) {
        sock_.open(tcp::v4());
        if (receiveBuffer > 0)
            sock_.set_option(asio::socket_base::receive_buffer_size(receiveBuffer));
        sock_.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port));
        sock_.set_option(tcp::no_delay(true));
        mqtt::Connect c;
        c.clientId = id;
        c.keepAlive = 60;
        c.cleanSession = cleanSession;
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

    /// Calls `frame(type, flags, body)` for each whole packet already read, else reads what is
    /// there and does so for it. False once the connection is gone.
    template <class F>
    bool ReadSome(F&& frame) {
        if (TakeBuffered(frame, SIZE_MAX) > 0) return true;
        if (!Fill()) return false;
        TakeBuffered(frame, SIZE_MAX);
        return true;
    }

    /// Reads at most `n` bytes and throws them away. False once the connection is gone.
    bool Discard(std::size_t n) {
        std::vector<std::uint8_t> sink(n);
        std::error_code ec;
        sock_.read_some(asio::buffer(sink), ec);
        return !ec;
    }

    /// Writes without blocking for longer than `timeout`: false once the connection is gone
    /// or the peer took nothing for that long.
    bool WriteWithin(std::span<const std::uint8_t> bytes, std::chrono::milliseconds timeout) {
        const int fd = sock_.native_handle();
        std::size_t off = 0;
        while (off < bytes.size()) {
            pollfd pfd{fd, POLLOUT, 0};
            if (::poll(&pfd, 1, static_cast<int>(timeout.count())) <= 0) return false;
            if ((pfd.revents & (POLLERR | POLLHUP)) != 0) return false;
            const auto n =
                ::send(fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) continue;
            if (n <= 0) return false;
            off += static_cast<std::size_t>(n);
        }
        return true;
    }

    int NativeHandle() { return sock_.native_handle(); }

    /// Unblocks a reader on another thread.
    void Shutdown() { ::shutdown(sock_.native_handle(), SHUT_RDWR); }

private:
    /// Takes packets up to the first of `type`. One at a time: what came behind it in the same
    /// read (the retained messages behind a SUBACK) stays for the reader.
    void Expect(mqtt::PacketType type) {
        bool got = false;
        while (!got) {
            if (TakeBuffered([&](mqtt::PacketType t, std::uint8_t, auto) { got = t == type; }, 1) ==
                    0 &&
                !Fill())
                throw std::runtime_error("connection lost during set-up");
        }
    }

    /// Reads what is there into the buffer. False once the connection is gone.
    bool Fill() {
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
        return true;
    }

    /// Calls `frame` for at most `limit` whole packets of the buffer; how many it took.
    template <class F>
    std::size_t TakeBuffered(F&& frame, std::size_t limit) {
        std::size_t taken = 0;
        while (taken < limit) {
            const std::span<const std::uint8_t> rest(buf_.data() + start_, end_ - start_);
            const auto scan = mqtt::ScanFrame(rest, mqtt::kMaxRemainingLength);
            if (scan.state != mqtt::FrameState::Complete) break;
            frame(scan.header.type, scan.header.flags,
                  rest.subspan(scan.header.headerSize, scan.header.remainingLength));
            start_ += scan.header.headerSize + scan.header.remainingLength;
            ++taken;
        }
        return taken;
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
    std::uint32_t next = 0;    // the number it expects next
    std::uint32_t stride = 1;  // between the numbers it gets
    std::atomic<std::uint32_t> received{0};
    std::uint32_t disorder = 0;
    std::uint64_t lastNs = 0;
    std::uint64_t maxGapNs = 0;  // between two messages
    std::vector<std::uint32_t> latencyUs;

    void Run(std::uint32_t count, std::mutex& mu, std::condition_variable& cv) {
        while (received.load(std::memory_order_relaxed) < count) {
            const bool ok = ReadOnce();
            if (!ok) break;
            std::lock_guard lk(mu);
            cv.notify_all();
        }
        std::lock_guard lk(mu);
        cv.notify_all();
    }

    /// One read of what is there: counts, checks and acknowledges. False once the connection
    /// is gone.
    bool ReadOnce() {
        std::vector<std::uint8_t> acks;
        {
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
                    if (lastNs != 0) maxGapNs = std::max(maxGapNs, now - lastNs);
                    lastNs = now;
                    if (n != next) ++disorder;
                    next = n + stride;
                    received.fetch_add(1, std::memory_order_relaxed);
                });
            if (!acks.empty()) client->Write(acks);
            return ok;
        }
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
        const auto cpuBefore = broker.CpuNs();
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
        const auto cpuAfter = broker.CpuNs();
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
        // What the broker spent per delivered message, whatever else the machine was doing.
        state.counters["cpu_ns_per_msg"] =
            got > 0 ? static_cast<double>(cpuAfter - cpuBefore) / static_cast<double>(got) : 0;
    }
}

// ---------------------------------------------------------------------------------------------
// Clients that do not keep up

double Ms(std::uint64_t ns) { return static_cast<double>(ns) / 1e6; }

/// A flood of QoS 0 messages to a fast subscriber and a slow one (1 KiB per 10 ms).
void RunSlowSubscriberCase(benchmark::State& state, const BrokerProcess& broker) {
    constexpr std::uint32_t kCount = 100'000;
    constexpr std::size_t kPayload = 1024;
    for (auto _ : state) {
        asio::io_context io;
        const std::string topic = "bench/slow_qos0";
        Subscriber fast;
        fast.client = std::make_unique<Client>(io, broker.port, "fast");
        fast.client->Subscribe(topic, 0);
        fast.latencyUs.reserve(kCount);
        Client slow(io, broker.port, "slow");
        slow.Subscribe(topic, 0);

        std::mutex mu;
        std::condition_variable cv;
        std::thread fastReader([&] { fast.Run(kCount, mu, cv); });
        std::atomic<bool> stop{false};
        std::atomic<std::uint64_t> slowBytes{0};
        std::thread slowReader([&] {
            while (!stop.load()) {
                std::this_thread::sleep_for(10ms);
                if (!slow.Discard(1024)) return;
                slowBytes.fetch_add(1024);
            }
        });

        Client pub(io, broker.port, "pub");
        std::vector<std::uint8_t> payload(kPayload, 0x55);
        std::uint64_t maxWriteNs = 0;
        const auto start = NowNs();
        for (std::uint32_t n = 0; n < kCount; ++n) {
            const auto now = NowNs();
            std::memcpy(payload.data(), &n, 4);
            std::memcpy(payload.data() + 4, &now, 8);
            const auto f = mqtt::EncodePublish(topic, payload, 0, false, false, 0);
            const auto t0 = NowNs();
            if (!pub.WriteWithin(f, 30s)) break;
            maxWriteNs = std::max(maxWriteNs, NowNs() - t0);
        }
        const auto published = NowNs();
        {
            // Until the fast one has everything, or nothing more for 3 s.
            std::unique_lock lk(mu);
            std::uint32_t last = fast.received.load();
            while (last < kCount) {
                if (!cv.wait_for(lk, 3s, [&] { return fast.received.load() != last; })) break;
                last = fast.received.load();
            }
        }
        stop = true;
        fast.client->Shutdown();
        slow.Shutdown();
        pub.Shutdown();
        fastReader.join();
        slowReader.join();

        const auto got = fast.received.load();
        state.SetIterationTime(std::max(static_cast<double>(published - start) / 1e9, 1e-9));
        state.counters["pub_max_write_ms"] = Ms(maxWriteNs);
        state.counters["fast_max_gap_ms"] = Ms(fast.maxGapNs);
        state.counters["fast_lost"] = static_cast<double>(kCount - std::min(kCount, got));
        state.counters["fast_disorder"] = static_cast<double>(fast.disorder);
        state.counters["slow_read_KiB"] = static_cast<double>(slowBytes.load()) / 1024.0;
        state.counters["peak_rss_MB"] = static_cast<double>(broker.PeakRssKiB()) / 1024.0;
    }
}

/// A client that sends PINGREQ without end and never reads.
void RunNeverReadingPingerCase(benchmark::State& state, const BrokerProcess& broker) {
    constexpr std::size_t kMaxBytes = 64u << 20;
    constexpr auto kMaxTime = 20s;
    for (auto _ : state) {
        asio::io_context io;
        const long before = broker.RssKiB();
        std::atomic<long> peak{before};
        std::atomic<bool> done{false};
        std::thread sampler([&] {
            while (!done.load()) {
                peak = std::max(peak.load(), broker.RssKiB());
                std::this_thread::sleep_for(10ms);
            }
        });
        Client pinger(io, broker.port, "pinger", 4096);
        std::vector<std::uint8_t> batch;
        while (batch.size() < 64 * 1024) batch.insert(batch.end(), {0xC0, 0x00});
        const auto start = Clock::now();
        std::size_t sent = 0;
        bool closed = false;
        while (sent < kMaxBytes && Clock::now() - start < kMaxTime) {
            // Stuck for a whole second is not closed: go on asking until the time is up.
            if (pinger.WriteWithin(batch, 1s)) {
                sent += batch.size();
                continue;
            }
            pollfd pfd{pinger.NativeHandle(), POLLOUT, 0};
            if (::poll(&pfd, 1, 0) > 0 && (pfd.revents & (POLLERR | POLLHUP)) != 0) {
                closed = true;
                break;
            }
        }
        const double closedAfter = std::chrono::duration<double>(Clock::now() - start).count();
        std::this_thread::sleep_for(5s);
        done = true;
        sampler.join();
        const long after = broker.RssKiB();
        state.SetIterationTime(closedAfter);
        state.counters["rss_before_MB"] = static_cast<double>(before) / 1024.0;
        state.counters["rss_peak_MB"] = static_cast<double>(peak.load()) / 1024.0;
        state.counters["rss_5s_after_MB"] = static_cast<double>(after) / 1024.0;
        state.counters["closed_after_s"] = closed ? closedAfter : -1;
        state.counters["pings_sent_MB"] = static_cast<double>(sent) / (1024.0 * 1024.0);
    }
}

// ---------------------------------------------------------------------------------------------
// Budgets and fairness

/// Numbered QoS 0 messages of 64 B over t/0 ... t/999 to 1 000 subscribers of one topic each and
/// 100 of t/#, read by a few threads with poll.
void RunWildcardCase(benchmark::State& state, const BrokerProcess& broker) {
    constexpr int kTopics = 1000;
    constexpr int kWildcards = 100;
    constexpr std::uint32_t kCount = 20'000;
    constexpr int kThreads = 4;
    for (auto _ : state) {
        asio::io_context io;
        std::vector<std::unique_ptr<Subscriber>> subs;
        for (int i = 0; i < kTopics + kWildcards; ++i) {
            auto s = std::make_unique<Subscriber>();
            s->client = std::make_unique<Client>(io, broker.port, "w" + std::to_string(i));
            if (i < kTopics) {
                s->client->Subscribe("t/" + std::to_string(i), 0);
                s->next = static_cast<std::uint32_t>(i);
                s->stride = kTopics;
            } else {
                s->client->Subscribe("t/#", 0);
            }
            subs.push_back(std::move(s));
        }
        const std::uint64_t want =
            std::uint64_t{kCount} / kTopics * kTopics + std::uint64_t{kCount} * kWildcards;
        std::atomic<std::uint64_t> delivered{0};
        std::atomic<bool> stop{false};
        std::vector<std::thread> readers;
        for (int t = 0; t < kThreads; ++t) {
            readers.emplace_back([&, t] {
                std::vector<Subscriber*> mine;
                std::vector<pollfd> fds;
                for (std::size_t i = static_cast<std::size_t>(t); i < subs.size(); i += kThreads) {
                    mine.push_back(subs[i].get());
                    fds.push_back({subs[i]->client->NativeHandle(), POLLIN, 0});
                }
                while (!stop.load()) {
                    if (::poll(fds.data(), fds.size(), 100) <= 0) continue;
                    for (std::size_t i = 0; i < fds.size(); ++i) {
                        if ((fds[i].revents & POLLIN) == 0) continue;
                        const auto before = mine[i]->received.load();
                        if (!mine[i]->ReadOnce()) fds[i].fd = -1;
                        delivered.fetch_add(mine[i]->received.load() - before);
                    }
                }
            });
        }
        Client pub(io, broker.port, "pub");
        std::vector<std::uint8_t> payload(64, 0x55);
        std::vector<std::uint8_t> batch;
        const auto start = NowNs();
        for (std::uint32_t n = 0; n < kCount;) {
            batch.clear();
            for (int k = 0; k < 32 && n < kCount; ++k, ++n) {
                const auto now = NowNs();
                std::memcpy(payload.data(), &n, 4);
                std::memcpy(payload.data() + 4, &now, 8);
                const auto f = mqtt::EncodePublish("t/" + std::to_string(n % kTopics), payload, 0,
                                                   false, false, 0);
                batch.insert(batch.end(), f.begin(), f.end());
            }
            pub.Write(batch);
        }
        // Until everything arrived, or nothing more for 3 s.
        std::uint64_t last = 0;
        auto quietSince = Clock::now();
        while (delivered.load() < want && Clock::now() - quietSince < 3s) {
            std::this_thread::sleep_for(10ms);
            if (delivered.load() != last) {
                last = delivered.load();
                quietSince = Clock::now();
            }
        }
        stop = true;
        for (auto& t : readers) t.join();
        std::uint64_t end = start;
        std::uint64_t disorder = 0;
        for (auto& sub : subs) {
            end = std::max(end, sub->lastNs);
            disorder += sub->disorder;
            sub->client->Shutdown();
        }
        const double seconds = static_cast<double>(end - start) / 1e9;
        const auto got = delivered.load();
        state.SetIterationTime(std::max(seconds, 1e-9));
        state.counters["msg_per_s"] = seconds > 0 ? static_cast<double>(got) / seconds : 0;
        state.counters["lost"] = static_cast<double>(want - std::min(want, got));
        state.counters["disorder"] = static_cast<double>(disorder);
        state.counters["peak_rss_MB"] = static_cast<double>(broker.PeakRssKiB()) / 1024.0;
    }
}

/// Publishes retained messages numbered 0 ... count-1 on `prefix`0 ... (`size` 0: clears them)
/// and waits until the broker has taken them (a PINGREQ after them is answered).
void PublishRetained(asio::io_context& io, const BrokerProcess& broker, const std::string& prefix,
                     std::uint32_t count, std::size_t size) {
    Client pub(io, broker.port, "retainer");
    std::vector<std::uint8_t> payload(size, 0x55);
    for (std::uint32_t n = 0; n < count; ++n) {
        if (size >= 12) {  // empty: clears the retained message
            std::memcpy(payload.data(), &n, 4);
            const auto now = NowNs();
            std::memcpy(payload.data() + 4, &now, 8);
        }
        pub.Write(mqtt::EncodePublish(prefix + std::to_string(n), payload, 0, true, false, 0));
    }
    pub.Write(std::vector<std::uint8_t>{0xC0, 0x00});
    bool pong = false;
    while (!pong) {
        if (!pub.ReadSome([&](mqtt::PacketType t, std::uint8_t, auto) {
                pong = pong || t == mqtt::PacketType::Pingresp;
            }))
            break;
    }
}

/// Reads what `sub` gets until `want` messages came or nothing more for 3 s.
std::uint32_t ReadUntilQuiet(Subscriber& sub, std::uint32_t want) {
    std::mutex mu;
    std::condition_variable cv;
    std::thread reader([&] { sub.Run(want, mu, cv); });
    {
        std::unique_lock lk(mu);
        std::uint32_t last = sub.received.load();
        while (last < want) {
            if (!cv.wait_for(lk, 3s, [&] { return sub.received.load() != last; })) break;
            last = sub.received.load();
        }
    }
    sub.client->Shutdown();
    reader.join();
    return sub.received.load();
}

/// 10 000 retained messages, then a new subscriber to '#' that reads as fast as it can.
void RunRetainedCase(benchmark::State& state, const BrokerProcess& broker) {
    constexpr std::uint32_t kCount = 10'000;
    for (auto _ : state) {
        asio::io_context io;
        PublishRetained(io, broker, "ret/", kCount, 64);
        Subscriber sub;
        sub.client = std::make_unique<Client>(io, broker.port, "all");
        sub.disorder = 0;
        const auto start = NowNs();
        sub.client->Subscribe("#", 0);
        const auto got = ReadUntilQuiet(sub, kCount);
        state.SetIterationTime(std::max(static_cast<double>(sub.lastNs - start) / 1e9, 1e-9));
        state.counters["got"] = got;
        state.counters["lost"] = static_cast<double>(kCount - std::min(kCount, got));
        state.counters["disorder"] = static_cast<double>(sub.disorder);
        // The retained messages go again, so that the cases after this one start afresh.
        PublishRetained(io, broker, "ret/", kCount, 0);
    }
}

/// A subscriber that reads nothing while it is sent 20 retained messages of 100 kB (`largest`
/// false) or one QoS 0 message of 1 MiB - 256 bytes, then reads.
void RunIdleCase(benchmark::State& state, const BrokerProcess& broker, bool largest) {
    for (auto _ : state) {
        asio::io_context io;
        const std::uint32_t want = largest ? 1 : 20;
        if (!largest) PublishRetained(io, broker, "idle/", want, 100'000);
        Subscriber sub;
        sub.client = std::make_unique<Client>(io, broker.port, "idle", 4096);
        sub.client->Subscribe("idle/#", 0);
        if (largest) {
            Client pub(io, broker.port, "big");
            const std::string topic = "idle/big";
            // Remaining length 1 MiB - 256: topic length, topic, payload.
            std::vector<std::uint8_t> payload(1024 * 1024 - 256 - 2 - topic.size(), 0x55);
            const std::uint32_t n = 0;
            std::memcpy(payload.data(), &n, 4);
            pub.Write(mqtt::EncodePublish(topic, payload, 0, false, false, 0));
            std::this_thread::sleep_for(500ms);  // the broker has it and has tried to send it
        }
        const auto start = NowNs();
        const auto got = ReadUntilQuiet(sub, want);
        state.SetIterationTime(std::max(static_cast<double>(NowNs() - start) / 1e9, 1e-9));
        state.counters["got"] = got;
        state.counters["want"] = want;
    }
}

/// A client that publishes QoS 1 messages of 64 KiB to its own subscription, reads but never
/// acknowledges; the broker's memory before, at its peak and 5 s after the client is gone.
void RunSelfQos1Case(benchmark::State& state, const BrokerProcess& broker) {
    constexpr std::size_t kMaxBytes = 2ull << 30;
    constexpr auto kMaxTime = 20s;
    for (auto _ : state) {
        asio::io_context io;
        const long before = broker.RssKiB();
        std::atomic<long> peak{before};
        std::atomic<bool> done{false};
        std::thread sampler([&] {
            while (!done.load()) {
                peak = std::max(peak.load(), broker.RssKiB());
                std::this_thread::sleep_for(10ms);
            }
        });
        Client self(io, broker.port, "self", 0, false);
        self.Subscribe("self/t", 1);
        std::atomic<std::uint64_t> got{0};
        std::thread reader([&] {
            while (self.ReadSome([&](mqtt::PacketType t, std::uint8_t, auto) {
                if (t == mqtt::PacketType::Publish) got.fetch_add(1);
            })) {
            }
        });
        std::vector<std::uint8_t> payload(64 * 1024, 0x55);
        const auto start = Clock::now();
        std::size_t sent = 0;
        std::uint16_t id = 0;
        bool closed = false;
        while (sent < kMaxBytes && Clock::now() - start < kMaxTime) {
            if (++id == 0) id = 1;
            const auto f = mqtt::EncodePublish("self/t", payload, 1, false, false, id);
            if (self.WriteWithin(f, 1s)) {
                sent += f.size();
                continue;
            }
            pollfd pfd{self.NativeHandle(), POLLOUT, 0};
            if (::poll(&pfd, 1, 0) > 0 && (pfd.revents & (POLLERR | POLLHUP)) != 0) {
                closed = true;
                break;
            }
        }
        const double closedAfter = std::chrono::duration<double>(Clock::now() - start).count();
        self.Shutdown();
        reader.join();
        std::this_thread::sleep_for(5s);
        done = true;
        sampler.join();
        const long after = broker.RssKiB();
        state.SetIterationTime(closedAfter);
        state.counters["rss_before_MB"] = static_cast<double>(before) / 1024.0;
        state.counters["rss_peak_MB"] = static_cast<double>(peak.load()) / 1024.0;
        state.counters["rss_5s_after_MB"] = static_cast<double>(after) / 1024.0;
        state.counters["closed_after_s"] = closed ? closedAfter : -1;
        state.counters["sent_MB"] = static_cast<double>(sent) / (1024.0 * 1024.0);
        state.counters["delivered"] = static_cast<double>(got.load());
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
    if (const char* service = std::getenv("OVRA_BENCH_SERVICE"); service && *service) {
        std::vector<std::string> words;
        std::istringstream in(service);
        for (std::string w; in >> w;) words.push_back(w);
        brokers.push_back(Spawn("service", std::move(words), 1883));
    } else {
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
    for (const auto& b : brokers) {
        benchmark::RegisterBenchmark((b.name + "/slow_qos0").c_str(),
                                     [&b](benchmark::State& s) { RunSlowSubscriberCase(s, b); })
            ->Iterations(1)
            ->UseManualTime()
            ->Unit(benchmark::kMillisecond);
    }
    for (const auto& b : brokers) {
        benchmark::RegisterBenchmark((b.name + "/ping_never_read").c_str(),
                                     [&b](benchmark::State& s) { RunNeverReadingPingerCase(s, b); })
            ->Iterations(1)
            ->UseManualTime()
            ->Unit(benchmark::kMillisecond);
    }
    using Runner = void (*)(benchmark::State&, const BrokerProcess&);
    const std::pair<const char*, Runner> kMore[] = {
        {"wildcard_1000_100", RunWildcardCase},
        {"retained_10000", RunRetainedCase},
        {"idle_retained_20x100kB",
         [](benchmark::State& s, const BrokerProcess& b) { RunIdleCase(s, b, false); }},
        {"idle_largest",
         [](benchmark::State& s, const BrokerProcess& b) { RunIdleCase(s, b, true); }},
        {"self_qos1_64KiB", RunSelfQos1Case},
    };
    for (const auto& [name, run] : kMore) {
        for (const auto& b : brokers) {
            benchmark::RegisterBenchmark((b.name + "/" + name).c_str(),
                                         [&b, run = run](benchmark::State& s) { run(s, b); })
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
