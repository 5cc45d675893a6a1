"""What the repository's source checkers share: the command line (check a repository, or check the checker on
small trees), writing those trees, and comparing what a check reported with what it should have.

A checker is a script in tools/ with `check(root)` returning the lines to report and `self_test()` returning
an exit code; `main` below runs either.
"""

import argparse
import os


def write(root, relative, text):
    """Writes `text` to the file `relative` under `root`, making its folders."""
    path = os.path.join(root, relative)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w", encoding="utf-8") as f:
        f.write(text)


def expect_reported(problems, expected):
    """The failures of a self-test: a problem expected (by its start) that was not reported, or a count that
    differs, so that nothing more is reported either."""
    failures = [f"not reported: {start}" for start in expected
                if not any(problem.startswith(start) for problem in problems)]
    if len(problems) != len(expected):
        failures.append(f"reported {len(problems)} problems, expected {len(expected)}: {problems}")
    return failures


def finish_self_test(failures):
    for failure in failures:
        print(failure)
    return 1 if failures else 0


def main(description, check, self_test, summary):
    """Runs `check` on the repository (--root, by default the one this script is in) and prints each problem,
    then `summary(count)`, exiting 1 when there is any; with --self-test runs `self_test` instead."""
    parser = argparse.ArgumentParser(description=description)
    parser.add_argument("--root", default=os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."),
                        help="the repository (default: the one this script is in)")
    parser.add_argument("--self-test", action="store_true", help="check the checker on small trees")
    arguments = parser.parse_args()
    if arguments.self_test:
        return self_test()
    problems = check(os.path.abspath(arguments.root))
    for problem in problems:
        print(problem)
    if problems:
        print(summary(len(problems)))
        return 1
    return 0
