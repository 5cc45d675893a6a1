#!/usr/bin/python3
"""Measures how much of a periodic signal's energy is aliasing.

Reads raw little-endian float64 samples, windows them with a 4-term Blackman-Harris window (side lobes below
-92 dB), and sums the power spectrum. Bins within 8 bins of DC or of a harmonic k * frequency below the
Nyquist frequency belong to the tone; every other bin below Nyquist is aliasing (a harmonic above Nyquist
folded back). Prints one line, "alias_db=<value>": the aliased energy relative to the whole, in dB.

    /usr/bin/python3 tools/alias_measure.py samples.f64 --rate 48000 --frequency 5123.4
"""

import argparse
import sys

import numpy as np


def alias_db(samples: np.ndarray, rate: float, frequency: float) -> float:
    n = len(samples)
    i = np.arange(n)
    window = (0.35875 - 0.48829 * np.cos(2 * np.pi * i / n) + 0.14128 * np.cos(4 * np.pi * i / n)
              - 0.01168 * np.cos(6 * np.pi * i / n))
    power = np.abs(np.fft.rfft((samples - samples.mean()) * window)) ** 2
    bin_hz = rate / n
    bins = np.arange(len(power)) * bin_hz
    tone = bins < 8 * bin_hz
    k = 1
    while k * frequency < rate / 2:
        tone |= np.abs(bins - k * frequency) < 8 * bin_hz
        k += 1
    total = power.sum()
    if total <= 0:
        raise ValueError("the signal is silent")
    return 10 * np.log10(power[~tone].sum() / total)


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("file", help="raw little-endian float64 samples")
    parser.add_argument("--rate", type=float, required=True, help="sample rate in Hz")
    parser.add_argument("--frequency", type=float, required=True, help="fundamental in Hz")
    arguments = parser.parse_args()
    samples = np.fromfile(arguments.file, dtype="<f8")
    if len(samples) < 1024:
        print("need at least 1024 samples", file=sys.stderr)
        return 1
    print(f"alias_db={alias_db(samples, arguments.rate, arguments.frequency):.3f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
