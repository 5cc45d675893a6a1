/*
 * Passes a snippet's calls on to its live session, and turns standard exceptions from the
 * session's play calls into a log line and false. The forwarding calls get the session from the
 * weak pointer through session(). The closure overloads wrap their graph in a ClosureSynthesizer
 * and end in one of the two overloads that take a synthesizer.
 */
#include "QuenmoorLiveCompile/SnippetContext.hpp"

#include "QuenmoorLiveCompile/LiveSession.hpp"

#include "QuenmoorSynth/engine/SynthesisEngine.hpp"
#include "QuenmoorSynth/platform/Precondition.hpp"

namespace QuenmoorLiveCompile {

using QuenmoorSynth::ClosureSynthesizer;
using QuenmoorSynth::ValidBus;

SnippetContext::SnippetContext(std::weak_ptr<LiveSession> session)
    : session_(std::move(session)) {}

std::shared_ptr<LiveSession> SnippetContext::session() const {
    // Locking yields an owning pointer, so the session cannot vanish between the check and the
    // caller's use of it.
    std::shared_ptr<LiveSession> session = session_.lock();
    QM_PRECONDITION(session != nullptr, "a snippet context was used after its live session was destroyed");
    return session;
}

LiveSession& SnippetContext::live() const {
    // The temporary pointer ends with this statement, so the reference does not keep the session
    // alive; another owner must.
    return *session();
}

const std::shared_ptr<QuenmoorSynth::SynthesisEngine>& SnippetContext::engine() const {
    return live().engine();
}

bool SnippetContext::play(std::shared_ptr<QuenmoorSynth::Synthesizer> synth) {
    // Held for the whole call, so that the catch block still has a session to log to.
    const std::shared_ptr<LiveSession> session = this->session();
    try {
        return session->playTracked(std::move(synth));
    } catch (const std::exception& error) {
        session->appendMessage(std::string("engine.add failed: ") + error.what());
        return false;
    }
}

bool SnippetContext::play(const std::string& slot, std::shared_ptr<QuenmoorSynth::Synthesizer> synth) {
    const std::shared_ptr<LiveSession> session = this->session();
    try {
        session->swapSlot(slot, std::move(synth));
    } catch (const std::exception& error) {
        session->appendMessage("play(slot: \"" + slot + "\") failed: " + error.what());
        return false;
    }
    return true;
}

bool SnippetContext::play(const std::string& slot, ValidBus bus, Make graph) {
    return play(slot, std::make_shared<ClosureSynthesizer>(bus, std::move(graph)));
}

bool SnippetContext::play(ValidBus bus, Make graph) {
    return play(std::make_shared<ClosureSynthesizer>(bus, std::move(graph)));
}

bool SnippetContext::play(Make graph) {
    return play(ValidBus(0), std::move(graph));
}

bool SnippetContext::release(const std::string& slot) {
    return live().releaseSlot(slot);
}

bool SnippetContext::free(const std::string& slot) {
    return live().clearSlot(slot);
}

void SnippetContext::reportSampleRate(double sampleRate) {
    live().setReportedSampleRate(sampleRate);
}

void SnippetContext::reportFailure(std::string thrown) {
    // Logged before the move below, which leaves the string's content unspecified. A second
    // failure adds its own line but replaces the stored text.
    reportMessage("snippet failed: " + thrown);
    failure_ = std::move(thrown);
}

void SnippetContext::reportMessage(std::string message) {
    live().appendMessage(std::move(message));
}

} // namespace QuenmoorLiveCompile
