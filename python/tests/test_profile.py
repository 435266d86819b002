"""Profiles in Python: reading and its errors, columns, argument checks,
zero-copy views and their lifetime, and threads."""

from __future__ import annotations

import gc
import gzip
import threading
import tracemalloc

import numpy as np
import pandas as pd
import pytest

import quarn_profile as qp

from conftest import DATA


def test_reading_paths_bytes_and_compressed_documents():
    path = DATA / "wrap_epochs.json"
    from_path = qp.read(path)
    from_bytes = qp.read(path.read_bytes())
    from_gzip = qp.read(gzip.compress(path.read_bytes()))
    for profile in (from_path, from_bytes, from_gzip):
        assert (profile.clock_hz, profile.tile_count, profile.sample_count) == (1_000_000_000, 2, 3)
        assert profile.exchange_boundaries().to_json() == from_path.exchange_boundaries().to_json()


@pytest.mark.parametrize(
    "document, pointer, line, column, message",
    [
        (b'{"clock_hz": 1}', "", 1, 1, 'missing required member "tiles"'),
        (b'{"clock_hz": -1, "tiles": []}', "/clock_hz", 1, 14, "expected an unsigned 64-bit integer"),
        (b"\x1f\x8b\x08\x00", "", None, None, "gzip stream ends early"),
    ],
)
def test_refused_documents_carry_the_tools_message_and_place(document, pointer, line, column, message):
    with pytest.raises(qp.ProfileError) as caught:
        qp.read(document)
    error = caught.value
    assert isinstance(error, ValueError)
    assert message in str(error)
    assert (error.pointer, error.line, error.column) == (pointer, line, column)


def test_an_unreadable_file_is_a_profile_error_without_a_place(tmp_path):
    with pytest.raises(qp.ProfileError) as caught:
        qp.read(tmp_path / "missing.json")
    assert caught.value.line is None
    assert "missing.json" in str(caught.value)


@pytest.mark.parametrize(
    "keywords, error, fragment",
    [
        ({"group_by": "colour"}, ValueError, "group_by: expected kind, kernel"),
        ({"sort_by": "size"}, ValueError, "sort_by: expected phase-cycles"),
        ({"kind": "Compute"}, ValueError, "kind: expected exchange"),
        ({"limit": -1}, ValueError, "limit: expected a non-negative integer, got -1"),
        ({"limit": 1.5}, TypeError, "limit: expected a non-negative integer, got float"),
        ({"sample_limit": "3"}, TypeError, "sample_limit"),
        ({"tiles": [1, -2]}, ValueError, "tiles"),
        ({"kernel": 3}, TypeError, "kernel: expected a str"),
        ({"group_by": "metadata"}, ValueError, "metadata_key: group_by='metadata' needs"),
        ({"metadata_key": "rows"}, ValueError, "metadata_key: is used only with"),
        ({"no_such_option": 1}, TypeError, "no_such_option"),
        ({"tiles": [2**40]}, ValueError, "tiles: expected at most 4294967295, got 1099511627776"),
        ({"limit": 2**64}, ValueError, "limit: expected at most 18446744073709551615"),
        ({"at_offset": 2**64}, ValueError, "at_offset: expected at most"),
        ({"group_by": None}, TypeError, "group_by: expected a str, got NoneType"),
    ],
)
def test_bad_arguments_are_named(keywords, error, fragment):
    profile = qp.read(DATA / "overlap.json")
    with pytest.raises(error, match=fragment):
        profile.query(**keywords)


def test_sample_frame_joins_the_steps_and_places_samples_as_the_query_does():
    profile = qp.synth(seed=3, tiles=6, samples=2000)
    frame = profile.samples()
    assert len(frame) == profile.sample_count
    assert list(frame.columns) == [
        "tile", "tile_index", "step", "start_cycle", "end_cycle", "offset", "duration_cycles",
        "kind", "kernel", "operation", "epoch", "phase",
    ]
    for name in ("kind", "kernel", "operation"):
        assert isinstance(frame[name].dtype, pd.CategoricalDtype)
    steps = profile.steps()
    assert (frame["kernel"].astype(str).to_numpy() == steps["kernel"].to_numpy()[frame["step"]]).all()
    listed = profile.query(sample_limit=20).samples
    for sample in listed.itertuples():
        row = frame[(frame["tile"] == sample.physical_tile) & (frame["offset"] == sample.offset)]
        assert (row["duration_cycles"] == sample.duration).any()
    assert list(profile.samples(["offset", "tile"]).columns) == ["offset", "tile"]
    with pytest.raises(ValueError, match="columns: no column 'x'"):
        profile.samples(["x"])
    rows = profile.metadata("rows")
    assert len(rows) == len(steps) and rows.isna().any() and (rows.dropna() != "").all()


def test_sample_arrays_view_the_profiles_memory_and_keep_it_alive():
    profile = qp.synth(seed=5, tiles=16, samples=1_000_000)
    tracemalloc.start()
    before = tracemalloc.get_traced_memory()[0]
    arrays = profile.sample_arrays()
    grown = tracemalloc.get_traced_memory()[0] - before
    tracemalloc.stop()
    assert grown < 100_000, "views, not copies of 12 MB of samples"
    first = arrays[0]
    assert not first.step.flags.writeable
    assert first.start_cycle.ctypes.data == first.step.ctypes.data + 4
    assert first.step.strides == (12,)
    expected = [a.end_cycle.copy() for a in arrays]
    del profile
    gc.collect()
    for array, copy in zip(arrays, expected):
        assert np.array_equal(array.end_cycle, copy)


def test_threads_analyse_shared_and_separate_profiles_at_once():
    shared = qp.synth(seed=2, tiles=32, samples=200_000)
    separate = [qp.synth(seed=2, tiles=32, samples=200_000) for _ in range(2)]
    expected = shared.query(group_by="tile").to_json()
    results: list[str] = []
    lock = threading.Lock()

    def work(profile):
        document = profile.query(group_by="tile").to_json()
        with lock:
            results.append(document)

    threads = [threading.Thread(target=work, args=(p,)) for p in [shared, shared, *separate]]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert results == [expected] * 4


def test_results_have_attributes_and_frames_without_sentinels():
    profile = qp.read(DATA / "wrap_epochs.json")
    result = profile.query(sample_limit=1)
    assert (result.tile_count, result.at_offset) == (2, None)
    boundaries = profile.exchange_boundaries().to_pandas()
    assert str(boundaries["scheduled_event_cycles"].dtype) == "UInt64"
    assert boundaries["scheduled_event_cycles"].isna().tolist() == [False, True]
    phases = profile.phase_work()
    assert len(phases.kernels) == sum(len(p["kernels"]) for p in phases.data)
    summary = profile.exchange_activity_summary()
    assert summary.exchange_samples == 3


def test_arrow_table_holds_the_sample_frames_columns():
    import pyarrow as pa

    profile = qp.synth(seed=4, tiles=8, samples=5000)
    table = profile.to_arrow()
    frame = profile.samples()
    assert table.column_names == list(frame.columns)
    assert table.num_rows == profile.sample_count
    assert pa.types.is_dictionary(table.schema.field("kernel").type)
    assert table.column("kernel").to_pylist() == frame["kernel"].astype(str).tolist()
    assert np.array_equal(table.column("offset").to_numpy(), frame["offset"].to_numpy())
    empty = qp.read(b'{"clock_hz": 0, "tiles": []}')
    assert empty.to_arrow().num_rows == 0 and len(empty.samples()) == 0


def test_critical_path_frames():
    profile = qp.synth(seed=6, tiles=8, samples=4000)
    path = profile.critical_path(arrivals=True)
    assert path.run["barriers"] == len(path.barriers) > 0
    assert set(path.categories["category"]) <= {"kernel", "exchange", "other"}
    assert len(path.tiles) == 8
    arrivals = path.arrivals
    assert (arrivals["lateness_cycles"] >= 0).all()
    assert arrivals["barrier"].max() == len(path.barriers) - 1
    with pytest.raises(ValueError, match="arrivals"):
        profile.critical_path().arrivals
