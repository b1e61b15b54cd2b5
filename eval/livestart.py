"""Live beats in the first seconds of audio that starts abruptly, mid-beat.

    python eval/livestart.py [--valid DIR] [--limit N] [--settle S [S ...]] [--jobs N] [--verbose]

Each piece of a validation split (``eval/trainset.py``) with 30 beats or
more is cut 0.4 of a beat after its ninth annotated beat, as a stream
joined mid-music is, and tracked live from the cut (``cadentia beats
--online``, the network front end) with each ``--settle``: the seconds the
decoder's state must follow the model before beats are reported (the
front end's own value, and 0 for none). Printed: per stretch of time from
the cut, the beats reported within 70 ms of an annotation (right), the
others (wrong), and the annotations none came near (missed); with
``--verbose`` the first two beats and annotations of every piece.
mir_eval's scores leave out the first 5 s, so they do not see this.
"""

from __future__ import annotations

import argparse
import dataclasses
import sys
from concurrent.futures import ProcessPoolExecutor
from pathlib import Path

import numpy as np
import soundfile as sf

sys.path.insert(0, str(Path(__file__).resolve().parent))
import evalset  # noqa: E402

from cadentia import frontend, track_audio  # noqa: E402

EDGES = (0.0, 0.5, 1.0, 1.5, 2.0, 3.0, 5.0, np.inf)
WINDOW = 0.07


def score_piece(audio: str, settles: list[float]) -> dict | None:
    """Right, wrong and missed beats per stretch of ``EDGES`` for every settle; None if too short."""
    times, _ = evalset.read_beats(Path(audio).with_suffix(".beats"))
    if times.size < 30:
        return None
    signal, rate = sf.read(audio, dtype="float32")
    cut = times[8] + 0.4 * (times[9] - times[8])
    signal, truth = signal[round(cut * rate):], times[times > cut] - cut
    row: dict = {"piece": Path(audio).stem, "truth": truth[:2].round(2).tolist()}
    design = frontend.FRONT_ENDS["network"]
    for settle in settles:
        frontend.FRONT_ENDS["network"] = dataclasses.replace(design, settle=settle)
        beats = track_audio(signal, rate, online=True).beats
        frontend.FRONT_ENDS["network"] = design
        right = np.array([np.abs(truth - t).min() <= WINDOW for t in beats], dtype=bool)
        found = np.array([beats.size > 0 and np.abs(beats - t).min() <= WINDOW for t in truth], dtype=bool)
        row[settle] = {"first": beats[:2].round(2).tolist(),
                       "counts": np.stack([np.histogram(beats[right], EDGES)[0], np.histogram(beats[~right], EDGES)[0],
                                           np.histogram(truth[~found], EDGES)[0]])}
    return row


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--valid", type=Path, default=Path("/work/data/trainset/valid"))
    parser.add_argument("--limit", type=int, default=40, help="at most this many pieces (0: all)")
    parser.add_argument("--settle", type=float, nargs="+", default=[0.0, frontend.FRONT_ENDS["network"].settle])
    parser.add_argument("--jobs", type=int, default=1)
    parser.add_argument("--verbose", action="store_true")
    args = parser.parse_args(argv)
    pieces = sorted(str(p) for p in args.valid.glob("*.flac"))[: args.limit or None]
    if not pieces:
        parser.error(f"no pieces in {args.valid}")
    with ProcessPoolExecutor(args.jobs) as pool:
        rows = [r for r in pool.map(score_piece, pieces, [args.settle] * len(pieces)) if r is not None]
    if args.verbose:
        for r in rows:
            print(f"{r['piece']:24} truth {r['truth']} " + "  ".join(f"settle {s:g}: {r[s]['first']}" for s in args.settle))
    print(f"{args.valid.name}: {len(rows)} pieces cut mid-beat; right / wrong / missed beats live, by seconds from the cut")
    print("settle  " + " | ".join(f"{a:g}-{b:g}" for a, b in zip(EDGES[:-1], EDGES[1:])))
    for settle in args.settle:
        counts = sum(r[settle]["counts"] for r in rows)
        print(f"{settle:<6g}  " + " | ".join("/".join(str(int(c)) for c in counts[:, i]) for i in range(counts.shape[1])))
    return 0


if __name__ == "__main__":
    sys.exit(main())
