/*
 * Exercises the raw serial helper without hardware: a fixed port listing and an opener that hands
 * out fake ports stand in for the system. Helper wires both into the object under test and logs
 * each name the opener receives, so the tests can tell which port was chosen and whether the
 * opener was reached at all. They cover port choice, repeated open and close, an empty listing,
 * and the counts returned by writes and reads.
 */
#include <gtest/gtest.h>

#include "commInterface/CommunicationSerial2Template.h"

namespace commInterface {
namespace {

// A port that records what it was opened as and fails its writes when told to.
class FakePort final : public platform::SerialPort {
public:
    explicit FakePort(std::string name, bool failWrites)
        : name_(std::move(name)), failWrites_(failWrites) {}
    common::Result<std::size_t> Read(std::span<std::uint8_t> buf,
                                     std::chrono::milliseconds) override {
        if (closed_) return common::Error(common::ErrorKind::Closed, "closed");
        // Stores one byte without looking at the size, so callers must pass a buffer of at least
        // one byte.
        buf[0] = 'x';
        return std::size_t{1};
    }
    common::Status Write(std::span<const std::uint8_t>, std::chrono::milliseconds) override {
        // The result depends on the flag alone, not on closed_, so only the helper's own check can
        // stop a write after a close.
        if (failWrites_) return common::Error(common::ErrorKind::Io, "write failed");
        return common::Ok();
    }
    common::Status Close() override {
        closed_ = true;
        return common::Ok();
    }
    const std::string& Name() const override { return name_; }

private:
    std::string name_;
    bool failWrites_;
    bool closed_ = false;
};

platform::PortListing listing(std::vector<std::string> names) {
    platform::PortListing l;
    for (auto& n : names) {
        platform::PortInfo info;
        info.Name = n;
        l.Ports.push_back(info);
    }
    return l;
}

// The opener records through the captured this; opened is declared before serial, so the list
// exists for as long as the opener does. The default name /dev/ttyUSB0 is not among the ports of
// the tests that list only COM3, so those open COM3 by fallback.
struct Helper {
    explicit Helper(std::vector<std::string> ports, std::string paramName = "/dev/ttyUSB0",
                    bool failWrites = false)
        : serial("asfasdf", "LocalSerial",
                 Serial2InterfaceParam{paramName, "115200", "8", "1", "N", "1", "10"},
                 std::make_shared<platform::FixedPortLister>(listing(std::move(ports))),
                 [this, failWrites](const std::string& name, int baud)
                     -> common::Result<std::unique_ptr<platform::SerialPort>> {
                     opened.push_back(name);
                     EXPECT_EQ(baud, 115200);
                     return std::unique_ptr<platform::SerialPort>(
                         std::make_unique<FakePort>(name, failWrites));
                 }) {}
    std::vector<std::string> opened;
    CommunicationSerial2Template serial;
};

TEST(CommunicationSerial2TemplateTest, OpenChoosesTheNamedPortOrTheFirstListed) {
    struct Case {
        std::string param;
        std::string want;
    } cases[] = {{"COM7", "COM7"}, {"/dev/ttyUSB0", "COM3"}, {"", "COM3"}};
    for (const auto& c : cases) {
        // A fresh helper per case gives Open a closed port and keeps opened to a single entry; a
        // reused one would answer "Opened" at once.
        Helper h({"COM3", "COM7"}, c.param);
        auto r = h.serial.Open();
        EXPECT_TRUE(r.ok) << c.param;
        EXPECT_EQ(r.error, "");
        EXPECT_EQ(h.opened, std::vector<std::string>{c.want});
        EXPECT_EQ(*h.serial.GetPortName(), c.want);
        EXPECT_TRUE(h.serial.IsOpen());
    }
}

TEST(CommunicationSerial2TemplateTest, OpenAndCloseTwice) {
    Helper h({"COM3"});
    ASSERT_TRUE(h.serial.Open().ok);
    auto again = h.serial.Open();
    EXPECT_TRUE(again.ok);
    // Repeated calls count as success; only the text tells them from the first call.
    EXPECT_EQ(again.error, "Opened");
    EXPECT_EQ(h.opened.size(), 1u) << "a second Open opens nothing";

    auto closed = h.serial.Close();
    EXPECT_TRUE(closed.ok);
    EXPECT_EQ(closed.error, "");
    auto closedAgain = h.serial.Close();
    EXPECT_TRUE(closedAgain.ok);
    EXPECT_EQ(closedAgain.error, "Closed");
}

TEST(CommunicationSerial2TemplateTest, NoPortsAtAll) {
    Helper h({});
    auto def = h.serial.SetDefaultPortName();
    ASSERT_FALSE(def.Ok());
    EXPECT_EQ(def.Err().Text(), "No found valid Ports");
    auto open = h.serial.Open();
    EXPECT_FALSE(open.ok);
    EXPECT_EQ(open.error, "Not find Valid port");
    EXPECT_TRUE(h.opened.empty());
}

TEST(CommunicationSerial2TemplateTest, DefaultPortIsTheFirstListed) {
    Helper h({"/dev/ttyACM0", "/dev/ttyS0"});
    ASSERT_TRUE(h.serial.SetDefaultPortName().Ok());
    EXPECT_EQ(*h.serial.GetPortName(), "/dev/ttyACM0");
}

TEST(CommunicationSerial2TemplateTest, WriteErrorClosesThePort) {
    Helper h({"COM3"}, "COM3", /*failWrites=*/true);
    const std::uint8_t data[] = {1, 2, 3};
    EXPECT_EQ(h.serial.WriteData(data), 0) << "closed before opening";
    ASSERT_TRUE(h.serial.Open().ok);
    EXPECT_EQ(h.serial.WriteData(data), 0);
    // The failed write has closed the port, so the write and read below return 0 from the helper's
    // missing-port check without reaching the fake.
    EXPECT_FALSE(h.serial.IsOpen());
    EXPECT_EQ(h.serial.WriteData(data), 0);
    std::uint8_t buf[4];
    EXPECT_EQ(h.serial.ReadData(buf), 0);
}

TEST(CommunicationSerial2TemplateTest, WritesAndReadsWhileOpen) {
    Helper h({"COM3"});
    ASSERT_TRUE(h.serial.Open().ok);
    const std::uint8_t data[] = {1, 2, 3};
    // The write count is the span size, 3; the read count further down is the one byte the fake
    // delivers, not the buffer's 4.
    EXPECT_EQ(h.serial.WriteData(data), 3);
    std::uint8_t buf[4];
    EXPECT_EQ(h.serial.ReadData(buf), 1);
}

}  // namespace
}  // namespace commInterface
