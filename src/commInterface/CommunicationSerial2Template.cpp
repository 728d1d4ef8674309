/*
 * Opens, closes, writes and reads one raw serial port, choosing it by matching the stored name
 * against a fresh listing. Open and Close run whole under mu_ and take stateMu_ inside it for
 * short field accesses, so the lock order is mu_ first, then stateMu_. Writing and reading start
 * without mu_ and work on their own shared_ptr copy from port(), which keeps the port object alive
 * when Close drops the member meanwhile.
 */
#include "commInterface/CommunicationSerial2Template.h"

#include <fmt/format.h>

#include <chrono>
#include <iostream>

#include "common/Console.h"
#include "common/LocalTime.h"

namespace commInterface {
namespace {

constexpr int kBaud = 115200;
// A single raw read waits at most this long, so that a caller never blocks without bound.
constexpr std::chrono::milliseconds kReadWait{1000};

std::string bracketList(const std::vector<std::string>& names) {
    return fmt::format("[{}]", fmt::join(names, " "));
}

}  // namespace

CommunicationSerial2Template::CommunicationSerial2Template(
    std::string name, std::string type, Serial2InterfaceParam param,
    std::shared_ptr<platform::PortLister> lister, PortOpener opener)
    : Name(std::move(name)),
      Type(std::move(type)),
      lister_(std::move(lister)),
      opener_(std::move(opener)),
      Param(std::move(param)) {}

common::Result<std::vector<std::string>> CommunicationSerial2Template::GetPortList() {
    // A listing error is only printed and then becomes an empty list, so the result is Ok even
    // then; callers learn of it through their empty check, as "No found valid Ports".
    platform::PortListing listing = lister_->List();
    if (listing.Err) {
        common::ConsolePrint("Get Ports List fail " + listing.Err->Text() + "\r\n");
        listing.Ports.clear();
    }
    std::vector<std::string> names;
    for (const auto& port : listing.Ports) names.push_back(port.Name);
    if (names.empty()) common::ConsolePrint("No serial ports found!\nNo serial ports found!");
    std::lock_guard lk(stateMu_);
    Ports = names;
    return names;
}

common::Status CommunicationSerial2Template::SetDefaultPortName() {
    // GetPortList locks stateMu_ itself and the mutex is not recursive, so it has to return before
    // the lock below is taken.
    auto ports = GetPortList();
    if (!ports.Ok()) return common::Error("Get Port list fail");
    if (ports->empty()) return common::Error("No found valid Ports");
    std::lock_guard lk(stateMu_);
    Param.Name = ports->front();
    return common::Ok();
}

common::Status CommunicationSerial2Template::SetPortName(const std::string& name) {
    std::lock_guard lk(stateMu_);
    Param.Name = name;
    return common::Ok();
}

common::Result<std::string> CommunicationSerial2Template::GetPortName() const { return portName(); }

common::Result<std::string> CommunicationSerial2Template::checkPort(const std::string& name) {
    common::ConsolePrint("check Port\n");
    auto ports = GetPortList();
    if (!ports.Ok()) return common::Error("Get Port list fail");
    if (ports->empty()) return common::Error("No found valid Ports");
    common::ConsolePrint("the checkport " + ports->front() + " " + bracketList(*ports) + "\n");
    // With COM3 and COM7 listed, COM7 yields COM7, while /dev/ttyUSB0 or an empty name falls back
    // to COM3.
    for (const auto& p : *ports)
        if (p == name) return p;
    return ports->front();
}

bool CommunicationSerial2Template::IsOpen() const { return port() != nullptr; }

CommunicationSerial2Template::Outcome CommunicationSerial2Template::Open() {
    std::lock_guard lk(mu_);
    if (IsOpen()) {
        common::ConsolePrint("Serial has been opened");
        return {true, "Opened"};
    }
    common::ConsolePrint("check port");
    auto chosen = checkPort(portName());
    if (!chosen.Ok()) {
        common::ConsolePrint("invalid port ");
        return {false, "Not find Valid port"};
    }
    {
        // The chosen name replaces the configured one before the opener runs, so after a fallback
        // it stays stored even if opening fails, and the next Open looks for that name.
        std::lock_guard slk(stateMu_);
        Param.Name = *chosen;
    }
    auto opened = opener_(*chosen, kBaud);
    if (!opened.Ok()) {
        common::ConsolePrint("通信串口接口[" + *chosen + "]打开失败 " + opened.Err().Text() +
                             "\n\r");
        return {false, "OpenFail"};
    }
    {
        std::lock_guard slk(stateMu_);
        Port = std::shared_ptr<platform::SerialPort>(std::move(opened).Value());
    }
    common::ConsolePrint("通信串口接口[" + *chosen + "]打开成功\n\r");
    return {true, ""};
}

CommunicationSerial2Template::Outcome CommunicationSerial2Template::Close() {
    std::lock_guard lk(mu_);
    auto open = port();
    const std::string name = portName();
    if (!open) {
        common::ConsolePrint("通信串口接口[" + name + "] 文件句柄不存在");
        return {true, "Closed"};
    }
    // A failed close returns before Port is reset: IsOpen stays true and a later Close tries the
    // same object again.
    if (auto st = open->Close(); !st.Ok()) {
        common::ConsolePrint("通信串口接口[" + name + "]关闭失败 " + st.Err().Text());
        return {false, "CloseFail"};
    }
    {
        std::lock_guard slk(stateMu_);
        Port.reset();
    }
    common::ConsolePrint("通信串口接口[" + name + "]关闭成功");
    return {true, ""};
}

int CommunicationSerial2Template::WriteData(std::span<const std::uint8_t> bytes) {
    auto open = port();
    if (!open) {
        common::ConsolePrint("通信串口接口[" + portName() + "] 文件句柄不存在");
        return 0;
    }
    auto st = open->Write(bytes);
    // Success returns the full span size, as Write reports no partial count. Failure closes the
    // port, so the caller must Open it again before the next write; Close takes mu_, so this
    // method must not be called with mu_ held.
    if (st.Ok()) return static_cast<int>(bytes.size());
    (void)Close();
    common::ConsolePrint("Serial Write Error 0 " + st.Err().Text() + "\n");
    std::cerr << common::LocalDateTime() << " " << st.Err().Text() << std::endl;
    return 0;
}

int CommunicationSerial2Template::ReadData(std::span<std::uint8_t> buffer) {
    auto open = port();
    if (!open) return 0;
    auto n = open->Read(buffer, kReadWait);
    // Zero stands for a failed read as well as for a closed port; unlike a failed write, a read
    // error leaves the port open.
    return n.Ok() ? static_cast<int>(*n) : 0;
}

std::string CommunicationSerial2Template::GetTimeOut() const {
    std::lock_guard lk(stateMu_);
    return Param.Timeout;
}

std::string CommunicationSerial2Template::GetInterval() const {
    std::lock_guard lk(stateMu_);
    return Param.Interval;
}

std::shared_ptr<platform::SerialPort> CommunicationSerial2Template::port() const {
    std::lock_guard lk(stateMu_);
    return Port;
}

std::string CommunicationSerial2Template::portName() const {
    std::lock_guard lk(stateMu_);
    return Param.Name;
}

}  // namespace commInterface
