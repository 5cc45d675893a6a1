/*
 * Declares an error that callers can tell apart by kind and query for the details of the failure.
 * The named factories are the way to make one, since the constructor is private; they pair each
 * kind with its message and fields. The accessors do not check the kind, so a caller looks at
 * kind() first and then reads the fields that belong to it.
 */
#pragma once

// The error of processes and event lists. Its text is the case name with its labelled fields.

#include "QuenmoorSynth/platform/Error.hpp"

#include <string>

namespace QuenmoorSynth {

class QuenmoorProcessError : public Error {
public:
    enum class Kind {
        busAllocationFailed,
        processAlreadyOwned,
        invalidTolerance,
        unknownProcessFactory,
        releaseBeforeStart,
        crossEventListTarget,
        releaseIgnoredNoReleaseNode,
        buildFromFileNoInput,
    };

    static QuenmoorProcessError processAlreadyOwned(const std::string& processID, const std::string& ownerID);
    static QuenmoorProcessError invalidTolerance(double value);
    static QuenmoorProcessError unknownProcessFactory(const std::string& baseID);
    static QuenmoorProcessError releaseBeforeStart(const std::string& baseID);
    static QuenmoorProcessError crossEventListTarget();
    static QuenmoorProcessError buildFromFileNoInput();

    Kind kind() const noexcept { return kind_; }
    /// processAlreadyOwned.
    const std::string& processID() const noexcept { return processID_; }
    const std::string& ownerID() const noexcept { return ownerID_; }
    /// unknownProcessFactory, releaseBeforeStart.
    const std::string& baseID() const noexcept { return baseID_; }
    /// invalidTolerance.
    double value() const noexcept { return value_; }

private:
    QuenmoorProcessError(Kind kind, std::string message)
        : Error(std::move(message))
        , kind_(kind) {}

    Kind kind_;
    // Fields that the kind does not use stay empty, and value_ stays 0, so reading them is
    // harmless but tells nothing.
    std::string processID_;
    std::string ownerID_;
    std::string baseID_;
    double value_ = 0;
};

} // namespace QuenmoorSynth
