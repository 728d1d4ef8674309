// The CBOR reader on response bodies: the input is decoded as the body of every response record
// of the codec (and, for the simulated device's side, of every request record), and as a bare
// map. A body that decodes must encode again, and that encoding must decode to a record that
// encodes to the same bytes: the reader and the writer agree on every value they accept.
//
// The first input byte picks the record whose decoded form is also described and dumped the
// way the debug log shows it; the whole input is the body.
#include <cstdint>
#include <cstdlib>
#include <iterator>
#include <span>
#include <string_view>
#include <vector>

#include "nmp/Cbor.h"
#include "nmp/Codec.h"
#include "nmp/LogData.h"
#include "nmxutil/Console.h"

namespace {

template <class Ptr>
void CheckRoundTrip(const nmp::NmpHdr& hdr, const Ptr& rec,
                    common::Result<Ptr> (*decode)(const nmp::NmpHdr&,
                                                  std::span<const std::uint8_t>)) {
    auto encoded = nmp::BodyBytes(*rec);
    if (!encoded.Ok()) std::abort();
    auto again = decode(hdr, *encoded);
    if (!again.Ok()) std::abort();
    auto reencoded = nmp::BodyBytes(**again);
    if (!reencoded.Ok() || *reencoded != *encoded) std::abort();
}

/// The header a record of this kind arrives with, for a body of `size` bytes.
template <class Key>
nmp::NmpHdr headerFor(const Key& key, std::size_t size) {
    return nmp::NmpHdr{.Op = key.Op,
                       .Flags = 0,
                       .Len = static_cast<std::uint16_t>(size),
                       .Group = key.Group,
                       .Seq = 7,
                       .Id = key.Id};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const bool quiet = [] {
        nmxutil::SetConsoleSink([](std::string_view) {});
        return true;
    }();
    (void)quiet;
    const std::span<const std::uint8_t> body(data, size);

    (void)nmp::DecodeCborMap(body);

    const std::uint8_t pick = size > 0 ? data[0] : 0;
    std::size_t index = 0;
    for (const auto& [key, make] : nmp::RspTable()) {
        const nmp::NmpHdr hdr = headerFor(key, size);
        auto rsp = nmp::DecodeRspBody(hdr, body);
        if (rsp.Ok()) {
            if (!*rsp || (*rsp)->Key().Op != key.Op || (*rsp)->Key().Group != key.Group ||
                (*rsp)->Key().Id != key.Id)
                std::abort();
            CheckRoundTrip(hdr, *rsp, &nmp::DecodeRspBody);
            if (index == pick % nmp::RspTable().size()) {
                (void)nmp::Describe(**rsp);
                auto plain = (*rsp)->Msg();
                auto wire = nmp::EncodeNmpPlain(plain);
                if (wire.Ok()) (void)nmp::LogDataOf(*wire, nmp::DataFormat::Hex);
            }
        }
        ++index;
    }
    for (const auto& [key, make] : nmp::ReqTable()) {
        const nmp::NmpHdr hdr = headerFor(key, size);
        auto req = nmp::DecodeReqBody(hdr, body);
        if (req.Ok() && *req) CheckRoundTrip(hdr, *req, &nmp::DecodeReqBody);
    }
    return 0;
}
