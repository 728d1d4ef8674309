// The device log relay with a TCP client that stops reading while the amplifier sends its log
// stream: the stalled client is dropped within the relay's write bound, the reading client gets
// every chunk in order with nothing lost, and requests to the device are answered meanwhile.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <asio.hpp>
#include <atomic>
#include <mutex>
#include <string>
#include <thread>

#include "nmtcp/TcpSesn.h"
#include "testsupport/ServiceFixture.h"

namespace {
using namespace std::chrono_literals;
using asio::ip::tcp;
using testsupport::Eventually;

constexpr std::uint8_t kSms = 8;
constexpr const char* kInfoRequest = R"({"method":"info","type":"read","body":{}})";
constexpr std::size_t kChunk = 8 * 1024;
// The relay's socket buffers towards one client grow to a few MiB on loopback; this is well
// beyond that, so a relay that never dropped the stalled client would fail here.
constexpr int kMaxChunks = 4000;

class LogRelayClientsTest : public testsupport::ServiceFixture {
protected:
    ampsim::SimOptions SimulatorOptions() const override {
        auto options = ServiceFixture::SimulatorOptions();
        options.LinePause = 0ms;  // the log stream as fast as the line goes
        return options;
    }

    void Configure(amp::AmpSettings& settings) const override {
        settings.dltListen.writeBound = 300ms;
    }

    tcp::socket connectRelay(int receiveBuffer = 0) {
        tcp::socket s(io_);
        s.open(tcp::v4());
        if (receiveBuffer > 0)
            ::setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVBUF, &receiveBuffer,
                         sizeof receiveBuffer);
        s.connect({asio::ip::make_address("127.0.0.1"), Amp().TcpSession()->Clients()->Port()});
        return s;
    }

    std::size_t clients() { return Amp().TcpSession()->Clients()->ClientCount(); }

    asio::io_context io_;
};

TEST_F(LogRelayClientsTest, StalledClientIsDroppedAndTheReaderGetsEverything) {
    ASSERT_TRUE(Open());
    auto stalled = connectRelay(4096);
    auto reader = connectRelay();
    ASSERT_TRUE(Eventually([&] { return clients() == 2; }, 10s, "two relay clients"));

    std::mutex mu;
    std::string received;  // guarded by mu
    std::jthread drain([&] {
        std::array<char, 65536> buf{};
        asio::error_code ec;
        while (!ec) {
            const std::size_t n = reader.read_some(asio::buffer(buf), ec);
            std::lock_guard lk(mu);
            received.append(buf.data(), n);
        }
    });

    std::string sent;
    int chunks = 0;
    bool infoAnswered = true;
    for (; chunks < kMaxChunks && clients() == 2; ++chunks) {
        std::string text = "chunk " + std::to_string(chunks) + ":";
        text.resize(kChunk - 1, static_cast<char>('a' + chunks % 26));
        text += '\n';
        ASSERT_TRUE(Sim().SendLog(text).Ok());
        sent += text;
        // The device keeps answering requests while the log is relayed.
        if (chunks % 200 == 100)
            infoAnswered =
                infoAnswered && Read(kSms, kInfoRequest).find("\"rc\":0") != std::string::npos;
    }
    std::printf("stalled client dropped after %d chunks of %zu bytes\n", chunks, kChunk);
    EXPECT_EQ(clients(), 1u) << "the stalled client was never dropped";
    EXPECT_TRUE(infoAnswered);

    const std::string last = "after the drop\n";
    ASSERT_TRUE(Sim().SendLog(last).Ok());
    sent += last;
    EXPECT_TRUE(Eventually(
        [&] {
            std::lock_guard lk(mu);
            return received.size() >= sent.size();
        },
        60s, "every byte at the reader"));
    {
        std::lock_guard lk(mu);
        EXPECT_TRUE(received == sent) << "the reader got " << received.size() << " of "
                                      << sent.size() << " bytes, or not in order";
    }
    EXPECT_NE(Read(kSms, kInfoRequest).find("\"rc\":0"), std::string::npos);

    // The dropped client finds its connection closed once it reads what was in flight.
    asio::error_code ec;
    std::array<char, 65536> buf{};
    std::size_t left = 0;
    ::timeval bound{.tv_sec = 20, .tv_usec = 0};
    ::setsockopt(stalled.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
    while (!ec) left += stalled.read_some(asio::buffer(buf), ec);
    EXPECT_EQ(ec, asio::error::eof) << ec.message();
    EXPECT_LT(left, sent.size());

    asio::error_code ignored;
    reader.shutdown(tcp::socket::shutdown_both, ignored);  // wakes the drain thread
}

}  // namespace
