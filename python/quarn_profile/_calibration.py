"""Calibration databases compared: which kernels' cycles drifted."""

from __future__ import annotations

import os
from typing import Union

from . import _core
from ._results import CalibrationResult, Result, _keyed_frame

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


class CalibrationComparisonResult(Result):
    """Two calibration databases compared, as ``quarn-profile calibrate-diff
    --format json``: the labels, clocks, ``threshold``, the count of keys per
    verdict and ``drifted`` as attributes; ``keys`` as a DataFrame with one
    row per key of either database (``kernel``, ``dimensions`` as a dict and
    as ``dim.NAME`` columns, ``verdict``, both databases' samples, median and
    p95, and the relative changes), in key order."""

    def __init__(self, document: str) -> None:
        super().__init__(document)
        for name, value in self.data.items():
            if name != "keys":
                setattr(self, name, value)

    @property
    def keys(self):
        return _keyed_frame(self.data["keys"])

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
            _database_bytes("base", base), _database_bytes("candidate", candidate), float(threshold)
        )
    )
