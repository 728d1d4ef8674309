// The broker's session handling with several clients at once: the fuzz input is split into
// per-connection chunks, delivered in the order the input gives, so that subscriptions,
// publications, take-overs of one client id, persistent sessions and queued messages of
// different connections meet in one broker.
//
// Input: byte 0 gives the number of connections (2 to 5) and, per connection, bit flags
// (byte 1..n): whether it starts with a valid CONNECT, the protocol version, a clean session
// and which of three client ids it uses (so that connections take each other's sessions
// over). Then records of [connection byte][length byte][that many bytes], each written to its
// connection in turn. Replies are read as they come, so that the broker never waits on us.
// At the end every client ends its side and reads until the broker closes the connection: a
// broker that never does is a fault, and so is one that still counts open connections once
// all of them are gone.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "mqtt/Broker.h"
#include "mqtt/Packet.h"
#include "support/FuzzBroker.h"

namespace {

constexpr std::size_t kMaxConnections = 5;
const auto kBound = std::chrono::seconds(10);

using fuzzsupport::SharedBroker;

struct Client {
    int fd = -1;
    mqtt::Bytes out;  // bytes not yet written
    bool closedByBroker = false;
    bool ended = false;  // our side is shut
};

int Dial() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) std::abort();
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(SharedBroker().Port());
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) std::abort();
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

// One round over all clients: reads what arrived, writes what is pending. Waits at most
// `waitMs` for something to happen.
void Pump(std::vector<Client>& clients, int waitMs) {
    std::vector<pollfd> fds;
    for (const Client& c : clients) {
        short events = 0;
        if (!c.closedByBroker) events |= POLLIN;
        if (!c.closedByBroker && !c.ended && !c.out.empty()) events |= POLLOUT;
        fds.push_back(pollfd{c.fd, events, 0});
    }
    if (::poll(fds.data(), fds.size(), waitMs) < 0 && errno != EINTR) std::abort();
    std::uint8_t sink[16 * 1024];
    for (std::size_t i = 0; i < clients.size(); ++i) {
        Client& c = clients[i];
        if (c.closedByBroker) continue;
        if (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) {
            const auto n = ::recv(c.fd, sink, sizeof sink, MSG_DONTWAIT);
            if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) {
                c.closedByBroker = true;
                continue;
            }
        }
        if (!c.ended && !c.out.empty() && (fds[i].revents & POLLOUT)) {
            const auto n = ::send(c.fd, c.out.data(), c.out.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n > 0) {
                c.out.erase(c.out.begin(), c.out.begin() + n);
            } else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
                c.ended = true;  // dropped by the broker; read to the end
                c.out.clear();
            }
        }
    }
}

mqtt::Bytes ConnectFor(std::uint8_t flags, std::size_t index) {
    mqtt::Connect c;
    c.version = (flags & 2) ? mqtt::ProtocolVersion::V31 : mqtt::ProtocolVersion::V311;
    c.protocolLevel = static_cast<std::uint8_t>(c.version);
    c.cleanSession = (flags & 4) == 0;
    c.keepAlive = (flags & 8) ? 1 : 0;
    c.clientId = "c" + std::to_string(((flags >> 4) & 3) % 3);  // shared ids: take-overs
    if (flags & 0x40) {  // a will on a topic the others may subscribe to
        c.will = mqtt::Will{"w/" + std::to_string(index), {'b', 'y', 'e'}, 1, (flags & 0x80) != 0};
    }
    return mqtt::Encode(c);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    mqtt::Broker& broker = SharedBroker();
    const std::size_t n = 2 + data[0] % (kMaxConnections - 1);
    if (size < 1 + n) return 0;

    std::vector<Client> clients(n);
    for (std::size_t i = 0; i < n; ++i) {
        clients[i].fd = Dial();
        const std::uint8_t flags = data[1 + i];
        if (flags & 1) clients[i].out = ConnectFor(flags, i);
    }
    // The chunks, in input order; each round writes what it can and reads what arrived.
    std::span<const std::uint8_t> rest(data + 1 + n, size - 1 - n);
    while (rest.size() >= 2) {
        Client& c = clients[rest[0] % n];
        const std::size_t len = std::min<std::size_t>(rest[1], rest.size() - 2);
        if (!c.ended) c.out.insert(c.out.end(), rest.begin() + 2, rest.begin() + 2 + len);
        rest = rest.subspan(2 + len);
        Pump(clients, 0);
    }
    // Every client ends its side once its bytes are out; the broker must close them all.
    const auto deadline = std::chrono::steady_clock::now() + kBound;
    for (;;) {
        bool open = false;
        for (Client& c : clients) {
            if (!c.ended && c.out.empty()) {
                ::shutdown(c.fd, SHUT_WR);
                c.ended = true;
            }
            open = open || !c.closedByBroker;
        }
        if (!open) break;
        if (std::chrono::steady_clock::now() > deadline) {
            std::fprintf(stderr, "the broker kept a connection open after its client ended\n");
            std::abort();
        }
        Pump(clients, 100);
    }
    for (Client& c : clients) ::close(c.fd);
    // The broker forgets closed connections (it may still be finishing the last close).
    const auto forget = std::chrono::steady_clock::now() + kBound;
    auto openConnections = [&broker] {
        auto stats = broker.Stats();  // asked of the broker thread, which may be slow to answer
        return stats.Ok() ? stats->connections : SIZE_MAX;
    };
    while (openConnections() != 0) {
        if (std::chrono::steady_clock::now() > forget) {
            std::fprintf(stderr, "the broker still counts %zu connections\n", openConnections());
            std::abort();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return 0;
}
