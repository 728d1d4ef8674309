/*
 * Pairs received responses with the requests waiting for them. An exchange registers a Listener
 * under its sequence number and waits on it, while Dispatch decodes incoming bytes and delivers
 * the record to the listener with the same Seq. The dispatcher's mutex is taken before a
 * listener's mutex, and code here must keep that order to avoid a deadlock.
 */
#include "nmp/Dispatcher.h"

#include <fmt/format.h>

#include "nmp/Codec.h"
#include "nmp/LogData.h"
#include "nmxutil/Console.h"
#include "nmxutil/Log.h"

namespace nmp {

bool Listener::DeliverRsp(NmpRspPtr rsp) {
    {
        std::lock_guard lk(mu_);
        // A full slot keeps its first response, and a repeated one is refused until Wait has taken
        // it.
        if (closed_ || rsp_) return false;
        rsp_ = std::move(rsp);
    }
    // Notifying after the lock is released lets the woken thread take the mutex without first
    // blocking on it.
    cv_.notify_all();
    return true;
}

bool Listener::DeliverErr(common::Error err) {
    {
        std::lock_guard lk(mu_);
        if (closed_ || err_) return false;
        err_ = std::move(err);
    }
    cv_.notify_all();
    return true;
}

std::optional<common::Result<NmpRspPtr>> Listener::Wait(Clock::time_point deadline) {
    std::unique_lock lk(mu_);
    // The condition is tested before sleeping, so a delivery made before Wait was called is not
    // lost. It does not look at closed_, so a closed listener waits out its deadline.
    if (!cv_.wait_until(lk, deadline, [&] { return rsp_ != nullptr || err_.has_value(); })) {
        return std::nullopt;
    }
    // A response wins over an error when both are held; the error stays for the next Wait. The
    // exchange empties the slot so that another response can be delivered.
    if (rsp_) return common::Result<NmpRspPtr>(std::exchange(rsp_, nullptr));
    common::Error e = std::move(*err_);
    // Moving from the optional's content does not empty it. Without the reset the next Wait would
    // return at once with a moved-from error.
    err_.reset();
    return common::Result<NmpRspPtr>(std::move(e));
}

void Listener::Close() {
    {
        std::lock_guard lk(mu_);
        closed_ = true;
        rsp_.reset();
        err_.reset();
    }
    cv_.notify_all();
}

bool Listener::Closed() const {
    std::lock_guard lk(mu_);
    return closed_;
}

common::Result<ListenerPtr> Dispatcher::AddListener(std::uint8_t seq,
                                                    nmxutil::SourceLocation where) {
    nmxutil::LogListener(where, "add-nmp-listener", fmt::format("seq={}", seq));
    std::lock_guard lk(mtx_);
    if (seqListenerMap_.contains(seq)) {
        return common::Error(fmt::format("Duplicate NMP listener; seq={}", seq));
    }
    auto l = std::make_shared<Listener>();
    // The map and the caller share ownership, so the listener outlives its removal while the
    // caller still holds it.
    seqListenerMap_.emplace(seq, l);
    return l;
}

ListenerPtr Dispatcher::RemoveListener(std::uint8_t seq, nmxutil::SourceLocation where) {
    nmxutil::LogListener(where, "remove-nmp-listener", fmt::format("seq={}", seq));
    std::lock_guard lk(mtx_);
    auto it = seqListenerMap_.find(seq);
    if (it == seqListenerMap_.end()) return nullptr;
    ListenerPtr l = std::move(it->second);
    seqListenerMap_.erase(it);
    // Closing under mtx_ excludes a delivery in progress, since DispatchRsp holds the same mutex
    // until its delivery is done.
    l->Close();
    return l;
}

bool Dispatcher::Dispatch(std::span<const std::uint8_t> bytes) {
    nmxutil::Console("nmp dispatch: " + LogDataOf(bytes, DataFormat::Decimal) + "\n");
    auto rsp = decodeRsp(bytes);
    if (!rsp) {
        nmxutil::Console(fmt::format("Failure decoding NMP rsp: {}\n package=\n {}",
                                     rsp.Err().Text(), LogDataOf(bytes, DataFormat::Hex)));
        return false;
    }
    // A null record means the message was no response, which is not reported as a failure.
    if (!*rsp) return false;
    return DispatchRsp(std::move(*rsp));
}

bool Dispatcher::DispatchRsp(NmpRspPtr rsp) {
    if (!rsp) return false;
    std::lock_guard lk(mtx_);
    auto& log = nmxutil::Log();
    if (log.should_log(spdlog::level::debug)) log.debug("Received nmp rsp: {}", Describe(*rsp));
    auto it = seqListenerMap_.find(rsp->Hdr().Seq);
    if (it == seqListenerMap_.end()) {
        log.debug("No listener for incoming NMP message");
        return false;
    }
    return it->second->DeliverRsp(std::move(rsp));
}

common::Result<std::vector<std::uint8_t>> Dispatcher::ProcessDltReq(
    std::span<const std::uint8_t> bytes) {
    auto hdr = DecodeNmpHdr(bytes);
    if (!hdr) return hdr.Err();
    constexpr std::size_t kDltPayloadOffset = 14;
    // A frame with nothing past the offset is no error and gives an empty result. A frame of 20
    // bytes gives its last 6.
    if (bytes.size() <= kDltPayloadOffset) return std::vector<std::uint8_t>{};
    auto payload = bytes.subspan(kDltPayloadOffset);
    return std::vector<std::uint8_t>(payload.begin(), payload.end());
}

std::size_t Dispatcher::FailAll(const common::Error& err) {
    std::lock_guard lk(mtx_);
    std::size_t n = 0;
    for (auto& [seq, l] : seqListenerMap_)
        if (l->DeliverErr(err)) ++n;
    return n;
}

std::size_t Dispatcher::ListenerCount() const {
    std::lock_guard lk(mtx_);
    return seqListenerMap_.size();
}

}  // namespace nmp
