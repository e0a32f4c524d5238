#!/usr/bin/env python3
"""Refuses an #include that runs up the map of src/ (CONTRIBUTING.md).

Every file of src/ belongs to one layer of LAYERS, the first whose patterns
match its path. A layer includes its own files and those of the layers it
names, and of theirs in turn; any other #include "..." of a file of src/ runs
up the map and is refused, as is a file that no layer claims. The libraries
that only some layers may use (Python.h and NumPy for the bindings, the TOML
library for its one header, which chooses how it is built) are held to their
layers the same way.

A new folder is a row of LAYERS, in its place in the order of CONTRIBUTING.md:
say what it may include, and everything below that comes with it.

    python3 scripts/check_layers.py          # exit status 1 and one line per fault
"""

from __future__ import annotations

import re
import sys
from fnmatch import fnmatchcase
from pathlib import Path

# (layer, the paths it holds under src/, the layers it may include, and with
# them what they may include). From the ground up: a layer names only layers
# before it.
LAYERS: list[tuple[str, tuple[str, ...], tuple[str, ...]]] = [
    ("util", ("util/*",), ()),
    ("error", ("error/*",), ()),
    ("io", ("io/*",), ("error", "util")),
    ("subword", ("subword/*",), ("util",)),
    ("chunks", ("chunks/*",), ("util", "error", "io", "subword")),
    ("embeddings", ("embeddings/*",), ("chunks",)),
    # compat/, one layer per sub-folder. Its ground is what every format
    # sees (format.h with imported.h, what a format is; convert.h, what every
    # conversion shares; copy, the files the package writes whole; unpack,
    # the compressions and archive around an input, over io/); the
    # shared folders come next (the text-line toolkit, the word vectors'
    # common part), then the formats, each over what it shares and never
    # over another format, except floret's over
    # fastText's models; at the top the list of formats (detect) and the
    # conversion that tells one from the first bytes (convert.cc), the only
    # files that include every format.
    (
        "compat",
        ("compat/format.h", "compat/imported.h", "compat/convert.h", "compat/copy.*",
         "compat/unpack.*"),
        ("embeddings",),
    ),
    ("compat/lines", ("compat/lines/*",), ("compat",)),
    ("compat/vectors", ("compat/vectors/*",), ("compat/lines",)),
    ("compat/fasttext", ("compat/fasttext/*",), ("compat",)),
    ("compat/floret", ("compat/floret/*",), ("compat/fasttext", "compat/lines")),
    ("compat/word2vec", ("compat/word2vec/*",), ("compat/vectors",)),
    ("compat/text", ("compat/text/*",), ("compat/vectors",)),
    (
        "compat/detect",
        ("compat/detect.*", "compat/convert.cc"),
        ("compat/floret", "compat/word2vec", "compat/text"),
    ),
    ("python", ("python/*",), ("compat/detect",)),
]

# Headers from outside src/ that only some layers may include: a prefix of
# the included name, and the layers (or paths) allowed to.
LIBRARIES: list[tuple[str, tuple[str, ...]]] = [
    ("Python.h", ("python",)),
    ("structmember.h", ("python",)),
    ("numpy/", ("python",)),
    ("toml++/", ("util/toml.h",)),
    # The decompressors, behind io/decompress and io/archive.
    ("isa-l", ("io",)),
    ("zstd.h", ("io",)),
    ("lzma.h", ("io",)),
    ("bzlib.h", ("io",)),
]

INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^">]+)[">]', re.MULTILINE)
SOURCES = ("*.h", "*.cc")


def layer_of(path: str) -> str | None:
    for name, patterns, _ in LAYERS:
        if any(fnmatchcase(path, pattern) for pattern in patterns):
            return name
    return None


def reachable() -> dict[str, set[str]]:
    """Each layer and the layers it may include (itself among them)."""
    order = [name for name, _, _ in LAYERS]
    allowed: dict[str, set[str]] = {}
    for name, _, below in LAYERS:
        for other in below:
            if other not in allowed:
                where = "is not a layer" if other not in order else "comes after it"
                raise SystemExit(f"check_layers.py: LAYERS: {name} includes {other}, which {where}")
        allowed[name] = {name}.union(*(allowed[other] for other in below))
    return allowed


def check(src: Path) -> list[str]:
    allowed = reachable()
    faults = []
    files = sorted(p for pattern in SOURCES for p in src.rglob(pattern))
    for file in files:
        path = file.relative_to(src).as_posix()
        layer = layer_of(path)
        if layer is None:
            faults.append(f"src/{path}: no layer of scripts/check_layers.py holds this file")
            continue
        text = file.read_text(encoding="utf-8", errors="replace")
        for match in INCLUDE.finditer(text):
            quote, name = match.groups()
            line = text.count("\n", 0, match.start()) + 1
            where = f"src/{path}:{line}"
            if quote == "<":
                for prefix, users in LIBRARIES:
                    if name.startswith(prefix) and layer not in users and path not in users:
                        faults.append(f"{where}: <{name}> belongs to {', '.join(users)} only")
                continue
            target = layer_of(name)
            if not (src / name).is_file() or target is None:
                faults.append(f'{where}: "{name}" is not a file of src/ on the map')
            elif target not in allowed[layer]:
                faults.append(f'{where}: "{name}" runs up the map: {layer} includes {target}, '
                              f"which is not below it")
    return faults


def main() -> int:
    src = Path(__file__).resolve().parent.parent / "src"
    faults = check(src)
    for fault in faults:
        print(fault)
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
