/*
 * Drives the service over gRPC against simulated amplifiers on pseudo-terminals and checks how the
 * serial link opens, closes, fails and comes back. A test opens the link, disturbs the simulator
 * or its port list, and then compares several views of the same state: the RPC reply, the status
 * text with rc 0 for an open link and 1 for a closed one, the transport flag, the console and the
 * requests the simulator recorded. The fixture shortens the device check, the watchdog and the log
 * reader's pause, which the unplug and reopen tests depend on to finish quickly.
 */
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <asio.hpp>
#include <thread>

#include "amp/bridge/CommandBytes.h"
#include "nmtcp/TcpSesn.h"
#include "testsupport/ServiceFixture.h"

namespace {
using namespace std::chrono_literals;
using google::protobuf::Empty;

using common_testing::Eventually;

// A second simulated amplifier, on a pseudo-terminal of its own.
std::unique_ptr<ampsim::Simulator> startSim() {
    ampsim::SimOptions options;
    options.LinePause = 1ms;
    auto sim = ampsim::Simulator::Start(options, std::make_unique<ampsim::Device>());
    EXPECT_TRUE(sim.Ok());
    return std::move(sim).Value();
}

// The service against the simulator with a quick watchdog, so that a lost amplifier is seen in
// a fraction of a second.
class LinkTest : public testsupport::ServiceFixture {
protected:
    // The unplug test has to see three failed checks in a row, so the check time and the pauses
    // between checks add up; these values keep the sum far below its 15 s limit.
    void Configure(amp::AmpSettings& settings) const override {
        settings.deviceCheckTimeout = 300ms;
        settings.watchdogPeriod = 200ms;
        settings.watchdogRetry = 100ms;
        settings.dltErrorPause = 50ms;
    }

    // The expectation covers the RPC only. Whether the link opened is in the returned status, so a
    // refused device is a normal result here that the caller checks. The stub is a parameter so
    // that a thread can use one of its own.
    ovra::SerialStatus open(ovra::Greeter::Stub& stub) {
        ovra::SerialStatus st;
        EXPECT_TRUE(stub.SerialOpen(Ctx().get(), Empty(), &st).ok());
        return st;
    }
    ovra::SerialStatus open() { return open(Stub()); }

    ovra::SerialStatus close() {
        ovra::SerialStatus st;
        EXPECT_TRUE(Stub().SerialClose(Ctx().get(), Empty(), &st).ok());
        return st;
    }

    std::string linkStatus(ovra::Greeter::Stub& stub) {
        ovra::SerialData req, res;
        // The request is the command byte alone, with no payload after it.
        req.set_data(std::string(1, static_cast<char>(amp::bridge::kLinkStatus)));
        EXPECT_TRUE(stub.SerialRead(Ctx().get(), req, &res).ok());
        return res.data();
    }
    std::string linkStatus() { return linkStatus(Stub()); }
};

TEST_F(LinkTest, OpenFindsTheAmplifierAndCloseClosesTheLink) {
    // The status can be asked before any open and then reports a closed link.
    EXPECT_EQ(linkStatus(), R"({"rc":1})");
    auto st = open();
    EXPECT_TRUE(st.status());
    EXPECT_EQ(st.error(), "");
    EXPECT_EQ(linkStatus(), R"({"rc":0})");

    ovra::SerialName name;
    ASSERT_TRUE(Stub().SerialGetName(Ctx().get(), Empty(), &name).ok());
    EXPECT_EQ(name.name(), Sim().SlavePath());
    EXPECT_NE(Console().find("version AMP01\r\n"), std::string::npos) << Console();

    // The count is taken just before the second open, so a repeated identity check would show up
    // as extra requests.
    const auto requestsBefore = Sim().Events().size();
    EXPECT_TRUE(open().status()) << "a second open on an open link succeeds at once";
    EXPECT_EQ(Sim().Events().size(), requestsBefore) << "without touching the device";

    EXPECT_TRUE(close().status());
    EXPECT_EQ(linkStatus(), R"({"rc":1})");
    // Asks the amplifier object itself, so a reply that merely claims the link is closed would not
    // be enough.
    EXPECT_FALSE(Amp().TransportOpen());
}

// The silent simulator is listed first, so the first open has to get past it to reach the one that
// answers. The second open must then start with the port that worked, although the list still
// names the silent one before it.
TEST_F(LinkTest, TheCachedPortIsTriedFirst) {
    auto empty = startSim();
    empty->SetFaults(ampsim::Faults{.Silent = true});
    ShowPorts({empty->SlavePath(), Sim().SlavePath()});
    ASSERT_TRUE(open().status());
    ASSERT_TRUE(close().status());

    // Both searches below must see the second open only; output left from the first one could name
    // the silent port and spoil the check that it was not tried.
    ClearConsole();
    ASSERT_TRUE(open().status());
    const std::string out = Console();
    const auto cached = out.find("set port:  " + Sim().SlavePath());
    ASSERT_NE(cached, std::string::npos) << out;
    EXPECT_EQ(out.find("set port:  " + empty->SlavePath()), std::string::npos)
        << "the cached port answered, so no other port is tried:\n"
        << out;
    EXPECT_NE(
        out.find("Get the Port list:[" + empty->SlavePath() + " " + Sim().SlavePath() + "]\n"),
        std::string::npos)
        << "the console shows the list as enumerated:\n"
        << out;
}

TEST_F(LinkTest, AWrongIdentityOrNoPortIsRefused) {
    Sim().SetFaults(ampsim::Faults{.WrongIdentity = true});
    auto st = open();
    EXPECT_FALSE(st.status());
    EXPECT_EQ(st.error(), "No find Device");
    EXPECT_FALSE(Amp().TransportOpen()) << "the transport is stopped after a refused device";
    EXPECT_NE(Console().find("the DeviceCheck " + Sim().SlavePath() + " error No find Device\r\n"),
              std::string::npos)
        << Console();

    // With no port at all the caller gets the same error text as for a device that fails its
    // identity check.
    ShowPorts({});
    st = open();
    EXPECT_FALSE(st.status());
    EXPECT_EQ(st.error(), "No find Device");
}

TEST_F(LinkTest, AnUnpluggedAmplifierIsDetectedAndTheLinkReopensLater) {
    ASSERT_TRUE(open().status());
    // The pseudo-terminal stays open and only the answers stop, so the loss can be noticed through
    // unanswered checks alone.
    Sim().SetFaults(ampsim::Faults{.Silent = true});
    ASSERT_TRUE(Eventually([&] { return linkStatus() == R"({"rc":1})"; }, 15s,
                           "the watchdog to close the link"));
    // One copy of the console is searched for all three lines, so their positions can be compared.
    // The counter starts at 0, which makes "times: 2" the third failure.
    const std::string out = Console();
    const auto e0 = out.find("Device check error times: 0\n");
    const auto e1 = out.find("Device check error times: 1\n");
    const auto e2 = out.find("Device check error times: 2\n");
    ASSERT_NE(e0, std::string::npos) << out;
    ASSERT_NE(e1, std::string::npos) << out;
    ASSERT_NE(e2, std::string::npos) << out;
    EXPECT_LT(e0, e1);
    EXPECT_LT(e1, e2);
    EXPECT_FALSE(Amp().TransportOpen());

    // An empty fault set lets the device answer again, and the open that follows is an explicit
    // call by the client.
    Sim().SetFaults(ampsim::Faults{});
    EXPECT_TRUE(open().status());
    EXPECT_EQ(linkStatus(), R"({"rc":0})");
}

TEST_F(LinkTest, DeviceLogReachesEveryTcpClientAcrossAReopen) {
    asio::io_context io;
    const auto relayPort = Amp().TcpSession()->Clients()->Port();
    auto connect = [&] {
        asio::ip::tcp::socket s(io);
        s.connect({asio::ip::make_address("127.0.0.1"), relayPort});
        return s;
    };
    auto a = connect();
    auto b = connect();
    // A connect can return before the service has accepted the socket. Without this wait a log
    // line could be sent while a client is not yet counted, and that client would miss it.
    ASSERT_TRUE(Eventually([&] { return Amp().TcpSession()->Clients()->ClientCount() == 2; }, 5s,
                           "two clients"));

    // Blocks until n bytes have arrived, so it does not matter whether the relay delivers the
    // lines in one piece or several.
    auto readExactly = [](asio::ip::tcp::socket& s, std::size_t n) {
        std::string out(n, '\0');
        asio::read(s, asio::buffer(out));
        return out;
    };

    ASSERT_TRUE(open().status());
    ASSERT_TRUE(Sim().SendLog("first line\n").Ok());
    ASSERT_TRUE(Sim().SendLog("second line\n").Ok());
    const std::string want = "first line\nsecond line\n";
    EXPECT_EQ(readExactly(a, want.size()), want);
    EXPECT_EQ(readExactly(b, want.size()), want);

    ASSERT_TRUE(close().status());
    EXPECT_EQ(Amp().TcpSession()->Clients()->ClientCount(), 2u)
        << "closing the link keeps the clients";
    ASSERT_TRUE(open().status());
    ASSERT_TRUE(Sim().SendLog("after reopen\n").Ok());
    // 13 is the length of the text with its newline. The sockets are those from before the close,
    // so a byte repeated from the first link would shift this read and fail it.
    EXPECT_EQ(readExactly(a, 13), "after reopen\n");
    EXPECT_EQ(readExactly(b, 13), "after reopen\n");
}

TEST_F(LinkTest, SeveralClientsOpenCloseAndAskAtOnce) {
    std::atomic<int> answered{0};
    std::vector<std::jthread> clients;
    // Thread 0 opens on rounds 0, 2 and 4, thread 1 closes once on round 3, and the other two only
    // ask. Either status is right at any moment, but each of the 4 * 6 = 24 questions must get one
    // of the two complete replies.
    for (int t = 0; t < 4; ++t)
        clients.emplace_back([&, t] {
            auto stub = NewStub();
            for (int i = 0; i < 6; ++i) {
                if (t == 0 && i % 2 == 0) open(*stub);
                if (t == 1 && i == 3) {
                    ovra::SerialStatus st;
                    (void)stub->SerialClose(Ctx().get(), Empty(), &st);
                }
                auto status = linkStatus(*stub);
                if (status == R"({"rc":0})" || status == R"({"rc":1})") ++answered;
            }
        });
    // Destroying a jthread joins it, so the counter is final when it is read below.
    clients.clear();
    EXPECT_EQ(answered.load(), 24);
    // The threads may have left the link open or closed; an open must succeed from both states.
    EXPECT_TRUE(open().status());
    EXPECT_EQ(linkStatus(), R"({"rc":0})");
}

}  // namespace
