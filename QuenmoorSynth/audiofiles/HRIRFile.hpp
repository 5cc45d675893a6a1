#pragma once

// Head-related impulse-response sets, the "QMHR" file: for each source direction one pair of responses (left
// ear, right ear). A fixed 24-byte header, one 24-byte record per direction, then the 16-bit samples, all
// little-endian:
//
//   header   "QMHR", version 1, sample rate (8000...384000), response length L (1...65536),
//            position count P (1...65536), 4 reserved bytes
//   record   azimuth (Float64), elevation (Float64), sample offset K (UInt32, counted in 16-bit samples),
//            4 reserved bytes
//   samples  P x 2 x L Int16: each pair is the L left samples, then the L right samples
//
// K must be a multiple of 2L and K + 2L must not pass 2LP; records may share a pair. The file is exactly
// 24 + P x (24 + 4L) bytes. Samples become s / 32768. The header limits bound what a file can make us hold,
// and the header is checked against the file's real size before the rest is read.

#include "QuenmoorSynth/platform/Error.hpp"

#include <array>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

namespace QuenmoorSynth {

struct HRIRFile {
    /// A direction as stored in the file, without unit conversion. Equal when both components compare equal
    /// as numbers (0.0 equals -0.0; NaN equals nothing).
    struct Position {
        double azimuth = 0;
        double elevation = 0;
        bool operator==(const Position& other) const {
            return azimuth == other.azimuth && elevation == other.elevation;
        }
    };

    class LoadError : public Error {
    public:
        enum class Kind {
            ioError,
            unsupportedVersion,
            malformedHeader,
            truncated,
            invalidPositionCount,
            invalidIRLength,
            invalidSampleRate,
            invalidMagic,
        };

        /// `underlying` is the system's description of the failure.
        static LoadError ioError(std::string underlying);
        static LoadError unsupportedVersion(int64_t version);
        static LoadError malformedHeader(std::string reason);
        static LoadError truncated(int64_t expectedBytes, int64_t actualBytes);
        static LoadError invalidPositionCount(int64_t count);
        static LoadError invalidIRLength(int64_t length);
        static LoadError invalidSampleRate(int64_t rate);
        static LoadError invalidMagic();

        Kind kind;
        std::string underlying; ///< ioError
        std::string reason;     ///< malformedHeader
        int64_t value = 0; ///< unsupportedVersion, invalidPositionCount, invalidIRLength, invalidSampleRate
        int64_t expectedBytes = 0; ///< truncated
        int64_t actualBytes = 0;   ///< truncated

        bool operator==(const LoadError& other) const;

    private:
        LoadError(Kind kind, std::string message);
    };

    int64_t sampleRate = 0;
    /// Samples per response (per ear).
    int64_t irLength = 0;
    std::vector<Position> positions;
    /// For each position (same index), the left and the right response of irLength samples each.
    std::vector<std::array<std::vector<float>, 2>> irs;

    /// Reads and validates a whole file. Throws LoadError.
    static HRIRFile load(const std::filesystem::path& url);
    /// Validates and converts the bytes of a whole file, as load() does after reading it. Throws LoadError.
    static HRIRFile parse(std::span<const uint8_t> data);
};

} // namespace QuenmoorSynth

template <>
struct std::hash<QuenmoorSynth::HRIRFile::Position> {
    /// Feeds both components' bit patterns, -0.0 as +0.0, so that equal positions hash alike.
    size_t operator()(const QuenmoorSynth::HRIRFile::Position& position) const noexcept;
};
