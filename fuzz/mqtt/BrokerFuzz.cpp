// The broker's packet parser and session handling on arbitrary client bytes.
//
// Parser: every frame found at the start of the input decodes to a packet or an error; a
// decoded packet encodes to a frame that decodes to the same packet.
//
// Sessions: the same bytes go to a real broker over loopback, from one client whose stream
// starts (if the first input byte says so) with a valid CONNECT, so that the fuzzer reaches the
// packets after it. The client then ends its side and reads until the broker closes the
// connection; a broker that never does is a fault. Persistent sessions, retained messages and
// queues left by earlier inputs stay in the broker (under small caps) and meet later ones.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <span>
#include <string>

#include "mqtt/Broker.h"
#include "mqtt/Packet.h"
#include "support/FuzzBroker.h"

namespace {

void CheckParser(std::span<const std::uint8_t> data) {
    while (!data.empty()) {
        const auto scan = mqtt::ScanFrame(data, 64 * 1024);
        if (scan.state != mqtt::FrameState::Complete) return;
        const auto size = scan.header.headerSize + scan.header.remainingLength;
        auto packet = mqtt::Decode(
            scan.header, data.subspan(scan.header.headerSize, scan.header.remainingLength));
        if (packet.Ok()) {
            const auto again = mqtt::DecodeFrame(mqtt::Encode(*packet));
            if (!again.Ok() || !(*again == *packet)) std::abort();
        }
        data = data.subspan(size);
    }
}

using fuzzsupport::SharedBroker;

void CheckSession(std::uint8_t mode, std::span<const std::uint8_t> data) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(SharedBroker().Port());
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) std::abort();
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);

    mqtt::Bytes out;
    if (mode & 1) {
        mqtt::Connect c;
        c.version = (mode & 2) ? mqtt::ProtocolVersion::V31 : mqtt::ProtocolVersion::V311;
        c.protocolLevel = static_cast<std::uint8_t>(c.version);
        c.cleanSession = (mode & 4) == 0;
        c.clientId = "fz" + std::to_string((mode >> 3) & 7);  // a few ids: take-overs happen
        out = mqtt::Encode(c);
    }
    out.insert(out.end(), data.begin(), data.end());
    // Written while reading, so that a broker answering a long input never waits on us.
    std::size_t sent = 0;
    bool ended = false;
    std::uint8_t sink[16 * 1024];
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (;;) {
        if (sent == out.size() && !ended) {
            ::shutdown(fd, SHUT_WR);
            ended = true;
        }
        pollfd pfd{fd, static_cast<short>(POLLIN | (ended ? 0 : POLLOUT)), 0};
        if (std::chrono::steady_clock::now() > deadline) std::abort();  // never closed
        if (::poll(&pfd, 1, 1000) < 0) std::abort();
        if (pfd.revents & (POLLIN | POLLHUP | POLLERR)) {
            const auto n = ::recv(fd, sink, sizeof sink, 0);
            if (n <= 0) break;  // closed by the broker
        }
        if (!ended && (pfd.revents & POLLOUT)) {
            const auto n =
                ::send(fd, out.data() + sent, out.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n > 0) {
                sent += static_cast<std::size_t>(n);
            } else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
                ended = true;  // the broker dropped us already; read to the end
            }
        }
    }
    ::close(fd);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    const std::span<const std::uint8_t> rest(data + 1, size - 1);
    CheckParser(rest);
    CheckSession(data[0], rest);
    return 0;
}
