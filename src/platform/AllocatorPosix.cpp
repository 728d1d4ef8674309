/*
 * Limits malloc to two arenas under glibc and does nothing with other C libraries.
 */
#include "platform/Allocator.h"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace platform {

namespace {
constexpr int kArenas = 2;
}  // namespace

void SetUpAllocator() {
#if defined(__GLIBC__)
    (void)::mallopt(M_ARENA_MAX, kArenas);
#else
    (void)kArenas;
#endif
}

}  // namespace platform
