#!/usr/bin/env bash
# Installs everything the build, the tests and the demo need on a fresh
# Debian machine: system packages with apt-get, Python packages into .venv.
# Safe to run again: it only installs what is missing.
set -euo pipefail
cd "$(dirname "$0")/.."

APT_PACKAGES=(
  g++                 # the compiler
  libtomlplusplus-dev # TOML reader and writer for the metadata chunk
  libgtest-dev        # GoogleTest for the core tests
  libeigen3-dev       # matrix products for quantized storage
  fasttext            # trains the real models the demo and tests convert
  pkg-config          # finds the decompression libraries
  libisal-dev         # inflate of gzip and zip (ISA-L), the fastest streaming one here
  libzstd-dev         # zstd
  liblzma-dev         # xz
  libbz2-dev          # bzip2
  pigz zstd zip xz-utils bzip2 tabix  # the tools the tests compress with (bgzip is in tabix)
  isal                # igzip, the decompressor the benchmark compares with
)

# The fuzz targets and their smoke run (`make fuzz-smoke`, part of `make
# test`) need clang with libFuzzer; installed with `scripts/setup.sh --fuzz`.
# clang 16: clang 14's C++20 library support lacks std::source_location.
FUZZ_PACKAGES=(
  clang-16            # compiler with libFuzzer and the sanitizers
  libclang-rt-16-dev  # libFuzzer and sanitizer runtimes
)
# The format check (`make format-check`, scripts/check_format.sh) needs
# clang-format 16, the version .clang-format is written for; installed with
# `scripts/setup.sh --format`.
FORMAT_PACKAGES=(
  clang-format-16
)
for arg in "$@"; do
  case "$arg" in
    --fuzz) APT_PACKAGES+=("${FUZZ_PACKAGES[@]}") ;;
    --format) APT_PACKAGES+=("${FORMAT_PACKAGES[@]}") ;;
    *) echo "setup.sh: unknown option $arg (--fuzz, --format)" >&2; exit 2 ;;
  esac
done

missing=()
for pkg in "${APT_PACKAGES[@]}"; do
  dpkg -s "$pkg" >/dev/null 2>&1 || missing+=("$pkg")
done
if [ ${#missing[@]} -gt 0 ]; then
  if [ "$(id -u)" -ne 0 ]; then SUDO=sudo; else SUDO=; fi
  echo "setup: installing ${missing[*]}"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${missing[@]}" >/dev/null
fi

PYTHON=${PYTHON:-python3}
if [ ! -x .venv/bin/python ]; then
  "$PYTHON" -m venv .venv
fi
.venv/bin/python -m pip install -q --upgrade pip >/dev/null
.venv/bin/python -m pip install -q -r scripts/requirements-dev.txt
# The test dependencies have one list, the extra `test` of pyproject.toml
# (what `pip install '.[test]'` adds), installed from there without building
# the package.
.venv/bin/python - > .venv/test-requirements.txt <<'END'
try:
    import tomllib
except ImportError:  # Python 3.10: tomli, from requirements-dev.txt
    import tomli as tomllib

with open("pyproject.toml", "rb") as f:
    print("\n".join(tomllib.load(f)["project"]["optional-dependencies"]["test"]))
END
.venv/bin/python -m pip install -q -r .venv/test-requirements.txt
