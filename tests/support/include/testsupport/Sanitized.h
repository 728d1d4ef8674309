#pragma once
// Whether this build runs under a sanitizer. Their allocators hold freed memory back on purpose
// (AddressSanitizer's quarantine), so resident memory says nothing about the program there.
// GCC says so with __SANITIZE_*__, clang with __has_feature.

namespace testsupport {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
inline constexpr bool kSanitized = true;
#else
inline constexpr bool kSanitized = false;
#endif
#else
inline constexpr bool kSanitized = false;
#endif

}  // namespace testsupport
