/*
 * Runs request/response exchanges in three steps: register a listener under the request's sequence
 * number, transmit the encoded bytes, then block until the listener has an outcome or the deadline
 * passes. DispatchNmpRsp feeds received messages to the dispatcher that holds these listeners. The
 * blocking and the asynchronous exchange share both helpers and differ in which thread waits. An
 * exchange removes its listener on success, failure and time-out alike, which frees the number for
 * reuse.
 */
#include "mgmt/Transceiver.h"

#include <fmt/format.h>

#include "nmp/Codec.h"
#include "nmp/LogData.h"
#include "nmxutil/Console.h"
#include "nmxutil/Errors.h"
#include "nmxutil/Log.h"

namespace mgmt {

Transceiver::~Transceiver() {
    std::vector<AsyncWait> waits;
    {
        std::lock_guard lk(asyncMu_);
        waits.swap(async_);
    }
    // Each thread waits at most its own time-out; a stop request ends its hand-over.
    for (auto& w : waits) w.thread.request_stop();
    // Destroying a jthread joins it, so no wait thread still uses nd_ when the members go.
    waits.clear();
}

common::Result<nmp::ListenerPtr> Transceiver::send(const TxFn& txCb, nmp::NmpMsg& msg,
                                                   std::size_t mtu) {
    const std::uint8_t seq = msg.Hdr.Seq;
    // Registered before transmitting, because the response may arrive while txCb is still running.
    // A duplicate number returns before `fail` exists, so the listener of the exchange already in
    // flight stays.
    auto l = nd_.AddListener(seq);
    if (!l) return l.Err();
    auto fail = [&](common::Error e) -> common::Result<nmp::ListenerPtr> {
        nd_.RemoveListener(seq);
        return e;
    };
    auto bytes = nmp::EncodeNmpPlain(msg);
    if (!bytes) return fail(bytes.Err());
    if (bytes->size() > mtu) return fail(common::Error("Request too bit"));
    if (auto st = txCb(*bytes); !st) {
        nmxutil::Console(fmt::format("txCb err {}\n", st.Err().Text()));
        return fail(st.Err());
    }
    return std::move(*l);
}

common::Result<nmp::NmpRspPtr> Transceiver::wait(const nmp::ListenerPtr& l, std::uint8_t seq,
                                                 std::chrono::milliseconds timeout) {
    auto outcome = l->Wait(Clock::now() + timeout);
    // From here on a late response finds no listener.
    nd_.RemoveListener(seq);
    // Two levels: an empty outcome means the deadline passed, while a filled one holds either the
    // response or an error.
    if (!outcome) {
        nmxutil::Console("NMP Timeout");
        return nmxutil::RspTimeoutError(nmxutil::kNmpTimeout);
    }
    if (!*outcome) {
        nmxutil::Console(fmt::format("Wait for NMP response err {}\n", outcome->Err().Text()));
    }
    return std::move(*outcome);
}

common::Result<nmp::NmpRspPtr> Transceiver::TxRxMgmt(const TxFn& txCb, nmp::NmpMsg& msg,
                                                     std::size_t mtu,
                                                     std::chrono::milliseconds timeout) {
    auto l = send(txCb, msg, mtu);
    if (!l) return l.Err();
    return wait(*l, msg.Hdr.Seq, timeout);
}

common::Status Transceiver::TxRxMgmtAsync(const TxFn& txCb, nmp::NmpMsg& msg, std::size_t mtu,
                                          std::chrono::milliseconds timeout, RspChanPtr rspc,
                                          ErrChanPtr errc) {
    // Runs on the caller's thread, so encoding, size and transmit errors are returned here and
    // never reach `errc`.
    auto l = send(txCb, msg, mtu);
    if (!l) return l.Err();
    const std::uint8_t seq = msg.Hdr.Seq;
    std::lock_guard lk(asyncMu_);
    // Threads of finished exchanges are joined here rather than kept until the destructor.
    std::erase_if(async_, [](const AsyncWait& a) { return a.done->load(); });
    // Shared by the thread and its list entry, which may move when the vector grows.
    auto done = std::make_shared<std::atomic<bool>>(false);
    std::jthread t(
        [this, listener = std::move(*l), seq, timeout, rspc, errc, done](std::stop_token stop) {
            auto r = wait(listener, seq, timeout);
            // Waits while the caller's queue is full, until the transceiver is destroyed.
            if (r) {
                (void)rspc->Push(std::move(*r), stop);
            } else {
                (void)errc->Push(r.Err(), stop);
            }
            // Set last, after the hand-over, so joining an entry marked done does not wait for a
            // full queue.
            done->store(true);
        });
    async_.push_back(AsyncWait{std::move(t), std::move(done)});
    return common::Ok();
}

void Transceiver::DispatchNmpRsp(std::span<const std::uint8_t> bytes) {
    auto& log = nmxutil::Log();
    if (log.should_log(spdlog::level::debug)) {
        log.debug("rx nmp response: {}", nmp::LogDataOf(bytes, nmp::DataFormat::Hex));
    }
    nd_.Dispatch(bytes);
}

common::Result<std::vector<std::uint8_t>> Transceiver::ProcessDlt(
    std::span<const std::uint8_t> bytes) {
    return nd_.ProcessDltReq(bytes);
}

common::Status Transceiver::TxDlt(const TxFn& txCb, std::span<const std::uint8_t> bytes) {
    return txCb(bytes);
}

}  // namespace mgmt
