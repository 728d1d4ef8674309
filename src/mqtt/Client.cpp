/*
 * Runs an MQTT client connection on one background thread and lets other threads publish,
 * subscribe and query it. Callers put encoded frames in a queue under a mutex and post a wake-up;
 * the io thread writes them one at a time, splits what the broker sends into packets, and answers
 * or hands on each. Connecting resolves the host, opens the socket, sends CONNECT and counts as
 * done only at an accepting CONNACK. Errors on the connection funnel into one routine that resets
 * the shared state, wakes waiting callers and may schedule a retry. Pending handlers hold a shared
 * reference to the implementation, so it outlives the public object until they have run.
 */
#include "mqtt/Client.h"

#include <algorithm>
#include <asio.hpp>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "platform/ThreadName.h"

namespace mqtt {

using asio::ip::tcp;
using common::Error;
using common::ErrorKind;

namespace {

// Largest packet accepted from the broker; the client only expects log lines and acks.
constexpr std::size_t kMaxIncoming = 1024 * 1024;

}  // namespace

// Threads: every member below the constructor's arguments is touched only on the io thread,
// except those guarded by mu_ (the send queue, the connection flag, the waits of Connect and
// Subscribe), which any thread may take.
class Client::Impl : public std::enable_shared_from_this<Client::Impl> {
public:
    // socket_ and both timers are built on io_, so io_ must stay declared before them.
    explicit Impl(ClientOptions options)
        : options_(std::move(options)), socket_(io_), keepAlive_(io_), retry_(io_) {}

    void Start() {
        // Posted before the thread runs the context, so that run() does not find it idle.
        asio::post(io_, [self = shared_from_this()] { self->connect(); });
        // The thread holds its own reference, which keeps io_ alive while run() uses it, even if
        // the Client is destroyed meanwhile.
        thread_ = std::jthread([self = shared_from_this()] {
            platform::NameThisThread("mqtt-client");
            self->io_.run();
        });
    }

    // Waits for the first connection attempt's outcome.
    common::Status WaitFirst() {
        std::unique_lock lk(mu_);
        // connectTimeout covers name resolution, the TCP connect and the CONNACK together. The
        // predicate tests firstDone_, so an outcome that arrives before this wait starts is not
        // missed.
        if (!cv_.wait_for(lk, options_.connectTimeout, [&] { return firstDone_; }))
            return Error(ErrorKind::Timeout, "no CONNACK from the MQTT broker in time");
        if (!connected_) return firstError_;
        return common::Ok();
    }

    void Shutdown() {
        // Posted because the socket, the timers and stopping_ belong to the io thread. stopping_
        // is set first, so that the handlers aborted by closing the socket reach failed() without
        // reporting a lost connection or arming a retry.
        asio::post(io_, [self = shared_from_this()] {
            self->stopping_ = true;
            if (self->isConnected()) {
                // Best effort, never waiting: a broker that does not read gets no DISCONNECT.
                const Bytes bye = Encode(EmptyPacket{PacketType::Disconnect});
                asio::error_code ignored;
                self->socket_.non_blocking(true, ignored);
                self->socket_.write_some(asio::buffer(bye), ignored);
            }
            self->closeSocket();
            self->keepAlive_.cancel();
            self->retry_.cancel();
        });
        // The socket is closed above, so io_.run() returns once the handlers have finished.
        if (thread_.joinable()) {
            // A Client destroyed inside onMessage or onConnectionLost gets here on the io thread,
            // which cannot join itself. The work posted above then runs after the callback has
            // returned.
            if (thread_.get_id() == std::this_thread::get_id()) {
                thread_.detach();  // destroyed from a callback: the thread ends on its own
            } else {
                thread_.join();
            }
        }
    }

    bool isConnected() const {
        std::lock_guard lk(mu_);
        return connected_;
    }

    // Counts the frame being written as well as those queued, control packets included, because
    // the counters go down only when a write completes.
    std::size_t pendingBytes() const {
        std::lock_guard lk(mu_);
        return pendingBytes_;
    }

    std::size_t pendingMessages() const {
        std::lock_guard lk(mu_);
        return pendingMessages_;
    }

    // Ok means that the frame was queued, not that it was sent: failed() discards the queue when
    // the connection ends. Never waits for the broker; a full queue is an error at once.
    common::Status Publish(std::string_view topic, std::string_view payload) {
        // Encoded before mu_ is taken, so that a large payload does not hold up the io thread or
        // other callers.
        auto frame = EncodePublish(
            topic, std::span(reinterpret_cast<const std::uint8_t*>(payload.data()), payload.size()),
            0, false, false, 0);
        std::lock_guard lk(mu_);
        if (!connected_) return Error(ErrorKind::Closed, "not connected to the MQTT broker");
        // The byte bound may be reached exactly: with a limit of 1000 and 900 pending, a frame of
        // 100 is accepted and one of 101 refused. The message bound refuses as soon as the count
        // equals it.
        if (pendingBytes_ + frame.size() > options_.maxPendingBytes ||
            pendingMessages_ >= options_.maxPendingMessages)
            return Error("the MQTT broker is not taking messages");
        queueLocked(std::move(frame));
        return common::Ok();
    }

    // Blocks until handle() stores the broker's code, the connection drops or the timeout passes.
    // Called from onMessage or onConnectionLost it would block the very thread that reads the
    // SUBACK, and so could only time out.
    common::Result<std::uint8_t> Subscribe(const std::string& filter, std::uint8_t qos,
                                           std::chrono::milliseconds timeout) {
        std::unique_lock lk(mu_);
        if (!connected_) return Error(ErrorKind::Closed, "not connected to the MQTT broker");
        const std::uint16_t id = nextPacketId_++;
        // MQTT forbids packet identifier 0, so after 65535 the counter wraps to 0 and is moved on
        // to 1.
        if (nextPacketId_ == 0) nextPacketId_ = 1;
        // An empty entry marks a wait in progress. It is added under the same lock as the send,
        // before the SUBACK can arrive, since handle() ignores identifiers it does not find here.
        subacks_[id] = std::nullopt;
        queueLocked(Encode(mqtt::Subscribe{id, {{filter, qos}}}));
        const bool done = cv_.wait_for(lk, timeout, [&] { return subacks_[id] || !connected_; });
        auto code = subacks_[id];
        // Removed on every outcome, so a SUBACK that comes after the timeout finds no entry and is
        // dropped.
        subacks_.erase(id);
        // The code is looked at first: an answer that did arrive counts even if the connection was
        // lost before this thread woke.
        if (code) return *code;
        if (!done) return Error(ErrorKind::Timeout, "no SUBACK from the MQTT broker in time");
        return Error(ErrorKind::Closed, "lost the connection to the MQTT broker");
    }

private:
    void connect() {
        if (stopping_) return;
        // Each attempt gets a new resolver, and the name is looked up again, so a reconnect
        // follows a changed address.
        resolver_.emplace(io_);
        resolver_->async_resolve(
            options_.host, std::to_string(options_.port),
            [self = shared_from_this()](std::error_code ec, tcp::resolver::results_type results) {
                if (ec) return self->failed("cannot resolve " + self->options_.host);
                asio::async_connect(self->socket_, results,
                                    [self](std::error_code cec, const tcp::endpoint&) {
                                        if (cec) return self->failed(cec.message());
                                        self->sendConnect();
                                    });
            });
    }

    void sendConnect() {
        asio::error_code ignored;
        // Turns off Nagle's algorithm, so that small packets are not delayed to be merged with
        // later ones.
        socket_.set_option(tcp::no_delay(true), ignored);
        // Half a packet left from the previous connection would otherwise be parsed as the start
        // of this one. The two flags are reset for the same reason: a ping unanswered on the old
        // connection must not end the new one.
        rx_.clear();
        awaitingConnack_ = true;
        pingOutstanding_ = false;
        mqtt::Connect c;
        c.clientId = options_.clientId;
        // The broker keeps no subscriptions for a clean session, and nothing here sends them again
        // after a reconnect, so the caller has to subscribe anew.
        c.cleanSession = true;
        c.keepAlive = static_cast<std::uint16_t>(options_.keepAlive.count());
        // CONNECT is the first frame on the connection: failed() emptied the queue, and Publish
        // and Subscribe refuse until connected_ is set by the CONNACK.
        enqueue(Encode(c));
        read();
    }

    // A connection attempt or an established connection ended.
    void failed(const std::string& why) {
        closeSocket();
        keepAlive_.cancel();
        bool wasConnected = false;
        {
            std::lock_guard lk(mu_);
            // Remembered before it is cleared, so that a loss is reported once even if another
            // aborted operation calls failed() again.
            wasConnected = connected_;
            connected_ = false;
            queue_.clear();
            pendingBytes_ = 0;
            pendingMessages_ = 0;
            // Only the first attempt's outcome goes to WaitFirst; later failures leave firstError_
            // alone.
            if (!firstDone_) {
                firstDone_ = true;
                firstError_ = Error(ErrorKind::Io, "the MQTT broker at " + options_.host + ":" +
                                                       std::to_string(options_.port) +
                                                       " is not reachable (" + why + ")");
            }
        }
        // Wakes WaitFirst and any Subscribe, whose predicates see firstDone_ set or connected_
        // cleared.
        cv_.notify_all();
        if (stopping_) return;
        // Called on the io thread with mu_ released, so the callback may call methods that take
        // it.
        if (wasConnected && options_.onConnectionLost) options_.onConnectionLost();
        // A client that never got its CONNACK does not retry: Connect reports that failure to its
        // caller instead.
        if (!options_.reconnect || !everConnected_) return;
        retry_.expires_after(backoff_);
        // The delay in use is doubled for the next time, up to the cap: with a minimum of 1 s and
        // a maximum of 8 s, backoff_ goes 1, 2, 4, 8, 8. An accepted CONNACK puts it back to the
        // minimum.
        backoff_ = std::min(backoff_ * 2, options_.reconnectMax);
        retry_.async_wait([self = shared_from_this()](std::error_code ec) {
            // A cancelled wait arrives with an error and must not connect.
            if (!ec) self->connect();
        });
    }

    void closeSocket() {
        asio::error_code ignored;
        // Errors are ignored because the socket may be unconnected or already closed. Closing
        // makes outstanding reads and writes complete with an error, which releases the references
        // their handlers hold.
        socket_.shutdown(tcp::socket::shutdown_both, ignored);
        socket_.close(ignored);
        writing_ = false;
    }

    void read() {
        socket_.async_read_some(asio::buffer(chunk_), [self = shared_from_this()](
                                                          std::error_code ec, std::size_t n) {
            if (ec)
                return self->failed(ec == asio::error::eof ? "closed by the broker" : ec.message());
            self->rx_.insert(self->rx_.end(), self->chunk_.begin(),
                             self->chunk_.begin() + static_cast<std::ptrdiff_t>(n));
            if (!self->takeFrames()) return;
            // The next read starts only after the packets at hand are handled, so chunk_ has a
            // single user, and a slow onMessage delays further reading.
            self->read();
        });
    }

    // Handles every whole packet in rx_; false when the connection was given up.
    bool takeFrames() {
        for (;;) {
            // One read may bring several packets or part of one. The loop goes on until the rest
            // is incomplete; those bytes stay in rx_ for the next read to extend.
            const FrameScan scan = ScanFrame(rx_, kMaxIncoming);
            if (scan.state == FrameState::Incomplete) return true;
            if (scan.state != FrameState::Complete) {
                failed("malformed packet from the broker");
                return false;
            }
            const std::size_t size = scan.header.headerSize + scan.header.remainingLength;
            auto packet = Decode(scan.header, std::span(rx_).subspan(scan.header.headerSize,
                                                                     scan.header.remainingLength));
            rx_.erase(rx_.begin(), rx_.begin() + static_cast<std::ptrdiff_t>(size));
            if (!packet.Ok()) {
                failed(packet.Err().Text());
                return false;
            }
            if (!handle(*packet)) return false;
        }
    }

    bool handle(const Packet& packet) {
        if (const auto* ack = std::get_if<Connack>(&packet)) {
            // Refuses a CONNACK that nobody waits for, such as a second one on the same
            // connection, as well as one with a refusal code.
            if (!awaitingConnack_ || ack->code != ConnackCode::Accepted) {
                failed("connection refused by the broker");
                return false;
            }
            awaitingConnack_ = false;
            everConnected_ = true;
            backoff_ = options_.reconnectMin;
            {
                std::lock_guard lk(mu_);
                connected_ = true;
                firstDone_ = true;
            }
            cv_.notify_all();
            armKeepAlive();
        } else if (const auto* sub = std::get_if<Suback>(&packet)) {
            {
                std::lock_guard lk(mu_);
                auto it = subacks_.find(sub->packetId);
                // Subscribe sends a single filter, so the first code is the whole answer. A SUBACK
                // without codes leaves the caller waiting until its timeout.
                if (it != subacks_.end() && !sub->codes.empty()) it->second = sub->codes.front();
            }
            cv_.notify_all();
        } else if (const auto* pub = std::get_if<mqtt::Publish>(&packet)) {
            // The acknowledgement is queued before onMessage runs, but its write cannot start
            // until the callback has returned to the io thread. For QoS 2, PUBREC goes out here
            // and PUBCOMP once the broker's PUBREL arrives.
            if (pub->qos == 1) enqueue(Encode(PacketIdOnly{PacketType::Puback, pub->packetId}));
            if (pub->qos == 2) enqueue(Encode(PacketIdOnly{PacketType::Pubrec, pub->packetId}));
            if (options_.onMessage) options_.onMessage(*pub);
        } else if (const auto* ids = std::get_if<PacketIdOnly>(&packet)) {
            if (ids->type == PacketType::Pubrel)
                enqueue(Encode(PacketIdOnly{PacketType::Pubcomp, ids->packetId}));
        } else if (const auto* empty = std::get_if<EmptyPacket>(&packet)) {
            if (empty->type == PacketType::Pingresp) pingOutstanding_ = false;
        }
        return true;
    }

    // Sends PINGREQ every keep-alive period; a PINGREQ unanswered for a whole period means the
    // broker is gone.
    void armKeepAlive() {
        // A keep-alive of zero turns pinging off, as it does in the CONNECT packet.
        if (options_.keepAlive.count() == 0) return;
        keepAlive_.expires_after(options_.keepAlive);
        keepAlive_.async_wait([self = shared_from_this()](std::error_code ec) {
            if (ec || !self->isConnected()) return;
            // With a period of 60 s, a PINGREQ queued at 60 s and still unanswered at 120 s ends
            // the connection.
            if (self->pingOutstanding_) return self->failed("no PINGRESP from the broker");
            self->pingOutstanding_ = true;
            self->enqueue(Encode(EmptyPacket{PacketType::Pingreq}));
            self->armKeepAlive();
        });
    }

    // Control packets go out regardless of the publish bound.
    void enqueue(Bytes frame) {
        std::lock_guard lk(mu_);
        queueLocked(std::move(frame));
    }

    // mu_ held. Starts a write on the io thread unless one is running.
    void queueLocked(Bytes frame) {
        // The counters rise here and fall in the write handler, so each frame stays counted while
        // it is on its way out.
        pendingBytes_ += frame.size();
        ++pendingMessages_;
        queue_.push_back(std::move(frame));
        // post() never runs the handler inside this call; writeNext() locks mu_, which the caller
        // still holds and which is not recursive.
        asio::post(io_, [self = shared_from_this()] { self->writeNext(); });
    }

    void writeNext() {
        // async_write may take several partial writes, so a second one started meanwhile could mix
        // the bytes of two frames. Wake-ups that come during a write are dropped, because its
        // handler calls writeNext() again.
        if (writing_ || !socket_.is_open()) return;
        {
            std::lock_guard lk(mu_);
            if (queue_.empty()) return;
            // Moved to a member because the buffer must stay valid until the write completes, and
            // queue_ may be changed or cleared before that.
            out_ = std::move(queue_.front());
            queue_.pop_front();
        }
        writing_ = true;
        asio::async_write(socket_, asio::buffer(out_),
                          [self = shared_from_this()](std::error_code ec, std::size_t) {
                              self->writing_ = false;
                              {
                                  std::lock_guard lk(self->mu_);
                                  // failed() may have zeroed the counters while this write was
                                  // under way. With 0 pending and a frame of 50 bytes, min()
                                  // subtracts 0 where a plain subtraction would wrap round.
                                  self->pendingBytes_ -=
                                      std::min(self->pendingBytes_, self->out_.size());
                                  if (self->pendingMessages_ > 0) --self->pendingMessages_;
                              }
                              if (ec) return self->failed(ec.message());
                              self->writeNext();
                          });
    }

    // Never changed after construction, so any thread reads it without mu_.
    const ClientOptions options_;
    asio::io_context io_;
    tcp::socket socket_;
    std::optional<tcp::resolver> resolver_;
    asio::steady_timer keepAlive_;
    asio::steady_timer retry_;
    // Joined (or, from its own callback, detached) by Shutdown; joined here too should a path
    // ever skip Shutdown, where a plain thread would end the process.
    std::jthread thread_;

    std::array<std::uint8_t, 4096> chunk_{};
    Bytes rx_;
    Bytes out_;
    bool writing_ = false;
    bool awaitingConnack_ = false;
    bool pingOutstanding_ = false;
    bool everConnected_ = false;
    bool stopping_ = false;
    // Initialised from options_, which must therefore stay declared above it.
    std::chrono::milliseconds backoff_ = options_.reconnectMin;

    mutable std::mutex mu_;
    // Shared by WaitFirst and concurrent Subscribe calls, so notifiers use notify_all: waking just
    // one could pick a thread whose condition does not hold.
    std::condition_variable cv_;
    std::deque<Bytes> queue_;                                       // guarded by mu_
    std::size_t pendingBytes_ = 0;                                  // guarded by mu_
    std::size_t pendingMessages_ = 0;                               // guarded by mu_
    bool connected_ = false;                                        // guarded by mu_
    bool firstDone_ = false;                                        // guarded by mu_
    common::Status firstError_;                                     // guarded by mu_
    std::uint16_t nextPacketId_ = 1;                                // guarded by mu_
    std::map<std::uint16_t, std::optional<std::uint8_t>> subacks_;  // guarded by mu_
};

Client::Client(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

Client::~Client() { impl_->Shutdown(); }

// Returns a Client only once the broker has accepted the connection. On failure or timeout no
// Client exists whose destructor would stop the thread, so Shutdown is called here.
common::Result<std::unique_ptr<Client>> Client::Connect(ClientOptions options) {
    auto impl = std::make_shared<Impl>(std::move(options));
    impl->Start();
    if (auto first = impl->WaitFirst(); !first.Ok()) {
        impl->Shutdown();
        return first.Err();
    }
    return std::unique_ptr<Client>(new Client(std::move(impl)));
}

bool Client::IsConnected() const { return impl_->isConnected(); }

common::Status Client::Publish(std::string_view topic, std::string_view payload) {
    return impl_->Publish(topic, payload);
}

common::Result<std::uint8_t> Client::Subscribe(const std::string& filter, std::uint8_t qos,
                                               std::chrono::milliseconds timeout) {
    return impl_->Subscribe(filter, qos, timeout);
}

std::size_t Client::PendingBytes() const { return impl_->pendingBytes(); }

std::size_t Client::PendingMessages() const { return impl_->pendingMessages(); }

}  // namespace mqtt
