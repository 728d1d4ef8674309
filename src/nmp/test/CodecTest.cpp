/*
 * Tests the wire format of the management messages: an 8-byte header with little-endian length and
 * group, followed by a CBOR map as the body. Records are filled, turned into a message, encoded
 * and compared with hand-written bytes, or decoded and encoded once more. Two hand-kept tables, of
 * CBOR keys and of op, group and id, are checked against the registered constructors. Console and
 * log sinks are shared state, so a test that swaps one has to undo that before it ends.
 */
#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "nmp/Cbor.h"
#include "nmp/Codec.h"
#include "nmp/LogData.h"
#include "nmxutil/Console.h"
#include "nmxutil/Log.h"

namespace nmp {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Gives the characters without a CBOR head, which the caller puts in front: a text of n bytes, n
// below 24, has the head 0x60 + n, as in 0x67 before "address".
Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Captures console lines for the duration of a test.
class ConsoleCapture {
public:
    // The sink keeps a pointer to this object and appends to its text, so the object has to stay
    // where it is while the sink is installed.
    ConsoleCapture() {
        prev_ = nmxutil::SetConsoleSink([this](std::string_view s) { lines_ += s; });
    }
    // Puts back the earlier sink, also when a failed ASSERT returns early from the test. Captures
    // can nest as long as they end in reverse order.
    ~ConsoleCapture() { nmxutil::SetConsoleSink(std::move(prev_)); }
    const std::string& Text() const { return lines_; }

private:
    nmxutil::ConsoleSink prev_;
    std::string lines_;
};

// The length is above 255 so that the byte order shows: 300 is 0x012C and goes out as 2C 01, while
// group 65 fills its two bytes as 41 00.
TEST(NmpHdrTest, LittleEndianFieldsRoundTrip) {
    NmpHdr h{.Op = 3, .Flags = 9, .Len = 300, .Group = 65, .Seq = 0xFE, .Id = 7};
    const auto b = h.Bytes();
    EXPECT_EQ(Bytes(b.begin(), b.end()), (Bytes{3, 9, 0x2C, 0x01, 0x41, 0x00, 0xFE, 7}));
    auto back = DecodeNmpHdr(b);
    ASSERT_TRUE(back.Ok());
    EXPECT_EQ(*back, h);
}

TEST(NmpHdrTest, ShortBufferFails) {
    const Bytes seven(7, 0);
    auto h = DecodeNmpHdr(seven);
    ASSERT_FALSE(h.Ok());
    EXPECT_EQ(h.Err().Text(), "Mgmt request buffer too small 7 bytes");
}

TEST(EncodeTest, GoldenVectors) {
    VersionReadReq v;
    fillNmpReq(v, 0, 1, 0);
    // fillNmpReq draws a running sequence number that depends on earlier calls; a fixed value
    // makes the expected bytes predictable.
    v.Hdr().Seq = 0x7E;
    NmpMsg m = v.Msg();
    auto out = EncodeNmpPlain(m);
    ASSERT_TRUE(out.Ok());
    EXPECT_EQ(*out, (Bytes{0x00, 0x00, 0x01, 0x00, 0x01, 0x00, 0x7E, 0x00, 0xA0}));
    // A request without fields still has a body, the one-byte empty map 0xA0, and encoding stores
    // that length in the message's own header.
    EXPECT_EQ(m.Hdr.Len, 1);

    TuneReadReq t;
    t.Address = 0;
    t.Len = 200;
    auto body = BodyBytes(t);
    ASSERT_TRUE(body.Ok());
    // 0xA2 opens a map of two pairs. Zero fits into its head byte, while 200 is above 23 and takes
    // the form 0x18 plus one byte, C8.
    EXPECT_EQ(*body, cat({{0xA2, 0x67}, text("address"), {0x00, 0x63}, text("len"), {0x18, 0xC8}}));
}

// The 300 data bytes push the length past one byte. The heads, names and values before them take
// 31 bytes, so the body has 331, or 0x014B, and the header holds 4B 01.
TEST(EncodeTest, LongBodyLengthIsLittleEndian) {
    TuneWriteReq w;
    fillNmpReq(w, 2, 65, 1);
    w.Address = 4096;
    w.Len = 300;
    w.Op = -2;
    w.Data = Bytes(300, 0xAB);
    NmpMsg m = w.Msg();
    auto out = EncodeNmpPlain(m);
    ASSERT_TRUE(out.Ok());
    const std::size_t bodyLen = out->size() - 8;
    ASSERT_GT(bodyLen, 255u);
    EXPECT_EQ(m.Hdr.Len, bodyLen);
    EXPECT_EQ((*out)[2], bodyLen & 0xFF);
    EXPECT_EQ((*out)[3], bodyLen >> 8);
    // Expected heads: 4096 is 19 10 00, 300 is 19 01 2C, and -2 is 0x21 because CBOR stores a
    // negative v as -1 - v, here 1. The head 59 01 2C announces 300 data bytes, of which the first
    // is compared.
    const Bytes wantStart = cat({{0xA4, 0x67},
                                 text("address"),
                                 {0x19, 0x10, 0x00, 0x63},
                                 text("len"),
                                 {0x19, 0x01, 0x2C, 0x62},
                                 text("op"),
                                 {0x21, 0x64},
                                 text("data"),
                                 {0x59, 0x01, 0x2C, 0xAB}});
    EXPECT_EQ(Bytes(out->begin() + 8, out->begin() + 8 + static_cast<long>(wantStart.size())),
              wantStart);
}

// A byte field keeps a missing value apart from an empty one: std::nullopt encodes as CBOR null
// (F6), an empty vector as a zero-length byte string (40). The key is written either way, so the
// map head stays 0xA3.
TEST(EncodeTest, ByteFieldNullEmptyAndFilled) {
    const Bytes prefix =
        cat({{0xA3, 0x64}, text("addr"), {0x01, 0x63}, text("len"), {0x02, 0x64}, text("data")});
    struct Case {
        const char* name;
        ByteField data;
        Bytes tail;
    };
    const Case cases[] = {
        {"never given", std::nullopt, {0xF6}},
        {"given empty", Bytes{}, {0x40}},
        {"two bytes", Bytes{'p', 'w'}, {0x42, 'p', 'w'}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PasswordWriteReq p;
        p.Address = 1;
        p.Len = 2;
        p.Data = c.data;
        auto body = BodyBytes(p);
        ASSERT_TRUE(body.Ok());
        EXPECT_EQ(*body, cat({prefix, c.tail}));
    }
}

// The CBOR keys of every record, in encoding order.
const std::map<std::string_view, std::string_view> kKeys = {
    {"VersionReadReq", ""},
    {"VersionReadRsp", "ver,rc"},
    {"SmsInfoReadReq", ""},
    {"SmsInfoReadRsp", "rc,name,sw_ver,sw_crc,hw_ver"},
    {"ImageSessionReadReq", ""},
    {"ImageSessionReadRsp", "session,rc"},
    {"ImageSessionWriteReq", "session"},
    {"ImageSessionWriteRsp", "rc"},
    {"ImageEraseWriteReq", "addr,len"},
    {"ImageEraseWriteRsp", "rc"},
    {"ImageDataReadReq", "addr,len,off"},
    {"ImageDataReadRsp", "rc,data"},
    {"ImageDataWriteReq", "addr,len,off,data"},
    {"ImageDataWriteRsp", "rc"},
    {"ImageActiveWriteReq", "addr,len,crc"},
    {"ImageActiveWriteRsp", "rc"},
    {"PasswordEraseReq", "addr,len"},
    {"PasswordEraseRsp", "rc"},
    {"PasswordReadReq", "addr,len"},
    {"PasswordReadRsp", "data,rc"},
    {"PasswordWriteReq", "addr,len,data"},
    {"PasswordWriteRsp", "rc"},
    {"LogShowReq", "md,ch,data"},
    {"LogShowRsp", "rc,data"},
    {"TuneReadReq", "address,len"},
    {"TuneReadRsp", "rc,data,len,max"},
    {"TuneWriteReq", "address,len,op,data"},
    {"TuneWriteRsp", "rc"},
    {"TuneInfoReadReq", ""},
    {"TuneInfoReadRsp", "rc,input,output,biquad,eqsize"},
    {"TuneModeReadReq", "preset"},
    {"TuneModeReadRsp", "rc,name,crc"},
    {"TuneModeWriteReq", "type,preset,name"},
    {"TuneModeWriteRsp", "rc"},
    {"TuneLogWriteReq", "l"},
    {"TuneLogWriteRsp", "rc"},
    {"TuneCliperReadReq", ""},
    {"TuneCliperReadRsp", "rc,cliper"},
    {"SceneWriteReq", "address,len,op,eq,data"},
    {"SceneWriteRsp", "rc"},
    {"SceneEraseReq", "addr,len,eq"},
    {"SceneEraseRsp", "rc"},
    {"MuteWriteReq", "mute"},
    {"MuteWriteRsp", "rc"},
    {"ResetWriteReq", "reset"},
    {"ResetWriteRsp", "rc"},
};

// The (op, group, id) of every request; its response has op + 1.
const std::map<std::string_view, Ogi> kReqOgi = {
    {"VersionReadReq", {0, 1, 0}},      {"SmsInfoReadReq", {0, 1, 1}},
    {"ImageSessionReadReq", {0, 2, 0}}, {"ImageSessionWriteReq", {2, 2, 0}},
    {"ImageEraseWriteReq", {2, 2, 1}},  {"ImageDataReadReq", {0, 2, 2}},
    {"ImageDataWriteReq", {2, 2, 2}},   {"ImageActiveWriteReq", {2, 2, 3}},
    {"PasswordEraseReq", {2, 3, 1}},    {"PasswordReadReq", {0, 3, 2}},
    {"PasswordWriteReq", {2, 3, 2}},    {"LogShowReq", {2, 65, 0}},
    {"TuneReadReq", {0, 65, 1}},        {"TuneWriteReq", {2, 65, 1}},
    {"TuneInfoReadReq", {0, 65, 2}},    {"TuneModeReadReq", {0, 65, 3}},
    {"TuneModeWriteReq", {2, 65, 3}},   {"TuneLogWriteReq", {2, 65, 4}},
    {"TuneCliperReadReq", {0, 65, 5}},  {"SceneWriteReq", {2, 65, 6}},
    {"SceneEraseReq", {2, 65, 7}},      {"MuteWriteReq", {2, 65, 8}},
    {"ResetWriteReq", {2, 65, 9}},
};

// Joins the keys with commas in the order in which DecodeCborMap yields them, to match kKeys. A
// body that fails to decode gives the error text in angle brackets, which then appears in the
// mismatch message.
std::string keysOf(const Bytes& body) {
    auto m = DecodeCborMap(body);
    if (!m) return "<" + m.Err().Text() + ">";
    std::string out;
    for (const auto& [k, v] : *m) out += (out.empty() ? "" : ",") + k;
    return out;
}

// Gives every field a distinct non-zero value (negative for signed fields).
class Filler final : public FieldVisitor {
public:
    void Field(std::string_view, std::uint32_t& v) override { v = 70000u + n_++; }
    void Field(std::string_view, std::int32_t& v) override { v = -1000 - static_cast<int>(n_++); }
    // Values from -5000000001 down do not fit in 32 bits, so narrowing a 64-bit field on the way
    // would be noticed.
    void Field(std::string_view, std::int64_t& v) override { v = -5000000000LL - n_++; }
    void Field(std::string_view k, std::string& v) override { v = "t-" + std::string(k); }
    void Field(std::string_view, ByteField& v) override {
        v = Bytes{0, 0xFF, static_cast<std::uint8_t>(n_++)};
    }

private:
    // Shared by the numeric and byte overloads, so such fields of one record get different values.
    // The first uint32 visited in a fresh Filler gets 70001.
    unsigned n_ = 1;
};

// Walks the request table and derives the matching response from each entry, so that tables,
// hand-kept lists and record names are checked against one another.
TEST(TableTest, TwentyThreeResponsesAndRequestsWithTheirKeys) {
    ASSERT_EQ(RspTable().size(), 23u);
    ASSERT_EQ(ReqTable().size(), 23u);
    ConsoleCapture quiet;
    for (const auto& [ogi, ctor] : ReqTable()) {
        NmpReqPtr req = ctor();
        SCOPED_TRACE(std::string(req->TypeName()));
        ASSERT_TRUE(kReqOgi.contains(req->TypeName()));
        EXPECT_EQ(req->Key(), kReqOgi.at(req->TypeName()));
        EXPECT_EQ(ogi, req->Key());
        // The record is freshly made, so this also shows that keys are written for fields nobody
        // has set.
        auto body = BodyBytes(*req);
        ASSERT_TRUE(body.Ok());
        EXPECT_EQ(keysOf(*body), kKeys.at(req->TypeName()));

        // For example, the tune read request {0, 65, 1} leads to the response {1, 65, 1}.
        const Ogi rspOgi{static_cast<std::uint8_t>(ogi.Op + 1), ogi.Group, ogi.Id};
        ASSERT_TRUE(RspTable().contains(rspOgi));
        NmpRspPtr rsp = RspTable().at(rspOgi)();
        EXPECT_EQ(rsp->Key(), rspOgi);
        std::string rspName(req->TypeName());
        // Swaps the last three letters, so TuneReadReq becomes TuneReadRsp; this relies on request
        // names ending in Req.
        rspName.replace(rspName.size() - 3, 3, "Rsp");
        EXPECT_EQ(rsp->TypeName(), rspName);
        auto rspBody = BodyBytes(*rsp);
        ASSERT_TRUE(rspBody.Ok());
        EXPECT_EQ(keysOf(*rspBody), kKeys.at(rsp->TypeName()));
    }
}

// Fills a record, encodes it, decodes the bytes and encodes the result again. Equal body bytes
// show that the field values came through.
TEST(RoundTripTest, EveryRecordSurvivesEncodeAndDecode) {
    ConsoleCapture quiet;
    for (const auto& [ogi, ctor] : RspTable()) {
        NmpRspPtr rsp = ctor();
        SCOPED_TRACE(std::string(rsp->TypeName()));
        Filler f;
        rsp->VisitFields(f);
        // The header must carry the table entry's key, because decodeRsp picks the record to
        // create by op, group and id.
        rsp->SetHdr(NmpHdr{.Op = ogi.Op, .Group = ogi.Group, .Seq = 200, .Id = ogi.Id});
        NmpMsg m = rsp->Msg();
        auto wire = EncodeNmpPlain(m);
        ASSERT_TRUE(wire.Ok());
        auto back = decodeRsp(*wire);
        ASSERT_TRUE(back.Ok()) << back.Err().Text();
        ASSERT_NE(*back, nullptr);
        // Compared with m.Hdr because encoding has filled in the body length there.
        EXPECT_EQ((*back)->Hdr(), m.Hdr);
        auto again = BodyBytes(**back);
        ASSERT_TRUE(again.Ok());
        EXPECT_EQ(*again, Bytes(wire->begin() + 8, wire->end()));
    }
    for (const auto& [ogi, ctor] : ReqTable()) {
        NmpReqPtr req = ctor();
        SCOPED_TRACE(std::string(req->TypeName()));
        Filler f;
        req->VisitFields(f);
        fillNmpReq(*req, ogi.Op, ogi.Group, ogi.Id);
        NmpMsg m = req->Msg();
        auto wire = EncodeNmpPlain(m);
        ASSERT_TRUE(wire.Ok());
        auto back = decodeReq(*wire);
        ASSERT_TRUE(back.Ok()) << back.Err().Text();
        ASSERT_NE(*back, nullptr);
        auto again = BodyBytes(**back);
        ASSERT_TRUE(again.Ok());
        EXPECT_EQ(*again, Bytes(wire->begin() + 8, wire->end()));
    }
}

TEST(FillTest, DrawsConsecutiveSequenceNumbersAndZeroesTheRest) {
    TuneReadReq a;
    // Starts the header fields at 9, so that one left untouched by fillNmpReq would fail a check
    // below.
    a.Hdr() = NmpHdr{.Op = 9, .Flags = 9, .Len = 9, .Group = 9, .Seq = 9, .Id = 9};
    fillNmpReq(a, 0, 65, 1);
    TuneReadReq b;
    fillNmpReq(b, 2, 65, 1);
    EXPECT_EQ(a.Hdr().Op, 0);
    EXPECT_EQ(a.Hdr().Flags, 0);
    EXPECT_EQ(a.Hdr().Len, 0);
    EXPECT_EQ(a.Hdr().Group, 65);
    EXPECT_EQ(a.Hdr().Id, 1);
    EXPECT_EQ(b.Hdr().Op, 2);
    // The sum is an int and would be 256 after 255; the cast wraps it to 0, as the one-byte field
    // does.
    EXPECT_EQ(b.Hdr().Seq, static_cast<std::uint8_t>(a.Hdr().Seq + 1));
}

// Builds the header of a hand-made message, with flags 0 and sequence number 5. The length
// defaults to 0 whatever the body holds, which decoding accepts.
Bytes hdr(std::uint8_t op, std::uint16_t group, std::uint8_t id, std::uint16_t len = 0) {
    const auto b = NmpHdr{.Op = op, .Len = len, .Group = group, .Seq = 5, .Id = id}.Bytes();
    return Bytes(b.begin(), b.end());
}

// One message with one of three outcomes: an error text, a decoded record, or success without a
// record. When wantErr is null, wantDescribe must not be, as a string_view is built from it.
struct DecodeCase {
    const char* name;
    Bytes msg;
    const char* wantErr;       // nullptr: success
    const char* wantDescribe;  // for success: the decoded record; "" for no record
};

class DecodeRspTest : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(DecodeRspTest, Decodes) {
    const auto& c = GetParam();
    ConsoleCapture console;
    auto r = decodeRsp(c.msg);
    if (c.wantErr != nullptr) {
        ASSERT_FALSE(r.Ok());
        EXPECT_EQ(r.Err().Text(), c.wantErr);
        return;
    }
    ASSERT_TRUE(r.Ok()) << r.Err().Text();
    if (std::string_view(c.wantDescribe).empty()) {
        // Success with a null pointer means that the message was no response; it is passed over
        // without a console line.
        EXPECT_EQ(*r, nullptr);
        EXPECT_EQ(console.Text(), "");
        return;
    }
    ASSERT_NE(*r, nullptr);
    EXPECT_EQ(Describe(**r), c.wantDescribe);
}

// Unknown keys are skipped together with their value, here an array of two, and absent fields stay
// at zero. The integers probe the limits: 38 63 is -1 - 99 = -100, 20 is -1 and is refused by an
// unsigned field, and 1A 80 00 00 00 is 2147483648, one more than an int32 holds. A stated length
// of 40 over a 5-byte body is accepted. Ops 0 and 2 are requests and give no record, while a
// response key outside the table is an error.
INSTANTIATE_TEST_SUITE_P(
    Cases, DecodeRspTest,
    ::testing::Values(
        DecodeCase{"tune read with an extra key",
                   cat({hdr(1, 65, 1),
                        {0xA3, 0x62},
                        text("rc"),
                        {0x00, 0x64},
                        text("data"),
                        {0x42, 1, 2},
                        {0x63},
                        text("zzz"),
                        {0x82, 0x01, 0x02}}),
                   nullptr,
                   "&{hdr:{Op:1 Flags:0 Len:0 Group:65 Seq:5 Id:1} Rc:0 Data:[1 2] Len:0 Max:0}"},
        DecodeCase{"no rc and keys out of order",
                   cat({hdr(1, 65, 3),
                        {0xA2, 0x63},
                        text("crc"),
                        {0x1A, 0xFF, 0xFF, 0xFF, 0xFF},
                        {0x64},
                        text("name"),
                        {0x62},
                        text("p1")}),
                   nullptr,
                   "&{hdr:{Op:1 Flags:0 Len:0 Group:65 Seq:5 Id:3} Rc:0 Name:p1 Crc:4294967295}"},
        DecodeCase{"negative rc and null data",
                   cat({hdr(3, 65, 0),
                        {0xA2, 0x62},
                        text("rc"),
                        {0x38, 0x63, 0x64},
                        text("data"),
                        {0xF6}}),
                   nullptr, "&{hdr:{Op:3 Flags:0 Len:0 Group:65 Seq:5 Id:0} Rc:-100 Data:[]}"},
        DecodeCase{"header length disagrees with the body",
                   cat({hdr(3, 65, 8, 40), {0xA1, 0x62}, text("rc"), {0x07}}), nullptr,
                   "&{hdr:{Op:3 Flags:0 Len:40 Group:65 Seq:5 Id:8} Rc:7}"},
        DecodeCase{"read request from the device is no response", cat({hdr(0, 1, 0), {0xA0}}),
                   nullptr, ""},
        DecodeCase{"write request from the device is no response", cat({hdr(2, 65, 1), {0xA0}}),
                   nullptr, ""},
        DecodeCase{"no write response for id 5", cat({hdr(3, 65, 5), {0xA0}}),
                   "Unrecognized NMP op+group+id: 3, 65, 5", nullptr},
        DecodeCase{"log stream group has no response", cat({hdr(1, 67, 0), {0xA0}}),
                   "Unrecognized NMP op+group+id: 1, 67, 0", nullptr},
        DecodeCase{"seven bytes", Bytes(7, 1), "Mgmt request buffer too small 7 bytes", nullptr},
        DecodeCase{"empty body", hdr(1, 1, 0), "Invalid response: cbor: unexpected EOF", nullptr},
        DecodeCase{"body is no map", cat({hdr(1, 1, 0), {0x01}}),
                   "Invalid response: cbor: body is not a map", nullptr},
        DecodeCase{"text where an integer belongs",
                   cat({hdr(3, 65, 9), {0xA1, 0x62}, text("rc"), {0x61, '0'}}),
                   "Invalid response: cbor: cannot unmarshal UTF-8 text string into "
                   "field ResetWriteRsp.rc of type int64",
                   nullptr},
        DecodeCase{"negative value for an unsigned field",
                   cat({hdr(1, 65, 1), {0xA1, 0x63}, text("max"), {0x20}}),
                   "Invalid response: cbor: cannot unmarshal negative integer into "
                   "field TuneReadRsp.max of type uint32",
                   nullptr},
        DecodeCase{
            "value too large for a 32-bit field",
            cat({hdr(1, 65, 5), {0xA1, 0x66}, text("cliper"), {0x1A, 0x80, 0x00, 0x00, 0x00}}),
            "Invalid response: cbor: cannot unmarshal unsigned integer into "
            "field TuneCliperReadRsp.cliper of type int32",
            nullptr},
        DecodeCase{"text string for a byte field",
                   cat({hdr(1, 3, 2), {0xA1, 0x64}, text("data"), {0x61, 'x'}}),
                   "Invalid response: cbor: cannot unmarshal UTF-8 text string into "
                   "field PasswordReadRsp.data of type bytes",
                   nullptr}),
    [](const auto& param) {
        // GoogleTest accepts letters, digits and underscores in parameter names, so "seven bytes"
        // becomes seven_bytes. The names must still differ after this replacement.
        std::string n = param.param.name;
        for (auto& ch : n) {
            if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
        }
        return n;
    });

// Fixes the exact console text for one response, including the space and carriage return before
// the line feed of the key line.
TEST(DecodeRspTest, PrintsTheKeyLineAndLogShowCtorLine) {
    ConsoleCapture console;
    auto r = decodeRsp(cat({hdr(3, 65, 0), {0xA0}}));
    ASSERT_TRUE(r.Ok());
    EXPECT_EQ(console.Text(), "NMP op+group+id: 3, 65, 0 \r\nlogReadRspCtor\n");
}

// Sends the same six letters through two requests. The password one, group 3, is hidden in both
// formats; the tune one, group 65, is printed, which shows that the redaction is selective.
TEST(LogDataTest, PasswordDataIsRedacted) {
    PasswordWriteReq p;
    fillNmpReq(p, 2, 3, 2);
    p.Data = text("secret");
    NmpMsg m = p.Msg();
    auto wire = EncodeNmpPlain(m);
    ASSERT_TRUE(wire.Ok());
    EXPECT_TRUE(IsSecretMessage(*wire));
    EXPECT_EQ(LogDataOf(*wire, DataFormat::Hex), kRedacted);
    EXPECT_EQ(LogDataOf(*wire, DataFormat::Decimal), kRedacted);
    EXPECT_EQ(Describe(p).find("115"), std::string::npos);  // 's'
    EXPECT_NE(Describe(p).find(kRedacted), std::string::npos);

    TuneWriteReq t;
    fillNmpReq(t, 2, 65, 1);
    t.Data = text("secret");
    NmpMsg tm = t.Msg();
    auto tw = EncodeNmpPlain(tm);
    ASSERT_TRUE(tw.Ok());
    EXPECT_FALSE(IsSecretMessage(*tw));
    EXPECT_NE(LogDataOf(*tw, DataFormat::Decimal).find("115 101 99 114 101 116"),
              std::string::npos);
    EXPECT_NE(Describe(t).find("Data:[115 101 99 114 101 116]"), std::string::npos);
}

// Attaches an extra sink to the shared logger and reads what encoding writes at debug level. The
// data is searched for as text, as hex (73 65 63) and as decimal (115 101 99).
TEST(LogDataTest, DebugEntryOfAPasswordMessageHidesTheData) {
    auto& log = nmxutil::Log();
    std::ostringstream out;
    // The sink refers to the local stream without owning it, so it has to leave the logger before
    // the stream is destroyed.
    auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(out);
    log.sinks().push_back(sink);
    log.set_level(spdlog::level::debug);
    PasswordWriteReq p;
    fillNmpReq(p, 2, 3, 2);
    p.Data = text("secret");
    NmpMsg m = p.Msg();
    // Kept in a variable and asserted after the clean-up: an ASSERT here would return at once and
    // leave the logger with a sink that writes to a dead stream.
    const bool ok = EncodeNmpPlain(m).Ok();
    log.set_level(spdlog::level::info);
    log.sinks().pop_back();
    ASSERT_TRUE(ok);
    const std::string entry = out.str();
    EXPECT_NE(entry.find("Encoded &{hdr:"), std::string::npos) << entry;
    EXPECT_NE(entry.find(kRedacted), std::string::npos);
    EXPECT_EQ(entry.find("secret"), std::string::npos) << entry;
    EXPECT_EQ(entry.find("73 65 63"), std::string::npos) << entry;
    EXPECT_EQ(entry.find("115 101 99"), std::string::npos) << entry;
}

// Eighteen bytes make one full row and a short one, which shows that the hex column is padded to
// keep the text column aligned.
TEST(LogDataTest, Formats) {
    const Bytes b = {0, 1, 126, 255};
    EXPECT_EQ(DecimalList(b), "[0 1 126 255]");
    EXPECT_EQ(HexDump(text("0123456789abcdefXY")),
              "00000000  30 31 32 33 34 35 36 37  38 39 61 62 63 64 65 66  |0123456789abcdef|\n"
              "00000010  58 59                                             |XY|\n");
    EXPECT_EQ(LogEntryTypeName(LogEntryType::Cbor), "cbor");
    EXPECT_EQ(LogEntryTypeName(static_cast<LogEntryType>(9)), "");
}

}  // namespace
}  // namespace nmp
