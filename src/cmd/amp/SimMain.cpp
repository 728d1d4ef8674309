// ovra-sim: the ovra service with a simulated amplifier on a pseudo-terminal as its only serial
// port, for trying the service and the GUI without hardware. Reads the same two environment
// variables; OVRA_SIM_LOG_RATE sets the simulator's device log frames per second (default 1),
// OVRA_SIM_BOOT_LOADER=1 starts the simulated amplifier in its boot loader (as an update cut
// short leaves it) and OVRA_SIM_BOOT_IGNORES_VERSION=1 makes its boot loader ignore the version
// request. OVRA_SIM_PORT names the port of a simulator that runs as its own process (`ampsim`
// prints it): the service then lists that port and holds no simulator of its own, so that its
// memory and threads are its own alone.
#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>

#include "Startup.h"
#include "ampsim/Device.h"
#include "ampsim/Simulator.h"
#include "platform/Allocator.h"
#include "platform/ThreadStack.h"

namespace {

bool on(const char* name) {
    const char* v = std::getenv(name);
    return v && std::string(v) == "1";
}

}  // namespace

int main() {
    platform::SetUpAllocator();  // before anything else runs, above all before any thread
    platform::SetUpThreadStacks();
    auto signals = cmd::amp::NewSignalWatcher();  // before the simulator's threads exist

    platform::PortInfo port;
    port.IsUSB = true;
    port.Product = "simulated amplifier";
    std::unique_ptr<ampsim::Simulator> inProcess;
    if (const char* path = std::getenv("OVRA_SIM_PORT"); path && *path) {
        port.Name = path;
        std::cout << "ovra-sim: simulated amplifier of another process on " << port.Name
                  << std::endl;
    } else {
        ampsim::SimOptions options;
        options.LogRate = 1;
        if (const char* rate = std::getenv("OVRA_SIM_LOG_RATE"); rate && *rate)
            options.LogRate = std::atof(rate);
        options.faults.BootLoaderIgnoresVersion = on("OVRA_SIM_BOOT_IGNORES_VERSION");
        auto device = std::make_unique<ampsim::Device>();
        if (on("OVRA_SIM_BOOT_LOADER"))
            device->WithState([](ampsim::DeviceState& st) { st.StartInBootLoader(); });
        auto sim = ampsim::Simulator::Start(options, std::move(device));
        if (!sim.Ok()) {
            std::cerr << "ovra-sim: cannot start the simulated amplifier: " << sim.Err().Text()
                      << std::endl;
            return 1;
        }
        inProcess = std::move(*sim);
        port.Name = inProcess->SlavePath();
        std::cout << "ovra-sim: simulated amplifier on " << port.Name << std::endl;
    }

    ::amp::AmpSettings settings;
    settings.portLister =
        std::make_shared<platform::FixedPortLister>(platform::PortListing{{port}, std::nullopt});
    return cmd::amp::Run(std::move(settings), std::move(signals));
}
