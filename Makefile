# Set-up, build, tests, demo and benchmarks. Every target does the set-up it needs first.
SHELL := /bin/bash
.DEFAULT_GOAL := build

APT_PACKAGES := build-essential libtbb-dev libeigen3-dev libmimalloc-dev robin-map-dev
VENV := .venv
PY := $(VENV)/bin/python
BUILD := build
ASAN_BUILD := build-asan
JOBS ?= $(shell nproc)

# CPython 3.13: pyenv's copy if there is one, else the system's python3.13.
PYTHON313 ?= $(shell \
  for p in $$( (command -v pyenv >/dev/null && ls -d "$$(pyenv root)"/versions/3.13*/bin/python3.13 2>/dev/null | sort -V | tail -n 1) ) \
           $$(ls -d $$HOME/.pyenv/versions/3.13*/bin/python3.13 2>/dev/null | sort -V | tail -n 1) \
           $$(command -v python3.13); do \
    [ -x "$$p" ] && { echo "$$p"; break; }; done)

.PHONY: system venv build test test-asan demo bench fuzz wheel forest forest-check clean system-ft build-ft test-ft

# $(call apt_install,PACKAGES[,EXTRA]): installs those of PACKAGES that are missing, and EXTRA
# (packages already known to be missing), with apt-get (root or sudo).
define apt_install
	@missing="$(2)"; for p in $(1); do dpkg -s $$p >/dev/null 2>&1 || missing="$$missing $$p"; done; \
	if [ -n "$$missing" ]; then \
	  echo "installing:$$missing"; \
	  SUDO=$$( [ "$$(id -u)" = 0 ] || echo sudo ); \
	  $$SUDO apt-get update -qq && DEBIAN_FRONTEND=noninteractive $$SUDO apt-get install -y -qq $$missing >/dev/null; \
	fi
endef

system:
	$(call apt_install,$(APT_PACKAGES),$(if $(PYTHON313),,python3.13 python3.13-dev python3.13-venv))

$(VENV)/.deps: requirements-dev.txt | system
	@py="$(PYTHON313)"; [ -n "$$py" ] || py=$$(command -v python3.13); \
	[ -n "$$py" ] || { echo "CPython 3.13 not found"; exit 1; }; \
	[ -x $(PY) ] || "$$py" -m venv $(VENV)
	$(PY) -m pip install -q --disable-pip-version-check -r requirements-dev.txt
	@touch $@

venv: system $(VENV)/.deps

# Configures once, then rebuilds incrementally with Ninja; a .pth file puts the build
# folder on the venv's path, so `import vanto_hairkit_native` works from anywhere.
# $(call dev_build,FOLDER,PYTHON): a Release build with the test probe for PYTHON's venv in FOLDER.
define dev_build
	@[ -f $(1)/build.ninja ] || $(VENV)/bin/cmake -S . -B $(1) -G Ninja \
	  -DCMAKE_MAKE_PROGRAM=$(abspath $(VENV)/bin/ninja) \
	  -DPython_EXECUTABLE=$(abspath $(2)) -DVH_TEST_PROBE=ON -DCMAKE_BUILD_TYPE=Release >/dev/null
	$(VENV)/bin/cmake --build $(1) -j $(JOBS)
	@site=$$($(2) -c 'import sysconfig; print(sysconfig.get_paths()["purelib"])'); \
	echo "$(abspath $(1))/python" > $$site/vanto_hairkit_native_dev.pth
endef

build: venv
	$(call dev_build,$(BUILD),$(PY))

test: build
	$(PY) -m pytest -q tests

test-asan: venv
	@[ -f $(ASAN_BUILD)/build.ninja ] || $(VENV)/bin/cmake -S . -B $(ASAN_BUILD) -G Ninja \
	  -DCMAKE_MAKE_PROGRAM=$(abspath $(VENV)/bin/ninja) \
	  -DPython_EXECUTABLE=$(abspath $(PY)) -DVH_TEST_PROBE=ON -DVH_SANITIZE=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
	$(VENV)/bin/cmake --build $(ASAN_BUILD) -j $(JOBS)
	PYTHONPATH=$(abspath $(ASAN_BUILD))/python \
	LD_PRELOAD="$$(g++ -print-file-name=libasan.so) $$(g++ -print-file-name=libubsan.so)" \
	ASAN_OPTIONS=detect_leaks=0:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	VH_ASAN=1 $(PY) -m pytest -q -x tests

# The free-threaded interpreter (CPython 3.13 built with --disable-gil from Debian 13's python3.13
# source package by tools/free_threaded_python.sh, into .python-ft, once), a venv on it and the
# module built for it in build-ft/ with the test probe; `make test-ft` runs the suite there.
# Debian 12 packages its build needs (the headers of the modules pip and the tests use).
FT_APT_PACKAGES := build-essential pkg-config xz-utils libssl-dev zlib1g-dev libffi-dev libbz2-dev liblzma-dev \
  libreadline-dev libsqlite3-dev uuid-dev libncurses-dev
PYTHON_FT := .python-ft
VENV_FT := .venv-ft
PY_FT := $(VENV_FT)/bin/python
BUILD_FT := build-ft

system-ft:
	$(call apt_install,$(FT_APT_PACKAGES))

$(PYTHON_FT)/bin/python3.13t: tools/free_threaded_python.sh | system-ft
	JOBS=$(JOBS) bash tools/free_threaded_python.sh $(PYTHON_FT)

# NumPy, SciPy and Matplotlib as wheels only: pip takes the newest release with a cp313t wheel.
$(VENV_FT)/.deps: requirements-ft.txt $(PYTHON_FT)/bin/python3.13t
	@[ -x $(PY_FT) ] || $(PYTHON_FT)/bin/python3.13t -m venv $(VENV_FT)
	$(PY_FT) -m pip install -q --disable-pip-version-check --only-binary=:all: -r requirements-ft.txt
	@touch $@

build-ft: venv $(VENV_FT)/.deps
	$(call dev_build,$(BUILD_FT),$(PY_FT))

test-ft: build-ft
	$(PY_FT) -m pytest -q tests

demo: build
	$(PY) examples/demo.py

# The wheel a user installs: a Release build of the module (no test probe) with its stub package and
# the bundled libraries' licences, repaired by auditwheel so that oneTBB and mimalloc travel inside it
# (tagged with the manylinux level of the newest versioned glibc symbol the binaries need), in dist/.
# Rebuilds incrementally in build-wheel/.
WHEEL_PATH = PATH="$(abspath $(VENV))/bin:$$PATH"
wheel: venv
	rm -rf build-wheel/raw
	$(WHEEL_PATH) $(PY) -m pip wheel . -q --no-build-isolation --no-deps --disable-pip-version-check -w build-wheel/raw \
	  $$(command -v ccache >/dev/null && echo -Ccmake.define.CMAKE_CXX_COMPILER_LAUNCHER=ccache)
	rm -f dist/vanto_hairkit_native-*.whl
	$(WHEEL_PATH) $(VENV)/bin/auditwheel repair -w dist build-wheel/raw/vanto_hairkit_native-*.whl
	@ls dist/vanto_hairkit_native-*.whl

bench: build
	@for f in bench/bench_*.py; do echo "== $$f"; $(PY) $$f || exit 1; done

# Long runs of the container parser, the simulation writer and the guided groom under libFuzzer
# (clang-16 with its sanitizer runtime; the guided groom's corpus is made with the built module).
FUZZ_TIME ?= 300
fuzz: build
	@command -v clang++-16 >/dev/null || { SUDO=$$( [ "$$(id -u)" = 0 ] || echo sudo ); \
	  $$SUDO apt-get update -qq && DEBIAN_FRONTEND=noninteractive $$SUDO apt-get install -y -qq clang-16 libclang-rt-16-dev >/dev/null; }
	PY=$(abspath $(PY)) FUZZ_TIME=$(FUZZ_TIME) bash fuzz/run.sh

# Offline training of the survey classifier's built-in table (never part of build, test or CI):
# `forest` rewrites src/cloth/survey/survey_forest.bin and its datasheet, `forest-check` reruns the
# training and compares the bytes with the committed table.
FOREST_VENV := .venv-forest
FOREST_JOBS ?= $(JOBS)
$(FOREST_VENV)/.deps: training/survey_forest/requirements.txt | system
	@py="$(PYTHON313)"; [ -n "$$py" ] || py=$$(command -v python3.13); \
	[ -x $(FOREST_VENV)/bin/python ] || "$$py" -m venv $(FOREST_VENV)
	$(FOREST_VENV)/bin/python -m pip install -q --disable-pip-version-check -r training/survey_forest/requirements.txt
	@touch $@

forest: $(FOREST_VENV)/.deps
	$(FOREST_VENV)/bin/python training/survey_forest/train.py --jobs $(FOREST_JOBS)

forest-check: $(FOREST_VENV)/.deps
	$(FOREST_VENV)/bin/python training/survey_forest/train.py --check --jobs $(FOREST_JOBS)

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(BUILD_FT) build-fuzz build-wheel dist
