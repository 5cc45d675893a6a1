#!/usr/bin/python3
"""Checks Butterworth filters against scipy.signal.butter and sosfilt.

Usage: butterworth_check.py CASES
CASES has one line per case: "<name> <input.f64> <output.f64> <tolerance> <sample rate> <kind> <order> <freq>
[<freq>]", the files raw little-endian float64. Kinds: "lowpass" and "highpass" at one cutoff; "bandpass"
(a high-pass at the first cutoff, then a low-pass at the second, in series) and "bandreject" (a low-pass at
the first cutoff plus a high-pass at the second). Every filter starts from rest, so the comparison runs from
sample 0. Prints one line per case with the largest difference; exits 1 when any case exceeds its tolerance,
3 when numpy or scipy is not installed.
"""
import sys

try:
    from scipy.signal import butter, sosfilt

    from reference_cases import run_cases
except ImportError as error:
    print(f"scipy is not available: {error}", file=sys.stderr)
    sys.exit(3)


def cascade(x, order, freq, btype, rate):
    return sosfilt(butter(order, freq, btype=btype, fs=rate, output="sos"), x)


def expected(x, kind, order, freqs, rate):
    if kind == "lowpass":
        return cascade(x, order, freqs[0], "lowpass", rate)
    if kind == "highpass":
        return cascade(x, order, freqs[0], "highpass", rate)
    if kind == "bandpass":
        return cascade(cascade(x, order, freqs[0], "highpass", rate), order, freqs[1], "lowpass", rate)
    if kind == "bandreject":
        return cascade(x, order, freqs[0], "lowpass", rate) + cascade(x, order, freqs[1], "highpass", rate)
    raise ValueError(f"unknown kind {kind}")


def main():
    def reference(x, fields):
        rate, kind, order, *freqs = fields
        return expected(x, kind, int(order), [float(f) for f in freqs], float(rate))

    run_cases(sys.argv[1], reference)


if __name__ == "__main__":
    main()
