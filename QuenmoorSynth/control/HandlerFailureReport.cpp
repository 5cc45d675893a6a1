/*
 * Builds the closure that words a handler's failures as one warning line.
 */
#include "QuenmoorSynth/control/HandlerFailureReport.hpp"

namespace QuenmoorSynth {

ThrottledReport::Format handlerFailureFormat(std::string handler) {
    // The closure owns the name, so it can outlive this call.
    return [handler = std::move(handler)](uint64_t count, const std::string& detail) {
        std::string line = "[Quenmoor] Warning: " + handler + " failed";
        if (!detail.empty()) line += ": " + detail;
        // A count of 3 adds " (3 failures since the last report)"; 1 adds nothing.
        if (count > 1) line += " (" + std::to_string(count) + " failures since the last report)";
        return line;
    };
}

} // namespace QuenmoorSynth
