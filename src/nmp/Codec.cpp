/*
 * Turns management messages into bytes and back. Encoding visits a record's fields twice, first to
 * count them and then to write them as a CBOR map, and puts the 8-byte header in front. Decoding
 * reads the header, finds a constructor for its op, group and id in a table, and lets a visitor
 * fill the new record from the decoded map. Requests and responses have separate tables but share
 * the body decoder, and a record gets its header after its body has decoded without error.
 */
#include "nmp/Codec.h"

#include <fmt/format.h>

#include <limits>
#include <memory>
#include <optional>
#include <string>

#include "nmp/Cbor.h"
#include "nmp/LogData.h"
#include "nmxutil/Console.h"
#include "nmxutil/Log.h"

namespace nmp {
namespace {

// Counts fields so that BodyBytes can write the map header before the entries. An overload added
// to the field visitors needs its place here as well as in EncodeVisitor, or the announced count
// and the written entries would differ.
class CountVisitor final : public ConstFieldVisitor {
public:
    void Field(std::string_view, const std::uint32_t&) override { ++n; }
    void Field(std::string_view, const std::int32_t&) override { ++n; }
    void Field(std::string_view, const std::int64_t&) override { ++n; }
    void Field(std::string_view, const std::string&) override { ++n; }
    void Field(std::string_view, const ByteField&) override { ++n; }
    std::uint64_t n = 0;
};

// Writes one map entry per visited field, the key first and the value right after it. The writer
// is held by reference and must outlive the visitor. MapHeader must have been called before the
// first field.
class EncodeVisitor final : public ConstFieldVisitor {
public:
    explicit EncodeVisitor(CborWriter& w) : w_(w) {}
    void Field(std::string_view key, const std::uint32_t& v) override {
        w_.Text(key);
        w_.Uint(v);
    }
    void Field(std::string_view key, const std::int32_t& v) override {
        w_.Text(key);
        w_.Int(v);
    }
    void Field(std::string_view key, const std::int64_t& v) override {
        w_.Text(key);
        w_.Int(v);
    }
    void Field(std::string_view key, const std::string& v) override {
        w_.Text(key);
        w_.Text(v);
    }
    void Field(std::string_view key, const ByteField& v) override {
        w_.Text(key);
        // An empty buffer and a missing one stay distinct on the wire: the first becomes a
        // zero-length byte string, the second null. DecodeVisitor restores the same difference.
        if (v) {
            w_.Bytes(*v);
        } else {
            w_.Null();
        }
    }

private:
    CborWriter& w_;
};

// Fills each field from the map entry of its key (the last one when a key repeats); keys the
// record does not have are never looked at, missing keys leave their field as it is.
class DecodeVisitor final : public FieldVisitor {
public:
    // Keeps a reference to the map and a view of the record name, so both must outlive the
    // visitor.
    DecodeVisitor(const CborMap& m, std::string_view record) : m_(m), record_(record) {}

    void Field(std::string_view key, std::uint32_t& v) override {
        if (const CborValue* c = find(key)) {
            // Null leaves the number as it was and is no mismatch. The other numeric and text
            // overloads treat it the same way.
            if (c->kind == CborValue::Kind::Null) return;
            // The CBOR argument has 64 bits, so the range is checked before the cast: 4294967295
            // is accepted, while 4294967296 is reported as a mismatch instead of wrapping to 0.
            if (c->kind == CborValue::Kind::Unsigned && c->arg <= 0xFFFFFFFFu) {
                v = static_cast<std::uint32_t>(c->arg);
            } else {
                mismatch(key, *c, "uint32");
            }
        }
    }
    void Field(std::string_view key, std::int32_t& v) override {
        if (const CborValue* c = find(key)) {
            // Null also yields no value here, which is why the kind is tested again before a
            // mismatch is recorded.
            if (auto x = signedValue(*c, std::numeric_limits<std::int32_t>::max())) {
                v = static_cast<std::int32_t>(*x);
            } else if (c->kind != CborValue::Kind::Null) {
                mismatch(key, *c, "int32");
            }
        }
    }
    void Field(std::string_view key, std::int64_t& v) override {
        if (const CborValue* c = find(key)) {
            if (auto x = signedValue(*c, std::numeric_limits<std::int64_t>::max())) {
                v = *x;
            } else if (c->kind != CborValue::Kind::Null) {
                mismatch(key, *c, "int64");
            }
        }
    }
    void Field(std::string_view key, std::string& v) override {
        if (const CborValue* c = find(key)) {
            if (c->kind == CborValue::Kind::Text) {
                v = c->text;
            } else if (c->kind != CborValue::Kind::Null) {
                mismatch(key, *c, "text");
            }
        }
    }
    void Field(std::string_view key, ByteField& v) override {
        if (const CborValue* c = find(key)) {
            if (c->kind == CborValue::Kind::Bytes) {
                v = c->bytes;
            } else if (c->kind == CborValue::Kind::Null) {
                // Unlike the other field types, a byte field is changed by null: it loses its
                // buffer, even if it held one before.
                v.reset();
            } else {
                mismatch(key, *c, "bytes");
            }
        }
    }

    // Holds the first mismatch, or nothing if the visited fields fitted. It is meaningful after
    // VisitFields has run.
    const std::optional<std::string>& Err() const { return err_; }

private:
    const CborValue* find(std::string_view key) const {
        // Searching from the back makes the later entry win: with rc sent as 1 and then as 5, the
        // field becomes 5.
        for (auto it = m_.rbegin(); it != m_.rend(); ++it) {
            if (it->first == key) return &it->second;
        }
        return nullptr;
    }

    // The value of an integer that fits in [-max-1, max], else nothing.
    static std::optional<std::int64_t> signedValue(const CborValue& c, std::int64_t max) {
        // One bound serves both signs because a negative value is stored as -1 - arg. For int32
        // the bound is 2147483647: a Negative with that arg gives -2147483648, the smallest int32,
        // and an arg one higher is refused. Subtracting after the check keeps the arithmetic
        // within int64.
        const auto umax = static_cast<std::uint64_t>(max);
        if (c.kind == CborValue::Kind::Unsigned && c.arg <= umax) {
            return static_cast<std::int64_t>(c.arg);
        }
        if (c.kind == CborValue::Kind::Negative && c.arg <= umax) {
            return -1 - static_cast<std::int64_t>(c.arg);
        }
        return std::nullopt;
    }

    void mismatch(std::string_view key, const CborValue& c, std::string_view type) {
        // The first mismatch is kept and later ones are dropped. Visiting goes on regardless, so
        // the record may be partly filled when an error is reported.
        if (err_) return;
        err_ = fmt::format("cbor: cannot unmarshal {} into field {}.{} of type {}", c.KindName(),
                           record_, key, type);
    }

    const CborMap& m_;
    std::string_view record_;
    std::optional<std::string> err_;
};

// Registers R under its own kOp, kGroup and kId. The type of the table passed in selects this
// overload or the request one below. The unary plus turns the captureless lambda into a plain
// function pointer. As emplace keeps an existing entry, a second record with the same key would be
// ignored without notice.
template <class R>
void add(std::map<Ogi, RspCtor>& t) {
    t.emplace(
        Ogi{R::kOp, R::kGroup, R::kId}, +[]() -> NmpRspPtr { return std::make_shared<R>(); });
}

template <class R>
void add(std::map<Ogi, ReqCtor>& t) {
    t.emplace(
        Ogi{R::kOp, R::kGroup, R::kId}, +[]() -> NmpReqPtr { return std::make_shared<R>(); });
}

// Replaces the general version for LogShowRsp, so that creating this record also prints a console
// line. It must stay above buildRspTable, because a specialization has to be declared before its
// first use.
template <>
void add<LogShowRsp>(std::map<Ogi, RspCtor>& t) {
    t.emplace(
        Ogi{LogShowRsp::kOp, LogShowRsp::kGroup, LogShowRsp::kId}, +[]() -> NmpRspPtr {
            nmxutil::Console("logReadRspCtor\n");
            return std::make_shared<LogShowRsp>();
        });
}

// A response type that is not added here is rejected by DecodeRspBody as unrecognized, even if its
// record class exists.
std::map<Ogi, RspCtor> buildRspTable() {
    std::map<Ogi, RspCtor> t;
    add<VersionReadRsp>(t);
    add<SmsInfoReadRsp>(t);
    add<ImageSessionReadRsp>(t);
    add<ImageSessionWriteRsp>(t);
    add<ImageEraseWriteRsp>(t);
    add<ImageDataReadRsp>(t);
    add<ImageDataWriteRsp>(t);
    add<ImageActiveWriteRsp>(t);
    add<PasswordEraseRsp>(t);
    add<PasswordReadRsp>(t);
    add<PasswordWriteRsp>(t);
    add<LogShowRsp>(t);
    add<TuneReadRsp>(t);
    add<TuneWriteRsp>(t);
    add<TuneInfoReadRsp>(t);
    add<TuneModeReadRsp>(t);
    add<TuneModeWriteRsp>(t);
    add<TuneLogWriteRsp>(t);
    add<TuneCliperReadRsp>(t);
    add<SceneWriteRsp>(t);
    add<SceneEraseRsp>(t);
    add<MuteWriteRsp>(t);
    add<ResetWriteRsp>(t);
    return t;
}

// The counterpart for requests. A new message normally needs a line in both builders, since each
// table is searched on its own.
std::map<Ogi, ReqCtor> buildReqTable() {
    std::map<Ogi, ReqCtor> t;
    add<VersionReadReq>(t);
    add<SmsInfoReadReq>(t);
    add<ImageSessionReadReq>(t);
    add<ImageSessionWriteReq>(t);
    add<ImageEraseWriteReq>(t);
    add<ImageDataReadReq>(t);
    add<ImageDataWriteReq>(t);
    add<ImageActiveWriteReq>(t);
    add<PasswordEraseReq>(t);
    add<PasswordReadReq>(t);
    add<PasswordWriteReq>(t);
    add<LogShowReq>(t);
    add<TuneReadReq>(t);
    add<TuneWriteReq>(t);
    add<TuneInfoReadReq>(t);
    add<TuneModeReadReq>(t);
    add<TuneModeWriteReq>(t);
    add<TuneLogWriteReq>(t);
    add<TuneCliperReadReq>(t);
    add<SceneWriteReq>(t);
    add<SceneEraseReq>(t);
    add<MuteWriteReq>(t);
    add<ResetWriteReq>(t);
    return t;
}

// Decodes `body` into `rec`; the decoder's message on failure.
std::optional<std::string> decodeInto(NmpBase& rec, std::span<const std::uint8_t> body) {
    // The map must stay alive while the visitor reads from it, so it is a local declared before
    // the visitor.
    auto m = DecodeCborMap(body);
    if (!m) return m.Err().Text();
    DecodeVisitor v(*m, rec.TypeName());
    rec.VisitFields(v);
    // The message is copied into the result before the visitor and the map are destroyed. On an
    // error the record may hold some decoded fields, so callers discard it.
    return v.Err();
}

}  // namespace

// The local static is built on the first call, and the language guarantees that concurrent first
// calls build it once. Later lookups only read it and need no lock.
const std::map<Ogi, RspCtor>& RspTable() {
    static const std::map<Ogi, RspCtor> table = buildRspTable();
    return table;
}

const std::map<Ogi, ReqCtor>& ReqTable() {
    static const std::map<Ogi, ReqCtor> table = buildReqTable();
    return table;
}

// Each call draws a new sequence number, so calling it again on a request changes the number its
// response is matched by. Len is left alone here; EncodeNmpPlain sets it in the message header.
void fillNmpReq(NmpReq& req, std::uint8_t op, std::uint16_t group, std::uint8_t id) {
    NmpHdr h;
    h.Op = op;
    h.Group = group;
    h.Id = id;
    h.Seq = NextNmpSeq();
    req.SetHdr(h);
}

common::Result<std::vector<std::uint8_t>> BodyBytes(const NmpBase& body) {
    // The writer cannot fail on any record; the error path exists for the callers' sake.
    std::vector<std::uint8_t> out;
    // A definite-length map states its size first, hence the separate counting pass. A record with
    // two fields starts with the byte 0xA2, followed by two key and value pairs. Both passes must
    // visit the same fields.
    CountVisitor count;
    body.VisitFields(count);
    CborWriter w(out);
    w.MapHeader(count.n);
    EncodeVisitor enc(w);
    body.VisitFields(enc);
    return out;
}

common::Result<std::vector<std::uint8_t>> EncodeNmpPlain(NmpMsg& msg) {
    if (msg.Body == nullptr) return common::Error("Failed to encode message no body");
    auto body = BodyBytes(*msg.Body);
    if (!body) return body.Err();
    // Len has 16 bits. Without this check a body of 65536 bytes would be sent with a length of 0.
    if (body->size() > 0xFFFFu) {
        return common::Error(
            fmt::format("Failed to encode message body of {} bytes", body->size()));
    }
    // The length has to be stored before Bytes() is called, as that call takes a snapshot of the
    // header. A body of 300 bytes gives Len 300 and a message of 308 bytes.
    msg.Hdr.Len = static_cast<std::uint16_t>(body->size());
    const auto hb = msg.Hdr.Bytes();
    std::vector<std::uint8_t> out;
    out.reserve(hb.size() + body->size());
    out.insert(out.end(), hb.begin(), hb.end());
    out.insert(out.end(), body->begin(), body->end());
    auto& log = nmxutil::Log();
    // Checking the level first avoids building the description and the hex dump when debug output
    // is off.
    if (log.should_log(spdlog::level::debug)) {
        log.debug("Encoded {} to:\n{}", Describe(*msg.Body), LogDataOf(out, DataFormat::Hex));
    }
    return out;
}

common::Result<NmpRspPtr> DecodeRspBody(const NmpHdr& hdr, std::span<const std::uint8_t> body) {
    nmxutil::Console(fmt::format("NMP op+group+id: {}, {}, {} \r\n", hdr.Op, hdr.Group, hdr.Id));
    const auto& table = RspTable();
    // The lookup uses the op as received, so the keys in the table carry response ops.
    auto it = table.find(Ogi{hdr.Op, hdr.Group, hdr.Id});
    if (it == table.end()) {
        return common::Error(
            fmt::format("Unrecognized NMP op+group+id: {}, {}, {}", hdr.Op, hdr.Group, hdr.Id));
    }
    NmpRspPtr rsp = it->second();
    if (auto err = decodeInto(*rsp, body)) {
        return common::Error(fmt::format("Invalid response: {}", *err));
    }
    // The header is copied after the body has decoded. Its Seq is what DispatchRsp later uses to
    // find the listener.
    rsp->SetHdr(hdr);
    return rsp;
}

common::Result<NmpRspPtr> decodeRsp(std::span<const std::uint8_t> bytes) {
    auto hdr = DecodeNmpHdr(bytes);
    if (!hdr) return hdr.Err();
    // Callers must tell three outcomes apart: an error, a null pointer for a message that is no
    // response, and a record. Dispatch tests them in that order.
    if (hdr->Op != NMP_OP_READ_RSP && hdr->Op != NMP_OP_WRITE_RSP) return NmpRspPtr{};
    // DecodeNmpHdr has already refused input shorter than the header, so this offset is within the
    // span; a message of exactly 8 bytes gives an empty body.
    return DecodeRspBody(*hdr, bytes.subspan(NMP_HDR_SIZE));
}

// Works like DecodeRspBody but with the request table, and a failed decode drops the partly filled
// record.
common::Result<NmpReqPtr> DecodeReqBody(const NmpHdr& hdr, std::span<const std::uint8_t> body) {
    const auto& table = ReqTable();
    auto it = table.find(Ogi{hdr.Op, hdr.Group, hdr.Id});
    if (it == table.end()) {
        return common::Error(
            fmt::format("Unrecognized NMP op+group+id: {}, {}, {}", hdr.Op, hdr.Group, hdr.Id));
    }
    NmpReqPtr req = it->second();
    if (auto err = decodeInto(*req, body)) {
        return common::Error(fmt::format("Invalid request: {}", *err));
    }
    req->SetHdr(hdr);
    return req;
}

common::Result<NmpReqPtr> decodeReq(std::span<const std::uint8_t> bytes) {
    auto hdr = DecodeNmpHdr(bytes);
    if (!hdr) return hdr.Err();
    if (hdr->Op != NMP_OP_READ && hdr->Op != NMP_OP_WRITE) return NmpReqPtr{};
    return DecodeReqBody(*hdr, bytes.subspan(NMP_HDR_SIZE));
}

std::string_view LogEntryTypeName(LogEntryType t) {
    switch (t) {
        case LogEntryType::Str:
            return "str";
        case LogEntryType::Cbor:
            return "cbor";
        case LogEntryType::Bin:
            return "bin";
    }
    // Reached for a value cast from a number outside the enumerators, such as 7.
    return "";
}

}  // namespace nmp
