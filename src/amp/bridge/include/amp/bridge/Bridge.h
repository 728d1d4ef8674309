#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/Result.h"

namespace amp::link {
class Link;
}
namespace amp::tuning {
class TuneTransfer;
class ModuleRequests;
class PresetCall;
class TuneMode;
}  // namespace amp::tuning
namespace amp::presets {
class Presets;
class Scenes;
}  // namespace amp::presets
namespace amp::admin {
class Admin;
}
namespace amp::update {
class ImageRequests;
}

namespace amp::bridge {

/// The capabilities whose handlers the bridge routes to.
struct Handlers {
    tuning::TuneTransfer& transfer;
    tuning::ModuleRequests& modules;
    tuning::PresetCall& presetCall;
    tuning::TuneMode& tuneMode;
    presets::Presets& presets;
    presets::Scenes& scenes;
    admin::Admin& admin;
    update::ImageRequests& images;
};

/// The request bridge: routes the GUI's byte requests to their handlers by command byte (the
/// bytes of CommandBytes.h) or, for a bare JSON request, by its "module" member. A command
/// byte or module without a handler falls through to the default answer (the empty reply).
///
/// Threads: any request task; the handler maps are written by the constructor only.
class Bridge {
public:
    Bridge(link::Link& link, Handlers handlers);

    std::vector<std::uint8_t> AmpReadData(const std::vector<std::uint8_t>& request);
    common::Result<std::string> AmpReqRes(const std::string& request);
    std::vector<std::uint8_t> OvraManage(std::string_view payload);
    std::string Version(std::string_view body);
    int AmpWriteData(const std::vector<std::uint8_t>& request);

    /// The command bytes with a handler of their own, in a SerialRead and a SerialWrite.
    std::vector<std::uint8_t> ReadBytes() const;
    std::vector<std::uint8_t> WriteBytes() const;

private:
    using PayloadHandler = std::function<std::string(std::string_view)>;
    using WriteHandler = std::function<void(std::string_view)>;
    using ModuleHandler = std::function<common::Result<std::string>(const std::string&)>;

    /// The refusal reply for a request by command byte that would reach the device while the
    /// link is not free for it (see Link::LinkRefusal); nothing when it may go on.
    std::optional<std::string> bridgeRefusal(std::uint8_t command, std::string_view payload) const;

    link::Link& link_;
    std::map<std::uint8_t, PayloadHandler> readHandlers_;  // written by the constructor only
    std::map<std::uint8_t, WriteHandler> writeHandlers_;   // written by the constructor only
    std::map<std::string, ModuleHandler> moduleHandlers_;  // written by the constructor only
};

}  // namespace amp::bridge
