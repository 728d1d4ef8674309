// Windows: the return addresses of the frames, each with the module that holds it and the
// offset into it, which a debugger or addr2line resolves against that module's symbols.
#include <windows.h>

#include <array>
#include <cstdint>
#include <cstdio>

#include "StackDump.h"
#include "util/MgmtError.h"

namespace util {

std::string stackDump() {
    std::array<void*, 64> frames{};
    const USHORT n =
        CaptureStackBackTrace(0, static_cast<DWORD>(frames.size()), frames.data(), nullptr);
    std::string out;
    for (USHORT i = 0; i < n && out.size() < kMaxStackTrace; ++i) {
        HMODULE module = nullptr;
        char name[MAX_PATH] = "?";
        if (GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS |
                                   GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                               static_cast<LPCSTR>(frames[i]), &module))
            GetModuleFileNameA(module, name, sizeof name);
        char line[MAX_PATH + 64];
        std::snprintf(line, sizeof line, "%s+0x%llx\n", name,
                      static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(frames[i]) -
                                                      reinterpret_cast<std::uintptr_t>(module)));
        out += line;
    }
    if (out.size() > kMaxStackTrace) out.resize(kMaxStackTrace);
    return out;
}

}  // namespace util
