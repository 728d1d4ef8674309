#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <thread>

#include "common/Result.h"

namespace nmtcp {

class Client;

struct ListenOptions {
    /// The relay checks no client, so it listens on the loopback interface only.
    std::string host = "127.0.0.1";
    std::uint16_t port = 3490;  // 0: any free port (tests)
    /// How long one write to one client may take; a client that does not read for that long is
    /// dropped, so that it never holds up the others or the device log behind them.
    std::chrono::milliseconds writeBound{2000};
};

/// The TCP clients of the device log relay, keyed by their remote address ("127.0.0.1:50123").
///
/// Threads: Listen starts the network thread, which accepts clients and runs one reader per
/// client (what a client sends is only shown on the console). WriteToTcpAll is called by the
/// relay task; it waits for each client's write at most `writeBound`. AddClient, RemoveClient
/// and CloseAll may be called from any thread; `clients_` is guarded by `mu_`.
class ClientManager {
public:
    ~ClientManager();
    ClientManager(const ClientManager&) = delete;
    ClientManager& operator=(const ClientManager&) = delete;

    /// Opens the listener and starts accepting. Fails with "Listen err: %s " when the port
    /// cannot be opened.
    static common::Result<std::shared_ptr<ClientManager>> Listen(ListenOptions options = {});

    /// The bound port (useful with port 0).
    std::uint16_t Port() const { return port_; }

    void RemoveClient(const std::string& address);
    void CloseAll();
    /// Sends `bytes` to every client. Fails with the transport error "Tcp Clients is 0" when no
    /// client is connected or a write failed; a failed or too slow client is dropped and the
    /// others still get the bytes.
    common::Status WriteToTcpAll(std::span<const std::uint8_t> bytes);
    std::size_t ClientCount() const;

private:
    class Network;
    explicit ClientManager(ListenOptions options);
    void AddClient(std::shared_ptr<Client> client);
    friend class Network;

    const ListenOptions options_;
    std::uint16_t port_ = 0;
    mutable std::mutex mu_;
    std::map<std::string, std::shared_ptr<Client>> clients_;  // guarded by mu_
    std::unique_ptr<Network> network_;
};

}  // namespace nmtcp
