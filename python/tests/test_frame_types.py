"""Result frames and attributes are typed by each field's type, not by the
values one run happens to hold: the document writes a whole double as `30`
and leaves absent values untyped, yet two runs of one program must give a
column the same dtype."""

from __future__ import annotations

import json
import math
from collections import defaultdict

import pandas as pd

import quarn_profile as qp
from conftest import DATA

HAND_MADE = ["wrap_epochs.json", "three_tiles.json", "overlap.json", "clock_6.json", "critical_path.json"]


def _frames(base: qp.Profile, candidate: qp.Profile):
    """Every frame the package offers, by a name that says where it comes
    from."""
    query = base.query(sample_limit=3)
    yield "query.groups", query.groups
    yield "query.samples", query.samples
    yield "query_by_tile.groups", base.query(group_by="tile").groups
    yield "boundaries", base.exchange_boundaries().to_pandas()
    yield "exchange_summary", base.exchange_activity_summary().to_pandas()
    phases = base.phase_work()
    yield "phases", phases.phases
    yield "phases.kernels", phases.kernels
    path = base.critical_path(arrivals=True)
    for name in ("categories", "barriers", "tiles", "arrivals"):
        yield f"critical_path.{name}", getattr(path, name)
    comparison = qp.compare(base, candidate)
    for name in ("groups", "supersteps", "contributions"):
        yield f"compare.{name}", getattr(comparison, name)
    old = qp.calibrate([base], target="t", build_id="b")
    same_clock = candidate.clock_hz == base.clock_hz
    new = qp.calibrate([base, candidate] if same_clock else [base, base], target="t", build_id="b")
    yield "calibrate", new.measurements
    yield "calibrate_diff", qp.compare_calibrations(old, new).keys
    yield "query_matching_nothing.groups", base.query(kernel="no such kernel").groups


def _pairs():
    """Pairs of runs of many shapes: hand-made ones against each other, and
    synthetic ones against a candidate run of the same program."""
    made = [qp.read(DATA / name) for name in HAND_MADE]
    for base, candidate in zip(made, made[1:] + made[:1]):
        yield base, candidate
    # Lists left empty: no tiles at all, and one tile that meets no barrier.
    empty = qp.read(b'{"clock_hz": 0, "tiles": []}')
    lone = qp.read(
        b'{"clock_hz": 1000, "steps": [{"kind": "compute", "kernel": "k", "phase": 1}],'
        b' "tiles": [{"physical_tile": 3, "samples": [[0, 0, 30]]}]}'
    )
    yield empty, empty
    yield lone, empty
    for seed, tiles, samples in [(1, 8, 3000), (5, 3, 400), (9, 16, 6000)]:
        profile = qp.synth(seed=seed, tiles=tiles, samples=samples)
        yield profile, profile
        yield profile, qp.synth(seed=seed + 1, tiles=tiles, samples=samples)


def test_a_column_keeps_its_dtype_in_every_run():
    dtypes: dict[tuple[str, str], set[str]] = defaultdict(set)
    columns: dict[str, set[tuple[str, ...]]] = defaultdict(set)
    for base, candidate in _pairs():
        for frame_name, frame in _frames(base, candidate):
            # Dimension columns are named by the data.
            columns[frame_name].add(tuple(c for c in frame.columns if not c.startswith("dim.")))
            for column in frame.columns:
                dtypes[(frame_name, column)].add(str(frame[column].dtype))
    varying = {key: found for key, found in dtypes.items() if len(found) > 1}
    assert not varying
    # An empty list's frame has the columns of a full one, in their order.
    assert {name: len(found) for name, found in columns.items() if len(found) > 1} == {}
    # Figures are typed: only nested values (dicts and lists) are objects.
    objects = {column for (_, column), found in dtypes.items() if found == {"object"}}
    assert objects == {"dimensions", "metadata", "delay_costs"}


def test_whole_and_absent_doubles_are_floats():
    # Spans of whole milliseconds, no useful-work annotations: every double
    # of the query is whole or absent.
    document = {
        "clock_hz": 1000,
        "steps": [{"kind": "compute", "kernel": "k", "phase": 1}],
        "tiles": [
            {"physical_tile": 0, "samples": [[0, 0, 30]]},
            {"physical_tile": 1, "samples": [[0, 0, 10]]},
        ],
    }
    profile = qp.read(json.dumps(document).encode())
    result = profile.query()
    assert '"profile_span_ms": 30,' in result.to_json()
    assert isinstance(result.profile_span_ms, float) and result.profile_span_ms == 30.0
    groups = result.groups
    for column, dtype in [("phase_ms", "Float64"), ("phase_cycles", "UInt64"), ("useful_utilization", "Float64")]:
        assert str(groups[column].dtype) == dtype, column
    assert groups["useful_utilization"].isna().all()
    assert groups["phase_ms"].tolist() == [30.0]
    # A document alone, without the kinds, is typed by its values as before.
    alone = qp.QueryResult(result.to_json())
    assert alone.profile_span_ms == 30 and str(alone.groups["phase_ms"].dtype) == "UInt64"


def test_doubles_json_cannot_carry_are_floats_and_nan_is_not_missing():
    from quarn_profile._results import ListResult

    document = '[{"x": "inf"}, {"x": 2}, {"x": "nan"}, {"x": null}]\n'
    result = ListResult((document, '[{"x": "double"}]'))
    assert result.data[0]["x"] == math.inf and isinstance(result.data[1]["x"], float)
    assert result.to_json() == document
    column = result.to_pandas()["x"]
    assert str(column.dtype) == "Float64"
    assert column.isna().tolist() == [False, False, False, True]
    assert math.isnan(column.array[2]) and column.array[0] == math.inf
    # A text field keeps the same texts.
    assert ListResult(('[{"x": "inf"}]\n', '[{"x": "text"}]')).data[0]["x"] == "inf"
