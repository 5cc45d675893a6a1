#!/usr/bin/python3
"""Checks tone-stack coefficients against scipy.signal.bilinear of the analogue prototype.

Usage: tonestack_check.py CASES
CASES has one line per case: "<model> <bass> <mid> <treble> <rate> b0 b1 b2 b3 a1 a2 a3", the raw knob values
and the digital coefficients to check. The analogue coefficients are derived here from the component values,
discretised with bilinear(fs=rate) and compared, relative to the largest coefficient, within 1e-9. Exits 1
when a case fails, 3 when numpy or scipy is not installed.
"""
import math
import sys

try:
    import numpy as np
    from scipy.signal import bilinear
except ImportError as error:
    print(f"scipy is not available: {error}", file=sys.stderr)
    sys.exit(3)

# C1, C2, C3 (farads), R1 treble, R2 bass, R3 mid, R4 slope (ohms).
MODELS = {
    "fender": (250e-12, 20e-9, 20e-9, 250e3, 1e6, 25e3, 56e3),
    "marshall": (470e-12, 22e-9, 22e-9, 220e3, 1e6, 22e3, 33e3),
    "vox": (50e-12, 22e-9, 22e-9, 1e6, 1e6, 10e3, 100e3),
    "mesa": (250e-12, 100e-9, 47e-9, 250e3, 250e3, 25e3, 100e3),
    "soldano": (470e-12, 20e-9, 20e-9, 250e3, 1e6, 25e3, 47e3),
}


def analogue(model, bass, mid, treble):
    C1, C2, C3, R1, R2, R3, R4 = MODELS[model]
    l = math.exp(3.4 * (min(bass, 1.0) - 1.0)) if bass >= 0 else math.exp(-3.4)
    m = min(max(mid, 0.0), 1.0)
    t = min(max(treble, 0.0), 1.0)
    b1 = t * C1 * R1 + m * C3 * R3 + l * (C1 + C2) * R2 + (C1 + C2) * R3
    b2 = (t * (C1 * C2 + C1 * C3) * R1 * R4 - m * m * (C1 + C2) * C3 * R3 * R3
          + m * (C1 * C3 * R1 * R3 + (C1 + C2) * C3 * R3 * R3)
          + l * (C1 * C2 * R1 * R2 + C1 * C2 * R2 * R4 + C1 * C3 * R2 * R4)
          + l * m * (C1 + C2) * C3 * R2 * R3
          + (C1 * C2 * R1 * R3 + C1 * C2 * R3 * R4 + C1 * C3 * R3 * R4))
    b3 = C1 * C2 * C3 * (l * m * (R1 * R2 * R3 + R2 * R3 * R4) - m * m * (R1 * R3 * R3 + R3 * R3 * R4)
                         + m * (R1 * R3 * R3 + R3 * R3 * R4) + t * R1 * R3 * R4 - t * m * R1 * R3 * R4
                         + t * l * R1 * R2 * R4)
    a1 = (C1 * R1 + C1 * R3 + C2 * R3 + C2 * R4 + C3 * R4) + m * C3 * R3 + l * (C1 + C2) * R2
    a2 = (m * (C1 * C3 * R1 * R3 - C2 * C3 * R3 * R4 + C1 * C3 * R3 * R3 + C2 * C3 * R3 * R3)
          + l * m * (C1 + C2) * C3 * R2 * R3 - m * m * (C1 + C2) * C3 * R3 * R3
          + l * (C1 * C2 * R2 * R4 + C1 * C2 * R1 * R2 + C1 * C3 * R2 * R4 + C2 * C3 * R2 * R4)
          + (C1 * C2 * R1 * R4 + C1 * C3 * R1 * R4 + C1 * C2 * R3 * R4 + C1 * C2 * R1 * R3
             + C1 * C3 * R3 * R4 + C2 * C3 * R3 * R4))
    a3 = C1 * C2 * C3 * (l * m * (R1 * R2 * R3 + R2 * R3 * R4) - m * m * (R1 * R3 * R3 + R3 * R3 * R4)
                         + m * (R3 * R3 * R4 + R1 * R3 * R3 - R1 * R3 * R4) + l * R1 * R2 * R4 + R1 * R3 * R4)
    return [b3, b2, b1, 0.0], [a3, a2, a1, 1.0]


def main():
    failed = 0
    count = 0
    with open(sys.argv[1]) as cases:
        for line in cases:
            words = line.split()
            if not words:
                continue
            model = words[0]
            bass, mid, treble, rate = (float(w) for w in words[1:5])
            ours = np.array([float(w) for w in words[5:12]])
            b, a = analogue(model, bass, mid, treble)
            zb, za = bilinear(b, a, fs=rate)
            theirs = np.concatenate([zb, za[1:]])
            scale = np.max(np.abs(theirs))
            error = float(np.max(np.abs(ours - theirs)) / scale)
            count += 1
            if error > 1e-9:
                failed += 1
                print(f"{model} bass {bass} mid {mid} treble {treble}: relative difference {error:.3g}")
    print(f"{count} cases, {failed} failed")
    sys.exit(1 if failed else 0)


if __name__ == "__main__":
    main()
