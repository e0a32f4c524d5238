"""varn.Index: the graph index of a loaded file (``emb.index``), with
gensim's indexer interface. The search itself is native (src/index/); the
index is written by varn.build_index (_index.py)."""

from __future__ import annotations

from typing import TYPE_CHECKING, Any

from . import _native
from ._args import count

if TYPE_CHECKING:
    import numpy.typing as npt

    from ._embeddings import Embeddings

# The beam of a query unless one is given: recall@10 of 0.98 to 0.99 on the
# benchmark's trained and clustered models, where 0.95 takes ef 16 to 24
# (README "Graph index").
DEFAULT_EF = 64


class Index:
    """The graph index of a loaded file (``emb.index``), with gensim's indexer
    interface: ``emb.most_similar(word, indexer=emb.index)`` answers from the
    graph, the input words left out as in the exact path; ``most_similar(
    vector, num_neighbors)`` gives (word, cosine) pairs for a vector.
    `ef` is the beam of the searches made through this object."""

    __module__ = "varn"

    def __init__(self, embeddings: Embeddings, info: dict[str, Any], ef: int = DEFAULT_EF) -> None:
        self._embeddings = embeddings
        self.m: int = info["m"]
        self.ef_construction: int = info["ef_construction"]
        self.nodes: int = info["nodes"]
        self.layers: int = info["layers"]
        self.bytes: int = info["bytes"]
        self.ef = count(ef, "ef")

    def __repr__(self) -> str:
        return (f"<varn.Index of {self.nodes:,} words: m={self.m}, "
                f"ef_construction={self.ef_construction}, {self.layers} layers, "
                f"{self.bytes:,} bytes; ef={self.ef}>")

    def most_similar(self, vector: npt.ArrayLike, num_neighbors: int) -> list[tuple[str, float]]:
        """The `num_neighbors` words the graph finds nearest to `vector` by
        cosine, as (word, similarity) pairs, best first. (gensim's indexer
        interface)"""
        answer: list[tuple[str, float]] = self._embeddings.similar_by_vector(
            vector, topn=num_neighbors, approximate=True, ef=self.ef)
        return answer

    def check(self) -> None:
        """Checks every node of the graph (layers, slots, neighbour ids);
        VarnError naming the first fault. Searches check what they read
        anyway; this reads the whole graph."""
        _native._check_index(self._embeddings)
