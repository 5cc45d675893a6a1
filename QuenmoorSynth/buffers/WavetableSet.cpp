/*
 * Builds sets of one-channel tables of equal length, either from finished buffers or by
 * crossfading two tables, rotating one, or filling tables from rows of partial values. Each
 * factory checks its own arguments, computes new tables without changing its sources, and hands
 * them to the constructor, which checks the set as a whole. Bad input ends in a WavetableSetError
 * before a set exists.
 */
#include "QuenmoorSynth/buffers/WavetableSet.hpp"

#include "QuenmoorSynth/buffers/QuenmoorBuffer.hpp"

#include <cmath>
#include <string>

namespace QuenmoorSynth {

namespace {

std::shared_ptr<QuenmoorBuffer> makeTable(int64_t frames) {
    return std::make_shared<QuenmoorBuffer>(frames, 1);
}

void requireOneChannel(const QuenmoorBuffer& buffer, const char* operation) {
    if (buffer.channelCount() != 1)
        throw WavetableSetError(std::string(operation) + " needs one-channel tables, got " +
                                std::to_string(buffer.channelCount()) + " channels");
}

} // namespace

// The set shares ownership of the buffers and does not copy their samples, so a change made
// through another pointer shows up here too.
WavetableSet::WavetableSet(std::vector<std::shared_ptr<QuenmoorBuffer>> buffers)
    : buffers_(std::move(buffers)) {
    if (buffers_.empty()) throw WavetableSetError("WavetableSet needs at least one table");
    for (size_t i = 0; i < buffers_.size(); ++i) {
        // The null test must come before the dereferences below. Table 0 is tested in the first
        // pass, so later passes can compare against its length.
        if (!buffers_[i]) throw WavetableSetError("WavetableSet table " + std::to_string(i) + " is missing");
        requireOneChannel(*buffers_[i], "WavetableSet");
        if (buffers_[i]->count() != buffers_[0]->count())
            throw WavetableSetError("WavetableSet table " + std::to_string(i) + " has " +
                                    std::to_string(buffers_[i]->count()) + " frames, the first has " +
                                    std::to_string(buffers_[0]->count()));
    }
}

int64_t WavetableSet::tableSize() const noexcept {
    return buffers_.empty() ? 0 : buffers_[0]->count();
}

WavetableSet WavetableSet::interpolating(const QuenmoorBuffer& from, const QuenmoorBuffer& to,
                                         int64_t steps) {
    // Besides needing two ends to blend, this keeps the divisor steps - 1 above 0.
    if (steps <= 1)
        throw WavetableSetError("interpolating needs more than 1 step, got " + std::to_string(steps));
    requireOneChannel(from, "interpolating");
    requireOneChannel(to, "interpolating");
    if (from.count() != to.count())
        throw WavetableSetError("interpolating needs tables of equal length, got " +
                                std::to_string(from.count()) + " and " + std::to_string(to.count()));
    const int64_t length = from.count();
    std::vector<std::shared_ptr<QuenmoorBuffer>> tables;
    tables.reserve(static_cast<size_t>(steps));
    std::vector<double> mix(static_cast<size_t>(length));
    for (int64_t i = 0; i < steps; ++i) {
        // Dividing by steps - 1 puts both sources in the set: 5 steps give t = 0, 0.25, 0.5, 0.75
        // and 1.
        const double t = static_cast<double>(i) / static_cast<double>(steps - 1);
        const double keep = 1.0 - t;
        for (int64_t j = 0; j < length; ++j)
            mix[static_cast<size_t>(j)] = from[j] * keep;
        // Adds the second source to the share of the first left by the loop above. That loop
        // overwrites every element, so mix can be reused for the next table.
        for (int64_t j = 0; j < length; ++j)
            mix[static_cast<size_t>(j)] = to[j] * t + mix[static_cast<size_t>(j)];
        auto table = makeTable(length);
        table->setRangeValues(mix, 0);
        tables.push_back(std::move(table));
    }
    return WavetableSet(std::move(tables));
}

WavetableSet WavetableSet::rotatingPhases(const QuenmoorBuffer& buffer, int64_t steps) {
    if (steps <= 0)
        throw WavetableSetError("rotatingPhases needs at least 1 step, got " + std::to_string(steps));
    requireOneChannel(buffer, "rotatingPhases");
    const int64_t length = buffer.count();
    std::vector<std::shared_ptr<QuenmoorBuffer>> tables;
    tables.reserve(static_cast<size_t>(steps));
    std::vector<double> rotated(static_cast<size_t>(length));
    for (int64_t b = 0; b < steps; ++b) {
        const double fraction = static_cast<double>(b) / static_cast<double>(steps);
        // The shift is cut to whole frames: length 1024 in 4 steps gives 0, 256, 512 and 768,
        // while length 10 gives 2 for the second table, from 2.5. With more steps than frames,
        // some neighbouring tables are equal.
        const int64_t shift = static_cast<int64_t>(static_cast<double>(length) * fraction) % length;
        // The index wraps at the end of the table: with length 10 and shift 7, element 5 comes
        // from frame 2.
        for (int64_t i = 0; i < length; ++i)
            rotated[static_cast<size_t>(i)] = buffer[(shift + i) % length];
        auto table = makeTable(length);
        table->setRangeValues(rotated, 0);
        tables.push_back(std::move(table));
    }
    return WavetableSet(std::move(tables));
}

WavetableSet WavetableSet::fromPartialMatrix(const std::vector<std::vector<double>>& partials,
                                             int64_t tableSize) {
    // Row 0 must exist and have values before the other rows are measured against it.
    if (partials.empty()) throw WavetableSetError("fromPartialMatrix needs at least one row");
    if (partials[0].empty()) throw WavetableSetError("fromPartialMatrix rows must not be empty");
    for (size_t r = 1; r < partials.size(); ++r)
        if (partials[r].size() != partials[0].size())
            throw WavetableSetError("fromPartialMatrix row " + std::to_string(r) + " has " +
                                    std::to_string(partials[r].size()) + " values, the first has " +
                                    std::to_string(partials[0].size()));
    if (tableSize <= 0)
        throw WavetableSetError("fromPartialMatrix tableSize must be > 0, got " + std::to_string(tableSize));

    // One list serves all rows and pairs column k with harmonic k + 1, so in a row of 1, 0, 0.5
    // the last value belongs to harmonic 3.
    std::vector<int64_t> harmonics(partials[0].size());
    for (size_t k = 0; k < harmonics.size(); ++k)
        harmonics[k] = static_cast<int64_t>(k + 1);
    std::vector<std::shared_ptr<QuenmoorBuffer>> tables;
    tables.reserve(partials.size());
    for (const auto& row : partials) {
        auto table = makeTable(tableSize);
        table->fill(harmonics, row);
        tables.push_back(std::move(table));
    }
    return WavetableSet(std::move(tables));
}

} // namespace QuenmoorSynth
