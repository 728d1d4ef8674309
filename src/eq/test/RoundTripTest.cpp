#include <gtest/gtest.h>

#include <random>

#include "TestUtil.h"
#include "eq/EqService.h"

namespace eq {
namespace {

using testutil::Bytes;

// A whole image decoded and the document encoded again gives back every byte, except the bits
// that no record format carries: bits 7..2 of byte 0 of each gain record (the per-output gains
// and the main gain), which the encoder writes as 0. Every other byte of every region, from
// address 0 to the end of the phase region, is carried.
Bytes expectedAfterRoundTrip(const Layout& l, Bytes image) {
    for (std::uint32_t ch = 0; ch < l.outputChannelNum; ++ch)
        image[l.gainBase + Layout::kGainSize * ch] &= 0x03;
    image[l.mainGainBase] &= 0x03;
    return image;
}

class RoundTripTest : public ::testing::TestWithParam<bool> {
protected:
    std::unique_ptr<EqCodec> Codec() const { return testutil::MakeCodec(GetParam()); }
};

TEST_P(RoundTripTest, RandomImagesSurviveDecodeAndEncode) {
    auto codec = Codec();
    const Layout& l = codec->GetLayout();
    for (unsigned seed = 0; seed < 40; ++seed) {
        std::mt19937 rng(seed);
        Bytes image(l.end);
        // Alternate between uniform bytes and the extremes, where sign and rounding faults show.
        for (auto& b : image) {
            b = static_cast<std::uint8_t>(seed % 4 == 3 ? (rng() % 2 ? 0xFF : 0x00) : rng());
        }
        auto doc = codec->EqDecode(image, 0);
        ASSERT_TRUE(doc.Ok());
        hexa::Image encoded;
        ASSERT_TRUE(codec->EqEncode(*doc, encoded).Ok());
        auto bytes = testutil::Only(encoded, 0, l.end);
        ASSERT_TRUE(bytes.has_value()) << "seed " << seed << ": " << encoded.Describe();
        const Bytes want = expectedAfterRoundTrip(l, image);
        for (std::size_t a = 0; a < want.size(); ++a) {
            ASSERT_EQ((*bytes)[a], want[a]) << "seed " << seed << ", address " << a;
        }
        // An escaped member name in front (unescaped by the reader) changes nothing.
        hexa::Image viaEscaped;
        ASSERT_TRUE(codec->EqEncode("{\"\\u0058\":0," + doc->substr(1), viaEscaped).Ok());
        EXPECT_EQ(viaEscaped, encoded) << "seed " << seed;
        // The document of the encoded image is the document itself.
        auto again = codec->EqDecode(*bytes, 0);
        ASSERT_TRUE(again.Ok());
        EXPECT_EQ(*again, *doc) << "seed " << seed;
    }
}

// Every biquad quality and gain code and every gain record value survives on its own.
TEST_P(RoundTripTest, EveryCodeSurvives) {
    auto codec = Codec();
    const Layout& l = codec->GetLayout();
    for (std::uint32_t q = 0; q < 1024; ++q) {
        const std::uint8_t g = static_cast<std::uint8_t>(q & 0xFF);
        const Bytes rec = {0x12,
                           0x34,
                           static_cast<std::uint8_t>(q >> 2),
                           static_cast<std::uint8_t>((q & 3) << 6 | 5),
                           g,
                           0x9A};
        // A lone stage is no channel record for the walk, so it is wrapped the way the GUI
        // sends one.
        auto stage = biquadDecode(1, rec);
        ASSERT_TRUE(stage.Ok());
        hexa::Image out;
        ASSERT_TRUE(
            codec
                ->EqEncode(R"({"Biquad":[{"channel":0,"param":{"biquad":[)" + *stage + "]}}]}", out)
                .Ok());
        EXPECT_EQ(testutil::Only(out, 6, 6), rec) << "quality code " << q;
    }
    for (std::uint32_t v = 0; v < 0x10000; v += 7) {
        const Bytes rec = {0x03, static_cast<std::uint8_t>(v >> 8),
                           static_cast<std::uint8_t>(v & 0xFF), 0x5A};
        auto doc = codec->EqDecode(rec, l.gainBase + 4);
        ASSERT_TRUE(doc.Ok());
        hexa::Image out;
        ASSERT_TRUE(codec->EqEncode(*doc, out).Ok());
        EXPECT_EQ(testutil::Only(out, l.gainBase + 4, 4), rec) << "gain " << v;
    }
}

INSTANTIATE_TEST_SUITE_P(Layouts, RoundTripTest, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& i) {
                             return std::string(i.param ? "Outputs16" : "Outputs12");
                         });

}  // namespace
}  // namespace eq
