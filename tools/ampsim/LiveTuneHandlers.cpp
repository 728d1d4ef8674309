// The simulated amplifier's side of live tuning: it records what it is sent.
#include "ampsim/Device.h"
#include "ampsim/LiveTuneState.h"
#include "ampsim/Record.h"
#include "nmp/Records.h"

namespace ampsim {

LiveTuneRecord::LiveTuneRecord() : LiveTuneRecord(kRecordKeep) {}

LiveTuneRecord::LiveTuneRecord(std::size_t keep) : keep_(keep) {}

// The bound applies to the stored messages alone: with keep_ at 2, five calls still leave Received
// at 5, so WaitFor can count past what Messages holds.
void LiveTuneRecord::Add(LiveTuneMessage m) {
    std::lock_guard lk(mu_);
    AppendBounded(messages_, std::move(m), keep_);
    ++received_;
    cv_.notify_all();
}

std::vector<LiveTuneMessage> LiveTuneRecord::Messages() const {
    std::lock_guard lk(mu_);
    return messages_;
}

std::size_t LiveTuneRecord::Received() const {
    std::lock_guard lk(mu_);
    return received_;
}

// Counts from the last Clear and returns at once if n messages are already in; false means that
// the bound ran out first.
bool LiveTuneRecord::WaitFor(std::size_t n, std::chrono::milliseconds bound) const {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, bound, [&] { return received_ >= n; });
}

void LiveTuneRecord::Clear() {
    std::lock_guard lk(mu_);
    // Swapping with an empty vector gives the storage back too, which clear() need not do.
    std::vector<LiveTuneMessage>().swap(messages_);
    received_ = 0;
}

void RegisterLiveTuneHandlers(Device& device) {
    device.Register(nmp::Ogi{nmp::LogShowReq::kOp, nmp::LogShowReq::kGroup, nmp::LogShowReq::kId},
                    [](const nmp::NmpReq& r, DeviceState& st, const Faults& f) -> nmp::NmpRspPtr {
                        const auto& req = static_cast<const nmp::LogShowReq&>(r);
                        // The message is recorded whatever rc is answered, so a test sees it even
                        // when LiveTuneRc refuses it; missing data is kept as an empty vector.
                        st.LiveTune.Record->Add(LiveTuneMessage{
                            req.Module, req.Channel, req.Data.value_or(std::vector<std::uint8_t>{}),
                            std::chrono::steady_clock::now()});
                        auto rsp = std::make_shared<nmp::LogShowRsp>();
                        rsp->Rc = f.LiveTuneRc;
                        rsp->Data = std::vector<std::uint8_t>{};
                        return rsp;
                    });
}

}  // namespace ampsim
