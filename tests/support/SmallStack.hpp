#pragma once

// Runs a body on a thread with a small stack, to show that work whose depth could grow with its input (long
// operator chains) stays within a fixed bound. AddressSanitizer pads every frame with red zones, so under it
// the same bound is given eight times the room.

#include <gtest/gtest.h>

#include <pthread.h>

#include <cstddef>
#include <functional>

namespace QuenmoorTest {

inline void onSmallStack(size_t bytes, std::function<void()> body) {
#if defined(__SANITIZE_ADDRESS__)
    bytes *= 8;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
    bytes *= 8;
#endif
#endif
    pthread_attr_t attributes;
    ASSERT_EQ(pthread_attr_init(&attributes), 0);
    ASSERT_EQ(pthread_attr_setstacksize(&attributes, bytes), 0);
    pthread_t thread;
    const auto run = [](void* argument) -> void* {
        (*static_cast<std::function<void()>*>(argument))();
        return nullptr;
    };
    ASSERT_EQ(pthread_create(&thread, &attributes, run, &body), 0);
    pthread_join(thread, nullptr);
    pthread_attr_destroy(&attributes);
}

} // namespace QuenmoorTest
