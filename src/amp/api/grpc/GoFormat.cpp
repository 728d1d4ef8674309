/*
 * Builds one-line texts of records for the console traces in the codec and the endpoints. Doubled
 * braces in the format strings print as single literal braces.
 */
#include "GoFormat.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace amp::api::grpc {
namespace {

template <class T, class F>
std::string list(const std::vector<T>& items, F render) {
    // Items are separated by one space with no commas, and an empty vector gives "[]".
    std::string out = "[";
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i) out += ' ';
        out += render(items[i]);
    }
    return out + "]";
}

}  // namespace

std::string plusV(const ampBiquad& r) {
    return fmt::format("{{channel:{} iBiquad:{} frequency:{} gain:{} quality:{} bType:{}}}",
                       r.channel, r.iBiquad, r.frequency, r.gain, r.quality, r.bType);
}

std::string plusV(const ampBiquads& r) {
    // With channel 1, len 0 and no entries this gives "{channel:1 len:0 biquads:[]}".
    return fmt::format("{{channel:{} len:{} biquads:{}}}", r.channel, r.len,
                       list(r.biquads, [](const ampBiquad& b) { return plusV(b); }));
}

std::string plusV(const amp::Biquads& r) {
    return fmt::format("{{Channel:{} Len:{} Biquad:{}}}", r.Channel, r.Len,
                       list(r.Biquad, [](const amp::Biquad& b) {
                           // The field names follow the amp struct's capitalised spelling, which
                           // tells this trace apart from the record's.
                           return fmt::format(
                               "{{Ibiquad:{} Frequency:{} Gain:{} Quality:{} Type:{}}}", b.Ibiquad,
                               b.Frequency, b.Gain, b.Quality, b.Type);
                       }));
}

std::string v(const ampMixer& r) {
    // Channel 2 with outputs 0.5 and 0.25 gives "{2 [0.5 0.25]}".
    return fmt::format("{{{} [{}]}}", r.channel, fmt::join(r.output, " "));
}

}  // namespace amp::api::grpc
