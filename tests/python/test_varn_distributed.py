"""The distributed example of the README, run for real: a column of words is
embedded by a local Dask cluster of two worker processes, the Embeddings
object travelling to them by pickling (its path only; each worker maps the
file), and the result equals a local lookup."""

import os

import numpy as np
import pytest

import varn
from varn_files import train_and_convert

distributed = pytest.importorskip("distributed")
pytest.importorskip("fasttext")


def embed_partition(emb, words):
    """Runs on a worker: the vectors of one partition of the column, and the
    process that computed them."""
    vectors, found = emb.lookup(words)
    return os.getpid(), vectors, found


def test_embed_a_column_on_a_local_cluster(tmp_path):
    _, path, _ = train_and_convert(tmp_path)
    emb = varn.load(path)
    # A column with known words, words outside the vocabulary and repeats.
    column = [emb.vocab[i % len(emb)] for i in range(0, 700, 3)] + ["xyzzy", "rivers", "日本語"] * 5
    partitions = [column[start:start + 40] for start in range(0, len(column), 40)]

    with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True,
                                  dashboard_address=None) as cluster, \
            distributed.Client(cluster) as client:
        # Sent once to each worker, as a pickle of the path.
        shared = client.scatter(emb, broadcast=True)
        futures = [client.submit(embed_partition, shared, part, pure=False) for part in partitions]
        results = client.gather(futures)

    assert os.getpid() not in {pid for pid, _, _ in results}  # computed by the workers
    vectors = np.vstack([v for _, v, _ in results])
    found = np.concatenate([f for _, _, f in results])
    expected_vectors, expected_found = emb.lookup(column)
    assert np.array_equal(vectors, expected_vectors)
    assert np.array_equal(found, expected_found) and found.all()
