#include "mqtt/Broker.h"

#include <algorithm>
#include <asio.hpp>
#include <atomic>
#include <future>
#include <optional>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include "Connection.h"
#include "RetainedStore.h"
#include "Router.h"
#include "Session.h"
#include "SessionStore.h"
#include "common/Console.h"
#include "mqtt/Packet.h"
#include "mqtt/Topic.h"

namespace mqtt {
namespace {

using asio::ip::tcp;

/// Identifiers longer than this are refused under MQTT 3.1.
constexpr std::size_t kMaxClientIdV31 = 23;

std::string errText(const std::error_code& ec) { return ec.message(); }

}  // namespace

/// The listener, the broker thread and the connections, and the protocol decisions that
/// involve more than one client: CONNECT against the session store, PUBLISH through the
/// router and the retained store, and deliveries into sessions.
///
/// Threads: AddListener, Serve, Stop and Stats run on the owner's thread; everything else on
/// the broker thread, which alone touches the connections, sessions, subscriptions and
/// retained messages (the owner thread takes them over once the broker thread is joined).
class Broker::Impl final : public ConnectionHost {
public:
    explicit Impl(BrokerOptions options)
        : opts_(std::move(options)),
          acceptor_(io_),
          retryTimer_(io_),
          sessions_(opts_.maxKeptSessions, [this](Session& s) { router_.RemoveAll(&s); }),
          retained_(opts_.maxRetainedMessages) {}

    common::Status AddListener();
    common::Status Serve();
    void Stop();
    std::uint16_t Port() const { return port_.load(); }
    common::Result<BrokerStats> Stats(std::chrono::milliseconds timeout);

    // ConnectionHost, on the broker thread.
    const BrokerOptions& Options() const override { return opts_; }
    asio::io_context& Io() override { return io_; }
    void Log(const std::string& line) const override {
        if (opts_.log) opts_.log(line);
    }
    /// On the console when no log function was given.
    void Warn(const std::string& line) const override {
        if (opts_.log) {
            opts_.log(line);
        } else {
            common::ConsolePrint(line + "\n");
        }
    }
    void NoteUnsent(std::size_t cost) override { peakUnsent_ = std::max(peakUnsent_, cost); }
    void NoteDropped() override { ++dropped_; }
    void OnConnect(const std::shared_ptr<Connection>& conn, Connect c) override;
    void OnPublish(Connection& conn, Publish p) override;
    void OnAck(Connection& conn, const PacketIdOnly& ack) override;
    void OnSubscribe(Connection& conn, const Subscribe& s) override;
    void OnUnsubscribe(Connection& conn, const Unsubscribe& u) override;
    void OnClosed(Connection& conn, std::optional<Will> will) override;

private:
    void accept();
    BrokerStats collectStats() const;
    void route(const Message& msg, Connection* publisher);
    void deliver(Session& s, Message msg, Connection* publisher, Frame& qos0Frame);
    void pump(Session& s);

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
    Router router_;  // before sessions_, which removes from it when it discards
    SessionStore sessions_;
    RetainedStore retained_;
    std::vector<Router::Match> matches_;  // scratch for route
    std::vector<Bytes> packets_;          // scratch for what a session sends
    std::size_t peakUnsent_ = 0;
    std::size_t dropped_ = 0;  // QoS 0 messages dropped for clients over their bound
};

// ---------------------------------------------------------------------------------------------
// Owner-thread operations

common::Status Broker::Impl::AddListener() {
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

common::Status Broker::Impl::Serve() {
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

void Broker::Impl::Stop() {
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
    sessions_.Clear();
    router_.Clear();
    work_.reset();
}

common::Result<BrokerStats> Broker::Impl::Stats(std::chrono::milliseconds timeout) {
    if (!thread_.joinable() || stopped_) return collectStats();
    auto done = std::make_shared<std::promise<BrokerStats>>();
    auto fut = done->get_future();
    asio::post(io_, [this, done] { done->set_value(collectStats()); });
    if (fut.wait_for(timeout) != std::future_status::ready)
        return common::Error(common::ErrorKind::Timeout, "mqtt broker did not answer");
    return fut.get();
}

BrokerStats Broker::Impl::collectStats() const {
    BrokerStats st;
    st.connections = conns_.size();
    st.sessions = sessions_.Size();
    st.subscriptions = router_.Count();
    st.retained = retained_.Size();
    st.queuedMessages = sessions_.Queued();
    for (const auto& c : conns_) st.unsentBytes += c->TxBacklog();
    st.peakUnsentBytes = peakUnsent_;
    st.droppedMessages = dropped_;
    return st;
}

// ---------------------------------------------------------------------------------------------
// Broker thread

void Broker::Impl::accept() {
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

void Broker::Impl::OnConnect(const std::shared_ptr<Connection>& conn, Connect c) {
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
        c.clientId = sessions_.UniqueClientId();
    }

    // A new connection with a known identifier takes the session over.
    if (Session* old = sessions_.Find(c.clientId); old && old->Conn()) {
        old->Conn()->Close("taken over by a new connection", true);
    }
    auto [session, present] = sessions_.Open(c.clientId, c.cleanSession);
    session->SetConn(conn.get());
    conn->Accept(c, session);
    // MQTT 3.1 has no session-present flag: that byte is reserved there.
    conn->Send(
        Encode(Connack{present && c.version == ProtocolVersion::V311, ConnackCode::Accepted}));

    // Resume what a persistent session had in flight, then what waited for it.
    packets_.clear();
    session->Resume(packets_);
    for (auto& p : packets_) conn->Send(std::move(p));
    pump(*session);
}

void Broker::Impl::OnPublish(Connection& conn, Publish p) {
    Session& s = *conn.GetSession();
    Message msg{std::move(p.topic), std::make_shared<const Bytes>(std::move(p.payload)), p.qos,
                p.retain};
    if (p.qos == 2) {
        // Delivered once on first receipt; a resent PUBLISH with the same identifier before
        // PUBREL is only acknowledged again.
        if (s.ReceiveQos2(p.packetId)) route(msg, &conn);
        conn.Send(Encode(PacketIdOnly{PacketType::Pubrec, p.packetId}));
        return;
    }
    route(msg, &conn);
    if (p.qos == 1) conn.Send(Encode(PacketIdOnly{PacketType::Puback, p.packetId}));
}

void Broker::Impl::OnAck(Connection& conn, const PacketIdOnly& ack) {
    Session& s = *conn.GetSession();
    if (ack.type == PacketType::Pubrel) {
        s.Release(ack.packetId);
        conn.Send(Encode(PacketIdOnly{PacketType::Pubcomp, ack.packetId}));
        return;
    }
    switch (s.OnAck(ack.type, ack.packetId)) {
        case Session::AckOutcome::Ignored:
            return;
        case Session::AckOutcome::SendPubrel:
            conn.Send(Encode(PacketIdOnly{PacketType::Pubrel, ack.packetId}));
            return;
        case Session::AckOutcome::Completed:
            pump(s);
            return;
    }
}

void Broker::Impl::OnSubscribe(Connection& conn, const Subscribe& sub) {
    Session& s = *conn.GetSession();
    Suback ack{sub.packetId, {}};
    for (const auto& entry : sub.subscriptions) {
        if (!IsValidTopicFilter(entry.filter)) {
            ack.codes.push_back(kSubackFailure);
            continue;
        }
        router_.Subscribe(&s, entry.filter, entry.qos);
        ack.codes.push_back(entry.qos);
    }
    conn.Send(Encode(ack));
    for (std::size_t i = 0; i < sub.subscriptions.size(); ++i) {
        if (ack.codes[i] == kSubackFailure) continue;
        for (auto& msg : retained_.Match(sub.subscriptions[i].filter)) {
            msg.qos = std::min(msg.qos, ack.codes[i]);
            msg.retain = true;
            Frame none;
            deliver(s, std::move(msg), nullptr, none);
        }
    }
}

void Broker::Impl::OnUnsubscribe(Connection& conn, const Unsubscribe& u) {
    Session& s = *conn.GetSession();
    for (const auto& f : u.filters) router_.Unsubscribe(&s, f);
    conn.Send(Encode(PacketIdOnly{PacketType::Unsuback, u.packetId}));
}

void Broker::Impl::OnClosed(Connection& conn, std::optional<Will> will) {
    if (Session* s = conn.GetSession(); s && s->Conn() == &conn) {
        const auto evicted = sessions_.Detach(*s, Session::Clock::now());
        if (!evicted.empty()) {
            Warn("mqtt: session of client \"" + evicted +
                 "\" discarded: " + std::to_string(opts_.maxKeptSessions) +
                 " sessions of absent clients are kept at most");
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

void Broker::Impl::route(const Message& msg, Connection* publisher) {
    if (msg.retain && retained_.Set(msg) == RetainedStore::SetResult::NotKept) {
        Warn("mqtt: retained message to " + msg.topic + " not kept: " +
             std::to_string(opts_.maxRetainedMessages) + " retained messages are kept at most");
    }
    // Delivering may close connections, which may route a will: this call's matches are its own.
    std::vector<Router::Match> matches;
    matches.swap(matches_);
    router_.Route(msg.topic, matches);
    Frame qos0Frame;  // encoded once for every QoS 0 delivery of this message
    for (const auto& m : matches) {
        Message copy = msg;
        copy.qos = std::min(msg.qos, m.qos);
        copy.retain = false;  // the flag is kept only for deliveries made at subscription time
        deliver(*m.session, std::move(copy), publisher, qos0Frame);
    }
    matches.swap(matches_);
}

void Broker::Impl::deliver(Session& s, Message msg, Connection* publisher, Frame& qos0Frame) {
    Connection* conn = s.Conn() && !s.Conn()->Closed() ? s.Conn() : nullptr;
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
    if (!s.Accepts(conn != nullptr, opts_.maxQueuedMessages)) {
        Warn("mqtt: queue of absent client \"" + s.ClientId() + "\" is full: message to " +
             msg.topic + " dropped");
        return;
    }
    s.Enqueue(std::move(msg));
    pump(s);
    if (!conn) return;
    conn->UpdateCongestion();
    if (publisher) conn->HoldBack(*publisher);
}

void Broker::Impl::pump(Session& s) {
    if (s.Conn() && !s.Conn()->Closed()) {
        std::vector<Bytes> packets;
        packets.swap(packets_);
        packets.clear();
        s.Fill(packets);
        for (auto& p : packets) s.Conn()->Send(std::move(p));
        packets.swap(packets_);
    }
    if (s.Conn()) s.Conn()->UpdateCongestion();
}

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
