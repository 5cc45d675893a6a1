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
    import numpy as np
    from scipy.signal import butter, sosfilt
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
    failed = False
    with open(sys.argv[1]) as cases:
        for line in cases:
            if not line.strip():
                continue
            name, source, result, tolerance, rate, kind, order, *freqs = line.split()
            x = np.fromfile(source, dtype="<f8")
            y = np.fromfile(result, dtype="<f8")
            reference = expected(x, kind, int(order), [float(f) for f in freqs], float(rate))
            if len(y) != len(reference):
                print(f"{name}: {len(y)} samples, expected {len(reference)}")
                failed = True
                continue
            difference = float(np.max(np.abs(y - reference)))
            ok = difference <= float(tolerance)
            failed = failed or not ok
            print(f"{name}: largest difference {difference:.3g} {'ok' if ok else 'FAILED'}")
    sys.exit(1 if failed else 0)


if __name__ == "__main__":
    main()
