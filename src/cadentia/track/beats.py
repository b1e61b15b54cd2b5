"""Beat tracking on the compiled kernels, offline and live.

Offline, :func:`track_beats` decodes the whole activation with the Viterbi
kernel and reads beats off the most probable state path: every time the
path passes through a lane's beat region is one beat, placed at the
activation peak inside that stretch.

Live, :class:`BeatStream` pushes activation frames through the streaming
forward decoder as they arrive. The decoder reports, for every frame, its
most probable state given the frames so far; a beat is reported once per
visit of that state to a beat region, at the frame where the state's phase
says the beat fell. Nothing looks ahead of the frames already pushed.
:class:`AudioBeatStream` puts a causal front end in front of it: audio
blocks in, beats out, as a live tracker needs.
"""

from __future__ import annotations

from dataclasses import dataclass
from functools import lru_cache
from typing import Any, Literal, overload

import numpy as np
import numpy.typing as npt

from ..frontend import DEFAULT_FRONT_END, activation_stream, get_front_end, heard_tempo
from ..model.observation import check_activation, observation_densities
from ..model.options import DEFAULT_FPS, TempoModel
from ..model.tempo import TempoStateSpace, tempo_state_space
from .base import BEAT_PLACEMENTS, AudioStream, ForwardStream, TrackTempo, beats_from_path, check_placement
from .base import check_threshold, heard_tempo_models, resolve_state_space, viterbi, within_activity

__all__ = ["AudioBeatStream", "BEAT_PLACEMENTS", "BeatTrack", "BeatStream", "track_beats", "beats_from_path"]

Floats = npt.NDArray[np.float64]


@dataclass(frozen=True, eq=False)
class BeatTrack(TrackTempo):
    """The result of :func:`track_beats`.

    Attributes
    ----------
    beats : numpy.ndarray
        float64 beat times in seconds.
    tempo : numpy.ndarray
        float64 (frames,), the tempo of the decoded path in BPM.
    path : numpy.ndarray
        int64 (frames,), the decoded state of every frame.
    log_probability : float
        The log score of the path.
    fps : float
        Frames per second of the activation.
    """

    beats: Floats  # beat times in seconds
    tempo: Floats  # (frames,): tempo of the decoded path in BPM
    path: npt.NDArray[np.int64]  # (frames,): the decoded state of every frame
    log_probability: float  # log score of the path
    fps: float


def track_beats(
    activation: npt.ArrayLike,
    fps: float = DEFAULT_FPS,
    *,
    state_space: TempoStateSpace | None = None,
    placement: str = "peak",
    threshold: float = 0.0,
    **options: Any,
) -> BeatTrack:
    """Track the beats of a whole beat activation offline.

    Parameters
    ----------
    activation : array_like
        One value in [0, 1] per frame.
    fps : float
        Frames per second of the activation.
    state_space : TempoStateSpace, optional
        A prebuilt model, instead of ``options``.
    placement : {"peak", "state"}
        Where in each visit of the path to a beat region the beat goes:
        ``"peak"``, at the largest activation (the convention for a neural
        network's beat activation), or ``"state"``, where the path enters
        the lane's beat state, as the live tracker reports it. The onset
        strength of audio rises over a note's attack and peaks after it
        starts (on slow attacks, well after), so the command line uses
        ``"state"`` for audio: on the rendered evaluation set it lifts the
        offline mean F from 0.926 to 0.941 (strings-80 from 0.59 to 0.98)
        and changes no other piece by more than 0.01.
    threshold : float
        Drop the beats before the first frame whose activation reaches it
        and after the last (give or take 50 ms): the path goes on through
        silence and a last chord's decay, the music's beats do not. 0 keeps
        every beat. The decoded path and tempo are those of every frame.
    **options
        ``model=`` a :class:`cadentia.model.options.TempoModel`, or its
        fields (``min_bpm``, ``max_bpm``, ``num_tempi``,
        ``transition_lambda``, ``observation_lambda``, ``tempo_prior``), as
        :func:`cadentia.model.tempo.tempo_state_space` takes them. The
        tempo prior is on by default; ``tempo_prior=None`` turns it off.

    Returns
    -------
    BeatTrack
        Beat times, the tempo per frame and the decoded path.
    """
    at_peak = check_placement(placement)
    threshold = check_threshold(threshold)
    values = check_activation(activation)
    space = resolve_state_space(state_space, fps, tempo_state_space, options)
    log_dens = observation_densities(values, space.observation_lambda, log=True)
    path, log_probability = viterbi(space, log_dens)
    beats = beats_from_path(path, values, space, at_peak=at_peak)
    beats = beats[within_activity(beats, values, threshold, space.fps)]
    return BeatTrack(
        beats=beats / space.fps,
        tempo=space.state_bpm[path],
        path=path,
        log_probability=log_probability,
        fps=space.fps,
    )


@lru_cache(maxsize=64)
def _heard_tempo_spaces(fps: float, model: TempoModel) -> tuple[npt.NDArray[np.float64], tuple[TempoStateSpace, ...]]:
    """The centres of the tempo priors of a model's heard-tempo decoders, and their models."""
    centres, models = heard_tempo_models(model)
    return centres, tuple(tempo_state_space(fps, model=m) for m in models)


class BeatStream(ForwardStream[TempoStateSpace]):
    """Causal beat tracking over an activation that arrives in chunks.

    Parameters
    ----------
    fps : float
        Frames per second of the activation.
    state_space : TempoStateSpace, optional
        A prebuilt model, instead of ``options``.
    hear_tempo : bool
        Follow a tempo heard as the stream goes (``process(..., heard=)``):
        beside the model's own decoder run decoders whose tempo prior is
        centred across the model's range (every ``HEARD_TEMPO_STEP``
        octaves at most, ``HEARD_TEMPO_WIDTH`` octaves wide), and each
        frame takes its state from the one centred nearest the tempo heard
        by then, once it strays more than ``HEARD_TEMPO_HOLD`` octaves from
        the centre of the one in use.
    settle : float
        Report no beat until the decoder's most probable state has followed
        the model's transitions for this many seconds in a row (see
        :class:`cadentia.track.base.ForwardStream`); 0 reports from the
        first frame.
    **options
        The tempo model, as for :func:`track_beats`.

    Notes
    -----
    ``process`` returns the beats that became known with the chunk, in
    seconds from the start of the stream; the result does not depend on how
    the activation is cut into chunks.

    Examples
    --------
    >>> stream = BeatStream(fps=100)
    >>> for chunk in chunks:                     # doctest: +SKIP
    ...     for beat in stream.process(chunk):
    ...         print(f"beat at {beat:.2f} s")
    """

    def __init__(self, fps: float = DEFAULT_FPS, *, state_space: TempoStateSpace | None = None,
                 hear_tempo: bool = False, settle: float = 0.0, **options: Any):
        space = resolve_state_space(state_space, fps, tempo_state_space, options)
        centres: npt.NDArray[np.float64] | None = None
        others: tuple[TempoStateSpace, ...] = ()
        if hear_tempo:
            if space.model is None:
                raise ValueError("hear_tempo needs a state space built by tempo_state_space")
            centres, others = _heard_tempo_spaces(space.fps, space.model)
        super().__init__(space, space.state_phase, others, centres, settle)

    @overload
    def process(self, chunk: npt.ArrayLike, *, with_tempo: Literal[False] = ...,
                heard: npt.ArrayLike | None = ...) -> Floats: ...
    @overload
    def process(self, chunk: npt.ArrayLike, *, with_tempo: Literal[True],
                heard: npt.ArrayLike | None = ...) -> tuple[Floats, Floats]: ...

    def process(self, chunk: npt.ArrayLike, *, with_tempo: bool = False,
                heard: npt.ArrayLike | None = None) -> Floats | tuple[Floats, Floats]:
        """Push activation frames; return the newly known beat times in seconds.

        Parameters
        ----------
        chunk : array_like
            The next frames of the activation.
        with_tempo : bool
            Return ``(times, bpm)``: also the tempo of the decoder's state
            at each beat.
        heard : array_like, optional
            With ``hear_tempo``: the tempo in BPM heard by each frame of
            the chunk (NaN: none yet, the model's own decoder); None: none.

        Returns
        -------
        numpy.ndarray or (numpy.ndarray, numpy.ndarray)
            float64 beat times (and tempi).
        """
        if np.size(chunk) == 0:
            empty = np.zeros(0)
            return (empty, empty.copy()) if with_tempo else empty
        values = check_activation(chunk, "chunk")
        space = self.state_space
        choice = self._choose(heard, values.shape[0])
        dens = observation_densities(values, space.observation_lambda)
        beats, states = self._step(dens, choice)
        tempi = [self._state_bpm[state] for state in states]
        times = np.asarray(beats, dtype=np.float64) / space.fps
        return (times, np.asarray(tempi, dtype=np.float64)) if with_tempo else times


class AudioBeatStream(AudioStream[tuple[Floats, Floats]]):
    """Live beat tracking from audio: a front end's stream into :class:`BeatStream`.

    Parameters
    ----------
    sample_rate : float
        Sampling rate of the audio in Hz.
    fps : float
        Activation frame rate.
    state_space, **options
        The tempo model, as for :class:`BeatStream`. Fields not given take
        the front end's ``live_defaults``, then the model's defaults.
    front_end : str
        A name in :data:`cadentia.frontend.FRONT_ENDS`.
    tempo_hint : bool
        Where the front end hears the tempo as the audio goes (the network
        does), follow it (:class:`BeatStream`'s ``hear_tempo``).
    settle : float, optional
        :class:`BeatStream`'s ``settle``; None: the front end's
        (``FrontEnd.settle``).

    Notes
    -----
    Each call returns the beats (seconds from the start, and the tempo in
    BPM at each) that the audio so far made known. The result does not
    depend on how the audio is cut into blocks, and the beats returned
    before the audio reaches time t are the same whatever follows t.

    Examples
    --------
    >>> stream = AudioBeatStream(44100)                 # doctest: +SKIP
    >>> for block in blocks:                            # doctest: +SKIP
    ...     times, bpm = stream.process(block)
    >>> times, bpm = stream.finish()                    # doctest: +SKIP
    """

    def __init__(self, sample_rate: float, fps: float = DEFAULT_FPS, *,
                 state_space: TempoStateSpace | None = None, front_end: str = DEFAULT_FRONT_END,
                 tempo_hint: bool = True, settle: float | None = None, **options: Any):
        design = get_front_end(front_end)
        if state_space is None:
            options = design.model_options(options, online=True)
        self.onsets = activation_stream(sample_rate, fps, front_end=front_end)
        self._hears = tempo_hint and heard_tempo(self.onsets) is not None
        self.beats = BeatStream(fps, state_space=state_space, hear_tempo=self._hears,
                                settle=design.settle if settle is None else settle, **options)
        super().__init__(self.onsets, self.beats)

    @property
    def tempo(self) -> float | None:
        """Tempo in BPM of the most recent frame, None before any frame."""
        return self.beats.tempo

    def _track(self, frames: Floats) -> tuple[Floats, Floats]:
        heard = heard_tempo(self.onsets) if self._hears else None
        return self.beats.process(frames, with_tempo=True, heard=heard)
