#pragma once

// The table that sends a request to the handler for its method and type.

#include <span>
#include <string>
#include <string_view>
#include <type_traits>

#include "amp/envelope/JsonEnvelope.h"

namespace amp::envelope {

/// One request that `Owner` answers: its "method" and "type", and the member function that
/// answers it from the request's "body" (the raw JSON text of that member).
template <class Owner>
struct Route {
    std::string_view method;
    std::string_view type;
    std::string (Owner::*answer)(std::string_view body);
};

/// The answer of the route that matches the request's method and type; the empty text when
/// none does (a payload that is no request included), which the bridge passes on as "nothing
/// to answer".
template <class Owner>
std::string Dispatch(Owner& owner, std::type_identity_t<std::span<const Route<Owner>>> routes,
                     const EnvelopeRequest& request) {
    for (const Route<Owner>& route : routes)
        if (route.method == request.method && route.type == request.type)
            return (owner.*route.answer)(request.body);
    return {};
}

}  // namespace amp::envelope
