#include <pthread.h>

#include <cassert>

#include "platform/ThreadStack.h"

namespace platform {
namespace {

void* runFunction(void* fn) {
    (*static_cast<const std::function<void()>*>(fn))();
    return nullptr;
}

}  // namespace

void SetUpThreadStacks() {
#if defined(__GLIBC__)
    // Without this a thread's stack is the process's stack limit at start ("ulimit -s"), so
    // the same build would run with 8 MiB threads for one user and 2 MiB for another.
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0) return;
    [[maybe_unused]] const int rc = pthread_attr_setstacksize(&attr, kThreadStackSize);
    assert(rc == 0 && "a valid stack size");
    (void)pthread_setattr_default_np(&attr);
    pthread_attr_destroy(&attr);
#endif
}

std::size_t CurrentThreadStackSize() {
    std::size_t size = 0;
#if defined(__GLIBC__)
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) != 0) return 0;
    (void)pthread_attr_getstacksize(&attr, &size);
    pthread_attr_destroy(&attr);
#endif
    return size;
}

bool RunOnStack(std::size_t bytes, const std::function<void()>& fn) {
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0) return false;
    pthread_t thread;
    bool started =
        pthread_attr_setstacksize(&attr, bytes) == 0 &&
        pthread_create(&thread, &attr, runFunction, const_cast<std::function<void()>*>(&fn)) == 0;
    pthread_attr_destroy(&attr);
    if (started) pthread_join(thread, nullptr);
    return started;
}

}  // namespace platform
