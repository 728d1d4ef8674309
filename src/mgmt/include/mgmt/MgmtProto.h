#pragma once

#include <string_view>

namespace mgmt {

/// How a session treats received messages.
enum class MgmtProto : int {
    Nmp = 0,         // "nmp": request session, responses dispatched by sequence number
    Omp = 1,         // "omp": defined, never used
    CoapServer = 2,  // "coapserver": device log session, messages are log frames
};

/// The protocol's name; the empty text for a value not in the table.
std::string_view String(MgmtProto p);

}  // namespace mgmt
