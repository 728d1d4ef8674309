/*
 * Checks the sending side of the framing: the byte layout that EncodeFrame builds and the way
 * WriteFrame cuts its base64 text into marked lines. A Recorder takes the place of the line and
 * keeps writes and pauses in one list, so a single comparison covers content and order. No test
 * really waits, because the pause is only a callback.
 */
#include <gtest/gtest.h>

#include <string>

#include "nmserial/Base64.h"
#include "nmserial/Frame.h"

namespace nmserial {
namespace {

using namespace std::chrono_literals;

std::vector<std::uint8_t> message(std::size_t n) {
    std::vector<std::uint8_t> m(n);
    for (std::size_t i = 0; i < n; ++i) m[i] = static_cast<std::uint8_t>(i * 7 + 3);
    return m;
}

/// Records every write and pause, in order, as the line would see them.
struct Recorder {
    std::vector<std::string> events;  // "w:<bytes>" or "pause:<ms>"
    // The callbacks capture this, so use a Recorder where it was created: a copy would still
    // record into the original's events.
    WriteFn write = [this](std::span<const std::uint8_t> b) {
        events.push_back("w:" + std::string(b.begin(), b.end()));
        return common::Ok();
    };
    PauseFn pause = [this](std::chrono::milliseconds d) {
        events.push_back("pause:" + std::to_string(d.count()));
    };
};

TEST(FrameTest, FrameHoldsLengthMessageAndCrcLittleEndian) {
    const std::string digits = "123456789";
    auto frame = EncodeFrame(std::vector<std::uint8_t>(digits.begin(), digits.end()));
    // The length counts the message and the CRC but not itself: 9 + 2 = 11. The CRC 0x31C3 follows
    // with its low byte first.
    std::vector<std::uint8_t> want = {11,  0,   '1', '2', '3',  '4', '5',
                                      '6', '7', '8', '9', 0xC3, 0x31};
    EXPECT_EQ(frame, want);

    auto big = EncodeFrame(message(300));
    // 300 + 2 = 302 is 0x012E, so both length bytes are in use; the field itself brings the size
    // to 304.
    ASSERT_EQ(big.size(), 304u);
    EXPECT_EQ(big[0], 0x2E);
    EXPECT_EQ(big[1], 0x01);
}

struct LineCase {
    std::size_t msgLen;
    std::vector<std::size_t> pieceLens;  // base64 characters per line
};

class FrameLinesTest : public ::testing::TestWithParam<LineCase> {};

TEST_P(FrameLinesTest, MessageIsCutIntoMarkedLinesWithPausesBetween) {
    const auto& c = GetParam();
    const auto msg = message(c.msgLen);
    Recorder rec;
    ASSERT_TRUE(WriteFrame(msg, rec.write, rec.pause).Ok());

    std::vector<std::string> want;
    const std::string text = Base64Encode(EncodeFrame(msg));
    std::size_t off = 0;
    for (std::size_t i = 0; i < c.pieceLens.size(); ++i) {
        if (i > 0) want.push_back("pause:20");
        want.push_back(i == 0 ? "w:\x09\x06" : "w:\x14\x04");
        want.push_back("w:" + text.substr(off, c.pieceLens[i]));
        want.push_back("w:\n");
        off += c.pieceLens[i];
    }
    EXPECT_EQ(off, text.size());
    EXPECT_EQ(rec.events, want);
}

// A message of 384 bytes gives a frame of 388, thus 130 base64 groups or 520 characters: four
// lines of 124 and one of 24.
INSTANTIATE_TEST_SUITE_P(Sizes, FrameLinesTest,
                         ::testing::Values(LineCase{9, {20}},    // request without keys
                                           LineCase{89, {124}},  // exactly one full line
                                           LineCase{90, {124, 4}},
                                           LineCase{384, {124, 124, 124, 124, 24}}));

TEST(FrameTest, PauseLengthIsAParameter) {
    Recorder rec;
    ASSERT_TRUE(WriteFrame(message(90), rec.write, rec.pause, 3ms).Ok());
    EXPECT_EQ(std::count(rec.events.begin(), rec.events.end(), "pause:3"), 1);
}

TEST(FrameTest, StopsAtTheFirstFailedWrite) {
    // Each line takes three writes, so the two lines take six; this covers the whole first line
    // and the marker of the second.
    for (int failAt = 0; failAt < 4; ++failAt) {
        int writes = 0;
        WriteFn write = [&](std::span<const std::uint8_t>) -> common::Status {
            if (writes++ == failAt) return common::Error("sx port is nil\r\n");
            return common::Ok();
        };
        auto st = WriteFrame(message(90), write, [](auto) {});
        ASSERT_FALSE(st.Ok()) << failAt;
        EXPECT_EQ(st.Err().Text(), "sx port is nil\r\n");
        EXPECT_EQ(writes, failAt + 1) << "wrote on after a failure";
    }
}

}  // namespace
}  // namespace nmserial
