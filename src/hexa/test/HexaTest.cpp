/*
 * Tests the Intel HEX writer, the parser and the file functions around them. Fixed texts pin down
 * the exact records and error messages, and seeded random images go through text or a file and
 * must come back equal. The last group exchanges files with an external Python script, using a
 * plain text form of an image that both sides can produce. Random data depends on the seed alone,
 * so a failure can be repeated from the seed in its message.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "crc/Crc16.h"
#include "hexa/Hexa.h"

namespace hexa {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

// The same size and seed give the same bytes; each byte is the low 8 bits of one generator output.
Bytes pattern(std::size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    Bytes b(n);
    for (auto& x : b) x = static_cast<std::uint8_t>(rng());
    return b;
}

// A random sparse image: runs of random size at random gaps, some near 64 KiB boundaries.
Image randomImage(unsigned seed) {
    std::mt19937 rng(seed);
    Image image;
    std::uint32_t addr = rng() % 0x20000;
    const int runs = 1 + static_cast<int>(rng() % 6);
    for (int i = 0; i < runs; ++i) {
        const std::size_t len = 1 + rng() % 300;
        // EXPECT rather than ASSERT, because a fatal assertion returns without a value and cannot
        // stand in a function that returns an Image.
        EXPECT_TRUE(image.Add(addr, pattern(len, static_cast<unsigned>(rng()))).Ok());
        // The next run starts at least one byte past the end of this one, so runs neither touch
        // nor overlap and every addition has to succeed.
        addr += static_cast<std::uint32_t>(len + 1 + rng() % 0x9000);
    }
    // About half the images get a start address, and about half of those get 0, so that a start of
    // 0 is told apart from no start at all.
    if (rng() % 2) image.SetStart(rng() % 2 ? 0 : static_cast<std::uint32_t>(rng()));
    return image;
}

// A fresh directory for one test, deleted with all its contents when the object goes out of scope.
class TempDir {
public:
    TempDir() {
        std::string tmpl = (fs::temp_directory_path() / "hexa_test.XXXXXX").string();
        // mkdtemp writes the unique name over the X characters in place, so it needs the writable
        // buffer of `tmpl`.
        path_ = ::mkdtemp(tmpl.data());
    }
    ~TempDir() { fs::remove_all(path_); }
    fs::path operator/(const char* name) const { return path_ / name; }
    std::vector<std::string> Names() const {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(path_)) names.push_back(e.path().filename());
        return names;
    }

private:
    fs::path path_;
};

// Returns the first `n` lines without their line ends, or fewer when the text is shorter. A caller
// can therefore ask for more than it expects and check the count.
std::vector<std::string> lines(const std::string& text, std::size_t n) {
    std::vector<std::string> out;
    std::istringstream in(text);
    std::string line;
    while (out.size() < n && std::getline(in, line)) out.push_back(line);
    return out;
}

TEST(HexaTest, AddMemCrcPutsChecksumAndBlockAfterTheHeaderGap) {
    const Bytes block = pattern(4328, 1);
    Image image;
    AddMemCrc(image, 0xE0000, block);
    ASSERT_EQ(image.Runs().size(), 1u);
    const hexa::Run& run = image.Runs()[0];
    EXPECT_EQ(run.addr, 0xE0018u);
    // The run holds 2 checksum bytes and 4328 block bytes, 4330 or 0x10EA in all. From 0xE0018 it
    // ends before 0xE1102, so its last byte is at 0xE1101.
    EXPECT_EQ(run.End() - 1, 0xE1101u);
    const std::uint16_t crc = crc::Crc16Xmodem(block);
    EXPECT_EQ(run.data[0], crc >> 8);
    EXPECT_EQ(run.data[1], crc & 0xFF);
    EXPECT_EQ(Bytes(run.data.begin() + 2, run.data.end()), block);

    image.SetStart(0);
    // The third line is rebuilt from the run's own bytes, since the data is random; the first two
    // are fixed by the start address 0 and the upper address half 0x000E.
    EXPECT_EQ(lines(ToHex(image), 3),
              (std::vector<std::string>{
                  ":0400000500000000F7", ":02000004000EEC", ":10001800" + [&] {
                      std::string s;
                      char b[3];
                      // The checksum covers the length 0x10 and the address bytes 0x00 and 0x18;
                      // the record type is 0 and adds nothing.
                      unsigned sum = 0x10 + 0x00 + 0x18;
                      for (std::size_t i = 0; i < 16; ++i) {
                          std::snprintf(b, sizeof b, "%02X", run.data[i]);
                          s += b;
                          sum += run.data[i];
                      }
                      // The checksum is the two's complement of the sum's low byte. The outer mask
                      // turns 0x100 into 0 when that low byte is already 0.
                      std::snprintf(b, sizeof b, "%02X", (0x100 - (sum & 0xFF)) & 0xFF);
                      return s + b;
                  }()}));
}

// "123456789" is the customary check input for CRCs, and CRC-16/XMODEM gives 0x31C3 for it. This
// fixes the algorithm and the byte order independently of the crc library, which the test above
// calls for its expected value.
TEST(HexaTest, AddMemCrcOfKnownBlock) {
    const std::string check = "123456789";
    Image image;
    AddMemCrc(image, 0, Bytes(check.begin(), check.end()));
    ASSERT_EQ(image.Runs().size(), 1u);
    EXPECT_EQ(image.Runs()[0].addr, 24u);
    EXPECT_EQ(image.Runs()[0].data[0], 0x31);
    EXPECT_EQ(image.Runs()[0].data[1], 0xC3);
}

TEST(HexaTest, WritesRecordsByTheRules) {
    struct Case {
        const char* name;
        std::vector<std::pair<std::uint32_t, Bytes>> runs;
        bool start;
        std::string want;
    };
    // In the 64 KiB case, three bytes at 0x1FFFE become two at offset 0xFFFE under the upper half
    // 1 and one at offset 0 under the upper half 2, each with its own address record. Two runs
    // under the same upper half share one address record.
    const Case cases[] = {
        {"empty", {}, false, ":00000001FF\n"},
        {"start only", {}, true, ":0400000500000000F7\n:00000001FF\n"},
        {"short run",
         {{0x10, {0xAA, 0xBB}}},
         false,
         ":020000040000FA\n:02001000AABB89\n:00000001FF\n"},
        {"crosses 64 KiB",
         {{0x1FFFE, {1, 2, 3}}},
         false,
         ":020000040001F9\n:02FFFE000102FE\n:020000040002F8\n:0100000003FC\n:00000001FF\n"},
        {"two runs, same upper half",
         {{0x0, {1}}, {0x20, {2}}},
         false,
         ":020000040000FA\n:0100000001FE\n:0100200002DD\n:00000001FF\n"},
    };
    for (const auto& c : cases) {
        Image image;
        for (const auto& [addr, data] : c.runs) ASSERT_TRUE(image.Add(addr, data).Ok());
        if (c.start) image.SetStart(0);
        EXPECT_EQ(ToHex(image), c.want) << c.name;
    }
}

// 40 bytes split into 16, 16 and 8 at 0x100, 0x110 and 0x120. With the address record before them
// and the end-of-file record after them that makes five lines. The nine characters compared are
// the colon, length, address and type.
TEST(HexaTest, SplitsRunsIntoRecordsOfSixteenBytes) {
    Image image;
    ASSERT_TRUE(image.Add(0x100, pattern(40, 2)).Ok());
    auto text = ToHex(image);
    auto got = lines(text, 10);
    ASSERT_EQ(got.size(), 5u);
    EXPECT_EQ(got[1].substr(0, 9), ":10010000");
    EXPECT_EQ(got[2].substr(0, 9), ":10011000");
    EXPECT_EQ(got[3].substr(0, 9), ":08012000");
}

// Writer and parser are checked only against each other here, so a mistake shared by both would
// pass; the fixed texts and the script comparison cover that.
TEST(HexaTest, ReadsWhatItWrites) {
    for (unsigned seed = 0; seed < 50; ++seed) {
        const Image image = randomImage(seed);
        auto back = ParseHex(ToHex(image));
        ASSERT_TRUE(back.Ok()) << back.Err().Text();
        EXPECT_EQ(*back, image) << "seed " << seed;
    }
}

TEST(HexaTest, AcceptsTheVariantsOfCommonTools) {
    struct Case {
        const char* name;
        std::string text;
        std::vector<hexa::Run> runs;
        std::optional<std::uint32_t> start;
    };
    // Segment values count in units of 16 bytes: the segment 0x1000 puts data at 0x10000, and the
    // start segment 0x0010 with offset 0x0020 gives 0x120. The text with blanks has no line end
    // after its last record, so that record is complete only at Finish.
    const Case cases[] = {
        {"lower case, CRLF", ":0100000001fe\r\n:00000001ff\r\n", {{0, {1}}}, std::nullopt},
        {"CR only, blanks, blank lines",
         "  :0100000001FE \r\r\n\n:00000001FF",
         {{0, {1}}},
         std::nullopt},
        {"segment address",
         ":020000021000EC\n:0100000001FE\n:00000001FF\n",
         {{0x10000, {1}}},
         std::nullopt},
        {"start segment", ":0400000300100020C9\n:00000001FF\n", {}, 0x120},
        {"start linear", ":040000050001E00016\n:00000001FF\n", {}, 0x1E000},
        {"text after end ignored",
         ":0100000001FE\n:00000001FF\ngarbage\n",
         {{0, {1}}},
         std::nullopt},
        {"long record",
         ":20000000" + std::string(64, '0') + "E0\n:00000001FF\n",
         {{0, Bytes(32, 0)}},
         std::nullopt},
    };
    for (const auto& c : cases) {
        auto image = ParseHex(c.text);
        ASSERT_TRUE(image.Ok()) << c.name << ": " << image.Err().Text();
        EXPECT_EQ(image->Runs(), c.runs) << c.name;
        EXPECT_EQ(image->HasStart(), c.start.has_value()) << c.name;
        if (c.start) {
            EXPECT_EQ(image->Start(), *c.start) << c.name;
        }
    }
}

TEST(HexaTest, RejectsMalformedFiles) {
    struct Case {
        const char* text;
        const char* err;
    };
    // From the overlap case on, each record carries a correct checksum, so only the intended fault
    // can be reported. ":0200000001FE" has both a wrong length and a wrong checksum, and the
    // expected message requires the length to be checked first. In the address space case, two
    // bytes at 0xFFFFFFFF would end one byte past 2^32.
    const Case cases[] = {
        {"", "Intel HEX: no end-of-file record"},
        {":0100000001FE\n", "Intel HEX: no end-of-file record"},
        {"0100000001FE\n:00000001FF\n", "Intel HEX line 1: record does not start with ':'"},
        {":0100000001F\n", "Intel HEX line 1: odd number of hex digits"},
        {":00000001\n", "Intel HEX line 1: record too short"},
        {":01000000G1FE\n", "Intel HEX line 1: not a hex digit"},
        {":0200000001FE\n", "Intel HEX line 1: record length does not match"},
        {":0100000001FF\n", "Intel HEX line 1: checksum mismatch"},
        {":0100000001FE\n:0100000002FD\n:00000001FF\n",
         "Intel HEX line 2: data overlaps earlier data"},
        {":02000004FFFFFC\n:02FFFF000102FD\n:00000001FF\n",
         "Intel HEX line 2: data past the end of the address space"},
        {":0100000601F8\n", "Intel HEX line 1: unknown record type"},
        {":0100000100FE\n", "Intel HEX line 1: end-of-file record with data"},
        {":0100000400FB\n", "Intel HEX line 1: malformed extended linear address record"},
        {":020001040000F9\n", "Intel HEX line 1: malformed extended linear address record"},
        {":03000002000000FB\n", "Intel HEX line 1: malformed extended segment address record"},
        {":020000050000F9\n", "Intel HEX line 1: malformed start linear address record"},
        {":020000030000FB\n", "Intel HEX line 1: malformed start segment address record"},
    };
    for (const auto& c : cases) {
        auto image = ParseHex(c.text);
        ASSERT_FALSE(image.Ok()) << c.text;
        EXPECT_EQ(image.Err().Kind(), common::ErrorKind::InvalidArgument);
        EXPECT_EQ(image.Err().Text(), c.err) << c.text;
    }
}

// The parser takes the text in pieces as a file is read: wherever the pieces are cut (inside
// a record, between the CR and LF of one line end), the result is that of the whole text.
TEST(HexaTest, ParsesTheSameWhereverTheTextIsCut) {
    // Blank lines count towards the line number, and CR LF counts as one line end even when a cut
    // falls between the two characters.
    const std::string texts[] = {
        "  :0100000001FE \r\r\n\n:00000001FF",
        ":0100000001fe\r\n:020000021000EC\r\n:0100000001FE\r\n:00000001ff\r\n",
        ":0100000001FE\r\n\r\n:0100000001FF\r\n",  // checksum error on line 3
        "\r\n\r\nx\r\n",                           // error on line 3
        ":0100000001FE\n:00000001FF\ngarbage\n",
        ":0100000001FE\r",
    };
    // Turns success and failure alike into one string, so that both can be compared in the same
    // way; the runs themselves are compared separately.
    auto describe = [](const common::Result<Image>& r) {
        return r.Ok() ? "runs " + std::to_string(r->Runs().size()) : r.Err().Text();
    };
    for (const std::string& text : texts) {
        const auto whole = ParseHex(text);
        // Includes cuts at 0 and at the full length, so an empty first or last chunk is tried as
        // well.
        for (std::size_t cut = 0; cut <= text.size(); ++cut) {
            // The results of Feed can be dropped because the first error sticks and Finish returns
            // it.
            HexParser parser;
            (void)parser.Feed(std::string_view(text).substr(0, cut));
            (void)parser.Feed(std::string_view(text).substr(cut));
            const auto pieces = parser.Finish();
            ASSERT_EQ(describe(pieces), describe(whole)) << "cut at " << cut << " of " << text;
            if (whole.Ok()) {
                EXPECT_EQ(pieces->Runs(), whole->Runs());
            }
        }
        HexParser bytewise;
        // Each view points at the loop variable and is valid for this call only, so the parser has
        // to copy whatever it keeps of a line.
        for (char c : text) (void)bytewise.Feed(std::string_view(&c, 1));
        EXPECT_EQ(describe(bytewise.Finish()), describe(whole)) << text;
    }
}

// A text without line ends (a binary file) is refused once the line is longer than any record,
// without keeping the rest.
TEST(HexaTest, RefusesALineLongerThanAnyRecord) {
    HexParser parser;
    const std::string chunk(64 * 1024, 'A');
    common::Status st = common::Ok();
    int chunks = 0;
    // One chunk of 64 KiB is already longer than kMaxLineLength, so the first Feed must fail. The
    // limit of 16 ends the loop if no chunk is refused.
    while (st.Ok() && chunks < 16) {
        st = parser.Feed(chunk);
        ++chunks;
    }
    ASSERT_FALSE(st.Ok());
    EXPECT_EQ(chunks, 1);
    EXPECT_EQ(st.Err().Text(), "Intel HEX line 1: line too long");
    // Finish repeats the earlier error instead of reporting the missing end-of-file record.
    EXPECT_EQ(parser.Finish().Err().Text(), "Intel HEX line 1: line too long");
}

// A file is read only when it is a regular file of a bounded size.
TEST(HexaFileTest, ReadHexFileRefusesWhatIsNoFileOrTooLarge) {
    TempDir dir;
    // The stream that writes this file is a temporary, closed at the end of its statement, so the
    // 26 bytes are on disk before anything reads them.
    const auto good = (dir / "good.hex").string();
    { std::ofstream(good) << ":0100000001FE\n:00000001FF\n"; }
    struct Case {
        std::string path;
        std::uintmax_t max;
        std::string err;  // empty: read
    };
    // The file's 26 bytes pass the bound of 1000 and exceed the bound of 10.
    const Case cases[] = {
        {good, 1000, ""},
        {good, 10, "too large: " + good + " (more than 10 bytes)"},
        {(dir / ".").string(), 1000, "not a file: " + (dir / ".").string()},
        {(dir / "none.hex").string(), 1000, "no such file: " + (dir / "none.hex").string()},
    };
    for (const auto& c : cases) {
        auto r = ReadHexFile(c.path, c.max);
        EXPECT_EQ(r.Ok() ? std::string() : r.Err().Text(), c.err) << c.path;
    }
}

TEST(HexaFileTest, SaveReplacesTheFileAndLoadReadsItBack) {
    TempDir dir;
    const auto path = (dir / "DefaultEQ.hex").string();
    { std::ofstream(path) << "old content that is longer than nothing"; }
    // All five saves go to the same path, so the first replaces foreign content and the later ones
    // replace an earlier image.
    for (unsigned seed = 100; seed < 105; ++seed) {
        const Image image = randomImage(seed);
        ASSERT_TRUE(Save(image, path).Ok());
        auto back = LoadHex(path);
        ASSERT_TRUE(back.Ok()) << back.Err().Text();
        EXPECT_EQ(*back, image);
        // Nothing but the file itself is left behind.
        EXPECT_EQ(dir.Names(), std::vector<std::string>{"DefaultEQ.hex"});
    }
}

TEST(HexaFileTest, FailuresAreReported) {
    TempDir dir;
    Image image;
    ASSERT_TRUE(image.Add(0, Bytes{1}).Ok());
    // The parent directory does not exist, so the temporary file beside the target cannot be
    // created either.
    auto saved = Save(image, (dir / "missing" / "x.hex").string());
    ASSERT_FALSE(saved.Ok());
    EXPECT_EQ(saved.Err().Kind(), common::ErrorKind::Io);

    auto missing = LoadHex((dir / "none.hex").string());
    ASSERT_FALSE(missing.Ok());
    EXPECT_EQ(missing.Err().Kind(), common::ErrorKind::Io);

    const auto bad = (dir / "bad.hex").string();
    { std::ofstream(bad) << ":0100000001FF\n"; }
    auto malformed = LoadHex(bad);
    ASSERT_FALSE(malformed.Ok());
    // A parser error passes through LoadHex unchanged, with its line number, unlike the Io errors
    // above.
    EXPECT_EQ(malformed.Err().Text(), "Intel HEX line 1: checksum mismatch");
}

// Runs the comparison script; returns its exit status and standard output.
int runScript(const std::string& args, std::string& out) {
    // popen hands this line to a shell, which splits `args` into the script's separate arguments.
    const std::string cmd =
        std::string(OVRA_SYSTEM_PYTHON) + " " + OVRA_HEX_DUMP_SCRIPT + " " + args;
    FILE* p = ::popen(cmd.c_str(), "r");
    // -1 stands for a script that could not be started or did not exit normally; it cannot be
    // confused with an exit status, which is 0 to 255. Output is appended to `out`, so callers
    // pass an empty string.
    if (p == nullptr) return -1;
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    // Called only after the output has been read to its end, so the script cannot block on a full
    // pipe while pclose waits for it.
    int st = ::pclose(p);
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

// Writes the form the script prints for "read" and takes for "write": decimal addresses and
// lower-case hex bytes. Two bytes AA BB at 0x10 with the start 0 give "start 0" and "seg 16 aabb",
// each on its own line.
std::string describeForScript(const Image& image) {
    std::ostringstream s;
    if (image.HasStart()) s << "start " << image.Start() << "\n";
    for (const auto& run : image.Runs()) {
        s << "seg " << run.addr << " ";
        char b[3];
        for (auto x : run.data) {
            // Formatted by snprintf because a stream would print a uint8_t as a character.
            std::snprintf(b, sizeof b, "%02x", x);
            s << b;
        }
        s << "\n";
    }
    return s.str();
}

class CommonToolTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string out;
        // The interpreter is looked for first, so the script is not launched without it. Exit
        // status 3 from the trial run on an empty input is taken to mean that the package is
        // absent; a skip in SetUp also keeps the test body from running.
        if (!fs::exists(OVRA_SYSTEM_PYTHON) || runScript("read /dev/null", out) == 3) {
            GTEST_SKIP() << "python3-intelhex is not installed";
        }
    }
    TempDir dir_;
};

// Compares what the script reads from a saved file with the image itself, so our parser plays no
// part in the result.
TEST_F(CommonToolTest, OurFilesReadTheSameThere) {
    for (unsigned seed = 200; seed < 210; ++seed) {
        Image image = randomImage(seed);
        const auto path = (dir_ / "ours.hex").string();
        ASSERT_TRUE(Save(image, path).Ok());
        std::string out;
        ASSERT_EQ(runScript("read " + path, out), 0);
        EXPECT_EQ(out, describeForScript(image)) << "seed " << seed;
    }
}

// The reverse direction: the script builds the file from the text form, and LoadHex must return an
// equal image, start address included. Our writer plays no part.
TEST_F(CommonToolTest, TheirFilesReadTheSameHere) {
    for (unsigned seed = 300; seed < 310; ++seed) {
        Image image = randomImage(seed);
        const auto runs = (dir_ / "runs.txt").string();
        const auto path = (dir_ / "theirs.hex").string();
        { std::ofstream(runs) << describeForScript(image); }
        std::string out;
        ASSERT_EQ(runScript("write " + runs + " " + path, out), 0);
        auto back = LoadHex(path);
        ASSERT_TRUE(back.Ok()) << back.Err().Text();
        EXPECT_EQ(*back, image) << "seed " << seed;
    }
}

}  // namespace
}  // namespace hexa
