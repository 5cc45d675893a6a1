#pragma once

// Handing work to the main thread without waiting for it, and making the library's serial queues.

#include "QuenmoorSynth/platform/SerialQueue.hpp"

#include <functional>
#include <memory>
#include <string>

namespace QuenmoorSynth {

/// Posts `closure` to the current main executor and returns at once, also on the main thread (the closure
/// then runs after the current main-thread work, never in place). If the closure throws, one line goes to
/// standard output: "[Quenmoor] " + label + " failed: " + the error's what(); the error goes no further and
/// nothing is retried. The caller learns nothing about success. Throws MainExecutorMissingError, posting
/// nothing, when no main executor is installed.
void dispatchToMainActor(std::string label, std::function<void()> closure);

/// A new serial queue with that label and quality of service.
std::shared_ptr<SerialQueue> makeSerialQueue(std::string label, QualityOfService qos);

} // namespace QuenmoorSynth
