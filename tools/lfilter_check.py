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
    from scipy.signal import lfilter

    from reference_cases import run_cases
except ImportError as error:
    print(f"scipy is not available: {error}", file=sys.stderr)
    sys.exit(3)


def filtered(x, fields):
    b, a = fields
    return lfilter([float(v) for v in b.split(",")], [float(v) for v in a.split(",")], x)


def main():
    run_cases(sys.argv[1], filtered)


if __name__ == "__main__":
    main()
