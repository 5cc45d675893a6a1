#pragma once

// How much slower than an idle machine this one runs now, for the deadlines of tests that wait on outside
// servers (clangd, a fake language server, a JACK peer) and for how late a real-time test lets an event come:
// 1 on an idle machine, the load per processor on a busy one (at most 20), or QUENMOOR_TEST_TIME_SCALE when
// it is set. A deadline or a server's own delay scaled by it keeps its meaning under load. What a test
// asserts about order and earliness never depends on it: load only ever makes events late.

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <thread>

namespace QuenmoorTest {

inline double machineTimeScale() {
    if (const char* text = std::getenv("QUENMOOR_TEST_TIME_SCALE")) {
        char* end = nullptr;
        const double value = std::strtod(text, &end);
        if (end != text && value >= 1.0) return value;
    }
    double load[1] = {0.0};
    if (getloadavg(load, 1) != 1) return 1.0;
    const double processors = std::max(1u, std::thread::hardware_concurrency());
    return std::clamp(load[0] / processors, 1.0, 20.0);
}

/// `duration` times machineTimeScale(), in milliseconds.
template <class Rep, class Period>
std::chrono::milliseconds scaled(std::chrono::duration<Rep, Period> duration) {
    const double ms = std::chrono::duration<double, std::milli>(duration).count() * machineTimeScale();
    return std::chrono::milliseconds(static_cast<int64_t>(ms));
}

/// How many seconds past its scheduled time a real-time event may come before a test calls it late:
/// `seconds` on an idle machine, more on a busy one.
inline double lateBy(double seconds) {
    return seconds * machineTimeScale();
}

} // namespace QuenmoorTest
