#!/usr/bin/python3
"""Writes compressed-file fixtures whose headers or streams do not match what a decoder sees at the start,
into the folder given as the only argument. The audio is encoded by ffmpeg; the faults are made here.

  channel_switch.mp3  three mono MPEG-1 layer III frames (440 Hz, amplitude 0.5), then stereo frames (660 Hz,
                      amplitude 0.5 in both channels): the stream turns from mono to stereo at its fourth frame.
  channel_switch.mka  the same frames in a Matroska file, which libsndfile does not read, so FFmpeg decodes it.
  lying_length.flac   16000 frames of a mono 440 Hz sine at 16000 Hz whose STREAMINFO claims 2^36 - 1 frames.
"""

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


def main() -> None:
    if len(sys.argv) != 2:
        sys.exit("usage: make_decoder_fixtures.py FOLDER")
    folder = Path(sys.argv[1])
    folder.mkdir(parents=True, exist_ok=True)
    with tempfile.TemporaryDirectory() as work:
        channel_switch(folder, Path(work))
    lying_length(folder)


if __name__ == "__main__":
    main()
