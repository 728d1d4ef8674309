#include <windows.h>

#include <cstdio>
#include <cstdlib>

#include "platform/ProcessEnd.h"

namespace platform {

void EndProcessNow(int status) {
    std::fflush(stdout);
    std::fflush(stderr);
    // The C library's _Exit is ExitProcess, which first waits for the other threads to end and
    // tells every library. A thread in a wait on a COM port makes that slow under Wine, slow
    // enough for its server to kill the process (status 137 instead of the one asked for).
    // TerminateProcess stops every thread at once, as _Exit does elsewhere.
    TerminateProcess(GetCurrentProcess(), static_cast<UINT>(status));
    std::_Exit(status);  // not reached
}

}  // namespace platform
