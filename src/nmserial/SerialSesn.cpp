/*
 * Runs one session over a serial transport that it shares with other sessions. Open creates a
 * fresh set of queues with a stop source, and Close detaches and shuts down that set, so a task
 * still holding it cannot disturb a later opening. A request session registers with the transport,
 * sends, and gets its answer through a dispatch task that passes queued messages to the
 * transceiver. A log session has no such task: its callers take messages from the queue
 * themselves. m_ is taken before the transport's mu_ and before waitMu_.
 */
#include "nmserial/SerialSesn.h"

#include "Diag.h"
#include "nmserial/FrameReader.h"
#include "nmserial/SerialXport.h"
#include "nmxutil/Errors.h"

namespace nmserial {

using common::Error;
using common::ErrorKind;

struct SerialSesn::Opening {
    std::shared_ptr<mgmt::Transceiver> txvr;
    std::shared_ptr<common::Chan<common::Error>> errChan;  // nothing puts into it
    std::shared_ptr<common::Chan<Bytes>> msgChan;
    std::shared_ptr<common::Chan<std::shared_ptr<SerialSesn>>> connChan;
    std::stop_source stop;  // the closed stopChan
};

SerialSesn::SerialSesn(sesn::SesnCfg cfg, std::shared_ptr<SerialXport> sx)
    : cfg_(cfg), sx_(std::move(sx)) {}

SerialSesn::~SerialSesn() {
    if (IsOpen()) (void)Close();
}

// Base64 spends four characters on every three bytes, so only three quarters of the configured
// size is available to a message: an Mtu of 512 gives 384.
int SerialSesn::MtuOut() const { return sx_->Cfg().Mtu * 3 / 4; }

bool SerialSesn::IsOpen() {
    std::lock_guard lk(m_);
    return isOpen_;
}

common::Status SerialSesn::Open() {
    std::lock_guard lk(m_);
    if (isOpen_) return nmxutil::SesnAlreadyOpenError(nmxutil::kSesnAlreadyOpen);
    auto o = std::make_shared<Opening>();
    o->txvr = std::make_shared<mgmt::Transceiver>(cfg_.MgmtProto);
    o->errChan = std::make_shared<common::Chan<common::Error>>(1);
    o->msgChan = std::make_shared<common::Chan<Bytes>>(16);
    o->connChan = std::make_shared<common::Chan<std::shared_ptr<SerialSesn>>>(4);
    opening_ = o;
    isOpen_ = true;
    // A log session gets no dispatcher because waitLog pops from the same msgChan, and a second
    // consumer would take messages away from it.
    if (cfg_.MgmtProto != mgmt::MgmtProto::CoapServer) {
        dispatcher_ = std::jthread([o, proto = cfg_.MgmtProto](std::stop_token) {
            // The dispatcher and the waits use the stop source of the opening, so a single
            // request_stop in Close ends them all. The token that the thread itself is given stays
            // unused.
            const auto stop = o->stop.get_token();
            for (;;) {
                auto msg = o->msgChan->Pop(stop);
                if (auto err = o->errChan->TryPop()) nmxutil::Console("SerialSesn: errChan \n");
                if (!msg) return;  // stopped, or closed and drained
                if (proto == mgmt::MgmtProto::Nmp) o->txvr->DispatchNmpRsp(*msg);
            }
        });
    }
    return common::Ok();
}

common::Status SerialSesn::Close() {
    std::shared_ptr<Opening> o;
    std::jthread dispatcher;
    {
        std::lock_guard lk(m_);
        if (!isOpen_) return nmxutil::SesnClosedError(nmxutil::kSesnCloseUnopened);
        isOpen_ = false;
        // Once the opening is moved out under m_, msgQueue returns null and the receive task finds
        // no queue here. The local pointer keeps the queues alive for the cleanup below.
        o = std::move(opening_);
        dispatcher = std::move(dispatcher_);
        o->stop.request_stop();
        o->connChan->Close();
        // clearSlotIf expects the caller to hold the transport lock. It leaves a slot alone when
        // another session has registered there.
        std::lock_guard sxLk(sx_->mu_);
        using Slot = SerialXport::Slot;
        if (sx_->clearSlotIf(Slot::Accept, this)) nmxutil::Console("Close acceptsesn !!!\n");
        if (sx_->clearSlotIf(Slot::Dlt, this)) nmxutil::Console("Close dltSesn !!!\n");
        if (sx_->clearSlotIf(Slot::Req, this)) nmxutil::Console("Close reqSesn !!!\n");
        if (sx_->clearSlotIf(Slot::Rsp, this)) nmxutil::Console("Close rspSesn !!!\n");
    }
    // Both locks released: wait for the dispatch task and the waits of this session.
    if (dispatcher.joinable()) dispatcher.join();
    {
        // beginWait counts a wait under m_ and only while the session is open, so none can be
        // added to this opening any more. The stop request above wakes those still counted.
        std::unique_lock lk(waitMu_);
        waitCv_.wait(lk, [&] { return waits_ == 0; });
    }
    while (auto s = o->connChan->TryPop()) {
        if (*s && (*s)->IsOpen()) (void)(*s)->Close();
    }
    o->msgChan->Close();
    while (o->msgChan->TryPop()) {
    }
    o->errChan->Close();
    o->txvr.reset();
    return common::Ok();
}

std::shared_ptr<common::Chan<SerialSesn::Bytes>> SerialSesn::msgQueue() {
    std::lock_guard lk(m_);
    return opening_ ? opening_->msgChan : nullptr;
}

void SerialSesn::failWaiting(const common::Error& err) {
    std::shared_ptr<mgmt::Transceiver> txvr;
    {
        std::lock_guard lk(m_);
        if (!isOpen_ || !opening_) return;
        txvr = opening_->txvr;
    }
    // Called with m_ released; the local reference keeps the transceiver alive even if Close drops
    // its own in the meantime.
    txvr->FailWaiting(err);
}

common::Result<nmp::NmpRspPtr> SerialSesn::TxRxMgmt(nmp::NmpMsg& msg,
                                                    std::chrono::milliseconds timeout) {
    std::shared_ptr<mgmt::Transceiver> txvr;
    {
        std::lock_guard lk(m_);
        if (!isOpen_) return nmxutil::SesnClosedError(nmxutil::kSesnTxClosed);
        txvr = opening_->txvr;
    }
    // Registration comes before sending, so the receive task already knows where to route a quick
    // answer. It fails while another live session holds the slot.
    if (auto st = sx_->setSlot(SerialXport::Slot::Rsp, shared_from_this()); !st) return st.Err();
    auto sx = sx_;
    auto rsp = txvr->TxRxMgmt([sx](std::span<const std::uint8_t> b) { return sx->Tx(b); }, msg,
                              static_cast<std::size_t>(MtuOut()), timeout);
    {
        // This also runs after a failed exchange. A slot left set would keep other sessions out
        // for as long as this one lives.
        std::lock_guard lk(sx_->mu_);
        sx_->clearSlotIf(SerialXport::Slot::Rsp, this);
    }
    return rsp;
}

common::Status SerialSesn::TxRxMgmtAsync(nmp::NmpMsg& msg, std::chrono::milliseconds timeout,
                                         std::shared_ptr<common::Chan<nmp::NmpRspPtr>> rspc,
                                         std::shared_ptr<common::Chan<common::Error>> errc) {
    // The exchange runs on the calling thread, so the outcome has been pushed to one of the two
    // channels before this returns. A failed exchange shows up only in errc, not in the status.
    auto rsp = TxRxMgmt(msg, timeout);
    if (rsp)
        (void)rspc->Push(std::move(rsp).Value());
    else
        (void)errc->Push(std::move(rsp).Err());
    return common::Ok();
}

// Admits one wait and counts it, so that Close can wait for it. Every success must be matched by
// one endWait, or Close blocks for good; a refused call is not counted and needs none. The
// returned pointer keeps the queues valid after Close has detached them.
common::Result<std::shared_ptr<SerialSesn::Opening>> SerialSesn::beginWait(bool dlt, bool coap) {
    std::lock_guard lk(m_);
    if (!isOpen_) return nmxutil::SesnClosedError(nmxutil::kSesnListenClosed);
    if (dlt || coap) {
        if (cfg_.MgmtProto != mgmt::MgmtProto::CoapServer)
            return Error("Invalid operation for " + std::string(Proto()));
        std::lock_guard sxLk(sx_->mu_);
        auto& slot = coap ? sx_->reqSesn_ : sx_->dltSesn_;
        if (slot.lock().get() != this) return Error("Invalid operation");
    }
    std::lock_guard wlk(waitMu_);
    ++waits_;
    return opening_;
}

void SerialSesn::endWait() {
    std::lock_guard lk(waitMu_);
    if (--waits_ == 0) waitCv_.notify_all();
}

common::Result<SerialSesn::Bytes> SerialSesn::waitLog(const std::shared_ptr<Opening>& o,
                                                      bool coap) {
    const auto deadline = std::chrono::steady_clock::now() + sx_->Cfg().DltTimeout;
    const auto stop = o->stop.get_token();
    for (;;) {
        if (auto err = o->errChan->TryPop()) {
            if (err->Text() != kRxEndOfInput) return *err;
        }
        // Ends with a message, at the deadline, or when Close requests the stop. A time-out keeps
        // its own error kind, while any other failure is reported as a closed session.
        auto msg = o->msgChan->PopUntil(deadline, stop);
        if (!msg) {
            if (msg.Err().IsTimeout())
                return nmxutil::RspTimeoutError(coap ? nmxutil::kRxCoapTimeout
                                                     : "RxDlt() timed out");
            return Error(ErrorKind::Closed, "Session closed");
        }
        if (coap) {
            nmxutil::Console("RxCoap" + nmp::DecimalList(*msg) + "\n");
            return Bytes{};
        }
        auto payload = o->txvr->ProcessDlt(*msg);
        if (!payload) return Bytes{};  // too short for a header: an empty payload
        return std::move(payload).Value();
    }
}

common::Result<SerialSesn::Bytes> SerialSesn::RxDlt() {
    auto o = beginWait(true, false);
    if (!o) return o.Err();
    auto r = waitLog(*o, false);
    endWait();
    return r;
}

common::Result<SerialSesn::Bytes> SerialSesn::RxCoap() {
    nmxutil::Console("RxCoap:===========\n");
    auto o = beginWait(false, true);
    if (!o) return o.Err();
    auto r = waitLog(*o, true);
    endWait();
    return r;
}

common::Result<sesn::AcceptedSesn> SerialSesn::RxAccept() {
    auto o = beginWait(false, false);
    if (!o) return o.Err();
    auto reg = sx_->setSlot(SerialXport::Slot::Accept, shared_from_this());
    if (!reg) {
        endWait();
        return reg.Err();
    }
    // There is no deadline here, unlike in waitLog: without a queued session this blocks until
    // Close stops it.
    auto s = (*o)->connChan->Pop((*o)->stop.get_token());
    endWait();
    if (!s || !*s) return Error(ErrorKind::Closed, "Session closed");
    return sesn::AcceptedSesn{*s, (*s)->Cfg()};
}

void SerialSesn::RxDltSesn() { (void)sx_->setSlot(SerialXport::Slot::Dlt, shared_from_this()); }

common::Status SerialSesn::TxDlt(std::span<const std::uint8_t>) { return common::Ok(); }

}  // namespace nmserial
