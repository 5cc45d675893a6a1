#!/usr/bin/python3
"""Checks the score model's exact rational arithmetic against Python's fractions module.

Reads a file of cases, one per line, written by the score tests:

    a b c d  sum_num sum_den  difference_num difference_den  product_num product_den  less

for the fractions a/b and c/d and our results of a/b + c/d, a/b - c/d, a/b * c/d and a/b < c/d (1 or 0).
Every result must be the exact value in lowest terms with a positive denominator. Prints the first
mismatches and exits 1 when there is any; prints the number of cases checked and exits 0 otherwise.

    tools/check-fractions.py CASES
"""

import sys
from fractions import Fraction


def lowest_terms(value, num, den):
    return den > 0 and Fraction(num, den) == value and value.numerator == num and value.denominator == den


def main():
    mismatches = []
    count = 0
    with open(sys.argv[1]) as cases:
        for number, line in enumerate(cases, 1):
            fields = [int(field) for field in line.split()]
            if len(fields) != 11:
                mismatches.append(f"line {number}: {len(fields)} fields instead of 11")
                continue
            a, b, c, d, sn, sd, dn, dd, pn, pd, less = fields
            x, y = Fraction(a, b), Fraction(c, d)
            count += 1
            if not lowest_terms(x + y, sn, sd):
                mismatches.append(f"{a}/{b} + {c}/{d}: ours {sn}/{sd}, expected {x + y}")
            if not lowest_terms(x - y, dn, dd):
                mismatches.append(f"{a}/{b} - {c}/{d}: ours {dn}/{dd}, expected {x - y}")
            if not lowest_terms(x * y, pn, pd):
                mismatches.append(f"{a}/{b} * {c}/{d}: ours {pn}/{pd}, expected {x * y}")
            if bool(less) != (x < y):
                mismatches.append(f"{a}/{b} < {c}/{d}: ours {bool(less)}, expected {x < y}")
    if mismatches:
        print(f"{len(mismatches)} mismatches in {count} cases:")
        for mismatch in mismatches[:20]:
            print("  " + mismatch)
        return 1
    print(f"{count} cases agree with fractions.Fraction")
    return 0


if __name__ == "__main__":
    sys.exit(main())
