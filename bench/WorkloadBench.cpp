// The speed workloads as a host program renders them: a synthesizer whose graph is built with the library's
// generators and arithmetic, played by an engine that the offline driver renders into a 2-channel float WAV
// file, one core. Beside each render, in the same iteration, the plain reference loops of the same workload
// (block 64, 32-bit float, no engine and no graph) render the same length to nothing.
//
// - W1: 1000 sine oscillators (100 Hz + 3 Hz * i, linear reading of the default table), summed with `+`,
//   times 0.001.
// - W2: 200 band-limited sawtooths (40 Hz + i), each through a resonant low-pass (1200 Hz, Q 2), summed,
//   times 0.002.
// - W3: 64 two-operator FM voices (carrier 200 Hz + 7 Hz * i, modulator 1.5 times the carrier, index 3),
//   each under its own percussive envelope (2 ms linear rise to 1, 398 ms linear fall to 0, retriggered every
//   0.5 s), summed, times 1/64, into a FreeVerb (room 0.8, damping 0.5, spread 23, sized for 48 kHz); each
//   channel is the reverb's wet signal plus half the dry sum.
// - W4: one white-noise source (the library's WhiteNoise) into 256 band-passes (Q 20, centres 50 Hz *
// 2^(k/32)), summed,
//   times 0.05.
//
// Each workload in three forms, as musicians play it: one synthesizer holding the whole sum (as a C++ host
// builds it), the same sum written as one line of the graph language, and one synthesizer per voice, each
// writing to a private bus that one mixer synthesizer sums (as patterns and keyboards play notes).
//
// Arguments of Workload: workload (1 to 4), engine block size and form (0 one synthesizer, 1 graph text, 2
// one synthesizer per voice). Counters: "engine" and "reference", seconds of 48 kHz audio rendered per CPU
// second (process time), and "ratio" = engine / reference. After the timed iterations the engine's file and
// the reference loops' output (rendered again, untimed) are compared channel by channel:
// "rms_left_of_reference" and "rms_right_of_reference" are the engine's RMS over the reference's. The
// engine runs in double precision and reads a larger table with a floating phase, the reference in 32-bit
// float with integer phases (and W4 draws another noise), so the signals are compared by their level: a
// channel more than 2 % off the reference's RMS fails the benchmark. The file ends where the reference does
// (10 s exactly, not at the end of the last whole block); W4 as graph text plays another signal (a noise per
// band) and is not held to the reference's level.
//
// WorstBlock: W2 at blocks of 64 played block by block as an audio driver plays it, each block's CPU time
// taken on its thread (on a shared machine the wall clock mostly measures the other processes; its longest
// block is "wall_max_ms"): "median_ms", "p999_ms" and "max_ms" of one block, "max_of_budget" = the longest
// block over the block's duration (1.33 ms); "add_ms" and "replace_ms" the block that applies the whole
// graph's add, and the one that applies a new graph added in place of the playing one, with "add_of_median"
// and "replace_of_median" those over the median block. Argument: the form (0 or 2).

#include "QuenmoorSynth/audiofiles/WavFile.hpp"
#include "QuenmoorSynth/drivers/NRTDriver.hpp"
#include "QuenmoorSynth/engine/AudioDriver.hpp"
#include "QuenmoorSynth/engine/BusGenerators.hpp"
#include "QuenmoorSynth/engine/SynthesisEngine.hpp"
#include "QuenmoorSynth/engine/SynthesizerBase.hpp"
#include "QuenmoorSynth/generators/envelopes/EnvelopeGen.hpp"
#include "QuenmoorSynth/generators/filters/CookbookFilters.hpp"
#include "QuenmoorSynth/generators/noise/WhiteNoise.hpp"
#include "QuenmoorSynth/generators/oscillators/BandLimitedOscillators.hpp"
#include "QuenmoorSynth/generators/oscillators/OscSin.hpp"
#include "QuenmoorSynth/generators/reverbs/FreeVerb.hpp"
#include "QuenmoorSynth/graph/BinaryOpGenerator.hpp"
#include "QuenmoorSynth/platform/AudioThread.hpp"
#include "bench/reference/WorkloadReference.hpp"
#include "graphdsl/DSLGraphBuilder.hpp"

#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <functional>
#include <string>
#include <unistd.h>
#include <vector>

using namespace QuenmoorSynth;

namespace {

constexpr double renderSeconds = 10.0;
constexpr int sampleRate = 48000;

double processSeconds() {
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + 1e-9 * static_cast<double>(now.tv_nsec);
}

ValidGeneratorInput sum(const std::vector<ValidGeneratorInput>& terms) {
    ValidGeneratorInput total = terms.front();
    for (size_t i = 1; i < terms.size(); ++i)
        total = total + terms[i];
    return total;
}

/// How many voices the workloads that sum voices play.
constexpr int sineCount = 1000;
constexpr int sawtoothCount = 200;
constexpr int bandCount = 256;
constexpr int fmVoiceCount = 64;

ValidGeneratorInput sineVoice(int i) {
    return make<OscSin::Audio>(100.0 + 3.0 * i, 0.0, TableInterpolation::linear, nullptr, 1.0, 0.0);
}

ValidGeneratorInput filteredSawtoothVoice(int i) {
    return make<RBJLowPass::Audio>(make<OscSawtooth::Audio>(40.0 + i, 0.0, 1.0, 0.0), 1200.0, 2.0, 1.0, 0.0);
}

double bandCentre(int k) {
    return 50.0 * std::pow(2.0, k / 32.0);
}

ValidGeneratorInput bandVoice(int k, const ValidGeneratorInput& input) {
    return make<RBJBandPass::Audio>(input, bandCentre(k), RBJBandPass::WidthMode::q, 20.0, 1.0, 0.0);
}

ValidGeneratorInput noise() {
    return make<WhiteNoise::Audio>(22222, 1.0, 0.0);
}

ValidGeneratorInput sines() {
    std::vector<ValidGeneratorInput> voices;
    for (int i = 0; i < sineCount; ++i)
        voices.push_back(sineVoice(i));
    return sum(voices) * 0.001;
}

ValidGeneratorInput filteredSawtooths() {
    std::vector<ValidGeneratorInput> voices;
    for (int i = 0; i < sawtoothCount; ++i)
        voices.push_back(filteredSawtoothVoice(i));
    return sum(voices) * 0.002;
}

ValidGeneratorInput bandPassBank() {
    const auto input = noise();
    std::vector<ValidGeneratorInput> bands;
    for (int k = 0; k < bandCount; ++k)
        bands.push_back(bandVoice(k, input));
    return sum(bands) * 0.05;
}

std::string number(double value) {
    char text[32];
    std::snprintf(text, sizeof text, "%.17g", value);
    return text;
}

/// W3 as one line of the graph language, which offers no breakpoint envelope: each voice's envelope is
/// its own sample counter (a Phasor of 24000 samples) shaped as the reference shapes it,
/// clip(min(k / 96, (19200 - k) / 19104), 0, 1).
std::string fmGraphText() {
    std::string voices;
    for (int i = 0; i < fmVoiceCount; ++i) {
        const double carrier = 200.0 + 7.0 * i;
        const double modulator = 1.5 * carrier;
        if (i > 0) voices += " + ";
        voices += "OscSin(OscSin(" + number(modulator) + ", mul: " + number(3.0 * modulator) +
                  ", add: " + number(carrier) +
                  "), mul: Clip(Min(Phasor(0, 1, 0, 24000, mul: " + number(1.0 / 96.0) +
                  "), Phasor(0, 1, 0, 24000, mul: " + number(-1.0 / 19104.0) +
                  ", add: " + number(19200.0 / 19104.0) + ")), 0, 1))";
    }
    return "FreeVerb((" + voices + ") * " + number(2.0 / fmVoiceCount) +
           ", 0.8, 0.5, 0.8, 23, 48000, mul: 1.25)";
}

/// The workload's sum as one line of the graph language. The language names no shared inputs, so each band
/// of W4 filters a noise of its own, and its band-pass takes a width in octaves: the one whose digital
/// relation (alpha = sin w * sinh(w * width * ln 2 / 2 / sin w)) gives Q 20.
std::string graphText(int workload) {
    if (workload == 3) return fmGraphText();
    std::string text = "(";
    const int count = workload == 1 ? sineCount : workload == 2 ? sawtoothCount : bandCount;
    for (int i = 0; i < count; ++i) {
        if (i > 0) text += " + ";
        if (workload == 1) {
            text += "OscSin(" + number(100.0 + 3.0 * i) + ")";
        } else if (workload == 2) {
            text += "RBJLowPass(OscSawtooth(" + number(40.0 + i) + "), 1200, 2)";
        } else {
            const double omega = 2.0 * M_PI * bandCentre(i) / sampleRate;
            const double width =
                std::asinh(1.0 / (2.0 * 20.0)) * 2.0 * std::sin(omega) / (omega * std::log(2.0));
            text += "RBJBandPass(WhiteNoise(), " + number(bandCentre(i)) + ", " + number(width) + ")";
        }
    }
    return text + ") * " + (workload == 1 ? "0.001" : workload == 2 ? "0.002" : "0.05");
}

ValidGeneratorInput evaluateGraphText(const std::string& text) {
    auto outputs = QuenmoorLiveCompile::DSLInterpreter::evaluate(
        text, QuenmoorLiveCompile::DSLEmptyResources(), sampleRate);
    return outputs.front().graph;
}

/// W3's voice envelope: a 2 ms linear rise to 1, a 398 ms linear fall to 0 and 100 ms at 0, over and over.
ValidGeneratorInput percussiveEnvelope() {
    return make<EnvelopeGen::Audio>(
        Envelope({0, 1, 0, 0}, {0.002, 0.398, 0.1}, std::vector<EnvelopeCurve>{}, std::nullopt, std::nullopt),
        1.0, 0.0, 1.0, 1.0, DoneAction::loop);
}

/// One FM voice of W3, under its own envelope.
ValidGeneratorInput fmVoice(int i) {
    const double carrier = 200.0 + 7.0 * i;
    const double modulator = 1.5 * carrier;
    const auto modulation =
        make<OscSin::Audio>(modulator, 0.0, TableInterpolation::linear, nullptr, 3.0 * modulator, carrier);
    return make<OscSin::Audio>(modulation, 0.0, TableInterpolation::linear, nullptr, percussiveEnvelope(),
                               0.0);
}

/// W3's reverb of a dry sum, both channels: the wet signal plus half the dry. The reverb's own mix gives the
/// dry part (out = wet * mix + input * (1 - mix)), so the graph language, which cannot name the dry sum
/// twice, says the same: with the input 2 dry, mix 0.8 and mul 1.25 each channel is wet + 0.5 dry.
ValidGeneratorInput fmReverb(const ValidGeneratorInput& dry) {
    return make<FreeVerb::Audio>(dry * 2.0, 0.8, 0.5, 0.8, 23, sampleRate, 1.25, 0.0);
}

/// W3's graph: the voices summed into the reverb.
ValidGeneratorInput fmVoicesIntoReverb() {
    std::vector<ValidGeneratorInput> voices;
    for (int i = 0; i < fmVoiceCount; ++i)
        voices.push_back(fmVoice(i));
    return fmReverb(sum(voices) * (1.0 / fmVoiceCount));
}

/// The workload's graph, played on both output channels.
class WorkloadSynthesizer final : public SynthesizerBase {
public:
    explicit WorkloadSynthesizer(std::function<ValidGeneratorInput()> graph)
        : graph_(std::move(graph)) {}

    /// A two-channel graph plays its channels on the two outputs; a one-channel graph plays on both.
    void build() override {
        ValidGeneratorInput graph = graph_();
        if (graph.generator() != nullptr && graph.generator()->outputChannelCount() == 2)
            output(ValidBus(int64_t{0}), graph);
        else
            output(BusRange{0, 2}, graph);
    }

private:
    std::function<ValidGeneratorInput()> graph_;
};

enum class Form { oneSynthesizer = 0, graphText = 1, synthesizerPerVoice = 2 };

/// The first private bus: after the two outputs.
constexpr int64_t firstVoiceBus = 2;

int64_t busesFor(int workload) {
    return firstVoiceBus + (workload == 1   ? sineCount
                            : workload == 2 ? sawtoothCount
                            : workload == 3 ? fmVoiceCount
                                            : bandCount + 1);
}

std::shared_ptr<SynthesisEngine> makeEngine(int workload, int64_t blockSize,
                                            std::shared_ptr<AudioDriver> driver) {
    return SynthesisEngine::make(blockSize, std::nullopt, sampleRate, 2, 0, busesFor(workload), 16, 4096,
                                 2048, std::move(driver));
}

/// The synthesizers of one form of the workload, in the order they are computed.
std::vector<std::shared_ptr<Synthesizer>> synthesizers(int workload, Form form) {
    if (form == Form::oneSynthesizer) {
        const std::function<ValidGeneratorInput()> graph = workload == 1   ? sines
                                                           : workload == 2 ? filteredSawtooths
                                                           : workload == 3 ? fmVoicesIntoReverb
                                                                           : bandPassBank;
        return {std::make_shared<WorkloadSynthesizer>(graph)};
    }
    if (form == Form::graphText) {
        const std::string text = graphText(workload);
        return {std::make_shared<WorkloadSynthesizer>([text] { return evaluateGraphText(text); })};
    }
    std::vector<std::shared_ptr<Synthesizer>> result;
    std::vector<AudioBus> voiceBuses;
    int64_t bus = firstVoiceBus;
    if (workload == 4) {
        // The noise plays on a bus of its own that every band reads.
        const int64_t noiseBus = bus++;
        result.push_back(std::make_shared<ClosureSynthesizer>(ValidBus(noiseBus), noise));
        for (int k = 0; k < bandCount; ++k) {
            voiceBuses.emplace_back(bus, 1);
            result.push_back(std::make_shared<ClosureSynthesizer>(
                ValidBus(bus++), [k, noiseBus] { return bandVoice(k, make<In::Audio>(noiseBus, 1)); }));
        }
    } else {
        const int count = workload == 1 ? sineCount : workload == 2 ? sawtoothCount : fmVoiceCount;
        for (int i = 0; i < count; ++i) {
            voiceBuses.emplace_back(bus, 1);
            result.push_back(std::make_shared<ClosureSynthesizer>(ValidBus(bus++), [i, workload] {
                return workload == 1 ? sineVoice(i) : workload == 2 ? filteredSawtoothVoice(i) : fmVoice(i);
            }));
        }
    }
    if (workload == 3) {
        // The mixer sums the voices into the reverb.
        result.push_back(std::make_shared<WorkloadSynthesizer>(
            [voiceBuses] { return fmReverb(make<MixIn::Audio>(voiceBuses, 1.0 / fmVoiceCount, 0.0)); }));
        return result;
    }
    const double gain = workload == 1 ? 0.001 : workload == 2 ? 0.002 : 0.05;
    result.push_back(std::make_shared<WorkloadSynthesizer>(
        [voiceBuses, gain] { return make<MixIn::Audio>(voiceBuses, gain, 0.0); }));
    return result;
}

void addAll(SynthesisEngine& engine, const std::vector<std::shared_ptr<Synthesizer>>& synths) {
    for (const auto& synth : synths)
        engine.add(synth, NodePosition::tail(engine.mainGroup()));
}

/// The RMS of each output channel over a whole render.
struct ChannelLevels {
    double left = 0.0;
    double right = 0.0;
};

/// How far an engine's channel may be from the reference's RMS, as a fraction of it.
constexpr double levelTolerance = 0.02;

ChannelLevels levelsOf(const float* interleaved, size_t frames) {
    double left = 0.0;
    double right = 0.0;
    for (size_t f = 0; f < frames; ++f) {
        left += static_cast<double>(interleaved[2 * f]) * interleaved[2 * f];
        right += static_cast<double>(interleaved[2 * f + 1]) * interleaved[2 * f + 1];
    }
    const double count = frames > 0 ? static_cast<double>(frames) : 1.0;
    return {std::sqrt(left / count), std::sqrt(right / count)};
}

/// The levels of the two-channel file the engine rendered.
ChannelLevels fileLevels(const std::filesystem::path& path) {
    WavFileReader reader(path);
    const std::vector<float> samples = reader.read(reader.frameCount());
    return reader.channels() == 2 ? levelsOf(samples.data(), samples.size() / 2) : ChannelLevels{};
}

/// The levels of the reference loops' output, rendered once more into memory.
ChannelLevels referenceOutputLevels(int workload) {
    char* data = nullptr;
    size_t size = 0;
    std::FILE* stream = open_memstream(&data, &size);
    QuenmoorBench::referenceOutput = stream;
    QuenmoorBench::renderReference(workload, renderSeconds);
    QuenmoorBench::referenceOutput = nullptr;
    std::fclose(stream);
    const ChannelLevels levels = levelsOf(reinterpret_cast<const float*>(data), size / (2 * sizeof(float)));
    std::free(data);
    return levels;
}

void Workload(benchmark::State& state) {
    const int workload = static_cast<int>(state.range(0));
    const int64_t blockSize = state.range(1);
    const Form form = static_cast<Form>(state.range(2));
    const std::filesystem::path output = std::filesystem::temp_directory_path() /
                                         ("quenmoor-workload-bench-" + std::to_string(getpid()) + ".wav");
    double engineSeconds = 0.0;
    double referenceSeconds = 0.0;
    for (auto _ : state) {
        state.PauseTiming();
        auto driver = std::make_shared<NRTDriver>(output, renderSeconds, AudioFileFormat::wavFloat32,
                                                  std::nullopt, 0.0);
        // The reference's length exactly: whole blocks of 512 would run 256 frames on, into W2's next
        // second, where its 200 sawtooths of whole hertz start together again in one peak.
        driver->writesExactDuration = true;
        auto engine = makeEngine(workload, blockSize, driver);
        addAll(*engine, synthesizers(workload, form));
        const double engineStart = processSeconds();
        state.ResumeTiming();
        engine->start(); // renders the whole file
        state.PauseTiming();
        engineSeconds += processSeconds() - engineStart;
        engine->stop();
        const double referenceStart = processSeconds();
        benchmark::DoNotOptimize(QuenmoorBench::renderReference(workload, renderSeconds));
        referenceSeconds += processSeconds() - referenceStart;
        state.ResumeTiming();
    }
    const ChannelLevels engineLevels = fileLevels(output);
    std::filesystem::remove(output);
    const ChannelLevels referenceLevels = referenceOutputLevels(workload);
    const double audio = renderSeconds * static_cast<double>(state.iterations());
    state.counters["engine"] = audio / engineSeconds;
    state.counters["reference"] = audio / referenceSeconds;
    state.counters["ratio"] = referenceSeconds / engineSeconds;
    const double left = engineLevels.left / referenceLevels.left;
    const double right = engineLevels.right / referenceLevels.right;
    state.counters["rms_left_of_reference"] = left;
    state.counters["rms_right_of_reference"] = right;
    // W4 as graph text filters a noise of its own in every band (the language names no shared input), so
    // its bands no longer add up where they overlap: its level is not the reference's to match.
    const bool sameSignal = !(workload == 4 && form == Form::graphText);
    if (sameSignal && !(std::fabs(left - 1.0) <= levelTolerance && std::fabs(right - 1.0) <= levelTolerance))
        state.SkipWithError("the engine's output is not at the reference's level");
}

void workloadArguments(benchmark::internal::Benchmark* benchmark) {
    for (const int64_t form : {0, 1, 2})
        for (const int64_t workload : {1, 2, 3, 4})
            for (const int64_t block : {64, 512})
                benchmark->Args({workload, block, form});
}

double threadMilliseconds() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return 1e3 * static_cast<double>(now.tv_sec) + 1e-6 * static_cast<double>(now.tv_nsec);
}

/// Sorted times and the value at a fraction of them.
class Percentiles {
public:
    explicit Percentiles(std::vector<double> values)
        : values_(std::move(values)) {
        std::sort(values_.begin(), values_.end());
    }
    double at(double fraction) const {
        if (values_.empty()) return 0.0;
        return values_[std::min(values_.size() - 1,
                                static_cast<size_t>(fraction * static_cast<double>(values_.size())))];
    }
    double max() const { return values_.empty() ? 0.0 : values_.back(); }

private:
    std::vector<double> values_;
};

long threadPageFaults() {
    rusage usage{};
    getrusage(RUSAGE_THREAD, &usage);
    return usage.ru_minflt + usage.ru_majflt;
}

/// One block played: its CPU time, and the longest wall time seen so far in `wallMax`; the page faults it
/// took are added to `faults`.
double timedBlock(SynthesisEngine& engine, double& wallMax, long* faults = nullptr) {
    const auto wallStart = std::chrono::steady_clock::now();
    const long faultsBefore = faults != nullptr ? threadPageFaults() : 0;
    const double start = threadMilliseconds();
    engine.processBlock();
    const double cpu = threadMilliseconds() - start;
    if (faults != nullptr) *faults += threadPageFaults() - faultsBefore;
    wallMax = std::max(
        wallMax,
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - wallStart).count());
    return cpu;
}

void WorstBlock(benchmark::State& state) {
    constexpr int workload = 2;
    constexpr int64_t blockSize = 64;
    const Form form = static_cast<Form>(state.range(0));
    const int64_t blocks = static_cast<int64_t>(renderSeconds * sampleRate) / blockSize;
    const double budget = 1000.0 * static_cast<double>(blockSize) / sampleRate;
    std::vector<double> times;
    double wallMax = 0.0;
    times.reserve(static_cast<size_t>(blocks) * 4);
    for (auto _ : state) {
        auto engine = makeEngine(workload, blockSize, std::make_shared<OfflineDriver>());
        engine->start();
        auto playing = synthesizers(workload, form);
        addAll(*engine, playing);
        {
            AudioThreadScope audio;
            // The engine's and the graph's first blocks are GraphChangeBlock's concern.
            for (int64_t block = 0; block < 16; ++block)
                engine->processBlock();
            for (int64_t block = 0; block < blocks; ++block)
                times.push_back(timedBlock(*engine, wallMax));
        }
        engine->stop();
    }
    const Percentiles blockTimes(std::move(times));
    state.counters["median_ms"] = blockTimes.at(0.5);
    state.counters["p999_ms"] = blockTimes.at(0.999);
    state.counters["max_ms"] = blockTimes.max();
    state.counters["max_of_budget"] = blockTimes.max() / budget;
    state.counters["wall_max_ms"] = wallMax;
}

/// W2 at blocks of 64, in an engine that keeps playing: each iteration takes the playing graph away, adds
/// the whole graph again after a few empty blocks, and later replaces it by a new one (the new graph added
/// and the old one removed in the same block), as a musician's evaluations do. Each of those blocks is timed
/// against the median of the ordinary blocks between them; the first add of the process (code and data that
/// no cache holds yet) is reported on its own.
void GraphChangeBlock(benchmark::State& state) {
    constexpr int workload = 2;
    constexpr int64_t blockSize = 64;
    constexpr int64_t playedBlocks = 48;
    const Form form = static_cast<Form>(state.range(0));
    std::vector<double> times;
    std::vector<double> adds;
    std::vector<double> replaces;
    long addFaults = 0;
    long replaceFaults = 0;
    double wallMax = 0.0;
    auto engine = makeEngine(workload, blockSize, std::make_shared<OfflineDriver>());
    engine->start();
    const auto play = [&](int64_t count, std::vector<double>* into) {
        AudioThreadScope audio;
        for (int64_t block = 0; block < count; ++block) {
            const double time = timedBlock(*engine, wallMax);
            if (into != nullptr) into->push_back(time);
        }
    };
    // The engine's own first blocks (its buses and queues touched for the first time) come before.
    play(16, nullptr);
    std::vector<std::shared_ptr<Synthesizer>> playing;
    double firstAdd = 0.0;
    std::vector<double> removes;
    for (auto _ : state) {
        for (const auto& synth : playing)
            engine->remove(synth);
        if (!playing.empty()) {
            AudioThreadScope audio;
            removes.push_back(timedBlock(*engine, wallMax));
        }
        play(8, nullptr);
        playing = synthesizers(workload, form);
        addAll(*engine, playing);
        {
            AudioThreadScope audio;
            adds.push_back(timedBlock(*engine, wallMax, &addFaults));
        }
        if (adds.size() == 1) firstAdd = adds.front();
        play(playedBlocks, &times);
        auto next = synthesizers(workload, form);
        addAll(*engine, next);
        for (const auto& synth : playing)
            engine->remove(synth);
        playing = std::move(next);
        {
            AudioThreadScope audio;
            replaces.push_back(timedBlock(*engine, wallMax, &replaceFaults));
        }
        play(playedBlocks, &times);
    }
    engine->stop();
    const double iterations = static_cast<double>(adds.size());
    const Percentiles blockTimes(std::move(times));
    const Percentiles addTimes(std::move(adds));
    const Percentiles replaceTimes(std::move(replaces));
    const double median = blockTimes.at(0.5);
    state.counters["median_ms"] = median;
    state.counters["remove_ms"] = Percentiles(removes).at(0.5);
    state.counters["first_add_ms"] = firstAdd;
    state.counters["add_ms"] = addTimes.at(0.5);
    state.counters["add_p90_ms"] = addTimes.at(0.9);
    state.counters["replace_ms"] = replaceTimes.at(0.5);
    state.counters["replace_p90_ms"] = replaceTimes.at(0.9);
    state.counters["add_of_median"] = addTimes.at(0.5) / median;
    state.counters["add_p90_of_median"] = addTimes.at(0.9) / median;
    state.counters["replace_of_median"] = replaceTimes.at(0.5) / median;
    state.counters["replace_p90_of_median"] = replaceTimes.at(0.9) / median;
    state.counters["add_faults"] = static_cast<double>(addFaults) / iterations;
    state.counters["replace_faults"] = static_cast<double>(replaceFaults) / iterations;
}

} // namespace

BENCHMARK(Workload)
    ->ArgNames({"w", "block", "form"})
    ->Apply(workloadArguments)
    ->MeasureProcessCPUTime()
    ->Unit(benchmark::kMillisecond);

BENCHMARK(WorstBlock)->ArgName("form")->Arg(0)->Arg(2)->Iterations(3)->Unit(benchmark::kMillisecond);

BENCHMARK(GraphChangeBlock)->ArgName("form")->Arg(0)->Arg(2)->Iterations(60)->Unit(benchmark::kMillisecond);
