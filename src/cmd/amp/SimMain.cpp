// ovra-sim: the ovra service with a simulated amplifier as its only serial port, for trying the
// service and the GUI without hardware, on Linux and on Windows. The simulator runs inside the
// service on a serial line made in memory, port "SIM1": the service's link opens, reads, writes
// and closes it as a real port, through the same framing, sessions and time-outs.
//
// Reads the same two environment variables; OVRA_SIM_LOG_RATE sets the simulator's device log
// frames per second (default 1), OVRA_SIM_BOOT_LOADER=1 starts the simulated amplifier in its
// boot loader (as an update cut short leaves it) and OVRA_SIM_BOOT_IGNORES_VERSION=1 makes its
// boot loader ignore the version request. OVRA_SIM_PORT names the port of a simulator that runs
// as its own process (`ampsim` prints its pseudo-terminal): the service then lists that port and
// holds no simulator of its own, so that its memory and threads are its own alone.
#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>

#include "Startup.h"
#include "ampsim/Device.h"
#include "ampsim/Simulator.h"
#include "platform/Allocator.h"
#include "platform/MemorySerialLine.h"
#include "platform/ThreadStack.h"

namespace {

// How the simulated port shows in the port list and the console: nobody takes it for hardware.
constexpr const char* kSimPortName = "SIM1";
constexpr const char* kSimPortProduct = "Simulated amplifier";

bool on(const char* name) {
    const char* v = std::getenv(name);
    return v && std::string(v) == "1";
}

std::unique_ptr<ampsim::Simulator> startSimulator() {
    ampsim::SimOptions options;
    options.LogRate = 1;
    if (const char* rate = std::getenv("OVRA_SIM_LOG_RATE"); rate && *rate)
        options.LogRate = std::atof(rate);
    options.faults.BootLoaderIgnoresVersion = on("OVRA_SIM_BOOT_IGNORES_VERSION");
    auto device = std::make_unique<ampsim::Device>();
    if (on("OVRA_SIM_BOOT_LOADER"))
        device->WithState([](ampsim::DeviceState& st) { st.StartInBootLoader(); });
    return ampsim::Simulator::StartInMemory(options, std::move(device), kSimPortName);
}

}  // namespace

int main() {
    platform::SetUpAllocator();  // before anything else runs, above all before any thread
    platform::SetUpThreadStacks();
    auto signals = cmd::amp::NewSignalWatcher();  // before the simulator's threads exist

    platform::PortInfo port;
    port.IsUSB = true;  // the link lists USB ports only
    port.Product = kSimPortProduct;
    ::amp::AmpSettings settings;
    std::unique_ptr<ampsim::Simulator> inProcess;
    if (const char* path = std::getenv("OVRA_SIM_PORT"); path && *path) {
        port.Name = path;
        std::cout << "ovra-sim: simulated amplifier of another process on " << port.Name
                  << std::endl;
    } else {
        inProcess = startSimulator();
        port.Name = kSimPortName;
        // The link opens the simulator's line and nothing else: no hardware is ever touched.
        settings.portOpener = [line = inProcess->MemoryLine()](
                                  const std::string& name,
                                  int) -> common::Result<std::unique_ptr<platform::SerialPort>> {
            if (name != line->Name())
                return common::Error(common::ErrorKind::Io, std::string(platform::kPortNotFound));
            return line->OpenHostEnd();
        };
        std::cout << "ovra-sim: SIMULATED amplifier on port " << port.Name << " (" << port.Product
                  << ", a serial line in memory): no hardware is used" << std::endl;
    }

    settings.portLister =
        std::make_shared<platform::FixedPortLister>(platform::PortListing{{port}, std::nullopt});
    return cmd::amp::Run(std::move(settings), std::move(signals));
}
