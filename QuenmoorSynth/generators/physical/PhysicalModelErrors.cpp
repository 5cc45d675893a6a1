/*
 * Words the refusals of the physical models' construction values. Each factory pairs a kind, for
 * code to test, with a sentence naming the refused value, and returns the error; checking the
 * value and throwing are left to the caller. Several limits are spelled out as text, so a limit
 * changed elsewhere has to be changed here as well.
 */
#include "QuenmoorSynth/generators/physical/PhysicalModelErrors.hpp"

#include "QuenmoorSynth/platform/TextFormatting.hpp"

namespace QuenmoorSynth {

// The range in the text is open at 0 and closed at 192000.
PhysicalModelError PhysicalModelError::sampleRate(const std::string& generator, double sampleRate) {
    return PhysicalModelError(Kind::sampleRate, generator +
                                                    " takes a sample rate above 0 and at most 192000, not " +
                                                    doubleDescription(sampleRate));
}

// Reports the two factors rather than their product, since either may be the one to change: 300 s
// at 48000 asks for 14400000 samples, while 60 s at 192000 just fits.
PhysicalModelError PhysicalModelError::delayLength(const std::string& generator, double maxDelayTime,
                                                   double sampleRate) {
    return PhysicalModelError(Kind::delayLength, generator + " cannot hold " +
                                                     doubleDescription(maxDelayTime) + " s at " +
                                                     doubleDescription(sampleRate) +
                                                     " samples per second: the memory must be 2 to 11520000 "
                                                     "samples");
}

// The count arrives as given, so zero and negative values are printed too.
PhysicalModelError PhysicalModelError::massCount(int64_t massCount) {
    return PhysicalModelError(Kind::massCount, "ScannedSynthesizer takes a mass count that is a power of two "
                                               "from 4 to 1024, not " +
                                                   std::to_string(massCount));
}

// Indices count from 0, so 64 masses give "from 0 to 63". The mass count should have passed its
// own check first, or a count of 0 would read "from 0 to -1".
PhysicalModelError PhysicalModelError::excitationIndex(int64_t excitationIndex, int64_t massCount) {
    return PhysicalModelError(Kind::excitationIndex,
                              "ScannedSynthesizer takes an excitation index from 0 to " +
                                  std::to_string(massCount - 1) + ", not " + std::to_string(excitationIndex));
}

// The upper limit is the rate itself because blockSize / sampleRate may not exceed one second: at
// 48000, at most 48000 frames.
PhysicalModelError PhysicalModelError::blockSize(int64_t blockSize, double sampleRate) {
    return PhysicalModelError(Kind::blockSize,
                              "ScannedSynthesizer takes a block size from 1 to the sample rate " +
                                  doubleDescription(sampleRate) +
                                  " (a time step of at most one second), not " + std::to_string(blockSize));
}

// Shares its kind with sampleRate() above, so only the message tells them apart. The lower limit
// is 1 because at 0.5 a block of a single frame would last two seconds.
PhysicalModelError PhysicalModelError::scannedSampleRate(double sampleRate) {
    return PhysicalModelError(Kind::sampleRate, "ScannedSynthesizer takes a sample rate from 1 to 192000 (a "
                                                "block of one frame lasts at most a second), not " +
                                                    doubleDescription(sampleRate));
}

// The flag only chooses the wording; both forms ask for a finite value.
PhysicalModelError PhysicalModelError::force(const std::string& name, double value, bool mayBeNegative) {
    return PhysicalModelError(Kind::force,
                              "ScannedSynthesizer takes a " + name +
                                  (mayBeNegative ? " that is finite" : " that is finite and 0 or more") +
                                  ", not " + doubleDescription(value));
}

// Filed under the block size kind, though the forces decide the limit too, so the message lists
// them all. The step is given in frames and the limit in seconds: 64 frames at 48000 are about
// 0.00133 s.
PhysicalModelError PhysicalModelError::unstableStep(int64_t blockSize, double sampleRate, double stiffness,
                                                    double damping, double centeringForce,
                                                    double longestStep) {
    return PhysicalModelError(Kind::blockSize,
                              "ScannedSynthesizer cannot move its ring by " + std::to_string(blockSize) +
                                  " frames at " + doubleDescription(sampleRate) +
                                  " per second under stiffness " + doubleDescription(stiffness) +
                                  ", damping " + doubleDescription(damping) + " and centering force " +
                                  doubleDescription(centeringForce) + ": a step must be shorter than " +
                                  doubleDescription(longestStep) + " s to stay bounded");
}

// Both ends belong to the range, matching checkedCoef, which accepts exactly -1 and 1 and sends
// NaN here.
PhysicalModelError PhysicalModelError::loopCoefficient(const std::string& generator, double coef) {
    return PhysicalModelError(Kind::loopCoefficient,
                              generator + " takes a coef from -1 to 1 (a stable loop filter), not " +
                                  doubleDescription(coef));
}

// Has a kind of its own, so a caller can tell a refused feedback from a refused coef without
// reading the text.
PhysicalModelError PhysicalModelError::loopFeedback(const std::string& generator, double feedback) {
    return PhysicalModelError(Kind::loopFeedback,
                              generator + " takes a feedback from -1 to 1 (a loop that does not gain), not " +
                                  doubleDescription(feedback));
}

} // namespace QuenmoorSynth
