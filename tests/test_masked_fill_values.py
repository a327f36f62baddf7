"""masked_fill and masked_fill_ refuse a value an integer or bool tensor cannot
hold (RuntimeError naming value and dtype, as torch does) instead of wrapping
it; floating destinations keep rounding."""
import numpy as np
import pytest

REFUSED = [
    (np.int8, 300, "300"), (np.int8, -129, "-129"), (np.uint8, -1, "-1"), (np.int16, 40000, "40000"),
    (np.int32, 2**31, "2147483648"), (np.int64, float("nan"), "nan"), (np.int64, float("inf"), "inf"),
    (np.int64, 9.3e18, "9.3e\\+18"), (np.uint8, 256.0, "256"), (np.bool_, 2, "2"),
]


@pytest.mark.parametrize("dtype, value, shown", REFUSED)
@pytest.mark.parametrize("inplace", [False, True])
def test_values_the_dtype_cannot_hold_are_refused(core, dtype, value, shown, inplace):
    k = core.korvi
    x = core.Tensor(np.zeros(3, dtype))
    mask = core.Tensor(np.array([True, False, True]))
    name = np.dtype(dtype).name if dtype is not np.bool_ else "bool"
    with pytest.raises(RuntimeError, match=f"value {shown} cannot be converted to type {name} without overflow"):
        (k.masked_fill_ if inplace else k.masked_fill)(x, mask, value)
    np.testing.assert_array_equal(np.asarray(x), np.zeros(3, dtype))


ACCEPTED = [
    (np.int8, 127, 127), (np.int8, -128, -128), (np.uint8, 255, 255), (np.int32, -2.7, -2),
    (np.int64, -9.2e18, np.int64(-9.2e18)), (np.bool_, 1, True), (np.float32, 1e300, np.inf),
    (np.float32, 1e-50, 0.0), (np.float64, float("nan"), np.nan),
]


@pytest.mark.parametrize("dtype, value, stored", ACCEPTED)
def test_values_that_fit_or_round_are_stored(core, dtype, value, stored):
    x = core.Tensor(np.zeros(2, dtype))
    out = np.asarray(core.korvi.masked_fill(x, core.Tensor(np.array([True, False])), value))
    np.testing.assert_array_equal(out, np.array([stored, 0], dtype))
