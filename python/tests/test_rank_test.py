"""The Mann-Whitney U test of the C++ library against scipy's, on many
random samples, heavy ties included."""

from __future__ import annotations

import math

import numpy as np
import pytest

from quarn_profile import _core

scipy_stats = pytest.importorskip("scipy.stats")


def test_u_and_p_values_match_scipy():
    rng = np.random.default_rng(5)
    for _ in range(600):
        n_base = int(rng.integers(1, 40))
        n_candidate = int(rng.integers(1, 40))
        # Few distinct values make ties common; many make them rare.
        spread = int(rng.choice([3, 10, 1000, 10**9]))
        shift = int(rng.integers(0, max(2, spread // 4)))
        base = rng.integers(0, spread, n_base).tolist()
        candidate = (rng.integers(0, spread, n_candidate) + shift).tolist()
        u, p, exact = _core.mann_whitney_u(base, candidate)
        method = "exact" if exact else "asymptotic"
        reference = scipy_stats.mannwhitneyu(base, candidate, alternative="two-sided", method=method)
        assert u == reference.statistic
        assert math.isclose(p, reference.pvalue, rel_tol=1e-9, abs_tol=1e-12), (base, candidate, method)
        has_ties = len(set(base + candidate)) < n_base + n_candidate
        assert exact == (not has_ties and min(n_base, n_candidate) <= 8)


def test_empty_sets_have_no_p_value():
    assert _core.mann_whitney_u([], [1, 2]) == (0.0, None, False)
