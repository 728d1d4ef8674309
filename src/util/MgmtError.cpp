#include "util/MgmtError.h"

#include <execinfo.h>

#include <array>
#include <cstdlib>
#include <utility>

namespace util {
namespace {

std::string stackDump() {
    std::array<void*, 64> frames{};
    int n = backtrace(frames.data(), static_cast<int>(frames.size()));
    std::string out;
    if (n <= 0) return out;
    char** names = backtrace_symbols(frames.data(), n);
    if (names == nullptr) return out;
    for (int i = 0; i < n && out.size() < kMaxStackTrace; ++i) {
        out += names[i];
        out += '\n';
    }
    std::free(static_cast<void*>(names));
    if (out.size() > kMaxStackTrace) out.resize(kMaxStackTrace);
    return out;
}

}  // namespace

common::Error NewMgmtError(std::string text) {
    common::Error e(common::ErrorKind::Mgmt, std::move(text));
    e.WithDetail(stackDump());
    return e;
}

common::Error ChildMgmtError(const common::Error& err) {
    const common::Error* inner = &err;
    while (inner->Is(common::ErrorKind::Mgmt) && inner->Parent() != nullptr) {
        inner = inner->Parent();
    }
    common::Error e = common::Error::Wrap(common::ErrorKind::Mgmt, inner->Text(), *inner);
    e.WithDetail(stackDump());
    return e;
}

}  // namespace util
