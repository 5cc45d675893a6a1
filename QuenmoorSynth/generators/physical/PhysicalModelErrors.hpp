#pragma once

// What the waveguide instruments, the scanned synthesizer and the plucked strings' loop refuse when
// they are built: values from programs or graph text that they cannot take. Thrown on the owner thread only,
// before anything is allocated.

#include "QuenmoorSynth/platform/Error.hpp"

#include <cstdint>
#include <string>

namespace QuenmoorSynth {

class PhysicalModelError : public Error {
public:
    enum class Kind {
        /// A sample rate that is not above 0 (for the scanned synthesizer, not at least 1) or above
        /// quenmoorMaxSupportedSampleRate.
        sampleRate,
        /// A delay memory of maxDelayTime × sampleRate samples that is not finite, shorter than 2 or longer
        /// than waveguideMaxLengthSamples.
        delayLength,
        /// A mass count that is not a power of two from 4 to 1024.
        massCount,
        /// An excited mass outside the ring.
        excitationIndex,
        /// A scanned synthesizer's block size below 1, one whose time step (blockSize / sampleRate) is
        /// longer than a second, or one whose step its stiffness, damping and centering force make unstable.
        blockSize,
        /// A scanned synthesizer's stiffness or centering force given as a number below 0 or not finite, or
        /// its damping given as a number not finite.
        force,
        /// A plucked string's loop filter coefficient given as a number outside −1 … 1 or not a number.
        loopCoefficient,
        /// A plucked string's feedback given as a number outside −1 … 1 or not a number.
        loopFeedback,
    };

    static PhysicalModelError sampleRate(const std::string& generator, double sampleRate);
    static PhysicalModelError delayLength(const std::string& generator, double maxDelayTime,
                                          double sampleRate);
    static PhysicalModelError massCount(int64_t massCount);
    static PhysicalModelError excitationIndex(int64_t excitationIndex, int64_t massCount);
    static PhysicalModelError blockSize(int64_t blockSize, double sampleRate);
    /// The scanned synthesizer's rate: below 1 no block size is left to take.
    static PhysicalModelError scannedSampleRate(double sampleRate);
    /// `name` is "stiffness", "damping" or "centering force"; only the damping `mayBeNegative`.
    static PhysicalModelError force(const std::string& name, double value, bool mayBeNegative);
    /// `longestStep` is the longest stable step under these forces, in seconds.
    static PhysicalModelError unstableStep(int64_t blockSize, double sampleRate, double stiffness,
                                           double damping, double centeringForce, double longestStep);

    /// A plucked string's `coef`: the loop filter is stable from −1 to 1 only.
    static PhysicalModelError loopCoefficient(const std::string& generator, double coef);
    /// A plucked string's `feedback`: beyond ±1 the loop gains on every trip.
    static PhysicalModelError loopFeedback(const std::string& generator, double feedback);

    Kind kind() const noexcept { return kind_; }

private:
    PhysicalModelError(Kind kind, std::string message)
        : Error(std::move(message))
        , kind_(kind) {}

    Kind kind_;
};

} // namespace QuenmoorSynth
