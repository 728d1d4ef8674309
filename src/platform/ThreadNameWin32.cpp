#include <windows.h>

#include <string>

#include "platform/ThreadName.h"

namespace platform {

void NameThisThread(const char* name) {
    // Thread descriptions are wide texts; the service's thread names are plain ASCII.
    const std::string narrow(name);
    const std::wstring wide(narrow.begin(), narrow.end());
    (void)SetThreadDescription(GetCurrentThread(), wide.c_str());
}

}  // namespace platform
