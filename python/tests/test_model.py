"""The Model object: its checks, its sampler against the enumerated path weights, its files."""

from __future__ import annotations

import numpy as np
import pytest
from brute_force import path_log_weights

import orvanel

CHAINS = {
    # name: (initial, transition, classes, restarts); structural zeros in each
    "homogeneous": ([0.7, 0.3, 0.0], [[0.5, 0.5, 0.0], [0.0, 0.6, 0.4], [0.3, 0.0, 0.7]], None, None),
    "annotated": ([[0.2, 0.8], [1.0, 0.0]], [[[0.9, 0.1], [0.4, 0.6]], [[0.0, 1.0], [0.5, 0.5]]], [2, 1, 2, 2], None),
    "restarting": ([[0.2, 0.8], [0.9, 0.1]], [[[0.9, 0.1], [0.4, 0.6]], [[0.0, 1.0], [0.5, 0.5]]], [1, 1, 2, 1],
                   [0, 1, 1, 0]),
}


@pytest.mark.parametrize("name", CHAINS)
def test_sampled_paths_follow_the_normalised_path_weights(name):
    initial, transition, classes, restarts = CHAINS[name]
    model = orvanel.Model(initial, transition, orvanel.Poisson(np.ones(len(transition[0]))))
    T, n = 4, 6000
    paths, log_weight = path_log_weights(T, model.initial_rows, model.transition_stack, classes, restarts)
    expected = np.exp(log_weight) / np.exp(log_weight).sum()
    rng = np.random.default_rng(7)
    drawn = np.array([model.sample_states(T, classes, restarts, rng) for _ in range(n)])
    K = model.n_states
    counts = np.bincount(drawn @ K ** np.arange(T)[::-1], minlength=K**T)
    index = paths @ K ** np.arange(T)[::-1]
    assert counts[index[expected == 0]].sum() == 0
    seen = expected > 0
    chi_square = ((counts[index[seen]] - n * expected[seen])**2 / (n * expected[seen])).sum()
    assert chi_square < seen.sum() + 5 * np.sqrt(2 * seen.sum())  # mean + 5 sd of its distribution


def test_samples_are_reproducible_from_a_seed():
    model = orvanel.Model([0.5, 0.5], [[0.9, 0.1], [0.2, 0.8]], orvanel.Gaussian([0.0, 3.0], [1.0, 1.0]))
    first, second = model.sample(50, seed=11), model.sample(50, seed=11)
    np.testing.assert_array_equal(first[0], second[0])
    np.testing.assert_array_equal(first[1], second[1])
    assert not np.array_equal(first[0], model.sample(50, seed=12)[0])


@pytest.mark.parametrize("emission", [
    orvanel.Categorical([[0.5, 0.5], [0.9, 0.1]]),
    orvanel.Poisson([1.0, 5.0]),
    orvanel.Gaussian([[0.0, 1.0], [2.0, 2.0]], [[[1.0, 0.2], [0.2, 1.0]], [[2.0, 0.0], [0.0, 0.5]]]),
    orvanel.Gaussian([0.0, 1.0], [1.0, 2.0], variance_floor=0.01),
    orvanel.Fixed(2, log=True),
], ids=lambda e: e.name)
def test_saved_models_load_as_they_were(emission, tmp_path):
    model = orvanel.Model([[0.5, 0.5], [0.1, 0.9]], [[[0.9, 0.1], [0.2, 0.8]], [[0.5, 0.5], [0.3, 0.7]]], emission)
    model.save(tmp_path / "model.npz")
    loaded = orvanel.load_model(tmp_path / "model.npz")
    np.testing.assert_array_equal(loaded.initial, model.initial)
    np.testing.assert_array_equal(loaded.transition, model.transition)
    assert type(loaded.emission) is type(emission)
    for key, value in emission.arrays().items():
        np.testing.assert_array_equal(loaded.emission.arrays()[key], value)


@pytest.mark.parametrize("initial, transition, message", [
    ([0.5, 0.6], [[0.5, 0.5], [0.5, 0.5]], "initial: expected each distribution"),
    ([0.5, 0.5, 0.0], [[0.5, 0.5], [0.5, 0.5]], r"initial: expected K = 2 probabilities"),
    ([[0.5, 0.5], [1.0, 0.0]], [[0.5, 0.5], [0.5, 0.5]], r"transition: expected shape \(2, 2, 2\)"),
    ([0.5, 0.5], [[0.5, 0.5], [-0.5, 1.5]], "transition: expected finite, non-negative"),
    ([0.5, 0.5], [[0.5, 0.5], [0.4, 0.5]], "transition: expected each distribution"),
])
def test_models_are_checked(initial, transition, message):
    with pytest.raises(ValueError, match=message):
        orvanel.Model(initial, transition, orvanel.Poisson([1.0, 2.0]))


@pytest.mark.parametrize("call, message", [
    (lambda m: m.sample(5), "classes: this model has M = 2 classes"),
    (lambda m: m.sample(3, classes=[1, 3, 1]), r"classes: expected classes within 1\.\.2"),
    (lambda m: m.sample(3, classes=[1, 2]), "classes: expected T = 3 whole numbers"),
    (lambda m: m.sample(0, classes=[]), "T: expected a positive number of steps, got 0"),
    (lambda m: m.sample(3, classes=[1, 1, 1], restarts=[0, 1]), r"restarts: expected T = 3 flags"),
])
def test_sampling_arguments_are_checked(call, message):
    model = orvanel.Model([[0.5, 0.5], [0.1, 0.9]], [[[0.9, 0.1], [0.2, 0.8]], [[0.5, 0.5], [0.3, 0.7]]],
                          orvanel.Poisson([1.0, 2.0]))
    with pytest.raises(ValueError, match=message):
        call(model)


def test_a_chain_without_a_path_of_positive_weight_cannot_be_sampled():
    # a left-to-right chain that must end in state 0 before its restart: impossible after two steps
    model = orvanel.Model([1.0, 0.0], [[0.0, 1.0], [0.0, 1.0]], orvanel.Poisson([1.0, 2.0]))
    with pytest.raises(ValueError, match="no state path of positive weight continues from step"):
        model.sample(4, restarts=[0, 1, 0, 0])
