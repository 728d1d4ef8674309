#pragma once

// Console renderings of records in the forms the service's trace lines use: "%v" lists the
// values in braces, "%+v" names each field too.
#include <string>

#include "amp/Service.h"
#include "amp/api/grpc/Records.h"

namespace amp::api::grpc {

std::string plusV(const ampBiquad& r);
std::string plusV(const ampBiquads& r);
std::string plusV(const amp::Biquads& r);
std::string v(const ampMixer& r);

}  // namespace amp::api::grpc
