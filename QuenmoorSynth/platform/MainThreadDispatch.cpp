#include "QuenmoorSynth/platform/MainThreadDispatch.hpp"

#include "QuenmoorSynth/platform/MainExecutor.hpp"
#include "QuenmoorSynth/platform/Precondition.hpp"

#include <cstdio>
#include <exception>

namespace QuenmoorSynth {

namespace {
void printFailure(const std::string& label, const char* description) {
    const std::string line = "[Quenmoor] " + label + " failed: " + description + "\n";
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
}
} // namespace

void dispatchToMainActor(std::string label, std::function<void()> closure) {
    auto executor = currentMainExecutor();
    if (!executor) throw MainExecutorMissingError("dispatchToMainActor (" + label + ")");
    // The task holds the executor by address only: it runs on that executor, which is alive then, and a
    // strong reference would keep an executor that drops its queued work alive through that work.
    MainExecutor* target = executor.get();
    target->post([target, label = std::move(label), closure = std::move(closure)] {
        QM_PRECONDITION(target->isMainThread(), "main-thread work ran off the main thread");
        try {
            closure();
        } catch (const std::exception& error) {
            printFailure(label, error.what());
        } catch (...) {
            printFailure(label, "unknown error");
        }
    });
}

std::shared_ptr<SerialQueue> makeSerialQueue(std::string label, QualityOfService qos) {
    return std::make_shared<SerialQueue>(std::move(label), qos);
}

} // namespace QuenmoorSynth
