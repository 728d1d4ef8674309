// ovra-port: the ovra service with one named serial port as its only port, taken as an
// amplifier whatever its kind (a COM port that Wine maps to a pseudo-terminal is no USB
// device). For tests of a build whose service cannot find a USB adapter; the shipped service
// lists USB ports only.
#include <iostream>
#include <string>

#include "Startup.h"
#include "platform/Allocator.h"
#include "platform/ThreadStack.h"

int main(int argc, char** argv) {
    platform::SetUpAllocator();  // before anything else runs, above all before any thread
    platform::SetUpThreadStacks();
    if (argc != 2) {
        std::cerr << "usage: ovra-port PORT   (e.g. COM7 or /dev/pts/3)" << std::endl;
        return 2;
    }
    platform::PortInfo port;
    port.Name = argv[1];
    port.IsUSB = true;
    port.Product = "named port";
    ::amp::AmpSettings settings;
    settings.portLister =
        std::make_shared<platform::FixedPortLister>(platform::PortListing{{port}, std::nullopt});
    return cmd::amp::Run(std::move(settings));
}
