#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <asio.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "eq/Layout.h"
#include "nmtcp/TcpSesn.h"
#include "testsupport/ServiceFixture.h"

namespace {
using namespace std::chrono_literals;

std::string nested(std::size_t depth, std::string_view open, std::string_view close) {
    std::string text;
    text.reserve(depth * (open.size() + close.size()));
    for (std::size_t i = 0; i < depth; ++i) text += open;
    for (std::size_t i = 0; i < depth; ++i) text += close;
    return text;
}

constexpr const char* kVersionRequest = R"({"method":"version","type":"read","body":{}})";
constexpr const char* kVersionReply =
    R"({"method":"version","type":"readRsp","rc":0,"body":{"version":"0.1.0"}})";

class DeepRequestTest : public testsupport::ServiceFixture {};

// A request nested 200 000 levels deep (about 400 KB, well inside a gRPC message) is refused
// as invalid JSON where it is read; nothing later walks it, the call is answered with the empty
// reply and the service answers the next request.
TEST_F(DeepRequestTest, DeeplyNestedRequestsAreRefusedAndTheServiceAnswersOn) {
    constexpr std::size_t kDepth = 200000;
    const std::string arrays = nested(kDepth, "[", "]");
    const std::string objects = nested(kDepth, R"({"a":)", "}");
    struct Case {
        const char* name;
        bool bare;  // no command byte
        std::uint8_t command;
        std::string json;
    };
    const Case cases[] = {
        {"version request with a deep body", false, 9,
         R"({"method":"version","type":"read","body":)" + arrays + "}"},
        {"version request with a deep method", false, 9,
         R"({"type":"read","method":)" + objects + "}"},
        {"bare module request", true, 0, R"({"module":)" + arrays + "}"},
        {"bare request with a deep body", true, 0,
         R"({"module":"gain","method":"set","type":"write","body":)" + objects + "}"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.bare ? ReadBare(c.json) : Read(c.command, c.json), "");
        EXPECT_EQ(Read(9, kVersionRequest), kVersionReply);
    }
}

// Requests that are not JSON, or whose one value is not an integer, must not act: nothing
// reaches the amplifier (a mute 0 or reset 0 read from garbage would unmute or reset it) and no
// setting of the service changes. The reply is an error text where the reply form is text
// (mute, reset), the one byte 0x00 for the EQ write and the layout setting (the GUI reads
// exactly one byte back), else the empty reply or the handler's refusal.
class MalformedRequestTest : public testsupport::ServiceFixture {
protected:
    void SetUp() override {
        ServiceFixture::SetUp();
        if (HasFatalFailure()) return;
        ASSERT_TRUE(Open());
    }
    void TearDown() override {
        eq::DSP_OUTPUTCHANNEL_NUM_CFG = 16;
        eq::DSP_INPUTCHANNEL_NUM_CFG = 22;
        ServiceFixture::TearDown();
    }

    // Requests the device received apart from the watchdog's identity checks (version reads).
    std::vector<ampsim::LineEvent> deviceRequests() {
        std::vector<ampsim::LineEvent> out;
        for (const auto& e : Sim().Events())
            if (e.FromHost && !(e.Group == 1 && e.Id == 0)) out.push_back(e);
        return out;
    }
};

TEST_F(MalformedRequestTest, NothingReachesTheAmplifierAndNothingChanges) {
    const std::string deep = R"({"reset":)" + nested(256, "[", "]") + "}";  // 257 levels
    const std::string invalid[] = {"garbage", R"({"mute":NaN})", R"({"reset":NaN})", deep, "{", ""};
    struct Case {
        bool write;  // SerialWrite instead of SerialRead
        int command;
        std::string payload;
        std::optional<std::string> reply;  // the exact reply; none: any reply but "ok"
    };
    std::vector<Case> cases;
    for (const std::string& p : invalid) {
        for (int b : {4, 7, 8, 10, 11, 16}) cases.push_back({false, b, p, std::nullopt});
        for (int b : {13, 19}) cases.push_back({false, b, p, std::string(1, '\0')});
        for (int b : {30, 31}) cases.push_back({false, b, p, "invalid json"});
        for (int b : {1, 5}) cases.push_back({true, b, p, std::nullopt});
    }
    // JSON, but without the one integer that mute and reset pass on.
    for (const char* p : {"{}", R"({"mute":"1"})", R"({"mute":1.5})", R"({"mute":null})",
                          R"({"mute":[1]})", "[1]", "1"})
        cases.push_back({false, 30, p, "mute is not an integer"});
    for (const char* p : {"{}", R"({"reset":"1"})", R"({"reset":true})", R"({"mute":1})"})
        cases.push_back({false, 31, p, "reset is not an integer"});

    for (const Case& c : cases) {
        SCOPED_TRACE((c.write ? "SerialWrite " : "SerialRead ") + std::to_string(c.command) + " " +
                     c.payload.substr(0, 40));
        eq::DSP_OUTPUTCHANNEL_NUM_CFG = 16;  // each case from the 16-output layout
        eq::DSP_INPUTCHANNEL_NUM_CFG = 22;
        Sim().ClearEvents();
        const auto counts = Amp().TuneWriteCounts();
        if (c.write) {
            (void)Write(static_cast<std::uint8_t>(c.command), c.payload);  // answers no text
        } else {
            const std::string reply = Read(static_cast<std::uint8_t>(c.command), c.payload);
            if (c.reply)
                EXPECT_EQ(reply, *c.reply);
            else
                EXPECT_NE(reply, "ok");
        }
        const auto sent = deviceRequests();
        EXPECT_TRUE(sent.empty()) << sent.size() << " requests reached the device, the first of "
                                  << "group " << sent.front().Group << " id "
                                  << static_cast<int>(sent.front().Id);
        EXPECT_EQ(eq::DSP_OUTPUTCHANNEL_NUM_CFG.load(), 16u) << "the layout changed";
        EXPECT_EQ(eq::DSP_INPUTCHANNEL_NUM_CFG.load(), 22u) << "the layout changed";
        EXPECT_EQ(Amp().TuneWriteCounts(), counts) << "a parameter write was counted";
    }

    // The same requests with their integer still act.
    for (const auto& [command, payload] :
         {std::pair<std::uint8_t, const char*>{30, R"({"mute":1})"}, {31, R"({"reset":0})"}}) {
        Sim().ClearEvents();
        EXPECT_EQ(Read(command, payload), "ok");
        EXPECT_EQ(deviceRequests().size(), 1u) << payload;
    }
}

// A parameter document with an array longer than the layout has records for is refused
// while it is read: nothing reaches the amplifier. The EQ write still answers its one byte
// 0x00; the "eq" module request answers as its other failures do, with the empty reply.
TEST_F(MalformedRequestTest, ArraysLongerThanTheLayoutReachNothing) {
    std::string gains;
    for (int i = 0; i < 18; ++i) gains += std::string(i == 0 ? "" : ",") + R"({"channel":0})";
    const std::string document = R"({"Gain":[)" + gains + "]}";
    Sim().ClearEvents();
    EXPECT_EQ(Read(13, document), std::string(1, '\0'));
    EXPECT_EQ(ReadBare(R"({"module":"eq","method":"set","type":"write","body":)" + document + "}"),
              "");
    const auto sent = deviceRequests();
    EXPECT_TRUE(sent.empty()) << sent.size() << " requests reached the device";
    // The same document within the layout is written.
    EXPECT_EQ(Read(13, R"({"Gain":[)" + gains.substr(gains.find(',') + 1) + "]}"),
              std::string(1, '\0'));
    EXPECT_FALSE(deviceRequests().empty());
}

// The device log reader pauses after a failed read (the link's close ends its read). A reopen
// within that pause must not wait for the pause, and the first chunk of the new link must
// reach the relay's TCP clients.
class DeviceLogReopenTest : public testsupport::ServiceFixture {
protected:
    void Configure(amp::AmpSettings& settings) const override {
        // Far longer than the call's deadline: a reopen that waited for it would fail.
        settings.dltErrorPause = 120s;
    }

    asio::ip::tcp::socket ConnectRelay() {
        asio::ip::tcp::socket s(io_);
        s.connect({asio::ip::make_address("127.0.0.1"), Amp().TcpSession()->Clients()->Port()});
        // A lost chunk ends the read with an error instead of waiting for ever.
        timeval bound{.tv_sec = 20, .tv_usec = 0};
        ::setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
        return s;
    }

    static std::string ReadExactly(asio::ip::tcp::socket& s, std::size_t n) {
        std::string out(n, '\0');
        asio::error_code ec;
        const std::size_t got = asio::read(s, asio::buffer(out), ec);
        out.resize(got);
        return out;
    }

    asio::io_context io_;
};

TEST_F(DeviceLogReopenTest, ReopenWithinTheReadersPauseKeepsTheFirstChunk) {
    auto client = ConnectRelay();
    ASSERT_TRUE(testsupport::Eventually(
        [&] { return Amp().TcpSession()->Clients()->ClientCount() == 1; }, 10s, "the client"));

    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        ASSERT_TRUE(Open());
        const std::string chunk = "first chunk of link " + std::to_string(round) + "\n";
        ASSERT_TRUE(Sim().SendLog(chunk).Ok());
        EXPECT_EQ(ReadExactly(client, chunk.size()), chunk);

        // Close waits until the reader's read on the session has ended; the reader then
        // finds the link closed or its session gone and starts its pause.
        ASSERT_TRUE(Close());
    }
    ASSERT_TRUE(Open());
    ASSERT_TRUE(Sim().SendLog("after the last reopen\n").Ok());
    EXPECT_EQ(ReadExactly(client, 22), "after the last reopen\n");
}

}  // namespace
