/*
 * Turns records into line time by encoding them for real, through codec, frame and base64, and
 * counting the characters; ReadBound sums LineSeconds over the request and answer of each chunk.
 */
#include "support/LineBound.h"

#include <algorithm>
#include <chrono>
#include <cstddef>

#include "nmp/Codec.h"
#include "nmp/Records.h"
#include "nmserial/Base64.h"
#include "nmserial/Frame.h"

namespace benchsupport {

double LineSeconds(const nmp::NmpBase& rec, int baud, bool hostOverlap) {
    nmp::NmpMsg msg = rec.Msg();
    auto plain = nmp::EncodeNmpPlain(msg);
    const std::size_t chars = nmserial::Base64Encode(nmserial::EncodeFrame(*plain)).size();
    // Rounds up, so a partly filled last line counts as one; lines - 1 below is unsigned and
    // relies on there being at least one line.
    const std::size_t lines = (chars + nmserial::kMaxLineChars - 1) / nmserial::kMaxLineChars;
    const std::size_t bytes = chars + lines * 3;
    const double pause = std::chrono::duration<double>(nmserial::kLinePause).count();
    const double byteTime = baud > 0 ? 10.0 / baud : 0;
    if (hostOverlap) {
        // What the full lines before it leave over, plus two marker bytes and the line feed; an
        // exact multiple leaves a full line, not zero.
        const std::size_t last = chars - (lines - 1) * nmserial::kMaxLineChars + 3;
        return std::max(static_cast<double>(lines - 1) * pause, 0.0) +
               static_cast<double>(last) * byteTime;
    }
    return static_cast<double>(bytes) * byteTime + static_cast<double>(lines - 1) * pause;
}

double ReadBound(const std::vector<std::uint8_t>& memory, int baud) {
    double s = 0;
    const std::size_t n = memory.size();
    // 450 bytes give reads at 0, 200 and 400, answered with 200, 200 and 50 bytes; an empty memory
    // gives 0.
    for (std::size_t off = 0; off < n; off += kTuneChunk) {
        const std::size_t f = std::min<std::size_t>(kTuneChunk, n - off);
        nmp::TuneReadReq req;
        SetHeader(req, 0);
        req.Address = static_cast<std::uint32_t>(off);
        req.Len = kTuneChunk;
        nmp::TuneReadRsp rsp;
        SetHeader(rsp, 0);
        rsp.Rc = 0;
        rsp.Data = std::vector<std::uint8_t>(memory.begin() + static_cast<std::ptrdiff_t>(off),
                                             memory.begin() + static_cast<std::ptrdiff_t>(off + f));
        rsp.Len = static_cast<std::uint32_t>(f);
        rsp.Max = static_cast<std::uint32_t>(n);
        s += LineSeconds(req, baud) + LineSeconds(rsp, baud);
    }
    return s;
}

}  // namespace benchsupport
