#!/usr/bin/python3
"""Checks that the libraries' folders include one another in one direction only.

The repository's top folders stand in layers: the synthesis library at the bottom, the graph language and the
live compile service (one library, no Qt) above it, the scratchpad window's library (Qt) above those, and the
application at the top:

    QuenmoorSynth < (graphdsl, QuenmoorLiveCompile) < QuenmoorLiveCompileUI < QuenmoorScratch
    QuenmoorSynth < plugins (the plug-ins for hosts build on the synthesis library alone)

A source may include its own top folder and the folders of the layers below; graphdsl and QuenmoorLiveCompile
include each other.

The folders of QuenmoorSynth/ stand in one order, lowest first:

    platform < services < audiofiles < buffers < graph < engine < (drivers, generators, sequencing, control,
                                                                   score, musicxml)

A source may include its own folder and any folder below it. The top row sits above the engine; its folders
do not include one another except where the table below allows it. The umbrella header
QuenmoorSynth/QuenmoorSynth.hpp includes everything and is not checked.

Inside generators/, each folder holds one musical concern and may include its own folder, `math`, and the
generator folders its row of GENERATOR_MAY_INCLUDE names: the building blocks (math, noise, oscillators,
filters and delays, sampling, ...) at the bottom, the families made of them (granular, effects, spatial,
physical, reverbs, ...) above. A generator folder that is not in the table fails, like a folder of the library.

Prints one line per include that points upwards (the file, the line, the include) and exits 1; exits 0 when
there is none. A source in a folder that is not in the table fails too, so that a new folder gets its place.

    tools/check-include-direction.py [--root REPOSITORY]
    tools/check-include-direction.py --self-test
"""

import os
import re
import sys
import tempfile

import source_checks
from source_checks import expect_reported, finish_self_test, write

# Each folder with the folders it may include besides its own. Lower folders first.
CHAIN = ["platform", "services", "audiofiles", "buffers", "graph", "engine"]
TOP = ["drivers", "generators", "sequencing", "control", "score", "musicxml"]
# The top folders that build on another top folder: sequences play generators, scores and imported notation
# are sequences, control input drives sequences and generators, and scores are written to and read from MIDI
# files and played through the MIDI client (control never includes score).
TOP_MAY_INCLUDE = {
    "drivers": [],
    "generators": [],
    "sequencing": ["generators"],
    "control": ["generators", "sequencing"],
    "score": ["generators", "sequencing", "control"],
    "musicxml": ["generators", "sequencing", "score"],
}

# Each generator folder with the generator folders it may include besides its own and `math` (which includes
# none). Filters and delays include each other: the delays read their inputs as the filters do and share their
# errors, and those errors name the delay memory's limit. The homes of the families still being written
# (spectral, reverbs, analysis, dynamics, triggers, routing, shaping) have their rows too: timed demand reads
# demand sources, the routing family's random controls share the trigger frame, the disintegrator is a noise.
GENERATOR_MAY_INCLUDE = {
    "math": [],
    "noise": [],
    "oscillators": [],
    "filters": ["delays"],
    "delays": ["filters"],
    "sampling": [],
    "envelopes": [],
    "demand": [],
    "triggers": ["demand"],
    "routing": ["triggers"],
    "neural": [],
    "shaping": ["filters", "noise"],
    "chaos": ["noise", "granular"],
    "granular": ["noise", "sampling", "envelopes"],
    "spectral": ["noise", "oscillators", "filters", "delays", "sampling"],
    "analysis": ["filters", "delays", "spectral", "triggers"],
    "dynamics": ["filters", "delays", "analysis"],
    "effects": ["noise", "oscillators", "filters", "delays", "sampling", "granular"],
    "spatial": ["filters", "delays", "effects"],
    "physical": ["noise", "oscillators", "filters", "delays", "granular", "effects"],
    "reverbs": ["noise", "oscillators", "filters", "delays", "effects"],
}

INCLUDE = re.compile(r'^\s*#\s*include\s*[<"]QuenmoorSynth/([^/">]+)/([^">]*)[">]')
GENERATOR_INCLUDE = re.compile(r'^\s*#\s*include\s*[<"]QuenmoorSynth/generators/([^/">]+)/([^">]*)[">]')
# Each top folder with the top folders it may include besides its own.
LAYERS = {
    "QuenmoorSynth": [],
    "graphdsl": ["QuenmoorSynth", "QuenmoorLiveCompile"],
    "QuenmoorLiveCompile": ["QuenmoorSynth", "graphdsl"],
    "QuenmoorLiveCompileUI": ["QuenmoorSynth", "graphdsl", "QuenmoorLiveCompile"],
    "QuenmoorScratch": ["QuenmoorSynth", "graphdsl", "QuenmoorLiveCompile", "QuenmoorLiveCompileUI"],
    "plugins": ["QuenmoorSynth"],
}
LAYER_INCLUDE = re.compile(r'^\s*#\s*include\s*[<"](' + "|".join(LAYERS) + r')/([^">]*)[">]')
SOURCE_ENDINGS = (".hpp", ".cpp", ".h", ".cc")


def allowed(folder):
    """The folders a source in `folder` may include, or None for a folder outside the order."""
    if folder in CHAIN:
        return set(CHAIN[: CHAIN.index(folder) + 1])
    if folder in TOP:
        return set(CHAIN) | {folder} | set(TOP_MAY_INCLUDE[folder])
    return None


def allowed_generators(folder):
    """The generator folders a source in generators/`folder` may include, or None for a folder outside the table."""
    if folder not in GENERATOR_MAY_INCLUDE:
        return None
    return {folder, "math"} | set(GENERATOR_MAY_INCLUDE[folder])


def order_text():
    return " < ".join(CHAIN) + " < (" + ", ".join(TOP) + ")"


def check(root):
    """Returns the lines to report for the library under `root`."""
    library = os.path.join(root, "QuenmoorSynth")
    if not os.path.isdir(library):
        return [f"{library}: no such folder"]
    problems = []
    for directory, subdirectories, files in os.walk(library):
        subdirectories.sort()
        relative_directory = os.path.relpath(directory, library)
        if relative_directory == ".":
            continue  # the umbrella header and the build file
        parts = relative_directory.split(os.sep)
        folder = parts[0]
        may_include = allowed(folder)
        # A source directly in generators/ belongs to no family; one below it to the family folder it is in.
        family = parts[1] if folder == "generators" and len(parts) > 1 else None
        families = allowed_generators(family) if family is not None else None
        for name in sorted(files):
            if not name.endswith(SOURCE_ENDINGS):
                continue
            path = os.path.join(directory, name)
            shown = os.path.relpath(path, root)
            if may_include is None:
                problems.append(f"{shown}: the folder '{folder}' has no place in the include order "
                                f"({order_text()}); give it one in tools/check-include-direction.py")
                continue
            if family is not None and families is None:
                problems.append(f"{shown}: the generator folder '{family}' has no row in GENERATOR_MAY_INCLUDE; "
                                f"give it one in tools/check-include-direction.py")
                continue
            with open(path, encoding="utf-8", errors="replace") as source:
                for number, line in enumerate(source, 1):
                    match = INCLUDE.match(line)
                    if match is None:
                        continue
                    target = match.group(1)
                    if target not in may_include:
                        problems.append(f"{shown}:{number}: includes QuenmoorSynth/{target}/{match.group(2)}, "
                                        f"but '{folder}' may include only {', '.join(sorted(may_include))}")
                        continue
                    generator = GENERATOR_INCLUDE.match(line)
                    if families is None or generator is None:
                        continue
                    if generator.group(1) not in families:
                        problems.append(f"{shown}:{number}: includes QuenmoorSynth/generators/{generator.group(1)}/"
                                        f"{generator.group(2)}, but 'generators/{family}' may include only "
                                        f"the generator folders {', '.join(sorted(families))}")
    return problems


def check_layers(root):
    """Returns the lines to report for includes between the repository's top folders."""
    problems = []
    for top in LAYERS:
        base = os.path.join(root, top)
        if not os.path.isdir(base):
            continue
        may_include = set(LAYERS[top]) | {top}
        for directory, subdirectories, files in os.walk(base):
            subdirectories.sort()
            for name in sorted(files):
                if not name.endswith(SOURCE_ENDINGS):
                    continue
                path = os.path.join(directory, name)
                shown = os.path.relpath(path, root)
                with open(path, encoding="utf-8", errors="replace") as source:
                    for number, line in enumerate(source, 1):
                        match = LAYER_INCLUDE.match(line)
                        if match is not None and match.group(1) not in may_include:
                            problems.append(f"{shown}:{number}: includes {match.group(1)}/{match.group(2)}, "
                                            f"but '{top}' may include only {', '.join(sorted(may_include))}")
    return problems


def self_test():
    """The check on two small trees: one with an upward include and a folder outside the order, one without."""
    failures = []
    with tempfile.TemporaryDirectory() as root:
        write(root, "QuenmoorSynth/QuenmoorSynth.hpp", '#include "QuenmoorSynth/drivers/Driver.hpp"\n')
        write(root, "QuenmoorSynth/platform/Clock.hpp", "#pragma once\n")
        write(root, "QuenmoorSynth/graph/Node.hpp", '#include "QuenmoorSynth/platform/Clock.hpp"\n')
        write(root, "QuenmoorSynth/generators/filters/Lag.cpp",
              '#include "QuenmoorSynth/generators/math/Loops.hpp"\n#include "QuenmoorSynth/engine/Engine.hpp"\n'
              '#include "QuenmoorSynth/generators/delays/Ring.hpp"\n')
        write(root, "QuenmoorSynth/generators/effects/Chorus.hpp",
              '#include "QuenmoorSynth/generators/delays/Ring.hpp"\n'
              '#include "QuenmoorSynth/generators/effects/In.hpp"\n')
        write(root, "QuenmoorSynth/sequencing/Pattern.hpp", '#include "QuenmoorSynth/generators/math/Sin.hpp"\n')
        write(root, "QuenmoorLiveCompile/Session.cpp",
              '#include "graphdsl/DSL.hpp"\n#include "QuenmoorSynth/engine/Engine.hpp"\n')
        write(root, "QuenmoorLiveCompileUI/Model.cpp",
              '#include "QuenmoorLiveCompile/Session.hpp"\n#include "QuenmoorSynth/engine/Engine.hpp"\n')
        write(root, "QuenmoorScratch/main.cpp", '#include "QuenmoorLiveCompileUI/Model.hpp"\n')
        if check_all(root):
            failures.append(f"a tree that keeps the order was refused: {check_all(root)}")

        write(root, "QuenmoorSynth/buffers/Buffer.cpp",
              '#include "QuenmoorSynth/buffers/Buffer.hpp"\n\n  #  include <QuenmoorSynth/engine/Engine.hpp>\n')
        write(root, "QuenmoorSynth/generators/math/Sin.hpp", '#include "QuenmoorSynth/sequencing/Pattern.hpp"\n')
        write(root, "QuenmoorSynth/core/Old.hpp", "#pragma once\n")
        write(root, "QuenmoorSynth/generators/delays/Tap.hpp",
              '#include "QuenmoorSynth/generators/filters/In.hpp"\n'
              '#include "QuenmoorSynth/generators/effects/Chorus.hpp"\n')
        write(root, "QuenmoorSynth/generators/sources/Old.hpp", "#pragma once\n")
        write(root, "QuenmoorLiveCompile/Bad.cpp", '#include "QuenmoorLiveCompileUI/Model.hpp"\n')
        write(root, "QuenmoorSynth/engine/Bad.hpp", '#include <graphdsl/DSL.hpp>\n')
        write(root, "QuenmoorLiveCompileUI/Bad.hpp", '#include "QuenmoorScratch/App.hpp"\n')
        problems = check_all(root)
        expected = [
            os.path.join("QuenmoorSynth", "buffers", "Buffer.cpp") + ":3: includes QuenmoorSynth/engine/Engine.hpp",
            os.path.join("QuenmoorSynth", "core", "Old.hpp") + ": the folder 'core' has no place",
            os.path.join("QuenmoorSynth", "generators", "math", "Sin.hpp")
            + ":1: includes QuenmoorSynth/sequencing/Pattern.hpp",
            os.path.join("QuenmoorSynth", "generators", "delays", "Tap.hpp")
            + ":2: includes QuenmoorSynth/generators/effects/Chorus.hpp",
            os.path.join("QuenmoorSynth", "generators", "sources", "Old.hpp")
            + ": the generator folder 'sources' has no row",
            os.path.join("QuenmoorLiveCompile", "Bad.cpp") + ":1: includes QuenmoorLiveCompileUI/Model.hpp",
            os.path.join("QuenmoorSynth", "engine", "Bad.hpp") + ":1: includes graphdsl/DSL.hpp",
            os.path.join("QuenmoorLiveCompileUI", "Bad.hpp") + ":1: includes QuenmoorScratch/App.hpp",
        ]
        failures += expect_reported(problems, expected)
    return finish_self_test(failures)


def check_all(root):
    return check(root) + check_layers(root)


def main():
    return source_checks.main(
        "Checks the include direction of the libraries' folders.", check_all, self_test,
        lambda count: f"{count} include(s) against the order {order_text()} of QuenmoorSynth's folders "
                      f"or {' < '.join(LAYERS)} of the top folders")


if __name__ == "__main__":
    sys.exit(main())
