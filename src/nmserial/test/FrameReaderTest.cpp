/*
 * Feeds scripted text to FrameReader through a FakePort and checks what successive Rx calls yield.
 * Valid input comes from the real WriteFrame by way of wire(); damaged or stray lines are put
 * together by hand from a marker and base64 text. One parameterised test runs the table of inputs
 * and expected outcomes, then asks once more to see that only the end of input is left. The
 * remaining tests cover a CRC swap that changes nothing, reading on after the end of input, and
 * port errors that persist.
 */
#include <gtest/gtest.h>

#include <string>

#include "FakePort.h"
#include "nmserial/Base64.h"
#include "nmserial/Frame.h"
#include "nmserial/FrameReader.h"

namespace nmserial {
namespace {

using Bytes = std::vector<std::uint8_t>;
using testing::FakePort;

Bytes message(std::size_t n, std::uint8_t seed) {
    Bytes m(n);
    for (std::size_t i = 0; i < n; ++i) m[i] = static_cast<std::uint8_t>(i * 13 + seed);
    return m;
}

/// The line text of a message as the sender writes it.
std::string wire(const Bytes& msg) {
    std::string out;
    auto st = WriteFrame(
        msg,
        [&](std::span<const std::uint8_t> b) {
            out.append(b.begin(), b.end());
            return common::Ok();
        },
        [](auto) {});
    EXPECT_TRUE(st.Ok());
    return out;
}

// The two marker bytes tell the reader what a line is: 09 06 opens a frame, 14 04 continues the
// one already open.
std::string first(const std::string& b64) { return "\x09\x06" + b64 + "\n"; }
std::string cont(const std::string& b64) { return "\x14\x04" + b64 + "\n"; }

/// The frame of `msg` with its two CRC bytes swapped, as one first line.
std::string swappedCrc(const Bytes& msg) {
    // The CRC takes the last two bytes of the frame, so the length and the message stay intact and
    // only the check can fail.
    auto frame = EncodeFrame(msg);
    std::swap(frame[frame.size() - 2], frame[frame.size() - 1]);
    return first(Base64Encode(frame));
}

const Bytes kA = message(12, 1);
// With 2 length and 2 CRC bytes the frame has 94 bytes, which make 128 base64 characters, 4 more
// than fit on one line.
const Bytes kB = message(90, 2);  // two lines
const Bytes kC = message(9, 3);

/// What one Rx call yields: a message, or an error whose text starts with `err`.
struct Outcome {
    Bytes msg;
    std::string err;
};
Outcome Msg(Bytes m) { return {std::move(m), {}}; }
Outcome Err(std::string e) { return {{}, std::move(e)}; }

struct RxCase {
    const char* name;
    std::vector<std::string> chunks;
    std::vector<Outcome> want;  // then the end of input
};

std::string crlf(std::string s) {  // every line feed preceded by a carriage return
    std::string out;
    for (char c : s) {
        if (c == '\n') out += '\r';
        out += c;
    }
    return out;
}

// Input that should be passed over has no entry in the outcomes, so one Rx call must run on to the
// valid frame behind it. "AAA=" decodes to two zero bytes, a complete length field of 0, whereas
// "AA==" gives one byte, too few for that field.
const RxCase kCases[] = {
    {"one frame", {wire(kA)}, {Msg(kA)}},
    {"two-line frame read byte by byte",
     [] {
         std::vector<std::string> v;
         for (char c : wire(kB)) v.emplace_back(1, c);
         return v;
     }(),
     {Msg(kB)}},
    {"console text between frames",
     {"U-Boot 2016.07\r\n", wire(kA), "\r\nbooting...\r\n\n", wire(kC)},
     {Msg(kA), Msg(kC)}},
    {"carriage returns before the marker", {"\r\r" + wire(kA)}, {Msg(kA)}},
    {"carriage return line ends", {crlf(wire(kB))}, {Msg(kB)}},
    {"continuation line without a first line", {cont("AAAA") + wire(kA)}, {Msg(kA)}},
    {"second first line restarts the frame",
     {wire(kB).substr(0, wire(kB).find('\n') + 1), wire(kC)},
     {Msg(kC)}},
    {"length field of zero completes empty and is discarded", {first("AAA="), wire(kA)}, {Msg(kA)}},
    {"first line of one byte is ignored", {first("AA=="), wire(kA)}, {Msg(kA)}},
    {"short and unmarked lines are skipped", {"\t\n", "x\n", "\x14\n", wire(kC)}, {Msg(kC)}},
    {"swapped CRC, then a fresh frame", {swappedCrc(kA), wire(kC)}, {Err("CRC error"), Msg(kC)}},
    // The packet that failed its CRC takes continuation lines (each completes it again and
    // fails again) until it has received a whole line beyond its announced length; then it is
    // dropped, the rest of the run is ignored, and the next frame is read.
    {"long run of continuation lines after a CRC error",
     [] {
         std::vector<std::string> v{swappedCrc(kA)};
         for (int i = 0; i < 5000; ++i) v.push_back(cont("AAAA"));  // 3 bytes each
         v.push_back(wire(kC));
         return v;
     }(),
     [] {
         // One error comes from the first line, then one from each 3-byte continuation line up to
         // kMaxLineBytes of surplus, rounded down to whole lines. The 5000 lines must go well
         // beyond that number.
         std::vector<Outcome> v(1 + kMaxLineBytes / 3, Err("CRC error"));
         v.push_back(Msg(kC));
         return v;
     }()},
    {"bad base64 leaves the current frame",
     {wire(kB).substr(0, wire(kB).find('\n') + 1), cont("@@@@"),
      wire(kB).substr(wire(kB).find('\n') + 1)},
     {Err("Couldn't decode base64 string: @@@@\nPacket hex dump:\n00000000  14 04 40 40 40 40"),
      Msg(kB)}},
};

class FrameReaderCases : public ::testing::TestWithParam<RxCase> {};

TEST_P(FrameReaderCases, YieldsTheExpectedMessagesAndErrors) {
    const auto& c = GetParam();
    FakePort port;
    port.chunks.assign(c.chunks.begin(), c.chunks.end());
    FrameReader reader(port);
    for (std::size_t i = 0; i < c.want.size(); ++i) {
        auto got = reader.Rx();
        if (c.want[i].err.empty()) {
            ASSERT_TRUE(got.Ok()) << "step " << i << ": " << got.Err().Text();
            EXPECT_EQ(*got, c.want[i].msg) << "step " << i;
        } else {
            ASSERT_FALSE(got.Ok()) << "step " << i;
            EXPECT_EQ(got.Err().Text().substr(0, c.want[i].err.size()), c.want[i].err);
        }
    }
    auto end = reader.Rx();
    ASSERT_FALSE(end.Ok()) << "an extra message was read";
    EXPECT_EQ(end.Err().Text(), kRxEndOfInput);
    EXPECT_EQ(end.Err().Kind(), common::ErrorKind::Closed);
}

INSTANTIATE_TEST_SUITE_P(Lines, FrameReaderCases, ::testing::ValuesIn(kCases), [](const auto& p) {
    // Test names may hold only letters, digits and underscores and must be unique, so two cases
    // must differ in more than punctuation.
    std::string n = p.param.name;
    for (char& ch : n)
        if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
    return n;
});

TEST(FrameReaderTest, SwappedCrcWithEqualBytesIsAccepted) {
    // Find a message whose CRC has two equal bytes: swapping them changes nothing.
    for (std::uint8_t seed = 0;; ++seed) {
        // Nothing but a match ends this loop; the messages follow from the seed alone, so each run
        // stops at the same one.
        Bytes m = message(10, seed);
        auto frame = EncodeFrame(m);
        if (frame[frame.size() - 1] != frame[frame.size() - 2]) continue;
        FakePort port;
        port.chunks = {swappedCrc(m)};
        FrameReader reader(port);
        auto got = reader.Rx();
        ASSERT_TRUE(got.Ok());
        EXPECT_EQ(*got, m);
        return;
    }
}

TEST(FrameReaderTest, EndOfInputRenewsTheReaderAndReadingGoesOn) {
    FakePort port;
    port.chunks = {wire(kA)};
    FrameReader reader(port);
    ASSERT_TRUE(reader.Rx().Ok());
    // The end of input is not kept as a failure, unlike the port errors in the next test: with new
    // chunks in place the same reader delivers again.
    EXPECT_EQ(reader.Rx().Err().Text(), kRxEndOfInput);
    port.chunks = {wire(kC)};
    auto again = reader.Rx();
    ASSERT_TRUE(again.Ok());
    EXPECT_EQ(*again, kC);
}

TEST(FrameReaderTest, PortErrorsPersistWithoutReadingAgain) {
    struct Case {
        const char* name;
        std::vector<std::string> chunks;
        std::optional<common::Error> endError;
        std::string text;
    };
    // The second case has no endError: the reader itself raises the error, one byte past its
    // limit, and the valid frame queued behind that line must not come out.
    const Case cases[] = {
        {"read error",
         {},
         common::Error(common::ErrorKind::Io, "read: Input/output error"),
         "read: Input/output error"},
        {"over-long line",
         {std::string(LineReader::kMaxLine + 1, 'A'), wire(kA)},
         std::nullopt,
         "token too long"},
    };
    for (const auto& c : cases) {
        FakePort port;
        port.chunks.assign(c.chunks.begin(), c.chunks.end());
        port.endError = c.endError;
        FrameReader reader(port);
        auto first = reader.Rx();
        ASSERT_FALSE(first.Ok()) << c.name;
        EXPECT_EQ(first.Err().Text(), c.text) << c.name;
        EXPECT_EQ(first.Err().Kind(), common::ErrorKind::Io) << c.name;
        // The count is taken after the first failure; if it stays the same, the second error came
        // from what the reader had kept and not from the port.
        const int reads = port.reads;
        auto second = reader.Rx();
        ASSERT_FALSE(second.Ok()) << c.name;
        EXPECT_EQ(second.Err().Text(), c.text) << c.name;
        EXPECT_EQ(port.reads, reads) << c.name << ": the failed port was read again";
    }
}

}  // namespace
}  // namespace nmserial
