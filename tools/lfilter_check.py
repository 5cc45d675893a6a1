#!/usr/bin/python3
"""Checks recursive filters against scipy.signal.lfilter.

Usage: lfilter_check.py CASES
CASES has one line per case: "<name> <input.f64> <output.f64> <tolerance> b0,b1,... a0,a1,...", the files raw
little-endian float64. The input is filtered with lfilter(b, a) and compared sample by sample with the output.
Prints one line per case with the largest difference; exits 1 when any case exceeds its tolerance, 3 when
numpy or scipy is not installed.
"""
import sys

try:
    import numpy as np
    from scipy.signal import lfilter
except ImportError as error:
    print(f"scipy is not available: {error}", file=sys.stderr)
    sys.exit(3)


def main():
    failed = False
    with open(sys.argv[1]) as cases:
        for line in cases:
            if not line.strip():
                continue
            name, source, result, tolerance, b, a = line.split()
            x = np.fromfile(source, dtype="<f8")
            y = np.fromfile(result, dtype="<f8")
            expected = lfilter([float(v) for v in b.split(",")], [float(v) for v in a.split(",")], x)
            if len(y) != len(expected):
                print(f"{name}: {len(y)} samples, expected {len(expected)}")
                failed = True
                continue
            difference = float(np.max(np.abs(y - expected)))
            ok = difference <= float(tolerance)
            failed = failed or not ok
            print(f"{name}: largest difference {difference:.3g} {'ok' if ok else 'FAILED'}")
    sys.exit(1 if failed else 0)


if __name__ == "__main__":
    main()
