#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <asio.hpp>
#include <string>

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
