"""Calibration beyond one call: databases compared (which kernels' cycles
drifted) and calibration in parts (partials made, merged and finished)."""

from __future__ import annotations

import os
from collections.abc import Iterable
from typing import Union

from . import _core
from ._errors import CalibrationError
from ._results import CalibrationResult, Result, _keyed_frame, _record_kinds

DatabaseSource = Union[CalibrationResult, str, "os.PathLike[str]", bytes, bytearray, memoryview]


def _database_bytes(name: str, source: object) -> bytes:
    if isinstance(source, CalibrationResult):
        return source.to_json().encode()
    if isinstance(source, (bytes, bytearray, memoryview)):
        return bytes(source)
    if isinstance(source, (str, os.PathLike)):
        try:
            with open(os.fspath(source), "rb") as file:
                return file.read()
        except OSError as error:
            raise ValueError(f"{name}: cannot read {os.fspath(source)}: {error.strerror}") from error
    raise TypeError(
        f"{name}: expected a CalibrationResult, a path or a document's bytes, "
        f"got {type(source).__name__}"
    )


def _source_name(name: str, source: object) -> str:
    """What a refusal of ``source`` calls it: its path, as the tool names the
    file, or the argument's name."""
    return os.fspath(source) if isinstance(source, (str, os.PathLike)) else name


class CalibrationComparisonResult(Result):
    """Two calibration databases compared, as ``quarn-profile calibrate-diff
    --format json``: the labels, clocks, ``threshold``, the count of keys per
    verdict and ``drifted`` as attributes; ``keys`` as a DataFrame with one
    row per key of either database (``kernel``, ``dimensions`` as a dict and
    as ``dim.NAME`` columns, ``verdict``, both databases' samples, median and
    p95, and the relative changes), in key order."""

    def __init__(self, document: str | tuple[str, str]) -> None:
        super().__init__(document)
        for name, value in self.data.items():
            if name != "keys":
                setattr(self, name, value)

    @property
    def keys(self):
        return _keyed_frame(self.data["keys"], _record_kinds(self._kinds, "keys"))

    def to_pandas(self):
        return self.keys


def compare_calibrations(
    base: DatabaseSource, candidate: DatabaseSource, *, threshold: float = 0.02
) -> CalibrationComparisonResult:
    """How the cycles of ``candidate`` drifted from ``base``, as
    ``quarn-profile calibrate-diff``. Each is a :class:`CalibrationResult`, a
    path to a database document or the document's bytes. A key drifted when
    its median (or else its p95) moved by more than ``threshold`` (a
    fraction: 0.02 is 2 %); added and removed keys are drift too. A refused
    document raises :class:`ProfileError` with the tool's message."""
    if isinstance(threshold, bool) or not isinstance(threshold, (int, float)):
        raise TypeError(f"threshold: expected a number, got {type(threshold).__name__}")
    return CalibrationComparisonResult(
        _core.compare_calibrations(
            _database_bytes("base", base),
            _database_bytes("candidate", candidate),
            float(threshold),
            _source_name("base", base),
            _source_name("candidate", candidate),
        )
    )


def calibration_partial(source: str | os.PathLike[str] | bytes | bytearray | memoryview) -> bytes:
    """The calibration partial of one profile (a path, or the document's
    bytes), in the file form ``quarn-profile calibrate --partial-out``
    writes: every distinct cycle count of every key with its number of runs.
    Partials merge in any grouping (:func:`merge_calibration_partials`) and
    finish (:func:`finish_calibration`) to exactly the database of
    :func:`calibrate` over the same profiles. A refused document raises
    :class:`ProfileError`."""
    if isinstance(source, (bytes, bytearray, memoryview)):
        return _core.calibration_partial_of_document(bytes(source))
    if isinstance(source, (str, os.PathLike)):
        return _core.calibration_partial_of_file(os.fspath(source))
    raise TypeError(f"source: expected a path or bytes, got {type(source).__name__}")


def merge_calibration_partials(parts: Iterable[bytes]) -> bytes:
    """One partial counting every run of ``parts`` (none: the partial of no
    profiles). A part that is not a partial raises :class:`ProfileError`."""
    parts = list(parts)
    for index, part in enumerate(parts):
        if not isinstance(part, (bytes, bytearray, memoryview)):
            raise TypeError(f"parts[{index}]: expected bytes, got {type(part).__name__}")
    return _core.merge_calibration_partials([bytes(part) for part in parts])


def finish_calibration(partial: bytes, *, target: str, build_id: str) -> CalibrationResult:
    """The database of the profiles behind ``partial``, as ``quarn-profile
    calibrate --merge``. Raises :class:`CalibrationError` with the fixed text
    when there were no profiles or their clocks differ."""
    if not isinstance(partial, (bytes, bytearray, memoryview)):
        raise TypeError(f"partial: expected bytes, got {type(partial).__name__}")
    for name, value in (("target", target), ("build_id", build_id)):
        if not isinstance(value, str):
            raise TypeError(f"{name}: expected a str, got {type(value).__name__}")
    document, error = _core.finish_calibration(bytes(partial), target, build_id)
    if error is not None:
        raise CalibrationError(error)
    return CalibrationResult(document)
