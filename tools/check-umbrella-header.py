#!/usr/bin/python3
"""Checks that the umbrella header reaches every public header of the synthesis library.

Compiled snippets include only QuenmoorSynth/QuenmoorSynth.hpp, so a public header that the umbrella does not
reach, directly or through the headers it includes, is a type a snippet cannot name. Every header under
QuenmoorSynth/ is either reached from the umbrella or marked internal: a line of its opening comment (the
comment lines before its first include or declaration) starts with "// Internal:" and says whose it is, for
instance

    // Internal: the per-sample loops of the one-pole filter kernels, included by their families.

Prints one line per header that is neither (the header, and how to mend it) and exits 1; exits 0 when there
is none. Includes are followed as written ("QuenmoorSynth/..." paths, quoted or in angle brackets), also
inside conditional blocks.

    tools/check-umbrella-header.py [--root REPOSITORY]
    tools/check-umbrella-header.py --self-test
"""

import os
import re
import sys
import tempfile

import source_checks
from source_checks import expect_reported, finish_self_test, write

UMBRELLA = os.path.join("QuenmoorSynth", "QuenmoorSynth.hpp")
INCLUDE = re.compile(r'^\s*#\s*include\s*[<"](QuenmoorSynth/[^">]+)[">]')
INTERNAL = re.compile(r"^//\s*Internal:")
HEADER_ENDINGS = (".hpp", ".h")


def opening_comment(path):
    """The comment lines at the top of a header, before its first line of code (#pragma once is skipped)."""
    lines = []
    with open(path, encoding="utf-8", errors="replace") as header:
        for line in header:
            stripped = line.strip()
            if not stripped or stripped.startswith("#pragma once"):
                continue
            if not stripped.startswith("//"):
                break
            lines.append(stripped)
    return lines


def is_internal(path):
    return any(INTERNAL.match(line) for line in opening_comment(path))


def reached_from(root, start):
    """Every header reached from `start` (a path relative to `root`) by following its includes."""
    reached = set()
    pending = [start]
    while pending:
        relative = pending.pop()
        if relative in reached:
            continue
        reached.add(relative)
        path = os.path.join(root, relative)
        if not os.path.isfile(path):
            continue
        with open(path, encoding="utf-8", errors="replace") as source:
            for line in source:
                match = INCLUDE.match(line)
                if match is not None:
                    pending.append(os.path.normpath(match.group(1)))
    return reached


def check(root):
    """Returns the lines to report for the library under `root`."""
    if not os.path.isfile(os.path.join(root, UMBRELLA)):
        return [f"{UMBRELLA}: no such file under {root}"]
    reached = reached_from(root, UMBRELLA)
    problems = []
    library = os.path.join(root, "QuenmoorSynth")
    for directory, subdirectories, files in os.walk(library):
        subdirectories.sort()
        for name in sorted(files):
            if not name.endswith(HEADER_ENDINGS):
                continue
            relative = os.path.relpath(os.path.join(directory, name), root)
            if relative == UMBRELLA or relative in reached:
                continue
            if is_internal(os.path.join(root, relative)):
                continue
            problems.append(f"{relative}: not reached by {UMBRELLA}; include it there, or mark it internal with "
                            f"a line '// Internal: <whose it is>' in its opening comment")
    return problems


def self_test():
    """The check on a small tree: reached directly, reached through another header, internal, and forgotten."""
    failures = []
    with tempfile.TemporaryDirectory() as root:
        write(root, UMBRELLA, '#pragma once\n#include "QuenmoorSynth/generators/effects/Chorus.hpp"\n'
                              '#if 0\n#  include <QuenmoorSynth/graph/Node.hpp>\n#endif\n')
        write(root, "QuenmoorSynth/generators/effects/Chorus.hpp",
              '#pragma once\n// Chorus.\n#include "QuenmoorSynth/generators/effects/Inputs.hpp"\n')
        write(root, "QuenmoorSynth/generators/effects/Inputs.hpp", "#pragma once\n// How effects read inputs.\n")
        write(root, "QuenmoorSynth/graph/Node.hpp", "#pragma once\n")
        write(root, "QuenmoorSynth/generators/filters/Loops.hpp",
              "#pragma once\n\n// The one-pole loops.\n//\n// Internal: the filter kernels' own loops.\n\nint x;\n")
        write(root, "QuenmoorSynth/generators/filters/Loops.cpp", "int y;\n")
        if check(root):
            failures.append(f"a tree where every header is reached or internal was refused: {check(root)}")

        write(root, "QuenmoorSynth/generators/physical/String.hpp", "#pragma once\n// A string.\n")
        write(root, "QuenmoorSynth/generators/physical/Late.hpp",
              "#pragma once\nint z;\n// Internal: too late, after the first declaration.\n")
        problems = check(root)
        expected = [os.path.join("QuenmoorSynth", "generators", "physical", "Late.hpp") + ": not reached",
                    os.path.join("QuenmoorSynth", "generators", "physical", "String.hpp") + ": not reached"]
        failures += expect_reported(problems, expected)
    return finish_self_test(failures)


def main():
    return source_checks.main(
        "Checks that the umbrella header reaches every public header.", check, self_test,
        lambda count: f"{count} public header(s) a compiled snippet cannot reach through {UMBRELLA}")


if __name__ == "__main__":
    sys.exit(main())
