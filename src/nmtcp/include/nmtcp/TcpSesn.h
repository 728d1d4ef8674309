#pragma once

#include <memory>
#include <mutex>

#include "nmtcp/ClientManager.h"
#include "sesn/Sesn.h"

namespace nmtcp {

/// The TCP side of the device log relay seen as a session: TxDlt writes to every TCP client;
/// the request operations do nothing.
/// Threads: any; the client list reference is guarded by `mu_`.
class TcpSesn final : public sesn::Sesn {
public:
    explicit TcpSesn(sesn::SesnCfg cfg, ListenOptions options = {})
        : cfg_(cfg), options_(std::move(options)) {}

    /// Listens for clients; "Attempt to open an already-open TCP session" when open.
    common::Status Open() override;
    /// Drops every client; "Attempt to close an unopened UDP session" when not open.
    common::Status Close() override;
    bool IsOpen() override;
    /// "Tcp Clients is 0" when no client list is held or no client took the bytes.
    common::Status TxDlt(std::span<const std::uint8_t> bytes) override;

    common::Result<sesn::AcceptedSesn> RxAccept() override { return sesn::AcceptedSesn{}; }
    common::Result<std::vector<std::uint8_t>> RxCoap() override {
        return std::vector<std::uint8_t>{};
    }
    common::Result<std::vector<std::uint8_t>> RxDlt() override {
        return std::vector<std::uint8_t>{};
    }
    void RxDltSesn() override {}
    common::Result<nmp::NmpRspPtr> TxRxMgmt(nmp::NmpMsg&, std::chrono::milliseconds) override {
        return nmp::NmpRspPtr{};
    }
    common::Status TxRxMgmtAsync(nmp::NmpMsg&, std::chrono::milliseconds,
                                 std::shared_ptr<common::Chan<nmp::NmpRspPtr>>,
                                 std::shared_ptr<common::Chan<common::Error>>) override {
        return common::Ok();
    }

    /// The client list while open (tests read its port).
    std::shared_ptr<ClientManager> Clients();

private:
    const sesn::SesnCfg cfg_;
    const ListenOptions options_;
    std::mutex mu_;
    std::shared_ptr<ClientManager> clm_;  // guarded by mu_
};

}  // namespace nmtcp
