#!/usr/bin/python3
"""Checks renders of the envelope-controlled filter (MuTronIII) against a reference written from its formulas.

Usage: envelope_filter_check.py CASES
CASES has one line per case:
"<name> <input.f64> <output.f64> <tolerance> <mode> <direction> <sensitivity> <peak> <freqLo> <freqHi>
<attackTime> <releaseTime> <sampleRate>", the files raw little-endian float64, mode lowpass, bandpass or
highpass, direction up or down. The reference follows the input's level with a one-pole attack/release
follower, sweeps the cutoff exponentially between the two frequencies and runs the two-integrator
state-variable filter. Prints one line per case with the largest difference; exits 1 when any case exceeds
its tolerance, 3 when numpy is not installed.
"""
import math
import sys

try:
    import numpy as np

    from reference_cases import run_cases
except ImportError as error:
    print(f"numpy is not available: {error}", file=sys.stderr)
    sys.exit(3)


def flushed(value):
    return 0.0 if abs(value) < 1e-30 else value


def reference(x, mode, up, sensitivity, peak, freq_lo, freq_hi, attack, release, sr):
    nyquist = 0.5 * sr
    s = max(sensitivity, 0.0)
    d = 1.0 / max(peak, 1.0)
    lo = min(max(freq_lo, 0.001), nyquist)
    hi = min(max(freq_hi, lo), nyquist)
    ca = math.exp(-1.0 / (attack * sr)) if attack > 0 else 0.0
    cr = math.exp(-1.0 / (release * sr)) if release > 0 else 0.0
    envelope = low = band = 0.0
    y = np.zeros(len(x))
    for i, sample in enumerate(x):
        r = abs(sample) * s
        c = ca if envelope < r else cr
        envelope = flushed((1 - c) * r + c * envelope)
        e = min(max(envelope, 0.0), 1.0)
        if not up:
            e = 1.0 - e
        fc = lo * (hi / lo) ** e
        f = min(2.0 * math.sin(fc * math.pi / sr), 1.0)
        low = low + f * band
        high = sample - low - d * band
        band = band + f * high
        low = flushed(low)
        band = flushed(band)
        y[i] = {"lowpass": low, "bandpass": band, "highpass": high}[mode]
    return y


def main():
    def expected(x, fields):
        mode, direction, *numbers = fields
        return reference(x, mode, direction == "up", *[float(v) for v in numbers])

    run_cases(sys.argv[1], expected)


if __name__ == "__main__":
    main()
