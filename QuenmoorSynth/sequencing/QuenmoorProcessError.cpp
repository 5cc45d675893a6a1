/*
 * Turns the details of a failure into an error object that carries them twice, as readable text
 * and as separate fields. Each factory composes the whole message first, because the constructor
 * takes only the kind and the text, and then fills in the fields that belong to that kind. Kinds
 * without details pass their bare name as the text.
 */
#include "QuenmoorSynth/sequencing/QuenmoorProcessError.hpp"

#include <sstream>

namespace QuenmoorSynth {

namespace {
// The quotes keep an empty ID visible: it appears as "" rather than as a gap after the label.
std::string quoted(const std::string& text) {
    return "\"" + text + "\"";
}
} // namespace

QuenmoorProcessError QuenmoorProcessError::processAlreadyOwned(const std::string& processID,
                                                               const std::string& ownerID) {
    QuenmoorProcessError error(Kind::processAlreadyOwned,
                               "processAlreadyOwned(processID: " + quoted(processID) +
                                   ", ownerID: " + quoted(ownerID) + ")");
    error.processID_ = processID;
    error.ownerID_ = ownerID;
    return error;
}

QuenmoorProcessError QuenmoorProcessError::invalidTolerance(double value) {
    // The stream's default precision shortens the text to six significant digits: 0.12345678 reads
    // as 0.123457, while value_ below keeps the full number.
    std::ostringstream text;
    text << "invalidTolerance(value: " << value << ")";
    QuenmoorProcessError error(Kind::invalidTolerance, text.str());
    error.value_ = value;
    return error;
}

QuenmoorProcessError QuenmoorProcessError::unknownProcessFactory(const std::string& baseID) {
    QuenmoorProcessError error(Kind::unknownProcessFactory,
                               "unknownProcessFactory(baseID: " + quoted(baseID) + ")");
    error.baseID_ = baseID;
    return error;
}

QuenmoorProcessError QuenmoorProcessError::releaseBeforeStart(const std::string& baseID) {
    QuenmoorProcessError error(Kind::releaseBeforeStart,
                               "releaseBeforeStart(baseID: " + quoted(baseID) + ")");
    error.baseID_ = baseID;
    return error;
}

QuenmoorProcessError QuenmoorProcessError::crossEventListTarget() {
    return QuenmoorProcessError(Kind::crossEventListTarget, "crossEventListTarget");
}

QuenmoorProcessError QuenmoorProcessError::buildFromFileNoInput() {
    return QuenmoorProcessError(Kind::buildFromFileNoInput, "buildFromFileNoInput");
}

} // namespace QuenmoorSynth
