/*
 * Defines the messages of the management protocol as data records, each tying its (op, group, id)
 * key to an ordered list of named body fields. Code that holds an NmpBase calls Key or
 * VisitFields; Record forwards these to the constants and the static `fields` function of the
 * concrete type, which hands its members one by one to the visitor, so reading and writing walk
 * the same list. A response has its request's group and id, and its op plus one. The header starts
 * zeroed and is not filled from the key constants, so it has to be set before Msg copies it.
 */
#pragma once

// The request and response records of the management protocol, one pair per message;
// fields are listed in the order in which their CBOR keys are encoded.

#include <cstdint>
#include <string>
#include <string_view>

#include "nmp/NmpMsg.h"

namespace nmp {

// The struct names itself as `Self` so that Record can reach its constants and `fields` without a
// virtual call. It is still incomplete on this line, which works because the bodies of Record's
// methods are instantiated later. The inherited virtual functions keep a record from being an
// aggregate, so members are assigned after construction and not listed in braces.
struct VersionReadReq : Record<VersionReadReq, NmpReq> {
    static constexpr std::string_view kName = "VersionReadReq";
    // The key values are literals that agree with NmpHdr.h: 0 is NMP_OP_READ and group 1 is
    // NMP_GROUP_DEFAULT. A change to a constant there does not reach the numbers here.
    static constexpr std::uint8_t kOp = 0;
    static constexpr std::uint16_t kGroup = 1;
    static constexpr std::uint8_t kId = 0;

    // A request without parameters visits nothing, but the function must exist because both
    // VisitFields overrides in Record call `Self::fields`.
    template <class S, class V>
    static void fields(S&, V&) {}
};

// Answers key {0, 1, 0} with key {1, 1, 0}. Here "rc" follows the payload, as in
// ImageSessionReadRsp and PasswordReadRsp; the other responses visit it first.
struct VersionReadRsp : Record<VersionReadRsp, NmpRsp> {
    static constexpr std::string_view kName = "VersionReadRsp";
    static constexpr std::uint8_t kOp = 1;
    static constexpr std::uint16_t kGroup = 1;
    static constexpr std::uint8_t kId = 0;

    std::string Version;  // "ver"
    // Signed 64 bits in all responses, so negative codes fit. It starts at 0, so by this member
    // alone a record that was never filled looks like one that received 0.
    std::int64_t Rc = 0;  // "rc"

    // S is deduced as VersionReadRsp for a FieldVisitor and as const VersionReadRsp for a
    // ConstFieldVisitor, so one body serves both directions. The type of each member picks the
    // Field overload: Version goes to the string one, Rc to the int64_t one. A member of a type
    // without an overload, such as std::uint16_t, does not compile.
    template <class S, class V>
    static void fields(S& s, V& v) {
        v.Field("ver", s.Version);
        v.Field("rc", s.Rc);
    }
};

// Has the op and group of VersionReadReq; id 1 alone sets the two apart. An id must therefore stay
// unique within its op and group for Key to identify a record.
struct SmsInfoReadReq : Record<SmsInfoReadReq, NmpReq> {
    static constexpr std::string_view kName = "SmsInfoReadReq";
    static constexpr std::uint8_t kOp = 0;
    static constexpr std::uint16_t kGroup = 1;
    static constexpr std::uint8_t kId = 1;

    template <class S, class V>
    static void fields(S&, V&) {}
};

struct SmsInfoReadRsp : Record<SmsInfoReadRsp, NmpRsp> {
    static constexpr std::string_view kName = "SmsInfoReadRsp";
    static constexpr std::uint8_t kOp = 1;
    static constexpr std::uint16_t kGroup = 1;
    static constexpr std::uint8_t kId = 1;

    std::int64_t Rc = 0;      // "rc"
    std::string Name;         // "name"
    std::string SwVersion;    // "sw_ver"
    // Unsigned, so a value with the top bit set, such as 0xFFFFFFFF, is handed on as 4294967295
    // and not as -1.
    std::uint32_t SwCrc = 0;  // "sw_crc"
    std::string HwVersion;    // "hw_ver"

    // The strings are the contract with the device, the member names are not: SwVersion can be
    // renamed freely, but a change to "sw_ver" or to the order of these calls changes the encoded
    // body.
    template <class S, class V>
    static void fields(S& s, V& v) {
        v.Field("rc", s.Rc);
        v.Field("name", s.Name);
        v.Field("sw_ver", s.SwVersion);
        v.Field("sw_crc", s.SwCrc);
        v.Field("hw_ver", s.HwVersion);
    }
};

// Reading and writing the session use the same group and id and differ in op: {0, 2, 0} here, {2,
// 2, 0} in ImageSessionWriteReq. A lookup that ignored op would mix them up.
struct ImageSessionReadReq : Record<ImageSessionReadReq, NmpReq> {
    static constexpr std::string_view kName = "ImageSessionReadReq";
    static constexpr std::uint8_t kOp = 0;
    static constexpr std::uint16_t kGroup = 2;
    static constexpr std::uint8_t kId = 0;

    template <class S, class V>
    static void fields(S&, V&) {}
};

struct ImageSessionReadRsp : Record<ImageSessionReadRsp, NmpRsp> {
    static constexpr std::string_view kName = "ImageSessionReadRsp";
    static constexpr std::uint8_t kOp = 1;
    static constexpr std::uint16_t kGroup = 2;
    static constexpr std::uint8_t kId = 0;

    // Has the same 64-bit type as the member in ImageSessionWriteReq, so a value read here can be
    // written back without narrowing.
    std::int64_t Session = 0;  // "session"
    std::int64_t Rc = 0;       // "rc"

    template <class S, class V>
    static void fields(S& s, V& v) {
        v.Field("session", s.Session);
        v.Field("rc", s.Rc);
    }
};

struct ImageSessionWriteReq : Record<ImageSessionWriteReq, NmpReq> {
    static constexpr std::string_view kName = "ImageSessionWriteReq";
    static constexpr std::uint8_t kOp = 2;
    static constexpr std::uint16_t kGroup = 2;
    static constexpr std::uint8_t kId = 0;

    std::int64_t Session = 0;  // "session"

    template <class S, class V>
    static void fields(S& s, V& v) {
        v.Field("session", s.Session);
    }
};

// Its field list equals that of several other write responses, yet it needs its own type, because
// the name and key are static constants of the type and not data of the object.
struct ImageSessionWriteRsp : Record<ImageSessionWriteRsp, NmpRsp> {
    static constexpr std::string_view kName = "ImageSessionWriteRsp";
    static constexpr std::uint8_t kOp = 3;
    static constexpr std::uint16_t kGroup = 2;
    static constexpr std::uint8_t kId = 0;

    std::int64_t Rc = 0;  // "rc"

    template <class S, class V>
    static void fields(S& s, V& v) {
        v.Field("rc", s.Rc);
    }
};

// An erase travels as a write with an id of its own, since NmpHdr.h has no op code for erasing.
// Address 0x1000 with Len 0x200 gives the body {"addr": 4096, "len": 512}. Members left unset are
// still visited, as 0.
struct ImageEraseWriteReq : Record<ImageEraseWriteReq, NmpReq> {
    static constexpr std::string_view kName = "ImageEraseWriteReq";
    static constexpr std::uint8_t kOp = 2;
    static constexpr std::uint16_t kGroup = 2;
    static constexpr std::uint8_t kId = 1;

    std::uint32_t Address = 0;  // "addr"
    std::uint32_t Len = 0;      // "len"

    template <class S, class V>
    static void fields(S& s, V& v) {
        v.Field("addr", s.Address);
        v.Field("len", s.Len);
    }
};

struct ImageEraseWriteRsp : Record<ImageEraseWriteRsp, NmpRsp> {
    static constexpr std::string_view kName = "ImageEraseWriteRsp";
    static constexpr std::uint8_t kOp = 3;
    static constexpr std::uint16_t kGroup = 2;
    static constexpr std::uint8_t kId = 1;

    std::int64_t Rc = 0;  // "rc"

    template <class S, class V>
    static void fields(S& s, V& v) {
        v.Field("rc", s.Rc);
    }
};

// Id 2 serves image data in both directions: op 0 asks for bytes here, op 2 sends them in
// ImageDataWriteReq. The three numbers go to the visitor as they were set, so keeping them
// consistent, and Address plus Len within 32 bits, rests with the code that fills the record.
struct ImageDataReadReq : Record<ImageDataReadReq, NmpReq> {
    static constexpr std::string_view kName = "ImageDataReadReq";
    static constexpr std::uint8_t kOp = 0;
    static constexpr std::uint16_t kGroup = 2;
    static constexpr std::uint8_t kId = 2;

    std::uint32_t Address = 0;  // "addr"
    std::uint32_t Len = 0;      // "len"
    std::uint32_t Off = 0;      // "off"

    template <class S, class V>
    static void fields(S& s, V& v) {
        v.Field("addr", s.Address);
        v.Field("len", s.Len);
        v.Field("off", s.Off);
    }
};

struct ImageDataReadRsp : Record<ImageDataReadRsp, NmpRsp> {
    static constexpr std::string_view kName = "ImageDataReadRsp";
    static constexpr std::uint8_t kOp = 1;
    static constexpr std::uint16_t kGroup = 2;
    static constexpr std::uint8_t kId = 2;

    std::int64_t Rc = 0;  // "rc"
    // This reply has no length field, so the number of bytes is the size of the vector. Test the
    // optional before using it: no buffer and a buffer of zero bytes are different states.
    ByteField Data;       // "data"

    template <class S, class V>
    static void fields(S& s, V& v) {
        v.Field("rc", s.Rc);
        v.Field("data", s.Data);
    }
};

// The members are independent: assigning Data updates neither Len nor Off. Code that reuses one
// record for several pieces has to set each member that changes before encoding again.
struct ImageDataWriteReq : Record<ImageDataWriteReq, NmpReq> {
    static constexpr std::string_view kName = "ImageDataWriteReq";
    static constexpr std::uint8_t kOp = 2;
    static constexpr std::uint16_t kGroup = 2;
    static constexpr std::uint8_t kId = 2;

    std::uint32_t Address = 0;  // "addr"
    std::uint32_t Len = 0;      // "len"
    std::uint32_t Off = 0;      // "off"
    ByteField Data;             // "data"

    template <class S, class V>
    static void fields(S& s, V& v) {
        v.Field("addr", s.Address);
        v.Field("len", s.Len);
        v.Field("off", s.Off);
        // The key is visited even when Data holds no buffer, so "data" stays in the body with a
        // null value and is not left out.
        v.Field("data", s.Data);
    }
};

// Repeats neither "addr" nor "off", so the body alone does not tell which write is being
// confirmed; the sender has to keep track of that itself.
struct ImageDataWriteRsp : Record<ImageDataWriteRsp, NmpRsp> {
    static constexpr std::string_view kName = "ImageDataWriteRsp";
    static constexpr std::uint8_t kOp = 3;
    static constexpr std::uint16_t kGroup = 2;
    static constexpr std::uint8_t kId = 2;

    std::int64_t Rc = 0;  // "rc"

    template <class S, class V>
    static void fields(S& s, V& v) {
        v.Field("rc", s.Rc);
    }
};

// Describes a region by address and length and adds a checksum, but carries no image bytes. The
// record does not compute Crc; it sends 0 until the caller stores a value.
struct ImageActiveWriteReq : Record<ImageActiveWriteReq, NmpReq> {
    static constexpr std::string_view kName = "ImageActiveWriteReq";
    static constexpr std::uint8_t kOp = 2;
    static constexpr std::uint16_t kGroup = 2;
    static constexpr std::uint8_t kId = 3;

    std::uint32_t Address = 0;  // "addr"
    std::uint32_t Len = 0;      // "len"
    std::uint32_t Crc = 0;      // "crc"

    template <class S, class V>
    static void fields(S& s, V& v) {
        v.Field("addr", s.Address);
        v.Field("len", s.Len);
        v.Field("crc", s.Crc);
    }
};

struct ImageActiveWriteRsp : Record<ImageActiveWriteRsp, NmpRsp> {
    static constexpr std::string_view kName = "ImageActiveWriteRsp";
    static constexpr std::uint8_t kOp = 3;
    static constexpr std::uint16_t kGroup = 2;
    static constexpr std::uint8_t kId = 3;

    std::int64_t Rc = 0;  // "rc"

    template <class S, class V>
    static void fields(S& s, V& v) {
        v.Field("rc", s.Rc);
    }
};

// Op, id and fields are those of ImageEraseWriteReq; the group alone tells them apart, {2, 3, 1}
// here against {2, 2, 1} there. A wrong group in the header would therefore still come with a
// well-formed body for the other erase, so take care when setting it.
struct PasswordEraseReq : Record<PasswordEraseReq, NmpReq> {
    static constexpr std::string_view kName = "PasswordEraseReq";
    static constexpr std::uint8_t kOp = 2;
    static constexpr std::uint16_t kGroup = 3;
    static constexpr std::uint8_t kId = 1;

    std::uint32_t Address = 0;  // "addr"
    std::uint32_t Len = 0;      // "len"

    template <class S, class V>
    static void fields(S& s, V& v) {
        v.Field("addr", s.Address);
        v.Field("len", s.Len);
    }
};

struct PasswordEraseRsp : Record<PasswordEraseRsp, NmpRsp> {
    static constexpr std::string_view kName = "PasswordEraseRsp";
    static constexpr std::uint8_t kOp = 3;
    static constexpr std::uint16_t kGroup = 3;
    static constexpr std::uint8_t kId = 1;

    std::int64_t Rc = 0;  // "rc"

    template <class S, class V>
    static void fields(S& s, V& v) {
        v.Field("rc", s.Rc);
    }
};

// Unlike ImageDataReadReq this has no "off" key, so a read is described by address and length
// alone.
struct PasswordReadReq : Record<PasswordReadReq, NmpReq> {
    static constexpr std::string_view kName = "PasswordReadReq";
    static constexpr std::uint8_t kOp = 0;
    static constexpr std::uint16_t kGroup = 3;
    static constexpr std::uint8_t kId = 2;

    std::uint32_t Address = 0;  // "addr"
    std::uint32_t Len = 0;      // "len"

    template <class S, class V>
    static void fields(S& s, V& v) {
        v.Field("addr", s.Address);
        v.Field("len", s.Len);
    }
};

struct PasswordReadRsp : Record<PasswordReadRsp, NmpRsp> {
    static constexpr std::string_view kName = "PasswordReadRsp";
    static constexpr std::uint8_t kOp = 1;
    static constexpr std::uint16_t kGroup = 3;
    static constexpr std::uint8_t kId = 2;

    ByteField Data;       // "data"
    std::int64_t Rc = 0;  // "rc"

    // Data comes before the result code, the reverse of ImageDataReadRsp. Bringing the two into
    // line would change the order of the encoded keys.
    template <class S, class V>
    static void fields(S& s, V& v) {
        v.Field("data", s.Data);
        v.Field("rc", s.Rc);
    }
};

struct PasswordWriteReq : Record<PasswordWriteReq, NmpReq> {
    static constexpr std::string_view kName = "PasswordWriteReq";
    static constexpr std::uint8_t kOp = 2;
    static constexpr std::uint16_t kGroup = 3;
    static constexpr std::uint8_t kId = 2;

    std::uint32_t Address = 0;  // "addr"
    std::uint32_t Len = 0;      // "len"
    // The record owns these bytes, while the NmpMsg made by Msg just points at the record. Data
    // must not be replaced or released before encoding has finished.
    ByteField Data;             // "data"

    template <class S, class V>
    static void fields(S& s, V& v) {
        v.Field("addr", s.Address);
        v.Field("len", s.Len);
        v.Field("data", s.Data);
    }
};

struct PasswordWriteRsp : Record<PasswordWriteRsp, NmpRsp> {
    static constexpr std::string_view kName = "PasswordWriteRsp";
    static constexpr std::uint8_t kOp = 3;
    static constexpr std::uint16_t kGroup = 3;
    static constexpr std::uint8_t kId = 2;

    std::int64_t Rc = 0;  // "rc"

    template <class S, class V>
    static void fields(S& s, V& v) {
        v.Field("rc", s.Rc);
    }
};

// Although its name says "Show", this is a write with op 2, so the matching response has op 3 and
// not 1.
struct LogShowReq : Record<LogShowReq, NmpReq> {
    static constexpr std::string_view kName = "LogShowReq";
    static constexpr std::uint8_t kOp = 2;
    static constexpr std::uint16_t kGroup = 65;
    static constexpr std::uint8_t kId = 0;

    // Module and Channel are signed and can be negative, which CBOR stores under a separate major
    // type: -1 is the single byte 0x20.
    std::int32_t Module = 0;   // "md"
    std::int32_t Channel = 0;  // "ch"
    ByteField Data;            // "data"

    template <class S, class V>
    static void fields(S& s, V& v) {
        v.Field("md", s.Module);
        v.Field("ch", s.Channel);
        v.Field("data", s.Data);
    }
};

// The one response with op 3 in this header that returns data besides the result code, so code
// that handles write responses cannot assume that "rc" is all there is.
struct LogShowRsp : Record<LogShowRsp, NmpRsp> {
    static constexpr std::string_view kName = "LogShowRsp";
    static constexpr std::uint8_t kOp = 3;
    static constexpr std::uint16_t kGroup = 65;
    static constexpr std::uint8_t kId = 0;

    std::int64_t Rc = 0;  // "rc"
    ByteField Data;       // "data"

    template <class S, class V>
    static void fields(S& s, V& v) {
        v.Field("rc", s.Rc);
        v.Field("data", s.Data);
    }
};

struct TuneReadReq : Record<TuneReadReq, NmpReq> {
    static constexpr std::string_view kName = "TuneReadReq";
    static constexpr std::uint8_t kOp = 0;
    static constexpr std::uint16_t kGroup = 65;
    static constexpr std::uint8_t kId = 1;

    std::uint32_t Address = 0;  // "address"
    std::uint32_t Len = 0;      // "len"

    template <class S, class V>
    static void fields(S& s, V& v) {
        // The key is the full word "address" here, in TuneWriteReq and in SceneWriteReq, while the
        // image and password requests and SceneEraseReq use "addr". The member is called Address
        // in all of them, so the difference shows only in these strings and must be kept.
        v.Field("address", s.Address);
        v.Field("len", s.Len);
    }
};

struct TuneReadRsp : Record<TuneReadRsp, NmpRsp> {
    static constexpr std::string_view kName = "TuneReadRsp";
    static constexpr std::uint8_t kOp = 1;
    static constexpr std::uint16_t kGroup = 65;
    static constexpr std::uint8_t kId = 1;

    std::int64_t Rc = 0;    // "rc"
    ByteField Data;         // "data"
    // Comes from its own key and is not derived from Data, so the two can disagree. Compare Len
    // with the real size of the vector before using it to index the bytes.
    std::uint32_t Len = 0;  // "len"
    std::uint32_t Max = 0;  // "max"

    template <class S, class V>
    static void fields(S& s, V& v) {
        v.Field("rc", s.Rc);
        v.Field("data", s.Data);
        v.Field("len", s.Len);
        v.Field("max", s.Max);
    }
};

struct TuneWriteReq : Record<TuneWriteReq, NmpReq> {
    static constexpr std::string_view kName = "TuneWriteReq";
    static constexpr std::uint8_t kOp = 2;
    static constexpr std::uint16_t kGroup = 65;
    static constexpr std::uint8_t kId = 1;

    std::uint32_t Address = 0;  // "address"
    std::uint32_t Len = 0;      // "len"
    // A body field sent under "op", separate from kOp and from the Op byte of the header. Changing
    // it leaves the key of the record at {2, 65, 1}.
    std::int32_t Op = 0;        // "op"
    ByteField Data;             // "data"

    template <class S, class V>
    static void fields(S& s, V& v) {
        v.Field("address", s.Address);
        v.Field("len", s.Len);
        v.Field("op", s.Op);
        v.Field("data", s.Data);
    }
};

struct TuneWriteRsp : Record<TuneWriteRsp, NmpRsp> {
    static constexpr std::string_view kName = "TuneWriteRsp";
    static constexpr std::uint8_t kOp = 3;
    static constexpr std::uint16_t kGroup = 65;
    static constexpr std::uint8_t kId = 1;

    std::int64_t Rc = 0;  // "rc"

    template <class S, class V>
    static void fields(S& s, V& v) {
        v.Field("rc", s.Rc);
    }
};

// Group 65 uses the ids 0 to 9 without a gap, from LogShowReq to ResetWriteReq. A new message in
// this group needs a further id, or an op that its id does not use yet.
struct TuneInfoReadReq : Record<TuneInfoReadReq, NmpReq> {
    static constexpr std::string_view kName = "TuneInfoReadReq";
    static constexpr std::uint8_t kOp = 0;
    static constexpr std::uint16_t kGroup = 65;
    static constexpr std::uint8_t kId = 2;

    template <class S, class V>
    static void fields(S&, V&) {}
};

// The four values after the result code are signed, so the type lets negative numbers through.
// Code that uses one as a size or a loop bound has to rule them out first.
struct TuneInfoReadRsp : Record<TuneInfoReadRsp, NmpRsp> {
    static constexpr std::string_view kName = "TuneInfoReadRsp";
    static constexpr std::uint8_t kOp = 1;
    static constexpr std::uint16_t kGroup = 65;
    static constexpr std::uint8_t kId = 2;

    std::int64_t Rc = 0;      // "rc"
    std::int32_t Input = 0;   // "input"
    std::int32_t Output = 0;  // "output"
    std::int32_t Biquad = 0;  // "biquad"
    std::int32_t EQSize = 0;  // "eqsize"

    template <class S, class V>
    static void fields(S& s, V& v) {
        v.Field("rc", s.Rc);
        v.Field("input", s.Input);
        v.Field("output", s.Output);
        v.Field("biquad", s.Biquad);
        v.Field("eqsize", s.EQSize);
    }
};

// A read that does carry a parameter. Preset is a plain integer and not an optional, so the key
// cannot be left out: an untouched record asks for preset 0.
struct TuneModeReadReq : Record<TuneModeReadReq, NmpReq> {
    static constexpr std::string_view kName = "TuneModeReadReq";
    static constexpr std::uint8_t kOp = 0;
    static constexpr std::uint16_t kGroup = 65;
    static constexpr std::uint8_t kId = 3;

    std::int32_t Preset = 0;  // "preset"

    template <class S, class V>
    static void fields(S& s, V& v) {
        v.Field("preset", s.Preset);
    }
};

// Does not repeat the preset that was asked for, so the caller has to remember which request this
// answers.
struct TuneModeReadRsp : Record<TuneModeReadRsp, NmpRsp> {
    static constexpr std::string_view kName = "TuneModeReadRsp";
    static constexpr std::uint8_t kOp = 1;
    static constexpr std::uint16_t kGroup = 65;
    static constexpr std::uint8_t kId = 3;

    std::int64_t Rc = 0;    // "rc"
    std::string Name;       // "name"
    std::uint32_t Crc = 0;  // "crc"

    template <class S, class V>
    static void fields(S& s, V& v) {
        v.Field("rc", s.Rc);
        v.Field("name", s.Name);
        v.Field("crc", s.Crc);
    }
};

struct TuneModeWriteReq : Record<TuneModeWriteReq, NmpReq> {
    static constexpr std::string_view kName = "TuneModeWriteReq";
    static constexpr std::uint8_t kOp = 2;
    static constexpr std::uint16_t kGroup = 65;
    static constexpr std::uint8_t kId = 3;

    std::int32_t Type = 0;    // "type"
    std::int32_t Preset = 0;  // "preset"
    // Left unset, this goes out as an empty text string and not as null, because ByteField is the
    // one field type with a null state.
    std::string Name;         // "name"

    template <class S, class V>
    static void fields(S& s, V& v) {
        v.Field("type", s.Type);
        v.Field("preset", s.Preset);
        v.Field("name", s.Name);
    }
};

struct TuneModeWriteRsp : Record<TuneModeWriteRsp, NmpRsp> {
    static constexpr std::string_view kName = "TuneModeWriteRsp";
    static constexpr std::uint8_t kOp = 3;
    static constexpr std::uint16_t kGroup = 65;
    static constexpr std::uint8_t kId = 3;

    std::int64_t Rc = 0;  // "rc"

    template <class S, class V>
    static void fields(S& s, V& v) {
        v.Field("rc", s.Rc);
    }
};

struct TuneLogWriteReq : Record<TuneLogWriteReq, NmpReq> {
    static constexpr std::string_view kName = "TuneLogWriteReq";
    static constexpr std::uint8_t kOp = 2;
    static constexpr std::uint16_t kGroup = 65;
    static constexpr std::uint8_t kId = 4;

    std::int32_t Level = 0;  // "l"

    template <class S, class V>
    static void fields(S& s, V& v) {
        // The key on the wire is the single letter "l"; the longer name Level exists only in C++.
        v.Field("l", s.Level);
    }
};

struct TuneLogWriteRsp : Record<TuneLogWriteRsp, NmpRsp> {
    static constexpr std::string_view kName = "TuneLogWriteRsp";
    static constexpr std::uint8_t kOp = 3;
    static constexpr std::uint16_t kGroup = 65;
    static constexpr std::uint8_t kId = 4;

    std::int64_t Rc = 0;  // "rc"

    template <class S, class V>
    static void fields(S& s, V& v) {
        v.Field("rc", s.Rc);
    }
};

struct TuneCliperReadReq : Record<TuneCliperReadReq, NmpReq> {
    static constexpr std::string_view kName = "TuneCliperReadReq";
    static constexpr std::uint8_t kOp = 0;
    static constexpr std::uint16_t kGroup = 65;
    static constexpr std::uint8_t kId = 5;

    template <class S, class V>
    static void fields(S&, V&) {}
};

struct TuneCliperReadRsp : Record<TuneCliperReadRsp, NmpRsp> {
    static constexpr std::string_view kName = "TuneCliperReadRsp";
    static constexpr std::uint8_t kOp = 1;
    static constexpr std::uint16_t kGroup = 65;
    static constexpr std::uint8_t kId = 5;

    std::int64_t Rc = 0;      // "rc"
    std::int32_t Cliper = 0;  // "cliper"

    template <class S, class V>
    static void fields(S& s, V& v) {
        v.Field("rc", s.Rc);
        // The spelling with one "p" is part of the wire key. The member may be renamed, but a
        // string spelled differently would be another key to the device.
        v.Field("cliper", s.Cliper);
    }
};

// The field list of TuneWriteReq with "eq" placed between "op" and "data". Address 16, Len 2, Op
// 1, Eq 0 and the bytes 1 and 2 are visited as {"address": 16, "len": 2, "op": 1, "eq": 0, "data":
// h'0102'}.
struct SceneWriteReq : Record<SceneWriteReq, NmpReq> {
    static constexpr std::string_view kName = "SceneWriteReq";
    static constexpr std::uint8_t kOp = 2;
    static constexpr std::uint16_t kGroup = 65;
    static constexpr std::uint8_t kId = 6;

    std::uint32_t Address = 0;  // "address"
    std::uint32_t Len = 0;      // "len"
    std::int32_t Op = 0;        // "op"
    std::int32_t Eq = 0;        // "eq"
    ByteField Data;             // "data"

    template <class S, class V>
    static void fields(S& s, V& v) {
        v.Field("address", s.Address);
        v.Field("len", s.Len);
        v.Field("op", s.Op);
        v.Field("eq", s.Eq);
        v.Field("data", s.Data);
    }
};

struct SceneWriteRsp : Record<SceneWriteRsp, NmpRsp> {
    static constexpr std::string_view kName = "SceneWriteRsp";
    static constexpr std::uint8_t kOp = 3;
    static constexpr std::uint16_t kGroup = 65;
    static constexpr std::uint8_t kId = 6;

    std::int64_t Rc = 0;  // "rc"

    template <class S, class V>
    static void fields(S& s, V& v) {
        v.Field("rc", s.Rc);
    }
};

struct SceneEraseReq : Record<SceneEraseReq, NmpReq> {
    static constexpr std::string_view kName = "SceneEraseReq";
    static constexpr std::uint8_t kOp = 2;
    static constexpr std::uint16_t kGroup = 65;
    static constexpr std::uint8_t kId = 7;

    std::uint32_t Address = 0;  // "addr"
    std::uint32_t Len = 0;      // "len"
    std::int32_t Eq = 0;        // "eq"

    template <class S, class V>
    static void fields(S& s, V& v) {
        // A line copied from SceneWriteReq would bring the key "address" with it and change this
        // message on the wire.
        v.Field("addr", s.Address);
        v.Field("len", s.Len);
        v.Field("eq", s.Eq);
    }
};

struct SceneEraseRsp : Record<SceneEraseRsp, NmpRsp> {
    static constexpr std::string_view kName = "SceneEraseRsp";
    static constexpr std::uint8_t kOp = 3;
    static constexpr std::uint16_t kGroup = 65;
    static constexpr std::uint8_t kId = 7;

    std::int64_t Rc = 0;  // "rc"

    template <class S, class V>
    static void fields(S& s, V& v) {
        v.Field("rc", s.Rc);
    }
};

struct MuteWriteReq : Record<MuteWriteReq, NmpReq> {
    static constexpr std::string_view kName = "MuteWriteReq";
    static constexpr std::uint8_t kOp = 2;
    static constexpr std::uint16_t kGroup = 65;
    static constexpr std::uint8_t kId = 8;

    // An integer and not a CBOR boolean: the visitors have no overload for bool, so a member
    // declared as bool would not compile with the writable one.
    std::uint32_t Mute = 0;  // "mute"

    template <class S, class V>
    static void fields(S& s, V& v) {
        v.Field("mute", s.Mute);
    }
};

struct MuteWriteRsp : Record<MuteWriteRsp, NmpRsp> {
    static constexpr std::string_view kName = "MuteWriteRsp";
    static constexpr std::uint8_t kOp = 3;
    static constexpr std::uint16_t kGroup = 65;
    static constexpr std::uint8_t kId = 8;

    std::int64_t Rc = 0;  // "rc"

    template <class S, class V>
    static void fields(S& s, V& v) {
        v.Field("rc", s.Rc);
    }
};

// Building the record is not enough: Reset stays at 0 until the caller sets it, and that 0 is sent
// like any other value.
struct ResetWriteReq : Record<ResetWriteReq, NmpReq> {
    static constexpr std::string_view kName = "ResetWriteReq";
    static constexpr std::uint8_t kOp = 2;
    static constexpr std::uint16_t kGroup = 65;
    static constexpr std::uint8_t kId = 9;

    std::uint32_t Reset = 0;  // "reset"

    template <class S, class V>
    static void fields(S& s, V& v) {
        v.Field("reset", s.Reset);
    }
};

// Ogi compares op, then group, then id, so {3, 65, 9} is the greatest key in this header and comes
// last in a container ordered by Key.
struct ResetWriteRsp : Record<ResetWriteRsp, NmpRsp> {
    static constexpr std::string_view kName = "ResetWriteRsp";
    static constexpr std::uint8_t kOp = 3;
    static constexpr std::uint16_t kGroup = 65;
    static constexpr std::uint8_t kId = 9;

    std::int64_t Rc = 0;  // "rc"

    template <class S, class V>
    static void fields(S& s, V& v) {
        v.Field("rc", s.Rc);
    }
};

}  // namespace nmp
