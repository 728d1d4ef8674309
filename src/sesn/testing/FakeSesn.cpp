/*
 * Runs management exchanges in memory against a responder function. TxRxMgmt gives the message to
 * the transceiver, which calls transmit; that records the bytes, asks the responder for replies
 * and queues them with their due times. The delivery thread takes them out by due time and
 * dispatches them to the same transceiver, where the waiting call gets its response. Both sides
 * share mu_ and cv_, and mu_ is not held during the responder, the exchange or the dispatch.
 */
#include "sesn_testing/FakeSesn.h"

#include <algorithm>

#include "nmp/Codec.h"
#include "nmxutil/Errors.h"

namespace sesn_testing {

// Works on a copy of the request's header, so `req` keeps its own op. An encoding failure shows
// only as an empty vector.
std::vector<std::uint8_t> EncodeRspTo(const nmp::NmpReq& req, nmp::NmpRsp& rsp) {
    nmp::NmpHdr h = req.Hdr();
    h.Op = static_cast<std::uint8_t>(h.Op + 1);
    rsp.SetHdr(h);
    nmp::NmpMsg m = rsp.Msg();
    auto bytes = nmp::EncodeNmpPlain(m);
    return bytes ? std::move(*bytes) : std::vector<std::uint8_t>{};
}

namespace {

// Sets the "rc" field of a response.
class SetRc final : public nmp::FieldVisitor {
public:
    explicit SetRc(std::int64_t rc) : rc_(rc) {}
    void Field(std::string_view, std::uint32_t&) override {}
    void Field(std::string_view, std::int32_t&) override {}
    void Field(std::string_view k, std::int64_t& v) override {
        if (k == "rc") v = rc_;
    }
    void Field(std::string_view, std::string&) override {}
    void Field(std::string_view, nmp::ByteField&) override {}

private:
    std::int64_t rc_;
};

}  // namespace

std::vector<std::uint8_t> AnswerWithRc(const nmp::NmpReq& req, std::int64_t rc) {
    const nmp::Ogi k = req.Key();
    const auto& table = nmp::RspTable();
    // Responses are listed under the request's op plus one: a request with op 2 looks up op 3. A
    // request without such an entry gets an empty vector.
    auto it = table.find(nmp::Ogi{static_cast<std::uint8_t>(k.Op + 1), k.Group, k.Id});
    if (it == table.end()) return {};
    nmp::NmpRspPtr rsp = it->second();
    SetRc set(rc);
    rsp->VisitFields(set);
    return EncodeRspTo(req, *rsp);
}

FakeSesn::FakeSesn(Responder responder, std::size_t mtu)
    : responder_(std::move(responder)),
      mtu_(mtu),
      deliverer_([this](std::stop_token st) { deliverLoop(st); }) {}

// Joins the thread here, while the transceiver and the queue it uses still exist. The stop request
// wakes it from either wait; replies still queued are dropped.
FakeSesn::~FakeSesn() {
    deliverer_.request_stop();
    deliverer_ = std::jthread();
}

// Closing only bars new exchanges: one already under way goes on, and queued replies are still
// delivered.
common::Status FakeSesn::Close() {
    std::lock_guard lk(mu_);
    if (!open_) return nmxutil::SesnClosedError(nmxutil::kSesnCloseUnopened);
    open_ = false;
    return common::Ok();
}

bool FakeSesn::IsOpen() {
    std::lock_guard lk(mu_);
    return open_;
}

common::Status FakeSesn::Open() {
    std::lock_guard lk(mu_);
    if (open_) return nmxutil::SesnAlreadyOpenError(nmxutil::kSesnAlreadyOpen);
    open_ = true;
    return common::Ok();
}

common::Result<sesn::AcceptedSesn> FakeSesn::RxAccept() {
    return common::Error("Invalid operation");
}

common::Result<std::vector<std::uint8_t>> FakeSesn::RxCoap() {
    return common::Error("Invalid operation");
}

common::Result<std::vector<std::uint8_t>> FakeSesn::RxDlt() {
    return common::Error("Invalid operation");
}

common::Status FakeSesn::transmit(std::span<const std::uint8_t> bytes) {
    int sending = 0;
    std::vector<std::uint8_t> copy(bytes.begin(), bytes.end());
    {
        std::lock_guard lk(mu_);
        // Byte 6 holds the sequence number. If two earlier messages had the same one, the count is
        // 2 here and 3 after the increment below; messages too short to have the byte match
        // nothing.
        for (const auto& s : sent_) {
            if (s.size() > 6 && copy.size() > 6 && s[6] == copy[6]) ++sending;
        }
        sent_.push_back(copy);
    }
    ++sending;
    auto req = nmp::decodeReq(bytes);
    auto replies = responder_(req ? *req : nmp::NmpReqPtr{}, bytes, sending);
    const auto now = std::chrono::steady_clock::now();
    {
        std::lock_guard lk(mu_);
        for (auto& r : replies) pending_.push_back(Pending{now + r.Delay, std::move(r.Bytes)});
    }
    cv_.notify_all();
    return common::Ok();
}

common::Result<nmp::NmpRspPtr> FakeSesn::TxRxMgmt(nmp::NmpMsg& msg,
                                                  std::chrono::milliseconds timeout) {
    {
        std::lock_guard lk(mu_);
        if (!open_) return nmxutil::SesnClosedError(nmxutil::kSesnTxClosed);
        maxInFlight_ = std::max(maxInFlight_, ++inFlight_);
    }
    auto r = txvr_.TxRxMgmt([this](std::span<const std::uint8_t> b) { return transmit(b); }, msg,
                            mtu_, timeout);
    {
        std::lock_guard lk(mu_);
        --inFlight_;
    }
    return r;
}

common::Status FakeSesn::TxRxMgmtAsync(nmp::NmpMsg& msg, std::chrono::milliseconds timeout,
                                       std::shared_ptr<common::Chan<nmp::NmpRspPtr>> rspc,
                                       std::shared_ptr<common::Chan<common::Error>> errc) {
    // Runs the whole exchange on the caller's thread, so the call blocks until the outcome is
    // known.
    auto r = TxRxMgmt(msg, timeout);
    if (r) return rspc->Push(std::move(*r));
    return errc->Push(r.Err());
}

void FakeSesn::deliverLoop(std::stop_token stop) {
    std::unique_lock lk(mu_);
    while (!stop.stop_requested()) {
        if (pending_.empty()) {
            cv_.wait(lk, stop, [&] { return !pending_.empty(); });
            continue;
        }
        // Of replies due at the same time the one queued first wins, as min_element returns the
        // first smallest.
        auto next =
            std::min_element(pending_.begin(), pending_.end(),
                             [](const Pending& a, const Pending& b) { return a.due < b.due; });
        if (std::chrono::steady_clock::now() < next->due) {
            // Copied because the wait releases the lock, and a push_back may then move the
            // elements `next` points into.
            const auto due = next->due;
            // Woken early by a new reply (which may be due sooner) or a stop.
            cv_.wait_until(lk, stop, due, [&] { return false; });
            continue;
        }
        std::vector<std::uint8_t> bytes = std::move(next->bytes);
        pending_.erase(next);
        lk.unlock();
        txvr_.DispatchNmpRsp(bytes);
        lk.lock();
        // Counted after the dispatch, so once WaitDelivered succeeds the transceiver's handling of
        // those replies has returned.
        ++delivered_;
        cv_.notify_all();
    }
}

std::vector<std::vector<std::uint8_t>> FakeSesn::Sent() const {
    std::lock_guard lk(mu_);
    return sent_;
}

int FakeSesn::MaxConcurrent() const {
    std::lock_guard lk(mu_);
    return maxInFlight_;
}

int FakeSesn::Delivered() const {
    std::lock_guard lk(mu_);
    return delivered_;
}

// `n` counts from construction, not from this call, so a total already reached returns at once.
bool FakeSesn::WaitDelivered(int n, std::chrono::milliseconds timeout) const {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, timeout, [&] { return delivered_ >= n; });
}

}  // namespace sesn_testing
