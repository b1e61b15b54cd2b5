"""A beat/downbeat activation from audio, without a neural network.

The bar-pointer model needs two values per frame: how much the frame looks
like a beat that is not a downbeat, and how much like a downbeat. The beat
evidence is the package's onset strength (:func:`cadentia.frontend.flux.onset_strength`);
what this module adds is a *downbeat share* per frame, the part of that
evidence that belongs to the downbeat column. Two cues mark bar lines in
most Western music:

- the harmony changes there: chords usually last a bar or half a bar, so
  the pitch-class content just after a bar line differs from the content
  just before it;
- the lowest instruments play there: bass notes and kick drums land on the
  first beat far more often than on the others.

So the share rises with the distance between the mean chroma of the 0.8 s
after a frame and the 0.8 s before it, and with the onset strength of the
band below about 200 Hz. The result is best effort: it separates bar
lines from other beats in music whose chords and bass follow the bar, and
says little about music that does not (a constant drone, a drum loop alone).

Live (``online=True``) nothing after a frame is heard but the rest of its
own analysis window, so the harmonic change compares the frame's chroma with
the 0.8 s before it, a weaker cue, and baselines and levels run causally.
"""

from __future__ import annotations

import dataclasses
import math
from collections.abc import Iterable, Iterator

import numpy as np
import numpy.typing as npt
import scipy.fft
import scipy.sparse

from ..model.options import DEFAULT_FPS
from .flux import DESIGN, OnsetStream, onset_strength, stretches

__all__ = ["ChromaStream", "ChromaTap", "downbeat_activation", "frame_chroma", "signal_chroma"]

_WINDOW_SECONDS = 0.0929  # ~4096 samples at 44.1 kHz: resolves semitones down to ~100 Hz
_COMPRESSION = np.float32(25.0)
_LOW_BAND_HZ = (30.0, 200.0)
_CHROMA_BAND_HZ = (65.0, 2100.0)
# Harmony is compared over this much audio either side of a frame: about two
# beats at common tempi, so a chord change stands out against the chords held.
# One beat at 120 BPM (0.5 s) lost the bar lines of a fast swing piece on the
# rendered set (v2, 26 pieces: mean downbeat F 0.87 against 0.91).
_HARMONY_SECONDS = 0.8
_BASELINE_SECONDS = 0.5
# How the two cues combine into the downbeat share of the beat evidence
# (clipped to 1). On the rendered set (v2) harmony alone gives a mean
# downbeat F of 0.91, the low band alone 0.76, both 0.91; the low band is
# kept for music whose harmony says little (v1: 0.85 alone, 0.89 with it).
# The pieces it misses are those whose beats are already off the beat or at
# the wrong tempo octave.
_HARMONY_WEIGHT = 0.8
_LOW_WEIGHT = 0.4
# Live, harmony can only compare the frame itself with the past, a weaker
# cue, so the low band leads. Mean live downbeat F on the rendered set (v2):
# 0.79 from the low band alone, 0.81 to 0.87 with harmony at weights from
# (1.0, 0.4) to (0.4, 1.0); the surface is flat around the choice.
_LIVE_HARMONY_WEIGHT = 0.4
_LIVE_LOW_WEIGHT = 1.0
_LEVEL_SECONDS = 10.0
_LEVEL_FLOOR = 1e-6
_BLOCK_FRAMES = 512
# A whole signal goes through the chroma stream in stretches of this many samples.
_TAP_SAMPLES = 1 << 20


def _pitch_classes(frame_size: int, sample_rate: float) -> tuple[np.ndarray, np.ndarray]:
    """The bins of the chroma band (a contiguous run) and each one's nearest pitch class (A = 440 Hz)."""
    freqs = np.fft.rfftfreq(frame_size, 1.0 / sample_rate)
    pitched = np.flatnonzero((freqs >= _CHROMA_BAND_HZ[0]) & (freqs < _CHROMA_BAND_HZ[1]))
    return pitched, np.round(12 * np.log2(freqs[pitched] / 440.0)).astype(np.int64) % 12


def _features(audio: np.ndarray, sample_rate: float, fps: float, num_frames: int) -> tuple[np.ndarray, np.ndarray]:
    """Low-band spectral flux (frames,) and chroma (frames, 12), frames centred as the onset strength's."""
    frame_size = 1 << round(math.log2(_WINDOW_SECONDS * sample_rate))
    hop = sample_rate / fps
    # Frame t covers audio[starts[t] : starts[t] + frame_size], zeros outside.
    starts = np.round(np.arange(num_frames) * hop).astype(np.int64) - frame_size // 2
    window = np.hanning(frame_size)
    window *= 2.0 / window.sum()
    freqs = np.fft.rfftfreq(frame_size, 1.0 / sample_rate)
    low = (freqs >= _LOW_BAND_HZ[0]) & (freqs < _LOW_BAND_HZ[1])
    pitched, pitch_class = _pitch_classes(frame_size, sample_rate)
    to_chroma = np.zeros((pitched.size, 12))
    to_chroma[np.arange(pitched.size), pitch_class] = 1.0
    offsets = np.arange(frame_size)

    flux = np.zeros(num_frames)
    chroma = np.zeros((num_frames, 12))
    previous = None
    for block in range(0, num_frames, _BLOCK_FRAMES):
        first = starts[block : block + _BLOCK_FRAMES]
        # One zero-padded stretch per block instead of a padded copy of the whole signal.
        lo, hi = first[0], first[-1] + frame_size
        stretch = np.zeros(hi - lo, dtype=np.float32)
        stretch[max(0, -lo) : max(0, min(hi, audio.size) - lo)] = audio[max(lo, 0) : max(min(hi, audio.size), 0)]
        frames = stretch[(first - lo)[:, np.newaxis] + offsets]
        mag = np.abs(np.fft.rfft(frames * window, axis=1))
        bands = np.log1p(25.0 * mag[:, low])
        if previous is None:
            previous = bands[:1]
        rise = np.diff(np.concatenate((previous, bands)), axis=0)
        flux[block : block + frames.shape[0]] = np.maximum(rise, 0.0).sum(axis=1)
        previous = bands[-1:]
        chroma[block : block + frames.shape[0]] = np.log1p(25.0 * mag[:, pitched]) @ to_chroma
    return flux, chroma


def frame_chroma(audio: npt.ArrayLike, sample_rate: float, fps: float, num_frames: int) -> np.ndarray:
    """Pitch-class energy (frames, 12) of mono audio, frame t centred at ``t / fps``.

    Log-compressed magnitudes from 65 Hz to 2.1 kHz, each bin to its
    nearest pitch class (A = 440 Hz), under a window of about 93 ms.
    """
    return _features(np.asarray(audio, dtype=np.float32), float(sample_rate), float(fps), num_frames)[1]


class ChromaStream(OnsetStream):
    """Pitch-class energy of audio arriving in blocks: ``process`` returns (frames, 12) float64.

    The bins and compression of :func:`frame_chroma`, under its window of
    about 93 ms, with frame timing, latency and block independence those of
    :class:`cadentia.frontend.flux.OnsetStream` (the same bits in any blocks).

    Parameters
    ----------
    sample_rate : float
        Sampling rate of the audio in Hz.
    fps : float
        Frames per second.
    """

    def __init__(self, sample_rate: float, fps: float) -> None:
        super().__init__(sample_rate, fps, _design=dataclasses.replace(DESIGN, window_seconds=_WINDOW_SECONDS))
        pitched, pitch_class = _pitch_classes(self.frame_size, self.sample_rate)
        self._pitched = slice(int(pitched[0]), int(pitched[-1]) + 1)
        # (12, bins): each output a serial sum in bin order, whatever the number of frames.
        self._to_chroma_t = scipy.sparse.csr_array(
            (np.ones(pitched.size, dtype=np.float32), (pitch_class, np.arange(pitched.size))), shape=(12, pitched.size))

    def _flux(self, frames: np.ndarray) -> np.ndarray:
        spectrum = scipy.fft.rfft(frames.T, axis=0, overwrite_x=True)
        magnitudes = np.log1p(_COMPRESSION * np.abs(spectrum[self._pitched]))
        return (self._to_chroma_t @ magnitudes).T.astype(np.float64)

    def _normalise(self, flux: np.ndarray, first: int) -> np.ndarray:
        return flux

    def _no_frames(self) -> np.ndarray:
        return np.zeros((0, 12))


class ChromaTap:
    """Audio blocks passed on unchanged while their pitch-class energy is taken
    (:class:`ChromaStream`), so one read of a file serves two analyses.

    Iterate over it to pass the blocks on; once they are through,
    :meth:`chroma` gives the (frames, 12) float64 of all of them, the same
    bits however the audio is cut into blocks.
    """

    def __init__(self, blocks: Iterable[npt.ArrayLike], sample_rate: float, fps: float) -> None:
        self._blocks = blocks
        self._stream = ChromaStream(sample_rate, fps)
        self._rows: list[np.ndarray] = []
        self._done = False

    def __iter__(self) -> Iterator[npt.ArrayLike]:
        for block in self._blocks:
            self._rows.append(self._stream.process(block))
            yield block
        self._rows.append(self._stream.finish())
        self._done = True

    def chroma(self) -> np.ndarray:
        """(frames, 12) pitch-class energy of the blocks passed; ValueError before they are all through."""
        if not self._done:
            raise ValueError("the blocks have not all been passed on yet")
        return np.concatenate(self._rows)


def signal_chroma(signal: npt.ArrayLike, sample_rate: float, fps: float) -> np.ndarray:
    """(frames, 12) pitch-class energy of a whole mono signal: what :class:`ChromaTap` gives for
    the signal read in any blocks."""
    return ChromaStream(sample_rate, fps).run(stretches(np.asarray(signal, dtype=np.float32), _TAP_SAMPLES))


def _normalise(values: np.ndarray) -> np.ndarray:
    """Scale to [0, 1] by a high percentile, so one outlier does not flatten the rest."""
    top = np.percentile(values, 99) if values.size else 0.0
    if top <= 0:
        return np.zeros_like(values)
    return np.minimum(values / top, 1.0)


def _cosine_distance(a: np.ndarray, b: np.ndarray) -> np.ndarray:
    """1 - cosine similarity of the rows of a and b; 0 where either is all zeros."""
    norms = np.linalg.norm(a, axis=1) * np.linalg.norm(b, axis=1)
    dot = np.einsum("ij,ij->i", a, b)
    return np.where(norms > 0, 1.0 - dot / np.where(norms > 0, norms, 1.0), 0.0)


def _running_peak(values: np.ndarray, fps: float) -> np.ndarray:
    """Divide by a peak level that decays by e every _LEVEL_SECONDS: causal, unlike _normalise."""
    frames = np.arange(values.size)
    log_decay = -1.0 / (_LEVEL_SECONDS * fps)
    # max_k<=t values[k] * exp(log_decay * (t - k)), as a running maximum in the log domain.
    shifted = np.log(np.maximum(values, _LEVEL_FLOOR)) - frames * log_decay
    level = np.exp(np.maximum.accumulate(shifted) + frames * log_decay)
    return np.minimum(values / level, 1.0)


def downbeat_activation(
    signal: npt.ArrayLike, sample_rate: float, fps: float = DEFAULT_FPS, *, online: bool = False
) -> np.ndarray:
    """Beat and downbeat activation of ``signal``, for :func:`cadentia.track.downbeats.track_downbeats`.

    Parameters
    ----------
    signal : array_like
        Audio, 1-D (mono) or (samples, channels), which is mixed down.
    sample_rate : float
        Samples per second.
    fps : float
        Frames per second of the activation.
    online : bool
        Use no audio after a frame (beyond half an analysis window, 46 ms)
        to compute it, for live tracking: the frame's own chroma against
        the past stands in for the harmonic change, and baselines and peak
        levels run causally.

    Returns
    -------
    numpy.ndarray
        float64 (frames, 2), the frames of :func:`cadentia.frontend.flux.onset_strength`:
        column 0 the evidence of a beat that is not a downbeat, column 1 of a
        downbeat; each row sums to the onset strength, at most 1.

    Raises
    ------
    ValueError
        On the input that :func:`cadentia.frontend.flux.onset_strength` refuses.
    """
    beat = onset_strength(signal, sample_rate, fps)
    # float32 as the onset strength reads it: a float64 copy of a long
    # recording would cost more memory than everything else here.
    audio = np.asarray(signal)
    audio = audio.mean(axis=1, dtype=np.float32) if audio.ndim == 2 else audio.astype(np.float32, copy=False)
    flux, chroma = _features(audio, float(sample_rate), float(fps), beat.size)

    width = max(1, round(_BASELINE_SECONDS * fps))
    if online:
        # The mean of the last `width` frames, this one included.
        total = np.concatenate((np.zeros(1), np.cumsum(flux)))
        index = np.arange(1, beat.size + 1)
        baseline = (total[index] - total[np.maximum(index - width, 0)]) / np.minimum(index, width)
        low = _running_peak(np.maximum(flux - baseline, 0.0), fps)
        # The frame's own chroma (its window reaches half a window ahead)
        # against the mean of the frames before it.
        span = max(1, round(_HARMONY_SECONDS * fps))
        total = np.concatenate((np.zeros((1, 12)), np.cumsum(chroma, axis=0)))
        index = np.arange(beat.size)
        before = total[index] - total[np.maximum(index - span, 0)]
        change = _cosine_distance(chroma, before)
        harmony = _running_peak(change, fps)
        share = np.clip(_LIVE_HARMONY_WEIGHT * harmony + _LIVE_LOW_WEIGHT * low, 0.0, 1.0)
        return np.stack((beat * (1.0 - share), beat * share), axis=1)
    width |= 1  # odd, so the window stays centred
    flux = np.maximum(flux - np.convolve(flux, np.full(width, 1.0 / width), mode="same"), 0.0)
    low = _normalise(flux)

    # Cosine distance between the mean chroma after and before every frame.
    span = max(1, round(_HARMONY_SECONDS * fps))
    total = np.concatenate((np.zeros((1, 12)), np.cumsum(chroma, axis=0)))
    index = np.arange(beat.size)
    after = total[np.minimum(index + span, beat.size)] - total[index]
    before = total[index] - total[np.maximum(index - span, 0)]
    harmony = _normalise(_cosine_distance(after, before))

    share = np.clip(_HARMONY_WEIGHT * harmony + _LOW_WEIGHT * low, 0.0, 1.0)
    return np.stack((beat * (1.0 - share), beat * share), axis=1)
