// The request bridge on arbitrary requests: the first byte is the command byte, the rest the
// request text, as the GUI sends them in SerialRead and SerialWrite. Each input goes through
// every entry of the bridge: AmpReadData and AmpWriteData with the whole request, and
// AmpReqRes with the text after the command byte (a bare JSON request routed by "module").
// The bridge's handler tables are filled by the device link object itself, so every handler
// registered there is reached by its command byte or module without naming it here.
//
// The link is closed and no port can be opened: a handler that needs the device runs its
// commands, which fail at once in the transport, and gives its failure reply.
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <ostream>
#include <streambuf>
#include <string>
#include <vector>

#include "amp/AmpInterfaceTemplate.h"
#include "common/Console.h"
#include "support/OfflineLink.h"

namespace {

// Swallows the device logger's console output.
amp::AmpInterfaceTemplate& bridge() {
    static amp::AmpInterfaceTemplate* amp = [] {
        common::SetConsoleSink([](std::string_view) {});
        const auto dir =
            std::filesystem::temp_directory_path() / ("bridge-fuzz-" + std::to_string(::getpid()));
        std::filesystem::create_directories(dir);
        amp::AmpSettings s = fuzzsupport::OfflineSettings(dir);
        auto* a = new amp::AmpInterfaceTemplate(std::move(s));  // lives as long as the process
        (void)a->LoadConfig();
        return a;
    }();
    return *amp;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    amp::AmpInterfaceTemplate& amp = bridge();
    const std::vector<std::uint8_t> request(data, data + size);
    (void)amp.AmpReadData(request);
    (void)amp.AmpWriteData(request);
    if (size > 1) (void)amp.AmpReqRes(std::string(data + 1, data + size));
    return 0;
}
