/*
 * Produces streams of numbers on demand: a stream measures the elapsed time, hands it to its
 * algorithm with the count of values so far and its random state, and counts the result when there
 * is one. The algorithms resolve their parameters anew at a draw, so bounds, weighted states or
 * list entries can follow an envelope or a callback. Exhaustion is tested before parameters are
 * resolved or random numbers drawn, so a finished algorithm calls no callback and leaves the
 * random state alone. Progress lives in the algorithm, time origin and random state in the stream,
 * and a stream's reset rewinds both except for the random state.
 */
#include "QuenmoorSynth/sequencing/TemporalAlgorithms.hpp"

#include "QuenmoorSynth/platform/Defaults.hpp"
#include "QuenmoorSynth/platform/Precondition.hpp"
#include "QuenmoorSynth/sequencing/QuenmoorClock.hpp"
#include "QuenmoorSynth/sequencing/RoutineTimeSource.hpp"

#include <algorithm>
#include <cmath>
#include <ctime>
#include <limits>

namespace QuenmoorSynth {

namespace {
// Needs a nonzero state: shifts and xors of 0 give 0 forever. From a nonzero state it never
// reaches 0, so checking the seed once is enough.
uint64_t advance(uint64_t& state) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
}

// The result can be exactly 1, because converting a state close to 2^64 to double rounds it up to
// 2^64.
double unitDraw(uint64_t& state) {
    return static_cast<double>(advance(state)) * 0x1p-64;
}

/// One more, without passing the largest count.
int64_t incremented(int64_t count) {
    // Stopping at the largest count avoids signed overflow, which would be undefined, in
    // algorithms that run without end.
    return count == std::numeric_limits<int64_t>::max() ? count : count + 1;
}

uint64_t hostClockTicks() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<uint64_t>(now.tv_sec) * 1000000000u + static_cast<uint64_t>(now.tv_nsec);
}
} // namespace

// Only a callback sees the counter; an envelope depends on the elapsed value alone. An empty
// callback throws std::bad_function_call here.
double TemporalParameter::resolve(double elapsed, int64_t counter) const {
    if (auto* value = std::get_if<double>(&payload_)) return *value;
    if (auto* envelope = std::get_if<Envelope>(&payload_)) return envelope->valueAtTime(elapsed);
    return std::get<Closure>(payload_)(elapsed, counter);
}

TemporalAlgorithm::~TemporalAlgorithm() = default;

TemporalAlgorithmBase::TemporalAlgorithmBase(int64_t repeats)
    : repeats_(repeats) {}

// With repeats 0 this is true from the start. Comparing with >= also covers a count set past the
// limit through setCallCount.
bool TemporalAlgorithmBase::isExhausted() const {
    return repeats_ >= 0 && callCount_ >= repeats_;
}

void TemporalAlgorithmBase::reset() {
    callCount_ = 0;
}

std::optional<double> TemporalAlgorithmBase::nextValue(double, int64_t, uint64_t&) {
    QM_PRECONDITION(false, "TemporalAlgorithmBase: subclass must override nextValue(elapsed:counter:rng:)");
    return std::nullopt;
}

// Brownian walk.

TemporalBrownian::TemporalBrownian(TemporalParameter lo, TemporalParameter hi, TemporalParameter stepSize,
                                   std::optional<double> start, int64_t repeats)
    : TemporalAlgorithmBase(repeats)
    , lo_(std::move(lo))
    , hi_(std::move(hi))
    , stepSize_(std::move(stepSize))
    , explicitStart_(start) {
    // Marking the walk as initialised keeps the first nextValue from replacing the given start
    // with the midpoint.
    if (explicitStart_) {
        current_ = *explicitStart_;
        initialised_ = true;
    }
}

std::optional<double> TemporalBrownian::nextValue(double elapsed, int64_t counter, uint64_t& rng) {
    if (isExhausted()) return std::nullopt;
    const double lo = lo_.resolve(elapsed, counter);
    const double hi = hi_.resolve(elapsed, counter);
    const double step = stepSize_.resolve(elapsed, counter);
    if (!initialised_) {
        current_ = (lo + hi) * 0.5;
        initialised_ = true;
    }
    // Maps the draw to a step in [-a, +a]; the sign of the step size is irrelevant. With current
    // 9.5, step 2 and u 0.9 the move is 4 x 0.9 - 2 = 1.6, and the candidate 11.1 is cut to 10 if
    // hi is 10. The first value returned has already moved once from the start.
    const double u = unitDraw(rng);
    const double a = std::fabs(step);
    double candidate = ((a + a) * u - a) + current_;
    // The upper bound is applied last, so it wins when the bounds cross: lo 5 and hi 3 always give
    // 3.
    if (candidate <= lo) candidate = lo;
    if (hi < candidate) candidate = hi;
    current_ = candidate;
    callCount_ = incremented(callCount_);
    return current_;
}

void TemporalBrownian::reset() {
    callCount_ = 0;
    initialised_ = false;
    if (explicitStart_) {
        current_ = *explicitStart_;
        initialised_ = true;
    }
}

// Markov chain.

TemporalMarkov::TemporalMarkov(std::vector<State> states, int64_t initialState, int64_t repeats)
    : TemporalAlgorithmBase(repeats)
    , states_(std::move(states)) {
    const auto count = static_cast<int64_t>(states_.size());
    initialState_ = count == 0 ? 0 : std::clamp<int64_t>(initialState, 0, count - 1);
    currentState_ = initialState_;
    // Builds running sums parallel to the transitions, so that one draw can select by weight:
    // weights 1, 0, 3 become 1, 1, 4. A weight that is not a number fails the comparison and adds
    // 0.
    for (const auto& state : states_) {
        std::vector<double> sums;
        double total = 0;
        for (const auto& transition : state.transitions) {
            total += transition.weight > 0 ? transition.weight : 0.0;
            sums.push_back(total);
        }
        cumulativeWeights_.push_back(std::move(sums));
    }
}

std::optional<double> TemporalMarkov::nextValue(double elapsed, int64_t counter, uint64_t& rng) {
    if (isExhausted() || states_.empty()) return std::nullopt;
    const auto current = static_cast<size_t>(currentState_);
    const double value = states_[current].value.resolve(elapsed, counter);
    const auto& sums = cumulativeWeights_[current];
    // A state without a positive weight keeps the chain where it is and uses no random number, yet
    // its value still counts towards the repeats.
    if (!sums.empty() && sums.back() > 0) {
        const double target = sums.back() * unitDraw(rng);
        // Stands when no sum exceeds the target, which happens if the draw rounds to 1.
        size_t chosen = sums.size() - 1;
        // The strict comparison skips zero weights: with sums 1, 1, 4 a draw of 0.25 gives target
        // 1 and picks index 2, while 0.2 gives 0.8 and picks index 0.
        for (size_t index = 0; index < sums.size(); ++index)
            if (sums[index] > target) {
                chosen = index;
                break;
            }
        const int64_t last = static_cast<int64_t>(states_.size()) - 1;
        currentState_ = std::clamp<int64_t>(states_[current].transitions[chosen].to, 0, last);
    }
    callCount_ = incremented(callCount_);
    return value;
}

void TemporalMarkov::reset() {
    callCount_ = 0;
    currentState_ = initialState_;
}

// Random pick.

TemporalRandomPick::TemporalRandomPick(std::vector<TemporalParameter> values, int64_t repeats)
    : TemporalAlgorithmBase(repeats)
    , values_(std::move(values)) {}

std::optional<double> TemporalRandomPick::nextValue(double elapsed, int64_t counter, uint64_t& rng) {
    if (isExhausted() || values_.empty()) return std::nullopt;
    // The whole 64-bit state is reduced modulo the list size, so a state of 10 with three values
    // picks index 1.
    const uint64_t drawn = advance(rng);
    const double value = values_[drawn % values_.size()].resolve(elapsed, counter);
    callCount_ = incremented(callCount_);
    return value;
}

void TemporalRandomPick::reset() {
    callCount_ = 0;
}

// Tendency.

TemporalTendency::TemporalTendency(DistributionKind distribution, TemporalParameter parX,
                                   TemporalParameter parY, std::optional<TemporalParameter> parA,
                                   std::optional<TemporalParameter> parB, int64_t repeats)
    : TemporalAlgorithmBase(repeats)
    , distribution_(distribution)
    , parX_(std::move(parX))
    , parY_(std::move(parY))
    , parA_(std::move(parA))
    , parB_(std::move(parB)) {}

std::optional<double> TemporalTendency::nextValue(double elapsed, int64_t counter, uint64_t& rng) {
    if (isExhausted()) return std::nullopt;
    // Parameters are resolved in the fixed order x, y, a, b before sampling, which matters to
    // callbacks that share state. Missing a or b is passed on as absent, not as 0.
    const double x = parX_.resolve(elapsed, counter);
    const double y = parY_.resolve(elapsed, counter);
    std::optional<double> a, b;
    if (parA_) a = parA_->resolve(elapsed, counter);
    if (parB_) b = parB_->resolve(elapsed, counter);
    const double value = sample(distribution_, x, y, a, b, rng);
    callCount_ = incremented(callCount_);
    return value;
}

void TemporalTendency::reset() {
    callCount_ = 0;
}

// Sequence.

TemporalSequence::TemporalSequence(std::vector<TemporalParameter> values, int64_t repeats)
    : values_(std::move(values))
    , repeats_(repeats) {}

std::optional<double> TemporalSequence::nextValue(double elapsed, int64_t counter, uint64_t&) {
    if (isExhausted() || values_.empty()) return std::nullopt;
    const double value = values_[static_cast<size_t>(index_)].resolve(elapsed, counter);
    // A pass is counted as its last value is handed out, so three values with two repeats give six
    // values and the sequence reports exhaustion right after the sixth.
    if (++index_ == static_cast<int64_t>(values_.size())) {
        index_ = 0;
        cycleCount_ = incremented(cycleCount_);
    }
    return value;
}

void TemporalSequence::reset() {
    index_ = 0;
    cycleCount_ = 0;
}

bool TemporalSequence::isExhausted() const {
    return repeats_ >= 0 && cycleCount_ >= repeats_;
}

// Closure.

TemporalClosure::TemporalClosure(Body body)
    : body_(std::move(body)) {
    QM_PRECONDITION(body_ != nullptr, "a temporal closure needs a body");
}

std::optional<double> TemporalClosure::nextValue(double elapsed, int64_t counter, uint64_t& rng) {
    if (exhausted_) return std::nullopt;
    auto value = body_(elapsed, counter, rng);
    // The end is known only once the body has returned nothing; until then isExhausted is false. A
    // reset clears this flag but not state the body keeps itself.
    if (!value) exhausted_ = true;
    return value;
}

void TemporalClosure::reset() {
    exhausted_ = false;
}

bool TemporalClosure::isExhausted() const {
    return exhausted_;
}

// Stream.

TemporalStream::TemporalStream(std::shared_ptr<TemporalAlgorithm> algorithm,
                               std::shared_ptr<QuenmoorClock> clock, std::optional<uint64_t> seed,
                               std::shared_ptr<RoutineTimeSource> time)
    : algorithm_(std::move(algorithm))
    , clock_(std::move(clock))
    , time_(time ? std::move(time) : steadyRoutineTime()) {
    QM_PRECONDITION(algorithm_ != nullptr, "a temporal stream needs an algorithm");
    rng_ = seed ? *seed : hostClockTicks();
    // Tested after both seed sources, since a zero state would make every later draw 0.
    if (rng_ == 0) rng_ = quenmoorGranularDefaultSeed;
}

// The first call after construction or reset fixes the origin and returns 0, even if the algorithm
// then yields nothing. A clock takes precedence over the time source, so the unit is beats
// whenever there is one.
double TemporalStream::measureElapsed() {
    if (clock_) {
        const double beat = clock_->currentBeat();
        if (!startBeat_) {
            startBeat_ = beat;
            return 0.0;
        }
        return beat - *startBeat_;
    }
    const double now = time_->now();
    if (!startDate_) {
        startDate_ = now;
        return 0.0;
    }
    return now - *startDate_;
}

std::optional<double> TemporalStream::draw() {
    const double elapsed = measureElapsed();
    auto value = algorithm_->nextValue(elapsed, callCount_, rng_);
    // A draw without a result leaves the counter unchanged, so the algorithm sees the same counter
    // at the next attempt.
    if (value) callCount_ = incremented(callCount_);
    return value;
}

std::optional<double> TemporalStream::next() {
    return draw();
}

// Clearing both origins makes the next draw start again at elapsed 0. An algorithm shared with
// another stream is rewound for that one too.
void TemporalStream::reset() {
    startDate_.reset();
    startBeat_.reset();
    callCount_ = 0;
    algorithm_->reset();
}

bool TemporalStream::isExhausted() const {
    return algorithm_->isExhausted();
}

std::vector<double> TemporalStream::collect(int64_t count) {
    QM_PRECONDITION(count >= 0, "a temporal stream collects a count of 0 or more");
    std::vector<double> values;
    // Elapsed time is measured anew for each value, without waiting between them, so
    // time-dependent parameters see almost the same moment throughout.
    for (int64_t index = 0; index < count; ++index) {
        auto value = draw();
        if (!value) break;
        values.push_back(*value);
    }
    return values;
}

} // namespace QuenmoorSynth
