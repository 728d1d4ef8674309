#include "mqtt/Broker.h"

#include <algorithm>
#include <array>
#include <asio.hpp>
#include <atomic>
#include <deque>
#include <future>
#include <map>
#include <set>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/Console.h"
#include "mqtt/Packet.h"
#include "mqtt/Topic.h"

namespace mqtt {
namespace {

using Clock = std::chrono::steady_clock;
using asio::ip::tcp;

/// Unacknowledged QoS 1/2 messages in flight towards one client; more wait in the queue.
constexpr std::size_t kInflightWindow = 64;
/// Bytes asked of the socket per read: large enough that a flood of small packets costs few
/// system calls.
constexpr std::size_t kReadChunk = 16 * 1024;
/// Identifiers longer than this are refused under MQTT 3.1.
constexpr std::size_t kMaxClientIdV31 = 23;
constexpr std::uint8_t kConnectFirstByte = 0x10;

/// One encoded packet; a QoS 0 message routed to many clients shares one frame.
using Frame = std::shared_ptr<const Bytes>;

/// Every this many QoS 0 messages dropped for one client, the console hears of it again.
constexpr std::uint64_t kDropReportEvery = 1000;

/// What a queued frame holds in memory, which is what the bound on unsent data counts: a
/// 2-byte PINGRESP costs about 130 bytes, not 2. It adds the allocator's chunks for the bytes
/// and for the shared block (reference counts and vector header), and the frame's slots in the
/// send queue, the list of the write in progress and its buffer list. A frame shared by several
/// connections is counted in full at each of them.
std::size_t frameCost(const Bytes& bytes) {
    // glibc's malloc: 8 bytes of header per chunk, 16-byte steps, 32 bytes at least.
    const auto chunk = [](std::size_t n) {
        return std::max<std::size_t>(32, (n + 8 + 15) / 16 * 16);
    };
    constexpr std::size_t kSharedBlock = sizeof(Bytes) + sizeof(void*) + 2 * sizeof(int);
    return chunk(bytes.capacity()) + chunk(kSharedBlock) + 2 * sizeof(Frame) +
           sizeof(asio::const_buffer);
}

struct Message {
    std::string topic;
    std::shared_ptr<const Bytes> payload;
    std::uint8_t qos = 0;
    bool retain = false;
};

/// A QoS 1/2 message sent to a client and not yet fully acknowledged.
struct Outgoing {
    std::uint16_t packetId = 0;
    Message msg;            // qos is the delivery QoS
    bool released = false;  // QoS 2: PUBREC received, PUBREL sent
};

class Connection;

/// What the broker keeps per client identifier. A clean session lives as long as its
/// connection; a persistent one (clean session 0) stays while the broker runs.
struct Session {
    std::string clientId;
    bool clean = true;
    std::map<std::string, std::uint8_t> subscriptions;  // filter -> granted QoS
    std::vector<Outgoing> inflight;                     // in send order
    std::deque<Message> queued;                         // delivery QoS in msg.qos
    std::set<std::uint16_t> incomingQos2;               // PUBLISH QoS 2 received, PUBREL pending
    std::uint16_t lastPacketId = 0;
    Connection* conn = nullptr;  // the connection that holds it, if any
    Clock::time_point leftAt;    // when its client went away (persistent sessions)
};

std::string errText(const std::error_code& ec) { return ec.message(); }

/// The broker's state and protocol decisions shared by all connections.
///
/// Threads: AddListener, Serve, Stop and Stats run on the owner's thread; everything else on
/// the broker thread, which alone touches the connections, sessions and retained messages.
class Server {
public:
    explicit Server(BrokerOptions options)
        : opts_(std::move(options)), acceptor_(io_), retryTimer_(io_) {}

    common::Status AddListener();
    common::Status Serve();
    void Stop();
    std::uint16_t Port() const { return port_.load(); }
    common::Result<BrokerStats> Stats(std::chrono::milliseconds timeout);

    // Called by connections, on the broker thread.
    void Log(const std::string& line) const {
        if (opts_.log) opts_.log(line);
    }
    /// Lines about something dropped (a client that stopped reading, a message or session over
    /// a cap): on the console when no log function was given.
    void Warn(const std::string& line) const {
        if (opts_.log) {
            opts_.log(line);
        } else {
            common::ConsolePrint(line + "\n");
        }
    }
    void NoteUnsent(std::size_t cost) { peakUnsent_ = std::max(peakUnsent_, cost); }
    void NoteDropped() { ++dropped_; }
    const BrokerOptions& Options() const { return opts_; }
    asio::io_context& Io() { return io_; }
    void OnConnect(const std::shared_ptr<Connection>& conn, Connect c);
    void OnPublish(Connection& conn, Publish p);
    void OnAck(Connection& conn, const PacketIdOnly& ack);
    void OnSubscribe(Connection& conn, const Subscribe& s);
    void OnUnsubscribe(Connection& conn, const Unsubscribe& u);
    void OnClosed(Connection& conn, std::optional<Will> will);

private:
    void accept();
    BrokerStats collectStats() const;
    void route(const Message& msg, Connection* publisher);
    void deliver(Session& s, Message msg, Connection* publisher, Frame& qos0Frame);
    void keepSession(Session& s);
    void sendInflight(Session& s, const Outgoing& o, bool dup);
    void pump(Session& s);
    std::uint16_t nextPacketId(Session& s);
    std::string uniqueClientId();

    const BrokerOptions opts_;
    asio::io_context io_;  // destroyed last: queued handlers still own connections
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
    tcp::acceptor acceptor_;
    asio::steady_timer retryTimer_;  // pause after a failed accept (e.g. out of descriptors)
    std::atomic<std::uint16_t> port_{0};
    std::jthread thread_;
    bool stopped_ = false;  // owner thread only

    // Broker thread only (or the owner thread once the broker thread is joined).
    std::set<std::shared_ptr<Connection>> conns_;
    std::unordered_map<std::string, std::shared_ptr<Session>> sessions_;
    std::map<std::string, Message> retained_;
    std::uint64_t autoIdCounter_ = 0;
    std::size_t peakUnsent_ = 0;
    std::size_t dropped_ = 0;  // QoS 0 messages dropped for clients over their bound
};

/// One client connection: reads and frames packets, writes its queued frames together, enforces
/// the keep-alive, and applies back-pressure. Protocol decisions that involve other clients go
/// to the broker.
///
/// Back-pressure: a connection is congested while what waits to be written to it costs more
/// than maxUnsentBytes (counted by frameCost) or it has maxQueuedMessages QoS 1/2 messages
/// waiting for the window, until both are down to half. A congested connection is not read
/// from, nor is any connection that published a QoS 1/2 message to it while it was congested:
/// those wait until it is no longer congested, and TCP slows their clients meanwhile. A QoS 0
/// message never holds a publisher back: one that does not fit under the bound is dropped for
/// this connection. A connection congested for stalledClientTimeout is closed.
///
/// Threads: everything runs on the broker thread.
class Connection : public std::enable_shared_from_this<Connection> {
public:
    Connection(Server& broker, tcp::socket socket)
        : broker_(broker),
          socket_(std::move(socket)),
          timer_(broker.Io()),
          stallTimer_(broker.Io()) {
        std::error_code ec;
        const auto ep = socket_.remote_endpoint(ec);
        peer_ = ec ? std::string("?") : ep.address().to_string() + ":" + std::to_string(ep.port());
    }

    void Start() {
        lastRx_ = Clock::now();
        armTimer(lastRx_ + broker_.Options().connectTimeout);
        read();
    }

    /// Closes the socket. With `publishWill` the will (if any) goes out; it is dropped otherwise.
    void Close(const std::string& reason, bool publishWill) {
        if (closed_) return;
        closed_ = true;
        const auto self = shared_from_this();  // the broker may drop its reference below
        if (!reason.empty()) broker_.Log("mqtt: closing " + Describe() + ": " + reason);
        std::error_code ec;
        timer_.cancel();
        stallTimer_.cancel();
        socket_.shutdown(tcp::socket::shutdown_both, ec);
        socket_.close(ec);
        releaseMemory();
        releaseWaiters();
        std::optional<Will> will;
        if (publishWill) will = std::move(will_);
        will_.reset();
        broker_.OnClosed(*this, std::move(will));  // may drop the broker's reference to us
    }

    /// Closes without telling the broker; used when the broker itself stops.
    void Abort() {
        closed_ = true;
        std::error_code ec;
        timer_.cancel();
        stallTimer_.cancel();
        socket_.close(ec);
    }

    /// Sends what is queued, then closes; nothing more is read or queued. Closes anyway once
    /// `within` has passed. With `publishWill` the will (if any) goes out at the close.
    void FinishAfterWrite(const std::string& reason, std::chrono::milliseconds within,
                          bool publishWill = false) {
        if (closed_ || finishing_) return;
        finishing_ = true;
        finishReason_ = reason;
        finishWill_ = publishWill;
        // Publishers it holds back need not wait for a client that is on its way out.
        releaseWaiters();
        armTimer(Clock::now() + within);
        if (!writing_ && !flushPosted_ && txq_.empty()) Close(finishReason_, finishWill_);
    }

    void Send(Bytes frame) { Send(std::make_shared<const Bytes>(std::move(frame))); }

    /// Queues a frame; everything queued while the broker handles one event goes out in one
    /// gathered write once that event is done.
    void Send(Frame frame) {
        if (closed_ || finishing_) return;
        txBytes_ += frame->size();
        txCost_ += frameCost(*frame);
        broker_.NoteUnsent(txCost_);
        txq_.push_back(std::move(frame));
        if (!writing_ && !flushPosted_) {
            flushPosted_ = true;
            asio::post(broker_.Io(), [self = shared_from_this()] {
                self->flushPosted_ = false;
                self->write();
            });
        }
        UpdateCongestion();
    }

    /// Queues a QoS 0 PUBLISH if it fits under the bound; drops it otherwise, so that a slow
    /// reader loses its excess instead of holding back its publishers.
    void SendDroppable(const Frame& frame, const std::string& topic) {
        if (closed_ || finishing_) return;
        if (txCost_ + frameCost(*frame) <= broker_.Options().maxUnsentBytes) {
            Send(frame);
            return;
        }
        broker_.NoteDropped();
        if (++dropped_ % kDropReportEvery == 1) {
            broker_.Warn("mqtt: " + Describe() + " reads too slowly: QoS 0 message to " + topic +
                         " dropped (" + std::to_string(dropped_) + " dropped for it so far)");
        }
    }

    /// Accepts the CONNECT: from now on the keep-alive applies.
    void Accept(const Connect& c, std::shared_ptr<Session> session) {
        connected_ = true;
        version_ = c.version;
        keepAlive_ = c.keepAlive;
        will_ = c.will;
        session_ = std::move(session);
        if (keepAlive_ > 0) {
            armTimer(deadline());
        } else {
            armedUntil_.reset();
            timer_.cancel();
        }
    }

    /// Enters or leaves the congested state after the backlog or the session queue changed.
    void UpdateCongestion() {
        if (closed_) return;
        const auto& o = broker_.Options();
        const std::size_t queued = session_ ? session_->queued.size() : 0;
        if (!congested_) {
            if (txCost_ <= o.maxUnsentBytes && queued < o.maxQueuedMessages) return;
            congested_ = true;
            const auto epoch = ++congestion_;
            stallTimer_.expires_after(o.stalledClientTimeout);
            stallTimer_.async_wait([self = shared_from_this(), epoch](const std::error_code& ec) {
                if (!ec) self->onStalled(epoch);
            });
            return;
        }
        if (txCost_ > o.maxUnsentBytes / 2 || queued > o.maxQueuedMessages / 2) {
            resume();  // the backlog may be down while the queue is not
            return;
        }
        congested_ = false;
        ++congestion_;
        stallTimer_.cancel();
        releaseWaiters();
        resume();
    }

    /// `publisher` handed this connection a message while it is congested: it is not read from
    /// until this connection is no longer congested.
    void HoldBack(Connection& publisher) {
        // A client that publishes to itself is held back by its own backlog alone: it must
        // still be read while its queue is long, since its acknowledgements shorten it.
        if (!congested_ || closed_ || finishing_ || &publisher == this) return;
        if (publisher.blockedBy_.insert(this).second)
            waiters_.push_back(publisher.weak_from_this());
    }

    Session* GetSession() const { return session_.get(); }
    std::size_t TxBacklog() const { return txCost_; }
    bool Closed() const { return closed_; }
    ProtocolVersion Version() const { return version_; }
    std::string Describe() const {
        return (session_ ? "client \"" + session_->clientId + "\"" : std::string("connection")) +
               " from " + peer_;
    }

private:
    Clock::time_point deadline() const {
        if (!connected_) return lastRx_ + broker_.Options().connectTimeout;
        return lastRx_ + std::chrono::milliseconds(std::int64_t{keepAlive_} * 1500);
    }

    void armTimer(Clock::time_point at) {
        armedUntil_ = at;
        timer_.expires_at(at);
        timer_.async_wait([self = shared_from_this()](const std::error_code& ec) {
            if (!ec) self->onTimer();
        });
    }

    void onTimer() {
        if (closed_ || !armedUntil_) return;
        if (finishing_) {
            Close(finishReason_ + " (peer did not take its last packets)", finishWill_);
            return;
        }
        if (connected_ && keepAlive_ == 0) return;
        if (readPaused_) {
            // Held back by the broker: its packets wait unread, so silence proves nothing.
            lastRx_ = Clock::now();
            armTimer(deadline());
            return;
        }
        const auto due = deadline();
        if (Clock::now() >= due) {
            Close(connected_ ? "keep-alive expired" : "no CONNECT in time", true);
            return;
        }
        armTimer(due);  // packets arrived meanwhile: wait for the new deadline
    }

    void onStalled(std::uint64_t epoch) {
        if (closed_ || !congested_ || epoch != congestion_) return;
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                            broker_.Options().stalledClientTimeout)
                            .count();
        const std::size_t queued = session_ ? session_->queued.size() : 0;
        broker_.Warn("mqtt: closing " + Describe() +
                     ": stopped reading: " + std::to_string(txBytes_) + " bytes unsent and " +
                     std::to_string(queued) + " messages queued for " + std::to_string(ms) + " ms");
        Close("", true);
    }

    void releaseWaiters() {
        auto waiters = std::move(waiters_);
        waiters_.clear();
        for (const auto& w : waiters) {
            if (auto c = w.lock()) {
                c->blockedBy_.erase(this);
                c->resume();
            }
        }
    }

    /// Not read from while its own unsent bytes are over the bound (what it asks for next would
    /// only add to them) or while it feeds a congested connection.
    bool heldBack() const {
        return (congested_ && txCost_ > broker_.Options().maxUnsentBytes / 2) ||
               !blockedBy_.empty();
    }

    /// Reads again if nothing holds this connection back any more.
    void resume() {
        if (!readPaused_ || heldBack() || closed_ || finishing_) return;
        readPaused_ = false;
        lastRx_ = Clock::now();
        // What arrived before the pause may hold whole packets that were not yet handled.
        asio::post(broker_.Io(), [self = shared_from_this()] { self->onRead({}, 0); });
    }

    void read() {
        socket_.async_read_some(asio::buffer(chunk_), [self = shared_from_this()](
                                                          const std::error_code& ec,
                                                          std::size_t n) { self->onRead(ec, n); });
    }

    void onRead(const std::error_code& ec, std::size_t n) {
        if (closed_ || finishing_) return;
        if (ec) {
            // A client that vanishes without DISCONNECT: its will goes out.
            Close(ec == asio::error::eof ? "connection closed by peer" : "read: " + errText(ec),
                  true);
            return;
        }
        rx_.insert(rx_.end(), chunk_.begin(), chunk_.begin() + static_cast<std::ptrdiff_t>(n));
        // The first packet must be CONNECT: anything else is dropped at its first byte instead
        // of waiting for the body that its length byte happens to announce.
        if (!connected_ && !rx_.empty() && rx_.front() != kConnectFirstByte) {
            Close("first packet is not CONNECT", false);
            return;
        }
        std::size_t used = 0;
        // Stops at a packet boundary as soon as this connection is held back, so that what
        // it sends next waits in the socket instead of in the broker.
        while (!closed_ && !finishing_ && !heldBack()) {
            const std::span<const std::uint8_t> rest(rx_.data() + used, rx_.size() - used);
            const FrameScan scan = ScanFrame(rest, broker_.Options().maxPacketSize);
            if (scan.state == FrameState::Incomplete) break;
            if (scan.state == FrameState::Malformed) {
                violation("malformed fixed header");
                return;
            }
            if (scan.state == FrameState::TooLarge) {
                violation("packet of " + std::to_string(scan.header.remainingLength) +
                          " bytes exceeds the limit");
                return;
            }
            FixedHeader header = scan.header;
            // MQTT 3.1 marks a PUBREL sent again with DUP; 3.1.1 made that flag reserved.
            if (version_ == ProtocolVersion::V31 && header.type == PacketType::Pubrel &&
                header.flags == 0xA) {
                header.flags = 0x2;
            }
            const auto body = rest.subspan(header.headerSize, header.remainingLength);
            used += header.headerSize + header.remainingLength;
            auto packet = Decode(header, body);
            if (!packet) {
                violation(packet.Err().Text());
                return;
            }
            lastRx_ = Clock::now();
            handle(std::move(packet).Value());
        }
        if (closed_ || finishing_) return;
        rx_.erase(rx_.begin(), rx_.begin() + static_cast<std::ptrdiff_t>(used));
        if (heldBack()) {
            readPaused_ = true;
            return;
        }
        read();
    }

    /// Closes for a protocol violation, after a bounded flush of what was queued before it:
    /// replies to the packets accepted ahead of the bad one still reach the client. Its will
    /// goes out, as for any connection that ends without DISCONNECT.
    void violation(const std::string& reason) {
        FinishAfterWrite(reason, broker_.Options().violationFlushTimeout, true);
    }

    /// Returns the memory this connection took for its traffic; a write in progress keeps its
    /// frames until its handler has run.
    void releaseMemory() {
        std::deque<Frame>().swap(txq_);
        Bytes().swap(rx_);
        if (!writing_) {
            std::vector<Frame>().swap(inWrite_);
            std::vector<asio::const_buffer>().swap(buffers_);
        }
        txBytes_ = 0;
        txCost_ = 0;
        inWriteCost_ = 0;
    }

    void handle(Packet packet) {
        if (!connected_ && !std::holds_alternative<Connect>(packet)) {
            Close("first packet is not CONNECT", false);
            return;
        }
        if (auto* c = std::get_if<Connect>(&packet)) {
            if (connected_) {
                violation("second CONNECT");
                return;
            }
            broker_.OnConnect(shared_from_this(), std::move(*c));
        } else if (auto* p = std::get_if<Publish>(&packet)) {
            broker_.OnPublish(*this, std::move(*p));
        } else if (auto* a = std::get_if<PacketIdOnly>(&packet)) {
            if (a->type == PacketType::Unsuback) {
                violation("UNSUBACK from a client");
                return;
            }
            broker_.OnAck(*this, *a);
        } else if (auto* s = std::get_if<Subscribe>(&packet)) {
            broker_.OnSubscribe(*this, *s);
        } else if (auto* u = std::get_if<Unsubscribe>(&packet)) {
            broker_.OnUnsubscribe(*this, *u);
        } else if (auto* e = std::get_if<EmptyPacket>(&packet);
                   e && e->type == PacketType::Pingreq) {
            Send(Encode(EmptyPacket{PacketType::Pingresp}));
        } else if (e && e->type == PacketType::Disconnect) {
            will_.reset();
            Close("", false);
        } else {
            violation("server-side packet type from a client");
        }
    }

    /// One gathered write of every frame queued so far.
    void write() {
        if (closed_ || writing_ || txq_.empty()) return;
        writing_ = true;
        inWrite_.assign(std::make_move_iterator(txq_.begin()), std::make_move_iterator(txq_.end()));
        txq_.clear();
        buffers_.clear();
        inWriteCost_ = 0;
        for (const auto& f : inWrite_) {
            buffers_.emplace_back(asio::buffer(*f));
            inWriteCost_ += frameCost(*f);
        }
        asio::async_write(socket_, buffers_,
                          [self = shared_from_this()](const std::error_code& ec, std::size_t n) {
                              self->onWritten(ec, n);
                          });
    }

    void onWritten(const std::error_code& ec, std::size_t n) {
        writing_ = false;
        if (closed_) {
            releaseMemory();
            return;
        }
        if (ec) {
            Close("write: " + errText(ec), true);
            return;
        }
        txBytes_ -= n;
        txCost_ -= inWriteCost_;
        inWriteCost_ = 0;
        inWrite_.clear();
        if (!txq_.empty()) {
            write();
        } else if (finishing_) {
            Close(finishReason_, finishWill_);
            return;
        }
        UpdateCongestion();
    }

    Server& broker_;
    tcp::socket socket_;
    asio::steady_timer timer_;       // keep-alive, CONNECT and last-packets deadlines
    asio::steady_timer stallTimer_;  // runs while congested
    std::optional<Clock::time_point> armedUntil_;
    std::string peer_;
    std::array<std::uint8_t, kReadChunk> chunk_{};
    Bytes rx_;
    std::deque<Frame> txq_;       // waiting for the next write
    std::vector<Frame> inWrite_;  // owned by the write in progress
    std::vector<asio::const_buffer> buffers_;
    std::size_t txBytes_ = 0;      // txq_ and inWrite_, on the wire
    std::size_t txCost_ = 0;       // txq_ and inWrite_, in memory (frameCost)
    std::size_t inWriteCost_ = 0;  // inWrite_, in memory
    std::uint64_t dropped_ = 0;    // QoS 0 messages dropped for this client
    bool writing_ = false;
    bool flushPosted_ = false;
    bool connected_ = false;  // CONNECT accepted
    bool finishing_ = false;
    std::string finishReason_;
    bool finishWill_ = false;
    bool closed_ = false;
    bool congested_ = false;
    std::uint64_t congestion_ = 0;  // counts state changes; a stale stall timer sees it moved
    bool readPaused_ = false;
    std::set<const Connection*> blockedBy_;           // congested connections holding us back
    std::vector<std::weak_ptr<Connection>> waiters_;  // connections we hold back
    ProtocolVersion version_ = ProtocolVersion::V311;
    std::uint16_t keepAlive_ = 0;
    Clock::time_point lastRx_;
    std::optional<Will> will_;
    std::shared_ptr<Session> session_;
};

// ---------------------------------------------------------------------------------------------
// Owner-thread operations

common::Status Server::AddListener() {
    if (stopped_) return common::Error(common::ErrorKind::Generic, "mqtt broker stopped");
    if (acceptor_.is_open())
        return common::Error(common::ErrorKind::Generic, "mqtt listener t1 already added");
    std::error_code ec;
    const auto address = asio::ip::make_address(opts_.host, ec);
    if (ec) {
        return common::Error(common::ErrorKind::InvalidArgument,
                             "mqtt listener t1: bad address \"" + opts_.host + "\"");
    }
    const tcp::endpoint ep(address, opts_.port);
    const auto where = opts_.host + ":" + std::to_string(opts_.port);
    auto fail = [&](const char* what) {
        const auto text = std::string("listen tcp ") + where + ": " + what + ": " + errText(ec);
        std::error_code ignored;
        acceptor_.close(ignored);
        return common::Error(common::ErrorKind::Io, text);
    };
    acceptor_.open(ep.protocol(), ec);
    if (ec) return fail("open");
    acceptor_.set_option(tcp::acceptor::reuse_address(true), ec);
    if (ec) return fail("option");
    acceptor_.bind(ep, ec);
    if (ec) return fail("bind");
    acceptor_.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return fail("listen");
    const auto local = acceptor_.local_endpoint(ec);
    if (ec) return fail("local address");
    port_.store(local.port());
    asio::post(io_, [this] { accept(); });  // runs once the broker thread is up
    return common::Ok();
}

common::Status Server::Serve() {
    if (stopped_) return common::Error(common::ErrorKind::Generic, "mqtt broker stopped");
    if (thread_.joinable())
        return common::Error(common::ErrorKind::Generic, "mqtt broker already serving");
    work_.emplace(io_.get_executor());
    thread_ = std::jthread([this] {
        try {
            io_.run();
        } catch (const std::exception& e) {
            Log(std::string("mqtt: broker thread ended: ") + e.what());
        }
    });
    return common::Ok();
}

void Server::Stop() {
    if (stopped_) return;
    stopped_ = true;
    io_.stop();
    if (thread_.joinable()) thread_.join();
    // The broker thread is gone: its state is ours now.
    std::error_code ec;
    acceptor_.close(ec);
    retryTimer_.cancel();
    for (const auto& c : conns_) c->Abort();
    conns_.clear();
    sessions_.clear();
    work_.reset();
}

common::Result<BrokerStats> Server::Stats(std::chrono::milliseconds timeout) {
    if (!thread_.joinable() || stopped_) return collectStats();
    auto done = std::make_shared<std::promise<BrokerStats>>();
    auto fut = done->get_future();
    asio::post(io_, [this, done] { done->set_value(collectStats()); });
    if (fut.wait_for(timeout) != std::future_status::ready)
        return common::Error(common::ErrorKind::Timeout, "mqtt broker did not answer");
    return fut.get();
}

BrokerStats Server::collectStats() const {
    BrokerStats st;
    st.connections = conns_.size();
    st.sessions = sessions_.size();
    for (const auto& [id, s] : sessions_) st.subscriptions += s->subscriptions.size();
    st.retained = retained_.size();
    for (const auto& [id, s] : sessions_) st.queuedMessages += s->queued.size();
    for (const auto& c : conns_) st.unsentBytes += c->TxBacklog();
    st.peakUnsentBytes = peakUnsent_;
    st.droppedMessages = dropped_;
    return st;
}

// ---------------------------------------------------------------------------------------------
// Broker thread

void Server::accept() {
    acceptor_.async_accept([this](const std::error_code& ec, tcp::socket socket) {
        if (ec == asio::error::operation_aborted || !acceptor_.is_open()) return;
        if (ec) {
            // Typically out of descriptors: wait a little instead of spinning on the error.
            Log("mqtt: accept: " + errText(ec));
            retryTimer_.expires_after(std::chrono::milliseconds(100));
            retryTimer_.async_wait([this](const std::error_code& e) {
                if (!e) accept();
            });
            return;
        }
        std::error_code ignored;
        socket.set_option(tcp::no_delay(true), ignored);
        auto conn = std::make_shared<Connection>(*this, std::move(socket));
        conns_.insert(conn);
        conn->Start();
        accept();
    });
}

std::string Server::uniqueClientId() {
    std::string id;
    do {
        id = "auto-" + std::to_string(++autoIdCounter_);
    } while (sessions_.count(id) != 0);
    return id;
}

void Server::OnConnect(const std::shared_ptr<Connection>& conn, Connect c) {
    auto refuse = [&](ConnackCode code, const std::string& why) {
        conn->Send(Encode(Connack{false, code}));
        conn->FinishAfterWrite("refused: " + why, opts_.connectTimeout);
    };
    if (c.version == ProtocolVersion::Unsupported) {
        refuse(ConnackCode::UnacceptableProtocolVersion,
               "protocol level " + std::to_string(c.protocolLevel));
        return;
    }
    if (c.version == ProtocolVersion::V31) {
        if (c.clientId.empty() || c.clientId.size() > kMaxClientIdV31) {
            refuse(ConnackCode::IdentifierRejected, "MQTT 3.1 client identifier length");
            return;
        }
    } else if (c.clientId.empty()) {
        if (!c.cleanSession) {
            refuse(ConnackCode::IdentifierRejected,
                   "empty client identifier without clean session");
            return;
        }
        c.clientId = uniqueClientId();
    }

    // A new connection with a known identifier takes the session over.
    if (auto it = sessions_.find(c.clientId); it != sessions_.end() && it->second->conn) {
        it->second->conn->Close("taken over by a new connection", true);
    }
    std::shared_ptr<Session> session;
    bool present = false;
    if (auto it = sessions_.find(c.clientId); it != sessions_.end()) {
        if (c.cleanSession) {
            sessions_.erase(it);
        } else {
            session = it->second;
            present = true;
        }
    }
    if (!session) {
        session = std::make_shared<Session>();
        session->clientId = c.clientId;
        sessions_[c.clientId] = session;
    }
    session->clean = c.cleanSession;
    session->conn = conn.get();
    conn->Accept(c, session);
    // MQTT 3.1 has no session-present flag: that byte is reserved there.
    conn->Send(
        Encode(Connack{present && c.version == ProtocolVersion::V311, ConnackCode::Accepted}));

    // Resume what a persistent session had in flight, then what waited for it.
    for (const auto& o : session->inflight) {
        if (o.released) {
            conn->Send(Encode(PacketIdOnly{PacketType::Pubrel, o.packetId}));
        } else {
            sendInflight(*session, o, true);
        }
    }
    pump(*session);
}

void Server::OnPublish(Connection& conn, Publish p) {
    Session& s = *conn.GetSession();
    Message msg{std::move(p.topic), std::make_shared<const Bytes>(std::move(p.payload)), p.qos,
                p.retain};
    if (p.qos == 2) {
        // Delivered once on first receipt; a resent PUBLISH with the same identifier before
        // PUBREL is only acknowledged again.
        const bool fresh = s.incomingQos2.insert(p.packetId).second;
        if (fresh) route(msg, &conn);
        conn.Send(Encode(PacketIdOnly{PacketType::Pubrec, p.packetId}));
        return;
    }
    route(msg, &conn);
    if (p.qos == 1) conn.Send(Encode(PacketIdOnly{PacketType::Puback, p.packetId}));
}

void Server::OnAck(Connection& conn, const PacketIdOnly& ack) {
    Session& s = *conn.GetSession();
    if (ack.type == PacketType::Pubrel) {
        s.incomingQos2.erase(ack.packetId);
        conn.Send(Encode(PacketIdOnly{PacketType::Pubcomp, ack.packetId}));
        return;
    }
    auto it = std::find_if(s.inflight.begin(), s.inflight.end(),
                           [&](const Outgoing& o) { return o.packetId == ack.packetId; });
    if (it == s.inflight.end()) return;  // late or duplicate acknowledgement
    switch (ack.type) {
        case PacketType::Puback:
            if (it->msg.qos != 1) return;
            s.inflight.erase(it);
            break;
        case PacketType::Pubrec:
            if (it->msg.qos != 2) return;
            it->released = true;
            conn.Send(Encode(PacketIdOnly{PacketType::Pubrel, ack.packetId}));
            return;
        case PacketType::Pubcomp:
            if (!it->released) return;
            s.inflight.erase(it);
            break;
        default:
            return;
    }
    pump(s);
}

void Server::OnSubscribe(Connection& conn, const Subscribe& sub) {
    Session& s = *conn.GetSession();
    Suback ack{sub.packetId, {}};
    for (const auto& entry : sub.subscriptions) {
        if (!IsValidTopicFilter(entry.filter)) {
            ack.codes.push_back(kSubackFailure);
            continue;
        }
        s.subscriptions[entry.filter] = entry.qos;
        ack.codes.push_back(entry.qos);
    }
    conn.Send(Encode(ack));
    for (std::size_t i = 0; i < sub.subscriptions.size(); ++i) {
        if (ack.codes[i] == kSubackFailure) continue;
        for (const auto& [topic, msg] : retained_) {
            if (!TopicMatches(sub.subscriptions[i].filter, topic)) continue;
            Message copy = msg;
            copy.qos = std::min(msg.qos, ack.codes[i]);
            copy.retain = true;
            Frame none;
            deliver(s, std::move(copy), nullptr, none);
        }
    }
}

void Server::OnUnsubscribe(Connection& conn, const Unsubscribe& u) {
    Session& s = *conn.GetSession();
    for (const auto& f : u.filters) s.subscriptions.erase(f);
    conn.Send(Encode(PacketIdOnly{PacketType::Unsuback, u.packetId}));
}

void Server::OnClosed(Connection& conn, std::optional<Will> will) {
    if (Session* s = conn.GetSession(); s && s->conn == &conn) {
        s->conn = nullptr;
        if (s->clean) {
            auto it = sessions_.find(s->clientId);
            if (it != sessions_.end() && it->second.get() == s) sessions_.erase(it);
        } else {
            keepSession(*s);
        }
    }
    if (will) {
        Message msg{std::move(will->topic), std::make_shared<const Bytes>(std::move(will->payload)),
                    will->qos, will->retain};
        route(msg, nullptr);
    }
    // Last: this may destroy the connection once its pending handlers are gone.
    for (auto it = conns_.begin(); it != conns_.end(); ++it) {
        if (it->get() == &conn) {
            conns_.erase(it);
            break;
        }
    }
}

void Server::keepSession(Session& s) {
    s.leftAt = Clock::now();
    std::size_t kept = 0;
    Session* oldest = nullptr;
    for (const auto& [id, other] : sessions_) {
        if (other->conn) continue;
        ++kept;
        if (!oldest || other->leftAt < oldest->leftAt) oldest = other.get();
    }
    if (kept <= opts_.maxKeptSessions || !oldest) return;
    Warn("mqtt: session of client \"" + oldest->clientId + "\" discarded: " +
         std::to_string(opts_.maxKeptSessions) + " sessions of absent clients are kept at most");
    sessions_.erase(oldest->clientId);
}

void Server::route(const Message& msg, Connection* publisher) {
    if (msg.retain) {
        // An empty retained message removes the one held for the topic.
        if (msg.payload->empty()) {
            retained_.erase(msg.topic);
        } else if (auto it = retained_.find(msg.topic); it != retained_.end()) {
            it->second = msg;
        } else if (retained_.size() < opts_.maxRetainedMessages) {
            retained_.emplace(msg.topic, msg);
        } else {
            Warn("mqtt: retained message to " + msg.topic + " not kept: " +
                 std::to_string(opts_.maxRetainedMessages) + " retained messages are kept at most");
        }
    }
    Frame qos0Frame;  // encoded once for every QoS 0 delivery of this message
    for (const auto& [id, s] : sessions_) {
        int best = -1;  // one copy per client, at the highest QoS of its matching filters
        for (const auto& [filter, qos] : s->subscriptions) {
            if (qos > best && TopicMatches(filter, msg.topic)) best = qos;
        }
        if (best < 0) continue;
        Message copy = msg;
        copy.qos = std::min<std::uint8_t>(msg.qos, static_cast<std::uint8_t>(best));
        copy.retain = false;  // the flag is kept only for deliveries made at subscription time
        deliver(*s, std::move(copy), publisher, qos0Frame);
    }
}

void Server::deliver(Session& s, Message msg, Connection* publisher, Frame& qos0Frame) {
    Connection* conn = s.conn && !s.conn->Closed() ? s.conn : nullptr;
    if (msg.qos == 0) {
        // Not kept for absent clients, and dropped for a client over its bound: at most once
        // by definition, so it never holds back its publisher.
        if (!conn) return;
        if (msg.retain) {
            conn->SendDroppable(std::make_shared<const Bytes>(
                                    EncodePublish(msg.topic, *msg.payload, 0, true, false, 0)),
                                msg.topic);
        } else {
            if (!qos0Frame) {
                qos0Frame = std::make_shared<const Bytes>(
                    EncodePublish(msg.topic, *msg.payload, 0, false, false, 0));
            }
            conn->SendDroppable(qos0Frame, msg.topic);
        }
        return;
    }
    // A connected client's queue is not cut: over its bound it holds back its publishers
    // instead, and the queue stops growing. Only a session whose client is away drops.
    if (!conn && s.queued.size() >= opts_.maxQueuedMessages) {
        Warn("mqtt: queue of absent client \"" + s.clientId + "\" is full: message to " +
             msg.topic + " dropped");
        return;
    }
    s.queued.push_back(std::move(msg));
    pump(s);
    if (!conn) return;
    conn->UpdateCongestion();
    if (publisher) conn->HoldBack(*publisher);
}

void Server::pump(Session& s) {
    while (s.conn && !s.conn->Closed() && s.inflight.size() < kInflightWindow &&
           !s.queued.empty()) {
        Outgoing o{nextPacketId(s), std::move(s.queued.front()), false};
        s.queued.pop_front();
        s.inflight.push_back(std::move(o));
        sendInflight(s, s.inflight.back(), false);
    }
    if (s.conn) s.conn->UpdateCongestion();
}

void Server::sendInflight(Session& s, const Outgoing& o, bool dup) {
    s.conn->Send(
        EncodePublish(o.msg.topic, *o.msg.payload, o.msg.qos, o.msg.retain, dup, o.packetId));
}

std::uint16_t Server::nextPacketId(Session& s) {
    // The window keeps far fewer than 65535 identifiers in use, so this ends quickly.
    for (;;) {
        ++s.lastPacketId;
        if (s.lastPacketId == 0) continue;
        const auto id = s.lastPacketId;
        if (std::none_of(s.inflight.begin(), s.inflight.end(),
                         [id](const Outgoing& o) { return o.packetId == id; })) {
            return id;
        }
    }
}

}  // namespace

class Broker::Impl : public Server {
public:
    using Server::Server;
};

// ---------------------------------------------------------------------------------------------

Broker::Broker(BrokerOptions options) : impl_(std::make_unique<Impl>(std::move(options))) {}

Broker::~Broker() { impl_->Stop(); }

common::Status Broker::AddListener() { return impl_->AddListener(); }

common::Status Broker::Serve() { return impl_->Serve(); }

std::uint16_t Broker::Port() const { return impl_->Port(); }

void Broker::Stop() { impl_->Stop(); }

common::Result<BrokerStats> Broker::Stats(std::chrono::milliseconds timeout) const {
    return impl_->Stats(timeout);
}

}  // namespace mqtt
