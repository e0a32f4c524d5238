"""The `varn` command line: convert and quantize files, inspect and query them.

    varn convert IN OUT.lw           fastText/floret model, floret table, ... -> embeddings file
                                     (IN may be compressed or an archive; - is standard input)
    varn formats                     the input formats, compressions and archives
    varn export FILE OUT --format F  known words -> word2vec binary or text
    varn quantize IN.lw OUT.lw       a product-quantized copy, 10 to 30 times smaller
    varn compress IN.lw OUT.lw       the most frequent words and n-gram rows, quantized
    varn info FILE                   kinds, shape, metadata, size on disk and in memory
    varn vec FILE WORD...            the vectors of words, one line each
    varn similar FILE WORD [-k N]    the N most similar words

Expected failures (a missing or damaged file, a word without a vector) are
reported as one line on standard error with exit status 1; usage errors exit
with status 2; Ctrl-C exits with status 130.
"""

from __future__ import annotations

import argparse
import os
import sys
import textwrap
import time
from typing import Any

from . import (
    EXPORT_FORMATS,
    GENSIM_FORMAT,
    VarnError,
    __version__,
    _convert_observed,
    _native,
    build_index,
    compress,
    containers,
    convert,
    export,
    formats,
    load,
    quantize,
)
from ._compress import CompressReport, parse_size
from ._compress import run as compress_observed
from ._index import DEFAULT_EF_CONSTRUCTION, DEFAULT_M
from ._index import run as index_observed
from ._indexer import DEFAULT_EF
from ._progress import ProgressBar
from ._quantize import run as quantize_observed


class CliError(Exception):
    """An expected failure, reported as one line on standard error."""


def main(argv: list[str] | None = None) -> int:
    """Runs the command line with `argv` (default: sys.argv[1:]); returns the
    exit status."""
    parser = _parser()
    args = parser.parse_args(argv)
    try:
        status: int = args.run(args)
        return status
    except (CliError, VarnError) as e:
        _error(str(e))
    except BrokenPipeError:
        # The reader went away (`varn vec ... | head`): stop quietly, and keep
        # the interpreter from complaining when it flushes stdout at exit.
        devnull = os.open(os.devnull, os.O_WRONLY)
        os.dup2(devnull, sys.stdout.fileno())
        return 1
    except OSError as e:
        _error(_describe_os_error(e))
    except KeyboardInterrupt:
        _error("interrupted")
        return 130
    return 1


def _parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(
        prog="varn", description="Convert, inspect and query word embedding files."
    )
    parser.add_argument("--version", action="version", version=f"varn {__version__}")
    commands = parser.add_subparsers(metavar="COMMAND", required=True)

    known = formats()
    wrappers = containers()
    convert_cmd = commands.add_parser(
        "convert", help="convert a model or vectors file into an embeddings file",
        formatter_class=argparse.RawDescriptionHelpFormatter,
        description=textwrap.fill(
            "Convert a file of another tool into an embeddings file. The format is told from "
            "the file's content unless --format names it. A compressed IN or an archive is told "
            "from its first bytes too and read as a stream, its format told from the data "
            "inside; IN '-' reads standard input. OUT is replaced in one step when the "
            "new file is complete: if the conversion fails or is interrupted, OUT is left as it "
            "was.", 79)
        + "\n\n" + _listing(known, wrappers),
    )
    convert_cmd.add_argument("model", metavar="IN",
                             help="the file to convert (compressed, an archive, or - for "
                             "standard input)")
    convert_cmd.add_argument("output", metavar="OUT", help="embeddings file to write")
    convert_cmd.add_argument("--format", choices=[name for name, _ in known] + [GENSIM_FORMAT],
                             metavar="FORMAT",
                             help="read IN as this format (listed above) instead of telling "
                             "it from its content")
    convert_cmd.add_argument("--supervised", action="store_true",
                             help="take the word vectors of a supervised fastText model "
                             "(a classifier), which were trained to predict its labels")
    convert_cmd.add_argument(
        "--unicode-errors", choices=["strict", "replace", "ignore"], default="strict",
        help="a word of word2vec or GloVe vectors that is not UTF-8: refuse the file (strict, "
             "the default), replace its bad bytes with U+FFFD or drop them, as gensim's "
             "unicode_errors")
    convert_cmd.add_argument("--member", metavar="NAME",
                             help="the member of an archive IN to convert (default: its only "
                             "file)")
    convert_cmd.add_argument("-q", "--quiet", action="store_true", help="print nothing on success")
    convert_cmd.set_defaults(run=_convert)

    formats_cmd = commands.add_parser(
        "formats", help="list the input formats, compressions and archives convert reads")
    formats_cmd.set_defaults(run=lambda args: _formats(known, wrappers))

    export_cmd = commands.add_parser(
        "export", help="write the known words of an embeddings file in a word2vec format",
        description="Write the known words of an embeddings file with their original vectors "
        "(rows times norms) in a word2vec format that gensim, word2vec and other tools read. "
        "OUT is replaced in one step when complete.",
    )
    export_cmd.add_argument("file", metavar="FILE", help="embeddings file")
    export_cmd.add_argument("output", metavar="OUT", help="word2vec file to write")
    export_cmd.add_argument("--format", required=True, choices=EXPORT_FORMATS,
                            help="word2vec-binary or word2vec-text")
    export_cmd.add_argument("-q", "--quiet", action="store_true", help="print nothing on success")
    export_cmd.set_defaults(run=_export)

    quantize = commands.add_parser(
        "quantize", help="write a product-quantized copy of an embeddings file",
        description="Write a product-quantized copy of an embeddings file: every row keeps its "
        "length and its direction is encoded in one byte per subquantizer (trained with faiss, "
        "the extra varn[quantize]). Vocabulary, norms and metadata are kept; the metadata gains "
        "a table 'quantization' with the measured quality. OUT is replaced in one step when the "
        "new file is complete.",
    )
    quantize.add_argument("input", metavar="IN", help="embeddings file with a dense matrix")
    quantize.add_argument("output", metavar="OUT", help="quantized file to write")
    size = quantize.add_mutually_exclusive_group()
    size.add_argument("--small", action="store_const", const="small", dest="subquantizers",
                      help="about dims/10 bytes per row (at least 30 times smaller) instead of "
                      "the default, about dims/4")
    size.add_argument("-m", "--subquantizers", type=_positive_int, metavar="M",
                      help="code bytes per row; must divide the dimension")
    quantize.add_argument("--opq", action="store_true",
                          help="rotate the rows (OPQ) before encoding them: slower to train and "
                          "to look up single words, and no better on fastText models")
    quantize.add_argument("--sample", type=_positive_int, metavar="N",
                          help="rows to train on (default 32,768)")
    quantize.add_argument("--threads", type=_positive_int, metavar="N",
                          help="threads (default: all cores; more are cut to the cores)")
    quantize.add_argument("-q", "--quiet", action="store_true", help="print nothing on success")
    quantize.set_defaults(run=_quantize_command)

    index_cmd = commands.add_parser(
        "index", help="build a graph index of the words into an embeddings file",
        description="Build an HNSW graph of the words (with faiss, the extra varn[quantize]) and "
        "write it after the file's chunks, where every reader of the file ignores it: "
        "`varn similar --approximate` and most_similar(approximate=True) search it. Without "
        "OUT, IN is replaced in one step when the new file is complete.",
    )
    index_cmd.add_argument("input", metavar="IN", help="embeddings file")
    index_cmd.add_argument("output", metavar="OUT", nargs="?", help="file to write (default: IN)")
    index_cmd.add_argument("--m", type=_positive_int, default=DEFAULT_M, metavar="M",
                           help=f"neighbours per node and layer (default {DEFAULT_M})")
    index_cmd.add_argument("--ef-construction", type=_positive_int,
                           default=DEFAULT_EF_CONSTRUCTION, metavar="E",
                           help=f"beam while building (default {DEFAULT_EF_CONSTRUCTION})")
    index_cmd.add_argument("--threads", type=_positive_int, metavar="N",
                           help="threads (default: all cores; more are cut to the cores)")
    index_cmd.add_argument("-q", "--quiet", action="store_true", help="print nothing on success")
    index_cmd.set_defaults(run=_index_command)
    comp = commands.add_parser(
        "compress", help="write a pruned and quantized copy of an embeddings file",
        description="Write a much smaller copy of an embeddings file: the N first words of its "
        "vocabulary (the most frequent for fastText and word2vec, stored by frequency), the M "
        "n-gram rows used by the most vocabulary words, listed as an explicit n-gram vocabulary "
        "(every other word gets its vector from its n-grams), product-quantized with B bytes per "
        "row (faiss, the extra varn[quantize]) or dense. --size finds the setting that fits with "
        "the best quality on a sample. OUT is replaced in one step when the new file is complete.",
    )
    comp.add_argument("input", metavar="IN", help="embeddings file with a dense matrix")
    comp.add_argument("output", metavar="OUT", help="compressed file to write")
    comp.add_argument("--size", type=_size_arg, metavar="SIZE",
                      help="the largest file size (100MB, 1.5GB, 800k): words, n-grams and bytes "
                      "per row are chosen")
    comp.add_argument("--words", type=_positive_int, metavar="N", help="words kept (default all)")
    comp.add_argument("--ngrams", type=_positive_int, metavar="M",
                      help="n-gram rows kept (default: all that vocabulary words use)")
    comp.add_argument("--bytes-per-row", type=_positive_int, metavar="B",
                      help="code bytes per row (divides the dimension); without it the rows stay "
                      "dense unless --size chooses")
    comp.add_argument("--centroids", type=_positive_int, metavar="K",
                      help="centroids per subquantizer, a power of two from 2 to 256 (default "
                      "256; with --size chosen)")
    comp.add_argument("--opq", action="store_const", const=True, default=None,
                      help="rotate the rows (OPQ) before encoding (with --size: every setting; "
                      "without either, --size tries rotations at the smallest sizes)")
    comp.add_argument("--no-opq", dest="opq", action="store_const", const=False,
                      help="never rotate the rows")
    comp.add_argument("--no-fit", action="store_true",
                      help="keep the source's n-gram rows (by default they are refitted so that "
                      "the vocabulary words' kept n-grams give their vectors)")
    comp.add_argument("--threads", type=_positive_int, metavar="N",
                      help="threads (default: all cores)")
    comp.add_argument("-q", "--quiet", action="store_true", help="print nothing on success")
    comp.set_defaults(run=_compress_command)

    info = commands.add_parser("info", help="describe an embeddings file")
    info.add_argument("file", metavar="FILE")
    info.set_defaults(run=_info)

    vec = commands.add_parser(
        "vec", help="print the vectors of words",
        description="Print one line per word: the word, then its vector.",
    )
    vec.add_argument("file", metavar="FILE")
    vec.add_argument("words", metavar="WORD", nargs="+")
    vec.set_defaults(run=_vec)

    similar = commands.add_parser(
        "similar", help="print the words most similar to a word",
        description="Print the K words most similar to WORD by cosine, one per line with its "
        "score, best first.",
    )
    similar.add_argument("file", metavar="FILE")
    similar.add_argument("word", metavar="WORD")
    similar.add_argument("-k", type=_positive_int, default=10, metavar="K",
                         help="number of words (default 10)")
    similar.add_argument("--approximate", action="store_true",
                         help="search the file's graph index (varn index) instead of every row")
    similar.add_argument("--ef", type=_positive_int, metavar="EF",
                         help=f"beam of the approximate search (default {DEFAULT_EF})")
    similar.set_defaults(run=_similar)
    return parser


def _positive_int(text: str) -> int:
    try:
        value = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a whole number: {text!r}") from None
    if value < 1:
        raise argparse.ArgumentTypeError(f"must be at least 1, got {value}")
    return value


def _size_arg(text: str) -> int:
    try:
        return parse_size(text)
    except ValueError as e:
        raise argparse.ArgumentTypeError(str(e)) from None


# ---- commands -------------------------------------------------------------


def _listing(known: list[tuple[str, str]], wrappers: list[tuple[str, str]]) -> str:
    """The formats, then the compressions and archives, one a line."""
    return ("formats, in the order they are tried:\n"
            + "\n".join(f"  {name:<15} {text}" for name, text in known)
            + "\n\ncompressions and archives, told from the first bytes (compressions "
            "nest, around or inside at most one archive):\n"
            + "\n".join(f"  {name:<15} {text}" for name, text in wrappers)
            + f"\n\nand, only when named with --format:\n  {GENSIM_FORMAT:<15} a file gensim "
            "saved (KeyedVectors.save, a model's save), read\n                  through gensim: a "
            "pickle runs code when read, so it is never\n                  told from the content")


def _formats(known: list[tuple[str, str]], wrappers: list[tuple[str, str]]) -> int:
    print(_listing(known, wrappers))
    return 0


def _convert(args: argparse.Namespace) -> int:
    model, output = args.model, args.output
    source: Any = sys.stdin.buffer if model == "-" else model
    start = time.perf_counter()
    # The conversion replaces OUT atomically and names the file concerned in
    # its errors (OSError with the file name, VarnError naming it).
    try:
        if not args.quiet and sys.stdout.isatty():
            # The bar is an observer of (stage, done, total): fed the stage
            # lines and the bytes of IN read against its size (compressed
            # bytes for a compressed IN), or, for a fastText model converted
            # from a mapping, the bytes of its matrix written.
            bar = ProgressBar(sys.stdout, "reading")
            bar.run(lambda: _convert_observed(source, output, args.format, bar, args.supervised,
                                              args.unicode_errors, args.member, units=True))
        else:
            convert(source, output, args.format, supervised=args.supervised,
                    unicode_errors=args.unicode_errors, member=args.member)
    except ImportError as e:  # --format gensim without gensim
        raise CliError(str(e)) from None
    seconds = time.perf_counter() - start
    if not args.quiet:
        emb = load(output)
        shown = "standard input" if model == "-" else model
        if model != "-" and os.path.isfile(model):
            shown = f"{model} ({_size(os.path.getsize(model))})"
        if args.member:
            shown = f"{args.member} of {shown}"
        print(
            f"converted {shown} to {output} ({_size(os.path.getsize(output))}): "
            f"{len(emb):,} words, {emb.dims} dimensions, in {seconds:.1f} s"
        )
        # What a quantized fastText model became (rows rebuilt, stored dense;
        # a pruned one's known words only).
        metadata = emb.metadata or {}
        for key in ("quantized", "pruned"):
            if isinstance(metadata.get(key), str):
                print(f"  {metadata[key]}")
    return 0


def _export(args: argparse.Namespace) -> int:
    start = time.perf_counter()
    export(args.file, args.output, args.format)
    if not args.quiet:
        emb = load(args.file)
        print(
            f"exported {len(emb):,} words of {emb.dims} dimensions from {args.file} to "
            f"{args.output} ({_size(os.path.getsize(args.output))}, {args.format}) "
            f"in {time.perf_counter() - start:.1f} s"
        )
    return 0


def _quantize_command(args: argparse.Namespace) -> int:
    options: dict[str, Any] = {"subquantizers": args.subquantizers, "opq": args.opq,
                               "sample": args.sample, "threads": args.threads}
    try:
        if not args.quiet and sys.stdout.isatty():
            bar = ProgressBar(sys.stdout, "loading")
            report = bar.run(lambda: quantize_observed(args.input, args.output, observer=bar,
                                                       **options))
        else:
            report = quantize(args.input, args.output, **options)
    except ImportError as e:
        raise CliError(str(e)) from None
    except ValueError as e:
        raise CliError(str(e)) from None
    if not args.quiet:
        quality = _quality(report.mean_cosine, report.mean_cosine_words,
                           report.mean_cosine_subwords, report.heldout)
        print(f"quantized {report.input} ({_size(report.input_bytes)}) to {report.output} "
              f"({_size(report.output_bytes)}), {report.ratio:.1f}x smaller: {quality}; "
              f"{report.subquantizers} bytes per row"
              f"{' after an OPQ rotation' if report.opq else ''}, in {report.seconds:.1f} s")
    return 0


def _index_command(args: argparse.Namespace) -> int:
    options: dict[str, Any] = {"m": args.m, "ef_construction": args.ef_construction,
                               "threads": args.threads}
    try:
        if not args.quiet and sys.stdout.isatty():
            bar = ProgressBar(sys.stdout, "loading")
            report = bar.run(lambda: index_observed(args.input, args.output, observer=bar,
                                                    **options))
        else:
            report = build_index(args.input, args.output, **options)
    except ImportError as e:
        raise CliError(str(e)) from None
    except ValueError as e:
        raise CliError(str(e)) from None
    if not args.quiet:
        print(f"indexed {report.words:,} words of {report.input} into {report.output}: "
              f"m={report.m}, ef_construction={report.ef_construction}, {report.layers} layers, "
              f"{_size(report.index_bytes)} of graph, {_size(report.word_table_bytes)} of word "
              f"table, in {report.seconds:.1f} s")
    return 0


def _compress_command(args: argparse.Namespace) -> int:
    if args.size is not None and (args.words is not None or args.ngrams is not None):
        raise CliError("give either --size or --words and --ngrams")
    options: dict[str, Any] = {"size": args.size, "words": args.words, "ngrams": args.ngrams,
                               "bytes_per_row": args.bytes_per_row,
                               "centroids": args.centroids, "opq": args.opq,
                               "fit": not args.no_fit, "threads": args.threads}
    try:
        report: CompressReport
        if not args.quiet and sys.stdout.isatty():
            bar = ProgressBar(sys.stdout, "loading")
            report = bar.run(lambda: compress_observed(args.input, args.output, observer=bar,
                                                       **options))
        else:
            report = compress(args.input, args.output, **options)
    except ImportError as e:
        raise CliError(str(e)) from None
    except ValueError as e:
        raise CliError(str(e)) from None
    if not args.quiet:
        chosen = f" (chosen for {_size(report.size)})" if report.size is not None else ""
        rows = (f"{report.bytes_per_row} bytes per row"
                + (f" of {report.centroids} centroids" if report.centroids != 256 else "")
                + (" after OPQ" if report.opq else "")
                if report.bytes_per_row is not None else "dense rows")
        kept = f"{report.words:,} of {report.source_words:,} words"
        if report.source_ngram_rows:
            kept += (f", {report.ngram_rows:,} of {report.source_ngram_rows:,} n-gram rows "
                     f"({report.ngrams:,} n-grams"
                     + (", refitted" if report.fit_strength is not None else "") + ")")
        quality = _compressed_quality(report.cosine_known, report.known_sampled,
                                      report.cosine_unknown, report.unknown_sampled,
                                      report.overlap)
        print(f"compressed {report.input} ({_size(report.input_bytes)}) to {report.output} "
              f"({_size(report.output_bytes)}), {report.ratio:.1f}x smaller: {kept}, "
              f"{rows}{chosen}; {quality}; in {report.seconds:.1f} s")
    return 0


def _compressed_quality(known: Any, known_n: Any, unknown: Any, unknown_n: Any,
                        overlap: Any) -> str:
    text = f"mean cosine {known:.3f} on {known_n:,} vocabulary words"
    if unknown is not None:
        text += f", {unknown:.3f} on {unknown_n:,} unknown words"
    return text + f", top-10 overlap {overlap:.2f}"


def _quality(mean: float | None, words: float | None, subwords: float | None,
             heldout: int) -> str:
    parts = []
    if words is not None:
        parts.append(f"words {words:.3f}")
    if subwords is not None:
        parts.append(f"subword rows {subwords:.3f}")
    text = f"mean cosine {mean:.3f}" if mean is not None else "mean cosine not measured"
    if parts:
        text += f" ({', '.join(parts)})"
    return text + f" on {heldout:,} held-out rows"


def _info(args: argparse.Namespace) -> int:
    import numpy  # noqa: F401 - imported before measuring, so it does not count

    rss_before = _resident_bytes()
    emb = load(args.file)
    rss_after = _resident_bytes()
    rows, dims = emb.shape
    words = len(emb)
    subword_rows = rows - words
    vocab = f"{emb.vocab_kind}, {words:,} words"
    if subword_rows > 0:
        vocab += f" and {subword_rows:,} subword rows"
    if words == 0:
        # A floret file: vectors for any word, but no words to rank.
        vocab += (" (no word list: every word gets a vector from the subword rows, but the "
                  "file names none, so similarity queries have no words to answer with)")
    storage = f"{emb.storage_kind}, {rows:,} x {dims} (memory-mapped)"
    lines = [
        ("file", emb.path),
        ("vocabulary", vocab),
        ("storage", storage),
        ("dimensions", str(dims)),
        ("norms", "yes" if emb.norms is not None else "no"),
        ("size on disk", _size(os.path.getsize(emb.path))),
    ]
    quantization = (emb.metadata or {}).get("quantization")
    if isinstance(quantization, dict):
        lines.append(("quantized", _quantized_line(quantization, os.path.getsize(emb.path))))
    index = _native._index_info(emb)
    if index is not None:
        if "problem" in index:
            lines.append(("graph index", f"ignored: {index['problem']}"))
        else:
            lines.append(("graph index", f"HNSW of {index['nodes']:,} words, m={index['m']}, "
                                         f"ef_construction={index['ef_construction']}, "
                                         f"{index['layers']} layers, "
                                         f"{_size(int(index['bytes']))} "
                                         f"(searched with ef={DEFAULT_EF} by default)"))
    table = _native._word_table_info(emb)
    if table is not None:
        if "problem" in table:
            lines.append(("word table", f"ignored: {table['problem']}"))
        else:
            lines.append(("word table", f"{int(table['words']):,} words and their map, "
                                        f"{_size(int(table['bytes']))}, mapped (shared by the "
                                        "processes that load the file)"))
    compression = (emb.metadata or {}).get("compression")
    if isinstance(compression, dict):
        lines.append(("compressed", _compressed_line(compression, os.path.getsize(emb.path))))
    if rss_before is not None and rss_after is not None:
        lines.append(("in memory", f"{_size(max(0, rss_after - rss_before))} after loading "
                                   "(the matrix is mapped, read on demand)"))
    width = max(len(name) for name, _ in lines)
    for name, value in lines:
        print(f"{name:<{width}}  {value}")
    metadata = emb.metadata
    if metadata:
        print("metadata")
        for line in _flatten(metadata):
            print(f"  {line}")
    return 0


def _quantized_line(table: dict[str, Any], size: int) -> str:
    """What `varn quantize` recorded in the file's metadata, in one line."""
    text = []
    source = table.get("source_bytes")
    if isinstance(source, int) and size:
        text.append(f"{source / size:.1f}x smaller than its source "
                    f"({_size(source)} -> {_size(size)})")
    m, k = table.get("subquantizers"), table.get("centroids")
    if m is not None:
        text.append(f"{m} subquantizers of {k} centroids" + (", OPQ" if table.get("opq") else ""))
    if "mean_cosine" in table:
        text.append(_quality(table.get("mean_cosine"), table.get("mean_cosine_words"),
                             table.get("mean_cosine_subwords"),
                             int(table.get("heldout_rows", 0))))
    return "; ".join(text) or "yes"


def _compressed_line(table: dict[str, Any], size: int) -> str:
    """What `varn compress` recorded in the file's metadata, in one line."""
    text = []
    source = table.get("source_bytes")
    if isinstance(source, int) and size:
        text.append(f"{source / size:.1f}x smaller than its source "
                    f"({_size(source)} -> {_size(size)})")
    kept = f"{table.get('words', 0):,} of {table.get('source_words', 0):,} words"
    if table.get("source_ngram_rows"):
        kept += (f", {table.get('ngram_rows', 0):,} of {table.get('source_ngram_rows', 0):,} "
                 f"n-gram rows")
        fitted = table.get("ngram_rows_fit")
        if isinstance(fitted, str) and fitted.startswith("refitted"):
            kept += " (refitted)"
    text.append(kept)
    m = table.get("bytes_per_row")
    k = table.get("centroids")
    text.append(f"{m} bytes per row" + (f" of {k} centroids" if k not in (None, 256) else "")
                + (", OPQ" if table.get("opq") else "") if m is not None else "dense rows")
    if "cosine_known" in table:
        text.append(_compressed_quality(table.get("cosine_known"), table.get("known_sampled", 0),
                                        table.get("cosine_unknown"),
                                        table.get("unknown_sampled", 0),
                                        table.get("overlap_top10", float("nan"))))
    return "; ".join(text)


def _vec(args: argparse.Namespace) -> int:
    emb = load(args.file)
    vectors, found = emb.lookup(args.words)
    status = 0
    for word, vector, ok in zip(args.words, vectors, found, strict=True):
        if ok:
            print(word, " ".join(_float(x) for x in vector))
        else:
            _error(f"{word!r} has no vector in {args.file}")
            status = 1
    return status


def _similar(args: argparse.Namespace) -> int:
    emb = load(args.file)
    try:
        answer = emb.most_similar(args.word, topn=args.k, approximate=args.approximate,
                                  ef=args.ef)
    except KeyError:
        raise CliError(f"{args.word!r} has no vector in {args.file}") from None
    for word, score in answer:
        print(f"{word}\t{score:.4f}")
    return 0


# ---- helpers ---------------------------------------------------------------


def _error(message: str) -> None:
    print(f"varn: error: {message}", file=sys.stderr)


def _describe_os_error(e: OSError) -> str:
    if e.filename is not None and e.strerror:
        return f"{e.filename}: {e.strerror}"
    return str(e)


def _size(n: float) -> str:
    for unit in ("B", "KB", "MB", "GB"):
        if n < 1000 or unit == "GB":
            return f"{n:.0f} {unit}" if unit == "B" else f"{n:.1f} {unit}"
        n /= 1000
    return f"{n:.1f} GB"


def _float(x: Any) -> str:
    # The shortest text that reads back as the same float32.
    import numpy as np

    return np.format_float_positional(np.float32(x), unique=True, trim="-")


def _flatten(table: dict[str, Any], prefix: str = "") -> list[str]:
    lines = []
    for key, value in table.items():
        if isinstance(value, dict):
            lines.extend(_flatten(value, f"{prefix}{key}."))
        else:
            lines.append(f"{prefix}{key} = {value!r}")
    return lines


def _resident_bytes() -> int | None:
    """This process's resident memory (Linux), to tell what loading costs."""
    try:
        with open("/proc/self/statm", encoding="ascii") as f:
            return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")
    except (OSError, ValueError, IndexError):
        return None
