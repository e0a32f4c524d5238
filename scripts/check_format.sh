#!/usr/bin/env bash
# Checks that the C++ files of src/, tests/core and fuzz/ are formatted as
# .clang-format says: clang-format 16 in dry-run mode, every difference an
# error naming its file and line. Changes nothing. To format a change, run
# `git clang-format-16` (the lines it touches); `clang-format-16 -i FILE`
# formats a whole file. clang-format-16 comes from `scripts/setup.sh --format`.
set -euo pipefail
cd "$(dirname "$0")/.."

CLANG_FORMAT=${CLANG_FORMAT:-clang-format-16}
if ! command -v "$CLANG_FORMAT" >/dev/null 2>&1; then
  echo "check_format.sh: $CLANG_FORMAT not found; scripts/setup.sh --format installs it" >&2
  exit 2
fi

mapfile -d '' files < <(find src tests/core fuzz -type f \( -name '*.h' -o -name '*.cc' \) \
  -print0 | sort -z)
"$CLANG_FORMAT" --dry-run -Werror "${files[@]}"
echo "check_format.sh: ${#files[@]} files formatted as .clang-format says"
