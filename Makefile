# make demo   - set up, convert a real fastText model and query it
# make test   - set up, build, lint, run the core tests (CTest) and the module tests
#               (pytest), then the sanitizer build of the core tests and a short fuzz run
# make lint   - the include layers of src/, ruff, mypy (strict) over the package and stubtest
#               of its native stubs
# make fuzz   - long fuzz run of every target (FUZZ_TIME seconds each)
VENV := .venv
PY := $(VENV)/bin/python
BUILD := build/core

.PHONY: setup install lint core-tests module-tests test demo clean wheel wheel-test

setup:
	bash scripts/setup.sh

install: setup
	$(PY) -m pip install -q --no-build-isolation .

core-tests: setup
	PATH="$(CURDIR)/$(VENV)/bin:$$PATH" cmake -S . -B $(BUILD) -G Ninja -DVARN_TESTS=ON -DVARN_PYTHON=OFF >/dev/null
	PATH="$(CURDIR)/$(VENV)/bin:$$PATH" cmake --build $(BUILD)
	PATH="$(CURDIR)/$(VENV)/bin:$$PATH" ctest --test-dir $(BUILD) --output-on-failure -j2

module-tests: install
	$(PY) -m pytest -q tests/python

# The include layers of src/ (scripts/check_layers.py: no #include runs up
# the map of CONTRIBUTING.md); ruff over the Python code (the package, its
# tests, the scripts); mypy in strict mode over the package, which ships
# py.typed; stubtest of the native part's stubs (python/varn/_native.pyi)
# against the module as built. Their settings are in pyproject.toml.
lint: install
	$(PY) scripts/check_layers.py
	$(VENV)/bin/ruff check python tests/python scripts
	$(VENV)/bin/mypy
	$(PY) -m mypy.stubtest varn._native

test: lint format-check core-tests module-tests wheel-test sanitize fuzz-smoke

# make format-check - the C++ files of src/, tests/core and fuzz/ against
#                     .clang-format (scripts/check_format.sh; clang-format 16
#                     from `scripts/setup.sh --format`); part of make test.
.PHONY: setup-format format-check
setup-format:
	bash scripts/setup.sh --format

format-check: setup-format
	bash scripts/check_format.sh

# make wheel      - a binary wheel for this Python in dist/, repaired and tagged
#                   for manylinux by auditwheel: installs without a compiler
# make wheel-test - builds the wheel, installs it into a fresh virtual
#                   environment and queries a converted model with it
WHEEL_BUILD := build/wheel

# `PYTHON=python3.12 make wheel` builds for that Python: with its own pip, in
# an isolated build environment (the build tools from the package index), when
# it is not the Python of .venv; a PYTHON that does not run, or has no pip, is
# refused before anything is built. auditwheel (from .venv) repairs either.
wheel: setup
	rm -rf $(WHEEL_BUILD) && mkdir -p dist
	@if [ -z "$(PYTHON)" ] || [ "$$($(PY) -c 'import sys; print(sys.executable)')" = \
		"$$("$(PYTHON)" -c 'import sys; print(sys.executable)' 2>/dev/null)" ]; then \
		echo "make wheel: for $$($(PY) -V) of $(VENV)"; \
		$(PY) -m pip wheel -q --no-build-isolation --no-deps -w $(WHEEL_BUILD) .; \
	elif ! "$(PYTHON)" -c 'import sys' 2>/dev/null; then \
		echo "make wheel: PYTHON=$(PYTHON) does not run: name a Python interpreter" >&2; exit 1; \
	elif ! "$(PYTHON)" -m pip --version >/dev/null 2>&1; then \
		echo "make wheel: PYTHON=$(PYTHON) has no pip to build the wheel with" >&2; exit 1; \
	else \
		echo "make wheel: for $$("$(PYTHON)" -V) (PYTHON=$(PYTHON)), not $(VENV)'s $$($(PY) -V)"; \
		"$(PYTHON)" -m pip wheel -q --no-deps -w $(WHEEL_BUILD) .; \
	fi
	PATH="$(CURDIR)/$(VENV)/bin:$$PATH" auditwheel repair -w dist $(WHEEL_BUILD)/*.whl

wheel-test: wheel install
	VARN_WHEEL="$$(ls -t dist/varn-*manylinux*.whl | head -n 1)" $(PY) -m pytest -q tests/python/test_wheel.py

demo: install
	$(PY) scripts/demo.py

# ---- Sanitizers and fuzzing ------------------------------------------------
# `sanitize`: the core tests built with AddressSanitizer (leak checking on)
# and UndefinedBehaviorSanitizer (any report fails the run), with gcc.
# `fuzz-smoke` / `fuzz`: the libFuzzer targets (clang) over the seed corpora
# and the regression inputs; new inputs go to $(FUZZ_BUILD)/corpus, crashing
# ones to $(FUZZ_BUILD)/artifacts. Keep each crashing input under
# fuzz/regressions/<target>/, where the core tests replay it.
SAN_BUILD := build/sanitize
FUZZ_BUILD := build/fuzz
FUZZ_TARGETS := embeddings fasttext word2vec text convert compressed index
FUZZ_SMOKE_TIME ?= 30
FUZZ_TIME ?= 1800
FUZZ_FLAGS := -rss_limit_mb=2048 -malloc_limit_mb=512 -timeout=20 -max_len=20000 -print_final_stats=1
SAN_ENV := ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:strict_string_checks=1 \
	UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1

.PHONY: setup-fuzz sanitize fuzz-build fuzz-smoke fuzz

setup-fuzz:
	bash scripts/setup.sh --fuzz

sanitize: setup
	PATH="$(CURDIR)/$(VENV)/bin:$$PATH" cmake -S . -B $(SAN_BUILD) -G Ninja -DVARN_TESTS=ON -DVARN_PYTHON=OFF \
		-DVARN_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug >/dev/null
	PATH="$(CURDIR)/$(VENV)/bin:$$PATH" cmake --build $(SAN_BUILD)
	$(SAN_ENV) $(SAN_BUILD)/varn_core_tests --gtest_brief=1

fuzz-build: setup-fuzz
	PATH="$(CURDIR)/$(VENV)/bin:$$PATH" CC=clang-16 CXX=clang++-16 cmake -S . -B $(FUZZ_BUILD) -G Ninja \
		-DVARN_FUZZ=ON -DVARN_PYTHON=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
	PATH="$(CURDIR)/$(VENV)/bin:$$PATH" cmake --build $(FUZZ_BUILD)

# Runs every target for $(1) seconds, with the extra flags $(2).
define run_fuzzers
	set -e; for t in $(FUZZ_TARGETS); do \
		mkdir -p $(FUZZ_BUILD)/corpus/$$t $(FUZZ_BUILD)/artifacts fuzz/regressions/$$t; \
		$(SAN_ENV) $(FUZZ_BUILD)/$${t}_fuzzer $(FUZZ_FLAGS) -max_total_time=$(1) $(2) \
			-artifact_prefix=$(FUZZ_BUILD)/artifacts/$$t- \
			$(FUZZ_BUILD)/corpus/$$t fuzz/seeds/$$t fuzz/regressions/$$t \
			2>$(FUZZ_BUILD)/$$t.log || { tail -n 60 $(FUZZ_BUILD)/$$t.log; exit 1; }; \
		grep -E '^stat::number_of_executed_units|^Done' $(FUZZ_BUILD)/$$t.log | sed "s/^/$$t: /"; \
	done
endef

# A fixed seed, so that a CI run repeats the same search.
fuzz-smoke: fuzz-build
	$(call run_fuzzers,$(FUZZ_SMOKE_TIME),-seed=1)

fuzz: fuzz-build
	$(call run_fuzzers,$(FUZZ_TIME))

clean:
	rm -rf build dist

# make bench       - benchmark against fastText and gensim on a 500k-word, 300-dim,
#                    2M-bucket model (writes ~6 GB to bench/out/, takes 15 to 20 minutes)
# make bench-quick - the same on a 20k-word model (about a minute)
.PHONY: bench bench-quick bench-deps
bench-deps: install
	$(PY) -m pip install -q -r bench/requirements.txt

bench: bench-deps
	$(PY) bench/run.py

bench-quick: bench-deps
	$(PY) bench/run.py --size quick
