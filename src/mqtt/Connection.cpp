#include "Connection.h"

#include <algorithm>
#include <utility>

namespace mqtt {
namespace {

constexpr std::uint8_t kConnectFirstByte = 0x10;

/// Every this many QoS 0 messages dropped for one client, the console hears of it again.
constexpr std::uint64_t kDropReportEvery = 1000;

/// Buffers handed to one write: what the socket layer takes in one system call.
constexpr std::size_t kMaxGather = 64;

std::string errText(const std::error_code& ec) { return ec.message(); }

BackPressure::Limits pressureLimits(const BrokerOptions& o) {
    BackPressure::Limits l;
    l.maxUnsent = o.maxUnsentBytes;
    // A PUBLISH of the largest accepted size: fixed header of at most 5 bytes.
    l.maxUnsentQos0 = o.maxUnsentBytes + FrameCostOfSize(o.maxPacketSize + 5);
    l.maxQueued = o.maxQueuedMessages;
    l.maxQueuedBytes = o.maxQueuedBytes;
    l.maxHold = o.maxPublisherHold;
    l.stalled = o.stalledClientTimeout;
    return l;
}

}  // namespace

std::size_t FrameCostOfSize(std::size_t size) {
    // glibc's malloc: 8 bytes of header per chunk, 16-byte steps, 32 bytes at least.
    const auto chunk = [](std::size_t n) {
        return std::max<std::size_t>(32, (n + 8 + 15) / 16 * 16);
    };
    constexpr std::size_t kSharedBlock = sizeof(Bytes) + sizeof(void*) + 2 * sizeof(int);
    return chunk(size) + chunk(kSharedBlock) + 2 * sizeof(Frame) + sizeof(asio::const_buffer);
}

std::size_t FrameCost(const Bytes& bytes) { return FrameCostOfSize(bytes.capacity()); }

Connection::Connection(ConnectionHost& host, asio::ip::tcp::socket socket)
    : host_(host),
      socket_(std::move(socket)),
      timer_(host.Io()),
      pressure_(*this, host.Io(), pressureLimits(host.Options())) {
    std::error_code ec;
    const auto ep = socket_.remote_endpoint(ec);
    peer_ = ec ? std::string("?") : ep.address().to_string() + ":" + std::to_string(ep.port());
}

void Connection::Start() {
    lastRx_ = Clock::now();
    armTimer(lastRx_ + host_.Options().connectTimeout);
    read();
}

void Connection::Close(const std::string& reason, bool publishWill) {
    if (closed_) return;
    closed_ = true;
    const auto self = shared_from_this();  // the broker may drop its reference below
    if (!reason.empty()) host_.Log("mqtt: closing " + Describe() + ": " + reason);
    std::error_code ec;
    timer_.cancel();
    pressure_.Stop();
    socket_.shutdown(asio::ip::tcp::socket::shutdown_both, ec);
    socket_.close(ec);
    releaseMemory();
    std::optional<Will> will;
    if (publishWill) will = std::move(will_);
    will_.reset();
    host_.OnClosed(*this, std::move(will));  // may drop the broker's reference to us
}

void Connection::Abort() {
    closed_ = true;
    std::error_code ec;
    timer_.cancel();
    pressure_.Stop();
    socket_.close(ec);
}

void Connection::FinishAfterWrite(const std::string& reason, std::chrono::milliseconds within,
                                  bool publishWill) {
    if (closed_ || finishing_) return;
    finishing_ = true;
    finishReason_ = reason;
    finishWill_ = publishWill;
    // Publishers it holds back need not wait for a client that is on its way out, and its
    // own deadline ends it.
    pressure_.Stop();
    armTimer(Clock::now() + within);
    if (!writing_ && !flushPosted_ && txq_.empty()) Close(finishReason_, finishWill_);
}

void Connection::Send(Frame frame) {
    if (closed_ || finishing_) return;
    txBytes_ += frame->size();
    txCost_ += FrameCost(*frame);
    host_.NoteUnsent(txCost_);
    txq_.push_back(std::move(frame));
    if (!writing_ && !flushPosted_) {
        flushPosted_ = true;
        asio::post(host_.Io(), [self = shared_from_this()] {
            self->flushPosted_ = false;
            self->write();
        });
    }
    UpdateCongestion();
}

void Connection::SendQos0(const Frame& frame, const std::string& topic, Connection* publisher) {
    if (closed_ || finishing_) return;
    if (pressure_.TakesQos0(txCost_ + FrameCost(*frame))) {
        Send(frame);
        if (publisher) pressure_.HoldBack(*publisher, true);
        return;
    }
    host_.NoteDropped();
    if (++dropped_ % kDropReportEvery == 1) {
        host_.Warn("mqtt: " + Describe() + " reads too slowly: QoS 0 message to " + topic +
                   " dropped (" + std::to_string(dropped_) + " dropped for it so far)");
    }
}

bool Connection::HasRoom() const {
    return !closed_ && !finishing_ && txCost_ < host_.Options().maxUnsentBytes;
}

void Connection::Accept(const Connect& c, std::shared_ptr<Session> session) {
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

void Connection::UpdateCongestion() {
    if (closed_) return;
    BackPressure::Backlog b;
    b.unsentCost = txCost_;
    if (session_) {
        b.queued = session_->Queued();
        b.queuedBytes = session_->HeldBytes();
    }
    pressure_.Update(b);
    Resume();  // the backlog may be down while the queue is not
}

std::string Connection::Describe() const {
    return (session_ ? "client \"" + session_->ClientId() + "\"" : std::string("connection")) +
           " from " + peer_;
}

Connection::Clock::time_point Connection::deadline() const {
    if (!connected_) return lastRx_ + host_.Options().connectTimeout;
    return lastRx_ + std::chrono::milliseconds(std::int64_t{keepAlive_} * 1500);
}

void Connection::armTimer(Clock::time_point at) {
    armedUntil_ = at;
    timer_.expires_at(at);
    timer_.async_wait([self = shared_from_this()](const std::error_code& ec) {
        if (!ec) self->onTimer();
    });
}

void Connection::onTimer() {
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

void Connection::OnStalled() {
    if (closed_) return;
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(host_.Options().stalledClientTimeout)
            .count();
    const std::size_t queued = session_ ? session_->Queued() : 0;
    host_.Warn("mqtt: closing " + Describe() + ": stopped reading: " + std::to_string(txBytes_) +
               " bytes unsent and " + std::to_string(queued) + " messages queued for " +
               std::to_string(ms) + " ms");
    Close("", true);
}

/// Not read from while its own unsent bytes are over the bound (what it asks for next would
/// only add to them) or while it feeds a congested connection. A client that lags is read
/// until its backlog reaches the bound for QoS 0 (its QoS 0 excess is dropped meanwhile), so
/// that a slow reader is still answered and still seen to break the protocol.
bool Connection::heldBack() const {
    return (pressure_.Congested() && txCost_ > pressure_.OwnBacklogLimit()) || pressure_.Held();
}

void Connection::Resume() {
    if (!readPaused_ || heldBack() || closed_ || finishing_) return;
    readPaused_ = false;
    lastRx_ = Clock::now();
    // What arrived before the pause may hold whole packets that were not yet handled.
    asio::post(host_.Io(), [self = shared_from_this()] { self->process(); });
}

void Connection::read() {
    if (reading_) return;
    reading_ = true;
    socket_.async_read_some(asio::buffer(chunk_),
                            [self = shared_from_this()](const std::error_code& ec, std::size_t n) {
                                self->onRead(ec, n);
                            });
}

void Connection::onRead(const std::error_code& ec, std::size_t n) {
    reading_ = false;
    if (closed_ || finishing_) return;
    if (ec) {
        // A client that vanishes without DISCONNECT: its will goes out.
        Close(ec == asio::error::eof ? "connection closed by peer" : "read: " + errText(ec), true);
        return;
    }
    rx_.insert(rx_.end(), chunk_.begin(), chunk_.begin() + static_cast<std::ptrdiff_t>(n));
    process();
}

void Connection::process() {
    if (closed_ || finishing_) return;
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
        const FrameScan scan = ScanFrame(rest, host_.Options().maxPacketSize);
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
    aheadScanned_ = aheadScanned_ > used ? aheadScanned_ - used : 0;
    if (heldBack()) {
        readPaused_ = true;
        takeAcksAhead();
        if (closed_ || finishing_ || !readPaused_) return;  // resumed: process() is posted
        // Acknowledgements may wait behind what is held: read on, a bounded stretch ahead.
        if (rx_.size() < host_.Options().maxPacketSize + kReadChunk) read();
        return;
    }
    read();
}

/// Handles the acknowledgements of messages sent to the client (PUBACK, PUBREC, PUBCOMP) found
/// among the packets that wait unread while this connection is held back, and takes them out.
/// They concern nothing that the packets before them ask, so the order does not matter; the
/// others stay in order for when the connection is read again. One pass over what arrived
/// since the last look, and one copy of the buffer however many acknowledgements it held.
void Connection::takeAcksAhead() {
    std::vector<Packet> acks;
    Bytes kept;
    std::size_t at = aheadScanned_;
    std::size_t copied = 0;  // rx_ up to here is in `kept` (once an acknowledgement was found)
    while (at < rx_.size()) {
        const std::span<const std::uint8_t> rest(rx_.data() + at, rx_.size() - at);
        const FrameScan scan = ScanFrame(rest, host_.Options().maxPacketSize);
        if (scan.state != FrameState::Complete) break;  // errors count when they are reached
        const auto size = scan.header.headerSize + scan.header.remainingLength;
        const auto type = scan.header.type;
        if (type != PacketType::Puback && type != PacketType::Pubrec &&
            type != PacketType::Pubcomp) {
            at += size;
            continue;
        }
        auto packet =
            Decode(scan.header, rest.subspan(scan.header.headerSize, scan.header.remainingLength));
        if (!packet) break;  // reported when the connection reads it in order
        kept.insert(kept.end(), rx_.begin() + static_cast<std::ptrdiff_t>(copied),
                    rx_.begin() + static_cast<std::ptrdiff_t>(at));
        at += size;
        copied = at;
        acks.push_back(std::move(packet).Value());
    }
    aheadScanned_ = at;
    if (acks.empty()) return;
    aheadScanned_ -= copied - kept.size();
    kept.insert(kept.end(), rx_.begin() + static_cast<std::ptrdiff_t>(copied), rx_.end());
    rx_.swap(kept);
    for (auto& ack : acks) {
        if (closed_ || finishing_) return;
        handle(std::move(ack));
    }
}

/// Closes for a protocol violation, after a bounded flush of what was queued before it:
/// replies to the packets accepted ahead of the bad one still reach the client. Its will
/// goes out, as for any connection that ends without DISCONNECT.
void Connection::violation(const std::string& reason) {
    FinishAfterWrite(reason, host_.Options().violationFlushTimeout, true);
}

/// Returns the memory this connection took for its traffic; a write in progress keeps its
/// frames until its handler has run.
void Connection::releaseMemory() {
    Bytes().swap(rx_);
    aheadScanned_ = 0;
    if (!writing_) {
        std::deque<Frame>().swap(txq_);
        std::vector<asio::const_buffer>().swap(buffers_);
        headWritten_ = 0;
    }
    txBytes_ = 0;
    txCost_ = 0;
}

void Connection::handle(Packet packet) {
    if (!connected_ && !std::holds_alternative<Connect>(packet)) {
        Close("first packet is not CONNECT", false);
        return;
    }
    if (auto* c = std::get_if<Connect>(&packet)) {
        if (connected_) {
            violation("second CONNECT");
            return;
        }
        host_.OnConnect(shared_from_this(), std::move(*c));
    } else if (auto* p = std::get_if<Publish>(&packet)) {
        host_.OnPublish(*this, std::move(*p));
    } else if (auto* a = std::get_if<PacketIdOnly>(&packet)) {
        if (a->type == PacketType::Unsuback) {
            violation("UNSUBACK from a client");
            return;
        }
        host_.OnAck(*this, *a);
    } else if (auto* s = std::get_if<Subscribe>(&packet)) {
        host_.OnSubscribe(*this, *s);
    } else if (auto* u = std::get_if<Unsubscribe>(&packet)) {
        host_.OnUnsubscribe(*this, *u);
    } else if (auto* e = std::get_if<EmptyPacket>(&packet); e && e->type == PacketType::Pingreq) {
        Send(Encode(EmptyPacket{PacketType::Pingresp}));
    } else if (e && e->type == PacketType::Disconnect) {
        will_.reset();
        Close("", false);
    } else {
        violation("server-side packet type from a client");
    }
}

/// One gathered write of the frames queued so far, as much as the socket takes at once; the
/// rest goes in the next write, and each frame is let go of as soon as it is written.
void Connection::write() {
    if (closed_ || writing_ || txq_.empty()) return;
    writing_ = true;
    buffers_.clear();
    std::size_t skip = headWritten_;
    for (const auto& f : txq_) {
        buffers_.emplace_back(asio::buffer(*f) + skip);
        skip = 0;
        if (buffers_.size() == kMaxGather) break;
    }
    socket_.async_write_some(buffers_,
                             [self = shared_from_this()](const std::error_code& ec, std::size_t n) {
                                 self->onWritten(ec, n);
                             });
}

void Connection::onWritten(const std::error_code& ec, std::size_t n) {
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
    pressure_.Written(n);
    while (n > 0) {
        const auto& front = *txq_.front();
        const std::size_t left = front.size() - headWritten_;
        if (n < left) {
            headWritten_ += n;
            break;
        }
        n -= left;
        txCost_ -= FrameCost(front);
        txq_.pop_front();
        headWritten_ = 0;
    }
    if (!txq_.empty()) {
        write();
    } else if (finishing_) {
        Close(finishReason_, finishWill_);
        return;
    }
    UpdateCongestion();
    if (!closed_ && !finishing_) host_.OnDrained(*this);
}

}  // namespace mqtt
