#pragma once
// Settings for a device link object that a fuzzer drives without hardware or network peers:
// no serial port to find, no MQTT broker, the device log relay on a free loopback port, and
// every console line thrown away.
#include <filesystem>
#include <memory>
#include <ostream>
#include <streambuf>
#include <string>

#include "amp/AmpInterfaceTemplate.h"
#include "amp/AmpSettings.h"

namespace fuzzsupport {

inline std::ostream& NullStream() {
    struct NullBuf : std::streambuf {
        int_type overflow(int_type c) override { return traits_type::not_eof(c); }
        std::streamsize xsputn(const char*, std::streamsize n) override { return n; }
    };
    static NullBuf buf;
    static std::ostream out(&buf);
    return out;
}

inline amp::AmpSettings OfflineSettings(const std::filesystem::path& dir) {
    amp::AmpSettings s;
    s.logFile = dir / "swdl.log";
    s.console = &NullStream();
    s.mqttPort = 0;
    s.portLister = std::make_shared<platform::FixedPortLister>(platform::PortListing{});
    s.portOpener = [](const std::string&,
                      int) -> common::Result<std::unique_ptr<platform::SerialPort>> {
        return common::Error(common::ErrorKind::Io, "no port in the fuzzer");
    };
    s.dltListen.host = "127.0.0.1";
    s.dltListen.port = 0;
    return s;
}

}  // namespace fuzzsupport
