"""Profiles: the compact records held in C++, their columns, and the
analyses."""

from __future__ import annotations

import os
from collections.abc import Iterable, Mapping, Sequence
from typing import NamedTuple

import numpy as np

from . import _core
from ._errors import CalibrationError
from ._results import (
    CalibrationResult,
    CompareResult,
    CriticalPathResult,
    ListResult,
    PhaseWorkResult,
    QueryResult,
    RecordResult,
    _frame,
    _pandas,
)

_KINDS = ("exchange", "compute", "synchronization", "idle")


class TileSamples(NamedTuple):
    """The samples of one tile as read-only arrays that view the profile's own
    memory (no copy): ``step`` indexes :meth:`Profile.steps`, ``start_cycle``
    and ``end_cycle`` are the counter readings (the counter may wrap between
    them). The arrays keep the profile alive."""

    tile: int
    step: np.ndarray
    start_cycle: np.ndarray
    end_cycle: np.ndarray


def _text(raw: bytes) -> str:
    # Names are UTF-8 in valid documents; stray bytes of profiles built in
    # memory show as U+FFFD, as in the tool's output.
    return raw.decode("utf-8", errors="replace")


def _count(name: str, value: object, *, optional: bool = False, bits: int = 64) -> int | None:
    """``value`` as an unsigned integer of ``bits`` bits, the width the C++
    side takes it in; a bad one raises naming ``name``."""
    if value is None and optional:
        return None
    if isinstance(value, bool) or not isinstance(value, (int, np.integer)):
        raise TypeError(f"{name}: expected a non-negative integer, got {type(value).__name__}")
    if value < 0:
        raise ValueError(f"{name}: expected a non-negative integer, got {value}")
    if value >= 1 << bits:
        raise ValueError(f"{name}: expected at most {(1 << bits) - 1}, got {value}")
    return int(value)


def _optional_text(name: str, value: object) -> str | None:
    if value is not None and not isinstance(value, str):
        raise TypeError(f"{name}: expected a str, got {type(value).__name__}")
    return value


def _required_text(name: str, value: object) -> str:
    if not isinstance(value, str):
        raise TypeError(f"{name}: expected a str, got {type(value).__name__}")
    return value


def _counts(name: str, values: Iterable[int] | int | None, *, bits: int = 64) -> list[int]:
    if values is None:
        return []
    if isinstance(values, (int, np.integer)) and not isinstance(values, bool):
        values = [values]
    return [_count(name, v, bits=bits) for v in values]  # type: ignore[misc]


class Profile:
    """One profile, read by :func:`read` or made by :func:`synth`.

    The samples stay in C++ in the compact form (12 bytes each); analyses run
    there with the GIL released, so threads can analyse profiles at once.
    """

    def __init__(self, core: _core.Profile) -> None:
        self._core = core

    @property
    def clock_hz(self) -> int:
        """Cycles per second of the profile's clock; 0 when unknown."""
        return self._core.clock_hz

    @property
    def tile_count(self) -> int:
        """Tiles in the profile, empty ones included."""
        return self._core.tile_count

    @property
    def sample_count(self) -> int:
        """Samples of all tiles."""
        return self._core.sample_count

    def __repr__(self) -> str:
        return (
            f"<Profile: {self.tile_count} tiles, {self.sample_count} samples, "
            f"clock {self.clock_hz} Hz>"
        )

    # -- columns ---------------------------------------------------------

    def steps(self):
        """The step table as a DataFrame, one row per step (a sample's ``step``
        is its row number): kind, phase, epoch, local_index, operation,
        kernel, metadata (a list of (name, value) pairs) and
        exchange_event_cycles."""
        pandas = _pandas()
        rows = self._core._step_table()
        frame = pandas.DataFrame(
            {
                "kind": pandas.Categorical.from_codes([r[0] for r in rows], categories=list(_KINDS)),
                "phase": np.array([r[1] for r in rows], dtype=np.uint32),
                "epoch": np.array([r[2] for r in rows], dtype=np.uint32),
                "local_index": np.array([r[3] for r in rows], dtype=np.uint32),
                "operation": [_text(r[4]) for r in rows],
                "kernel": [_text(r[5]) for r in rows],
                "metadata": [[(_text(n), _text(v)) for n, v in r[6]] for r in rows],
                "exchange_event_cycles": np.array([r[7] for r in rows], dtype=np.uint32),
            }
        )
        return frame

    def metadata(self, name: str):
        """The value of metadata entry ``name`` for every step (the first
        entry of that name), missing where a step has none; aligned with
        :meth:`steps`."""
        pandas = _pandas()
        values = []
        for row in self._core._step_table():
            found = None
            for entry_name, value in row[6]:
                if _text(entry_name) == name:
                    found = _text(value)
                    break
            values.append(found)
        return pandas.Series(values, name=name, dtype="string")

    def sample_arrays(self) -> list[TileSamples]:
        """Every tile's samples as read-only numpy arrays viewing the
        profile's memory, one :class:`TileSamples` per tile in profile order:
        the reader stores each tile's samples as one block, so the views are
        per tile, and each column is a strided view of the packed
        (step, start, end) words."""
        return [TileSamples(*entry) for entry in self._core._tile_arrays()]

    def _columns(self, shared_clock: bool) -> dict[str, object]:
        """Every sample's columns, computed once in C++ (contiguous numpy
        arrays), and the step table's codes to join texts by."""
        tile_index, step, start, end, offset, length = self._core._placed(bool(shared_clock))
        physical = np.array([t[0] for t in self._core._tile_arrays()], dtype=np.uint32)
        rows = self._core._step_table()
        return {
            "tile_index": tile_index, "step": step, "start": start, "end": end,
            "offset": offset, "length": length, "physical": physical, "rows": rows,
        }

    @staticmethod
    def _codes(texts: list[str]) -> tuple[list[str], np.ndarray]:
        """Distinct texts in sorted order and each step's code into them."""
        if not texts:
            return [], np.empty(0, np.int32)
        categories, codes = np.unique(np.array(texts, dtype=object), return_inverse=True)
        return [str(c) for c in categories], codes.astype(np.int32)

    def samples(self, columns: Sequence[str] | None = None, *, shared_clock: bool = False):
        """Every sample as a DataFrame row, in tile order.

        Columns: ``tile`` (physical tile), ``tile_index``, ``step``,
        ``start_cycle``, ``end_cycle``, ``offset`` (the sample's start on the
        analyses' timeline: the initial entry span is cropped unless
        ``shared_clock``, saturating at 0), ``duration_cycles`` (the
        sample's whole length, wrap-safe, also for a sample the crop cuts:
        the analyses count only the part after the crop, so such a sample's
        ``offset + duration_cycles`` lies past its end on the timeline), and
        the step's ``kind``, ``kernel``, ``operation``, ``epoch`` and
        ``phase`` joined in. Texts are categoricals built from codes, never one Python
        string per row. ``columns`` chooses and orders them.
        """
        pandas = _pandas()
        c = self._columns(shared_clock)
        step = c["step"]
        rows = c["rows"]

        def joined(index: int, dtype) -> np.ndarray:
            per_step = np.array([r[index] for r in rows], dtype=dtype)
            return per_step[step] if len(step) else np.empty(0, dtype)

        def categorical(index: int):
            categories, codes = self._codes([_text(r[index]) for r in rows])
            return pandas.Categorical.from_codes(
                codes[step] if len(step) else np.empty(0, np.int32), categories=categories
            )

        available = {
            "tile": lambda: c["physical"][c["tile_index"]] if len(step) else np.empty(0, np.uint32),
            "tile_index": lambda: c["tile_index"],
            "step": lambda: step,
            "start_cycle": lambda: c["start"],
            "end_cycle": lambda: c["end"],
            "offset": lambda: c["offset"],
            "duration_cycles": lambda: c["length"],
            "kind": lambda: pandas.Categorical.from_codes(joined(0, np.int8), categories=list(_KINDS)),
            "kernel": lambda: categorical(5),
            "operation": lambda: categorical(4),
            "epoch": lambda: joined(2, np.uint32),
            "phase": lambda: joined(1, np.uint32),
        }
        chosen = list(available) if columns is None else list(columns)
        for name in chosen:
            if name not in available:
                raise ValueError(f"columns: no column {name!r}; columns are {', '.join(available)}")
        return pandas.DataFrame({name: available[name]() for name in chosen})

    def to_arrow(self, *, shared_clock: bool = False):
        """Every sample as a ``pyarrow.Table``, the columns of :meth:`samples`.

        Numeric columns are the arrays computed once in C++, handed to Arrow
        without a further copy; texts are dictionary columns whose indices
        are the step's codes. (Arrow needs one buffer per column, so the
        packed readings are laid out once; :meth:`sample_arrays` views them
        in place.) DuckDB and Polars query the table directly.
        """
        try:
            import pyarrow as pa
        except ImportError as error:  # pragma: no cover - depends on the environment
            raise ImportError("to_arrow needs pyarrow: pip install 'quarn-profile[arrow]'") from error
        c = self._columns(shared_clock)
        step = c["step"]
        rows = c["rows"]

        def per_step(index: int, dtype) -> np.ndarray:
            values = np.array([r[index] for r in rows], dtype=dtype)
            return values[step] if len(step) else np.empty(0, dtype)

        def dictionary(index: int):
            categories, codes = self._codes([_text(r[index]) for r in rows])
            indices = codes[step] if len(step) else np.empty(0, np.int32)
            return pa.DictionaryArray.from_arrays(pa.array(indices), pa.array(categories, pa.string()))

        kinds = per_step(0, np.int32)
        return pa.table(
            {
                "tile": pa.array(c["physical"][c["tile_index"]] if len(step) else np.empty(0, np.uint32)),
                "tile_index": pa.array(c["tile_index"]),
                "step": pa.array(step),
                "start_cycle": pa.array(c["start"]),
                "end_cycle": pa.array(c["end"]),
                "offset": pa.array(c["offset"]),
                "duration_cycles": pa.array(c["length"]),
                "kind": pa.DictionaryArray.from_arrays(pa.array(kinds), pa.array(list(_KINDS))),
                "kernel": dictionary(5),
                "operation": dictionary(4),
                "epoch": pa.array(per_step(2, np.uint32)),
                "phase": pa.array(per_step(1, np.uint32)),
            }
        )

    # -- analyses --------------------------------------------------------

    def query(
        self,
        *,
        kind: str | None = None,
        kernel: str | None = None,
        operation: str | None = None,
        tiles: Iterable[int] | int | None = None,
        phases: Iterable[int] | int | None = None,
        metadata: Mapping[str, str | None] | Iterable[str] | None = None,
        group_by: str = "kernel",
        metadata_key: str | None = None,
        sort_by: str = "phase-cycles",
        limit: int | None = None,
        sample_limit: int = 0,
        at_offset: int | None = None,
        shared_clock: bool = False,
    ) -> QueryResult:
        """Filter, group and summarise the samples, as ``quarn-profile query``.

        ``kind``, ``kernel`` (exact), ``operation`` (contained), ``tiles``,
        ``phases`` and ``metadata`` (names, or a mapping of name to value or
        ``None`` for any value) filter; ``group_by`` is kind, kernel,
        operation, phase, tile or metadata (with ``metadata_key``);
        ``sort_by`` is phase-cycles, work-cycles, maximum-cycles, samples,
        name or execution. Raises ValueError or TypeError naming a bad
        argument.
        """
        if metadata is None:
            filters: list[tuple[str, str | None]] = []
        elif isinstance(metadata, Mapping):
            filters = [(str(k), None if v is None else str(v)) for k, v in metadata.items()]
        elif isinstance(metadata, str):
            filters = [(metadata, None)]
        else:
            filters = [(str(k), None) for k in metadata]
        return QueryResult(
            self._core.query(
                _optional_text("kind", kind),
                _optional_text("kernel", kernel),
                _optional_text("operation", operation),
                _counts("tiles", tiles, bits=32),
                _counts("phases", phases, bits=32),
                filters,
                _required_text("group_by", group_by),
                _optional_text("metadata_key", metadata_key),
                _required_text("sort_by", sort_by),
                _count("limit", limit, optional=True),
                _count("sample_limit", sample_limit),
                _count("at_offset", at_offset, optional=True),
                bool(shared_clock),
            )
        )

    def exchange_boundaries(self) -> ListResult:
        """Every exchange barrier, as ``quarn-profile boundaries``."""
        return ListResult(self._core.exchange_boundaries())

    def exchange_activity_summary(self) -> RecordResult:
        """How the exchanges used their scheduled time, as
        ``quarn-profile exchange-summary``."""
        return RecordResult(self._core.exchange_activity_summary())

    def critical_path(self, *, shared_clock: bool = False, arrivals: bool = False) -> CriticalPathResult:
        """Why the barriers wait, as ``quarn-profile critical-path``: delay
        costs per kernel, the critical path, what-if savings and stragglers;
        ``arrivals`` adds every tile's arrival and lateness at every barrier."""
        return CriticalPathResult(self._core.critical_path(bool(shared_clock), bool(arrivals)))

    def phase_work(self, shared_clock: bool = False) -> PhaseWorkResult:
        """The compute work of every phase, as ``quarn-profile phases``."""
        return PhaseWorkResult(self._core.phase_work(bool(shared_clock)))


def read(source: str | os.PathLike[str] | bytes | bytearray | memoryview) -> Profile:
    """Reads a profile document: a path, or the document's bytes. Compressed
    documents (gzip, zstd) are read as the tool reads them. Raises
    :class:`ProfileError` with the tool's message when it is refused."""
    if isinstance(source, (bytes, bytearray, memoryview)):
        return Profile(_core.parse(bytes(source)))
    if isinstance(source, (str, os.PathLike)):
        return Profile(_core.read_file(os.fspath(source)))
    raise TypeError(f"source: expected a path or bytes, got {type(source).__name__}")


def synth(
    *, seed: int = 1, tiles: int = 1472, samples: int = 100_000, clock_hz: int = 1_330_000_000
) -> Profile:
    """A synthetic profile, as ``quarn-profile synth`` makes it."""
    if _count("tiles", tiles, bits=32) == 0:
        raise ValueError("tiles: a profile needs at least one tile")
    return Profile(
        _core.synth(_count("seed", seed), _count("tiles", tiles, bits=32), _count("samples", samples),
                    _count("clock_hz", clock_hz))
    )


def calibrate(profiles: Iterable[Profile], *, target: str, build_id: str) -> CalibrationResult:
    """Cycles per kernel and configuration over the profiles of one build, as
    ``quarn-profile calibrate``. Raises :class:`CalibrationError` with the
    operation's fixed text when it refuses."""
    cores = []
    for index, profile in enumerate(profiles):
        if not isinstance(profile, Profile):
            raise TypeError(f"profiles[{index}]: expected a Profile, got {type(profile).__name__}")
        cores.append(profile._core)
    document, error = _core.calibrate(
        cores, _required_text("target", target), _required_text("build_id", build_id)
    )
    if error is not None:
        raise CalibrationError(error)
    return CalibrationResult(document)


def compare(
    base: Profile,
    candidate: Profile,
    *,
    group_by: str = "kernel",
    metadata_key: str | None = None,
    alpha: float = 0.01,
    threshold: float = 0.02,
    shared_clock: bool = False,
) -> CompareResult:
    """What changed from ``base`` to ``candidate``, as ``quarn-profile diff``:
    a group is significantly slower or faster when the rank test's p-value is
    below ``alpha`` and its median moved by more than ``threshold`` (a
    fraction: 0.02 is 2 %)."""
    for name, value in (("base", base), ("candidate", candidate)):
        if not isinstance(value, Profile):
            raise TypeError(f"{name}: expected a Profile, got {type(value).__name__}")
    for name, value in (("alpha", alpha), ("threshold", threshold)):
        if isinstance(value, bool) or not isinstance(value, (int, float)):
            raise TypeError(f"{name}: expected a number, got {type(value).__name__}")
    return CompareResult(
        _core.compare(
            base._core, candidate._core, _required_text("group_by", group_by),
            _optional_text("metadata_key", metadata_key), float(alpha), float(threshold),
            bool(shared_clock),
        )
    )
