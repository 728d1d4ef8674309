#include <pthread.h>

#include "platform/ThreadName.h"

namespace platform {

void NameThisThread(const char* name) {
    // A name the system refuses (too long) leaves the thread unnamed, which is harmless.
    (void)pthread_setname_np(pthread_self(), name);
}

}  // namespace platform
