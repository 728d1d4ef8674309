// ovra-sim: the ovra service with a simulated amplifier on a pseudo-terminal as its only serial
// port, for trying the service and the GUI without hardware. Reads the same two environment
// variables; OVRA_SIM_LOG_RATE sets the simulator's device log frames per second (default 1),
// OVRA_SIM_BOOT_LOADER=1 starts the simulated amplifier in its boot loader (as an update cut
// short leaves it) and OVRA_SIM_BOOT_IGNORES_VERSION=1 makes its boot loader ignore the version
// request.
#include <cstdlib>
#include <iostream>
#include <string>

#include "Startup.h"
#include "ampsim/Device.h"
#include "ampsim/Simulator.h"

int main() {
    auto signals = cmd::amp::NewSignalWatcher();  // before the simulator's threads exist

    ampsim::SimOptions options;
    options.LogRate = 1;
    if (const char* rate = std::getenv("OVRA_SIM_LOG_RATE"); rate && *rate)
        options.LogRate = std::atof(rate);

    auto on = [](const char* name) {
        const char* v = std::getenv(name);
        return v && std::string(v) == "1";
    };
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
    std::cout << "ovra-sim: simulated amplifier on " << (*sim)->SlavePath() << std::endl;

    platform::PortInfo port;
    port.Name = (*sim)->SlavePath();
    port.IsUSB = true;
    port.Product = "simulated amplifier";
    ::amp::AmpSettings settings;
    settings.portLister =
        std::make_shared<platform::FixedPortLister>(platform::PortListing{{port}, std::nullopt});
    return cmd::amp::Run(std::move(settings), std::move(signals));
}
