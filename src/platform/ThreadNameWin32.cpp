#include <windows.h>

#include <string>

#include "platform/ThreadName.h"

namespace platform {

void NameThisThread(const char* name) {
    // SetThreadDescription exists from Windows 10 1607 on and is missing from older import
    // libraries, so it is looked up at run time; without it the thread stays unnamed.
    using SetDescription = HRESULT(WINAPI*)(HANDLE, PCWSTR);
    static const auto setDescription = [] {
        HMODULE kernel = GetModuleHandleW(L"kernel32.dll");
        FARPROC proc = kernel ? GetProcAddress(kernel, "SetThreadDescription") : nullptr;
        return reinterpret_cast<SetDescription>(reinterpret_cast<void*>(proc));
    }();
    if (!setDescription) return;
    // Thread descriptions are wide texts; the service's thread names are plain ASCII.
    const std::string narrow(name);
    const std::wstring wide(narrow.begin(), narrow.end());
    (void)setDescription(GetCurrentThread(), wide.c_str());
}

}  // namespace platform
