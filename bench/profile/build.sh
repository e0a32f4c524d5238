#!/usr/bin/env bash
# Builds the module and the core with debug symbols (optimised as released)
# into build-bench/, and the phase-timing drivers into bench/out/, for
# profiling with valgrind --tool=callgrind or perf:
#   PYTHONPATH=build-bench valgrind --tool=callgrind .venv/bin/python script.py
#   bench/out/convert_phases MODEL.bin OUT.lw
#   bench/out/load_phases FILE.lw [QUERIES.json]
#   bench/out/text_phases VECTORS.txt [PIECE_MB]
#   bench/out/scan_phases FILE.lw [RUNS]
#   bench/out/lookup_loop FILE.lw [ROUNDS]
set -euo pipefail
cd "$(dirname "$0")/../.."
PY=$PWD/.venv/bin/python
PATH="$PWD/.venv/bin:$PATH" cmake -S . -B build-bench -G Ninja -DVARN_TESTS=OFF -DVARN_PYTHON=ON \
  -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS=-g -DPython_EXECUTABLE="$PY" >/dev/null
PATH="$PWD/.venv/bin:$PATH" cmake --build build-bench
mkdir -p bench/out
g++ -std=c++20 -O3 -g -Isrc -I/usr/include/eigen3 -DTOML_HEADER_ONLY=1 -DTOML_ENABLE_FORMATTERS=1 \
  bench/profile/convert_phases.cc build-bench/libvarn_core.a -o bench/out/convert_phases
g++ -std=c++20 -O3 -g -Isrc -I/usr/include/eigen3 -DTOML_HEADER_ONLY=1 -DTOML_ENABLE_FORMATTERS=1 \
  bench/profile/load_phases.cc build-bench/libvarn_core.a -o bench/out/load_phases
g++ -std=c++20 -O3 -g -Isrc -I/usr/include/eigen3 -DTOML_HEADER_ONLY=1 -DTOML_ENABLE_FORMATTERS=1 \
  bench/profile/text_phases.cc build-bench/libvarn_core.a -o bench/out/text_phases
g++ -std=c++20 -O3 -g -Isrc -I/usr/include/eigen3 -DTOML_HEADER_ONLY=1 -DTOML_ENABLE_FORMATTERS=1 \
  bench/profile/scan_phases.cc build-bench/libvarn_core.a -o bench/out/scan_phases
g++ -std=c++20 -O3 -g -Isrc -I/usr/include/eigen3 -DTOML_HEADER_ONLY=1 -DTOML_ENABLE_FORMATTERS=1 \
  bench/profile/lookup_loop.cc build-bench/libvarn_core.a -o bench/out/lookup_loop
