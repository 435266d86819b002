"""Calibration over many profiles with Dask: one task per profile reduces it
to a partial in the worker, through the C++ library, so that only partials
(bytes) travel; partials merge along a tree; the database is finished on the
caller's side. The result is byte for byte the database of
``quarn-profile calibrate`` over the same profiles.

Needs ``dask[distributed]`` (``pip install 'quarn-profile[dask]'``); the rest
of the package does not.
"""

from __future__ import annotations

import os
from collections.abc import Iterable
from typing import Any

from ._calibration import calibration_partial, finish_calibration, merge_calibration_partials
from ._results import CalibrationResult


def _partial(item: Any) -> bytes:
    """A task: the partial of one profile, a path or a document's bytes."""
    return calibration_partial(item)


def _merge(parts: Iterable[bytes]) -> bytes:
    return merge_calibration_partials(parts)


def calibrate(
    paths: Any,
    *,
    target: str,
    build_id: str,
    client: Any = None,
    split_every: int = 8,
) -> CalibrationResult:
    """The calibration database of the profiles ``paths``: an iterable of
    paths (or of documents' bytes), or a ``dask.bag.Bag`` of either (profiles
    in object storage, read by the bag). One task per profile; partials merge
    ``split_every`` at a time. With a ``distributed.Client`` the tasks run on
    its cluster; without, on the local machine's cores (the C++ work releases
    the GIL, so threads suffice). Raises :class:`~quarn_profile.CalibrationError`
    with the tool's fixed text for no profiles or differing clocks, and
    :class:`~quarn_profile.ProfileError` for a refused document."""
    import dask
    import dask.bag

    if isinstance(paths, dask.bag.Bag):
        bag = paths
    else:
        items = [os.fspath(p) if isinstance(p, os.PathLike) else p for p in paths]
        if not items:
            return finish_calibration(_merge([]), target=target, build_id=build_id)
        bag = dask.bag.from_sequence(items, npartitions=len(items))
    if isinstance(split_every, bool) or not isinstance(split_every, int) or split_every < 2:
        raise ValueError(f"split_every: expected an integer of at least 2, got {split_every!r}")
    merged = bag.map(_partial).reduction(_merge, _merge, split_every=split_every)
    if client is None:
        (partial,) = dask.compute(merged, scheduler="threads")
    else:
        partial = client.compute(merged).result()
    return finish_calibration(partial, target=target, build_id=build_id)
