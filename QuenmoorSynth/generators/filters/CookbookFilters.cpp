/*
 * Runs second-order filter sections one at a time or as a group. A filter pulled by itself goes
 * through _computeSamples, which reads the signal, then the parameters, and either reuses a cached
 * design or ramps between two fresh ones. _computeInterleaved and _accumulateInto both hand a
 * group to computeTogether, which reads the inputs of the whole group before running one shared
 * kernel. On either route the filter memory in state advances with the block, so a filter must be
 * computed only once per segment; _segmentSerial is the mark that group code checks for this.
 */
#include "QuenmoorSynth/generators/filters/CookbookFilters.hpp"

#include "QuenmoorSynth/engine/BusGenerators.hpp"
#include "QuenmoorSynth/engine/SynthesisEngine.hpp"
#include "QuenmoorSynth/generators/filters/FilterInputs.hpp"
#include "QuenmoorSynth/graph/RenderTiming.hpp"
#include "QuenmoorSynth/graph/SynthGraph.hpp"
#include "QuenmoorSynth/platform/Precondition.hpp"

#include <cstring>
#include <limits>
#include <typeinfo>
#include <utility>

namespace QuenmoorSynth {

namespace {

// Entries from count upwards stay false because flags is value-initialised, so an unused parameter
// slot never counts as modulation.
std::array<bool, CookbookFilterBase::maxParameters>
generatorFlags(const std::array<ValidGeneratorInput, CookbookFilterBase::maxParameters>& inputs, int count) {
    std::array<bool, CookbookFilterBase::maxParameters> flags{};
    for (int p = 0; p < count; ++p)
        flags[p] = inputs[p].isGenerator();
    return flags;
}

// Names its three entries one by one, so it has to change together with maxParameters.
std::array<ValidGeneratorInput, CookbookFilterBase::maxParameters>
resolved(const std::array<ValidGeneratorInput, CookbookFilterBase::maxParameters>& inputs) {
    return {inputs[0]._resolvedInput(), inputs[1]._resolvedInput(), inputs[2]._resolvedInput()};
}

/// Two samples side by side in one SSE2 register, each added as the scalar code adds it.
typedef double SamplePair __attribute__((vector_size(16)));

/// A NaN never equals anything, so a NaN parameter designs on every call.
inline bool sameValue(double a, double b) noexcept {
    return a == b;
}

/// Whether a filter's inputs can all be read ahead of its kernel: the signal once (a number or a generator,
/// read through its cache), everything else numbers.
bool readableAhead(const ValidGeneratorInput& signal,
                   const std::array<ValidGeneratorInput, CookbookFilterBase::maxParameters>& parameters,
                   int parameterCount, const MulAddSpec& mulAdd) {
    if (!isPlainNumber(signal) && !signal.isGenerator()) return false;
    for (int p = 0; p < parameterCount; ++p)
        if (!isPlainNumber(parameters[p])) return false;
    return isPlainNumber(mulAdd.mulInput) && isPlainNumber(mulAdd.addInput);
}

} // namespace

// Members are initialised in declaration order, and several initialisers depend on it: the flags
// read parameterInputs, and interleavable_ reads inputSource, parameterInputs and _mulAdd. The
// parameterCount passed on here is the constructor's argument, as the field of that name is
// declared after the flags. typeid is applied to the dereferenced generator, so it records the
// dynamic class of the signal.
CookbookFilterBase::CookbookFilterBase(ValidGeneratorInput input,
                                       std::array<ValidGeneratorInput, maxParameters> parameters,
                                       int parameterCount, double initialPrevious, ValidGeneratorInput mul,
                                       ValidGeneratorInput add)
    : GeneratorBase(GeneratorConformance::audioGenerator, 1)
    , inputSource(input._resolvedInput())
    , parameterInputs(resolved(parameters))
    , parameterIsGenerator(generatorFlags(parameterInputs, parameterCount))
    , parameterCount(parameterCount)
    , _mulAdd(std::move(mul), std::move(add))
    , previousParameters{initialPrevious, initialPrevious, initialPrevious}
    , interleavable_(readableAhead(inputSource, parameterInputs, parameterCount, _mulAdd))
    , signalInterleaved_(
          inputSource.isGenerator() ? dynamic_cast<InterleavedGenerator*>(inputSource.generator()) : nullptr)
    , signalInterleaveType_(signalInterleaved_ != nullptr ? &typeid(*inputSource.generator()) : nullptr) {}

// Returns a reference to this filter's own cachedCoeffs, valid until its next design. With values
// 440 and 0.7 at 48000, the first call designs because the stored rate is -1, a second identical
// call returns the cache, and a change of 0.7 to 0.8 designs again.
const BiquadCoeffs& CookbookFilterBase::designFor(const double* values, double sampleRate) noexcept {
    bool changed = !sameValue(sampleRate, prevSampleRate);
    for (int p = 0; p < parameterCount; ++p)
        changed = changed || !sameValue(values[p], previousParameters[p]);
    if (changed) {
        for (int p = 0; p < parameterCount; ++p)
            previousParameters[p] = values[p];
        prevSampleRate = sampleRate;
        cachedCoeffs = design(values, sampleRate);
    }
    return cachedCoeffs;
}

BlockView CookbookFilterBase::_computeSamples(const SynthGraph& graph, int64_t count) {
    _checkCount(count);
    // An empty request returns before any input is pulled, so neither the filter memory nor the
    // cached design moves.
    if (count < 1) return _result.view();
    const ChannelView signal = inputSource.calculatedSamples(graph, count).firstChannel();
    const double sampleRate = graph.engine->sampleRate();

    bool modulated = false;
    std::array<ParameterReading, maxParameters> readings{};
    for (int p = 0; p < parameterCount; ++p) {
        readings[p] = readParameter(parameterInputs[p], parameterIsGenerator[p], graph, count);
        modulated = modulated || parameterIsGenerator[p];
    }

    double* out = _result.channel(0);
    // One generator among the parameters is enough to take the ramped path. It calls design
    // directly and leaves the cache of designFor untouched.
    if (modulated) {
        double first[maxParameters] = {};
        double last[maxParameters] = {};
        for (int p = 0; p < parameterCount; ++p) {
            // A reading without per-sample values gives the same number to both ends, so a plain Q
            // beside a modulated frequency stays fixed. For a count of 64 the ends are samples 0
            // and 63.
            first[p] = readings[p].perSample() ? readings[p].held(0) : readings[p].value;
            last[p] = readings[p].perSample() ? readings[p].held(count - 1) : readings[p].value;
        }
        runBiquadRamped(design(first, sampleRate), design(last, sampleRate), state, signal, out, count);
    } else {
        double values[maxParameters] = {};
        for (int p = 0; p < parameterCount; ++p)
            values[p] = readings[p].value;
        runBiquad(designFor(values, sampleRate), state, signal, out, count);
    }
    _mulAdd.applyIfNeeded(_result, graph, count);
    return _result.view();
}

ComputationReads CookbookFilterBase::_computationReads() const noexcept {
    if (!interleavable_) return ComputationReads::anything();
    if (isPlainNumber(inputSource)) return ComputationReads::ownState();
    // The parameters are plain numbers at this point, so the signal's answer is the answer for the
    // whole filter.
    if (signalInterleaved_ != nullptr) return signalInterleaved_->_computationReads();
    GeneratorBase* signal = inputSource.generator();
    // Exactly a bus reader: a subclass could read anything.
    if (signal == nullptr || typeid(*signal) != typeid(In::Audio)) return ComputationReads::anything();
    const auto& reader = static_cast<const In::Audio&>(*signal);
    // Tests by subtraction because bus() + channels() could overflow int64_t. Bus 4 with 2
    // channels passes and gives the bounds 4 and 6.
    if (reader.bus() > std::numeric_limits<int64_t>::max() - reader.channels())
        return ComputationReads::anything();
    return ComputationReads::buses(reader.bus(), reader.bus() + reader.channels());
}

// The members must all derive from CookbookFilterBase, since the cast is unchecked. Entries past
// maxMembers are not looked at.
void CookbookFilterBase::_computeInterleaved(const SynthGraph& graph, int64_t count,
                                             GeneratorBase* const* members, int64_t memberCount) {
    const uint64_t serial = graph.timing->segmentSerial();
    CookbookFilterBase* filters[InterleavedGenerator::maxMembers];
    int64_t n = 0;
    for (int64_t m = 0; m < memberCount && m < InterleavedGenerator::maxMembers; ++m) {
        auto* filter = static_cast<CookbookFilterBase*>(members[m]);
        // Drops filters already computed in this segment and repeats in the list, because running
        // either again would advance the filter memory twice for one block.
        if (filter->interleavable_ && filter->_segmentSerial != serial && !isAmong(filters, n, filter))
            filters[n++] = filter;
    }
    // A lone remaining filter gains nothing from the shared loop and is left to its own pull.
    if (n < 2) return;
    computeTogether(graph, count, filters, n, false);
}

// The group path reads parameters as single numbers through floatValue, so a filter with a
// modulated parameter must not accumulate.
bool CookbookFilterBase::_accumulates() const noexcept {
    return interleavable_;
}

void CookbookFilterBase::_accumulateInto(const SynthGraph& graph, int64_t count,
                                         GeneratorBase* const* members, int64_t memberCount, double* sum) {
    // The arrays below have fixed sizes and the loops do not clamp memberCount. computeTogether
    // sizes its arrays by InterleavedGenerator::maxMembers, so the accumulating limit must not
    // exceed that one.
    QM_PRECONDITION(memberCount >= 1 && memberCount <= AccumulatingGenerator::maxMembers,
                    "an accumulation takes one to eight filters");
    CookbookFilterBase* filters[AccumulatingGenerator::maxMembers];
    for (int64_t m = 0; m < memberCount; ++m)
        filters[m] = static_cast<CookbookFilterBase*>(members[m]);
    computeTogether(graph, count, filters, memberCount, true);
    // Each block was just written and is still in the first-level cache; every sample of the sum takes them
    // in order, two samples to a register.
    const double* outs[AccumulatingGenerator::maxMembers];
    for (int64_t m = 0; m < memberCount; ++m)
        outs[m] = filters[m]->_result.channel(0);
    int64_t k = 0;
    // A count of 5 handles samples 0 to 3 here as two pairs and leaves sample 4 to the scalar
    // loop.
    for (; k + 2 <= count; k += 2) {
        SamplePair total;
        // Copying through memcpy lets sum and the blocks start at addresses that are not 16-byte
        // aligned. The existing contents of sum are the starting total, so they are added to, not
        // replaced.
        std::memcpy(&total, sum + k, sizeof total);
        for (int64_t m = 0; m < memberCount; ++m) {
            SamplePair term;
            std::memcpy(&term, outs[m] + k, sizeof term);
            // Terms are added in member order, the same order as in the scalar loop, because
            // floating-point rounding depends on it.
            total = total + term;
        }
        std::memcpy(sum + k, &total, sizeof total);
    }
    for (; k < count; ++k) {
        double total = sum[k];
        for (int64_t m = 0; m < memberCount; ++m)
            total = total + outs[m][k];
        sum[k] = total;
    }
}

void CookbookFilterBase::computeTogether(const SynthGraph& graph, int64_t count,
                                         CookbookFilterBase* const* group, int64_t n, bool adding) {
    const uint64_t serial = graph.timing->segmentSerial();
    // Works on a copy because skipped members are set to null below, while _accumulateInto still
    // uses its own array afterwards.
    CookbookFilterBase* filters[InterleavedGenerator::maxMembers];
    for (int64_t i = 0; i < n; ++i)
        filters[i] = group[i];

    // Signals of one class that compute together do so first, in the members' order; the reads below then
    // find their blocks. Each reads its own inputs as its own computation would, and the members' other
    // inputs are plain numbers, so nothing anybody could see is read in another order.
    GeneratorBase* sources[InterleavedGenerator::maxMembers];
    int64_t sourceCount = 0;
    for (int64_t i = 0; i < n; ++i) {
        const CookbookFilterBase& filter = *filters[i];
        // The null test comes first: if member 0 has no type the loop ends at once, so the
        // dereference of its type is reached only when it exists. The type_info objects are
        // compared by value, as equal types need not share one object.
        if (filter.signalInterleaveType_ == nullptr ||
            *filter.signalInterleaveType_ != *filters[0]->signalInterleaveType_) {
            // All or nothing: signals of classes A, A, B leave the count at 0, and each is then
            // computed by its own pull below.
            sourceCount = 0;
            break;
        }
        sources[sourceCount++] = filter.inputSource.generator();
    }
    // Two filters may share one signal, so the same generator can appear more than once in
    // sources.
    if (sourceCount >= 2)
        filters[0]->signalInterleaved_->_computeInterleaved(graph, count, sources, sourceCount);

    // Every member's inputs first, member by member, as their own computations would read them.
    const double sampleRate = graph.engine->sampleRate();
    ChannelView signals[InterleavedGenerator::maxMembers];
    double values[InterleavedGenerator::maxMembers][maxParameters] = {};
    for (int64_t i = 0; i < n; ++i) {
        CookbookFilterBase& filter = *filters[i];
        // This pull can itself compute another member of the group, when one filter's signal comes
        // from another. That is why the serials are checked only after this loop has finished.
        signals[i] = filter.inputSource.calculatedSamples(graph, count).firstChannel();
        for (int p = 0; p < filter.parameterCount; ++p)
            values[i][p] = filter.parameterInputs[p].floatValue(graph);
    }

    // A member that another member's inputs computed keeps that block. Members whose signal falls short run
    // on their own (the missing samples read as 0).
    const BiquadCoeffs* coeffs[InterleavedGenerator::maxMembers] = {};
    BiquadState* states[InterleavedGenerator::maxMembers] = {};
    const double* inputs[InterleavedGenerator::maxMembers] = {};
    double* outputs[InterleavedGenerator::maxMembers] = {};
    int64_t together = 0;
    for (int64_t i = 0; i < n; ++i) {
        CookbookFilterBase& filter = *filters[i];
        // Members added into a sum are marked computed already, and no other member reads them.
        if (!adding && filter._segmentSerial == serial) {
            // Null keeps the last loop away from this block, whose multiply-add has already been
            // applied; a factor of 0.5 would otherwise act as 0.25.
            filters[i] = nullptr;
            continue;
        }
        const BiquadCoeffs& design = filter.designFor(values[i], sampleRate);
        if (deliveredSamples(signals[i], count) < count) {
            // The entry in filters stays set, so the last loop still applies the multiply-add to
            // this block.
            runBiquad(design, filter.state, signals[i], filter._result.channel(0), count);
            continue;
        }
        // The kernel's arrays are packed, so their index differs from i once a member is left out:
        // if member 1 of three is skipped, members 0 and 2 take slots 0 and 1. Each pointer refers
        // to fields of its own filter, which is why the group must hold no filter twice.
        coeffs[together] = &design;
        states[together] = &filter.state;
        inputs[together] = signals[i].data;
        outputs[together] = filter._result.channel(0);
        ++together;
    }
    runBiquadsInterleaved(together, coeffs, states, inputs, outputs, count);

    for (int64_t i = 0; i < n; ++i) {
        if (filters[i] == nullptr) continue;
        CookbookFilterBase& filter = *filters[i];
        filter._mulAdd.applyIfNeeded(filter._result, graph, count);
        // _accumulateInto reads _result directly, so the serial and the cached view are left as
        // they are.
        if (adding) continue;
        filter._segmentSerial = serial;
        filter._cachedResult = filter._result.view();
    }
}

} // namespace QuenmoorSynth
