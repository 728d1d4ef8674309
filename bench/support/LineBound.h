#pragma once

// The serial line's own bound for management messages, the reference the transfer benchmarks
// report against: every byte of a message's base64 lines (markers and line feeds included) at
// 10 bits a byte, plus the pause before each continuation line of its frame.

#include <cstdint>
#include <vector>

#include "nmp/NmpMsg.h"

namespace benchsupport {

/// Tune reads and writes carry at most this many bytes.
inline constexpr std::uint32_t kTuneChunk = 200;

/// The time the line needs for one message at `baud` (0 counts the pauses only). With
/// `hostOverlap` the pause before a continuation line runs while the line before it is still on
/// the wire, as it does when the sender's write returns before its bytes are sent: then only the
/// last line's bytes add to the pauses.
double LineSeconds(const nmp::NmpBase& rec, int baud, bool hostOverlap = false);

/// Gives a record the header of its own type with sequence number `seq`.
template <class Rec>
void SetHeader(Rec& rec, std::uint8_t seq) {
    rec.SetHdr(nmp::NmpHdr{Rec::kOp, 0, 0, Rec::kGroup, seq, Rec::kId});
}

/// The bound of reading `memory` from address 0 in tune reads of kTuneChunk bytes, as the
/// device answers them.
double ReadBound(const std::vector<std::uint8_t>& memory, int baud);

}  // namespace benchsupport
