#pragma once

#include <array>
#include <asio.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "BackPressure.h"
#include "ConnectionHost.h"
#include "Session.h"
#include "mqtt/BrokerOptions.h"
#include "mqtt/Packet.h"

namespace mqtt {

/// One encoded packet; a QoS 0 message routed to many clients shares one frame.
using Frame = std::shared_ptr<const Bytes>;

/// What a queued frame holds in memory, which is what the bound on unsent data counts: a
/// 2-byte PINGRESP costs about 130 bytes, not 2. It adds the allocator's chunks for the bytes
/// and for the shared block (reference counts and vector header), and the frame's slots in the
/// send queue, the list of the write in progress and its buffer list. A frame shared by several
/// connections is counted in full at each of them.
std::size_t FrameCost(const Bytes& bytes);
/// The same for a frame of `size` bytes.
std::size_t FrameCostOfSize(std::size_t size);

/// One client connection: reads and frames packets, writes its queued frames together, enforces
/// the keep-alive, and applies back-pressure (BackPressure). Protocol decisions that involve
/// other clients go to the host.
///
/// A connection that is held back is not read from, except for the acknowledgements of the
/// messages sent to its client: those are taken from what the client sent after, up to a
/// bounded read-ahead, so that a client that publishes to itself, or two that feed each other,
/// can still empty their windows.
///
/// Threads: everything runs on the broker thread (the host's event loop).
class Connection : public std::enable_shared_from_this<Connection> {
public:
    using Clock = std::chrono::steady_clock;

    Connection(ConnectionHost& host, asio::ip::tcp::socket socket);

    void Start();

    /// Closes the socket. With `publishWill` the will (if any) goes out; it is dropped otherwise.
    void Close(const std::string& reason, bool publishWill);

    /// Closes without telling the host; used when the broker itself stops.
    void Abort();

    /// Sends what is queued, then closes; nothing more is read or queued. Closes anyway once
    /// `within` has passed. With `publishWill` the will (if any) goes out at the close.
    void FinishAfterWrite(const std::string& reason, std::chrono::milliseconds within,
                          bool publishWill = false);

    void Send(Bytes frame) { Send(std::make_shared<const Bytes>(std::move(frame))); }

    /// Queues a frame; everything queued while the broker handles one event goes out in one
    /// gathered write once that event is done.
    void Send(Frame frame);

    /// Queues a QoS 0 PUBLISH if it fits under the bound and holds back its publisher (if any)
    /// while this connection is congested; drops it for this client otherwise.
    void SendQos0(const Frame& frame, const std::string& topic, Connection* publisher);

    /// Whether what waits to be written to the client is under the unsent bound: more of what
    /// waits for it in its session may be queued.
    bool HasRoom() const;

    /// Accepts the CONNECT: from now on the keep-alive applies.
    void Accept(const Connect& c, std::shared_ptr<Session> session);

    /// Enters or leaves the congested state after the backlog or the session queue changed.
    void UpdateCongestion();

    /// `publisher` handed this connection a QoS 1/2 message: while this one is congested it is
    /// not read from.
    void HoldBack(Connection& publisher) { pressure_.HoldBack(publisher, false); }

    BackPressure& Pressure() { return pressure_; }
    /// Reads again if nothing holds this connection back any more.
    void Resume();
    /// Congested and nothing written for the stall timeout: closed, its will published.
    void OnStalled();

    Session* GetSession() const { return session_.get(); }
    std::size_t TxBacklog() const { return txCost_; }
    bool Closed() const { return closed_; }
    ProtocolVersion Version() const { return version_; }
    std::string Describe() const;

private:
    Clock::time_point deadline() const;
    void armTimer(Clock::time_point at);
    void onTimer();
    bool heldBack() const;
    void read();
    void onRead(const std::error_code& ec, std::size_t n);
    void process();
    void takeAcksAhead();
    void violation(const std::string& reason);
    void releaseMemory();
    void handle(Packet packet);
    void write();
    void onWritten(const std::error_code& ec, std::size_t n);

    /// Bytes asked of the socket per read: large enough that a flood of small packets costs
    /// few system calls.
    static constexpr std::size_t kReadChunk = 16 * 1024;

    ConnectionHost& host_;
    asio::ip::tcp::socket socket_;
    asio::steady_timer timer_;  // keep-alive, CONNECT and last-packets deadlines
    std::optional<Clock::time_point> armedUntil_;
    std::string peer_;
    std::array<std::uint8_t, kReadChunk> chunk_{};
    Bytes rx_;
    std::size_t aheadScanned_ = 0;  // rx_ up to here holds no acknowledgement to take ahead
    std::deque<Frame> txq_;         // not yet written; the write in progress uses its front
    std::size_t headWritten_ = 0;   // bytes of txq_.front() already written
    std::vector<asio::const_buffer> buffers_;  // of the write in progress
    std::size_t txBytes_ = 0;                  // txq_, on the wire
    std::size_t txCost_ = 0;                   // txq_, in memory (FrameCost)
    std::uint64_t dropped_ = 0;                // QoS 0 messages dropped for this client
    bool writing_ = false;
    bool reading_ = false;
    bool flushPosted_ = false;
    bool connected_ = false;  // CONNECT accepted
    bool finishing_ = false;
    std::string finishReason_;
    bool finishWill_ = false;
    bool closed_ = false;
    bool readPaused_ = false;
    ProtocolVersion version_ = ProtocolVersion::V311;
    std::uint16_t keepAlive_ = 0;
    Clock::time_point lastRx_;
    std::optional<Will> will_;
    std::shared_ptr<Session> session_;
    BackPressure pressure_;  // last: its timers' handlers refer to the members above
};

}  // namespace mqtt
