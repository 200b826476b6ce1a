"""viterbi, expected counts and posterior samples against enumeration of every path of
small chains; thread counts; log-likelihoods against their rescaled twins; refusals."""

from __future__ import annotations

import decimal
import itertools
import math

import numpy as np
import pytest
from direct import VARIANTS, as_stack, assert_same_bits, path_weight, random_model

import orvanel


def small_model(rng, variant: str, T: int, K: int) -> dict:
    """A random model with structural zeros; K = 3 with M = 2, initial being read K × M."""
    model = random_model(rng, variant, T, K)
    model["likelihoods"][rng.random((T, K)) < 0.15] = 0  # structural zeros
    model["likelihoods"][:, 0] += 0.01  # some state explains every step
    return model


def enumerated(model: dict) -> tuple[np.ndarray, np.ndarray]:
    """Every path of the model and its weight."""
    T, K = np.shape(model["likelihoods"])
    paths = np.array(list(itertools.product(range(K), repeat=T)))
    return paths, np.array([path_weight(model, tuple(path)) for path in paths])


def counts_by_enumeration(model: dict) -> tuple[np.ndarray, np.ndarray, np.ndarray]:
    T, K = np.shape(model["likelihoods"])
    a = model.get("classes", np.ones(T, dtype=int))
    r = model.get("restarts", np.zeros(T, dtype=int))
    M = 1 if np.ndim(model["initial"]) == 1 else np.shape(model["initial"])[1]
    transitions, initial, occupancy = np.zeros((M, K, K)), np.zeros((K, M)), np.zeros(K)
    paths, weights = enumerated(model)
    for path, p in zip(paths, weights / weights.sum()):
        initial[path[0], a[0] - 1] += p
        for t in range(T - 1):
            if r[t]:
                initial[path[t], a[t + 1] - 1] += p
            else:
                transitions[a[t + 1] - 1, path[t], path[t + 1]] += p
        occupancy += p * np.bincount(path, minlength=K)
    return transitions, initial, occupancy


@pytest.mark.parametrize("variant", VARIANTS)
def test_viterbi_and_counts_against_every_path(library, rng, variant):
    for T, K in [(1, 3), (4, 3), (6, 3)] + ([(5, 2)] if variant == "homogeneous" else []):
        model = small_model(rng, variant, T, K)
        paths, weights = enumerated(model)
        result = orvanel.viterbi(**model, library=library)
        assert result.path.dtype == np.int32 and result.path.shape == (T,)
        assert tuple(result.path) == tuple(paths[np.argmax(weights)])
        assert result.log_weight == pytest.approx(math.log(weights.max()), rel=1e-13)

        counts = orvanel.expected_counts(**model, library=library)
        transitions, initial, occupancy = counts_by_enumeration(model)
        np.testing.assert_allclose(counts.transitions, transitions, rtol=1e-12, atol=1e-15)
        np.testing.assert_allclose(counts.initial, initial, rtol=1e-12, atol=1e-15)
        np.testing.assert_allclose(counts.occupancy, occupancy, rtol=1e-12, atol=1e-15)
        assert counts.log_likelihood == orvanel.smooth(**model, library=library).log_likelihood


def test_viterbi_ties_go_to_the_lowest_state(library):
    result = orvanel.viterbi(np.ones((5, 3)), np.ones(3), np.ones((3, 3)), library=library)
    assert result.path.tolist() == [0] * 5 and result.log_weight == 0.0
    # Step 1 favours state 1 as much as step 0 favours state 0 under a swap: both paths 0 0 and 1 1 weigh 0.5.
    result = orvanel.viterbi([[1, 1], [1, 1]], [0.5, 0.5], [[1, 0], [0, 1]], library=library)
    assert result.path.tolist() == [0, 0]


@pytest.mark.parametrize("variant", VARIANTS)
def test_many_sequences_give_the_bits_of_one_by_one_calls_whatever_the_threads(library, rng, variant):
    models = [random_model(rng, variant, T, 5) for T in (1, 2, 30, 200, 7, 64, 3, 120, 9)]
    shared = {"initial": models[0]["initial"], "transition": models[0]["transition"]}
    per_sequence = {name: [m[name] for m in models] for name in ("classes", "restarts") if name in models[0]}
    singles = [dict(m, **shared) for m in models]
    sequences = [m["likelihoods"] for m in models]
    smoothed = [orvanel.smooth(**model, library=library) for model in singles]
    for workers in (1, 3, None):
        for got, expected in zip(orvanel.smooth_many(sequences, **shared, **per_sequence, workers=workers,
                                                     library=library), smoothed):
            assert_same_bits(got.smoothed, expected.smoothed)
            assert got.log_likelihood == expected.log_likelihood
        paths = orvanel.viterbi_many(sequences, **shared, **per_sequence, workers=workers, library=library)
        for got, model in zip(paths, singles):
            expected = orvanel.viterbi(**model, library=library)
            assert_same_bits(got.path, expected.path)
            assert got.log_weight == expected.log_weight
        counts = orvanel.expected_counts_many(sequences, **shared, **per_sequence, workers=workers, library=library)
        total = [0.0, 0.0, 0.0, 0.0]  # the sequences' counts added in their order from +0.0
        for model in singles:
            one = orvanel.expected_counts(**model, library=library)
            total = [x + y for x, y in zip(total, (one.transitions, one.initial, one.occupancy, one.log_likelihood))]
        for got, expected in zip((counts.transitions, counts.initial, counts.occupancy), total[:3]):
            assert_same_bits(got, expected)
        assert counts.log_likelihood == total[3]


def test_samples_follow_the_posterior_and_depend_on_the_seed_and_index_only(library, rng):
    model = small_model(rng, "restarting", 3, 3)
    paths, weights = enumerated(model)
    samples = orvanel.sample_paths(**model, n=20000, seed=11, library=library)
    assert samples.shape == (20000, 3) and samples.dtype == np.int32
    index = samples @ (3 ** np.arange(2, -1, -1))  # the path's rank in enumeration order
    observed = np.bincount(index, minlength=len(paths))
    expected = 20000 * weights / weights.sum()
    possible = expected > 0
    assert observed[~possible].sum() == 0
    chi_square = ((observed[possible] - expected[possible]) ** 2 / expected[possible]).sum()
    assert chi_square < 70  # 26 degrees of freedom at most: p < 1e-5 beyond
    assert_same_bits(orvanel.sample_paths(**model, n=5, seed=11, library=library), samples[:5])
    assert not np.array_equal(orvanel.sample_paths(**model, n=50, seed=12, library=library), samples[:50])
    assert orvanel.sample_paths(**model, n=0, library=library).shape == (0, 3)


@pytest.mark.parametrize("variant", VARIANTS)
def test_log_likelihoods_decode_as_their_rescaled_twin(library, rng, variant):
    """Rows of whole-number logs: shifting a row by its largest entry is exact, so the
    probabilities and paths are those of the exponentiated rows bit for bit."""
    model = random_model(rng, variant, 40, 3)
    L = rng.integers(-6, 1, size=(40, 3)).astype(float)
    L[3, 1] = -np.inf  # a state that cannot explain step 3
    # The library's exponential is correctly rounded but within a tiny fraction of an ulp
    # of a halfway point, and e^0 .. e^-6 lie far from one: their correctly rounded values
    # from decimal, not a C library's or numpy's exp (an ulp off on some processors).
    twin = dict(model, likelihoods=np.vectorize(lambda x: float(decimal.Decimal(x).exp()))(
        L - L.max(axis=1, keepdims=True)))
    logs = dict(model, likelihoods=L - 800.0)  # e^-800 and below: zero as likelihoods
    got, expected = orvanel.smooth(**logs, log=True, library=library), orvanel.smooth(**twin, library=library)
    for field in ("filtered", "predicted", "smoothed"):
        assert_same_bits(getattr(got, field), getattr(expected, field))
    shifts = L.max(axis=1) - 800.0
    assert got.log_likelihood == pytest.approx(expected.log_likelihood + shifts.sum(), rel=1e-14)
    assert_same_bits(orvanel.filter(**logs, log=True, library=library).filtered, expected.filtered)
    many = orvanel.smooth_many([logs["likelihoods"]] * 2, model["initial"], model["transition"], log=True,
                               **{name: [model[name]] * 2 for name in ("classes", "restarts") if name in model},
                               library=library)
    assert many[1].log_likelihood == got.log_likelihood
    assert_same_bits(orvanel.viterbi(**logs, log=True, library=library).path,
                     orvanel.viterbi(**twin, library=library).path)
    assert_same_bits(orvanel.sample_paths(**logs, log=True, n=4, library=library),
                     orvanel.sample_paths(**twin, n=4, library=library))
    assert_same_bits(orvanel.expected_counts(**logs, log=True, library=library).occupancy,
                     orvanel.expected_counts(**twin, library=library).occupancy)


def test_likelihoods_that_underflow_say_to_pass_logs(library):
    tiny = np.full((3, 2), 1e-320)  # initial weights of 1e-5 take the products below the subnormals
    with pytest.raises(orvanel.ZeroNormaliserError, match="underflow.*log=True") as caught:
        orvanel.smooth(tiny, [1e-5, 1e-5], np.eye(2), library=library)
    assert caught.value.underflow and caught.value.step == 0
    result = orvanel.smooth(np.log(tiny), [1e-5, 1e-5], np.eye(2), log=True, library=library)
    assert_same_bits(result.smoothed, np.full((3, 2), 0.5))
    with pytest.raises(orvanel.ZeroNormaliserError, match="no state can explain the observation of step 2"):
        orvanel.viterbi([[1, 1], [1, 1], [0, 0]], [0.5, 0.5], np.eye(2), library=library)
    # Likelihoods that were e^-800 and became 0 before they reached the package: logs are the way.
    for step in (0, 2):
        underflowed = np.ones((3, 2))
        underflowed[step] = math.exp(-800)
        with pytest.raises(orvanel.ZeroNormaliserError, match=f"no state can explain the observation of step {step} "
                                                              r".*pass their logs with log=True"):
            orvanel.smooth(underflowed, [0.5, 0.5], np.eye(2), library=library)
        logs = np.zeros((3, 2))
        logs[step] = -np.inf
        with pytest.raises(orvanel.ZeroNormaliserError, match=f"step {step}") as caught:
            orvanel.smooth(logs, [0.5, 0.5], np.eye(2), log=True, library=library)
        assert "log=True" not in str(caught.value)  # they are logs already
    with pytest.raises(orvanel.ZeroNormaliserError, match="^sequence 1: no state can explain"):
        orvanel.viterbi_many([[[1, 1]], [[0, 0]]], [0.5, 0.5], np.eye(2), library=library)
    zero = orvanel.viterbi([[1, 1], [0, 0]], [0.5, 0.5], np.eye(2), on_zero="nan", library=library)
    assert zero.path.tolist() == [0, 0] and not math.isfinite(zero.log_weight)


MODEL = dict(likelihoods=[[0.9, 0.2], [0.1, 0.8]], initial=[0.5, 0.5], transition=[[0.7, 0.3], [0.4, 0.6]])
REFUSALS = [  # id, call, arguments, error, message
    ("a NaN log", orvanel.viterbi, dict(MODEL, likelihoods=[[0.0, np.nan], [0, 0]], log=True), ValueError,
     r"^likelihoods: expected log-likelihoods \(log=True\), finite or -inf, got nan at index \(0, 1\)"),
    ("+inf log", orvanel.smooth, dict(MODEL, likelihoods=[[0.0, np.inf], [0, 0]], log=True), ValueError,
     "got inf at index"),
    ("log not a flag", orvanel.filter, dict(MODEL, log="yes"), TypeError, "^log: expected True or False, got 'yes'"),
    ("negative likelihood", orvanel.expected_counts, dict(MODEL, likelihoods=[[-1, 0], [0, 1]]), ValueError,
     r"^likelihoods: expected finite, non-negative weights, got -1\.0 at index \(0, 0\)"),
    ("n < 0", orvanel.sample_paths, dict(MODEL, n=-1), ValueError, r"^n: expected an integer in 0\.\.\d+, got -1"),
    ("seed too large", orvanel.sample_paths, dict(MODEL, seed=2**64), ValueError, "^seed: expected an integer"),
    ("seed a float", orvanel.sample_paths, dict(MODEL, seed=1.5), TypeError, r"^seed: .*got float \(1\.5\)"),
    ("class out of range", orvanel.viterbi, dict(MODEL, initial=[[0.5, 0.5]], transition=[np.eye(2)],
                                                 classes=[1, 2]), ValueError, r"^classes: expected classes within"),
    ("paths past the address space", orvanel.sample_paths, dict(MODEL, n=2**62), MemoryError,
     r"^n: out of memory asking for 32\.0 EiB for 4611686018427387904 paths of T = 2 steps \(int32\)$"),
]


@pytest.mark.parametrize("call, arguments, error, message", [c[1:] for c in REFUSALS], ids=[c[0] for c in REFUSALS])
def test_refusals_name_the_argument(library, call, arguments, error, message):
    with pytest.raises(error, match=message):
        call(**arguments, library=library)


WORKERS = [  # workers, error, message
    (2**63, ValueError, "got 9223372036854775808, beyond the library's 64-bit thread count"),
    (2**64, ValueError, "got 18446744073709551616, beyond the library's 64-bit thread count"),
    (np.uint64(2**64 - 1), ValueError, "got 18446744073709551615, beyond"),
    (10**30, ValueError, "got 1000000000000000000000000000000, beyond"),
    (True, TypeError, r"got bool \(True\)$"),
    (2.0, TypeError, r"got float \(2\.0\)$"),
]


@pytest.mark.parametrize("workers, error, message", WORKERS, ids=[repr(c[0]) for c in WORKERS])
@pytest.mark.parametrize("call", [orvanel.smooth_many, orvanel.viterbi_many, orvanel.expected_counts_many],
                         ids=lambda f: f.__name__)
def test_a_thread_count_the_library_cannot_take_is_refused(library, call, workers, error, message):
    with pytest.raises(error, match="^workers: expected a positive integer or None, " + message):
        call([np.array(MODEL["likelihoods"])], MODEL["initial"], MODEL["transition"], workers=workers,
             library=library)


def test_refusals_of_many_sequences_name_the_sequence(library):
    shared = {"initial": MODEL["initial"], "transition": MODEL["transition"]}
    with pytest.raises(ValueError, match=r"^sequence 1: likelihoods: expected log-likelihoods"):
        orvanel.viterbi_many([np.zeros((2, 2)), np.full((2, 2), np.nan)], **shared, log=True, library=library)
    with pytest.raises(ValueError, match="^sequences: expected at least one sequence"):
        orvanel.expected_counts_many([], **shared, library=library)
    with pytest.raises(ValueError, match="^sequence 1: classes and restarts must be given for every sequence"):
        orvanel.viterbi_many([np.ones((2, 2))] * 2, **shared, restarts=[[0, 0], None], library=library)
    assert orvanel.viterbi_many([], **shared, library=library) == []


def test_counts_of_a_stack_and_of_the_block_layout_agree(library, rng):
    model = random_model(rng, "restarting", 30, 3)
    counts = orvanel.expected_counts(**model, library=library)
    stacked = orvanel.expected_counts(**dict(model, transition=as_stack(model["transition"], 2)), library=library)
    assert counts.transitions.shape == (2, 3, 3) and counts.initial.shape == (3, 2)
    assert_same_bits(counts.transitions, stacked.transitions)
    homogeneous = orvanel.expected_counts(**random_model(rng, "homogeneous", 30, 3), library=library)
    assert homogeneous.transitions.shape == (1, 3, 3) and homogeneous.initial.shape == (3, 1)
