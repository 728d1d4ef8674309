/*
 * Feeds hand-made record bytes to the decoding side of the codec and compares the JSON text
 * exactly, so member order and number formatting count as much as the values. The table tests give
 * EqDecode a start address, which alone decides the region and channel each byte belongs to. Other
 * tests call a single decoder, whose buffer carries a channel byte in front of the record, or walk
 * a whole image of each layout. The last test changes the process-wide output count and puts 16
 * back for later code in the same process.
 */
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>
#include <vector>

#include "TestUtil.h"
#include "eq/EqService.h"
#include "jsonpath/JsonPath.h"

namespace eq {
namespace {

using testutil::Bytes;

// One walk over `data`, whose first byte lies at parameter address `start`. An empty `want` stands
// for a walk that found no complete record, which still counts as success.
struct DecodeCase {
    const char* name;
    bool layout16;
    std::uint32_t start;
    Bytes data;
    const char* want;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// DecodeCase. Without it a failure prints the raw bytes of the struct.
void PrintTo(const DecodeCase& c, std::ostream* os) { *os << c.name; }

class EqDecodeTest : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(EqDecodeTest, GivesTheDocument) {
    const auto& c = GetParam();
    std::unique_ptr<EqCodec> codec;
    if (c.layout16) {
        // The codec is moved to the heap and held by its base class, which the virtual destructor
        // of EqCodec allows.
        codec = std::make_unique<EqService>(New());
    } else {
        codec = std::make_unique<EqService12ch>(New12ch());
    }
    codec->SetTrace(nullptr);
    auto doc = codec->EqDecode(c.data, c.start);
    ASSERT_TRUE(doc.Ok());
    EXPECT_EQ(*doc, c.want);
}

// Traced from 03 FF DD 21: bit 0 of the first byte is invert and bit 1 is mute. FF DD is a
// big-endian signed count of tenths, -35, giving "-3.5". The last byte holds spkPos 2 in its high
// half and spkType 1 in its low half.
constexpr const char* kGain0 =
    R"({"Gain":[{"type":"Gain","channel":0,"param":{"invert":1,"mute":1,"gain":"-3.5","spkType":1,"spkPos":2}}]})";
constexpr const char* kMainGain =
    R"({"Gain":[{"type":"Gain","channel":256,"param":{"invert":1,"mute":1,"gain":"-3.5","spkType":1,"spkPos":2}}]})";
// Source and loudness bytes are signed: FF reads as -1, 7F as 127 and 80 as -128.
constexpr const char* kSourceLoudness =
    R"({"Source":[{"type":"Source","channel":0,"param":{"main":1,"mixer":-1,"gain":127}}],)"
    R"("Loudness":[{"type":"Loudness","channel":0,"param":{"loudness":-128}}]})";

// Channels follow from the address: 3746 is (3746 - 3744) / 2 = delay channel 1, and 3772 is
// channel 14. Delay samples are little-endian (2C 01 is 300) while phase fields are big-endian (01
// 2C is 300). The limiter release is stored in tens, so 0A gives 100. Two sizes are one byte short
// on purpose: 233 against 39 * 6 = 234 for a biquad channel, and 351 against 22 * 16 = 352 for the
// mixer. Address 4259 is the last mixer cell, so its 55 is passed over and decoding resumes at
// 4260.
INSTANTIATE_TEST_SUITE_P(
    Records, EqDecodeTest,
    ::testing::Values(
        DecodeCase{"Gain", true, 3840, {0x03, 0xFF, 0xDD, 0x21}, kGain0},
        DecodeCase{"MainGain16", true, 3904, {0x03, 0xFF, 0xDD, 0x21}, kMainGain},
        DecodeCase{"MainGain12", false, 2928, {0x03, 0xFF, 0xDD, 0x21}, kMainGain},
        DecodeCase{
            "GainLastChannel12",
            false,
            2924,
            {0x00, 0x00, 0x78, 0x00},
            R"({"Gain":[{"type":"Gain","channel":11,"param":{"invert":0,"mute":0,"gain":"12.0","spkType":0,"spkPos":0}}]})"},
        DecodeCase{
            "GainZeroAndReservedBits",
            true,
            3844,
            {0xFC, 0x00, 0x00, 0xF0},
            R"({"Gain":[{"type":"Gain","channel":1,"param":{"invert":0,"mute":0,"gain":"0.0","spkType":0,"spkPos":15}}]})"},
        DecodeCase{"Delay",
                   true,
                   3746,
                   {0x2C, 0x01},
                   R"({"Delay":[{"type":"Delay","channel":1,"param":{"sample":300}}]})"},
        DecodeCase{
            "Limiter",
            true,
            3780,
            {0xF6, 0xEC, 0x05, 0x0A},
            R"({"Limiter":[{"type":"limiter","channel":1,"param":{"gain":-10,"threshold":-20,"attack":5,"release":100,"bypass":0}}]})"},
        DecodeCase{
            "Phase16",
            true,
            4272,
            {0x01, 0x2C, 0x03, 0xE8},
            R"({"Phase":[{"type":"Phase","channel":2,"param":{"phase":300,"frequency":1000}}]})"},
        DecodeCase{
            "Phase12",
            false,
            3128,
            {0x01, 0x2C, 0x03, 0xE8},
            R"({"Phase":[{"type":"Phase","channel":0,"param":{"phase":300,"frequency":1000}}]})"},
        DecodeCase{"SourceAndLoudness", true, 4260, {0x01, 0xFF, 0x7F, 0x80}, kSourceLoudness},
        DecodeCase{
            "MembersInAddressOrder",
            true,
            3772,
            {0x01, 0x00, 0x02, 0x00, 0xF6, 0xEC, 0x05, 0x0A},
            R"({"Delay":[{"type":"Delay","channel":14,"param":{"sample":1}},)"
            R"({"type":"Delay","channel":15,"param":{"sample":2}}],)"
            R"("Limiter":[{"type":"limiter","channel":0,"param":{"gain":-10,"threshold":-20,"attack":5,"release":100,"bypass":0}}]})"},
        DecodeCase{"Empty", true, 3840, {}, ""},
        DecodeCase{"AfterThePhaseRegion", true, 4328, {1, 2, 3, 4, 5}, ""},
        DecodeCase{"IncompleteRecordStopsTheWalk",
                   true,
                   3840,
                   {0x03, 0xFF, 0xDD, 0x21, 0x00, 0x00},
                   kGain0},
        DecodeCase{"OnlyAPartialRecord", true, 3840, {0x03, 0xFF, 0xDD}, ""},
        DecodeCase{"PartialBiquadChannel", true, 0, Bytes(233, 0), ""},
        // Starting inside the mixer: the matrix cannot be whole, so the walk moves past it.
        DecodeCase{"StartInsideMixer", true, 4259, {0x55, 0x01, 0xFF, 0x7F, 0x80}, kSourceLoudness},
        DecodeCase{"MixerRunsPastTheData", true, 3908, Bytes(351, 0), ""}),
    [](const ::testing::TestParamInfo<DecodeCase>& i) { return std::string(i.param.name); });

TEST(BiquadDecodeTest, FieldsAndNumberFormatting) {
    struct Case {
        Bytes record;
        const char* want;
    };
    // Traced from 03 E8 11 C4 55 8B: the frequency is big-endian, 1000. The upper ten bits of 11C4
    // are 71, the quality in hundredths, and the lower six are type 4. Gain is (85 - 120) / 10 =
    // -3.5. In 8B the top bit is the bypass, the next four bits order 1 and the last three
    // filterType 3. The gain difference wraps as a signed byte: code 247 gives 127, or 12.7, but
    // 248 gives 128, which becomes -128, or -12.8.
    const Case cases[] = {
        {{0x03, 0xE8, 0x11, 0xC4, 0x55, 0x8B},
         R"({"iBiquad":3,"type":4,"bBypass":1,"frequency":1000,"quality":0.7099999785423279,"gain":-3.5,"order":1,"filterType":3})"},
        // quality code 100 is a whole number; gain code 121 is 0.1 in 32-bit floating point.
        {{0xFF, 0xFF, 0x19, 0x3F, 0x79, 0x7F},
         R"({"iBiquad":3,"type":63,"bBypass":0,"frequency":65535,"quality":1,"gain":0.10000000149011612,"order":15,"filterType":7})"},
        // gain code 248 (-12.8 in 32-bit floating point); quality code 1023.
        {{0x00, 0x00, 0xFF, 0xC0, 0xF8, 0x00},
         R"({"iBiquad":3,"type":0,"bBypass":0,"frequency":0,"quality":10.229999542236328,"gain":-12.800000190734863,"order":0,"filterType":0})"},
        {{0x00, 0x00, 0x00, 0x00, 0x78, 0x00},
         R"({"iBiquad":3,"type":0,"bBypass":0,"frequency":0,"quality":0,"gain":0,"order":0,"filterType":0})"},
        {{0x00, 0x00, 0x00, 0x00, 0xF7, 0x00},
         R"({"iBiquad":3,"type":0,"bBypass":0,"frequency":0,"quality":0,"gain":12.699999809265137,"order":0,"filterType":0})"},
    };
    for (const auto& c : cases) {
        auto got = biquadDecode(3, c.record);
        ASSERT_TRUE(got.Ok());
        EXPECT_EQ(*got, c.want);
    }
    auto bad = biquadDecode(0, Bytes(5, 0));
    ASSERT_FALSE(bad.Ok());
    EXPECT_EQ(bad.Err().Text(), "data length is error");
}

TEST(DecoderTest, GainTextHasExactlyOneDecimal) {
    struct Case {
        std::uint16_t raw;
        const char* want;
    };
    // FFFB is -5 tenths: the minus sign must survive although the whole part is zero. 8000 and
    // 7FFF are the ends of the signed 16-bit range.
    const Case cases[] = {{0xFFDD, "-3.5"}, {0x0000, "0.0"},     {0x0078, "12.0"},
                          {0xFFFB, "-0.5"}, {0x8000, "-3276.8"}, {0x7FFF, "3276.7"},
                          {0x0001, "0.1"}};
    auto codec = New();
    const Decoder* gain = codec.FindDecoder("gain");
    ASSERT_NE(gain, nullptr);
    for (const auto& c : cases) {
        // The leading 4 is the channel and not part of the record; it must come back as "channel".
        // The raw gain follows the flag byte, high byte first.
        const Bytes buf = {4, 0, static_cast<std::uint8_t>(c.raw >> 8),
                           static_cast<std::uint8_t>(c.raw & 0xFF), 0};
        auto text = gain->Decode(buf);
        ASSERT_TRUE(text.Ok());
        EXPECT_EQ(jsonpath::String(std::string_view(*text), "param.gain"), c.want) << c.raw;
        EXPECT_EQ(jsonpath::Int(std::string_view(*text), "channel"), 4);
    }
}

TEST(DecoderTest, RefuseBuffersOfTheWrongLength) {
    // Each length is the record size plus the channel byte, for 16 and 12 outputs: 39 * 6 + 1 =
    // 235 for a biquad channel in both layouts, but 22 * 16 + 1 = 353 and 16 * 12 + 1 = 193 for
    // the mixer.
    const std::map<std::string, std::pair<std::size_t, std::size_t>> lengths = {
        {"biquad", {235, 235}}, {"gain", {5, 5}},   {"delay", {3, 3}},    {"limiter", {5, 5}},
        {"mixer", {353, 193}},  {"source", {4, 4}}, {"loudness", {2, 2}}, {"phase", {5, 5}},
    };
    auto c16 = New();
    auto c12 = New12ch();
    for (const auto& [name, len] : lengths) {
        for (auto [codec, n] : {std::pair<EqCodec*, std::size_t>{&c16, len.first},
                                std::pair<EqCodec*, std::size_t>{&c12, len.second}}) {
            const Decoder* d = codec->FindDecoder(name);
            ASSERT_NE(d, nullptr) << name;
            EXPECT_TRUE(d->Decode(Bytes(n, 0)).Ok()) << name;
            // Both neighbours of the right length are tried, so a decoder that merely checks for
            // enough bytes fails here.
            for (std::size_t wrong : {n - 1, n + 1, std::size_t{0}}) {
                auto r = d->Decode(Bytes(wrong, 0));
                ASSERT_FALSE(r.Ok()) << name << " " << wrong;
                EXPECT_EQ(r.Err().Text(), "data length is error");
            }
        }
    }
}

// Element counts of a whole image, and the member order.
TEST(EqDecodeFullImageTest, EveryRecordOfBothLayouts) {
    struct Case {
        bool layout16;
        std::size_t size;
        std::size_t channels;
        std::int64_t inputs;
    };
    for (const Case c : {Case{true, 4328, 16, 22}, Case{false, 3176, 12, 16}}) {
        const auto codec = testutil::MakeCodec(c.layout16);
        std::mt19937 rng(7);
        Bytes image(c.size);
        // The fixed seed makes the bytes the same on each run. Their values are not checked, only
        // that any content decodes to valid JSON of the right shape.
        for (auto& b : image) b = static_cast<std::uint8_t>(rng());
        auto text = codec->EqDecode(image, 0);
        ASSERT_TRUE(text.Ok());
        auto doc = jsonpath::Parse(*text);
        ASSERT_TRUE(doc.Ok());
        std::vector<std::string> members;
        for (const auto& [k, v] : doc->items()) members.push_back(k);
        EXPECT_EQ(members, (std::vector<std::string>{"Biquad", "Delay", "Limiter", "Gain", "Mixer",
                                                     "Source", "Loudness", "Phase"}));
        // Gain has one element more than there are channels, because the main gain record directly
        // after the gain region joins the same member. The mixer is a single element holding the
        // whole matrix.
        const std::map<std::string, std::size_t> counts = {
            {"Biquad", c.channels},   {"Delay", c.channels}, {"Limiter", c.channels},
            {"Gain", c.channels + 1}, {"Mixer", 1},          {"Source", 1},
            {"Loudness", 1},          {"Phase", c.channels}};
        for (const auto& [member, n] : counts)
            EXPECT_EQ(jsonpath::Length(*doc, member), n) << member;
        for (std::size_t ch = 0; ch < c.channels; ++ch) {
            const std::string at = "Biquad." + std::to_string(ch);
            EXPECT_EQ(jsonpath::Int(*doc, at + ".channel"), static_cast<std::int64_t>(ch));
            EXPECT_EQ(jsonpath::Length(*doc, at + ".param.biquad"), 39u);
        }
        EXPECT_EQ(jsonpath::Int(*doc, "Gain." + std::to_string(c.channels) + ".channel"), 256);
        EXPECT_EQ(jsonpath::Int(*doc, "Mixer.0.param.inputNum"), c.inputs);
        EXPECT_EQ(jsonpath::Int(*doc, "Mixer.0.param.outputNum"),
                  static_cast<std::int64_t>(c.channels));
        EXPECT_EQ(jsonpath::Length(*doc, "Mixer.0.param.mixer"), c.channels);
        EXPECT_EQ(jsonpath::Length(*doc, "Mixer.0.param.mixer.0"),
                  static_cast<std::size_t>(c.inputs));
    }
}

TEST(EqServiceTest, CodecObjectsAndTheLayoutRule) {
    auto c16 = New();
    auto c12 = New12ch();
    EXPECT_EQ((std::array{c16.InputChannelNum, c16.ProcessChannelNum, c16.OutputChannelNum,
                          c16.HPBiquadNum}),
              (std::array<std::uint32_t, 4>{22, 16, 16, 39}));
    EXPECT_EQ((std::array{c12.InputChannelNum, c12.ProcessChannelNum, c12.OutputChannelNum,
                          c12.HPBiquadNum}),
              (std::array<std::uint32_t, 4>{16, 12, 12, 39}));
    std::vector<std::string> decoders, encoders;
    for (const auto& [name, d] : c16.decoderMap) decoders.push_back(name);
    for (const auto& [name, e] : c16.encoderMap) encoders.push_back(name);
    EXPECT_EQ(decoders, (std::vector<std::string>{"biquad", "gain", "delay", "limiter", "mixer",
                                                  "source", "loudness", "phase"}));
    EXPECT_EQ(encoders, (std::vector<std::string>{"gain", "biquad", "mixer", "mixer2", "delay",
                                                  "limiter", "source", "loudness", "phase"}));
    // "mixer2" writes single cells of the matrix and has no decoding counterpart.
    EXPECT_EQ(c16.FindDecoder("mixer2"), nullptr);

    struct Rule {
        std::uint32_t outputs;
        std::uint32_t want;
    };
    // Only 16 selects the larger layout; other counts, even 0, fall back to 12 outputs.
    for (const Rule r : {Rule{16, 16}, Rule{12, 12}, Rule{8, 12}, Rule{0, 12}}) {
        DSP_OUTPUTCHANNEL_NUM_CFG = r.outputs;
        EXPECT_EQ(NewForCurrentLayout()->OutputChannelNum, r.want) << r.outputs;
    }
    // The setting outlives this test, so the default has to be restored.
    DSP_OUTPUTCHANNEL_NUM_CFG = 16;
}

}  // namespace
}  // namespace eq
