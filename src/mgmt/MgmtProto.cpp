/*
 * Maps each protocol value to its fixed lower-case name; values outside the enum give empty text.
 */
#include "mgmt/MgmtProto.h"

namespace mgmt {

std::string_view String(MgmtProto p) {
    switch (p) {
        case MgmtProto::Nmp:
            return "nmp";
        case MgmtProto::Omp:
            return "omp";
        case MgmtProto::CoapServer:
            return "coapserver";
    }
    return "";
}

}  // namespace mgmt
