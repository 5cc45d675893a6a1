/*
 * Each operation wraps its engine or synthesizer call in a closure and gives it to dispatch, which
 * either runs it on the spot or posts it to the main executor. The closures hold shared ownership
 * of what they touch, so queued work stays valid after the context and the handler are gone.
 * Engine requests that can throw run inside reportingFailure, which turns the exception into a
 * printed line.
 */
#include "QuenmoorSynth/engine/QuenmoorMessageContext.hpp"

#include "QuenmoorSynth/engine/SynthesisEngine.hpp"
#include "QuenmoorSynth/engine/SynthesizerBase.hpp"
#include "QuenmoorSynth/platform/MainExecutor.hpp"
#include "QuenmoorSynth/platform/Precondition.hpp"
#include "QuenmoorSynth/platform/QuenmoorMessageCenter.hpp"

#include <cxxabi.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <typeinfo>

namespace QuenmoorSynth {

namespace {

void printFailure(const char* operation, const char* description) {
    const std::string line =
        std::string("[Quenmoor] MessageContext.") + operation + " failed: " + description + "\n";
    // The line is built whole and written in one call, so output from other threads does not land
    // in the middle of it.
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
}

/// Runs an engine request and prints what it throws.
template <class Request>
void reportingFailure(const char* operation, Request&& request) {
    try {
        request();
    } catch (const std::exception& error) {
        printFailure(operation, error.what());
    } catch (...) {
        printFailure(operation, "unknown error");
    }
}

/// The class name without its namespaces: "ClosureSynthesizer".
std::string unqualifiedTypeName(const std::type_info& type) {
    int status = 0;
    // The demangled name comes from malloc, so it is copied into a string and then freed; free
    // accepts the null of a failed call, where the raw name is used.
    char* demangled = abi::__cxa_demangle(type.name(), nullptr, nullptr, &status);
    std::string name = status == 0 && demangled != nullptr ? demangled : type.name();
    std::free(demangled);
    const size_t templateStart = name.find('<');
    // The search for the last scope ends at the first template bracket, so scopes inside the
    // arguments do not count: "A::B<C::D>" becomes "B<C::D>". Without a bracket the whole name is
    // searched.
    const size_t lastScope = name.rfind("::", templateStart);
    if (lastScope != std::string::npos) name.erase(0, lastScope + 2);
    return name;
}

} // namespace

QuenmoorMessageContext::QuenmoorMessageContext(std::shared_ptr<SynthesisEngine> engine)
    : QuenmoorMessageContext(std::move(engine), false) {}

QuenmoorMessageContext::QuenmoorMessageContext(std::shared_ptr<SynthesisEngine> engine, bool immediate)
    : engine_(std::move(engine))
    , immediate_(immediate) {}

QuenmoorMessageContext QuenmoorMessageContext::immediate(std::shared_ptr<SynthesisEngine> engine) {
    return QuenmoorMessageContext(std::move(engine), true);
}

void QuenmoorMessageContext::dispatch(std::function<void()> work) const {
    if (immediate_) {
        work();
        return;
    }
    std::shared_ptr<MainExecutor> executor = currentMainExecutor();
    // Thrown to the caller before anything is queued, so the work is dropped and not kept for a
    // later executor.
    if (!executor) throw MainExecutorMissingError("a posted QuenmoorMessageContext");
    executor->post(std::move(work));
}

void QuenmoorMessageContext::add(std::shared_ptr<Synthesizer> synth) const {
    dispatch([engine = engine_, synth = std::move(synth)] {
        // The engine's time is read when the work runs, so a posted add starts at the time of its
        // main-thread turn, not that of the call.
        reportingFailure("add", [&] { engine->schedule(synth, engine->currentTime()); });
    });
}

void QuenmoorMessageContext::remove(std::shared_ptr<Synthesizer> synth) const {
    dispatch([engine = engine_, synth = std::move(synth)] { engine->remove(synth); });
}

void QuenmoorMessageContext::schedule(std::shared_ptr<Synthesizer> synth, int64_t sampleTime) const {
    dispatch([engine = engine_, synth = std::move(synth), sampleTime] {
        reportingFailure("schedule(at:)", [&] { engine->schedule(synth, sampleTime); });
    });
}

void QuenmoorMessageContext::scheduleAfter(std::shared_ptr<Synthesizer> synth, double seconds) const {
    dispatch([engine = engine_, synth = std::move(synth), seconds] {
        reportingFailure("schedule(after:)", [&] { engine->scheduleAfter(synth, seconds); });
    });
}

void QuenmoorMessageContext::set(std::string name, double value,
                                 std::shared_ptr<SynthesizerBase> synth) const {
    dispatch([name = std::move(name), value, synth = std::move(synth)] {
        try {
            // Only the synthesizer is captured here, so a queued parameter change does not keep
            // the engine alive.
            synth->updateParameter(name, value);
        } catch (const ParameterUpdateError& error) {
            QuenmoorMessageCenter::shared().warning("parameter '" + name + "' on " +
                                                        unqualifiedTypeName(typeid(*synth)) +
                                                        " — keyNotFound(\"" + error.name() + "\")",
                                                    "QuenmoorMessageContext.set");
        }
    });
}

} // namespace QuenmoorSynth
