#!/usr/bin/python3
"""An independent model of the random generators' step, seed rule and white-noise draw.

Written from the rules alone, in Python's arbitrary-precision integers, so that it shares no code with the
library: the state is a 64-bit word advanced by x ^= x << 13, x ^= x >> 7, x ^= x << 17 (bits above 64
dropped); a unit draw is the new word converted to the nearest double times 2^-64; a bipolar draw is
(u + u) - 1. The seed rule: 0 becomes 0xDEADBEEFCAFE1337, the state is seed XOR the class constant, and a
state of 0 becomes the constant. Prints the starting state and one bipolar draw per line, each as
float.hex(), so a caller can compare bit for bit.

    /usr/bin/python3 tools/rng_oracle.py --seed 0 --constant 0xA11000015A5A3C3C --count 4096
"""

import argparse

MASK = (1 << 64) - 1
DEFAULT_SEED = 0xDEADBEEFCAFE1337


def step(x: int) -> int:
    x ^= (x << 13) & MASK
    x ^= x >> 7
    x ^= (x << 17) & MASK
    return x


def start_state(seed: int, constant: int) -> int:
    raw = DEFAULT_SEED if seed == 0 else seed
    state = raw ^ constant
    return constant if state == 0 else state


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--seed", type=lambda s: int(s, 0), required=True)
    parser.add_argument("--constant", type=lambda s: int(s, 0), required=True)
    parser.add_argument("--count", type=int, required=True)
    arguments = parser.parse_args()

    state = start_state(arguments.seed, arguments.constant)
    print(f"state=0x{state:016X}")
    for _ in range(arguments.count):
        state = step(state)
        u = float(state) * 2.0**-64  # int to float rounds to nearest, ties to even
        print((u + u - 1.0).hex())


if __name__ == "__main__":
    main()
