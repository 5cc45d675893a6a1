// Table fills of QuenmoorBuffer. Every formula keeps the order of its operations, so tables come out the
// same bit for bit wherever they are computed. Sums are built in a private array and stored once, so a
// reader of a buffer already in use sees old or finished samples, never a half-built sum.

#include "QuenmoorSynth/buffers/QuenmoorBuffer.hpp"
#include "QuenmoorSynth/buffers/QuenmoorBufferError.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

namespace QuenmoorSynth {

namespace {

// Computes sample tables for one-channel buffers (constant or callback-driven values, sine sums,
// Chebyshev curves, windows and transfer curves), plus float windows returned as plain vectors. A
// buffer fill first calls requireTable, then checks its arguments, computes into a local vector
// and hands that to storeTable, so a throw on the way leaves the buffer's samples as they were.
// Fills that sum sines or polynomials pass through peakNormalise before storing; windows,
// waveshapers and the simple shapes keep the level their formula gives. periodPhase serves shapes
// that repeat, bipolarPosition those that run from end to end.
constexpr double twoPi = 6.283185307179586;
constexpr double pi = 3.141592653589793;

[[noreturn]] void throwInvalidParameter(const std::string& message) {
    throw QuenmoorBufferError(QuenmoorBufferError::Kind::invalidParameter, message);
}

/// Phase of harmonic (or ratio) k at sample j of an n-sample period.
double periodPhase(int64_t j, double k, int64_t n) {
    // Dividing by n, not n - 1, keeps the end of the period out of the table, so sample n would
    // equal sample 0 for a whole k. With k = 1 and n = 4 the phases are 0, pi/2, pi and 3pi/2.
    return (static_cast<double>(j) * (k * twoPi)) / static_cast<double>(n);
}

/// x_j, running from -1 at the first sample to +1 at the last; 0 for a one-sample table.
double bipolarPosition(int64_t j, int64_t n) {
    // Without this case n - 1 would be 0 and the division 0 / 0, giving NaN. For n = 5 the
    // positions are -1, -0.5, 0, 0.5 and 1.
    if (n == 1) return 0.0;
    return (static_cast<double>(j) * 2.0) / static_cast<double>(n - 1) - 1.0;
}

// Scales the table so that its largest magnitude becomes 1, keeping signs and proportions: a peak
// of -2 gives scale 0.5 and ends at -1. There is no offset correction, so a table that is not
// centred on zero stays that way.
void peakNormalise(std::vector<double>& table) {
    double peak = 0.0;
    for (double sample : table)
        peak = std::max(peak, std::fabs(sample));
    // A silent table has no peak to scale by; returning here leaves it at zero instead of
    // multiplying by 1 / 0.
    if (!(peak > 0.0)) return;
    const double scale = 1.0 / peak;
    for (double& sample : table)
        sample *= scale;
}

/// I0(z) by its power series: terms ((z/2)^k / k!)^2, at most 40 of them, stopping once a term falls
/// below 1e-12 of the sum.
double besselI0(double z) {
    const double half = z / 2.0;
    double sum = 1.0;
    double term = 1.0;
    for (int k = 1; k <= 40; ++k) {
        const double ratio = half / static_cast<double>(k);
        // Each term comes from the one before, so no factorial or power is computed that could
        // grow large by itself. For z = 2, half is 1 and the terms run 1, 1, 0.25, 0.0278, adding
        // up to about 2.278 after k = 3.
        term *= ratio * ratio;
        sum += term;
        if (term < 1e-12 * sum) break;
    }
    return sum;
}

// Must run before the size is cast to size_t, where a negative value would turn into a huge
// allocation request.
void checkWindowSize(int64_t size, const char* name) {
    if (size <= 0)
        throwInvalidParameter(std::string(name) + " size must be > 0, got " + std::to_string(size));
}

} // namespace

// Gate for the buffer fills. The channel count is tested first, so an invalidated buffer with
// several channels reports notOneChannel, not invalidated.
void QuenmoorBuffer::requireTable(const char* operation) const {
    if (channelCount_ != 1)
        throw QuenmoorBufferError(QuenmoorBufferError::Kind::notOneChannel,
                                  std::string(operation) + " needs a one-channel buffer, this one has " +
                                      std::to_string(channelCount_) + " channels");
    if (!isValid())
        throw QuenmoorBufferError(QuenmoorBufferError::Kind::invalidated,
                                  std::string(operation) + " cannot fill an invalidated buffer");
}

// Expects at least count_ elements in the table, since the index is not checked. With the single
// channel that requireTable demands, j is both frame and sample index.
void QuenmoorBuffer::storeTable(const std::vector<double>& table) noexcept {
    for (int64_t j = 0; j < count_; ++j)
        storeSample(j, table[static_cast<size_t>(j)]);
}

void QuenmoorBuffer::fill(double value) {
    requireTable("fill(with:)");
    storeTable(std::vector<double>(static_cast<size_t>(count_), value));
}

void QuenmoorBuffer::fill(const std::function<double(int64_t, int64_t)>& f) {
    requireTable("fill(using:)");
    std::vector<double> table(static_cast<size_t>(count_));
    // The callback receives the index and the table length. If it throws, storeTable is not
    // reached and the buffer keeps its old contents.
    for (int64_t j = 0; j < count_; ++j)
        table[static_cast<size_t>(j)] = f(j, count_);
    storeTable(table);
}

void QuenmoorBuffer::fill(const std::function<double(double)>& body) {
    requireTable("fill(body:)");
    std::vector<double> table(static_cast<size_t>(count_));
    // Here the callback sees a position from -1 to +1 with both ends included, which suits
    // transfer curves; the overload above passes raw indices.
    for (int64_t j = 0; j < count_; ++j)
        table[static_cast<size_t>(j)] = body(bipolarPosition(j, count_));
    storeTable(table);
}

void QuenmoorBuffer::fillSine() {
    requireTable("fillSine");
    std::vector<double> table(static_cast<size_t>(count_));
    for (int64_t j = 0; j < count_; ++j)
        table[static_cast<size_t>(j)] = std::sin(periodPhase(j, 1.0, count_));
    storeTable(table);
}

void QuenmoorBuffer::fillHanning() {
    requireTable("fillHanning");
    std::vector<double> table(static_cast<size_t>(count_));
    // Periodic form: four samples give 0, 0.5, 1, 0.5, and the closing 0 is the first sample of
    // the next period.
    for (int64_t j = 0; j < count_; ++j)
        table[static_cast<size_t>(j)] = (1.0 - std::cos(periodPhase(j, 1.0, count_))) * 0.5;
    storeTable(table);
}

void QuenmoorBuffer::fillTriangle() {
    requireTable("fillTriangle");
    std::vector<double> table(static_cast<size_t>(count_));
    // Rises from 0 to 1 at the middle and falls again, without going negative: four samples give
    // 0, 0.5, 1, 0.5.
    for (int64_t j = 0; j < count_; ++j)
        table[static_cast<size_t>(j)] =
            1.0 - std::fabs(static_cast<double>(j) * 2.0 / static_cast<double>(count_) - 1.0);
    storeTable(table);
}

void QuenmoorBuffer::fillPartialCount(int64_t partials) {
    requireTable("fill(partials:)");
    if (partials < 1)
        throwInvalidParameter("fill(partials:) needs at least 1 partial, got " + std::to_string(partials));
    std::vector<double> table(static_cast<size_t>(count_), 0.0);
    // Harmonic k enters with amplitude 1 / k, the series of a falling sawtooth. The work grows
    // with partials times count_.
    for (int64_t k = 1; k <= partials; ++k) {
        const double amp = 1.0 / static_cast<double>(k);
        for (int64_t j = 0; j < count_; ++j)
            table[static_cast<size_t>(j)] += std::sin(periodPhase(j, static_cast<double>(k), count_)) * amp;
    }
    peakNormalise(table);
    storeTable(table);
}

void QuenmoorBuffer::fill(const std::vector<int64_t>& harmonics, const std::vector<double>& amplitudes) {
    requireTable("fill(harmonics:amplitudes:)");
    // The two lists are paired by index, so their lengths must agree. Two empty lists pass and
    // store a silent table; a harmonic listed twice simply adds both of its amplitudes.
    if (harmonics.size() != amplitudes.size())
        throwInvalidParameter("fill(harmonics:amplitudes:) got " + std::to_string(harmonics.size()) +
                              " harmonics but " + std::to_string(amplitudes.size()) + " amplitudes");
    for (int64_t harmonic : harmonics)
        if (harmonic < 1)
            throwInvalidParameter("fill(harmonics:amplitudes:) harmonics must be >= 1, got " +
                                  std::to_string(harmonic));
    std::vector<double> table(static_cast<size_t>(count_), 0.0);
    for (size_t i = 0; i < harmonics.size(); ++i) {
        const double amp = amplitudes[i];
        // A zero amplitude adds nothing, so the whole pass over the table is saved.
        if (amp == 0.0) continue;
        const double k = static_cast<double>(harmonics[i]);
        for (int64_t j = 0; j < count_; ++j)
            table[static_cast<size_t>(j)] += amp * std::sin(periodPhase(j, k, count_));
    }
    peakNormalise(table);
    storeTable(table);
}

void QuenmoorBuffer::fillChebyshev(const std::vector<double>& coefficients) {
    requireTable("fillChebyshev");
    if (coefficients.empty()) throwInvalidParameter("fillChebyshev needs at least one coefficient");
    std::vector<double> table(static_cast<size_t>(count_));
    for (int64_t j = 0; j < count_; ++j) {
        const double x = bipolarPosition(j, count_);
        double previous = 1.0; // T(0)
        double current = x;    // T(1)
        // The coefficients start at T(1), not T(0): coefficients[0] weights x itself and
        // coefficients[k] weights T(k + 1). A list of {0, 1} therefore yields 2x^2 - 1.
        double sum = coefficients[0] * current;
        for (size_t k = 1; k < coefficients.size(); ++k) {
            // Recurrence T(k + 1) = 2x T(k) - T(k - 1); previous and current must shift together
            // after it. At x = 0.5 it gives T(2) = 2 * 0.5 * 0.5 - 1 = -0.5, then T(3) = 2 * 0.5 *
            // -0.5 - 0.5 = -1.
            const double next = 2.0 * x * current - previous;
            previous = current;
            current = next;
            sum += coefficients[k] * current;
        }
        table[static_cast<size_t>(j)] = sum;
    }
    peakNormalise(table);
    storeTable(table);
}

void QuenmoorBuffer::fillWindow(WindowKind kind) {
    requireTable("fillWindow");
    const double beta = kind.beta();
    // The test is written as a negated range so that NaN, for which every ordered comparison is
    // false, is refused too. For other kinds beta is not looked at.
    if (kind.kind() == WindowKind::Kind::kaiser && !(beta >= 0.0 && std::isfinite(beta)))
        throwInvalidParameter("fillWindow kaiser beta must be a finite value >= 0, got " +
                              std::to_string(beta));

    const auto n = static_cast<double>(count_);
    std::vector<double> table(static_cast<size_t>(count_));
    // The divisor is the same for every sample, so the series is summed once here rather than
    // inside the loop.
    const double kaiserDenominator = kind.kind() == WindowKind::Kind::kaiser ? besselI0(beta) : 1.0;
    for (int64_t j = 0; j < count_; ++j) {
        // The cosine windows are periodic: theta stops one step short of 2 pi and the peak falls
        // at j = n / 2 when the count is even.
        const double theta = (static_cast<double>(j) * twoPi) / n;
        double value = 1.0;
        switch (kind.kind()) {
        case WindowKind::Kind::rectangular:
            value = 1.0;
            break;
        case WindowKind::Kind::hann:
            value = 0.5 - std::cos(theta) * 0.5;
            break;
        case WindowKind::Kind::hamming:
            // The ends stay above zero: 0.54 - 0.46 = 0.08 at j = 0, against 1 at theta = pi.
            value = 0.54 - 0.46 * std::cos(theta);
            break;
        case WindowKind::Kind::blackmanHarris:
            value = 0.35875 - 0.48829 * std::cos(theta) + 0.14128 * std::cos(2.0 * theta) -
                    0.01168 * std::cos(3.0 * theta);
            break;
        case WindowKind::Kind::nuttall:
            value = 0.355768 - 0.487396 * std::cos(theta) + 0.144232 * std::cos(2.0 * theta) -
                    0.012604 * std::cos(3.0 * theta);
            break;
        case WindowKind::Kind::flatTop:
            // This window dips slightly below zero, to about -0.0004 at j = 0, so code that reads
            // it must not assume values of 0 or more.
            value = 0.21557895 - 0.41663158 * std::cos(theta) + 0.27726316 * std::cos(2.0 * theta) -
                    0.08357895 * std::cos(3.0 * theta) + 0.00694737 * std::cos(4.0 * theta);
            break;
        case WindowKind::Kind::bartlettHann: {
            const double t = static_cast<double>(j) / n;
            // At t = 0 this is 0.62 - 0.24 - 0.38 = 0, and at t = 0.5 it is 0.62 + 0.38 = 1.
            value = 0.62 - 0.48 * std::fabs(t - 0.5) - 0.38 * std::cos(twoPi * t);
            break;
        }
        case WindowKind::Kind::kaiser:
            if (count_ < 2) {
                value = 1.0;
            } else {
                // Unlike the cosine windows, this one is symmetric, with x reaching both -1 and
                // +1. The ends come out as 1 / I0(beta) and the centre as 1; beta = 0 makes every
                // sample 1. Since |x| never exceeds 1, the square root gets no negative argument.
                const double x = bipolarPosition(j, count_);
                value = besselI0(beta * std::sqrt(1.0 - x * x)) / kaiserDenominator;
            }
            break;
        }
        table[static_cast<size_t>(j)] = value;
    }
    storeTable(table);
}

void QuenmoorBuffer::fillWaveshaper(WaveshapeKind kind) {
    requireTable("fillWaveshaper");
    const double knee = kind.knee();
    const int64_t steps = kind.steps();
    // A knee of exactly 1 is allowed although the shoulder divides by 1 - knee: no |x| in the
    // table exceeds 1, so that branch is then never entered.
    if (kind.kind() == WaveshapeKind::Kind::asymmetric && !(knee > 0.0 && knee <= 1.0))
        throwInvalidParameter("fillWaveshaper asymmetric knee must be in (0, 1], got " +
                              std::to_string(knee));
    if (kind.kind() == WaveshapeKind::Kind::staircase && steps <= 1)
        throwInvalidParameter("fillWaveshaper staircase needs more than 1 step, got " +
                              std::to_string(steps));

    std::vector<double> table(static_cast<size_t>(count_));
    for (int64_t j = 0; j < count_; ++j) {
        const double x = bipolarPosition(j, count_);
        double value = x;
        switch (kind.kind()) {
        case WaveshapeKind::Kind::asymmetric: {
            const double magnitude = std::fabs(x);
            if (magnitude > knee) {
                // Below the knee the curve is the identity; above it tanh bends it towards 1,
                // starting at the knee value itself so there is no jump. With knee 0.5, x = 1
                // gives 0.5 + 0.5 * tanh(1), about 0.88. The sign is put back afterwards, so both
                // halves mirror each other.
                const double shoulder = knee + (1.0 - knee) * std::tanh((magnitude - knee) / (1.0 - knee));
                value = x < 0.0 ? -shoulder : shoulder;
            }
            break;
        }
        case WaveshapeKind::Kind::staircase: {
            const auto s = static_cast<double>(steps);
            const double u = count_ == 1 ? 0.5 : (x + 1.0) * 0.5;
            // Each step outputs the middle of its band. The min is needed at x = 1, where floor(u
            // * s) equals s, one past the last band. With 4 steps, x = -1 gives q = 0.125 and
            // value -0.75, while x = 1 is held at band 3, giving q = 0.875 and value 0.75.
            const double q = (std::min(s - 1.0, std::floor(u * s)) + 0.5) / s;
            value = std::clamp(2.0 * q - 1.0, -1.0, 1.0);
            break;
        }
        case WaveshapeKind::Kind::hardClip:
            value = std::clamp(x, -1.0, 1.0);
            break;
        case WaveshapeKind::Kind::softClip:
            // The ends reach only tanh(1), about 0.76, because this fill does not normalise.
            value = std::tanh(x);
            break;
        case WaveshapeKind::Kind::foldback:
            for (int reflection = 0; reflection < 16 && (value > 1.0 || value < -1.0); ++reflection)
                value = value > 1.0 ? 2.0 - value : -2.0 - value;
            break;
        }
        table[static_cast<size_t>(j)] = value;
    }
    storeTable(table);
}

// The two rates only decide how many harmonics are summed; the table holds one period whatever the
// fundamental is.
void QuenmoorBuffer::fillBandLimited(BandLimitedWaveformKind kind, double fundamental, double sampleRate,
                                     bool suppressGibbs) {
    requireTable("fillBandLimited");
    if (!(sampleRate > 0.0))
        throwInvalidParameter("fillBandLimited sampleRate must be > 0, got " + std::to_string(sampleRate));
    if (!(fundamental > 0.0))
        throwInvalidParameter("fillBandLimited fundamental must be > 0, got " + std::to_string(fundamental));
    // Number of harmonics that fit below half the sample rate: 48000 and 1000 give 24. The range
    // test after it must precede the cast, because converting a double that does not fit an int64
    // is undefined; being negated, it also stops infinity and NaN.
    const double highest = sampleRate * 0.5 / fundamental;
    // 2^63 as a double: anything at or above it does not fit an Int.
    if (!(highest < 9223372036854775808.0))
        throwInvalidParameter("fillBandLimited: sampleRate / fundamental is too large for a harmonic count");
    int64_t m = static_cast<int64_t>(highest);
    // A table of N samples holds harmonics up to N / 2 only; higher ones would fold back as aliases, and a
    // tiny fundamental would otherwise ask for millions of passes over the table.
    m = std::min(m, count_ / 2);
    // The fundamental is kept even when it lies above half the sample rate or the table is too
    // short, so the sum has at least one term and mDouble is not 0.
    if (m < 2) m = 1;
    const auto mDouble = static_cast<double>(m);

    std::vector<double> table(static_cast<size_t>(count_), 0.0);
    auto addHarmonic = [&](int64_t k, double amp) {
        // Tapers each amplitude by sin(theta) / theta to reduce ripple near the jumps. With m = 4,
        // harmonic 2 is scaled by about 0.64 and harmonic 4 by nearly 0.
        if (suppressGibbs) {
            const double theta = (static_cast<double>(k) * pi) / mDouble;
            amp *= theta == 0.0 ? 1.0 : std::sin(theta) / theta;
        }
        const auto harmonic = static_cast<double>(k);
        for (int64_t j = 0; j < count_; ++j)
            table[static_cast<size_t>(j)] += amp * std::sin(periodPhase(j, harmonic, count_));
    };
    switch (kind) {
    case BandLimitedWaveformKind::sawtooth:
        for (int64_t k = 1; k <= m; ++k)
            addHarmonic(k, 1.0 / static_cast<double>(k));
        break;
    case BandLimitedWaveformKind::square:
        for (int64_t k = 1; k == 1 || k <= m; k += 2)
            addHarmonic(k, 1.0 / static_cast<double>(k));
        break;
    case BandLimitedWaveformKind::triangle:
        // Only odd harmonics, with alternating sign and 1 / k^2 amplitude. For m = 8, i runs 0 to
        // 3 and gives 1, -1/9, 1/25, -1/49 on harmonics 1, 3, 5, 7. The signs make all the terms
        // add up at a quarter period, which forms the peak.
        for (int64_t i = 0; i <= (m - 1) / 2; ++i) {
            const int64_t k = 2 * i + 1;
            const auto kDouble = static_cast<double>(k);
            addHarmonic(k, (i % 2 == 0 ? 1.0 : -1.0) / (kDouble * kDouble));
        }
        break;
    }
    peakNormalise(table);
    storeTable(table);
}

void QuenmoorBuffer::fillPartials(const std::vector<Partial>& partials) {
    requireTable("fillPartials");
    if (partials.empty()) throwInvalidParameter("fillPartials needs at least one partial");
    std::vector<double> table(static_cast<size_t>(count_), 0.0);
    for (const Partial& partial : partials) {
        if (partial.amp == 0.0) continue;
        for (int64_t j = 0; j < count_; ++j)
            table[static_cast<size_t>(j)] +=
                partial.amp * std::sin(periodPhase(j, partial.ratio, count_) + partial.phase);
    }
    peakNormalise(table);
    storeTable(table);
}

void QuenmoorBuffer::fillInharmonicPartials(double fundamental, double beta,
                                            const std::vector<double>& amplitudes) {
    requireTable("fillInharmonicPartials");
    if (!(beta >= 0.0))
        throwInvalidParameter("fillInharmonicPartials beta must be >= 0, got " + std::to_string(beta));
    if (!(fundamental > 0.0))
        throwInvalidParameter("fillInharmonicPartials fundamental must be > 0, got " +
                              std::to_string(fundamental));
    if (amplitudes.empty()) throwInvalidParameter("fillInharmonicPartials needs at least one amplitude");
    std::vector<Partial> partials;
    for (size_t index = 0; index < amplitudes.size(); ++index) {
        // Skipping silent entries does not renumber the rest, as n comes from the index:
        // amplitudes {0, 1} still give partial 2.
        if (amplitudes[index] == 0.0) continue;
        const auto n = static_cast<double>(index + 1);
        // Stretches partial n to n * sqrt(1 + beta * n^2). With beta = 0.01, n = 2 gives 2 *
        // sqrt(1.04), about 2.04; partial 1 is stretched as well, and beta = 0 gives plain
        // harmonics.
        partials.push_back({n * std::sqrt((beta * n) * n + 1.0), amplitudes[index], 0.0});
    }
    // Every amplitude zero: one silent partial keeps the table cleared and skips normalisation.
    if (partials.empty()) partials.push_back({1.0, 0.0, 0.0});
    fillPartials(partials);
}

std::vector<float> QuenmoorBuffer::hanningWindow(int64_t size) {
    checkWindowSize(size, "hanningWindow");
    std::vector<float> window(static_cast<size_t>(size));
    // Same periodic shape as fillHanning, computed in double and narrowed to float only at the
    // end.
    for (int64_t n = 0; n < size; ++n)
        window[static_cast<size_t>(n)] = static_cast<float>(
            0.5 * (1.0 - std::cos(twoPi * static_cast<double>(n) / static_cast<double>(size))));
    return window;
}

std::vector<float> QuenmoorBuffer::rectangularWindow(int64_t size) {
    checkWindowSize(size, "rectangularWindow");
    return std::vector<float>(static_cast<size_t>(size), 1.0f);
}

std::vector<float> QuenmoorBuffer::sineWindow(int64_t size) {
    checkWindowSize(size, "sineWindow");
    // Sizes beyond the int32 range are refused before anything is allocated.
    if (size > std::numeric_limits<int32_t>::max())
        throwInvalidParameter("sineWindow size must not exceed 2147483647, got " + std::to_string(size));
    // Half a sine cycle spread over the window, in float arithmetic throughout. The divisor is
    // size, so the window starts at 0 but does not return to it: size 4 gives about 0, 0.707, 1,
    // 0.707.
    const float step = 3.1415925f / static_cast<float>(size);
    std::vector<float> window(static_cast<size_t>(size));
    for (int64_t n = 0; n < size; ++n)
        window[static_cast<size_t>(n)] = std::sin(static_cast<float>(n) * step);
    return window;
}

} // namespace QuenmoorSynth
