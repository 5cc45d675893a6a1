#!/usr/bin/python3
"""A MIDI sender for the control tests: opens a JACK MIDI output port of its own through mido, waits until
the port is connected to a port named QuenmoorIn, sends, and exits.

    midi_peer.py PORT sequence          note-on at velocity 0, a timing clock, a 3000-byte system-exclusive
    midi_peer.py PORT clock BPM SECONDS timing clocks at BPM for SECONDS, each on its own deadline

Exit status 2 when the port is not connected within 20 s, 3 when mido or its JACK backend is missing.
"""

import subprocess
import sys
import time

try:
    import mido
    backend = mido.Backend("mido.backends.rtmidi/UNIX_JACK")
    output = backend.open_output(sys.argv[1], virtual=True, client_name="quenmoor-peer")
except Exception as error:  # the module, rtmidi or its JACK API missing
    print("no mido JACK backend:", error, file=sys.stderr)
    sys.exit(3)


def connected():
    listing = subprocess.run(["jack_lsp", "-c"], capture_output=True, text=True).stdout
    lines = listing.splitlines()
    for index, line in enumerate(lines):
        if line.endswith(":" + sys.argv[1]):
            following = lines[index + 1:]
            for entry in following:
                if not entry.startswith(" "):
                    break
                if entry.strip().endswith(":QuenmoorIn"):
                    return True
    return False


deadline = time.monotonic() + 20
while not connected():
    if time.monotonic() > deadline:
        sys.exit(2)
    time.sleep(0.05)

mode = sys.argv[2]
if mode == "sequence":
    output.send(mido.Message("note_on", channel=0, note=60, velocity=0))
    output.send(mido.Message("clock"))
    output.send(mido.Message("sysex", data=[i % 128 for i in range(3000)]))
elif mode == "clock":
    bpm = float(sys.argv[3])
    seconds = float(sys.argv[4])
    interval = 60.0 / bpm / 24.0
    start = time.monotonic()
    ticks = int(seconds / interval) + 1
    for tick in range(ticks):
        delay = start + tick * interval - time.monotonic()
        if delay > 0:
            time.sleep(delay)
        output.send(mido.Message("clock"))
time.sleep(0.5)
output.close()
