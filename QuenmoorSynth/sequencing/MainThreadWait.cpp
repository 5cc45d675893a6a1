#include "QuenmoorSynth/sequencing/MainThreadWait.hpp"

#include "QuenmoorSynth/platform/MainExecutor.hpp"

#include <chrono>
#include <cmath>
#include <thread>

namespace QuenmoorSynth {

void waitServingMainThread(FunctionRef<bool()> done) {
    auto executor = currentMainExecutor();
    if (executor && executor->isMainThread()) {
        while (!executor->runUntil(done, std::chrono::hours(1))) {
        }
        return;
    }
    while (!done())
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

void pauseServingMainThread(double seconds) {
    if (!(seconds > 0)) return;
    // Beyond a day the wait is cut to a day: still far longer than anything that waits on it expects.
    const auto duration = std::chrono::duration<double>(std::fmin(seconds, 86400.0));
    auto executor = currentMainExecutor();
    if (executor && executor->isMainThread()) {
        const auto until = std::chrono::steady_clock::now() + duration;
        executor->runUntil([&] { return std::chrono::steady_clock::now() >= until; },
                           std::chrono::ceil<std::chrono::milliseconds>(duration));
        return;
    }
    std::this_thread::sleep_for(duration);
}

} // namespace QuenmoorSynth
