#include "nmtcp/ClientManager.h"

#include <asio.hpp>
#include <future>
#include <vector>

#include "nmxutil/Console.h"
#include "nmxutil/Errors.h"

namespace nmtcp {

namespace {

std::string addressText(const asio::ip::tcp::endpoint& ep) {
    const auto ip = ep.address();
    std::string host = ip.is_v6() ? "[" + ip.to_string() + "]" : ip.to_string();
    return host + ":" + std::to_string(ep.port());
}

}  // namespace

/// One connected client. Its socket is used on the network thread only; Write hands the bytes
/// over to that thread and waits for the result with a bound.
class Client : public std::enable_shared_from_this<Client> {
public:
    Client(asio::ip::tcp::socket socket, std::string address)
        : socket_(std::move(socket)), address_(std::move(address)) {}

    const std::string& Address() const { return address_; }

    /// Starts the reader: what the client sends is shown on the console; a read error (the
    /// client closing included) removes it from `manager`.
    void StartReading(ClientManager& manager) { readNext(manager); }

    /// Writes all of `bytes`; waits at most `bound`. On a time-out the connection is closed.
    common::Status Write(std::span<const std::uint8_t> bytes, std::chrono::milliseconds bound) {
        auto data = std::make_shared<std::vector<std::uint8_t>>(bytes.begin(), bytes.end());
        auto done = std::make_shared<std::promise<asio::error_code>>();
        auto result = done->get_future();
        asio::post(socket_.get_executor(), [self = shared_from_this(), data, done] {
            asio::async_write(
                self->socket_, asio::buffer(*data),
                [data, done](asio::error_code ec, std::size_t) { done->set_value(ec); });
        });
        if (result.wait_for(bound) != std::future_status::ready) {
            Close();
            return common::Error(common::ErrorKind::Timeout, "write to " + address_ + " timed out");
        }
        if (auto ec = result.get()) return common::Error(common::ErrorKind::Io, ec.message());
        return common::Ok();
    }

    void Close() {
        asio::post(socket_.get_executor(), [self = shared_from_this()] {
            asio::error_code ignored;
            self->socket_.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
            self->socket_.close(ignored);
        });
    }

private:
    void readNext(ClientManager& manager) {
        socket_.async_read_some(asio::buffer(buf_), [self = shared_from_this(), &manager](
                                                        asio::error_code ec, std::size_t n) {
            if (ec) {
                nmxutil::Console("接收客户端 " + self->address_ + " 数据出错: " + ec.message() +
                                 "\n");
                manager.RemoveClient(self->address_);
                return;
            }
            nmxutil::Console("接收到客户端 " + self->address_ +
                             " 数据: " + std::string(self->buf_.data(), n) + "\n");
            self->readNext(manager);
        });
    }

    asio::ip::tcp::socket socket_;
    const std::string address_;
    std::array<char, 1024> buf_{};
};

/// The network thread: the listener, the accept loop and every client's reads and writes.
class ClientManager::Network {
public:
    explicit Network(ClientManager& manager) : manager_(manager), acceptor_(io_) {}
    ~Network() { Halt(); }

    /// Stops the network thread and waits for it; the io_context stays alive so that the
    /// clients' sockets can still be closed on it.
    void Halt() {
        io_.stop();
        if (thread_.joinable()) thread_.join();
    }

    common::Status Listen(const ListenOptions& options) {
        asio::error_code ec;
        auto address = asio::ip::make_address(options.host, ec);
        if (ec) nmxutil::Console("resolve err: " + ec.message() + "\n");
        asio::ip::tcp::endpoint endpoint(address, options.port);
        acceptor_.open(endpoint.protocol(), ec);
        if (!ec) acceptor_.set_option(asio::socket_base::reuse_address(true), ec);
        if (!ec) acceptor_.bind(endpoint, ec);
        if (!ec) acceptor_.listen(asio::socket_base::max_listen_connections, ec);
        if (ec) {
            nmxutil::Console("Listen err:  " + ec.message() + "\n");
            return common::Error(common::ErrorKind::Io, "Listen err: " + ec.message() + " ");
        }
        manager_.port_ = acceptor_.local_endpoint().port();
        acceptNext();
        thread_ = std::thread([this] { io_.run(); });
        return common::Ok();
    }

private:
    void acceptNext() {
        acceptor_.async_accept([this](asio::error_code ec, asio::ip::tcp::socket socket) {
            if (ec == asio::error::operation_aborted) return;
            if (ec) {
                nmxutil::Console("Accept err:  " + ec.message() + "\n");
            } else {
                asio::error_code peerErr;
                auto peer = socket.remote_endpoint(peerErr);
                if (!peerErr) {
                    auto client = std::make_shared<Client>(std::move(socket), addressText(peer));
                    manager_.AddClient(client);
                    client->StartReading(manager_);
                }
            }
            acceptNext();
        });
    }

    ClientManager& manager_;
    asio::io_context io_;
    asio::ip::tcp::acceptor acceptor_;
    std::thread thread_;
};

ClientManager::ClientManager(ListenOptions options) : options_(std::move(options)) {}

ClientManager::~ClientManager() {
    if (!network_) return;
    network_->Halt();  // no handler runs any more
    {
        std::lock_guard lk(mu_);
        clients_.clear();  // the sockets go while their io_context still exists
    }
    network_.reset();
}

common::Result<std::shared_ptr<ClientManager>> ClientManager::Listen(ListenOptions options) {
    std::shared_ptr<ClientManager> manager(new ClientManager(std::move(options)));
    manager->network_ = std::make_unique<Network>(*manager);
    if (auto st = manager->network_->Listen(manager->options_); !st.Ok()) return st.Err();
    return manager;
}

void ClientManager::AddClient(std::shared_ptr<Client> client) {
    std::lock_guard lk(mu_);
    const std::string address = client->Address();
    if (auto old = clients_.find(address); old != clients_.end()) old->second->Close();
    clients_[address] = std::move(client);
    nmxutil::Console("客户端 " + address + " 已连接.\n");
}

void ClientManager::RemoveClient(const std::string& address) {
    std::lock_guard lk(mu_);
    auto it = clients_.find(address);
    if (it == clients_.end()) return;
    it->second->Close();
    clients_.erase(it);
    nmxutil::Console("客户端 " + address + " 已断开连接.\n");
}

void ClientManager::CloseAll() {
    std::vector<std::string> addresses;
    {
        std::lock_guard lk(mu_);
        for (const auto& [address, client] : clients_) addresses.push_back(address);
    }
    for (const auto& address : addresses) RemoveClient(address);
}

common::Status ClientManager::WriteToTcpAll(std::span<const std::uint8_t> bytes) {
    // The writes wait on the network thread, which itself takes `mu_` when a client goes; so the
    // pass works on a snapshot of the list instead of holding the lock while it waits.
    std::vector<std::shared_ptr<Client>> snapshot;
    {
        std::lock_guard lk(mu_);
        if (clients_.empty()) return nmxutil::XportError(nmxutil::kTcpClientsZero);
        for (const auto& [address, client] : clients_) snapshot.push_back(client);
    }
    bool failed = false;
    for (const auto& client : snapshot) {
        if (!client->Write(bytes, options_.writeBound).Ok()) {
            failed = true;
            RemoveClient(client->Address());
        }
    }
    if (failed) return nmxutil::XportError(nmxutil::kTcpClientsZero);
    return common::Ok();
}

std::size_t ClientManager::ClientCount() const {
    std::lock_guard lk(mu_);
    return clients_.size();
}

}  // namespace nmtcp
