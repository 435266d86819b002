"""Result objects: the tool's JSON document, its scalar fields as attributes
and its lists as pandas DataFrames."""

from __future__ import annotations

import json
from typing import Any

import numpy as np


def _pandas():
    try:
        import pandas
    except ImportError as error:  # pragma: no cover - depends on the environment
        raise ImportError(
            "this needs pandas: pip install 'quarn-profile[pandas]'"
        ) from error
    return pandas


# The pandas type of a column of each field kind, for columns whose values
# are all absent.
_ABSENT_DTYPES = {"double": "Float64", "integer": "UInt64", "text": "string", "bool": "boolean"}


def _column(pandas, values: list[Any], kind: str | None = None):
    """A pandas array for one field's values: by the field's kind when the
    document says it (a double field is ``Float64`` even when every value is
    whole, and a field whose values are all absent takes its kind's type),
    otherwise by the JSON types the values hold: integers as nullable
    integers, numbers as nullable floats, texts as nullable strings, absent
    values as missing, nested values as objects."""
    present = [v for v in values if v is not None]
    if not present and kind in _ABSENT_DTYPES:
        return pandas.array(values, dtype=_ABSENT_DTYPES[kind])
    if kind == "double" and all(isinstance(v, (int, float)) and not isinstance(v, bool) for v in present):
        # Built from values and mask, so that a NaN the analysis computed
        # stays a value, apart from an absent one.
        missing = np.array([v is None for v in values], dtype=bool)
        floats = np.array([0.0 if v is None else float(v) for v in values], dtype=np.float64)
        return pandas.arrays.FloatingArray(floats, missing)
    if present and all(isinstance(v, bool) for v in present):
        return pandas.array(values, dtype="boolean")
    if present and all(isinstance(v, int) and not isinstance(v, bool) for v in present):
        return pandas.array(values, dtype="UInt64" if min(present) >= 0 else "Int64")
    if present and all(isinstance(v, (int, float)) and not isinstance(v, bool) for v in present):
        return pandas.array([None if v is None else float(v) for v in values], dtype="Float64")
    if present and all(isinstance(v, str) for v in present):
        return pandas.array(values, dtype="string")
    column = np.empty(len(values), dtype=object)
    column[:] = values
    return column


def _frame(rows: list[dict[str, Any]], kinds: dict[str, Any] | None = None):
    """A DataFrame of JSON records, columns named and ordered as the fields
    are, typed by ``kinds`` (field name to kind, see :func:`_column`) where
    given; absent values are missing values, never NaN in an integer column or
    a sentinel."""
    pandas = _pandas()
    kinds = kinds or {}
    names: list[str] = []
    for row in rows:
        for name in row:
            if name not in names:
                names.append(name)
    if not rows:
        # No record to name them: the fields the description lists.
        names = list(kinds)
    return pandas.DataFrame(
        {
            name: _column(pandas, [row.get(name) for row in rows], _leaf(kinds.get(name)))
            for name in names
        },
        index=pandas.RangeIndex(len(rows)),
    )


def _leaf(kind: Any) -> str | None:
    return kind if isinstance(kind, str) else None


def _record_kinds(kinds: Any, *path: str) -> dict[str, Any]:
    """The kinds of the records of the list at ``path`` in a description of
    a document's fields (the list itself when ``path`` is empty); empty when
    the description does not say."""
    for name in path:
        kinds = kinds.get(name) if isinstance(kinds, dict) else None
    if isinstance(kinds, list) and kinds and isinstance(kinds[0], dict):
        return kinds[0]
    return {}


def _doubles(kinds: Any) -> Any:
    """The part of a description of a document's fields that leads to double
    fields, or None when none does."""
    if kinds == "double":
        return kinds
    if isinstance(kinds, dict):
        kept = {name: part for name, kind in kinds.items() if (part := _doubles(kind)) is not None}
        return kept or None
    if isinstance(kinds, list) and kinds:
        part = _doubles(kinds[0])
        return None if part is None else [part]
    return None


def _typed(value: Any, doubles: Any) -> Any:
    """``value`` with every double field a float, along ``doubles`` (see
    :func:`_doubles`): the document writes a whole double as an integer
    (``30``) and one JSON cannot carry as a text (``"inf"``, ``"-inf"``,
    ``"nan"``)."""
    if doubles == "double":
        if isinstance(value, int) and not isinstance(value, bool):
            return float(value)
        if value in ("inf", "-inf", "nan"):
            return float(value)
        return value
    if isinstance(doubles, dict) and isinstance(value, dict):
        for name, part in doubles.items():
            if name in value:
                value[name] = _typed(value[name], part)
    elif isinstance(doubles, list) and isinstance(value, list):
        for index, element in enumerate(value):
            value[index] = _typed(element, doubles[0])
    return value


def _keyed_frame(records: list[dict[str, Any]], kinds: dict[str, Any] | None = None):
    """A frame of records that each carry a calibration ``key``: the key as
    ``kernel`` and ``dimensions`` (a dict) columns, then the record's other
    fields, then every dimension name seen as a ``dim.NAME`` column; typed by
    ``kinds``, the records' kinds, where given."""
    kinds = kinds or {}
    key_kinds = kinds.get("key") if isinstance(kinds.get("key"), dict) else {}
    dimension_kinds = key_kinds.get("dimensions")
    dimension_kinds = dimension_kinds if isinstance(dimension_kinds, dict) else {}
    rows = []
    names: list[str] = []
    for record in records:
        key = record["key"]
        row = {"kernel": key["kernel"], "dimensions": dict(key["dimensions"])}
        row.update({k: v for k, v in record.items() if k != "key"})
        names.extend(n for n in key["dimensions"] if n not in names)
        rows.append(row)
    for row in rows:
        for name in names:
            row["dim." + name] = row["dimensions"].get(name)
    columns = {"kernel": key_kinds.get("kernel"), "dimensions": key_kinds.get("dimensions")}
    columns.update({k: v for k, v in kinds.items() if k != "key"})
    columns.update({"dim." + name: dimension_kinds.get(name) for name in names})
    return _frame(rows, columns)


class Result:
    """An analysis result: ``to_json()`` is exactly the tool's ``--format json``
    document; ``data`` the parsed document, every double field a float (the
    document writes a whole one as ``30`` and one JSON cannot carry as
    ``"inf"``, ``"-inf"`` or ``"nan"``)."""

    def __init__(self, document: str | tuple[str, str]) -> None:
        # The package's calls hand over the document with the kind of each of
        # its fields; a document alone is typed by its values.
        text, kinds = (document, None) if isinstance(document, str) else document
        self._document = text
        self._kinds = json.loads(kinds) if kinds else None
        self.data = _typed(json.loads(text), _doubles(self._kinds))

    def to_json(self) -> str:
        """The document the tool writes with ``--format json``, byte for byte."""
        return self._document

    def __repr__(self) -> str:
        return f"<{type(self).__name__}>"


class QueryResult(Result):
    """The result of :meth:`Profile.query`.

    Scalar fields (``clock_hz``, ``tile_count``, ``sample_count``,
    ``matched_sample_count``, ``profile_span_cycles``, ``profile_span_ms``,
    ``at_offset``) are attributes; ``groups`` and ``samples`` are DataFrames
    whose columns are the document's field names.
    """

    def __init__(self, document: str | tuple[str, str]) -> None:
        super().__init__(document)
        for name, value in self.data.items():
            if name not in ("groups", "samples"):
                setattr(self, name, value)

    @property
    def groups(self):
        """One row per group, in the query's order."""
        return _frame(self.data["groups"], _record_kinds(self._kinds, "groups"))

    @property
    def samples(self):
        """The listed samples, longest first."""
        return _frame(self.data["samples"], _record_kinds(self._kinds, "samples"))


class ListResult(Result):
    """A result that is one list of records (``exchange_boundaries``)."""

    def to_pandas(self):
        """The records as a DataFrame."""
        return _frame(self.data, _record_kinds(self._kinds))

    def __len__(self) -> int:
        return len(self.data)


class RecordResult(Result):
    """A result that is one record (``exchange_activity_summary``): its fields
    are attributes."""

    def __init__(self, document: str | tuple[str, str]) -> None:
        super().__init__(document)
        for name, value in self.data.items():
            setattr(self, name, value)

    def to_pandas(self):
        """The record as a one-row DataFrame."""
        return _frame([self.data], self._kinds if isinstance(self._kinds, dict) else None)


class PhaseWorkResult(Result):
    """The result of :meth:`Profile.phase_work`: ``phases`` (one row per
    phase, the closing barrier's fields as ``exchange.*`` columns) and
    ``kernels`` (one row per kernel of a phase, keyed by ``epoch`` and
    ``next_exchange_phase``)."""

    def to_pandas(self):
        """The phases frame."""
        return self.phases

    def __len__(self) -> int:
        return len(self.data)

    # The closing barrier's fields a phase row carries, as ``exchange.NAME``.
    _EXCHANGE_FIELDS = (
        "first_entry", "last_entry", "last_exit", "last_arriving_tile",
        "arrival_spread_cycles", "after_last_arrival_cycles", "scheduled_event_cycles",
    )

    @property
    def phases(self):
        left_out = ("kernels", "late_tile_kernels", "exchange")
        rows = []
        for phase in self.data:
            row = {k: v for k, v in phase.items() if k not in left_out}
            exchange = phase["exchange"] or {}
            for name in self._EXCHANGE_FIELDS:
                row["exchange." + name] = exchange.get(name)
            rows.append(row)
        phase_kinds = _record_kinds(self._kinds)
        exchange_kinds = phase_kinds.get("exchange")
        exchange_kinds = exchange_kinds if isinstance(exchange_kinds, dict) else {}
        kinds = {k: v for k, v in phase_kinds.items() if k not in left_out}
        kinds.update({"exchange." + name: exchange_kinds.get(name) for name in self._EXCHANGE_FIELDS})
        return _frame(rows, kinds)

    @property
    def kernels(self):
        rows = []
        for phase in self.data:
            for kernel in phase["kernels"]:
                rows.append(
                    {"epoch": phase["epoch"], "next_exchange_phase": phase["next_exchange_phase"], **kernel}
                )
        phase_kinds = _record_kinds(self._kinds)
        kinds = {name: phase_kinds.get(name) for name in ("epoch", "next_exchange_phase")}
        kinds.update(_record_kinds(phase_kinds, "kernels"))
        return _frame(rows, kinds)


class CalibrationResult(Result):
    """The calibration database: ``schema_version``, ``target``, ``build_id``
    and ``clock_hz`` as attributes; ``measurements`` as a DataFrame with the
    dimensions both as a dict column and flattened into ``dim.NAME`` columns."""

    def __init__(self, document: str | tuple[str, str]) -> None:
        super().__init__(document)
        for name, value in self.data.items():
            if name != "measurements":
                setattr(self, name, value)

    def to_pandas(self):
        return self.measurements

    @property
    def measurements(self):
        return _keyed_frame(self.data["measurements"], _record_kinds(self._kinds, "measurements"))


class CompareResult(Result):
    """The comparison of two runs, as ``quarn-profile diff --format json``.

    The whole run's figures (``span_cycles``, ``compute_work_cycles``,
    ``exchange_cycles``, ``barrier_wait_cycles``, ``span_ms`` or None) are
    attributes, each a dict of base, candidate, absolute and relative; so are
    the clocks and tile counts. ``groups`` and ``supersteps`` are DataFrames
    with each figure flattened into ``FIGURE.base``, ``FIGURE.candidate``,
    ``FIGURE.absolute`` and ``FIGURE.relative`` columns; ``contributions``
    lists what moved the span most."""

    def __init__(self, document: str | tuple[str, str]) -> None:
        super().__init__(document)
        for name, value in self.data.items():
            if name not in ("groups", "supersteps", "contributions"):
                setattr(self, name, value)

    def _flat(self, name: str) -> tuple[list[dict[str, Any]], dict[str, Any]]:
        """The records of list ``name`` with each figure flattened into
        ``FIGURE.PART`` columns (an absent figure into missing values), and
        the kinds of those columns."""
        kinds = _record_kinds(self._kinds, name)
        figures = {field: kind for field, kind in kinds.items() if isinstance(kind, dict) and "base" in kind}
        rows = []
        for record in self.data[name]:
            row: dict[str, Any] = {}
            for field, value in record.items():
                parts = figures.get(field)
                if parts is None and isinstance(value, dict) and "base" in value:
                    parts = value
                if parts is not None:
                    for part in parts:
                        row[f"{field}.{part}"] = None if value is None else value.get(part)
                else:
                    row[field] = value
            rows.append(row)
        columns: dict[str, Any] = {}
        for field, kind in kinds.items():
            if field in figures:
                columns.update({f"{field}.{part}": figure for part, figure in kind.items()})
            else:
                columns[field] = kind
        return rows, columns

    @property
    def groups(self):
        return _frame(*self._flat("groups"))

    @property
    def supersteps(self):
        return _frame(*self._flat("supersteps"))

    @property
    def contributions(self):
        return _frame(self.data["contributions"], _record_kinds(self._kinds, "contributions"))

    def to_pandas(self):
        return self.groups


class CriticalPathResult(Result):
    """Why the barriers wait, as ``quarn-profile critical-path --format json``
    (with ``--arrivals`` when asked): ``run`` (a dict of the whole run's
    figures) as an attribute; ``categories`` (delay cost, critical-path cycles,
    imbalance and what-if saving per kernel, exchange and other), ``barriers``
    (one row per barrier; its delay costs as a list column), ``tiles``
    (straggler figures) and, when asked for, ``arrivals`` (one row per tile
    and barrier) as DataFrames."""

    def __init__(self, document: str | tuple[str, str]) -> None:
        super().__init__(document)
        self.run = self.data["run"]

    def to_pandas(self):
        return self.categories

    @property
    def categories(self):
        return _frame(self.data["categories"], _record_kinds(self._kinds, "categories"))

    @property
    def barriers(self):
        return _frame(self.data["barriers"], _record_kinds(self._kinds, "barriers"))

    @property
    def tiles(self):
        return _frame(self.data["tiles"], _record_kinds(self._kinds, "tiles"))

    @property
    def arrivals(self):
        """One row per tile and barrier: ``barrier`` (its row in
        ``barriers``), ``tile`` (its row in ``tiles``), ``arrival`` and
        ``lateness_cycles``. Raises ValueError when the result was asked for
        without arrivals."""
        table = self.data.get("arrivals")
        if table is None:
            raise ValueError("arrivals: ask for them with critical_path(arrivals=True)")
        rows = []
        begins = table["row_begin"]
        for barrier in range(len(begins) - 1):
            for entry in table["entries"][begins[barrier]:begins[barrier + 1]]:
                rows.append({"barrier": barrier, **entry})
        return _frame(rows, {"barrier": "integer", **_record_kinds(self._kinds, "arrivals", "entries")})
