"""The options of Model and fit: known states, the outputs kept, workers, many samples,
k-means starts, min_iter and tol_mode, categorical labels and the Gaussian's keywords."""

from __future__ import annotations

import io

import numpy as np
import pytest

import orvanel
from orvanel import model as model_module

MODEL = orvanel.Model([0.6, 0.3, 0.1], [[0.8, 0.15, 0.05], [0.1, 0.8, 0.1], [0.2, 0.2, 0.6]],
                      orvanel.Gaussian([-2.0, 0.0, 3.0], sd=[1.0, 0.5, 1.5]))


def test_known_states_are_likelihoods_of_zero_for_the_other_states():
    x, _ = MODEL.sample(40, seed=1)
    known = np.full(40, -1)
    known[[0, 7, 8, 39]] = [2, 0, 1, 1]
    result = MODEL.smooth(x, known=known)
    logs = MODEL.log_likelihoods(x)
    pinned = known >= 0
    logs[pinned] = np.where(np.arange(3) == known[pinned, None], logs[pinned], -np.inf)
    reference = orvanel.smooth(logs, MODEL.initial, MODEL.transition, log=True)
    assert np.array_equal(result.smoothed, reference.smoothed) and result.log_likelihood == reference.log_likelihood
    # The other states are exactly 0 there; the known one is 1 up to the rounding of the backward sums.
    others = np.eye(3)[known[pinned]] == 0
    assert (result.smoothed[pinned][others] == 0).all()
    assert np.allclose(result.smoothed[pinned][~others], 1, rtol=0, atol=1e-12)
    assert np.array_equal(MODEL.viterbi(x, known=known).path[pinned], known[pinned])
    assert MODEL.score(x, known=known) == reference.log_likelihood < MODEL.score(x)


@pytest.mark.parametrize("known, message", [
    ([0, 3], r"0-based states in 0\.\.2, or -1 .* got 3 at step 1"),
    ([0, -2], "got -2 at step 1"),
    ([0], r"T = 2 states, one per step"),
    ([0.5, 1], "whole numbers"),
])
def test_known_states_out_of_range_are_refused(known, message):
    with pytest.raises(ValueError, match=message):
        MODEL.smooth(np.zeros(2), known=known)


def test_outputs_keep_only_the_matrices_asked_for_with_their_bits(monkeypatch):
    sequences, _ = MODEL.sample([50, 3, 70, 1, 20], seed=2)
    full = MODEL.smooth(sequences)
    monkeypatch.setattr(model_module, "BATCH_CELLS", 150)  # sequences decoded a few at a time
    for outputs in [("smoothed",), ("filtered",), ("predicted", "smoothed")]:
        kept = MODEL.smooth(sequences, outputs=outputs, workers=2)
        for whole, part in zip(full, kept):
            assert whole.log_likelihood == part.log_likelihood
            for name in orvanel.decode.OUTPUTS:
                value = getattr(part, name)
                assert value is None if name not in outputs else np.array_equal(value, getattr(whole, name))
    filtered = MODEL.filter(sequences, workers=3)
    assert all(np.array_equal(f.filtered, s.filtered) and f.log_likelihood == s.log_likelihood
               for f, s in zip(filtered, full))
    with pytest.raises(ValueError, match="outputs: expected one or more names"):
        MODEL.smooth(sequences[0], outputs=("smoothed", "paths"))
    with pytest.raises(ValueError, match=r"^sequence 1: observations: expected at least one step"):
        MODEL.smooth([sequences[0], np.zeros(0)], outputs=("smoothed",))


def test_a_fault_in_a_later_batch_names_its_sequence_among_all(monkeypatch):
    sequences = [np.zeros(60), np.zeros(60), np.array([0.0, 1e6])]
    model = orvanel.Model([1.0, 0.0], [[1.0, 0.0], [0.0, 1.0]], orvanel.Gaussian([0.0, 1.0], [1e-3, 1e-3]))
    monkeypatch.setattr(model_module, "BATCH_CELLS", 100)
    with pytest.raises(orvanel.ZeroNormaliserError, match="^sequence 2: ") as raised:
        model.smooth(sequences, outputs=("smoothed",), known=[None, None, [-1, 1]])
    assert raised.value.sequence == 2


def test_decodings_of_many_sequences_have_the_same_bits_on_any_number_of_workers():
    sequences, _ = MODEL.sample([30] * 9 + [1], seed=3)
    one, many = MODEL.smooth(sequences, workers=1), MODEL.smooth(sequences, workers=4)
    assert all(np.array_equal(a.smoothed, b.smoothed) for a, b in zip(one, many))
    assert [r.path.tolist() for r in MODEL.viterbi(sequences, workers=1)] == \
        [r.path.tolist() for r in MODEL.viterbi(sequences, workers=3)]
    assert MODEL.score(sequences, workers=1) == MODEL.score(sequences, workers=5)
    with pytest.raises(ValueError, match="workers: expected a positive integer"):
        MODEL.viterbi(sequences, workers=0)


def test_many_sequences_are_sampled_in_turn_from_one_generator():
    observations, states = MODEL.sample([5, 1, 9], seed=4)
    assert [len(x) for x in observations] == [len(s) for s in states] == [5, 1, 9]
    first_x, first_states = MODEL.sample(5, seed=4)
    assert np.array_equal(observations[0], first_x) and np.array_equal(states[0], first_states)
    same_length, _ = MODEL.sample(4, n=3, seed=4)
    assert [len(x) for x in same_length] == [4, 4, 4]
    assert MODEL.sample(4, n=0, seed=4) == ([], [])
    for T, n, message in [([5, 0], None, "sequence 1: T: expected a positive number"), ([5], 2, "len"),
                          (4, -1, "n: expected a non-negative")]:
        with pytest.raises(ValueError, match=message):
            MODEL.sample(T, n=n)


def test_kmeans_starts_are_reproducible_under_a_seed():
    x, _ = MODEL.sample(400, seed=5)
    first, again, other = (orvanel.fitting.draw_start(x, 3, seed=s, init="kmeans") for s in (7, 7, 8))
    assert np.array_equal(first.emission.means, again.emission.means)
    assert np.array_equal(first.transition, again.transition)
    assert not np.array_equal(first.transition, other.transition)
    assert np.all(np.diff(first.emission.means[:, 0]) > 0)  # sorted, state 0 the lowest
    fitted = orvanel.fit(x, 3, init="kmeans", seed=7, max_iter=0)
    assert np.array_equal(fitted.model.emission.means, first.emission.means)
    gaps = x.copy()
    gaps[::7] = np.nan  # missing steps: the centres are those of the observed ones
    assert np.isfinite(orvanel.fitting.draw_start(gaps, 3, seed=7, init="kmeans").emission.means).all()
    with pytest.raises(ValueError, match="init: a k-means start places the means"):
        orvanel.fit([0, 1, 2], 2, "categorical", init="kmeans")


@pytest.mark.parametrize("options, iterations, converged", [
    ({"tol": 1.0, "min_iter": 6, "max_iter": 6}, 6, True),   # a fixed number of iterations
    ({"tol": 0.0, "max_iter": 4}, 4, False),
    ({"tol": 1e-3, "tol_mode": "absolute", "max_iter": 500}, None, True),
])
def test_min_iter_and_the_reading_of_tol(options, iterations, converged):
    x, _ = MODEL.sample(300, seed=6)
    fitted = orvanel.fit(x, 3, seed=1, **options)
    assert fitted.converged == converged and (iterations is None or fitted.n_iter == iterations)
    gains = np.diff(fitted.trace)
    if options.get("tol_mode") == "absolute":
        assert gains[-1] < 1e-3 and (gains[:-1] >= 1e-3).all()


@pytest.mark.parametrize("options, message", [({"min_iter": 5, "max_iter": 4}, "min_iter: expected"),
                                               ({"tol_mode": "ratio"}, "tol_mode: expected"),
                                               ({"init": "means"}, "init: expected")])
def test_stopping_options_are_checked(options, message):
    with pytest.raises(ValueError, match=message):
        orvanel.fit(np.zeros(10), 1, **options)


def test_string_symbols_round_trip_through_a_saved_model():
    labels = np.array(["calm", "rough", "storm"])
    truth = orvanel.Model([0.5, 0.5], [[0.9, 0.1], [0.2, 0.8]],
                          orvanel.Categorical([[0.7, 0.2, 0.1], [0.1, 0.3, 0.6]], symbols=labels))
    x, _ = truth.sample(200, seed=7)
    assert set(x) <= set(labels)
    fitted = orvanel.fit(list(x), 2, "categorical", seed=2).model
    buffer = io.BytesIO()
    fitted.save(buffer)
    buffer.seek(0)
    loaded = orvanel.load_model(buffer)
    assert loaded.emission.symbols.tolist() == labels.tolist()
    assert np.array_equal(loaded.smooth(x).smoothed, fitted.smooth(x).smoothed)
    with pytest.raises(ValueError, match="expected labels of the alphabet .* got 'fog' at step 1"):
        loaded.viterbi(["calm", "fog"])
    alphabet = np.empty(2, dtype=object)
    alphabet[:] = [(0, 1), (1, 0)]
    tuples = orvanel.Categorical([[0.5, 0.5]], symbols=alphabet)
    assert tuples.encode([(1, 0), (0, 1)]).tolist() == [1, 0]
    with pytest.raises(TypeError, match="no pickled objects"):
        orvanel.Model([1.0], [[1.0]], tuples).save(io.BytesIO())


def test_the_gaussian_spread_is_named_by_its_keyword():
    means = [[0.0, 1.0], [2.0, 3.0]]
    by_sd = orvanel.Gaussian(means, sd=[[1.0, 2.0], [0.5, 3.0]])
    by_variances = orvanel.Gaussian(means, variances=[[1.0, 4.0], [0.25, 9.0]])
    positional = orvanel.Gaussian(means, [[1.0, 4.0], [0.25, 9.0]], covariance="diag")
    x = np.array([[0.3, -1.0], [2.5, 4.0]])
    assert np.array_equal(by_sd.log_likelihood(x), by_variances.log_likelihood(x))
    assert np.array_equal(positional.log_likelihood(x), by_variances.log_likelihood(x))
    for options, message in [({}, r"exactly one of covariances=, variances= and sd= \(standard deviations\), got none"),
                             ({"variances": [1, 1], "sd": [1, 1]}, "got variances and sd"),
                             ({"sd": [[1, 1], [1, 1]], "covariance": "full"}, "covariance='full' asks for matrices"),
                             ({"sd": [[1, -1], [1, 1]]}, "sd: expected finite, positive standard deviations"),
                             ({"variances": [1, 1]}, r"variances: expected shape \(2, 2\)")]:
        with pytest.raises((TypeError, ValueError), match=message):
            orvanel.Gaussian(means, **options)


@pytest.mark.parametrize("model", [
    MODEL,
    orvanel.Model([0.5, 0.5], [[0.9, 0.1], [0.2, 0.8]],
                  orvanel.Gaussian([[0.0, 1.0], [2.0, 2.0]], [[[1.0, 0.3], [0.3, 1.0]], [[2.0, 0.0], [0.0, 1.0]]])),
    orvanel.Model([0.5, 0.5], [[0.85, 0.15], [0.1, 0.9]],
                  orvanel.Categorical([[0.7, 0.2, 0.1], [0.1, 0.3, 0.6]], symbols=["a", "b", "c"])),
    orvanel.Model([[0.5, 0.5], [0.9, 0.1]], [[[0.9, 0.1], [0.2, 0.8]], [[0.5, 0.5], [0.3, 0.7]]],
                  orvanel.Bernoulli([[0.9, 0.2], [0.1, 0.7]])),
], ids=["gaussian", "full", "categorical", "annotated bernoulli"])
def test_posteriors_alone_come_from_the_e_step_with_the_bits_of_the_smoothing(model, monkeypatch):
    lengths = [5000, 1, 300]
    classes = [np.arange(T) % 2 + 1 for T in lengths] if model.n_classes > 1 else None
    sequences, _ = model.sample(lengths, classes=classes, seed=1)
    for options in ({}, {"restarts": [np.arange(T) % 97 == 0 for T in lengths]},
                    {"known": [np.where(np.arange(T) % 11 == 0, 1, -1) for T in lengths]}):
        full = model.smooth(sequences, classes=classes, **options)
        with monkeypatch.context() as patched:  # no smoothing of log-likelihood matrices
            for name in ("smooth", "smooth_many"):
                patched.setattr(model_module, name, None)
            alone = model.smooth(sequences, classes=classes, outputs=("smoothed",), workers=3, **options)
        for whole, part in zip(full, alone):
            assert np.array_equal(whole.smoothed, part.smoothed) and whole.log_likelihood == part.log_likelihood
            assert part.filtered is None and part.predicted is None
