#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "common/Result.h"
#include "platform/PortList.h"
#include "platform/SerialPort.h"

namespace commInterface {

/// Port parameters; only Name takes part in opening (always 115200 8N1).
struct Serial2InterfaceParam {
    std::string Name;
    std::string BaudRate;
    std::string DataBits;
    std::string StopBits;
    std::string Parity;
    std::string Timeout;
    std::string Interval;
};

/// Opens a named port at a baud rate (the system's opener unless a test supplies its own).
using PortOpener = std::function<common::Result<std::unique_ptr<platform::SerialPort>>(
    const std::string& name, int baud)>;

/// The raw serial helper: owns one serial port by name, separate from the serial transport
/// that carries the device traffic. Lists all serial ports of the PC, picks a default one,
/// opens and closes it and writes and reads raw bytes.
///
/// Threads: Open and Close exclude each other through `mu_`; WriteData, ReadData and IsOpen
/// may run beside them and tolerate the port going away (they then fail as a closed port).
class CommunicationSerial2Template {
public:
    /// Result of Open and Close: the outcome and an error text ("" for none).
    struct Outcome {
        bool ok = false;
        std::string error;
    };

    CommunicationSerial2Template(std::string name, std::string type, Serial2InterfaceParam param,
                                 std::shared_ptr<platform::PortLister> lister =
                                     std::make_shared<platform::SystemPortLister>(),
                                 PortOpener opener = platform::OpenSerialPort);

    /// Names of all serial ports (USB or not), in the platform's order; never fails.
    common::Result<std::vector<std::string>> GetPortList();
    /// Errors: "Get Port list fail", "No found valid Ports".
    common::Status SetDefaultPortName();
    common::Status SetPortName(const std::string& name);
    common::Result<std::string> GetPortName() const;
    /// The port to open: `name` when listed, else the first listed port.
    common::Result<std::string> checkPort(const std::string& name);

    bool IsOpen() const;
    Outcome Open();
    Outcome Close();
    int WriteData(std::span<const std::uint8_t> bytes);
    int ReadData(std::span<std::uint8_t> buffer);

    std::string GetName() const { return Name; }
    std::string GetTimeOut() const;
    std::string GetInterval() const;

    const std::string Name;
    const std::string Type;
    std::string BaudRate;

private:
    std::shared_ptr<platform::SerialPort> port() const;
    std::string portName() const;

    std::shared_ptr<platform::PortLister> lister_;
    PortOpener opener_;

    std::mutex mu_;  // held by Open and Close
    mutable std::mutex stateMu_;
    Serial2InterfaceParam Param;                 // guarded by stateMu_
    std::shared_ptr<platform::SerialPort> Port;  // guarded by stateMu_
    std::vector<std::string> Ports;              // guarded by stateMu_
};

}  // namespace commInterface
