"""varn vectors in spaCy pipelines.

Installed with the extra ``varn[spacy]``, varn registers the pipeline
component ``varn_vectors`` through spaCy's ``spacy_factories`` entry point:

>>> import spacy
>>> nlp = spacy.blank("en")
>>> nlp.add_pipe("varn_vectors", config={"path": "model.lw"})
>>> doc = nlp("A pythonic sentence")
>>> doc[1].vector, doc.vector, doc[0].similarity(doc[1])

The component answers ``Token.vector``, ``Span.vector`` and ``Doc.vector``
(with ``has_vector``, ``vector_norm`` and ``similarity``) through spaCy's user
hooks, from the memory-mapped file: the vectors of all a Doc's tokens come
from one batch lookup, when the first of them is asked for, and are kept
while the Doc lives. Every token gets the file's vector, words outside the
vocabulary included (through their n-grams, fastText's or floret's), except
tokens of white space. The vectors are the file's: unit length.

:func:`to_spacy_vectors` builds spaCy's own ``Vectors`` table from a file,
for code that needs one (floret files give a floret-mode table with the same
hashing).

Importing ``varn`` does not import this module, nor spaCy; spaCy imports it
when it looks up its factories.
"""

from __future__ import annotations

import json
import os
import warnings
import weakref
from collections.abc import Callable, Iterable
from typing import TYPE_CHECKING, Any

import numpy as np
from spacy.errors import Warnings as _SpacyWarnings
from spacy.language import Language
from spacy.strings import StringStore
from spacy.tokens import Doc, Span, Token
from spacy.vectors import Vectors

from . import _native
from ._embeddings import Embeddings

if TYPE_CHECKING:
    from spacy.lexeme import Lexeme

__all__ = ["VarnVectors", "to_spacy_vectors", "FLORET_SEED"]

# The file a saved pipeline keeps in the component's folder: where the
# embeddings are (a copy in the folder, or the absolute path of the file).
_SAVED = "varn_vectors.json"
# The name of the copy of the file in the component's folder.
_COPY = "vectors.lw"

# The hashing floret uses and writes in its .floret export; files converted
# from floret models and exports keep their n-gram lengths, bucket and hash
# counts in their metadata, and these three settings are floret's.
FLORET_SEED = 2166136261
_FLORET_BOW, _FLORET_EOW = "<", ">"
# Words whose vectors are compared between a floret-mode table and the file
# before the table is handed out (ASCII, accented, other scripts, one letter).
_PROBES = ("the", "pythonic", "naïve", "日本語", "x", "varnspacyprobe")

_ATTRS = {"ORTH": "orth_", "TEXT": "orth_", "LOWER": "lower_", "NORM": "norm_"}

_Path = str | os.PathLike[str]


# ---- the component ----------------------------------------------------------------


@Language.factory(
    "varn_vectors",
    default_config={"copy": False, "attr": "ORTH"},
)
def make_varn_vectors(nlp: Language, name: str, path: str, copy: bool, attr: str) -> VarnVectors:
    """The ``varn_vectors`` component: `path` names the embeddings file;
    `copy` keeps a copy of the file inside the pipeline's folder when the
    pipeline is saved (``nlp.to_disk``), so that the folder is all a
    ``spacy.load`` needs; `attr` is the token attribute looked up ("ORTH",
    the token's text; "LOWER"; or "NORM")."""
    return VarnVectors(name=name, path=path, copy=copy, attr=attr)


class VarnVectors:
    """Gives a Doc's tokens, spans and the Doc itself the vectors of a
    memory-mapped varn file, through spaCy's user hooks.

    The file is mapped, not read: loading costs its vocabulary only, and
    every process that loads it (``nlp.pipe(n_process=...)``'s workers
    included: the component pickles as the file's path) shares its pages.
    """

    def __init__(self, *, name: str = "varn_vectors", path: _Path, copy: bool = False,
                 attr: str = "ORTH", _load: bool = True) -> None:
        key = str(attr).upper()
        if key not in _ATTRS:
            raise ValueError(f"{name}: attr must be one of ORTH, LOWER or NORM, got {attr!r}")
        self.name = name
        self.copy = bool(copy)
        self.attr = "ORTH" if key == "TEXT" else key
        self._getter = _ATTRS[key]
        self._path = _absolute(path)
        self._emb: Embeddings | None = None
        self._missing: OSError | None = None
        # The token vectors of the Docs the hooks were asked about, while
        # each Doc lives.
        self._docs: weakref.WeakKeyDictionary[Doc, tuple[Any, Any]] = weakref.WeakKeyDictionary()
        if not _load:
            return  # loaded when first needed
        try:
            self._emb = Embeddings(self._path)
        except FileNotFoundError as e:
            # spacy.load builds the component from the pipeline's config
            # before from_disk tells where the saved pipeline's file is (a
            # copy in its folder, or the path it was saved with); the error
            # is raised when the file is first needed and was not found.
            self._missing = e

    # ---- the file ------------------------------------------------------------------

    @property
    def embeddings(self) -> Embeddings:
        """The loaded file (varn.Embeddings). Raises FileNotFoundError naming
        the file when it could not be found."""
        if self._emb is None:
            if self._missing is None:
                self._load(self._path)
            else:
                raise _missing_file(self.name, self._path, self._missing)
        assert self._emb is not None
        return self._emb

    @property
    def path(self) -> str:
        """The absolute path of the file."""
        return self._path

    def _load(self, path: str, saved_in: str | None = None) -> None:
        try:
            emb = Embeddings(path)
        except FileNotFoundError as e:
            raise _missing_file(self.name, path, e, saved_in) from None
        self._emb, self._path, self._missing = emb, path, None

    def __repr__(self) -> str:
        return f"<varn_vectors {self.name!r}: {self._path!r}>"

    # ---- processing Docs -----------------------------------------------------------

    def __call__(self, doc: Doc) -> Doc:
        """Sets the hooks that give the Doc its vectors. Nothing is looked up
        until a vector is asked for: then the vectors of all the Doc's
        tokens come from one lookup, kept until the Doc is gone (or looked
        up again when it was retokenized). spaCy sends Docs back from
        ``nlp.pipe(n_process=...)``'s workers without their hooks (its
        warning W109): pass them through the component again."""
        if self._missing is not None:  # told here, not at the first vector
            raise _missing_file(self.name, self._path, self._missing)
        self._set_hooks(doc)
        return doc

    def _vectors(self, doc: Doc) -> tuple[Any, Any]:
        """The vectors of the Doc's tokens and whether each has one, from
        one lookup of its tokens."""
        known = self._docs.get(doc)
        if known is not None and len(known[1]) == len(doc):
            return known
        getter = self._getter
        words = [getattr(token, getter) for token in doc]
        vectors, found = self.embeddings.lookup(words)
        # White space is no word: spaCy's space tokens get no vector.
        spaces = [i for i, word in enumerate(words) if word.isspace()]
        if spaces:
            vectors[spaces] = 0
            found[spaces] = False
        vectors.flags.writeable = False
        found.flags.writeable = False
        self._docs[doc] = (vectors, found)
        return vectors, found

    def _set_hooks(self, doc: Doc) -> None:
        doc.user_hooks["vector"] = self._doc_vector
        doc.user_hooks["vector_norm"] = self._doc_vector_norm
        doc.user_hooks["has_vector"] = self._doc_has_vector
        doc.user_hooks["similarity"] = _similarity
        doc.user_token_hooks["vector"] = self._token_vector
        doc.user_token_hooks["vector_norm"] = self._token_vector_norm
        doc.user_token_hooks["has_vector"] = self._token_has_vector
        doc.user_token_hooks["similarity"] = _similarity
        # Span.vector_norm is computed by spaCy from Span.vector (its
        # "vector_norm" span hook would be called as the vector hook).
        doc.user_span_hooks["vector"] = self._span_vector
        doc.user_span_hooks["has_vector"] = self._span_has_vector
        doc.user_span_hooks["similarity"] = _similarity

    # ---- the hooks ----------------------------------------------------------------

    def _token_vector(self, token: Token) -> Any:
        return self._vectors(token.doc)[0][token.i]

    def _token_vector_norm(self, token: Token) -> float:
        return _norm(self._vectors(token.doc)[0][token.i])

    def _token_has_vector(self, token: Token) -> bool:
        return bool(self._vectors(token.doc)[1][token.i])

    def _span_vector(self, span: Span) -> Any:
        return _mean(self._vectors(span.doc)[0][span.start:span.end], self.embeddings)

    def _span_has_vector(self, span: Span) -> bool:
        return bool(self._vectors(span.doc)[1][span.start:span.end].any())

    def _doc_vector(self, doc: Doc) -> Any:
        return _mean(self._vectors(doc)[0], self.embeddings)

    def _doc_vector_norm(self, doc: Doc) -> float:
        return _norm(self._doc_vector(doc))

    def _doc_has_vector(self, doc: Doc) -> bool:
        return bool(self._vectors(doc)[1].any())

    # ---- nearest neighbours -------------------------------------------------------------

    def most_similar(self, positive: Any = None, negative: Any = None, topn: int = 10,
                     **kwargs: Any) -> Any:
        """The `topn` words of the file most similar by cosine to the mean of
        the `positive` items minus the `negative` ones, as (word, score)
        pairs, best first: varn.Embeddings.most_similar over the file, with
        its arguments (words, vectors, (item, weight) pairs; restrict_vocab,
        ...). Tokens, Spans and Docs are taken as their vectors.

        Every word of the file's vocabulary is searched, exactly. Further
        keyword arguments (``indexer=``, and ``approximate=`` where the file's
        embeddings take it) go to varn.Embeddings.most_similar unchanged.
        A file without a word list (a floret model's conversion) raises
        varn.NoWordListError: it has no words to answer with.
        """
        return self.embeddings.most_similar(
            positive=_queries(positive), negative=_queries(negative), topn=topn, **kwargs)

    # ---- serialisation -------------------------------------------------------------------

    def to_disk(self, path: _Path, *, exclude: Iterable[str] = ()) -> None:
        """Saves where the file is: with ``copy``, a copy of the file in the
        component's folder (through the atomic output every varn file is
        written with, so that a failure leaves no partial file); otherwise
        the file's absolute path."""
        folder = os.fspath(path)
        os.makedirs(folder, exist_ok=True)
        if self.copy:
            target = os.path.join(folder, _COPY)
            if not _native._same_file(self._path, target):
                _native._copy_file(self.embeddings.path, target)
            saved = {"file": _COPY}
        else:
            saved = {"path": self._path}
        data = json.dumps(saved, ensure_ascii=False, indent=1).encode("utf-8")
        _native._write_file(os.path.join(folder, _SAVED), data)

    def from_disk(self, path: _Path, *, exclude: Iterable[str] = ()) -> VarnVectors:
        """Loads the file a saved pipeline names: its copy in the
        component's folder; otherwise the config's path when that file
        exists (a path given when loading the pipeline wins), else the
        absolute path the pipeline was saved with. Raises FileNotFoundError
        naming the file when it is gone, and varn.VarnError naming it when
        it is damaged."""
        folder = os.fspath(path)
        saved_path = os.path.join(folder, _SAVED)
        try:
            with open(saved_path, "rb") as f:
                saved = json.loads(f.read().decode("utf-8"))
            where = saved.get("file", saved.get("path"))
            if not isinstance(where, str):
                raise TypeError("no file or path")
        except FileNotFoundError:
            saved = {}  # saved without the file's location: the config's path
        except (ValueError, AttributeError, TypeError) as e:
            raise _native.VarnError(f"{saved_path}: not a varn_vectors settings file ({e})") \
                from None
        if "file" in saved:
            self._load(_absolute(os.path.join(folder, saved["file"])), saved_in=folder)
        elif self._emb is None:
            self._load(_absolute(saved.get("path", self._path)), saved_in=folder)
        return self

    def to_bytes(self, *, exclude: Iterable[str] = ()) -> bytes:
        """The file's absolute path (the vectors stay in the file)."""
        return json.dumps({"path": self._path}).encode("utf-8")

    def from_bytes(self, data: bytes, *, exclude: Iterable[str] = ()) -> VarnVectors:
        """Loads the path of to_bytes, unless the config's file was found."""
        if self._emb is None:
            self._load(_absolute(json.loads(data.decode("utf-8"))["path"]))
        return self

    def __reduce__(self) -> tuple[Callable[..., VarnVectors], tuple[str, str, bool, str]]:
        """Pickles the component as the file's path: the unpickled component
        maps the file when it first needs it (a worker process that never
        asks for a vector does not load it), and processes share its
        pages."""
        return _unpickle, (self.name, self._path, self.copy, self.attr)


def _unpickle(name: str, path: str, copy: bool, attr: str) -> VarnVectors:
    return VarnVectors(name=name, path=path, copy=copy, attr=attr, _load=False)


# ---- what the hooks share ----------------------------------------------------------


def _mean(rows: Any, emb: Embeddings) -> Any:
    """The mean of token vectors, as spaCy averages them (tokens without a
    vector count as zeros); zeros for no tokens."""
    if len(rows) == 0:
        return np.zeros(emb.dims, dtype=np.float32)
    return rows.mean(axis=0, dtype=np.float32)


def _norm(vector: Any) -> float:
    return float(np.sqrt(np.dot(vector.astype(np.float64), vector.astype(np.float64))))


def _similarity(obj: Token | Span | Doc, other: Token | Span | Doc | Lexeme) -> float:
    """The cosine of two objects' vectors, as spaCy's similarity: 0.0 when
    either vector is zero, with spaCy's warning when either has none."""
    a = np.asarray(obj.vector, dtype=np.float64)
    b = np.asarray(other.vector, dtype=np.float64)
    norms = np.sqrt(np.dot(a, a)) * np.sqrt(np.dot(b, b)) if a.shape == b.shape else 0.0
    if norms == 0:
        if not (obj.has_vector and getattr(other, "has_vector", False)):
            warnings.warn(_SpacyWarnings.W008.format(obj=type(obj).__name__), stacklevel=3)
        return 0.0
    return float(np.dot(a, b) / norms)


def _queries(value: Any) -> Any:
    """most_similar's positive or negative argument with Tokens, Spans and
    Docs (alone, in a list, or in (item, weight) pairs) replaced by their
    vectors; everything else is left to varn.Embeddings.most_similar."""
    spacy_types = (Token, Span, Doc)

    def item(x: Any) -> Any:
        if isinstance(x, spacy_types):
            return x.vector
        if isinstance(x, tuple) and len(x) == 2 and isinstance(x[0], spacy_types):
            return (x[0].vector, x[1])
        return x

    if isinstance(value, list):
        return [item(x) for x in value]
    return item(value)


# ---- files ------------------------------------------------------------------------


def _absolute(path: Any) -> str:
    try:
        return os.path.abspath(os.fsdecode(os.fspath(path)))
    except TypeError:
        raise TypeError("path: expected str or os.PathLike, not "
                        f"'{type(path).__qualname__}'") from None


def _missing_file(name: str, path: str, error: OSError,
                  saved_in: str | None = None) -> FileNotFoundError:
    where = f"the pipeline saved in {saved_in} names" if saved_in else "its config names"
    message = (f"{name}: the embeddings file {path} that {where} cannot be found "
               f"({error.strerror}). Save the pipeline with the component's config "
               "copy = true to keep the file inside the pipeline's folder")
    return FileNotFoundError(error.errno, message, path)


# ---- spaCy's own table ----------------------------------------------------------------


def to_spacy_vectors(embeddings: Embeddings | _Path, mode: str | None = None, *,
                     strings: StringStore | None = None, name: str | None = None) -> Vectors:
    """spaCy's ``Vectors`` table of an embeddings file (a varn.Embeddings or
    a path), in memory, for code that needs spaCy's own table
    (``nlp.vocab.vectors = to_spacy_vectors(emb)``).

    ``mode="default"`` (the default for files with a word list): one row per
    known word, holding the word's vector before it was scaled to unit length
    (its row times its norm, as varn.export writes it; the unit row where
    the file keeps no norms). spaCy's table has no subwords: other words get
    no vector from it.

    ``mode="floret"`` (the default for floret files): floret's hashed rows as
    the file holds them, with its n-gram lengths and hash count and floret's
    seed and markers, so that spaCy hashes every word to the same rows as the
    file; spaCy's vector of a word is the mean of its rows, whose direction is
    the file's vector (the file's vectors are unit length). The table is
    checked against the file's vectors of a few words before it is returned.

    `strings` is the StringStore the table's keys go into (a new one by
    default; setting ``nlp.vocab.vectors`` adds them to the pipeline's).
    Raises ValueError for a mode the file cannot give (floret mode of a file
    without floret's hashing; the default mode of a file without words).
    """
    emb = embeddings if isinstance(embeddings, Embeddings) else Embeddings(embeddings)
    floret = emb.vocab_kind == "FloretSubwordVocab"
    if mode is None:
        mode = "floret" if floret and len(emb) == 0 else "default"
    if mode == "floret":
        return _floret_table(emb, strings, name)
    if mode != "default":
        raise ValueError(f"mode must be 'default' or 'floret', got {mode!r}")
    if len(emb) == 0:
        raise ValueError(f"{emb.path}: the file holds no words for a table of mode 'default'"
                         + (" (a floret file: use mode='floret')" if floret else ""))
    words = list(emb.vocab)
    try:
        data = np.array(emb.vectors, dtype=np.float32)
    except TypeError:  # product-quantized rows: rebuilt by lookup
        data, _ = emb.lookup(words)
    norms = emb.norms
    if norms is not None:
        data *= np.asarray(norms[:len(words)], dtype=np.float32)[:, None]
    if strings is None:
        strings = StringStore()
    for word in words:
        strings.add(word)
    return Vectors(strings=strings, data=data, keys=words, name=name)


def _floret_table(emb: Embeddings, strings: StringStore | None, name: str | None) -> Vectors:
    if emb.vocab_kind != "FloretSubwordVocab":
        raise ValueError(f"{emb.path}: a {emb.vocab_kind} has no floret hashing; "
                         "mode='floret' needs a file converted from floret")
    meta = emb.metadata or {}
    try:
        minn, maxn, hashes = int(meta["min_n"]), int(meta["max_n"]), int(meta["hash_count"])
    except (KeyError, TypeError, ValueError):
        raise _native.VarnError(f"{emb.path}: the metadata does not hold the floret settings "
                                "min_n, max_n and hash_count") from None
    try:
        rows = _native._dense_rows(emb)
    except (TypeError, ValueError) as e:
        raise ValueError(f"{emb.path}: floret's rows cannot be given to spaCy ({e})") from None
    # The hashed rows follow the words' rows.
    data = np.array(rows[len(emb):], dtype=np.float32)
    table = Vectors(strings=strings if strings is not None else StringStore(), data=data,
                    mode="floret", minn=minn, maxn=maxn, hash_count=hashes,
                    hash_seed=FLORET_SEED, bow=_FLORET_BOW, eow=_FLORET_EOW, name=name)
    # The file keeps no seed or markers where one can read them: a table
    # that hashes differently from the file is refused, not handed out.
    theirs = np.asarray(table.get_batch(list(_PROBES)), dtype=np.float64)
    ours, _ = emb.lookup(list(_PROBES))
    lengths = np.linalg.norm(theirs, axis=1)
    cosines = np.einsum("ij,ij->i", theirs, ours) / np.where(lengths > 0, lengths, 1)
    agree = (np.abs(cosines - 1) < 1e-5) | ((lengths == 0) & ~ours.any(axis=1))
    if not agree.all():
        raise _native.VarnError(f"{emb.path}: its floret hashing is not floret's usual (seed "
                                f"{FLORET_SEED}, markers '<' and '>'); spaCy's table would "
                                "give other vectors")
    return table
