#!/usr/bin/python3
"""Reference windows for the table-fill tests, computed by scipy.signal.windows.

Usage: window_reference.py OUTPUT
Writes one line per case: "<case> <size> <value> <value> ...", values in repr form (round-trip exact).
Exits with status 3 when numpy or scipy is not installed, so that the test can skip.
"""
import sys

try:
    import numpy as np
    from scipy.signal import windows
except ImportError as error:
    print(f"scipy is not available: {error}", file=sys.stderr)
    sys.exit(3)

# scipy returns [1.0] for every one-sample window; our one-sample tables follow their formulas instead.
SIZES = [2, 4, 7, 64, 1000]
KAISER_BETAS = [0.0, 2.5, 8.6, 14.0]
# Four- and five-term cosine sums with the coefficients our windows use; scipy's own nuttall and flattop
# use slightly different coefficients, so these go through its general cosine window instead.
NUTTALL = [0.355768, 0.487396, 0.144232, 0.012604]
FLAT_TOP = [0.21557895, 0.41663158, 0.27726316, 0.08357895, 0.00694737]


def main():
    lines = []

    def emit(name, size, values):
        lines.append(" ".join([name, str(size)] + [repr(float(v)) for v in values]))

    for n in SIZES:
        emit("rectangular", n, windows.boxcar(n))
        emit("hann", n, windows.hann(n, sym=False))
        emit("hamming", n, windows.hamming(n, sym=False))
        emit("blackmanHarris", n, windows.blackmanharris(n, sym=False))
        emit("bartlettHann", n, windows.barthann(n, sym=False))
        emit("nuttall", n, windows.general_cosine(n, NUTTALL, sym=False))
        emit("flatTop", n, windows.general_cosine(n, FLAT_TOP, sym=False))
        for beta in KAISER_BETAS:
            emit(f"kaiser:{beta!r}", n, windows.kaiser(n, beta, sym=True))
    with open(sys.argv[1], "w") as out:
        out.write("\n".join(lines) + "\n")


if __name__ == "__main__":
    main()
