#pragma once

// Whether the test binary runs under AddressSanitizer, whose allocator and shadow memory change what the
// process's memory readings mean.

#if defined(__SANITIZE_ADDRESS__)
#define QUENMOOR_TEST_UNDER_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QUENMOOR_TEST_UNDER_ASAN 1
#endif
#endif
#ifndef QUENMOOR_TEST_UNDER_ASAN
#define QUENMOOR_TEST_UNDER_ASAN 0
#endif

namespace QuenmoorTest {

inline constexpr bool underAddressSanitizer = QUENMOOR_TEST_UNDER_ASAN;

} // namespace QuenmoorTest
