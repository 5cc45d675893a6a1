#!/usr/bin/python3
"""A MIDI sender for the control tests: opens a JACK MIDI output port of its own through mido, waits until
the port is connected to a port named QuenmoorIn, sends, and exits.

    midi_peer.py PORT sequence          note-on at velocity 0, a timing clock, a 3000-byte system-exclusive
    midi_peer.py PORT clock BPM SECONDS timing clocks at BPM for SECONDS, each on its own deadline
    midi_peer.py PORT virtual           waits instead until the port reaches a port named VirtualIn and no
                                        QuenmoorIn; then note 60, a 31-byte system-exclusive, note 61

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


def connections():
    """The ports ours is connected to."""
    listing = subprocess.run(["jack_lsp", "-c"], capture_output=True, text=True).stdout
    lines = listing.splitlines()
    found = []
    for index, line in enumerate(lines):
        if line.endswith(":" + sys.argv[1]):
            for entry in lines[index + 1:]:
                if not entry.startswith(" "):
                    break
                found.append(entry.strip())
    return found


def ready():
    ports = connections()
    reaches = lambda name: any(port.endswith(":" + name) for port in ports)
    if mode == "virtual":
        return reaches("VirtualIn") and not reaches("QuenmoorIn")
    return reaches("QuenmoorIn")


mode = sys.argv[2]
deadline = time.monotonic() + 20
while not ready():
    if time.monotonic() > deadline:
        sys.exit(2)
    time.sleep(0.05)

if mode == "virtual":
    output.send(mido.Message("note_on", channel=0, note=60, velocity=100))
    output.send(mido.Message("sysex", data=list(range(1, 32))))
    output.send(mido.Message("note_on", channel=0, note=61, velocity=100))
elif mode == "sequence":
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
