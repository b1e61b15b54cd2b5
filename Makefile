# Every target sets itself up: a Python 3.13 virtual environment in .venv with
# the build and test dependencies, then the package built and installed.

PYTHON313 := $(shell tools/find-python.sh)
VENV      := .venv
PY        := $(VENV)/bin/python
BUILD     ?= build/dev
PYTEST_ARGS ?=

.PHONY: all venv install test docs demo bench dev check sanitize cross-check memcheck clean eval eval-deps \
        train train-deps train-data train-install train-meter train-tempo-head

all: test

$(PY):
	@test -n "$(PYTHON313)" || { echo "error: Python 3.13 is required (see tools/find-python.sh)"; exit 1; }
	$(PYTHON313) -m venv $(VENV)
	$(PY) -m pip install -q --upgrade pip
	$(PY) -m pip install -q "scikit-build-core>=0.10" "numpy>=2.0" cmake ninja "pytest>=8" "hypothesis>=6"

venv: $(PY)

install: $(PY)
	$(PY) -m pip install -q --no-build-isolation ".[test]"

# Installs from PyPI only; the rendered-set tests skip, saying why, without
# FluidSynth and its SoundFont (`make eval-deps` installs them, as root).
# TEST_JOBS processes share the tests (pytest-xdist's -n: auto, one per core; 0
# runs them in this one).
TEST_JOBS ?= auto
test: install
	cd tests && ../$(PY) -m pytest -q -n $(TEST_JOBS) $(PYTEST_ARGS) .

# The user guide and API reference as HTML in build/docs; any Sphinx
# warning fails the build, and so does an example on the pages (>>>) that
# no longer gives what it shows.
docs: install
	$(PY) -m pip install -q --no-build-isolation ".[docs]"
	$(VENV)/bin/sphinx-build -E -W --keep-going -b html docs build/docs
	$(PY) -m doctest docs/*.rst docs/guide/*.rst docs/api/*.rst

demo: install
	$(PY) -m cadentia.demo

bench: install
	$(PY) bench/run.py
	$(PY) bench/tracker_bench.py --seconds 120
	$(PY) bench/downbeats_bench.py --seconds 300
	$(PY) bench/batch_bench.py
	OMP_NUM_THREADS=1 OPENBLAS_NUM_THREADS=1 $(PY) bench/network_bench.py --seconds 120

# Fast incremental build for development: stages an importable copy of the
# package in $(BUILD)/stage; `make check` runs the tests against it.
dev: $(PY)
	$(VENV)/bin/cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release \
	    -DPython_EXECUTABLE=$(abspath $(PY)) $(CMAKE_ARGS) >/dev/null
	$(VENV)/bin/cmake --build $(BUILD)
	rm -rf $(BUILD)/stage && mkdir -p $(BUILD)/stage
	cp -r src/cadentia $(BUILD)/stage/
	cp $(BUILD)/_kernels*.so $(BUILD)/stage/cadentia/model/

check: dev
	cd tests && PYTHONPATH=$(abspath $(BUILD))/stage ../$(PY) -m pytest -q $(or $(PYTEST_ARGS),.)

# The test suite against an AddressSanitizer + UBSan build of the module
# (but for the long pipeline tests, see tools/sanitize.sh); then the tests
# that drive the kernels against a build limited to the SSE2 form: the layers
# above (the network, the renders, the command line, mypy) call the same
# entry points, and the first run covers them. The second run's short kernel
# tests gain nothing from more processes (measured): one.
SANITIZE_KERNEL_TESTS := test_array_view.py test_arguments.py test_layout.py test_viterbi.py \
    test_forward_decoder.py test_safety.py test_robustness.py test_forms.py test_threads.py \
    test_leaks.py test_module.py test_tracker.py test_downbeats.py
sanitize: install
	SANITIZE_JOBS=$(TEST_JOBS) tools/sanitize.sh
	SANITIZE_BUILD=build/sanitize-sse2 SANITIZE_CMAKE_ARGS=-DCADENTIA_MAX_FORM=sse2 \
	    tools/sanitize.sh $(SANITIZE_KERNEL_TESTS)

# The kernels cross-compiled for aarch64 and checked bit for bit under qemu.
cross-check: install
	tools/cross_check.sh

# A representative part of the suite under valgrind memcheck: invalid reads
# and uninitialised values in the module's code (what ASan cannot see).
memcheck: install
	tools/memcheck.sh

# The rendered evaluation set (eval/) needs FluidSynth and the General MIDI
# SoundFont, Debian packages; the audio is cached under build/evalset.
EVAL_DEBS := fluidsynth fluid-soundfont-gm
eval-deps:
	@dpkg -s $(EVAL_DEBS) >/dev/null 2>&1 || \
	    (apt-get update && DEBIAN_FRONTEND=noninteractive apt-get install -y $(EVAL_DEBS))

eval: install eval-deps
	$(PY) eval/beats.py --jobs 2
	$(PY) eval/downbeats.py --jobs 2

# Training the network (hours of CPU; never part of test or CI): render the
# training set, then train both variants at once, one core each, in stages
# into build/train{,2,...,10,15}/<variant>/; `make train-install` makes the
# shipped files from them. TRAIN_MINUTES bounds each run's training time
# (loading the data not counted); rerun after a stop, it resumes each
# unfinished run and leaves the finished ones.
TRAIN_DATA    ?= build/trainset
# Stage 15's data: 28 hours of the same seeds and the training modules.
TRAIN_DATA15  ?= build/trainset15
WEIGHTS       := src/cadentia/frontend/network/weights
TRAIN_MINUTES ?= 80
TRAIN_PY      := $(VENV)/bin/python
TRAIN         := OMP_NUM_THREADS=1 $(TRAIN_PY) train/train.py --data $(TRAIN_DATA) --minutes $(TRAIN_MINUTES) --resume
# The training set's SoundFonts and drum kits (its pieces draw only from those present).
TRAIN_DEBS := musescore-general-soundfont-small timgm6mb-soundfont opl3-soundfont avldrums.lv2-soundfont ffmpeg
# Stage 15 plays tracker modules from the games `eval/modset.py` names.
train-deps: eval-deps install
	@packages="$(TRAIN_DEBS) libopenmpt0 $$($(PY) eval/modset.py --part training --packages)"; \
	dpkg -s $$packages >/dev/null 2>&1 || \
	    (apt-get update && DEBIAN_FRONTEND=noninteractive apt-get install -y $$packages)

# The training set's fixed parts; the kits, voice, band and club splits'
# hours differ between the first render and stage 9's growth.
TRAINSET := $(PY) eval/trainset.py --hours 20 --valid-hours 1.5 --valid-voice-hours 0.75 --valid-band-hours 0.5 \
	    --valid-club-hours 0.5 --jobs 2 --out $(TRAIN_DATA)
# What stages 9, 10 and 15 share: three hops, the widened network and the
# equaliser; stages 9 and 10 also every split and learning rate 3e-4.
LATE_NETWORK := --variants 3 --channels 64 --conv-channels 16,32 --eq-db 6
LATE_STAGE := $(LATE_NETWORK) --lr 3e-4 --splits train,kits,voice,band,club
train-data: install train-deps
	$(TRAINSET) --kits-hours 4 --voice-hours 4 --band-hours 3 --club-hours 3

train: train-data
	$(PY) -m pip install -q --no-build-isolation ".[train]"
	# Both variants at once, one core each, each stage from the previous
	# stage's best parameters (see the model card). Offline: from scratch
	# without the tempo head on one analysis hop per piece; then the tempo
	# head and three hops at half the learning rate; then the sampled kits
	# and a random equaliser at half again; then the sung lines; then guitar
	# bands and electronic music; then, from stage 4, twice as many
	# features per frame (--channels 64, grown by Net2Net). Causal: the same
	# first stage, then three hops, kits and equaliser without a tempo head
	# (which cost its downbeats), then the sung lines, then the bands and
	# electronic music, then twice as wide from stage 5. Stage 7 goes on
	# from stage 6's last parameters on the whole 20-hour training split;
	# stage 8 from stage 7's, its 2-D convolutions widened from 12 and 12
	# channels to 16 and 32 (Net2Net); stage 9 from stage 8's on the grown
	# kits, voice, band and club splits; stage 10 from stage 9's.
	mkdir -p build/train build/train2 build/train3 build/train4 build/train5 build/train6 build/train7 build/train8 build/train9 \
	    build/train10
	( $(TRAIN) --variant offline --tempo-weight 0 --out build/train/offline > build/train-offline.log 2>&1 && \
	  $(TRAIN) --variant offline --variants 3 --init build/train/offline/best.npz --lr 1e-3 \
	      --out build/train2/offline > build/train2-offline.log 2>&1 && \
	  $(TRAIN) --variant offline --variants 3 --init build/train2/offline/best.npz --lr 5e-4 \
	      --splits train,kits --eq-db 6 --out build/train3/offline > build/train3-offline.log 2>&1 && \
	  $(TRAIN) --variant offline --variants 3 --init build/train3/offline/best.npz --lr 3e-4 \
	      --splits train,kits,voice --eq-db 6 --out build/train4/offline > build/train4-offline.log 2>&1 && \
	  $(TRAIN) --variant offline --variants 3 --init build/train4/offline/best.npz --lr 3e-4 \
	      --splits train,kits,voice,band,club --eq-db 6 --out build/train5/offline > build/train5-offline.log 2>&1 && \
	  $(TRAIN) --variant offline --variants 3 --init build/train4/offline/best.npz --channels 64 --lr 5e-4 \
	      --splits train,kits,voice,band,club --eq-db 6 --out build/train6/offline > build/train6-offline.log 2>&1 && \
	  $(TRAIN) --variant offline --variants 3 --init build/train6/offline/last.npz --channels 64 --lr 3e-4 \
	      --minutes 90 --splits train,kits,voice,band,club --eq-db 6 --out build/train7/offline > build/train7-offline.log 2>&1 && \
	  $(TRAIN) --variant offline --variants 3 --init build/train7/offline/last.npz --channels 64 --conv-channels 16,32 \
	      --lr 4e-4 --minutes 90 --splits train,kits,voice,band,club --eq-db 6 --out build/train8/offline \
	      > build/train8-offline.log 2>&1 ) & \
	( $(TRAIN) --variant causal --tempo-weight 0 --out build/train/causal > build/train-causal.log 2>&1 && \
	  $(TRAIN) --variant causal --variants 3 --init build/train/causal/best.npz --lr 1e-3 --tempo-weight 0 \
	      --splits train,kits --eq-db 6 --out build/train3/causal > build/train3-causal.log 2>&1 && \
	  $(TRAIN) --variant causal --variants 3 --init build/train3/causal/best.npz --lr 5e-4 --tempo-weight 0 \
	      --splits train,kits,voice --eq-db 6 --out build/train4/causal > build/train4-causal.log 2>&1 && \
	  $(TRAIN) --variant causal --variants 3 --init build/train4/causal/best.npz --lr 4e-4 --tempo-weight 0 \
	      --splits train,kits,voice,band,club --eq-db 6 --out build/train5/causal > build/train5-causal.log 2>&1 && \
	  $(TRAIN) --variant causal --variants 3 --init build/train5/causal/best.npz --channels 64 --lr 5e-4 --tempo-weight 0 \
	      --splits train,kits,voice,band,club --eq-db 6 --out build/train6/causal > build/train6-causal.log 2>&1 && \
	  $(TRAIN) --variant causal --variants 3 --init build/train6/causal/last.npz --channels 64 --lr 3e-4 --tempo-weight 0 \
	      --minutes 90 --splits train,kits,voice,band,club --eq-db 6 --out build/train7/causal > build/train7-causal.log 2>&1 && \
	  $(TRAIN) --variant causal --variants 3 --init build/train7/causal/last.npz --channels 64 --conv-channels 16,32 \
	      --lr 4e-4 --tempo-weight 0 --minutes 90 --splits train,kits,voice,band,club --eq-db 6 --out build/train8/causal \
	      > build/train8-causal.log 2>&1 ) & \
	wait
	# Stage 9: the kits, voice, band and club splits grown to 8, 8, 6 and 6
	# hours (the pieces already rendered are kept), then both variants from
	# stage 8's last parameters.
	$(TRAINSET) --kits-hours 8 --voice-hours 8 --band-hours 6 --club-hours 6
	$(TRAIN) --variant offline --init build/train8/offline/last.npz --minutes 65 $(LATE_STAGE) \
	    --out build/train9/offline > build/train9-offline.log 2>&1 & \
	$(TRAIN) --variant causal --init build/train8/causal/last.npz --minutes 65 $(LATE_STAGE) --tempo-weight 0 \
	    --out build/train9/causal > build/train9-causal.log 2>&1 & \
	wait
	# Stage 10: both variants 80 minutes more from stage 9's last parameters
	# on the same data, other excerpts (--seed 10). The causal one is shipped;
	# the offline one scored below stage 9's on the validation split.
	$(TRAIN) --variant offline --init build/train9/offline/last.npz --seed 10 $(LATE_STAGE) \
	    --out build/train10/offline > build/train10-offline.log 2>&1 & \
	$(TRAIN) --variant causal --init build/train9/causal/last.npz --seed 10 $(LATE_STAGE) --tempo-weight 0 \
	    --out build/train10/causal > build/train10-causal.log 2>&1 & \
	wait
	# Stage 15: the offline variant from stage 9's last parameters, 72
	# minutes, on 28 hours of the splits (the first hours of the same seed
	# streams, rendered afresh) beside the 83 training modules and their
	# sung versions, each drawn twice as often as its length. Shipped
	# halfway between its start and its end (`make train-install`).
	$(PY) eval/trainset.py --hours 10 --kits-hours 5 --voice-hours 5 --band-hours 4 --club-hours 4 \
	    --jobs 2 --out $(TRAIN_DATA15)
	$(PY) eval/modset.py --part training --jobs 2 --out $(TRAIN_DATA15)/modules
	$(PY) eval/modset.py --part training --sing --jobs 2 --out $(TRAIN_DATA15)/modules-sung
	mkdir -p build/train15
	$(TRAIN) --variant offline --init build/train9/offline/last.npz --data $(TRAIN_DATA15) --minutes 72 \
	    $(LATE_NETWORK) --splits train,kits,voice,band,club,modules,modules-sung \
	    --split-weights modules:2,modules-sung:2 --lr 2e-4 --seed 15 \
	    --out build/train15/offline > build/train15-offline.log 2>&1
	tail -n 3 build/train10-causal.log build/train15-offline.log

# Stages 6 to 10 ship their last parameters: stage 6's scored above its
# best on 60 pieces on the whole validation split, in both variants (see
# the model card). Offline from stage 9, causal from stage 10.
# The meter hint (two beats to the bar or four) and the phase hint (which
# beat starts the bar) from the shipped offline network's decoding of the
# stage 9 training splits: logistic regressions fitted with SciPy, no
# framework (see the model card).
train-meter: install
	OMP_NUM_THREADS=1 $(PY) train/meter.py --data $(TRAIN_DATA) --jobs 2

# The causal network's tempo head (the tempo heard so far, which live beat
# tracking follows), fitted with SciPy on the frozen network's features of
# the stage 9 training splits; the rest of the network stays bit for bit.
train-tempo-head: install
	OMP_NUM_THREADS=1 $(PY) train/tempo_head.py --data $(TRAIN_DATA) --jobs 2 \
	    --out $(WEIGHTS)/causal.npz

# The shipped files from the runs of `make train`: the causal network from
# stage 10 with its tempo head; the bar hints fitted on stage 9's offline
# network, as shipped; then the offline file halfway between stage 9's
# last parameters and stage 15's (see the model card).
train-install:
	cp build/train9/offline/last.npz $(WEIGHTS)/offline.npz
	cp build/train10/causal/last.npz $(WEIGHTS)/causal.npz
	$(MAKE) train-meter train-tempo-head
	$(PY) train/interpolate.py build/train9/offline/last.npz build/train15/offline/last.npz --alpha 0.5 \
	    --out $(WEIGHTS)/offline.npz

clean:
	rm -rf build $(VENV)
