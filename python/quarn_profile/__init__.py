"""quarn_profile: cycle-level execution profiles of a tiled many-core
processor, read and analysed in C++.

>>> import quarn_profile as qp
>>> profile = qp.synth(seed=7, tiles=64, samples=20_000)
>>> result = profile.query(kind="compute", limit=3)
>>> list(result.groups["name"])  # doctest: +SKIP
"""

from ._calibration import (
    CalibrationComparisonResult,
    calibration_partial,
    compare_calibrations,
    finish_calibration,
    merge_calibration_partials,
)
from ._errors import CalibrationError, ProfileError
from ._profile import Profile, TileSamples, calibrate, compare, read, synth
from ._results import (
    CalibrationResult,
    CompareResult,
    CriticalPathResult,
    ListResult,
    PhaseWorkResult,
    QueryResult,
    RecordResult,
    Result,
)

__all__ = [
    "CalibrationComparisonResult",
    "CalibrationError",
    "CalibrationResult",
    "CompareResult",
    "CriticalPathResult",
    "ListResult",
    "PhaseWorkResult",
    "Profile",
    "ProfileError",
    "QueryResult",
    "RecordResult",
    "Result",
    "TileSamples",
    "calibrate",
    "calibration_partial",
    "compare",
    "compare_calibrations",
    "finish_calibration",
    "merge_calibration_partials",
    "read",
    "synth",
]
__version__ = "0.1.0"
