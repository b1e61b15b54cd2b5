"""Produced music with exact beats: the demo songs that ship with LMMS.

    python eval/lmmsset.py [--out DIR] [--seconds S] [--jobs N]

Debian's ``lmms-common`` ships the demo projects of the LMMS community
(``/usr/share/lmms/projects/{demos,shorties}``): electronic, reggae, rock
and chiptune songs that people composed and mixed, with sampled drums,
synthesisers, effects and mastering of their own, nothing of ours. A
project's tempo is one number in its header, and no demo automates it, so
its beats are exact: a quarter note every ``60 / bpm`` seconds from the
song's start, bars from there by the header's time signature (``n/4``
with n of 2 to 4; bars of 4 otherwise: the two demos in 8/4 and 1/1).
LMMS itself renders each song (``lmms render``, 44.1 kHz; root needs
``--allowroot``). Licences: GPL-2+, Artistic-2, BSD-2-clause, CC-BY-SA-3
and -4, by demo (``/usr/share/doc/lmms-common/copyright``); nothing is
redistributed.

Each piece keeps ``--seconds`` (90) from its first sound, and the beats
from there to its last sound (where the level is within 40 dB of the
song's peak), in the format of the training set's splits
(``<stem>.flac`` and ``<stem>.beats``), so ``eval/frontends.py --set
valid --valid DIR`` scores them. ``lmms`` is not held out.
"""

from __future__ import annotations

import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile
import zlib
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parent))

import harness  # noqa: E402
import midiset  # noqa: E402

PROJECTS = Path("/usr/share/lmms/projects")
DEFAULT_OUT = Path("/work/data/lmmsset")
FLOOR_DB = -40.0


def projects() -> list[Path]:
    """The demo and short projects, in name order."""
    return sorted(p for folder in ("demos", "shorties") for p in (PROJECTS / folder).rglob("*.mmp*"))


def header(path: Path) -> tuple[float, int]:
    """Tempo (quarter notes per minute) and beats per bar of a project."""
    data = path.read_bytes()
    # .mmpz is Qt's qCompress: a 4-byte length, then zlib.
    text = (zlib.decompress(data[4:]) if path.suffix == ".mmpz" else data).decode("utf-8", "replace")
    head = re.search(r"<head\b[^>]*>", text)
    if head is None:
        raise ValueError("no <head> element")
    fields = dict(re.findall(r'(\w+)="([^"]*)"', head.group(0)))
    numerator, denominator = int(fields.get("timesig_numerator", 4)), int(fields.get("timesig_denominator", 4))
    return float(fields["bpm"]), numerator if denominator == 4 and 2 <= numerator <= 4 else 4


def sounding(signal: np.ndarray, rate: int) -> tuple[float, float]:
    """First and last time (s) at which 10 ms of the signal come within FLOOR_DB of its loudest."""
    hop = rate // 100
    frames = signal[: signal.size // hop * hop].reshape(-1, hop)
    level = 10 * np.log10(np.mean(frames**2, axis=1) + 1e-20)
    loud = np.flatnonzero(level >= level.max() + FLOOR_DB)
    return loud[0] / 100, (loud[-1] + 1) / 100


def render(path: Path, out: Path, seconds: float) -> str:
    """Render one project into ``out``; a line saying what was done."""
    import soundfile

    stem = path.stem.replace("(", "").replace(")", "")
    target = out / stem
    if target.with_suffix(".beats").exists():
        return f"{stem}: cached"
    bpm, meter = header(path)
    with tempfile.TemporaryDirectory() as scratch:
        wav = Path(scratch) / "song.wav"
        # Without a display, and without the sanitizers tools/sanitize.sh
        # preloads into the tests: they stop LMMS at its exit (a new/delete
        # type mismatch of its own), after the song is written.
        env = {**os.environ, "QT_QPA_PLATFORM": "offscreen"}
        env.pop("LD_PRELOAD", None)
        # Now and then LMMS dies of a segmentation fault (once in a test run,
        # then not in 15 renders of the same song): killed, it tries again.
        for _ in range(2):
            done = subprocess.run(["lmms", "--allowroot", "render", str(path), "-o", str(wav), "-f", "wav"],
                                  capture_output=True, env=env)
            if done.returncode >= 0:
                break
        if done.returncode != 0 or not wav.exists():
            return f"{stem}: LMMS failed (exit status {done.returncode})"
        signal, rate = soundfile.read(wav, dtype="float64", always_2d=True)
    mono = signal.mean(axis=1)
    first, last = sounding(mono, rate)
    # The first sound's 10 ms frame may start just after the beat it is on.
    start = max(0.0, first - 0.02)
    beats = np.arange(0.0, last + 1e-9, 60.0 / bpm)
    positions = np.arange(beats.size) % meter + 1
    keep = beats <= min(last, start + seconds)
    midiset.write_piece(target, midiset.cut(mono, rate, start, seconds), rate, beats[keep], positions[keep],
                        start, seconds)
    return f"{stem}: {bpm:g} BPM in {meter}, {min(last, start + seconds) - start:.0f} s"


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--out", type=Path, default=DEFAULT_OUT)
    parser.add_argument("--seconds", type=float, default=90.0, help="length kept from each song's first sound")
    parser.add_argument("--jobs", type=int, default=os.cpu_count() or 1)
    args = parser.parse_args(argv)
    if not PROJECTS.is_dir() or shutil.which("lmms") is None:
        raise SystemExit("missing LMMS and its demo projects: apt-get install lmms")
    args.out.mkdir(parents=True, exist_ok=True)
    with ThreadPoolExecutor(max(1, args.jobs)) as pool:
        print("\n".join(pool.map(lambda path: render(path, args.out, args.seconds), projects())))
    return 0


if __name__ == "__main__":
    sys.exit(harness.run_main(main))
