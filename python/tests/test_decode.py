"""filter, smooth and smooth_many against the drivers called directly, bit for bit; the
worked examples; arguments in any form; zero normalisers; the refusal guard."""

from __future__ import annotations

import builtins
import itertools
import math
import warnings

import numpy as np
import pytest
from direct import VARIANTS, as_stack, assert_same_bits, bits, path_weight, random_model

import orvanel
from orvanel import _native
from orvanel._arguments import CheckedArrays, Variant, check_arrays
from orvanel.decode import _normalisers


@pytest.mark.parametrize("variant", VARIANTS)
def test_results_equal_the_drivers_bit_for_bit(library, direct, rng, variant):
    for T, K in [(1, 3), (2, 1), (60, 4)]:
        model = random_model(rng, variant, T, K)
        F, G, Tau = direct.run(variant, **model)
        result = orvanel.smooth(**model, library=library)
        assert_same_bits(result.filtered, F)
        assert_same_bits(result.predicted, G)
        assert_same_bits(result.smoothed, Tau)
        assert_same_bits(orvanel.filter(**model, library=library).filtered, F)


@pytest.mark.parametrize("variant", VARIANTS)
def test_log_likelihood_sums_the_librarys_own_normalisers(library, direct, rng, variant):
    model = random_model(rng, variant, 400, 7)
    F, G, _ = direct.run(variant, **model)
    normalisers = direct.normalisers(variant, F, **model)
    assert_same_bits(_normalisers(check_arrays(**model), 0, G), normalisers)
    expected = 0.0
    for c in normalisers:  # in step order, each addition rounded: the one rule of every host
        expected += math.log(c)
    # The library's own logarithm (the same bits on every platform) is within 1 ulp of
    # the C library's, term by term.
    smoothed = orvanel.smooth(**model, library=library).log_likelihood
    assert math.isclose(smoothed, expected, rel_tol=1e-13)
    assert orvanel.filter(**model, library=library).log_likelihood == smoothed


ANNOTATED_EXAMPLE = dict(likelihoods=[[0.9, 0.2], [0.1, 0.8], [0.5, 0.5]], initial=[[0.5, 0.5], [0.9, 0.1]],
                         transition=[[0.7, 0.3, 0.1, 0.9], [0.4, 0.6, 0.2, 0.8]], classes=[2, 1, 2])
WORKED_EXAMPLES = {
    "homogeneous": (
        dict(likelihoods=[[0.9, 0.2], [0.1, 0.8]], initial=[0.5, 0.5], transition=[[0.7, 0.3], [0.4, 0.6]]),
        [[0.818182, 0.181818], [0.185379, 0.814621]],
        [[0, 0], [0.645455, 0.354545]],
        [[0.728460, 0.271540], [0.185379, 0.814621]]),
    "annotated": (
        ANNOTATED_EXAMPLE,
        [[0.975904, 0.024096], [0.219885, 0.780115], [0.178011, 0.821989]],
        [[0, 0], [0.692771, 0.307229], [0.178011, 0.821989]],
        [[0.960229, 0.039771], [0.219885, 0.780115], [0.178011, 0.821989]]),
    "restarting": (
        dict(ANNOTATED_EXAMPLE, restarts=[0, 1, 0]),
        [[0.975904, 0.024096], [0.219885, 0.780115], [0.5, 0.5]],
        [[0, 0], [0.692771, 0.307229], [0.275908, 0.275908]],
        [[0.976715, 0.023285], [0.717256, 0.282744], [0.5, 0.5]]),
}


@pytest.mark.parametrize("variant", VARIANTS)
def test_worked_examples(library, variant):
    arguments, filtered, predicted, smoothed = WORKED_EXAMPLES[variant]
    result = orvanel.smooth(**arguments, library=library)
    for got, expected in [(result.filtered, filtered), (result.predicted, predicted), (result.smoothed, smoothed)]:
        np.testing.assert_allclose(got, expected, rtol=0, atol=5e-7)


def test_worked_homogeneous_log_likelihood_operation_by_operation(library):
    arguments = WORKED_EXAMPLES["homogeneous"][0]
    c0 = (0.0 + 0.5 * 0.9) + 0.5 * 0.2
    f00, f01 = (0.5 * 0.9) / c0, (0.5 * 0.2) / c0
    p0, p1 = (0.0 + 0.7 * f00) + 0.4 * f01, (0.0 + 0.3 * f00) + 0.6 * f01
    c1 = (0.0 + p0 * 0.1) + p1 * 0.8
    # math.log: the library's own logarithm gives its bits for these two normalisers;
    # numpy's vectorised log is an ulp off on some processors (AVX-512).
    assert orvanel.smooth(**arguments, library=library).log_likelihood == math.fsum([math.log(c0), math.log(c1)])


def misaligned(array: np.ndarray, order: str = "C") -> np.ndarray:
    """A copy of `array` whose elements start one byte past a multiple of their size."""
    buffer = np.zeros(array.nbytes + 1, dtype=np.uint8)
    copy = np.ndarray(array.shape, dtype=array.dtype, buffer=buffer, offset=1, order=order)
    copy[...] = array
    assert not copy.flags.aligned
    return copy


def test_any_real_dtype_and_memory_order_gives_the_same_bits(library, rng):
    T, K, M = 30, 3, 2
    model = random_model(rng, "restarting", T, K, M)
    # Small whole numbers: the same values in every integer and floating dtype.
    model["likelihoods"] = rng.integers(1, 64, size=(T, K)).astype(np.float64)
    model["initial"] = rng.integers(1, 64, size=(K, M)).astype(np.float64)
    model["transition"] = rng.integers(0, 16, size=(K, K * M)) + 8.0 * np.tile(np.eye(K), M)
    reference = orvanel.smooth(**model, library=library)
    E, initial, transition, a, r = (model[name] for name in ("likelihoods", "initial", "transition", "classes",
                                                            "restarts"))
    stack = as_stack(transition, M)
    forms = {
        "likelihoods": [E.astype(np.float32), E.astype(np.int64), E.astype(np.uint8), np.ascontiguousarray(E),
                        np.asfortranarray(E), np.repeat(E, 2, axis=1)[:, ::2], E.tolist(), misaligned(E),
                        misaligned(E, "F")],
        "initial": [initial.astype(np.float32), initial.astype(np.int32), np.ascontiguousarray(initial),
                    initial.tolist(), initial.T, initial.T.tolist(), misaligned(initial)],  # K × M and M × K
        "transition": [stack, np.asfortranarray(stack), stack.tolist(), np.asfortranarray(transition),
                       transition.astype(np.float32), transition.astype(np.int16),
                       np.moveaxis(stack, 0, 2), np.broadcast_to(transition, (2,) + transition.shape)[1]],
        "classes": [a.astype(np.float64), a.astype(np.uint8), a.tolist(), misaligned(a.astype(np.int32))],
        "restarts": [r.astype(bool), r * 7.0, r.astype(np.int64) * -3,
                     r.astype(np.int64) << 32],  # non-zero, though its low 32 bits are zero
    }
    for name, values in forms.items():
        for value in values:
            result = orvanel.smooth(**dict(model, **{name: value}), library=library)
            for field in ("filtered", "predicted", "smoothed"):
                assert_same_bits(getattr(result, field), getattr(reference, field))
            assert result.log_likelihood == reference.log_likelihood
    for result in orvanel.smooth_many([misaligned(E), misaligned(E, "F")], initial, transition, classes=[a, a],
                                      restarts=[r, r], library=library):
        assert_same_bits(result.smoothed, reference.smoothed)


def test_caller_arrays_come_back_unchanged(library, rng):
    model = random_model(rng, "restarting", 25, 3)
    arguments = {name: np.array(value, order="F") for name, value in model.items()}
    arguments["likelihoods"] = np.asfortranarray(arguments["likelihoods"])
    assert check_arrays(**arguments).likelihoods is arguments["likelihoods"]  # passed without a copy
    read_only = {name: value.copy(order="F") for name, value in arguments.items()}
    for value in read_only.values():
        value.setflags(write=False)
    assert check_arrays(**read_only).likelihoods is read_only["likelihoods"]  # the library only reads them
    for given in (arguments, read_only):
        before = {name: bits(value).copy() for name, value in given.items()}
        result = orvanel.smooth(**given, library=library)
        for name, value in given.items():
            assert np.array_equal(bits(value), before[name]), name
            for output in (result.filtered, result.predicted, result.smoothed):
                assert not np.shares_memory(output, value)


def test_restarts_without_classes_are_a_single_class_chain(library, rng):
    model = random_model(rng, "homogeneous", 40, 3)
    T = 40
    flags = (rng.random(T) < 0.2).astype(np.int32)
    single_class = dict(model, initial=model["initial"][:, None], classes=np.ones(T), restarts=flags)
    got = orvanel.smooth(**model, restarts=flags, library=library)
    expected = orvanel.smooth(**single_class, library=library)
    never = orvanel.smooth(**model, restarts=np.zeros(T), library=library)
    plain = orvanel.smooth(**model, library=library)
    for field in ("filtered", "predicted", "smoothed"):
        assert_same_bits(getattr(got, field), getattr(expected, field))
        assert_same_bits(getattr(never, field), getattr(plain, field))


def _zero_row(model: dict, t: int) -> dict:
    E = np.array(model["likelihoods"])
    E[t] = 0
    return dict(model, likelihoods=E)


def _zero_restart_column(model: dict, t: int) -> dict:
    """A restart after step t - 1 into a class whose initial column is all zero."""
    restarts, initial = np.zeros(len(model["classes"]), dtype=np.int32), np.array(model["initial"])
    restarts[t - 1] = 1
    initial[:, model["classes"][t] - 1] = 0
    classes = np.where(np.arange(len(restarts)) == 0, 3 - model["classes"][t], model["classes"])  # step 0 elsewhere
    return dict(model, initial=initial, classes=classes, restarts=restarts)


def _overflow_at_step_0(model: dict) -> dict:
    E = np.array(model["likelihoods"])
    E[0] = 1
    return dict(model, likelihoods=E, initial=np.full(E.shape[1], 1e308))


def _underflow_at_step_0(model: dict) -> dict:
    """Likelihoods of 5e-324 under weights of 0.25: every product rounds to zero."""
    E = np.array(model["likelihoods"])
    E[0] = 5e-324
    return dict(model, likelihoods=E, initial=np.full(E.shape[1], 0.25))


ZERO_CASES = [  # id, variant, how, first failing step, normaliser
    ("homogeneous zero row", "homogeneous", lambda m: _zero_row(m, 5), 5, 0.0),
    ("zero row at step 0", "annotated", lambda m: _zero_row(m, 0), 0, 0.0),
    ("zero initial column", "annotated",
     lambda m: dict(m, initial=np.where(np.arange(2) == m["classes"][0] - 1, 0.0, m["initial"])), 0, 0.0),
    ("restart into a zero column", "restarting", lambda m: _zero_restart_column(m, 7), 7, 0.0),
    ("overflow", "homogeneous", _overflow_at_step_0, 0, math.inf),
    ("underflow at step 0", "homogeneous", _underflow_at_step_0, 0, 0.0),
]


@pytest.mark.parametrize("variant, how, step, normaliser", [c[1:] for c in ZERO_CASES],
                         ids=[c[0] for c in ZERO_CASES])
def test_zero_normaliser_names_the_first_step(library, direct, rng, variant, how, step, normaliser):
    model = how(random_model(rng, variant, 12, 3))
    for decode_one in (orvanel.smooth, orvanel.filter):
        with pytest.raises(orvanel.ZeroNormaliserError, match=f"step {step}[ :]") as caught:
            decode_one(**model, library=library)
        assert (caught.value.step, caught.value.normaliser, caught.value.sequence) == (step, normaliser, None)
        assert "on_zero='nan'" in str(caught.value)
        underflow = how is _underflow_at_step_0
        assert caught.value.underflow is underflow
        assert ("underflow" in str(caught.value)) is underflow
        assert ("no state can explain" in str(caught.value)) is (normaliser == 0 and not underflow)
    result = orvanel.smooth(**model, on_zero="nan", library=library)
    for got, expected in zip((result.filtered, result.predicted, result.smoothed), direct.run(variant, **model)):
        assert_same_bits(got, expected)
    assert not np.isfinite(result.filtered[step + 1:]).any()
    # The library's sum over every step: log c_t of the failing step, then NaN from its NaN rows on.
    assert math.isnan(result.log_likelihood)
    assert math.isnan(orvanel.filter(**model, on_zero="nan", library=library).log_likelihood)


def test_smooth_many_equals_one_by_one_calls(library, rng):
    for variant in VARIANTS:
        models = [random_model(rng, variant, T, 6) for T in (1, 2, 300, 1500, 40, 2500, 7, 900)]
        shared = {"initial": models[0]["initial"], "transition": models[0]["transition"]}
        per_sequence = {name: [m[name] for m in models] for name in ("classes", "restarts") if name in models[0]}
        results = orvanel.smooth_many([m["likelihoods"] for m in models], **shared, **per_sequence, workers=4,
                                      library=library)
        assert len(results) == len(models)
        for n, (model, result) in enumerate(zip(models, results)):
            one = orvanel.smooth(**dict(model, **shared), library=library)
            for field in ("filtered", "predicted", "smoothed"):
                assert_same_bits(getattr(result, field), getattr(one, field))
            assert result.log_likelihood == one.log_likelihood, n


@pytest.mark.parametrize("variant", VARIANTS)
def test_many_sequences_in_any_memory_order_and_blocks_give_the_bits_of_one_by_one_calls(library, rng, variant,
                                                                                          monkeypatch):
    """Row-major likelihoods (read as they are), Fortran-ordered ones, a mix (the call then
    reads every one column-major) and strided views; result blocks of every sequence
    together, or of a few (sequences alone among them); ordinary likelihoods and logs."""
    models = [random_model(rng, variant, T, 5) for T in (1, 2, 30, 200, 7, 64, 3, 120, 9, 30, 30)]
    shared = {"initial": models[0]["initial"], "transition": models[0]["transition"]}
    per_sequence = {name: [m[name] for m in models] for name in ("classes", "restarts") if name in models[0]}
    for log in (False, True):
        rows = [np.log(m["likelihoods"]) - 700 if log else m["likelihoods"] for m in models]
        singles = [dict(m, likelihoods=E, **shared) for m, E in zip(models, rows)]
        smoothed = [orvanel.smooth(**model, log=log, library=library) for model in singles]
        paths = [orvanel.viterbi(**model, log=log, library=library) for model in singles]
        forms = {"C order": rows, "Fortran order": [np.asfortranarray(E) for E in rows],
                 "mixed": [np.asfortranarray(E) if n % 3 else E for n, E in enumerate(rows)],
                 "strided": [np.repeat(E, 2, axis=1)[:, ::2] for E in rows]}
        for block_bytes in (_native.BLOCK_BYTES, 8 * 5 * 40):
            monkeypatch.setattr(_native, "BLOCK_BYTES", block_bytes)
            for form, sequences in forms.items():
                results = orvanel.smooth_many(sequences, **shared, **per_sequence, log=log, workers=3,
                                              library=library)
                for n, (got, expected) in enumerate(zip(results, smoothed)):
                    for field in ("filtered", "predicted", "smoothed"):
                        assert getattr(got, field).flags.f_contiguous, (form, n, field)
                        assert_same_bits(getattr(got, field), getattr(expected, field))
                    assert got.log_likelihood == expected.log_likelihood, (form, n)
                for got, expected in zip(orvanel.viterbi_many(sequences, **shared, **per_sequence, log=log,
                                                              library=library), paths):
                    assert_same_bits(got.path, expected.path)
                    assert got.log_weight == expected.log_weight


def test_smooth_many_names_the_failing_sequence(library, rng):
    models = [random_model(rng, "annotated", 10, 3) for _ in range(4)]
    shared = {"initial": models[0]["initial"], "transition": models[0]["transition"]}
    likelihoods = [m["likelihoods"] for m in models]
    classes = [m["classes"] for m in models]
    with pytest.raises(orvanel.ZeroNormaliserError, match="^sequence 2: .*step 3") as caught:
        orvanel.smooth_many(likelihoods[:2] + [_zero_row(models[2], 3)["likelihoods"]] + likelihoods[3:],
                            **shared, classes=classes, library=library)
    assert (caught.value.sequence, caught.value.step) == (2, 3)
    bad_classes = classes[:1] + [np.full(10, 5)] + classes[2:]
    with pytest.raises(ValueError, match=r"^sequence 1: classes: expected classes within 1\.\.2"):
        orvanel.smooth_many(likelihoods, **shared, classes=bad_classes, library=library)
    with pytest.raises(ValueError, match=r"^classes: expected one array per sequence \(4\), got 3"):
        orvanel.smooth_many(likelihoods, **shared, classes=classes[:3], library=library)
    with pytest.raises(ValueError, match="^workers: expected a positive integer or None, got 0"):
        orvanel.smooth_many(likelihoods, **shared, classes=classes, workers=0, library=library)
    with pytest.raises(TypeError, match="^workers: expected a positive integer or None, got float"):
        orvanel.smooth_many(likelihoods, **shared, classes=classes, workers=2.0, library=library)
    assert orvanel.smooth_many([], **shared, library=library) == []


def test_a_refused_call_is_reported_not_returned(library):
    """The library refuses a call without writing (here a class outside 1..M, which the
    checks never let through); the package raises instead of returning its buffers."""
    E = np.asfortranarray(np.full((3, 2), 0.5))
    unchecked = CheckedArrays(Variant.ANNOTATED, E, np.asfortranarray(np.full((2, 2), 0.5)),
                      np.asfortranarray(np.full((2, 4), 0.5)), np.array([3, 1, 1], dtype=np.int32))
    with pytest.raises(RuntimeError, match=r"refused the call of orvanel_smooth_many \(.*, sequence 0, step 0\)"):
        library.smooth([unchecked], True, 1, 0)


@pytest.mark.parametrize("variant", VARIANTS)
def test_filter_gives_smooths_log_likelihood_and_failing_step(library, rng, variant):
    model = random_model(rng, variant, 50, 4)
    expected = orvanel.smooth(**model, library=library)
    result = orvanel.filter(**model, library=library)
    assert result.log_likelihood == expected.log_likelihood
    assert_same_bits(result.filtered, expected.filtered)
    with pytest.raises(orvanel.ZeroNormaliserError) as caught:
        orvanel.filter(**_zero_row(model, 23), library=library)
    assert caught.value.step == 23


RULED_OUT_CHAINS = [  # id, arguments, the smoothed state that the filter ruled out at step 0
    ("K = 3, a subnormal predicted weight", dict(likelihoods=[[1e-300, 0, 1], [0, 1, 0]], initial=[1, 1, 1],
                                                 transition=[[.5, 1e-10, .5], [.5, .5, 0], [.5, 0, .5]]), 1),
    ("K = 2, a transition weight of 5e-324", dict(likelihoods=[[1, 0], [0, 1]], initial=[1, 1],
                                                  transition=[[1, 5e-324], [0, 1]]), 1),
]


@pytest.mark.parametrize("chain, state", [c[1:] for c in RULED_OUT_CHAINS], ids=[c[0] for c in RULED_OUT_CHAINS])
def test_a_state_the_filter_ruled_out_smooths_to_zero_without_error(library, chain, state):
    """The backward sum of the ruled-out state overflows (a quotient by a subnormal
    predicted weight); its smoothed weight is +0.0, and every result is finite."""
    result = orvanel.smooth(**chain, library=library)
    assert result.filtered[0, state] == 0
    assert bits(result.smoothed[0, state]) == bits(0.0)
    assert np.isfinite(result.smoothed).all() and np.isfinite(result.log_likelihood)


def test_an_infinite_result_from_finite_input_is_an_error(library):
    """F[0, 0] = 1e-310 is the only way into state 0 at step 1: the backward quotient
    1/1e-310 overflows and smoothed[0, 0] becomes inf, where the true value is 1."""
    chain = dict(likelihoods=[[1e-310, 1], [1, 0]], initial=[1, 1], transition=[[1, 0], [0, 1]])
    with pytest.raises(orvanel.NonFiniteResultError, match=r"^smoothed\[0, 0\] is inf although every input is "
                                                           r"finite: .*rescale the likelihoods") as caught:
        orvanel.smooth(**chain, library=library)
    assert (caught.value.step, caught.value.sequence) == (0, None)
    assert not isinstance(caught.value, orvanel.ZeroNormaliserError)
    raw = orvanel.smooth(**chain, on_zero="nan", library=library)
    assert raw.smoothed[0, 0] == math.inf and np.isfinite(raw.log_likelihood)
    assert np.isfinite(orvanel.filter(**chain, library=library).filtered).all()
    with pytest.raises(orvanel.NonFiniteResultError, match="^sequence 1: smoothed"):
        orvanel.smooth_many([np.ones((2, 2)), chain["likelihoods"]], chain["initial"], chain["transition"],
                            library=library)


def test_a_non_finite_result_is_found_in_any_block_of_results(library, monkeypatch):
    """The chain above as sequence 4 of 7: whether it shares its block of results with
    others, ends one or lies in one of its own, it is the sequence named."""
    chain = dict(likelihoods=[[1e-310, 1], [1, 0]], initial=[1, 1], transition=[[1, 0], [0, 1]])
    sequences = [np.ones((2, 2))] * 4 + [chain["likelihoods"], np.ones((3, 2)), np.ones((2, 2))]
    for block_bytes in (_native.BLOCK_BYTES, 8 * 2 * 2 * 2, 8 * 2 * 2 * 5, 8):
        monkeypatch.setattr(_native, "BLOCK_BYTES", block_bytes)
        with pytest.raises(orvanel.NonFiniteResultError, match=r"^sequence 4: smoothed\[0, 0\] is inf"):
            orvanel.smooth_many(sequences, chain["initial"], chain["transition"], library=library)
        assert orvanel.smooth_many(sequences, chain["initial"], chain["transition"], on_zero="nan",
                                   library=library)[4].smoothed[0, 0] == math.inf


@pytest.mark.parametrize("variant", VARIANTS)
def test_log_likelihood_is_the_log_of_the_total_path_weight(library, rng, variant):
    """Σ_t log c_t = log Σ_x (weight of path x), with rows that are no distributions and,
    across restarts, weights initial[i, m-1] the same for every later state."""
    for _ in range(3):
        model = random_model(rng, variant, 5, 3)
        total = sum(path_weight(model, path) for path in itertools.product(range(3), repeat=5))
        assert orvanel.smooth(**model, library=library).log_likelihood == pytest.approx(math.log(total), rel=1e-12)
    # All-ones likelihoods, initial (0.9, 0.1) and a restart after step 0 of two: Z = 2·(0.81 + 0.01).
    restarted = orvanel.smooth(np.ones((2, 2)), [0.9, 0.1], np.eye(2), restarts=[1, 0], library=library)
    assert restarted.log_likelihood == pytest.approx(math.log(1.64), rel=1e-15)


CHECKS = [  # id, arguments, the warnings' beginnings
    ("distributions", dict(likelihoods=np.full((3, 2), 0.5), initial=[0.5, 0.5], transition=[[0.7, 0.3], [0.4, 0.6]]),
     []),
    ("initial weights [5, 5]", dict(likelihoods=np.full((3, 2), 0.5), initial=[5, 5], transition=np.eye(2)),
     ["initial: the weights sum to 10.0, not 1 (1 of 1 classes)"]),
    ("rows like [0.7, 0.7]", dict(likelihoods=np.full((3, 2), 0.5), initial=[0.5, 0.5],
                                  transition=[[0.7, 0.7], [0.5, 0.5]]),
     ["transition: row 0 sums to 1.4, not 1 (1 of 2 rows): the log-likelihood is then not that of the "
      "observations"]),
    ("transposed transition", dict(likelihoods=np.full((3, 2), 0.5), initial=[0.5, 0.5],
                                   transition=[[0.7, 0.4], [0.3, 0.6]]),
     ["transition: row 0 sums to 1.1, not 1 (2 of 2 rows)", "its columns do: is it transposed?"]),
    ("a class of the annotated chain", dict(likelihoods=np.full((3, 2), 0.5), initial=[[0.5, 0.5], [0.9, 0.2]],
                                            transition=np.stack([np.eye(2), np.eye(2)]), classes=[1, 2, 1]),
     ["initial: the weights of class 2 sum to 1.1, not 1 (1 of 2 classes)"]),
    ("square initial by column", dict(likelihoods=np.full((3, 2), 0.5), initial=[[0.5, 0.9], [0.5, 0.1]],
                                      transition=np.stack([np.eye(2), np.eye(2)]), classes=[1, 2, 1]),
     ["initial: the weights of class 1 sum to 1.4", "its columns do: a square initial is read a row per class"]),
    ("transposed likelihoods", dict(likelihoods=np.full((2, 3), 0.5), initial=np.full(3, 1 / 3),
                                    transition=np.eye(3)),
     ["likelihoods: 2 steps (rows) of 3 states (columns): if it holds a row per state, pass its transpose"]),
]


@pytest.mark.parametrize("arguments, expected", [c[1:] for c in CHECKS], ids=[c[0] for c in CHECKS])
def test_check_warns_about_weights_that_are_no_distributions(library, arguments, expected):
    for decode_one in (orvanel.filter, orvanel.smooth):
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            decode_one(**arguments, check=True, library=library)
            decode_one(**arguments, library=library)  # off by default
        messages = [str(w.message) for w in caught]
        assert all(w.category is orvanel.ModelWarning for w in caught)
        assert len(messages) == (1 if expected else 0), messages
        for fragment in expected:
            assert fragment in messages[0]


def test_star_import_keeps_the_builtins_and_results_are_fortran_ordered(library):
    namespace: dict = {}
    exec("from orvanel import *", namespace)
    assert "filter" not in namespace and callable(orvanel.filter)
    assert not set(orvanel.__all__) & set(dir(builtins))
    result = orvanel.smooth(np.full((5, 3), 0.5), [1, 0, 0], np.eye(3), library=library)
    for matrix in (result.filtered, result.predicted, result.smoothed):
        assert matrix.flags.f_contiguous and matrix.flags.owndata
