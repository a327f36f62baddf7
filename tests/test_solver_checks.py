"""solver: rank decided with numpy's tolerance for "QR" (a rank-deficient tall
or wide matrix is ValueError, never values around 1e32), and a NaN operand
named as such for every method."""
import numpy as np
import pytest


def deficient(m, n, dtype, seed=0):
    """An m x n matrix of rank min(m, n) - 1: one column (or row) a
    combination of two others."""
    rng = np.random.default_rng(seed)
    a = rng.standard_normal((m, n))
    if m >= n:
        a[:, -1] = 2 * a[:, 0] - 3 * a[:, 1]
    else:
        a[-1, :] = 2 * a[0, :] - 3 * a[1, :]
    return a.astype(dtype)


@pytest.mark.parametrize("m, n", [(6, 3), (40, 12), (3, 6), (5, 5)])
@pytest.mark.parametrize("dtype", [np.float32, np.float64, np.complex128])
def test_rank_deficient_qr_is_refused(core, m, n, dtype):
    a = deficient(m, n, dtype)
    b = np.random.default_rng(1).standard_normal(m).astype(dtype)
    with pytest.raises(ValueError, match="not of full rank"):
        core.korvi.solver(core.Tensor(a), core.Tensor(b), "QR")


@pytest.mark.parametrize("m, n", [(6, 3), (3, 6)])
def test_full_rank_qr_matches_numpy_even_when_ill_conditioned(core, m, n):
    rng = np.random.default_rng(2)
    u, _ = np.linalg.qr(rng.standard_normal((max(m, n), max(m, n))))
    v, _ = np.linalg.qr(rng.standard_normal((min(m, n), min(m, n))))
    s = np.diag(np.logspace(0, -9, min(m, n)))  # condition 1e9, well above the tolerance
    a = u[:, : min(m, n)] @ s @ v.T if m >= n else (u[:, : min(m, n)] @ s @ v.T).T
    b = rng.standard_normal(m)
    got = np.asarray(core.korvi.solver(core.Tensor(a), core.Tensor(b), "QR"))
    np.testing.assert_allclose(a @ got if m < n else got, b if m < n else np.linalg.lstsq(a, b, rcond=None)[0],
                               rtol=1e-5, atol=1e-6)


@pytest.mark.parametrize("method", ["LU", "QR", "cholesky"])
@pytest.mark.parametrize("where", ["a", "b"])
def test_nan_operand_is_named(core, method, where):
    a, b = np.eye(3) * 2.0, np.ones(3)
    (a if where == "a" else b)[1] = np.nan
    with pytest.raises(ValueError, match=f"solver: {where} holds NaN"):
        core.korvi.solver(core.Tensor(a), core.Tensor(b), method)
