#pragma once
// Which sanitizer a test binary runs under. GCC says so with __SANITIZE_*__, clang with
// __has_feature. AddressSanitizer's unoptimised frames are several times larger than plain ones,
// so a test that runs a deep input on a small stack gives it more there.

namespace common_testing {

#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kAddressSanitizer = true;
#elif defined(__has_feature)
inline constexpr bool kAddressSanitizer = __has_feature(address_sanitizer);
#else
inline constexpr bool kAddressSanitizer = false;
#endif

}  // namespace common_testing
