#pragma once

#include <string>

#include "common/Result.h"

namespace amp::tuning {

class TuneTransfer;

/// Module requests: the GUI's JSON requests for the "eq", "gain" and "mixer2" modules, which
/// write a whole document, one gain record or one mixer cell, or read one gain record.
///
/// Threads: any request task; no state of its own.
class ModuleRequests {
public:
    explicit ModuleRequests(TuneTransfer& transfer) : transfer_(transfer) {}

    common::Result<std::string> SrvEQManage(const std::string& request);
    common::Result<std::string> SrvGainManage(const std::string& request);
    common::Result<std::string> SrvMixerManage(const std::string& request);
    common::Result<std::string> SrvEQWrite(const std::string& body);
    common::Result<std::string> SrvGainWrite(const std::string& body);
    common::Result<std::string> SrvMixer2Write(const std::string& body);
    common::Result<std::string> SrvGainRead(const std::string& body);

private:
    TuneTransfer& transfer_;
};

}  // namespace amp::tuning
