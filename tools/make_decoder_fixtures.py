#!/usr/bin/python3
"""Writes compressed-file fixtures whose headers or streams do not match what a decoder sees at the start,
into the folder given as the only argument. The audio is encoded by ffmpeg; the faults are made here.

  channel_switch.mp3  three mono MPEG-1 layer III frames (440 Hz, amplitude 0.5), then stereo frames (660 Hz,
                      amplitude 0.5 in both channels): the stream turns from mono to stereo at its fourth frame.
  channel_switch.mka  the same frames in a Matroska file, which libsndfile does not read, so FFmpeg decodes it.
  lying_length.flac   16000 frames of a mono 440 Hz sine at 16000 Hz whose STREAMINFO claims 2^36 - 1 frames.
  channel_switch.flac four mono frames of 1024 samples (440 Hz, amplitude 0.5), then eight stereo frames (660 Hz,
                      amplitude 0.5 in both channels) at 16000 Hz, 16 bits; STREAMINFO says mono and counts
                      all 12288 samples. Written here frame by frame (verbatim subframes), with correct CRCs.
"""

import math

import struct
import subprocess
import sys
import tempfile
from pathlib import Path

MPEG1_LAYER3_KBPS = [0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320]
MPEG1_RATES = [44100, 48000, 32000]


def ffmpeg(*arguments: str) -> None:
    subprocess.run(["ffmpeg", "-v", "error", "-y", *arguments], check=True)


def mp3_frames(data: bytes) -> list:
    """Splits a bare MPEG-1 layer III stream (no tags, no Xing frame) into its frames."""
    frames, at = [], 0
    while at + 4 <= len(data):
        header = data[at:at + 4]
        if header[0] != 0xFF or (header[1] & 0xFE) != 0xFA:
            raise SystemExit("make_decoder_fixtures.py: no MPEG-1 layer III frame at byte %d" % at)
        bitrate = MPEG1_LAYER3_KBPS[header[2] >> 4] * 1000
        rate = MPEG1_RATES[(header[2] >> 2) & 3]
        length = 144 * bitrate // rate + ((header[2] >> 1) & 1)
        frames.append(data[at:at + length])
        at += length
    return frames


def bare_mp3(work: Path, name: str, source: str, channels: int, seconds: float) -> bytes:
    path = work / name
    ffmpeg("-f", "lavfi", "-i", source, "-t", str(seconds), "-ac", str(channels), "-c:a", "libmp3lame",
           "-b:a", "64k" if channels == 1 else "128k", "-write_xing", "0", "-id3v2_version", "0", str(path))
    return path.read_bytes()


def channel_switch(folder: Path, work: Path) -> None:
    mono = mp3_frames(bare_mp3(work, "mono.mp3", "aevalsrc=0.5*sin(2*PI*440*t):s=44100", 1, 0.2))
    stereo = mp3_frames(bare_mp3(work, "stereo.mp3",
                                 "aevalsrc=0.5*sin(2*PI*660*t)|0.5*sin(2*PI*660*t):s=44100", 2, 0.5))
    (folder / "channel_switch.mp3").write_bytes(b"".join(mono[:3] + stereo))
    ffmpeg("-i", str(folder / "channel_switch.mp3"), "-c", "copy", str(folder / "channel_switch.mka"))


def lying_length(folder: Path) -> None:
    path = folder / "lying_length.flac"
    ffmpeg("-f", "lavfi", "-i", "aevalsrc=0.5*sin(2*PI*440*t):s=16000", "-t", "1", "-c:a", "flac", str(path))
    data = bytearray(path.read_bytes())
    # "fLaC", then the STREAMINFO block: a 4-byte block header and 34 bytes, of which bytes 13 to 17 hold
    # 4 bits of the bits per sample and the 36-bit total sample count.
    if data[:4] != b"fLaC" or data[4] & 0x7F != 0:
        raise SystemExit("make_decoder_fixtures.py: ffmpeg wrote no STREAMINFO first")
    info = 8
    data[info + 13] = (data[info + 13] & 0xF0) | 0x0F
    data[info + 14:info + 18] = b"\xFF\xFF\xFF\xFF"
    path.write_bytes(bytes(data))


def crc8(data: bytes) -> int:
    crc = 0
    for byte in data:
        crc ^= byte
        for _ in range(8):
            crc = ((crc << 1) ^ 0x07) & 0xFF if crc & 0x80 else (crc << 1) & 0xFF
    return crc


def crc16(data: bytes) -> int:
    crc = 0
    for byte in data:
        crc ^= byte << 8
        for _ in range(8):
            crc = ((crc << 1) ^ 0x8005) & 0xFFFF if crc & 0x8000 else (crc << 1) & 0xFFFF
    return crc


def flac_frame(number: int, channels: list) -> bytes:
    """One fixed-block-size frame of 1024 samples at 16000 Hz, 16 bits, one verbatim subframe per channel."""
    assert number < 128 and len(channels) in (1, 2) and all(len(c) == 1024 for c in channels)
    # Sync and fixed block size; block size 1024 (0b1010), rate 16000 Hz (0b0101); mono (0) or two
    # independent channels (1), 16 bits (0b100); the frame number as a one-byte UTF-8 code.
    header = bytes([0xFF, 0xF8, 0xA5, ((len(channels) - 1) << 4) | (0b100 << 1), number])
    header += bytes([crc8(header)])
    body = b"".join(b"\x02" + struct.pack(">1024h", *c) for c in channels)
    frame = header + body
    return frame + struct.pack(">H", crc16(frame))


def channel_switch_flac(folder: Path) -> None:
    rate, size = 16000, 1024

    def tone(frequency: float, start: int) -> list:
        return [round(0.5 * 32767 * math.sin(2 * math.pi * frequency * (start + i) / rate)) for i in range(size)]

    frames = [flac_frame(n, [tone(440, n * size)]) for n in range(4)]
    frames += [flac_frame(n, [tone(660, n * size)] * 2) for n in range(4, 12)]
    total = 12 * size
    # STREAMINFO: block sizes, frame sizes (unknown), then rate (20 bits), channels - 1 (3), bits - 1 (5) and
    # the total sample count (36), then an unknown MD5.
    packed = (rate << 44) | (0 << 41) | (15 << 36) | total
    info = struct.pack(">HH", size, size) + b"\0" * 6 + packed.to_bytes(8, "big") + b"\0" * 16
    metadata = bytes([0x80]) + len(info).to_bytes(3, "big") + info
    (folder / "channel_switch.flac").write_bytes(b"fLaC" + metadata + b"".join(frames))


def main() -> None:
    if len(sys.argv) != 2:
        sys.exit("usage: make_decoder_fixtures.py FOLDER")
    folder = Path(sys.argv[1])
    folder.mkdir(parents=True, exist_ok=True)
    with tempfile.TemporaryDirectory() as work:
        channel_switch(folder, Path(work))
    lying_length(folder)
    channel_switch_flac(folder)


if __name__ == "__main__":
    main()
