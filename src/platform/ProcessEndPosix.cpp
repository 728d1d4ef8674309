/*
 * Flushes stdout and stderr, then ends without running exit handlers.
 */
#include <cstdio>
#include <cstdlib>

#include "platform/ProcessEnd.h"

namespace platform {

void EndProcessNow(int status) {
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(status);
}

}  // namespace platform
