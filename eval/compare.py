"""Two sets of scores from ``eval/frontends.py --json``, side by side: what changed, piece by piece.

    python eval/compare.py BEFORE.json AFTER.json [BEFORE.json AFTER.json ...]
                           [--column network/online] [--moved 0.05]

Each pair holds the same pieces scored twice (two networks, two options;
``frontends.py --json``). For every set of every pair, and over all of
them: the means before and after and their difference (beat F, CMLt,
AMLt, downbeat F, octave right), over the sets' pieces pooled and as the
mean of the sets' means, the two ways a rule over several sets can weigh
them. Then the pieces whose octave changed and those whose beat F or
downbeat F moved by more than ``--moved``. Pieces are paired by name;
a piece only one side holds is named and left out.
"""

from __future__ import annotations

import argparse
import json
import sys
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parent))
import harness  # noqa: E402

METRICS = ("f", "cmlt", "amlt", "downbeat_f", "octave_right")
LABELS = ("F", "CMLt", "AMLt", "downbeat F", "octave")


def _pieces(path: Path) -> dict[str, dict[str, dict]]:
    """The pieces of each set in one ``frontends.py --json`` file, by name."""
    try:
        results = json.loads(path.read_text())
        return {name: {row["piece"]: row for row in content["pieces"]} for name, content in results.items()}
    except (OSError, ValueError, KeyError, TypeError) as exc:
        raise RuntimeError(f"{path}: not scores written by frontends.py --json ({exc})") from None


def _scores(row: dict, column: str) -> list[float]:
    """One piece's scores in METRICS' order."""
    cell = row[column]
    return [float(cell[k]) for k in METRICS[:-1]] + [float(cell["octave"] == "ok")]


def compare(before: dict[str, dict], after: dict[str, dict], column: str) -> tuple[list[str], np.ndarray, np.ndarray]:
    """The pieces both sides scored in ``column``, and their scores before and after (pieces x METRICS)."""
    names = [n for n in before if n in after and column in before[n] and column in after[n]]
    if not names:
        raise RuntimeError(f"no piece is scored in {column} on both sides")
    return names, *(np.array([_scores(side[n], column) for n in names]) for side in (before, after))


def _line(label: str, before: np.ndarray, after: np.ndarray) -> str:
    cells = "  ".join(f"{b:6.3f} {a:6.3f} {a - b:+7.4f}" for b, a in zip(before, after))
    return f"{label[:30]:30s} {cells}"


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("files", type=Path, nargs="+", help="BEFORE AFTER pairs")
    parser.add_argument("--column", default="network/online", help="front end and mode, as frontends.py names them")
    parser.add_argument("--moved", type=float, default=0.05, help="list pieces whose F or downbeat F moved by more")
    args = parser.parse_args(argv)
    if len(args.files) % 2:
        parser.error("give the files in pairs: BEFORE AFTER [BEFORE AFTER ...]")
    sets = []
    for before_path, after_path in zip(args.files[::2], args.files[1::2]):
        before, after = _pieces(before_path), _pieces(after_path)
        for name in sorted(before.keys() ^ after.keys()):
            print(f"{before_path.stem}: set {name} on one side only, left out")
        for name in [n for n in before if n in after]:
            label = before_path.stem if len(before) == 1 else f"{before_path.stem}/{name}"
            alone = sorted(before[name].keys() ^ after[name].keys())
            if alone:
                print(f"{label}: {len(alone)} piece(s) on one side only, left out: {', '.join(alone)}")
            sets.append((label, *compare(before[name], after[name], args.column)))
    if not sets:
        raise RuntimeError("the pairs share no set")
    print(f"{args.column}; per metric: before, after, difference")
    print(f"{'set (pieces)':30s} " + "  ".join(f"{label:>21s}" for label in LABELS))
    for label, names, b, a in sets:
        print(_line(f"{label} ({len(names)})", b.mean(axis=0), a.mean(axis=0)))
    if len(sets) > 1:
        befores, afters = [s[2] for s in sets], [s[3] for s in sets]
        print(_line(f"all pieces pooled ({sum(map(len, befores))})",
                    np.concatenate(befores).mean(axis=0), np.concatenate(afters).mean(axis=0)))
        print(_line("mean of the sets' means", np.mean([b.mean(axis=0) for b in befores], axis=0),
                    np.mean([a.mean(axis=0) for a in afters], axis=0)))
    f, downbeat_f, octave = (METRICS.index(k) for k in ("f", "downbeat_f", "octave_right"))
    for label, names, b, a in sets:
        octaves = [f"{n} {'lost' if b[i, octave] else 'gained'}" for i, n in enumerate(names)
                   if b[i, octave] != a[i, octave]]
        print(f"\n{label}: octave changed on {len(octaves)}" + "".join(f"\n  {o}" for o in octaves))
        for k, metric in ((f, "beat F"), (downbeat_f, "downbeat F")):
            delta = a[:, k] - b[:, k]
            print(f"  {metric} up by more than {args.moved:g} on {(delta > args.moved).sum()}, "
                  f"down on {(delta < -args.moved).sum()}")
            for i in np.argsort(delta):
                if abs(delta[i]) > args.moved:
                    print(f"    {names[i][:40]:40s} {b[i, k]:.3f} -> {a[i, k]:.3f}")
    return 0


if __name__ == "__main__":
    sys.exit(harness.run_main(main))
