// The reference loops as the shared reference program writes them, kept in a translation unit of their own
// so that they are compiled as that program is: each loop alone, its state in registers.

#include "bench/reference/WorkloadReference.hpp"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

namespace QuenmoorBench {

/// Where the interleaved blocks go, as the reference program's file; null renders to nothing. A variable
/// the compiler cannot see through, so the blocks are computed in full.
std::FILE* referenceOutput = nullptr;

namespace {

constexpr int sampleRate = 48000;

constexpr int B = 64;
constexpr double PI = 3.14159265358979323846;

// Holds one sine cycle in 4096 steps plus a closing entry, so that interpolation from the last
// step, index 4095, can read its right-hand neighbour without wrapping.
float SINT[4097];
void init_sine() {
    for (int i = 0; i <= 4096; ++i)
        SINT[i] = (float)std::sin(2 * PI * i / 4096);
}
// The 32-bit phase spans one cycle: the top 12 bits pick the table entry, the low 20 the fraction
// towards the next. 0x40080000 gives entry 1024 and fraction 0.5, the midpoint of entries 1024 and
// 1025. init_sine must have run first.
inline float sine_lookup(uint32_t ph) {
    uint32_t i = ph >> 20;
    float f = (float)(ph & 0xFFFFF) * (1.0f / 1048576.0f);
    return SINT[i] + f * (SINT[i + 1] - SINT[i]);
}
// Scales a frequency so that a full cycle is 2^32 and unsigned overflow wraps the phase; 12000 Hz
// gives 1073741824, a quarter cycle per sample. The frequency must be non-negative and below
// sampleRate to fit.
inline uint32_t phase_inc(double hz) {
    return (uint32_t)(hz / sampleRate * 4294967296.0 + 0.5);
}

struct Biquad {
    float b0, b1, b2, a1, a2, z1 = 0, z2 = 0;
    // Sets the coefficients, which have no defaults, so it must precede tick. Dividing by a0 here
    // spares tick that division. The low-pass passes a constant input at unity gain.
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
        // z1 takes the old z2, so it must be updated before z2 is overwritten.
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
    // Rescales delay lengths given for 44100 Hz, truncating: 1116 becomes 1214, or 1237 with a
    // spread of 23. tick needs these buffers to be non-empty.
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
            // Reads the oldest sample before overwriting its slot, so the delay equals the buffer
            // length. The combs run in parallel on the same input, and only the fed-back signal is
            // damped.
            float o = k.buf[k.i];
            k.store = o * (1 - damp) + k.store * damp;
            k.buf[k.i] = in + k.store * fb;
            if (++k.i == (int)k.buf.size()) k.i = 0;
            out += o;
        }
        // These stages run in series: each takes the previous one's output through out.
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

} // namespace

// Builds the voices of workload w, then renders blocks of up to B frames: it sums voices into L,
// scales, fills R, interleaves and optionally writes. Oscillator phases, filter states and t carry
// over between blocks. A w other than 1, 2 or 3 selects the noise filter bank.
float renderReference(int w, double seconds) {
    // Rounds to the nearest frame; a zero or negative duration skips the loop and returns 0.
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
    // The seed must be non-zero, since the shift-and-xor steps would keep zero at zero.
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
            // Peak frequency swing is three times the modulator's, in phase units: voice 0 has a
            // 300 Hz modulator and swings by 900 Hz.
            dev.push_back((float)(3.0 * fm / sampleRate * 4294967296.0));
        }
        fvL.init(0);
        fvR.init(23);
    } else {
        for (int k = 0; k < 256; ++k) {
            Biquad b;
            // Spaces the bands 32 to the octave, from 50 Hz to about 12.5 kHz.
            b.rbj(true, 50 * std::pow(2.0, k / 32.0), 20);
            bq.push_back(b);
        }
    }
    float last = 0.0f;
    for (long long done = 0; done < total; done += B) {
        // The last block may be short: 100 frames render as 64 and then 36.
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
                    // Smooths the sawtooth's jump over one sample either side of the wrap. At p =
                    // 0, v goes from -1 to 0; at p = dt the correction has faded to 0.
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
                // The envelope repeats every half second: a 96-sample rise, a linear fall to zero
                // at sample 19200, then silence. Using t keeps it continuous across blocks.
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
                    // The modulator shifts the phase for the next sample, as the carrier has
                    // already been read. Casting through int32_t lets a negative swing wrap into a
                    // subtraction; converting a negative float straight to unsigned would be
                    // undefined.
                    cp += ci + (uint32_t)(int32_t)(m * dv);
                }
                cph[v] = cp;
                mph[v] = mp;
            }
            for (int s = 0; s < n; ++s) {
                // Both reverbs get the same input; their different delay lengths alone make the
                // two channels differ.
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
                // Reading the bits as signed centres the noise on zero, between -1 and 1.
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
        if (referenceOutput != nullptr)
            std::fwrite(inter, sizeof(float), static_cast<size_t>(2 * n), referenceOutput);
        last = inter[2 * n - 1];
        t += n;
    }
    return last;
}

} // namespace QuenmoorBench
