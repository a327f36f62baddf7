"""`viravev.tensor.binomial`: counts drawn in the core from the seed alone,
with the distribution of the exact binomial law, and `manual_seed` seeding
every generator the package draws from."""
import numpy as np
import pytest
from scipy import stats

from viravev import _core, nn, tensor
from viravev.tensor import VUzedud

DRAWS = 200_000


def counts(n, p, dtype=np.float64):
    return tensor.binomial(n, VUzedud(np.asarray(p, dtype=dtype))).numpy()


# (n, p): both methods (inversion below n p = 10, rejection above) on each
# side of 1/2, their boundary, Bernoulli trials, tiny and huge n p, and trial
# counts where lgamma differences have no digit left.
MOMENT_CASES = [
    (1, 0.3), (5, 0.5), (10, 0.3), (50, 0.9), (1000, 0.001), (1000, 0.0099), (1000, 0.01), (1000, 0.5),
    (10**7, 1e-6), (10**7, 3e-6), (10**7, 0.999997), (10**9, 1e-3), (10**9, 1e-12), (3 * 10**9, 0.5),
    (2**62, 0.25), (2**63 - 1, 0.5), (2**63 - 1, 1e-18),
]


@pytest.mark.parametrize("n, p", MOMENT_CASES)
def test_mean_and_variance_within_a_few_standard_errors(n, p):
    tensor.manual_seed(5)
    c = counts(n, np.full(DRAWS, p))
    # Centre on the expected count in exact integers first: at n near 2^63 the
    # float64 counts hold no fractional part and n p would swamp the spread.
    mean = n * p
    var = n * p * (1 - p)
    d = c - mean
    se_mean = np.sqrt(var / DRAWS)
    assert abs(d.mean()) < 5 * se_mean + 1e-9 * mean, (d.mean(), se_mean)
    # The sample variance's standard error, from the law's fourth moment.
    excess = (1 - 6 * p * (1 - p)) / var if var > 0 else 0.0
    se_var = var * np.sqrt(2 / (DRAWS - 1) + excess / DRAWS)
    assert abs(d.var(ddof=1) - var) < 5 * se_var, (d.var(ddof=1), var, se_var)
    assert (c >= 0).all() and (c <= n).all()


@pytest.mark.parametrize("n, p", [(12, 0.35), (40, 0.2), (40, 0.26), (300, 0.7), (1000, 0.5), (10**5, 0.3),
                                  (10**7, 4e-6), (10**6, 0.02)])
def test_whole_distribution_matches_the_law(n, p):
    """Pearson's chi-square over the values with an expected count of at
    least 20 (the tails pooled): a wrong hat, squeeze or recursion shows as a
    bent distribution that moments can miss."""
    tensor.manual_seed(11)
    c = counts(n, np.full(DRAWS, p)).astype(np.int64)
    lo, hi = int(stats.binom.ppf(1e-4, n, p)), int(stats.binom.isf(1e-4, n, p))
    ks = np.arange(lo, hi + 1)
    expected = stats.binom.pmf(ks, n, p) * DRAWS
    keep = expected >= 20
    ks, expected = ks[keep], expected[keep]
    observed = np.array([(c == k).sum() for k in ks], dtype=np.float64)
    # The tails go into the end bins.
    observed[0], observed[-1] = (c <= ks[0]).sum(), (c >= ks[-1]).sum()
    expected[0], expected[-1] = stats.binom.cdf(ks[0], n, p) * DRAWS, stats.binom.sf(ks[-1] - 1, n, p) * DRAWS
    chi2 = ((observed - expected) ** 2 / expected).sum()
    assert stats.chi2.sf(chi2, len(observed) - 1) > 1e-4, chi2


def test_elements_and_successive_draws_are_uncorrelated():
    """Neighbouring elements and successive draws use different Philox
    counters: their counts must not move together."""
    tensor.manual_seed(2)
    p = VUzedud(np.full(DRAWS, 0.4))
    a = tensor.binomial(1000, p).numpy()
    b = tensor.binomial(1000, p).numpy()
    limit = 5 / np.sqrt(DRAWS)
    assert abs(np.corrcoef(a[:-1], a[1:])[0, 1]) < limit
    assert abs(np.corrcoef(a[:-64], a[64:])[0, 1]) < limit  # across batches of lanes
    assert abs(np.corrcoef(a, b)[0, 1]) < limit


def test_clipping_nan_and_the_certain_cases():
    tensor.manual_seed(0)
    p = np.array([np.nan, -0.5, 0.0, -0.0, 1.0, 1.5, np.inf, -np.inf, 1 + 1e-7])
    c = counts(3 * 10**9, p)
    np.testing.assert_array_equal(c, [0, 0, 0, 0, 3e9, 3e9, 3e9, 0, 3e9])
    np.testing.assert_array_equal(counts(0, np.array([0.5, 1.0, np.nan])), [0, 0, 0])


@pytest.mark.parametrize("dtype", [np.float32, np.float64, np.int64, np.int32, np.bool_])
def test_counts_keep_the_dtype_and_shape_of_probs(dtype):
    tensor.manual_seed(0)
    p = VUzedud(np.ones((3, 4, 5), dtype=dtype))
    c = tensor.binomial(7, p)
    assert c.shape == [3, 4, 5] and c.dtype == p.dtype and c.device == p.device
    expected = np.ones((3, 4, 5), dtype=dtype) if dtype == np.bool_ else np.full((3, 4, 5), 7, dtype)
    np.testing.assert_array_equal(c.numpy(), expected)


def test_a_view_draws_as_its_c_order_copy():
    base = np.random.default_rng(1).random((40, 30))
    view = VUzedud(base)[::2, 3:]
    assert not view.data.is_contiguous()
    tensor.manual_seed(4)
    a = tensor.binomial(10**6, view).numpy()
    tensor.manual_seed(4)
    b = tensor.binomial(10**6, VUzedud(np.ascontiguousarray(base[::2, 3:]))).numpy()
    np.testing.assert_array_equal(a, b)


@pytest.mark.parametrize("n, error, message", [
    (-1, ValueError, "must not be negative, got -1"),
    (-(2**40), ValueError, "must not be negative, got -1099511627776"),
    (-0.5, ValueError, "must not be negative, got -0.5"),
    (np.float64(-1e-300), ValueError, "must not be negative, got -1e-300"),
    (2**63, OverflowError, "must be at most 2^63 - 1 = 9223372036854775807, got 9223372036854775808"),
    (np.uint64(2**63), OverflowError, "must be at most 2^63 - 1 = 9223372036854775807, got 9223372036854775808"),
    (2.0**64, OverflowError, "must be at most 2^63 - 1 = 9223372036854775807, got 1.8446744073709552e+19"),
])
def test_bad_trial_counts(n, error, message):
    with pytest.raises(error, match="^binomial: the trial count " + message.replace("^", r"\^").replace("+", r"\+") + "$"):
        tensor.binomial(n, VUzedud(np.array([0.5])))


@pytest.mark.parametrize("n", [2**53 + 1, 2**62 + 3, 2**63 - 1, np.uint64(2**63 - 1)])
def test_integer_counts_of_any_trial_count_come_back_exactly(n):
    got = tensor.binomial(n, VUzedud(np.array([1, 0, 1], np.int64))).numpy()
    assert got.dtype == np.int64 and got.tolist() == [int(n), 0, int(n)]


def test_negative_count_message():
    with pytest.raises(ValueError, match="binomial: the trial count must not be negative, got -3"):
        tensor.binomial(-3, VUzedud(np.array([0.5])))


def test_complex_probabilities_are_refused():
    with pytest.raises(TypeError, match="probabilities must be real"):
        tensor.binomial(10, VUzedud(np.array([0.5 + 0j])))


def test_empty_probs():
    assert tensor.binomial(10, VUzedud(np.zeros((0, 3)))).shape == [0, 3]


def mixed_probs(size=50_000):
    """Squared Gaussian amplitudes, as the sampled estimators draw them: both
    methods, fast and slow paths, in one vector."""
    y = np.random.default_rng(9).standard_normal(size)
    return VUzedud(y * y / (y @ y))


def test_seed_reproduces_and_successive_draws_differ():
    p = mixed_probs()
    tensor.manual_seed(123)
    a, b = tensor.binomial(10**8, p).numpy(), tensor.binomial(10**8, p).numpy()
    tensor.manual_seed(123)
    np.testing.assert_array_equal(tensor.binomial(10**8, p).numpy(), a)
    np.testing.assert_array_equal(tensor.binomial(10**8, p).numpy(), b)
    assert not np.array_equal(a, b)
    tensor.manual_seed(124)
    assert not np.array_equal(tensor.binomial(10**8, p).numpy(), a)
    # Seeds that differ in their high 32 bits only draw differently too.
    tensor.manual_seed(123 + (1 << 32))
    assert not np.array_equal(tensor.binomial(10**8, p).numpy(), a)


@pytest.mark.parametrize("n", [3, 10**5, 10**8, 2**62])
def test_counts_do_not_depend_on_the_thread_count(testing, n):
    p = mixed_probs()
    saved = testing.get_num_threads()
    results = []
    try:
        for threads in (1, 2, 3, max(saved, 4)):
            testing.set_num_threads(threads)
            tensor.manual_seed(77)
            results.append(tensor.binomial(n, p).numpy())
    finally:
        testing.set_num_threads(saved)
    for r in results[1:]:
        np.testing.assert_array_equal(r, results[0])


# --------------------------------------------------------------------------
# manual_seed seeds every generator


def build_and_draw():
    layer = nn.Linear(6, 4)
    dropped = nn.Dropout(0.5)(VUzedud(np.ones((8, 6), np.float32))).numpy()
    counts_ = tensor.binomial(10**6, mixed_probs(1000)).numpy()
    return layer.weights.numpy().copy(), layer.bias.numpy().copy(), dropped, counts_


def test_manual_seed_twice_gives_the_same_model_and_draws():
    tensor.manual_seed(0)
    first = build_and_draw()
    tensor.manual_seed(0)
    second = build_and_draw()
    for a, b in zip(first, second):
        np.testing.assert_array_equal(a, b)
    tensor.manual_seed(1)
    third = build_and_draw()
    assert not np.array_equal(first[0], third[0]) and not np.array_equal(first[3], third[3])


def test_manual_seed_sets_the_core_seed_and_leaves_set_random_seed_to_the_core():
    tensor.manual_seed(5 + (7 << 32))
    assert _core.korvi.get_random_seed() == 5
    p = mixed_probs(1000)
    a = tensor.binomial(10**6, p).numpy()
    # Seeding the core alone does not restart the binomial draws.
    tensor.manual_seed(5 + (7 << 32))
    _core.korvi.set_random_seed(99)
    np.testing.assert_array_equal(tensor.binomial(10**6, p).numpy(), a)


@pytest.mark.parametrize("seed, error", [(-1, ValueError), (1 << 64, ValueError), (1.0, TypeError),
                                         ("3", TypeError), (None, TypeError)])
def test_manual_seed_refuses_bad_seeds(seed, error):
    with pytest.raises(error, match="manual_seed"):
        tensor.manual_seed(seed)


def test_manual_seed_takes_numpy_and_bool_ints():
    tensor.manual_seed(np.uint64((1 << 64) - 1))
    tensor.manual_seed(True)
    assert _core.korvi.get_random_seed() == 1
