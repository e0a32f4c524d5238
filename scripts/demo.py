"""The main job, end to end: train a real fastText model on text that ships
with Python, convert it with build_model, load it with LwModel and query it.

Run with `make demo` (which sets everything up first). Files go to data/.
"""

import os
import re
import shutil
import subprocess
import sys
import time

import numpy as np

import _varn

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
DATA = os.path.join(ROOT, "data")


def corpus_path():
    """English text available offline: the documentation topics of pydoc."""
    from pydoc_data.topics import topics

    path = os.path.join(DATA, "corpus.txt")
    if not os.path.exists(path):
        text = "\n".join(topics.values()).lower()
        words = re.findall(r"[a-zà-ÿ_]+", text)
        with open(path, "w", encoding="utf-8") as f:
            for start in range(0, len(words), 20):
                f.write(" ".join(words[start:start + 20]) + "\n")
    return path


def train(corpus):
    model = os.path.join(DATA, "demo")
    if not os.path.exists(model + ".bin"):
        fasttext = shutil.which("fasttext")
        if fasttext is None:
            sys.exit("the fastText tool is missing: run `make setup` (Debian package fasttext)")
        print(f"training a skip-gram fastText model on {corpus} ...", flush=True)
        subprocess.run(
            [fasttext, "skipgram", "-input", corpus, "-output", model, "-dim", "100",
             "-epoch", "5", "-minCount", "2", "-minn", "3", "-maxn", "6", "-bucket", "200000",
             "-thread", "2", "-verbose", "0"],
            check=True,
        )
    return model + ".bin"


def cosine(a, b):
    return float(np.dot(a, b) / (np.linalg.norm(a) * np.linalg.norm(b)))


def main():
    os.makedirs(DATA, exist_ok=True)
    model_bin = train(corpus_path())
    out = os.path.join(DATA, "demo.lw")

    start = time.perf_counter()
    _varn.build_model(model_bin, out)
    print(f"converted {os.path.getsize(model_bin) / 1e6:.1f} MB in {time.perf_counter() - start:.2f} s")

    start = time.perf_counter()
    model = _varn.LwModel(out)
    print(f"loaded {out} in {(time.perf_counter() - start) * 1000:.1f} ms; {model.get_dims()} dimensions")

    vectors = {}
    for word in ["python", "function", "exception", "class", "pythonic", "funktionen", "zzzz"]:
        v = np.zeros(model.get_dims(), dtype=np.float32)
        found = model.load_embedding(word, v)
        vectors[word] = v
        print(f"  {word:12s} vector: {found}  first values {np.round(v[:4], 3)}  norm {np.linalg.norm(v):.3f}")

    for a, b in [("function", "class"), ("python", "pythonic"), ("function", "funktionen"), ("exception", "zzzz")]:
        print(f"  cosine({a}, {b}) = {cosine(vectors[a], vectors[b]):.3f}")

    print("eval('class') prints the vector in full:")
    sys.stdout.flush()
    model.eval("class")


if __name__ == "__main__":
    main()
