#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <string_view>
#include <vector>

#include "common/Result.h"
#include "nmp/NmpHdr.h"
#include "nmp/NmpMsg.h"
#include "nmp/Records.h"
#include "nmxutil/NmpSeq.h"

namespace nmp {

using nmxutil::NextNmpSeq;

/// Gives a fresh request its header: all fields zero, then `op`, `group`, `id`, and `Seq` from
/// NextNmpSeq(). A resend of the same message therefore keeps its sequence number.
void fillNmpReq(NmpReq& req, std::uint8_t op, std::uint16_t group, std::uint8_t id);

/// Encodes one record as its CBOR body: a definite-length map with every key of the record in
/// table order, shortest integer heads, null for a byte field never given a buffer.
/// Fails with "Failed to encode message %s".
common::Result<std::vector<std::uint8_t>> BodyBytes(const NmpBase& body);

/// Encodes `msg.Body`, stores the body length in `msg.Hdr.Len` (changing `msg`) and returns the
/// 8 header bytes of `msg.Hdr` followed by the body.
common::Result<std::vector<std::uint8_t>> EncodeNmpPlain(NmpMsg& msg);

/// Creates the response record of (hdr.Op, hdr.Group, hdr.Id), decodes `body` into it and
/// copies `hdr` into it. Prints the console line "NMP op+group+id: %d, %d, %d \r\n".
/// Fails with "Unrecognized NMP op+group+id: %d, %d, %d" or "Invalid response: %s".
common::Result<NmpRspPtr> DecodeRspBody(const NmpHdr& hdr, std::span<const std::uint8_t> body);

/// Decodes one complete inbound message. A message whose op is neither 1 nor 3 is no response:
/// the result is a null pointer and no error. Everything after the header is the body; the
/// header's `Len` is not used to cut it.
common::Result<NmpRspPtr> decodeRsp(std::span<const std::uint8_t> bytes);

/// The device's side of decodeRsp, for the simulated amplifier and tests: decodes a request
/// (op 0 or 2) into its record; a response (op 1 or 3) gives a null pointer and no error.
/// Fails with "Unrecognized NMP op+group+id: %d, %d, %d" or "Invalid request: %s". Prints nothing.
common::Result<NmpReqPtr> DecodeReqBody(const NmpHdr& hdr, std::span<const std::uint8_t> body);
common::Result<NmpReqPtr> decodeReq(std::span<const std::uint8_t> bytes);

/// Creates a new, zeroed response (request) record.
using RspCtor = NmpRspPtr (*)();
using ReqCtor = NmpReqPtr (*)();

/// The response look-up table: exactly the 23 (response op, group, id) pairs of the message
/// table. Built once before first use, never changed afterwards.
const std::map<Ogi, RspCtor>& RspTable();
/// The request look-up table of the device side (23 entries).
const std::map<Ogi, ReqCtor>& ReqTable();

/// Kinds of device log entries.
enum class LogEntryType { Str = 0, Cbor = 1, Bin = 2 };
/// "str", "cbor", "bin"; the empty text for any other value.
std::string_view LogEntryTypeName(LogEntryType t);

}  // namespace nmp
