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
#include "Dispatcher.h"
#include "common/Console.h"
#include "mqtt/Packet.h"

namespace mqtt {
namespace {

using asio::ip::tcp;

std::string errText(const std::error_code& ec) { return ec.message(); }

}  // namespace

/// The listener, the broker thread and the open connections; what the connections bring that
/// concerns other clients goes to the dispatcher.
///
/// Threads: AddListener, Serve, Stop and Stats run on the owner's thread; everything else on
/// the broker thread, which alone touches the connections and the dispatcher (the owner thread
/// takes them over once the broker thread is joined).
class Broker::Impl final : public ConnectionHost {
public:
    explicit Impl(BrokerOptions options)
        : opts_(std::move(options)), acceptor_(io_), retryTimer_(io_), dispatcher_(*this, opts_) {}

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
    void OnConnect(const std::shared_ptr<Connection>& conn, Connect c) override {
        dispatcher_.OnConnect(conn, std::move(c));
    }
    void OnPublish(Connection& conn, Publish p) override {
        dispatcher_.OnPublish(conn, std::move(p));
    }
    void OnAck(Connection& conn, const PacketIdOnly& ack) override { dispatcher_.OnAck(conn, ack); }
    void OnSubscribe(Connection& conn, const Subscribe& s) override {
        dispatcher_.OnSubscribe(conn, s);
    }
    void OnUnsubscribe(Connection& conn, const Unsubscribe& u) override {
        dispatcher_.OnUnsubscribe(conn, u);
    }
    void OnDrained(Connection& conn) override { dispatcher_.OnDrained(conn); }
    void OnClosed(Connection& conn, std::optional<Will> will) override;

private:
    void accept();
    BrokerStats collectStats() const;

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
    Dispatcher dispatcher_;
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
    dispatcher_.Clear();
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
    dispatcher_.AddStats(st);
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

void Broker::Impl::OnClosed(Connection& conn, std::optional<Will> will) {
    dispatcher_.OnClosed(conn, std::move(will));
    // Last: this may destroy the connection once its pending handlers are gone.
    for (auto it = conns_.begin(); it != conns_.end(); ++it) {
        if (it->get() == &conn) {
            conns_.erase(it);
            break;
        }
    }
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
