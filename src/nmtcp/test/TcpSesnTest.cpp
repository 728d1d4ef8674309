/*
 * Drives a TCP session over real loopback sockets, with the test playing the clients. The fixture
 * opens a listener on a free port and reads the chosen port back. Tests connect and then poll the
 * client count before sending, because a finished connect does not mean that the network thread
 * has registered the client yet. Console output is captured to check what clients send, and a last
 * test without the fixture covers a port that is already taken.
 */
#include <gtest/gtest.h>

#include <asio.hpp>
#include <mutex>
#include <thread>

#include "common/ConsoleCapture.h"
#include "common_testing/Eventually.h"
#include "nmtcp/TcpSesn.h"

namespace nmtcp {
namespace {
using namespace std::chrono_literals;
using asio::ip::tcp;
using common_testing::Eventually;

constexpr auto kBound = 10s;  // every wait here ends long before this

// The span borrows the characters, so the text must outlive the call that uses it.
std::span<const std::uint8_t> bytes(std::string_view s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

class TcpSesnTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(sesn_.Open().Ok());
        port_ = sesn_.Clients()->Port();
    }

    tcp::socket connect() {
        tcp::socket s(io_);
        s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port_));
        return s;
    }

    // Blocks until n bytes have arrived; asio::read throws if the connection ends sooner. Anything
    // beyond n stays unread.
    std::string readExactly(tcp::socket& s, std::size_t n) {
        std::string out(n, '\0');
        asio::read(s, asio::buffer(out));
        return out;
    }

    std::string console() { return console_.Text(); }

    common::ConsoleCapture console_;  // before the session, so it outlives the session's threads
    asio::io_context io_;
    // The short write bound lets a stalled client be dropped after 300 ms instead of the default
    // two seconds.
    TcpSesn sesn_{sesn::SesnCfg{},
                  ListenOptions{.host = "127.0.0.1", .port = 0, .writeBound = 300ms}};
    std::uint16_t port_ = 0;
};

TEST_F(TcpSesnTest, EveryClientGetsEveryChunkInOrderWithNothingAdded) {
    auto a = connect();
    auto b = connect();
    ASSERT_TRUE(Eventually([&] { return sesn_.Clients()->ClientCount() == 2; }, kBound,
                           "two clients", 10ms));
    for (auto chunk : {"log line 1\n", "x", "partial ", "line\n"})
        ASSERT_TRUE(sesn_.TxDlt(bytes(chunk)).Ok());
    // TCP keeps the order but not the chunk borders, so the joined text is compared: 11 + 1 + 8 +
    // 5 = 25 bytes.
    const std::string want = "log line 1\nxpartial line\n";
    EXPECT_EQ(readExactly(a, want.size()), want);
    EXPECT_EQ(readExactly(b, want.size()), want);
}

TEST_F(TcpSesnTest, WithoutClientsChunksAreDroppedAndLaterClientsGetOnlyLaterChunks) {
    auto none = sesn_.TxDlt(bytes("lost"));
    ASSERT_FALSE(none.Ok());
    EXPECT_EQ(none.Err().Text(), "Tcp Clients is 0");
    EXPECT_TRUE(none.Err().Is(common::ErrorKind::Xport));

    auto late = connect();
    ASSERT_TRUE(Eventually([&] { return sesn_.Clients()->ClientCount() == 1; }, kBound,
                           "the client", 10ms));
    ASSERT_TRUE(sesn_.TxDlt(bytes("kept")).Ok());
    // Had the earlier chunk been kept for later clients, these four bytes would read "lost".
    EXPECT_EQ(readExactly(late, 4), "kept");
}

TEST_F(TcpSesnTest, AClientThatStopsReadingIsDroppedAndTheOtherKeepsEverything) {
    auto stalled = connect();
    auto reader = connect();
    ASSERT_TRUE(Eventually([&] { return sesn_.Clients()->ClientCount() == 2; }, kBound,
                           "two clients", 10ms));

    // Chunks of 1 MiB fill the socket buffers of the client that never reads, until a write to it
    // can no longer finish within the bound.
    const std::string chunk(1 << 20, 'z');
    std::atomic<std::size_t> received{0};
    std::jthread drain([&] {
        std::array<char, 65536> buf{};
        asio::error_code ec;
        while (!ec) received += reader.read_some(asio::buffer(buf), ec);
    });
    std::size_t sent = 0;
    for (int i = 0; i < 64 && sesn_.Clients()->ClientCount() == 2; ++i) {
        (void)sesn_.TxDlt(bytes(chunk));
        // Counted whatever TxDlt returned: the pass that drops the stalled client reports failure,
        // yet the reader still gets that chunk.
        sent += chunk.size();
    }
    EXPECT_EQ(sesn_.Clients()->ClientCount(), 1u) << "the stalled client must be dropped";
    ASSERT_TRUE(sesn_.TxDlt(bytes("after")).Ok());
    sent += 5;
    EXPECT_TRUE(Eventually([&] { return received.load() == sent; }, kBound,
                           "every byte at the reader", 10ms));
    // Shutting down (not closing) wakes the drain thread's blocked read.
    asio::error_code ignored;
    reader.shutdown(tcp::socket::shutdown_both, ignored);
}

TEST_F(TcpSesnTest, WhatAClientSendsIsOnlyShownOnTheConsole) {
    auto c = connect();
    ASSERT_TRUE(Eventually([&] { return sesn_.Clients()->ClientCount() == 1; }, kBound,
                           "the client", 10ms));
    // The client's local endpoint is the remote endpoint the listener sees, and so its key in the
    // client list.
    const std::string address = "127.0.0.1:" + std::to_string(c.local_endpoint().port());
    asio::write(c, asio::buffer(std::string("hello")));
    EXPECT_TRUE(Eventually(
        [&] {
            return console().find("接收到客户端 " + address + " 数据: hello\n") !=
                   std::string::npos;
        },
        kBound, "the console line", 10ms));
    c.close();
    EXPECT_TRUE(Eventually([&] { return sesn_.Clients()->ClientCount() == 0; }, kBound,
                           "the removal", 10ms));
    // No second wait is needed: RemoveClient prints this line before it releases the lock that
    // ClientCount takes, so a count of 0 means the line is out.
    EXPECT_NE(console().find("客户端 " + address + " 已断开连接.\n"), std::string::npos)
        << console();
}

TEST_F(TcpSesnTest, OpenAndCloseRefuseTheWrongState) {
    auto again = sesn_.Open();
    ASSERT_FALSE(again.Ok());
    EXPECT_EQ(again.Err().Text(), "Attempt to open an already-open TCP session");
    ASSERT_TRUE(sesn_.Close().Ok());
    EXPECT_FALSE(sesn_.IsOpen());
    auto closed = sesn_.Close();
    ASSERT_FALSE(closed.Ok());
    EXPECT_EQ(closed.Err().Text(), "Attempt to close an unopened UDP session");
    // With no manager held, TxDlt gives the same error as with an empty client list.
    EXPECT_EQ(sesn_.TxDlt(bytes("x")).Err().Text(), "Tcp Clients is 0");
}

TEST(TcpListenTest, PortInUseIsReported) {
    auto first =
        ClientManager::Listen(ListenOptions{.host = "127.0.0.1", .port = 0, .writeBound = 100ms});
    ASSERT_TRUE(first.Ok());
    // The first manager is still alive here and keeps its port bound.
    auto second = ClientManager::Listen(
        ListenOptions{.host = "127.0.0.1", .port = (*first)->Port(), .writeBound = 100ms});
    ASSERT_FALSE(second.Ok());
    EXPECT_TRUE(second.Err().Text().starts_with("Listen err: ")) << second.Err().Text();
}

}  // namespace
}  // namespace nmtcp
