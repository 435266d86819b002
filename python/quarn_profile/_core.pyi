"""Type stubs of the C++ extension; the public API is in quarn_profile."""

from collections.abc import Sequence

import numpy as np
import numpy.typing as npt

# A result document as the tool writes it, and the kind of each of its fields
# (as JSON: see quarn_profile._results).
Document = tuple[str, str]

class Profile:
    @property
    def clock_hz(self) -> int: ...
    @property
    def tile_count(self) -> int: ...
    @property
    def sample_count(self) -> int: ...
    def _step_table(
        self,
    ) -> list[tuple[int, int, int, int, bytes, bytes, list[tuple[bytes, bytes]], int]]: ...
    def _tile_arrays(
        self,
    ) -> list[
        tuple[int, npt.NDArray[np.uint32], npt.NDArray[np.uint32], npt.NDArray[np.uint32]]
    ]: ...
    def _placed(
        self, shared_clock: bool
    ) -> tuple[
        npt.NDArray[np.uint32],
        npt.NDArray[np.uint32],
        npt.NDArray[np.uint32],
        npt.NDArray[np.uint32],
        npt.NDArray[np.uint64],
        npt.NDArray[np.uint32],
    ]: ...
    def query(
        self,
        kind: str | None,
        kernel: str | None,
        operation: str | None,
        tiles: Sequence[int],
        phases: Sequence[int],
        metadata: Sequence[tuple[str, str | None]],
        group_by: str,
        metadata_key: str | None,
        sort_by: str,
        limit: int | None,
        sample_limit: int,
        at_offset: int | None,
        shared_clock: bool,
    ) -> Document: ...
    def exchange_boundaries(self) -> Document: ...
    def exchange_activity_summary(self) -> Document: ...
    def critical_path(self, shared_clock: bool, arrivals: bool) -> Document: ...
    def phase_work(self, shared_clock: bool) -> Document: ...

def compare(
    base: Profile,
    candidate: Profile,
    group_by: str,
    metadata_key: str | None,
    alpha: float,
    threshold: float,
    shared_clock: bool,
) -> Document: ...
def mann_whitney_u(
    base: Sequence[int], candidate: Sequence[int]
) -> tuple[float, float | None, bool]: ...
def read_file(path: str) -> Profile: ...
def parse(data: bytes) -> Profile: ...
def synth(seed: int, tiles: int, samples: int, clock_hz: int) -> Profile: ...
def calibrate(
    profiles: Sequence[Profile], target: str, build_id: str
) -> tuple[Document, str | None]: ...
def compare_calibrations(
    base: bytes, candidate: bytes, threshold: float, base_name: str, candidate_name: str
) -> Document: ...
def calibration_partial_of_file(path: str) -> bytes: ...
def calibration_partial_of_document(data: bytes) -> bytes: ...
def merge_calibration_partials(parts: Sequence[bytes]) -> bytes: ...
def finish_calibration(part: bytes, target: str, build_id: str) -> tuple[Document, str | None]: ...
