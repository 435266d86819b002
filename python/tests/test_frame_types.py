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


def _pairs():
    """Pairs of runs of many shapes: hand-made ones against each other, and
    synthetic ones against a candidate run of the same program."""
    made = [qp.read(DATA / name) for name in HAND_MADE]
    for base, candidate in zip(made, made[1:] + made[:1]):
        yield base, candidate
    for seed, tiles, samples in [(1, 8, 3000), (5, 3, 400), (9, 16, 6000)]:
        profile = qp.synth(seed=seed, tiles=tiles, samples=samples)
        yield profile, profile
        yield profile, qp.synth(seed=seed + 1, tiles=tiles, samples=samples)


def test_a_column_keeps_its_dtype_in_every_run():
    dtypes: dict[tuple[str, str], set[str]] = defaultdict(set)
    for base, candidate in _pairs():
        for frame_name, frame in _frames(base, candidate):
            for column in frame.columns:
                dtypes[(frame_name, column)].add(str(frame[column].dtype))
    varying = {key: found for key, found in dtypes.items() if len(found) > 1}
    assert not varying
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


def test_doubles_json_cannot_carry_are_floats():
    from quarn_profile._results import Result

    result = Result(('{"a": [{"x": "inf"}, {"x": 2}], "b": "inf"}\n', '{"a": [{"x": "double"}], "b": "text"}'))
    assert result.data["a"][0]["x"] == math.inf and isinstance(result.data["a"][1]["x"], float)
    assert result.data["b"] == "inf"
    assert result.to_json() == '{"a": [{"x": "inf"}, {"x": 2}], "b": "inf"}\n'
