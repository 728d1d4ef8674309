/*
 * Keeps the running listener behind one pointer that is null while the session is closed. Open,
 * Close and TxDlt take the lock to test or exchange that pointer; dropping clients and writing to
 * them happen after it is released.
 */
#include "nmtcp/TcpSesn.h"

#include "nmxutil/Errors.h"

namespace nmtcp {

common::Status TcpSesn::Open() {
    std::lock_guard lk(mu_);
    if (clm_) return nmxutil::SesnAlreadyOpenError("Attempt to open an already-open TCP session");
    auto clm = ClientManager::Listen(options_);
    if (!clm.Ok()) return clm.Err();
    clm_ = *clm;
    return common::Ok();
}

common::Status TcpSesn::Close() {
    std::shared_ptr<ClientManager> clm;
    {
        std::lock_guard lk(mu_);
        if (!clm_) return nmxutil::SesnClosedError("Attempt to close an unopened UDP session");
        // The move leaves the member null, so a second Close fails even while clients are still
        // being dropped.
        clm = std::move(clm_);
    }
    clm->CloseAll();
    return common::Ok();
}

bool TcpSesn::IsOpen() {
    std::lock_guard lk(mu_);
    return clm_ != nullptr;
}

common::Status TcpSesn::TxDlt(std::span<const std::uint8_t> bytes) {
    auto clm = Clients();
    if (!clm) return nmxutil::XportError(nmxutil::kTcpClientsZero);
    return clm->WriteToTcpAll(bytes);
}

std::shared_ptr<ClientManager> TcpSesn::Clients() {
    std::lock_guard lk(mu_);
    return clm_;
}

}  // namespace nmtcp
