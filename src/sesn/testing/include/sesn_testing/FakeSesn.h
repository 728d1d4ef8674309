#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <span>
#include <thread>
#include <vector>

#include "common/Chan.h"
#include "mgmt/Transceiver.h"
#include "nmp/NmpMsg.h"
#include "sesn/Sesn.h"

namespace sesn_testing {

/// One answer of the fake device: raw message bytes, handed to the session's dispatcher after
/// `Delay` (counted from the send).
struct Reply {
    std::vector<std::uint8_t> Bytes;
    std::chrono::milliseconds Delay{0};
};

/// What the fake device does with one request: `req` is the decoded request record (null if the
/// bytes did not decode as a request), `sent` the bytes as written, `sending` counts how many
/// times this sequence number was sent (1 for the first sending). Returns zero or more replies.
using Responder = std::function<std::vector<Reply>(
    const nmp::NmpReqPtr& req, std::span<const std::uint8_t> sent, int sending)>;

/// The encoded response `rsp` to `req`: header from the request (op + 1, same group, id and
/// sequence number), body from `rsp`.
std::vector<std::uint8_t> EncodeRspTo(const nmp::NmpReq& req, nmp::NmpRsp& rsp);

/// The encoded response record of the message table to `req`, all fields zero except "rc".
std::vector<std::uint8_t> AnswerWithRc(const nmp::NmpReq& req, std::int64_t rc);

/// An in-memory session for tests: requests go through a real mgmt::Transceiver, its transmit
/// function hands the bytes to a Responder, and replies come back through a delivery task, as a
/// transport's dispatch task would feed them.
///
/// Threads: callers run TxRxMgmt on their own threads; the delivery task (owned, joined in the
/// destructor) feeds replies to the transceiver. The Responder runs on the caller's thread under
/// no lock of this class. `mu_` guards the record of sent messages and the counters.
class FakeSesn : public sesn::Sesn {
public:
    explicit FakeSesn(Responder responder, std::size_t mtu = 384);
    ~FakeSesn() override;

    common::Status Close() override;
    bool IsOpen() override;
    common::Status Open() override;
    common::Result<sesn::AcceptedSesn> RxAccept() override;
    common::Result<std::vector<std::uint8_t>> RxCoap() override;
    common::Result<std::vector<std::uint8_t>> RxDlt() override;
    void RxDltSesn() override {}
    common::Status TxDlt(std::span<const std::uint8_t>) override { return common::Ok(); }
    common::Result<nmp::NmpRspPtr> TxRxMgmt(nmp::NmpMsg& msg,
                                            std::chrono::milliseconds timeout) override;
    common::Status TxRxMgmtAsync(nmp::NmpMsg& msg, std::chrono::milliseconds timeout,
                                 std::shared_ptr<common::Chan<nmp::NmpRspPtr>> rspc,
                                 std::shared_ptr<common::Chan<common::Error>> errc) override;

    /// Every message written, in order.
    std::vector<std::vector<std::uint8_t>> Sent() const;
    /// The most exchanges that were ever in flight on this session at once.
    int MaxConcurrent() const;
    /// Replies handed to the transceiver so far (delivered or not matched).
    int Delivered() const;
    /// Waits until `n` replies were handed over or `timeout` passes; true when reached.
    bool WaitDelivered(int n, std::chrono::milliseconds timeout) const;

private:
    struct Pending {
        std::chrono::steady_clock::time_point due;
        std::vector<std::uint8_t> bytes;
    };
    common::Status transmit(std::span<const std::uint8_t> bytes);
    void deliverLoop(std::stop_token stop);

    Responder responder_;
    const std::size_t mtu_;
    mgmt::Transceiver txvr_;

    mutable std::mutex mu_;
    mutable std::condition_variable_any cv_;
    bool open_ = true;                             // guarded by mu_
    std::vector<std::vector<std::uint8_t>> sent_;  // guarded by mu_
    std::vector<Pending> pending_;                 // guarded by mu_
    int inFlight_ = 0;                             // guarded by mu_
    int maxInFlight_ = 0;                          // guarded by mu_
    int delivered_ = 0;                            // guarded by mu_
    std::jthread deliverer_;                       // last: stopped and joined first
};

}  // namespace sesn_testing
