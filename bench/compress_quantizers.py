"""What faiss's quantizers keep of the rows a compressed file holds, at equal
bytes per row: the mean cosine between held-out rows (unit directions) and
their rebuilt form.

    python bench/compress_quantizers.py FILE.lw [--bytes 25 50] [--lsq]

FILE is a dense file (a compressed one: its word rows and kept n-gram rows).
Quantizers: the product quantizer the file format stores (8-bit codes: one
byte per subquantizer), the same after an OPQ rotation (the format stores the
rotation), a product quantizer of 4-bit codes with twice the subquantizers
(the same bytes if codes were packed two to a byte; the format's codes are
one byte each, so in a file it takes twice the bytes), the residual and
local-search additive quantizers (rows rebuilt as a sum of codewords of the
whole dimension: no storage of the format holds them), and the scalar
quantizers int8 and fp16 (dims and 2 dims bytes per row).
"""

import argparse
import json
import sys
import time

import faiss
import numpy as np

import varn


def unit(a):
    return a / np.maximum(np.linalg.norm(a, axis=1, keepdims=True), 1e-30)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("file")
    ap.add_argument("--bytes", type=int, nargs="+", default=[25, 50])
    ap.add_argument("--train", type=int, default=20000)
    ap.add_argument("--held", type=int, default=5000)
    ap.add_argument("--threads", type=int, default=2)
    ap.add_argument("--lsq", action="store_true", help="also the local-search quantizer (slow)")
    args = ap.parse_args()
    faiss.omp_set_num_threads(args.threads)
    emb = varn.load(args.file)
    rows = varn._native._dense_rows(emb)
    rows = rows[np.linalg.norm(rows, axis=1) > 0]
    rng = np.random.default_rng(0)
    pick = rng.permutation(len(rows))[:args.train + args.held]
    data = unit(np.ascontiguousarray(rows[pick], dtype=np.float32))
    held, train = data[:args.held], data[args.held:]
    d = data.shape[1]
    results = []

    def run(name, b, make):
        t = time.time()
        q = make()
        q.train(train)
        rebuilt = q.decode(q.compute_codes(held)) if hasattr(q, "decode") else None
        cos = float(np.mean(np.sum(unit(rebuilt) * held, axis=1)))
        results.append(dict(quantizer=name, bytes=b, cosine=cos, seconds=time.time() - t))
        print(json.dumps(results[-1]), file=sys.stderr, flush=True)

    def opq(b):
        class OPQ:
            def train(self, x):
                self.r = faiss.OPQMatrix(d, b)
                self.r.train(x)
                self.pq = faiss.ProductQuantizer(d, b, 8)
                self.pq.train(self.r.apply(x))

            def compute_codes(self, x):
                return self.pq.compute_codes(self.r.apply(x))

            def decode(self, c):
                return self.r.reverse_transform(self.pq.decode(c))
        return OPQ()

    for b in args.bytes:
        if d % b == 0:
            run(f"PQ {b}x8", b, lambda b=b: faiss.ProductQuantizer(d, b, 8))
            run(f"OPQ + PQ {b}x8", b, lambda b=b: opq(b))
        if d % (2 * b) == 0:
            run(f"PQ {2 * b}x4 (packed)", b, lambda b=b: faiss.ProductQuantizer(d, 2 * b, 4))
    run("SQ int8", d, lambda: faiss.ScalarQuantizer(d, faiss.ScalarQuantizer.QT_8bit))
    run("SQ fp16", 2 * d, lambda: faiss.ScalarQuantizer(d, faiss.ScalarQuantizer.QT_fp16))
    # The additive quantizers last: they train for far longer.
    for b in args.bytes:
        run(f"RQ {b}x8", b, lambda b=b: faiss.ResidualQuantizer(d, b, 8))
    if args.lsq:
        for b in args.bytes:
            run(f"LSQ {b}x8", b, lambda b=b: faiss.LocalSearchQuantizer(d, b, 8))
    print("| quantizer | bytes per row | mean cosine | train+encode |")
    print("|---|---|---|---|")
    for r in results:
        print(f"| {r['quantizer']} | {r['bytes']} | {r['cosine']:.4f} | {r['seconds']:.1f} s |")


if __name__ == "__main__":
    main()
