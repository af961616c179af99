// Whether this code is built under AddressSanitizer: code that keeps or
// carves up blocks of its own then hands them back at once, so that the
// sanitizer sees every block and its bounds. GCC names the build with
// __SANITIZE_ADDRESS__, clang answers through __has_feature.
#pragma once

namespace kor {

#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kUnderAddressSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
inline constexpr bool kUnderAddressSanitizer = true;
#else
inline constexpr bool kUnderAddressSanitizer = false;
#endif
#else
inline constexpr bool kUnderAddressSanitizer = false;
#endif

}  // namespace kor
