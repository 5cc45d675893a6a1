#include "QuenmoorSynth/sequencing/MainThreadWait.hpp"

#include "QuenmoorSynth/platform/MainExecutor.hpp"
#include "QuenmoorSynth/sequencing/QuenmoorRoutineContext.hpp"

#include <chrono>
#include <cmath>
#include <thread>

namespace QuenmoorSynth {

void waitStepServingMainThread(FunctionRef<bool()> done) {
    auto executor = currentMainExecutor();
    if (executor && executor->isMainThread()) {
        executor->runUntil(done, std::chrono::milliseconds(5));
        return;
    }
    if (!done()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

void waitServingMainThread(FunctionRef<bool()> done) {
    // A routine on the engine's clock that waits for others holds no offline render meanwhile, and goes on
    // from the moment they ended.
    if (auto* routine = QuenmoorRoutineContext::_acting(); routine && routine->_onEngineClock()) {
        routine->_waitReleasingRender(done);
        return;
    }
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
    // On the engine's clock the time passes on the routine's logical time.
    if (auto* routine = QuenmoorRoutineContext::_acting();
        routine && routine->_onEngineClock() && !isOnMainThread()) {
        routine->waitSeconds(std::fmin(seconds, 86400.0));
        return;
    }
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
