/*
 * Gives tests an MQTT peer they drive step by step, in which nothing happens in the background: no
 * thread, no PINGREQ, no acknowledgement of received messages. Outgoing packets are encoded and
 * written to the socket at once. Incoming bytes gather in a buffer from which Recv() cuts one
 * frame at a time, and the Expect functions, Handshake() and Subscribe() are built on it. They
 * consume what they read, so a packet of the wrong type is gone after the failure is reported. A
 * test normally constructs the client, calls Handshake() and then subscribes or sends. The free
 * functions at the end fill in packets with common defaults.
 */
#pragma once

// A blocking MQTT client over a plain socket, for tests: it sends any bytes, valid or not,
// and reads packets with a deadline.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "mqtt/Packet.h"

namespace mqtt::test {

using namespace std::chrono_literals;

class RawClient {
public:
    // Closed also stands for socket errors, Malformed for bytes that cannot be framed as well as
    // for a frame that does not decode.
    enum class Got { Packet, Closed, Timeout, Malformed };

    /// `receiveBuffer` > 0 shrinks the socket's receive buffer, so that a client that does not
    /// read fills up after a few kilobytes instead of megabytes.
    explicit RawClient(std::uint16_t port, int receiveBuffer = 0) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        // Has to come before connect(), because TCP settles its window scaling during the
        // connection handshake.
        if (receiveBuffer > 0)
            ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // The constructor does not report a failure itself; it leaves `fd_` at -1, which
        // Connected() and Handshake() check.
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
            ::close(fd_);
            fd_ = -1;
        }
        int one = 1;
        // Without this, small packets could be held back until earlier ones are acknowledged,
        // which would distort the timing.
        if (fd_ >= 0) ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        // A broker that stops reading must not hold a test forever.
        timeval tv{10, 0};
        if (fd_ >= 0) ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    }
    ~RawClient() { CloseSocket(); }
    RawClient(const RawClient&) = delete;
    RawClient& operator=(const RawClient&) = delete;

    bool Connected() const { return fd_ >= 0; }

    /// Closes the socket without DISCONNECT: the client vanishes.
    void CloseSocket() {
        // Calling it twice does no harm, so a test may close early and leave the rest to the
        // destructor.
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

    // send() may take only part of the data, hence the loop. MSG_NOSIGNAL turns a write to a
    // closed connection into an error; otherwise SIGPIPE would end the whole test process. A send
    // blocked beyond the socket's send timeout also returns false.
    bool SendBytes(const Bytes& b) {
        std::size_t off = 0;
        while (off < b.size()) {
            const auto n = ::send(fd_, b.data() + off, b.size() - off, MSG_NOSIGNAL);
            if (n <= 0) return false;
            off += static_cast<std::size_t>(n);
        }
        return true;
    }
    /// Sends `frame` again and again, never reading, until `maxBytes` went out, the broker
    /// closed the connection or `timeout` passed. Returns the bytes sent.
    std::size_t Flood(const Bytes& frame, std::size_t maxBytes, std::chrono::milliseconds timeout) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        // Whole copies of `frame` up to at least 64 KiB, to save system calls: a frame of 100
        // bytes is repeated 656 times, giving 65600 bytes. `frame` must not be empty, or the batch
        // would never grow.
        Bytes batch;
        while (batch.size() < 64 * 1024) batch.insert(batch.end(), frame.begin(), frame.end());
        std::size_t sent = 0;
        // The limit is checked only between sends, so the result can exceed `maxBytes` by less
        // than one batch.
        while (sent < maxBytes) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) break;
            pollfd pfd{fd_, POLLOUT, 0};
            // Once the broker stops reading and the buffers are full, the socket stays unwritable
            // and the flood ends here by timeout.
            if (::poll(&pfd, 1, static_cast<int>(left.count())) <= 0) break;
            if ((pfd.revents & (POLLERR | POLLHUP)) != 0) break;
            // After 70000 bytes of a 65600-byte batch the next send starts at offset 4400, just
            // where the last one stopped.
            const std::size_t off = sent % batch.size();  // the stream stays whole frames
            const auto n =
                ::send(fd_, batch.data() + off, batch.size() - off, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) continue;
            if (n <= 0) break;
            sent += static_cast<std::size_t>(n);
        }
        return sent;
    }

    template <class P>
    bool Send(const P& p) {
        return SendBytes(Encode(p));
    }

    /// Reads one packet, waiting at most `timeout`.
    Got Recv(Packet& out, std::chrono::milliseconds timeout = 5s) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            // The buffer is looked at before the clock and the socket, since one recv() can bring
            // several packets. Those left over are returned by later calls without waiting.
            const auto scan = ScanFrame(rx_, kMaxRemainingLength);
            if (scan.state == FrameState::Malformed) return Got::Malformed;
            if (scan.state == FrameState::Complete) {
                // An accepting CONNACK, for example, has a header of 2 bytes and a remaining
                // length of 2, so 4 bytes are cut off.
                const auto size = scan.header.headerSize + scan.header.remainingLength;
                auto p = DecodeFrame(std::span<const std::uint8_t>(rx_.data(), size));
                // Removed even if decoding failed, so the next call starts at the following frame.
                // Bytes that ScanFrame() rejects stay in the buffer instead.
                rx_.erase(rx_.begin(), rx_.begin() + static_cast<std::ptrdiff_t>(size));
                if (!p) return Got::Malformed;
                out = std::move(p).Value();
                return Got::Packet;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return Got::Timeout;
            // poll() ignores a negative descriptor, so after CloseSocket() this waits out the time
            // and gives Timeout, not Closed.
            pollfd pfd{fd_, POLLIN, 0};
            const int r = ::poll(&pfd, 1, static_cast<int>(left.count()));
            if (r == 0) return Got::Timeout;
            if (r < 0) return Got::Closed;
            std::uint8_t buf[4096];
            const auto n = ::recv(fd_, buf, sizeof buf, 0);
            // Zero is an orderly close, a negative value an error such as a reset. Both count as
            // Closed, because a broker that drops a client with unread input may well cause a
            // reset.
            if (n <= 0) return Got::Closed;
            rx_.insert(rx_.end(), buf, buf + n);
        }
    }

    /// The next packet, which must be of type T.
    template <class T>
    ::testing::AssertionResult Expect(T& out, std::chrono::milliseconds timeout = 5s) {
        Packet p;
        const auto got = Recv(p, timeout);
        if (got != Got::Packet) return ::testing::AssertionFailure() << "no packet: " << Name(got);
        if (!std::holds_alternative<T>(p))
            return ::testing::AssertionFailure() << "other packet, variant index " << p.index();
        out = std::get<T>(p);
        return ::testing::AssertionSuccess();
    }

    /// The next packet must be a PUBLISH of this topic and payload.
    ::testing::AssertionResult ExpectPublish(const std::string& topic, const std::string& payload,
                                             Publish* out = nullptr) {
        Publish p;
        auto r = Expect(p);
        if (!r) return r;
        // Copied before the comparison, so the caller can inspect QoS and flags, which are not
        // checked here, even after a mismatch.
        if (out) *out = p;
        const std::string got(p.payload.begin(), p.payload.end());
        if (p.topic != topic || got != payload)
            return ::testing::AssertionFailure() << "got " << p.topic << " \"" << got << "\"";
        return ::testing::AssertionSuccess();
    }

    /// Waits until the broker closes the connection; packets before that are skipped.
    ::testing::AssertionResult ExpectClosed(std::chrono::milliseconds timeout = 5s) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            Packet p;
            // Past the deadline `left` is zero or negative; the minimum of 1 ms still gives Recv()
            // a short look at the socket for a close that has just arrived.
            const auto got = Recv(p, std::max(left, std::chrono::milliseconds(1)));
            if (got == Got::Closed) return ::testing::AssertionSuccess();
            if (got == Got::Timeout) return ::testing::AssertionFailure() << "still open";
            if (got == Got::Malformed)
                return ::testing::AssertionFailure() << "bad bytes from broker";
        }
    }

    /// CONNECT and an accepting CONNACK.
    ::testing::AssertionResult Handshake(Connect c, bool* sessionPresent = nullptr) {
        if (!Connected()) return ::testing::AssertionFailure() << "TCP connect failed";
        if (!Send(c)) return ::testing::AssertionFailure() << "send failed";
        Connack ack;
        auto r = Expect(ack);
        if (!r) return r;
        if (ack.code != ConnackCode::Accepted)
            return ::testing::AssertionFailure() << "CONNACK code " << int(ack.code);
        // Written only when the broker accepted the connection.
        if (sessionPresent) *sessionPresent = ack.sessionPresent;
        return ::testing::AssertionSuccess();
    }

    ::testing::AssertionResult Subscribe(std::uint16_t id, std::vector<Subscription> subs) {
        // Taken before `subs` is moved away, to compare with the number of return codes below.
        const auto n = subs.size();
        // Qualified because inside the class plain `Subscribe` is this method, not the packet
        // type.
        if (!Send(mqtt::Subscribe{id, std::move(subs)}))
            return ::testing::AssertionFailure() << "send";
        Suback ack;
        auto r = Expect(ack);
        if (!r) return r;
        // Only the identifier and the number of codes are compared, not the QoS granted.
        if (ack.packetId != id || ack.codes.size() != n)
            return ::testing::AssertionFailure() << "SUBACK does not fit";
        return ::testing::AssertionSuccess();
    }

    static const char* Name(Got g) {
        switch (g) {
            case Got::Packet:
                return "packet";
            case Got::Closed:
                return "closed";
            case Got::Timeout:
                return "timeout";
            case Got::Malformed:
                return "malformed";
        }
        return "?";
    }

private:
    int fd_ = -1;
    // Bytes received but not yet returned as packets; the first one is always the start of a
    // frame.
    Bytes rx_;
};

// A broker may drop a client that is silent for one and a half times the keep-alive, here 90
// seconds by default, so a longer idle test must send something or pass another value.
inline Connect ClientConnect(std::string id, bool clean = true, std::uint16_t keepAlive = 60,
                             ProtocolVersion v = ProtocolVersion::V311) {
    Connect c;
    c.version = v;
    c.protocolLevel = static_cast<std::uint8_t>(v);
    c.cleanSession = clean;
    c.keepAlive = keepAlive;
    c.clientId = std::move(id);
    return c;
}

// The default identifier 0 suits QoS 0 only; MQTT demands a nonzero one for QoS 1 and 2.
inline Publish Msg(std::string topic, const std::string& payload, std::uint8_t qos = 0,
                   std::uint16_t id = 0, bool retain = false) {
    // Filled by position, so a change to the field order of Publish has to be followed here.
    return Publish{std::move(topic), Bytes(payload.begin(), payload.end()), qos, retain, false, id};
}

}  // namespace mqtt::test
