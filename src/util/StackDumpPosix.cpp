/*
 * Lists up to 64 stack frames through the execinfo functions of the C library.
 */
#include <execinfo.h>

#include <array>
#include <cstdlib>

#include "StackDump.h"
#include "util/MgmtError.h"

namespace util {

std::string stackDump() {
    std::array<void*, 64> frames{};
    int n = backtrace(frames.data(), static_cast<int>(frames.size()));
    std::string out;
    if (n <= 0) return out;
    char** names = backtrace_symbols(frames.data(), n);
    if (names == nullptr) return out;
    // The last line added may pass the limit, hence the cut below.
    for (int i = 0; i < n && out.size() < kMaxStackTrace; ++i) {
        out += names[i];
        out += '\n';
    }
    // One free is enough: backtrace_symbols puts the strings in the same block as the array.
    std::free(static_cast<void*>(names));
    if (out.size() > kMaxStackTrace) out.resize(kMaxStackTrace);
    return out;
}

}  // namespace util
