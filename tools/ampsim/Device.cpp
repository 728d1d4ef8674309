/*
 * Answers amplifier requests in memory: the request bytes are decoded, a handler is looked up by
 * op, group and id, and the response it fills in is encoded again. The constructor fills the
 * handler table, and its order matters: registering a key again replaces the earlier handler, and
 * RegisterPresetHandlers wraps the tune mode handlers that RegisterTuneHandlers must already have
 * put there. Handlers share one DeviceState, which Answer lends them under mu_ together with the
 * fault switches of that call. Requests with a known response but no handler are refused with an
 * rc, while undecodable or unknown ones get no answer.
 */
#include "ampsim/Device.h"

#include "nmp/Codec.h"
#include "nmp/Records.h"
#include "nmserial/DeviceIdentity.h"

namespace ampsim {

namespace {

/// Sets the "rc" field of any response record.
class RcSetter final : public nmp::FieldVisitor {
public:
    explicit RcSetter(std::int64_t rc) : rc_(rc) {}
    void Field(std::string_view, std::uint32_t&) override {}
    void Field(std::string_view, std::int32_t&) override {}
    void Field(std::string_view key, std::int64_t& v) override {
        // Only the 64-bit overload acts, so a record without an rc of that type passes through
        // unchanged.
        if (key == "rc") v = rc_;
    }
    void Field(std::string_view, std::string&) override {}
    void Field(std::string_view, nmp::ByteField&) override {}

private:
    std::int64_t rc_;
};

template <class Req>
nmp::Ogi keyOf() {
    return nmp::Ogi{Req::kOp, Req::kGroup, Req::kId};
}

/// Registers a handler typed on its request and response records.
template <class Req, class Rsp, class Fn>
void add(Device& d, Fn fn) {
    d.Register(keyOf<Req>(),
               [fn](const nmp::NmpReq& req, DeviceState& st, const Faults& f) -> nmp::NmpRspPtr {
                   auto rsp = std::make_shared<Rsp>();
                   // The cast is unchecked: the request decoded for this key must really be a Req,
                   // which is why key and type come from the same template argument.
                   fn(static_cast<const Req&>(req), *rsp, st, f);
                   return rsp;
               });
}

}  // namespace

// The odd factor 31 gives 256 different values within each block of 256 bytes, and i / 256 shifts
// each block by one: index 0 holds 7, index 1 holds 38 and index 256 holds 8.
DeviceState::DeviceState() : Identity(nmserial::kDeviceIdentity), Memory(kParamMemorySize) {
    // A recognisable, non-repeating fill, so that a misplaced block shows in tests.
    for (std::size_t i = 0; i < Memory.size(); ++i)
        Memory[i] = static_cast<std::uint8_t>((i * 31 + i / 256 + 7) & 0xFF);
}

void DeviceState::StartInBootLoader() {
    Admin.Mode = kModeBootLoader;
    Admin.PendingMode = kModeBootLoader;
}

Device::Device() {
    add<nmp::VersionReadReq, nmp::VersionReadRsp>(
        *this, [](const auto&, auto& rsp, DeviceState& st, const Faults& f) {
            rsp.Version = f.WrongIdentity ? std::string(kWrongIdentity) : st.Identity;
            rsp.Rc = 0;
        });
    add<nmp::SmsInfoReadReq, nmp::SmsInfoReadRsp>(
        *this, [](const auto&, auto& rsp, DeviceState& st, const Faults&) {
            rsp.Rc = 0;
            rsp.Name = st.Name;
            rsp.SwVersion = st.SwVersion;
            rsp.SwCrc = st.SwCrc;
            rsp.HwVersion = st.HwVersion;
        });
    add<nmp::TuneReadReq, nmp::TuneReadRsp>(
        *this, [](const nmp::TuneReadReq& req, auto& rsp, DeviceState& st, const Faults&) {
            const auto size = static_cast<std::uint32_t>(st.Memory.size());
            rsp.Max = size;
            if (req.Address > size) {
                rsp.Rc = kRcOutOfRange;
                rsp.Data = std::vector<std::uint8_t>{};
                return;
            }
            const std::uint32_t n = std::min(req.Len, size - req.Address);
            auto first = st.Memory.begin() + static_cast<std::ptrdiff_t>(req.Address);
            rsp.Data = std::vector<std::uint8_t>(first, first + static_cast<std::ptrdiff_t>(n));
            rsp.Len = n;
            rsp.Rc = 0;
        });
    add<nmp::TuneWriteReq, nmp::TuneWriteRsp>(*this, [](const nmp::TuneWriteReq& req, auto& rsp,
                                                        DeviceState& st, const Faults&) {
        const std::size_t n = req.Data ? req.Data->size() : 0;
        // The room left is subtracted only once Address is known to lie within the memory, so it
        // cannot wrap below zero; a write is stored whole or not at all.
        if (req.Len != n || req.Address > st.Memory.size() || n > st.Memory.size() - req.Address) {
            rsp.Rc = kRcOutOfRange;
            return;
        }
        if (n > 0)
            std::copy(req.Data->begin(), req.Data->end(),
                      st.Memory.begin() + static_cast<std::ptrdiff_t>(req.Address));
        rsp.Rc = 0;
    });
    RegisterTuneHandlers(*this);
    RegisterLiveTuneHandlers(*this);
    RegisterPresetHandlers(*this);
    RegisterAdminHandlers(*this);
}

void Device::Register(nmp::Ogi request, Handler handler) {
    std::lock_guard lk(mu_);
    handlers_[request] = std::move(handler);
}

Device::Handler Device::Find(nmp::Ogi request) {
    std::lock_guard lk(mu_);
    auto it = handlers_.find(request);
    return it == handlers_.end() ? Handler() : it->second;
}

std::optional<Bytes> Device::Answer(std::span<const std::uint8_t> request, const Faults& faults) {
    auto req = nmp::decodeReq(request);
    if (!req || !*req) return std::nullopt;  // undecodable, or not a request
    const nmp::NmpHdr h = (*req)->Hdr();
    // A response has the op of its request plus one, so a write with op 2 is answered with op 3.
    const nmp::Ogi rspKey{static_cast<std::uint8_t>(h.Op + 1), h.Group, h.Id};

    nmp::NmpRspPtr rsp;
    {
        // The lock covers the handler call too, so requests change state_ one at a time; a handler
        // must not call Register or Find, which lock mu_ again.
        std::lock_guard lk(mu_);
        // A boot loader that knows only the image group lets the version request go unanswered.
        if (faults.BootLoaderIgnoresVersion && h.Group == nmp::VersionReadReq::kGroup &&
            h.Id == nmp::VersionReadReq::kId && h.Op == nmp::VersionReadReq::kOp &&
            state_.Admin.CurrentMode() == kModeBootLoader)
            return std::nullopt;
        if (auto it = handlers_.find(nmp::Ogi{h.Op, h.Group, h.Id}); it != handlers_.end())
            rsp = it->second(**req, state_, faults);
    }
    if (!rsp) {
        // A request the device knows but does not serve here: its response, refused.
        auto ctor = nmp::RspTable().find(rspKey);
        if (ctor == nmp::RspTable().end()) return std::nullopt;
        rsp = ctor->second();
        RcSetter rc(kRcNotSupported);
        rsp->VisitFields(rc);
    }
    // The request's sequence number and id go back unchanged, so that the host can match the
    // answer to it.
    rsp->SetHdr(nmp::NmpHdr{rspKey.Op, 0, 0, h.Group, h.Seq, h.Id});
    nmp::NmpMsg msg = rsp->Msg();
    auto bytes = nmp::EncodeNmpPlain(msg);
    if (!bytes) return std::nullopt;
    return std::move(bytes).Value();
}

}  // namespace ampsim
