"""The case loop the reference-checking scripts share (butterworth_check.py, envelope_filter_check.py,
lfilter_check.py).

A CASES file has one line per case: "<name> <input.f64> <output.f64> <tolerance> <fields...>", the files raw
little-endian float64. `run_cases` computes each case's reference from its input and its own fields, compares
it sample by sample with the output, prints one line per case with the largest difference (or the sample
counts when they differ) and exits 1 when any case fails, 0 otherwise.
"""
import sys

import numpy as np


def run_cases(path, reference):
    """reference(x, fields) gives the expected output for input x and the case's own fields (strings)."""
    failed = False
    with open(path) as cases:
        for line in cases:
            if not line.strip():
                continue
            name, source, result, tolerance, *fields = line.split()
            x = np.fromfile(source, dtype="<f8")
            y = np.fromfile(result, dtype="<f8")
            expected = reference(x, fields)
            if len(y) != len(expected):
                print(f"{name}: {len(y)} samples, expected {len(expected)}")
                failed = True
                continue
            difference = float(np.max(np.abs(y - expected)))
            ok = difference <= float(tolerance)
            failed = failed or not ok
            print(f"{name}: largest difference {difference:.3g} {'ok' if ok else 'FAILED'}")
    sys.exit(1 if failed else 0)
