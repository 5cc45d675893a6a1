// The speed workloads as a host program renders them: a synthesizer whose graph is built with the library's
// generators and arithmetic, played by an engine that the offline driver renders into a 2-channel float WAV
// file, one core. Beside each render, in the same iteration, the plain reference loops of the same workload
// (block 64, 32-bit float, no engine and no graph) render the same length to nothing.
//
// - W1: 1000 sine oscillators (100 Hz + 3 Hz * i, linear reading of the default table), summed with `+`,
//   times 0.001.
// - W2: 200 band-limited sawtooths (40 Hz + i), each through a resonant low-pass (1200 Hz, Q 2), summed,
//   times 0.002.
// - W3: 64 two-operator FM voices (carrier 200 Hz + 7 Hz * i, modulator 1.5 times the carrier, index 3)
//   under one percussive envelope (2 ms linear attack, 398 ms linear decay, every 0.5 s), summed, times 1/64,
//   into a FreeVerb (room 0.8, damping 0.5, wet only, spread 23) with half the dry sum added.
// - W4: one white-noise source (the library's WhiteNoise) into 256 band-passes (Q 20, centres 50 Hz *
// 2^(k/32)), summed,
//   times 0.05.
//
// Arguments: workload (1 to 4) and engine block size. Counters: "engine" and "reference", seconds of 48 kHz
// audio rendered per CPU second (process time), and "ratio" = engine / reference.

#include "QuenmoorSynth/drivers/NRTDriver.hpp"
#include "QuenmoorSynth/engine/SynthesisEngine.hpp"
#include "QuenmoorSynth/engine/SynthesizerBase.hpp"
#include "QuenmoorSynth/generators/filters/CookbookFilters.hpp"
#include "QuenmoorSynth/generators/noise/WhiteNoise.hpp"
#include "QuenmoorSynth/generators/oscillators/BandLimitedOscillators.hpp"
#include "QuenmoorSynth/generators/oscillators/OscSin.hpp"
#include "QuenmoorSynth/generators/reverbs/FreeVerb.hpp"
#include "QuenmoorSynth/graph/BinaryOpGenerator.hpp"
#include "QuenmoorSynth/graph/GeneratorArray.hpp"

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <functional>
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

// The reference loops, as the shared reference program writes them.
namespace reference {

constexpr int B = 64;
constexpr double PI = 3.14159265358979323846;

float SINT[4097];
void init_sine() {
    for (int i = 0; i <= 4096; ++i)
        SINT[i] = (float)std::sin(2 * PI * i / 4096);
}
inline float sine_lookup(uint32_t ph) {
    uint32_t i = ph >> 20;
    float f = (float)(ph & 0xFFFFF) * (1.0f / 1048576.0f);
    return SINT[i] + f * (SINT[i + 1] - SINT[i]);
}
inline uint32_t phase_inc(double hz) {
    return (uint32_t)(hz / sampleRate * 4294967296.0 + 0.5);
}

struct Biquad {
    float b0, b1, b2, a1, a2, z1 = 0, z2 = 0;
    void rbj(bool bandpass, double f, double q) {
        double w = 2 * PI * f / sampleRate, c = std::cos(w), al = std::sin(w) / (2 * q), a0 = 1 + al;
        if (bandpass) {
            b0 = (float)(al / a0);
            b1 = 0;
            b2 = (float)(-al / a0);
        } else {
            b0 = (float)((1 - c) / 2 / a0);
            b1 = (float)((1 - c) / a0);
            b2 = b0;
        }
        a1 = (float)(-2 * c / a0);
        a2 = (float)((1 - al) / a0);
    }
    inline float tick(float x) {
        float y = b0 * x + z1;
        z1 = b1 * x - a1 * y + z2;
        z2 = b2 * x - a2 * y;
        return y;
    }
};

// A classic comb-and-all-pass reverb, one channel (8 low-pass-feedback combs + 4 all-passes).
struct FreeverbChannel {
    struct Comb {
        std::vector<float> buf;
        int i = 0;
        float store = 0;
    };
    struct AP {
        std::vector<float> buf;
        int i = 0;
    };
    Comb c[8];
    AP a[4];
    float fb = 0.924f, damp = 0.2f;
    void init(int spread) {
        static const int CL[8] = {1116, 1188, 1277, 1356, 1422, 1491, 1557, 1617};
        static const int AL[4] = {556, 441, 341, 225};
        for (int k = 0; k < 8; ++k)
            c[k].buf.assign(CL[k] * sampleRate / 44100 + spread, 0.f);
        for (int k = 0; k < 4; ++k)
            a[k].buf.assign(AL[k] * sampleRate / 44100 + spread, 0.f);
    }
    inline float tick(float in) {
        float out = 0;
        for (auto& k : c) {
            float o = k.buf[k.i];
            k.store = o * (1 - damp) + k.store * damp;
            k.buf[k.i] = in + k.store * fb;
            if (++k.i == (int)k.buf.size()) k.i = 0;
            out += o;
        }
        for (auto& k : a) {
            float bo = k.buf[k.i];
            float o = bo - out;
            k.buf[k.i] = out + bo * 0.5f;
            if (++k.i == (int)k.buf.size()) k.i = 0;
            out = o;
        }
        return out;
    }
};

/// Renders `seconds` of workload w (1 to 4) to nothing; returns a sample so that nothing is optimised out.
float render(int w, double seconds) {
    const long long total = (long long)(seconds * sampleRate + 0.5);
    init_sine();
    float L[B], R[B], inter[2 * B];
    std::vector<uint32_t> ph, inc;
    std::vector<double> sp, sdt;
    std::vector<Biquad> bq;
    std::vector<uint32_t> cph, cinc, mph, minc;
    std::vector<float> dev;
    FreeverbChannel fvL, fvR;
    long long t = 0;
    uint32_t rng = 22222;
    if (w == 1) {
        for (int i = 0; i < 1000; ++i) {
            ph.push_back(0);
            inc.push_back(phase_inc(100 + 3.0 * i));
        }
    } else if (w == 2) {
        for (int i = 0; i < 200; ++i) {
            sp.push_back(0);
            sdt.push_back((40.0 + i) / sampleRate);
            Biquad b;
            b.rbj(false, 1200, 2);
            bq.push_back(b);
        }
    } else if (w == 3) {
        for (int i = 0; i < 64; ++i) {
            double fc = 200 + 7.0 * i, fm = 1.5 * fc;
            cph.push_back(0);
            mph.push_back(0);
            cinc.push_back(phase_inc(fc));
            minc.push_back(phase_inc(fm));
            dev.push_back((float)(3.0 * fm / sampleRate * 4294967296.0));
        }
        fvL.init(0);
        fvR.init(23);
    } else {
        for (int k = 0; k < 256; ++k) {
            Biquad b;
            b.rbj(true, 50 * std::pow(2.0, k / 32.0), 20);
            bq.push_back(b);
        }
    }
    float last = 0.0f;
    for (long long done = 0; done < total; done += B) {
        int n = (int)((total - done) < B ? (total - done) : B);
        std::memset(L, 0, sizeof L);
        if (w == 1) {
            for (size_t o = 0; o < ph.size(); ++o) {
                uint32_t p = ph[o], d = inc[o];
                for (int s = 0; s < n; ++s) {
                    L[s] += sine_lookup(p);
                    p += d;
                }
                ph[o] = p;
            }
            for (int s = 0; s < n; ++s) {
                L[s] *= 0.001f;
                R[s] = L[s];
            }
        } else if (w == 2) {
            float tmp[B];
            for (size_t o = 0; o < sp.size(); ++o) {
                double p = sp[o], dt = sdt[o];
                for (int s = 0; s < n; ++s) {
                    double v = 2 * p - 1;
                    if (p < dt) {
                        double x = p / dt;
                        v -= x + x - x * x - 1;
                    } else if (p > 1 - dt) {
                        double x = (p - 1) / dt;
                        v -= x * x + x + x + 1;
                    }
                    tmp[s] = (float)v;
                    p += dt;
                    if (p >= 1) p -= 1;
                }
                sp[o] = p;
                Biquad& b = bq[o];
                for (int s = 0; s < n; ++s)
                    L[s] += b.tick(tmp[s]);
            }
            for (int s = 0; s < n; ++s) {
                L[s] *= 0.002f;
                R[s] = L[s];
            }
        } else if (w == 3) {
            float env[B];
            for (int s = 0; s < n; ++s) {
                long long k = (t + s) % 24000;
                env[s] = k < 96 ? k / 96.0f : (k < 19200 ? 1.0f - (k - 96) / 19104.0f : 0.0f);
            }
            for (size_t v = 0; v < cph.size(); ++v) {
                uint32_t cp = cph[v], mp = mph[v], ci = cinc[v], mi = minc[v];
                float dv = dev[v];
                for (int s = 0; s < n; ++s) {
                    float m = sine_lookup(mp);
                    mp += mi;
                    L[s] += env[s] * sine_lookup(cp);
                    cp += ci + (uint32_t)(int32_t)(m * dv);
                }
                cph[v] = cp;
                mph[v] = mp;
            }
            for (int s = 0; s < n; ++s) {
                float dry = L[s] * (1.0f / 64), in = 0.015f * (dry + dry);
                L[s] = fvL.tick(in) + 0.5f * dry;
                R[s] = fvR.tick(in) + 0.5f * dry;
            }
        } else {
            float x[B];
            for (int s = 0; s < n; ++s) {
                rng ^= rng << 13;
                rng ^= rng >> 17;
                rng ^= rng << 5;
                x[s] = (float)((int32_t)rng) * (1.0f / 2147483648.0f);
            }
            for (auto& b : bq)
                for (int s = 0; s < n; ++s)
                    L[s] += b.tick(x[s]);
            for (int s = 0; s < n; ++s) {
                L[s] *= 0.05f;
                R[s] = L[s];
            }
        }
        for (int s = 0; s < n; ++s) {
            inter[2 * s] = L[s];
            inter[2 * s + 1] = R[s];
        }
        benchmark::DoNotOptimize(inter);
        last = inter[2 * n - 1];
        t += n;
    }
    return last;
}

} // namespace reference

ValidGeneratorInput sum(const std::vector<ValidGeneratorInput>& terms) {
    ValidGeneratorInput total = terms.front();
    for (size_t i = 1; i < terms.size(); ++i)
        total = total + terms[i];
    return total;
}

ValidGeneratorInput sines() {
    std::vector<ValidGeneratorInput> voices;
    for (int i = 0; i < 1000; ++i)
        voices.emplace_back(
            make<OscSin::Audio>(100.0 + 3.0 * i, 0.0, TableInterpolation::linear, nullptr, 1.0, 0.0));
    return sum(voices) * 0.001;
}

ValidGeneratorInput filteredSawtooths() {
    std::vector<ValidGeneratorInput> voices;
    for (int i = 0; i < 200; ++i)
        voices.emplace_back(make<RBJLowPass::Audio>(make<OscSawtooth::Audio>(40.0 + i, 0.0, 1.0, 0.0), 1200.0,
                                                    2.0, 1.0, 0.0));
    return sum(voices) * 0.002;
}

ValidGeneratorInput bandPassBank() {
    const auto noise = make<WhiteNoise::Audio>(22222, 1.0, 0.0);
    std::vector<ValidGeneratorInput> bands;
    for (int k = 0; k < 256; ++k)
        bands.emplace_back(make<RBJBandPass::Audio>(noise, 50.0 * std::pow(2.0, k / 32.0),
                                                    RBJBandPass::WidthMode::q, 20.0, 1.0, 0.0));
    return sum(bands) * 0.05;
}

/// The shared percussive envelope of W3: a 2 ms linear attack and a 398 ms linear decay every 0.5 s.
class PercussiveEnvelope final : public GeneratorBase {
public:
    PercussiveEnvelope()
        : GeneratorBase(GeneratorConformance::audioGenerator, 1) {}

protected:
    BlockView _computeSamples(const SynthGraph&, int64_t count) override {
        double* out = _result.channel(0);
        for (int64_t s = 0; s < count; ++s) {
            const int64_t k = (time_ + s) % 24000;
            out[s] = k < 96 ? k / 96.0 : (k < 19200 ? 1.0 - (k - 96) / 19104.0 : 0.0);
        }
        time_ += count;
        return _result.view(count);
    }

private:
    int64_t time_ = 0;
};

/// W3's graph: the stereo reverb's two channels, each with half the dry sum.
ValidGeneratorInput fmVoicesIntoReverb() {
    const auto envelope = make<PercussiveEnvelope>();
    std::vector<ValidGeneratorInput> voices;
    for (int i = 0; i < 64; ++i) {
        const double carrier = 200.0 + 7.0 * i;
        const double modulator = 1.5 * carrier;
        const auto modulation = make<OscSin::Audio>(modulator, 0.0, TableInterpolation::linear, nullptr,
                                                    3.0 * modulator, carrier);
        voices.emplace_back(
            make<OscSin::Audio>(modulation, 0.0, TableInterpolation::linear, nullptr, envelope, 0.0));
    }
    const ValidGeneratorInput dry = sum(voices) * (1.0 / 64.0);
    const auto reverb = make<FreeVerb::Audio>(dry * 2.0, 0.8, 0.5, 1.0, 23, sampleRate, 1.0, 0.0);
    const auto halfDry = dry * 0.5;
    return make<GeneratorArray>(GeneratorArray::Members{reverb->left() + halfDry, reverb->right() + halfDry},
                                1.0, 0.0);
}

/// The workload's graph, played on both output channels.
class WorkloadSynthesizer final : public SynthesizerBase {
public:
    explicit WorkloadSynthesizer(std::function<ValidGeneratorInput()> graph)
        : graph_(std::move(graph)) {}

    void build() override { output(BusRange{0, 2}, graph_()); }

private:
    std::function<ValidGeneratorInput()> graph_;
};

void Workload(benchmark::State& state) {
    const int workload = static_cast<int>(state.range(0));
    const int64_t blockSize = state.range(1);
    const std::function<ValidGeneratorInput()> graph = workload == 1   ? sines
                                                       : workload == 2 ? filteredSawtooths
                                                       : workload == 3 ? fmVoicesIntoReverb
                                                                       : bandPassBank;
    const std::filesystem::path output = std::filesystem::temp_directory_path() /
                                         ("quenmoor-workload-bench-" + std::to_string(getpid()) + ".wav");
    double engineSeconds = 0.0;
    double referenceSeconds = 0.0;
    for (auto _ : state) {
        state.PauseTiming();
        auto driver = std::make_shared<NRTDriver>(output, renderSeconds, AudioFileFormat::wavFloat32,
                                                  std::nullopt, 0.0);
        auto engine =
            SynthesisEngine::make(blockSize, std::nullopt, sampleRate, 2, 0, 16, 16, 1024, 256, driver);
        engine->add(std::make_shared<WorkloadSynthesizer>(graph));
        const double engineStart = processSeconds();
        state.ResumeTiming();
        engine->start(); // renders the whole file
        state.PauseTiming();
        engineSeconds += processSeconds() - engineStart;
        engine->stop();
        const double referenceStart = processSeconds();
        benchmark::DoNotOptimize(reference::render(workload, renderSeconds));
        referenceSeconds += processSeconds() - referenceStart;
        state.ResumeTiming();
    }
    std::filesystem::remove(output);
    const double audio = renderSeconds * static_cast<double>(state.iterations());
    state.counters["engine"] = audio / engineSeconds;
    state.counters["reference"] = audio / referenceSeconds;
    state.counters["ratio"] = referenceSeconds / engineSeconds;
}

} // namespace

BENCHMARK(Workload)
    ->ArgNames({"w", "block"})
    ->ArgsProduct({{1, 2, 3, 4}, {64, 512}})
    ->MeasureProcessCPUTime()
    ->Unit(benchmark::kMillisecond);
