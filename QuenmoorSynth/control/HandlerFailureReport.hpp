#pragma once

// How a control input (the MIDI client, the OSC server) calls one of its handlers: a handler that throws is
// counted on the input's report of failures, whose line ("[Quenmoor] Warning: a MIDI handler failed: what()")
// the process's report writer puts on standard output, so that an output nobody reads never stops the
// handlers. The next handler still runs.
//
// Internal: the control inputs' (MIDI, OSCServer).

#include "QuenmoorSynth/platform/ThrottledReport.hpp"

#include <exception>
#include <string>

namespace QuenmoorSynth {

/// The line of a failure report; `handler` names it with its article ("a MIDI handler").
ThrottledReport::Format handlerFailureFormat(std::string handler);

template <typename Call>
void callHandler(ThrottledReport& failures, Call&& call) noexcept {
    try {
        call();
    } catch (const std::exception& error) {
        try {
            failures.add(1, error.what());
        } catch (...) {
            failures.add(1);
        }
    } catch (...) {
        failures.add(1);
    }
}

} // namespace QuenmoorSynth
