#!/usr/bin/python3
"""Writes small RIFF WAVE fixtures, one per chunk rule of our WAV reader, into the folder given as the
only argument. Each file is built byte by byte here, so a test sees exactly the layout it names."""

import struct
import sys
from pathlib import Path

PCM_GUID_TAIL = bytes([0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71])


def chunk(tag: bytes, body: bytes, size=None) -> bytes:
    """A chunk with its pad byte when the body is odd; `size` overrides the declared size."""
    declared = len(body) if size is None else size
    pad = b"\0" if len(body) % 2 else b""
    return tag + struct.pack("<I", declared) + body + pad


def fmt_body(tag=1, channels=1, rate=44100, bits=16) -> bytes:
    align = channels * bits // 8
    return struct.pack("<HHIIHH", tag, channels, rate, rate * align, align, bits)


def extensible_body(sub_tag, channels, rate, bits) -> bytes:
    base = fmt_body(0xFFFE, channels, rate, bits)
    return base + struct.pack("<HHI", 22, bits, 0) + struct.pack("<H", sub_tag) + PCM_GUID_TAIL


def riff(chunks: bytes, magic=b"RIFF") -> bytes:
    return magic + struct.pack("<I", 4 + len(chunks)) + b"WAVE" + chunks


def int16_data(values) -> bytes:
    return struct.pack("<%dh" % len(values), *values)


def int24_data(values) -> bytes:
    return b"".join(struct.pack("<i", v)[:3] for v in values)


def fixtures():
    tone = int16_data([-32768, 0, 32767, 16384])
    yield "rifx.wav", riff(chunk(b"fmt ", fmt_body()) + chunk(b"data", tone), magic=b"RIFX")
    yield "not_wave.wav", b"RIFF" + struct.pack("<I", 4) + b"AVI "
    yield "short_header.wav", b"RIFF\0\0"
    yield "int16_values.wav", riff(chunk(b"fmt ", fmt_body()) + chunk(b"data", tone))
    yield "int24_values.wav", riff(
        chunk(b"fmt ", fmt_body(bits=24)) + chunk(b"data", int24_data([-8388608, -1, 0, 1, 8388607])))
    yield "float32_values.wav", riff(
        chunk(b"fmt ", fmt_body(tag=3, bits=32, channels=2)) + chunk(b"data", struct.pack("<4f", 0.5, -0.25, 1.5, 0)))
    # A fmt chunk too small to hold a format.
    yield "fmt_14.wav", riff(chunk(b"fmt ", fmt_body()[:14]) + chunk(b"data", tone))
    # A fmt chunk of 17 bytes: one byte of extra, then the pad byte, then the data chunk.
    yield "fmt_17.wav", riff(chunk(b"fmt ", fmt_body() + b"\x07") + chunk(b"data", tone))
    # A LIST chunk of odd size 5 before the data: skipped with its pad byte (6 bytes after its header).
    yield "list_odd.wav", riff(chunk(b"fmt ", fmt_body()) + chunk(b"LIST", b"INFOx") + chunk(b"data", tone))
    yield "extensible_pcm24.wav", riff(
        chunk(b"fmt ", extensible_body(1, 1, 48000, 24)) + chunk(b"data", int24_data([4194304, -4194304])))
    yield "extensible_float32.wav", riff(
        chunk(b"fmt ", extensible_body(3, 1, 48000, 32)) + chunk(b"data", struct.pack("<2f", 0.75, -0.5)))
    # Declares the extensible tag but is too short to hold the sub-format.
    yield "extensible_18.wav", riff(chunk(b"fmt ", fmt_body(0xFFFE) + b"\0\0") + chunk(b"data", tone))
    # Two channels of 16 bits; the data chunk declares 1000 bytes, the file holds 100 after its header.
    yield "data_longer_than_file.wav", riff(
        chunk(b"fmt ", fmt_body(channels=2)) + b"data" + struct.pack("<I", 1000) + bytes(range(100)))
    # What a writer that stopped before it finalized its file leaves: RIFF and data sizes 0, samples after.
    yield "unsized_data.wav", b"RIFF" + struct.pack("<I", 0) + b"WAVE" + chunk(b"fmt ", fmt_body()) + chunk(
        b"data", tone, size=0)
    # An empty data chunk that a LIST chunk follows.
    yield "empty_data_then_list.wav", riff(chunk(b"fmt ", fmt_body()) + chunk(b"data", b"")
                                           + chunk(b"LIST", b"INFOISFT\x04\0\0\0sox\0"))
    yield "no_data.wav", riff(chunk(b"fmt ", fmt_body()))
    yield "data_before_fmt.wav", riff(chunk(b"data", tone) + chunk(b"fmt ", fmt_body()))
    # A chunk before the data that claims to run past the end of the file.
    yield "chunk_past_end.wav", riff(chunk(b"fmt ", fmt_body()) + b"junk" + struct.pack("<I", 1 << 20) + b"xx")
    # A fmt chunk that claims almost 4 GB.
    yield "fmt_huge.wav", riff(b"fmt " + struct.pack("<I", 0xFFFFFFF0) + fmt_body() + chunk(b"data", tone))
    yield "int8.wav", riff(chunk(b"fmt ", fmt_body(bits=8)) + chunk(b"data", b"\x80\x80"))
    yield "int32.wav", riff(chunk(b"fmt ", fmt_body(bits=32)) + chunk(b"data", bytes(8)))
    yield "float64.wav", riff(chunk(b"fmt ", fmt_body(tag=3, bits=64)) + chunk(b"data", bytes(16)))
    # A later fmt chunk replaces an earlier one.
    yield "two_fmt.wav", riff(chunk(b"fmt ", fmt_body(bits=24, rate=8000)) + chunk(b"fmt ", fmt_body(rate=22050))
                              + chunk(b"data", tone))
    # Formats no writer makes: no channels, more channels than the 16-bit block size holds, no rate. The
    # block size fields are written as the channel count implies, wrapped to 16 bits.
    yield "zero_channels.wav", riff(chunk(b"fmt ", fmt_body(channels=0)) + chunk(b"data", tone))
    yield "channels_65535.wav", riff(chunk(b"fmt ", struct.pack("<HHIIHH", 1, 65535, 44100, (44100 * 131070) & 0xFFFFFFFF,
                                                                 131070 & 0xFFFF, 16)) + chunk(b"data", tone))
    yield "channels_32768.wav", riff(chunk(b"fmt ", struct.pack("<HHIIHH", 1, 32768, 8000, 8000 * 65536, 0, 16))
                                     + chunk(b"data", tone))
    yield "channels_32767.wav", riff(chunk(b"fmt ", fmt_body(channels=32767, rate=8000)) + chunk(b"data", tone))
    yield "rate_zero.wav", riff(chunk(b"fmt ", fmt_body(rate=0)) + chunk(b"data", tone))


def main():
    if len(sys.argv) != 2:
        sys.exit("usage: make_wav_fixtures.py FOLDER")
    folder = Path(sys.argv[1])
    folder.mkdir(parents=True, exist_ok=True)
    for name, data in fixtures():
        (folder / name).write_bytes(data)


if __name__ == "__main__":
    main()
