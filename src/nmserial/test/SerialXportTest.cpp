/*
 * Runs the transport and its sessions over a pseudo terminal: the transport opens the slave side
 * as its port, and the test plays the device at the master side. Requests run on a second thread,
 * so the test thread can read them and answer with the sequence number taken from byte 6. The
 * captured console text shows whether a message reached a request dispatcher. Sending order
 * matters, because a later answer serves as proof that earlier frames have been handled. The port
 * list test and the read error test use a fixed lister or a scripted port instead of the terminal.
 */
#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include <future>
#include <sstream>
#include <thread>

#include "FakePort.h"
#include "common/ConsoleCapture.h"
#include "nmp/Codec.h"
#include "nmp/Records.h"
#include "nmserial/FrameReader.h"
#include "nmserial/SerialSesn.h"
#include "nmserial/SerialXport.h"
#include "nmxutil/Console.h"
#include "nmxutil/Errors.h"
#include "nmxutil/Log.h"
#include "platform/PseudoTerminal.h"

namespace nmserial {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

/// The device side's view of the master: a read that finds nothing for 5 s fails instead of
/// waiting on, so a missing request fails the test instead of hanging it.
class BoundedPort : public platform::SerialPort {
public:
    explicit BoundedPort(platform::SerialPort& p) : p_(p) {}
    common::Result<std::size_t> Read(std::span<std::uint8_t> buf,
                                     std::chrono::milliseconds) override {
        // The caller's timeout is replaced by 5 s. Running out shows as a successful read of 0
        // bytes; turned into an Io error it stays with the FrameReader, so later reads by the
        // device fail at once as well.
        auto n = p_.Read(buf, 5s);
        if (n.Ok() && *n == 0) return common::Error(common::ErrorKind::Io, "nothing arrived");
        return n;
    }
    common::Status Write(std::span<const std::uint8_t> d, std::chrono::milliseconds t) override {
        return p_.Write(d, t);
    }
    common::Status Close() override { return p_.Close(); }
    const std::string& Name() const override { return p_.Name(); }

private:
    platform::SerialPort& p_;
};

template <class Rec>
Bytes encode(Rec& rec, std::uint8_t op, std::uint8_t seq) {
    // The length is passed as 0 and is filled in before the bytes go out: the version request in
    // the last test shows 01 00 in that place.
    rec.SetHdr(nmp::NmpHdr{op, 0, 0, Rec::kGroup, seq, Rec::kId});
    auto msg = rec.Msg();
    auto b = nmp::EncodeNmpPlain(msg);
    EXPECT_TRUE(b.Ok());
    return b.Ok() ? *b : Bytes{};
}

Bytes versionRsp(std::uint8_t seq) {
    nmp::VersionReadRsp rsp;
    rsp.Version = "AMP01";
    return encode(rsp, 1, seq);
}

Bytes logFrame(std::string_view text) {
    // Eight header bytes, six zero bytes, then the text, which is what RxDlt returns. The length
    // field counts all that follows the header, 6 + 5 = 11 for "hello", and only its low byte is
    // set, so the text may have at most 249 bytes.
    Bytes m(14 + text.size(), 0);
    const std::uint8_t head[] = {2, 0, static_cast<std::uint8_t>(6 + text.size()), 0, 67, 0, 9, 0};
    std::copy(std::begin(head), std::end(head), m.begin());
    std::copy(text.begin(), text.end(), m.begin() + 14);
    return m;
}

platform::PortInfo usb(std::string name, int vid = 0, int pid = 0) {
    platform::PortInfo p;
    p.Name = std::move(name);
    p.IsUSB = true;
    p.VID = vid;
    p.PID = pid;
    return p;
}

platform::PortInfo native(std::string name) {
    platform::PortInfo p;
    p.Name = std::move(name);
    return p;
}

class SerialXportTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto pty = platform::PseudoTerminal::Open();
        ASSERT_TRUE(pty.Ok());
        pty_ = std::move(pty).Value();
        device_ = std::make_unique<BoundedPort>(pty_->Master());
        deviceRx_ = std::make_unique<FrameReader>(*device_);
        XportCfg cfg;
        cfg.DevPath = pty_->SlavePath();
        // Bounds the wait of RxDlt, so that a test expecting no log frame goes on after 200 ms and
        // not after the default 10 s.
        cfg.DltTimeout = 200ms;
        // The empty port list keeps the ports of the machine out of the tests; the opener stays
        // the system's, so the slave is really opened.
        sx_ = std::make_shared<SerialXport>(
            cfg, std::make_shared<platform::FixedPortLister>(platform::PortListing{}));
    }
    // Ends the receive task before the members it works with go away, also when a test broke off
    // early; a second Stop does nothing.
    void TearDown() override { (void)sx_->Stop(); }

    sesn::SesnPtr session(mgmt::MgmtProto proto, bool open = true) {
        auto s = sx_->BuildSesn(sesn::SesnCfg{proto});
        EXPECT_TRUE(s.Ok());
        if (open) {
            EXPECT_TRUE((*s)->Open().Ok());
        }
        return *s;
    }

    /// The next request as the device reads it.
    Bytes deviceReads() {
        auto m = deviceRx_->Rx();
        EXPECT_TRUE(m.Ok()) << m.Err().Text();
        return m.Ok() ? *m : Bytes{};
    }
    void deviceSends(const Bytes& msg) {
        auto st = WriteFrame(
            msg, [&](std::span<const std::uint8_t> b) { return pty_->Master().Write(b); },
            [](auto) {}, 0ms);
        ASSERT_TRUE(st.Ok());
    }

    /// Runs a version request on `s` on another thread.
    std::future<common::Result<nmp::NmpRspPtr>> request(sesn::SesnPtr s,
                                                        std::chrono::milliseconds timeout) {
        // The record and the session are captured by value and so live as long as the thread needs
        // them. The future of std::async waits in its destructor, so a test that breaks off still
        // waits for the request to end.
        auto req = std::make_shared<nmp::VersionReadReq>();
        nmp::fillNmpReq(*req, 0, 1, 0);
        return std::async(std::launch::async, [s, req, timeout] {
            auto msg = req->Msg();
            return s->TxRxMgmt(msg, timeout);
        });
    }

    // The order of the members matters, as they are destroyed in reverse: the transport goes
    // first, then the reader, then the bounded port it reads, then the terminal whose master that
    // port refers to.
    common::ConsoleCapture console_;
    std::unique_ptr<platform::PseudoTerminal> pty_;
    std::unique_ptr<BoundedPort> device_;
    std::unique_ptr<FrameReader> deviceRx_;
    std::shared_ptr<SerialXport> sx_;
};

TEST_F(SerialXportTest, StartStopAndReleaseFollowThePortState) {
    const std::string slave = pty_->SlavePath();
    EXPECT_TRUE(sx_->Stop().Ok()) << "stopping a transport never started";
    EXPECT_EQ(sx_->ReleasePort().Err().Text(), "Port is not open");

    sx_->SetPort("/dev/ovra-no-such-port");
    auto missing = sx_->Start();
    ASSERT_FALSE(missing.Ok());
    EXPECT_EQ(missing.Err().Text(), "Serial port not found");
    EXPECT_FALSE(sx_->IsStart());

    sx_->SetPort(slave);
    EXPECT_EQ(sx_->GetPort(), slave);
    ASSERT_TRUE(sx_->Start().Ok());
    EXPECT_TRUE(sx_->IsStart());
    EXPECT_EQ(sx_->Start().Err().Text(), "Already started");

    ASSERT_TRUE(sx_->ReleasePort().Ok());
    EXPECT_FALSE(sx_->IsStart());
    // ReleasePort does not wait for the old receive task, so this Start may come while it is still
    // ending. The exchange below shows that the new task reads the reopened port.
    ASSERT_TRUE(sx_->Start().Ok()) << "the released port can be opened again";

    auto s = session(mgmt::MgmtProto::Nmp);
    auto f = request(s, 2s);
    auto req = deviceReads();
    ASSERT_GE(req.size(), 8u);
    deviceSends(versionRsp(req[6]));
    EXPECT_TRUE(f.get().Ok());
}

TEST_F(SerialXportTest, SessionStateErrors) {
    auto closedReq = session(mgmt::MgmtProto::Nmp, false);
    auto openReq = session(mgmt::MgmtProto::Nmp);
    auto unregisteredLog = session(mgmt::MgmtProto::CoapServer);
    nmp::VersionReadReq rec;
    nmp::fillNmpReq(rec, 0, 1, 0);
    auto msg = rec.Msg();

    struct Case {
        const char* what;
        common::Error err;
        std::string text;
        common::ErrorKind kind;
    };
    // The calls run while the array is built, in the order listed. The transport is never started,
    // so the last request passes the session checks and fails only in Tx for want of a port.
    const Case cases[] = {
        {"request on a closed session", closedReq->TxRxMgmt(msg, 10ms).Err(),
         nmxutil::kSesnTxClosed, common::ErrorKind::SesnClosed},
        {"log wait on a closed session", closedReq->RxDlt().Err(), nmxutil::kSesnListenClosed,
         common::ErrorKind::SesnClosed},
        {"closing a closed session", closedReq->Close().Err(), nmxutil::kSesnCloseUnopened,
         common::ErrorKind::SesnClosed},
        {"opening an open session", openReq->Open().Err(), nmxutil::kSesnAlreadyOpen,
         common::ErrorKind::SesnAlreadyOpen},
        {"log wait on a request session", openReq->RxDlt().Err(), "Invalid operation for nmp",
         common::ErrorKind::Generic},
        {"log wait on an unregistered log session", unregisteredLog->RxDlt().Err(),
         "Invalid operation", common::ErrorKind::Generic},
        {"request before the transport started", openReq->TxRxMgmt(msg, 1s).Err(),
         "sx port is nil\r\n", common::ErrorKind::Xport},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.err.Text(), c.text) << c.what;
        EXPECT_EQ(c.err.Kind(), c.kind) << c.what;
    }
}

TEST_F(SerialXportTest, MessagesAreRoutedByGroupAndByTheRequestInFlight) {
    ASSERT_TRUE(sx_->Start().Ok());
    auto req = session(mgmt::MgmtProto::Nmp);

    // No log session yet: a log frame during a request goes to the request session, whose
    // dispatcher drops it; so does a 4-byte message. The response still arrives.
    auto f = request(req, 2s);
    auto sent = deviceReads();
    deviceSends(logFrame("early"));
    deviceSends(Bytes{3, 0, 0, 0});
    deviceSends(versionRsp(sent[6]));
    auto r = f.get();
    ASSERT_TRUE(r.Ok()) << r.Err().Text();
    EXPECT_EQ(r.Value()->Hdr().Seq, sent[6]);
    // The response was sent last, so with it back the two messages before it have been dispatched.
    // Take also empties the capture, which the check for a missing dispatch further down relies
    // on.
    const std::string dispatched = console_.Take();
    EXPECT_NE(dispatched.find("nmp dispatch: [2 0 11 0 67 0"), std::string::npos)
        << "the log frame did not reach the request session";
    EXPECT_NE(dispatched.find("nmp dispatch: [3 0 0 0]"), std::string::npos)
        << "the 4-byte message did not reach the request session";

    // With a log session registered, log frames go there; a short message never does.
    auto log = session(mgmt::MgmtProto::CoapServer);
    log->RxDltSesn();
    deviceSends(Bytes{3, 0, 0, 0});
    deviceSends(logFrame("hello"));
    deviceSends(versionRsp(static_cast<std::uint8_t>(sent[6] + 1)));  // nobody waits for it
    auto payload = log->RxDlt();
    ASSERT_TRUE(payload.Ok()) << payload.Err().Text();
    EXPECT_EQ(std::string(payload->begin(), payload->end()), "hello");
    // The log frame was the only one of the three meant for this session. This wait runs into the
    // 200 ms limit, which also gives the receive task time to handle the last response.
    auto none = log->RxDlt();
    ASSERT_FALSE(none.Ok());
    EXPECT_TRUE(none.Err().IsTimeout()) << none.Err().Text();
    EXPECT_EQ(console_.Take().find("nmp dispatch"), std::string::npos)
        << "a message with no request in flight reached a dispatcher";
    EXPECT_TRUE(log->Close().Ok());
}

TEST_F(SerialXportTest, SecondSessionIsBusyAndClosingEndsTheWaitByTimeout) {
    ASSERT_TRUE(sx_->Start().Ok());
    auto a = session(mgmt::MgmtProto::Nmp);
    auto b = session(mgmt::MgmtProto::Nmp);
    auto f = request(a, 300ms);
    auto sent = deviceReads();  // a's request is on the line: a holds the response slot

    nmp::VersionReadReq rec;
    nmp::fillNmpReq(rec, 0, 1, 0);
    auto msg = rec.Msg();
    auto busy = b->TxRxMgmt(msg, 100ms);
    ASSERT_FALSE(busy.Ok());
    EXPECT_EQ(busy.Err().Text(), "Transport busy");

    // Closing empties the slot but does not wake the waiting request, which ends by its own 300
    // ms.
    ASSERT_TRUE(a->Close().Ok());
    EXPECT_NE(console_.Take().find("Close rspSesn !!!"), std::string::npos);
    deviceSends(versionRsp(sent[6]));  // too late: the session is gone
    auto r = f.get();
    ASSERT_FALSE(r.Ok());
    EXPECT_TRUE(r.Err().IsTimeout());
    EXPECT_EQ(a->Close().Err().Text(), nmxutil::kSesnCloseUnopened);

    // The slot is free again for the other session.
    auto g = request(b, 2s);
    auto next = deviceReads();
    deviceSends(versionRsp(next[6]));
    EXPECT_TRUE(g.get().Ok());
}

TEST_F(SerialXportTest, PortListHoldsOnlyUsbPorts) {
    struct Case {
        const char* what;
        platform::PortListing listing;
        std::vector<std::string> want;
        std::vector<std::string> consoleHas;
        // The text is printed with a line end when the enumeration is empty and without one when
        // no USB port is left over; with no ports at all both appear, which is why the built-in
        // case has false here.
        bool noPortsLine;  // "No serial ports found!" with a line end
    };
    const Case cases[] = {
        {"adapter and built-in port",
         {{native("/dev/ttyS0"), usb("/dev/ttyUSB0", 0x403, 0x6001)}, {}},
         {"/dev/ttyUSB0"},
         {"the port detail [{Name:/dev/ttyS0 IsUSB:false", "VID:403 PID:6001"},
         false},
        {"two adapters keep their order",
         {{usb("/dev/ttyUSB1"), usb("/dev/ttyACM0")}, {}},
         {"/dev/ttyUSB1", "/dev/ttyACM0"},
         {},
         false},
        {"built-in only", {{native("/dev/ttyS0")}, {}}, {}, {"No serial ports found!"}, false},
        {"no ports", {}, {}, {"No serial ports found!\nNo serial ports found!"}, true},
        {"enumeration failed half-way",
         {{usb("/dev/ttyUSB0")}, common::Error(common::ErrorKind::Io, "boom")},
         {"/dev/ttyUSB0"},
         {"Get Ports List fail boom\r\n"},
         false},
    };
    for (const auto& c : cases) {
        auto sx = std::make_shared<SerialXport>(
            XportCfg{}, std::make_shared<platform::FixedPortLister>(c.listing));
        // Drops what was printed earlier, so the checks see this case alone.
        console_.Take();
        EXPECT_EQ(sx->GetPortList(), c.want) << c.what;
        const std::string text = console_.Take();
        for (const auto& s : c.consoleHas) EXPECT_NE(text.find(s), std::string::npos) << c.what;
        EXPECT_EQ(text.find("No serial ports found!\n") != std::string::npos, c.noPortsLine)
            << c.what;
    }
}

TEST(SerialXportErrorTest, PersistentReadErrorRestsTheReceiveTask) {
    auto port = std::make_unique<testing::FakePort>();
    auto* fake = port.get();
    fake->endError = common::Error(common::ErrorKind::Io, "read: Input/output error");
    XportCfg cfg;
    // So long that a second read can only mean a missing rest, and that Stop would hang here if it
    // waited the rest out.
    cfg.ErrorPause = std::chrono::hours(1);
    // The opener gives the port away by moving it out, so it has a port for one Start only. The
    // raw pointer fake stays usable while the transport holds the port and is not touched after
    // Stop.
    auto sx = std::make_shared<SerialXport>(
        cfg, std::make_shared<platform::FixedPortLister>(platform::PortListing{}),
        [&port](const std::string&, int) -> common::Result<std::unique_ptr<platform::SerialPort>> {
            return std::unique_ptr<platform::SerialPort>(std::move(port));
        });
    ASSERT_TRUE(sx->Start().Ok());
    for (int i = 0; i < 500 && fake->reads == 0; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_EQ(fake->reads, 1);
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(fake->reads, 1) << "the receive task read the failed port again without resting";
    EXPECT_TRUE(sx->Stop().Ok()) << "Stop must cut the rest short";
}

TEST_F(SerialXportTest, PasswordDataNeverReachesTheDebugLog) {
    std::ostringstream out;
    auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(out);
    auto& log = nmxutil::Log();
    // The list of sinks has no lock, so it is changed only while no receive task runs: before
    // Start and after Stop. The logger is shared by the process, hence the level is put back at
    // the end.
    log.sinks().push_back(sink);
    const auto level = log.level();
    log.set_level(spdlog::level::debug);

    ASSERT_TRUE(sx_->Start().Ok());
    auto s = session(mgmt::MgmtProto::Nmp);
    nmp::PasswordWriteReq pw;
    pw.Data = Bytes{'h', 'u', 'n', 't', 'e', 'r', '2', '!'};
    auto secret = encode(pw, 2, 5);
    nmp::VersionReadReq ver;
    auto plain = encode(ver, 0, 6);
    EXPECT_TRUE(sx_->Tx(secret).Ok());
    EXPECT_TRUE(sx_->Tx(plain).Ok());
    (void)deviceReads();
    (void)deviceReads();
    deviceSends(secret);  // as if it came back: the receive side logs it too
    // A completed exchange proves that the receive task has read past the line above.
    auto f = request(s, 2s);
    auto sent = deviceReads();
    deviceSends(versionRsp(sent[6]));
    ASSERT_TRUE(f.get().Ok());
    ASSERT_TRUE(s->Close().Ok());
    ASSERT_TRUE(sx_->Stop().Ok());  // no thread logs while the sink is taken away

    log.set_level(level);
    log.sinks().pop_back();
    const std::string text = out.str();
    EXPECT_EQ(text.find("hunter2"), std::string::npos);
    // The hex form of "hunt", the first four bytes: dumps show bytes in hex, so a search for the
    // plain text is not enough.
    EXPECT_EQ(text.find("68 75 6e 74"), std::string::npos);
    EXPECT_NE(text.find("Base64 encoding request:\n<redacted>"), std::string::npos);
    EXPECT_NE(text.find("Rx serial:\n<redacted>"), std::string::npos);
    EXPECT_NE(text.find("Base64 encoding request:\n00000000  00 00 01 00 01 00 06 00"),
              std::string::npos)
        << "other messages are dumped as they are";
}

}  // namespace
}  // namespace nmserial
