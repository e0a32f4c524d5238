"""The main job, end to end: train a real fastText model on text that ships
with Python, convert it with build_model, load it with LwModel and query it;
then the same file through the varn package.

Run with `make demo` (which sets everything up first). Files go to data/.
"""

import os
import re
import shutil
import subprocess
import sys
import time
from collections import Counter

import numpy as np

import _varn
import varn

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
DATA = os.path.join(ROOT, "data")
MIN_COUNT = 3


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
            [fasttext, "skipgram", "-input", corpus, "-output", model, "-dim", "50",
             "-epoch", "25", "-minCount", str(MIN_COUNT), "-minn", "3", "-maxn", "6",
             "-bucket", "100000", "-thread", "2", "-verbose", "0"],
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
    seconds = time.perf_counter() - start
    print(f"converted {os.path.getsize(model_bin) / 1e6:.1f} MB in {seconds:.2f} s")

    start = time.perf_counter()
    model = _varn.LwModel(out)
    milliseconds = (time.perf_counter() - start) * 1000
    print(f"loaded {out} in {milliseconds:.1f} ms; {model.get_dims()} dimensions")

    # The words fastText kept: those seen at least MIN_COUNT times.
    with open(corpus_path(), encoding="utf-8") as f:
        counts = Counter(f.read().split())
    vocab = sorted(w for w, c in counts.items() if c >= MIN_COUNT)
    matrix = np.zeros((len(vocab), model.get_dims()), dtype=np.float32)
    start = time.perf_counter()
    for i, word in enumerate(vocab):
        model.load_embedding(word, matrix[i])
    per_word = (time.perf_counter() - start) / len(vocab) * 1e6
    print(f"looked up {len(vocab)} known words, {per_word:.2f} us per word")

    query = np.zeros(model.get_dims(), dtype=np.float32)
    for word in ["function", "exception", "list", "pythonic", "funktionen", "dictionaries"]:
        known = word in counts and counts[word] >= MIN_COUNT
        model.load_embedding(word, query)
        scores = matrix @ query
        best = [vocab[i] for i in np.argsort(-scores) if vocab[i] != word][:5]
        kind = "known" if known else "unknown, from its n-grams"
        print(f"  {word:13s} ({kind}): nearest {', '.join(best)}")

    # The same file through the varn package: a batch lookup and gensim's names.
    emb = varn.load(out)
    start = time.perf_counter()
    vectors, found = emb.lookup(vocab)
    per_word = (time.perf_counter() - start) / len(vocab) * 1e6
    print(f"varn: lookup of {int(found.sum())} words in one call, {per_word:.2f} us per word")
    for word in ["function", "pythonic"]:
        best = [w for w, _ in emb.most_similar(word, topn=5)]
        print(f"  varn most_similar({word!r}): {', '.join(best)}")

    print("eval('class') prints the vector in full:")
    sys.stdout.flush()
    model.eval("class")


if __name__ == "__main__":
    main()
