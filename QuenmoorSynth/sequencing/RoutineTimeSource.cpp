/*
 * Supplies the steady_clock time source that routines read, sleep and wait on.
 */
#include "QuenmoorSynth/sequencing/RoutineTimeSource.hpp"

#include <chrono>
#include <thread>

namespace QuenmoorSynth {

RoutineTimeSource::~RoutineTimeSource() = default;

namespace {
class SteadyRoutineTime final : public RoutineTimeSource {
public:
    double now() override {
        return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
    }
    void sleep(double seconds) override {
        // Zero, negative and NaN durations return at once.
        if (seconds > 0) std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    }
    void waitOn(std::condition_variable& condition, std::unique_lock<std::mutex>& lock,
                double seconds) override {
        // The lock is released during the wait and held again on return. Wake-ups can be spurious,
        // so the caller must recheck its condition.
        condition.wait_for(lock, std::chrono::duration<double>(seconds));
    }
};
} // namespace

std::shared_ptr<RoutineTimeSource> steadyRoutineTime() {
    static const auto source = std::make_shared<SteadyRoutineTime>();
    return source;
}

} // namespace QuenmoorSynth
