# make demo   - set up, convert a real fastText model and query it
# make test   - set up, build, run the core tests (CTest) and the module tests (pytest)
VENV := .venv
PY := $(VENV)/bin/python
BUILD := build/core

.PHONY: setup install core-tests module-tests test demo clean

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

test: core-tests module-tests

demo: install
	$(PY) scripts/demo.py

clean:
	rm -rf build dist

# make bench       - benchmark against fastText and gensim on a 500k-word, 300-dim,
#                    2M-bucket model (writes ~6 GB to bench/out/, takes ~10 minutes)
# make bench-quick - the same on a 20k-word model (about a minute)
.PHONY: bench bench-quick bench-deps
bench-deps: install
	$(PY) -m pip install -q -r bench/requirements.txt

bench: bench-deps
	$(PY) bench/run.py

bench-quick: bench-deps
	$(PY) bench/run.py --size quick
