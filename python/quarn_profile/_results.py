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


def _column(pandas, values: list[Any]):
    """A pandas array for one field's values, by the JSON types they hold:
    integers as nullable integers, numbers as nullable floats, texts as
    nullable strings, absent values as missing, nested values as objects."""
    present = [v for v in values if v is not None]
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


def _frame(rows: list[dict[str, Any]]):
    """A DataFrame of JSON records, columns named and ordered as the fields
    are; absent values are missing values, never NaN in an integer column or
    a sentinel."""
    pandas = _pandas()
    names: list[str] = []
    for row in rows:
        for name in row:
            if name not in names:
                names.append(name)
    return pandas.DataFrame(
        {name: _column(pandas, [row.get(name) for row in rows]) for name in names},
        index=pandas.RangeIndex(len(rows)),
    )


def _keyed_frame(records: list[dict[str, Any]]):
    """A frame of records that each carry a calibration ``key``: the key as
    ``kernel`` and ``dimensions`` (a dict) columns, then the record's other
    fields, then every dimension name seen as a ``dim.NAME`` column."""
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
    return _frame(rows)


class Result:
    """An analysis result: ``to_json()`` is exactly the tool's ``--format json``
    document; ``data`` the parsed document."""

    def __init__(self, document: str) -> None:
        self._document = document
        self.data = json.loads(document)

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

    def __init__(self, document: str) -> None:
        super().__init__(document)
        for name, value in self.data.items():
            if name not in ("groups", "samples"):
                setattr(self, name, value)

    @property
    def groups(self):
        """One row per group, in the query's order."""
        return _frame(self.data["groups"])

    @property
    def samples(self):
        """The listed samples, longest first."""
        return _frame(self.data["samples"])


class ListResult(Result):
    """A result that is one list of records (``exchange_boundaries``)."""

    def to_pandas(self):
        """The records as a DataFrame."""
        return _frame(self.data)

    def __len__(self) -> int:
        return len(self.data)


class RecordResult(Result):
    """A result that is one record (``exchange_activity_summary``): its fields
    are attributes."""

    def __init__(self, document: str) -> None:
        super().__init__(document)
        for name, value in self.data.items():
            setattr(self, name, value)

    def to_pandas(self):
        """The record as a one-row DataFrame."""
        return _frame([self.data])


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

    @property
    def phases(self):
        rows = []
        for phase in self.data:
            row = {k: v for k, v in phase.items() if k not in ("kernels", "late_tile_kernels", "exchange")}
            exchange = phase["exchange"] or {}
            for name in (
                "first_entry", "last_entry", "last_exit", "last_arriving_tile",
                "arrival_spread_cycles", "after_last_arrival_cycles", "scheduled_event_cycles",
            ):
                row["exchange." + name] = exchange.get(name)
            rows.append(row)
        return _frame(rows)

    @property
    def kernels(self):
        rows = []
        for phase in self.data:
            for kernel in phase["kernels"]:
                rows.append(
                    {"epoch": phase["epoch"], "next_exchange_phase": phase["next_exchange_phase"], **kernel}
                )
        return _frame(rows)


class CalibrationResult(Result):
    """The calibration database: ``schema_version``, ``target``, ``build_id``
    and ``clock_hz`` as attributes; ``measurements`` as a DataFrame with the
    dimensions both as a dict column and flattened into ``dim.NAME`` columns."""

    def __init__(self, document: str) -> None:
        super().__init__(document)
        for name, value in self.data.items():
            if name != "measurements":
                setattr(self, name, value)

    def to_pandas(self):
        return self.measurements

    @property
    def measurements(self):
        return _keyed_frame(self.data["measurements"])


class CompareResult(Result):
    """The comparison of two runs, as ``quarn-profile diff --format json``.

    The whole run's figures (``span_cycles``, ``compute_work_cycles``,
    ``exchange_cycles``, ``barrier_wait_cycles``, ``span_ms`` or None) are
    attributes, each a dict of base, candidate, absolute and relative; so are
    the clocks and tile counts. ``groups`` and ``supersteps`` are DataFrames
    with each figure flattened into ``FIGURE.base``, ``FIGURE.candidate``,
    ``FIGURE.absolute`` and ``FIGURE.relative`` columns; ``contributions``
    lists what moved the span most."""

    def __init__(self, document: str) -> None:
        super().__init__(document)
        for name, value in self.data.items():
            if name not in ("groups", "supersteps", "contributions"):
                setattr(self, name, value)

    @staticmethod
    def _flat(records: list[dict[str, Any]]) -> list[dict[str, Any]]:
        rows = []
        for record in records:
            row: dict[str, Any] = {}
            for name, value in record.items():
                if isinstance(value, dict) and "base" in value:
                    for part, figure in value.items():
                        row[f"{name}.{part}"] = figure
                else:
                    row[name] = value
            rows.append(row)
        return rows

    @property
    def groups(self):
        return _frame(self._flat(self.data["groups"]))

    @property
    def supersteps(self):
        return _frame(self._flat(self.data["supersteps"]))

    @property
    def contributions(self):
        return _frame(self.data["contributions"])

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

    def __init__(self, document: str) -> None:
        super().__init__(document)
        self.run = self.data["run"]

    def to_pandas(self):
        return self.categories

    @property
    def categories(self):
        return _frame(self.data["categories"])

    @property
    def barriers(self):
        return _frame(self.data["barriers"])

    @property
    def tiles(self):
        return _frame(self.data["tiles"])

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
        return _frame(rows)
