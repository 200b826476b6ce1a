"""Fits through the library's EM step: the same bits for every thread count, partitioning
and weighting of the sequences; missing values and known states as their likelihood
definitions; Bernoulli marks recovered with gaps; and the families of one's own."""

from __future__ import annotations

import dataclasses
import itertools

import numpy as np
import pytest

import orvanel
from orvanel import fitting

pytestmark = pytest.mark.filterwarnings("ignore::orvanel.FitWarning", "ignore::orvanel.VarianceFloorWarning")

CHAIN = ([0.5, 0.3, 0.2], [[0.9, 0.05, 0.05], [0.1, 0.8, 0.1], [0.05, 0.15, 0.8]])
TRUE = {
    "categorical": orvanel.Categorical([[0.7, 0.2, 0.1, 0.0], [0.1, 0.6, 0.2, 0.1], [0.05, 0.05, 0.1, 0.8]]),
    "poisson": orvanel.Poisson([0.5, 4.0, 12.0]),
    "gaussian full": orvanel.Gaussian([[0.0, 0.0], [3.0, 1.0], [-2.0, 4.0]],
                                      [np.eye(2), [[1.0, 0.6], [0.6, 1.0]], [[2.0, -0.5], [-0.5, 0.5]]]),
    "gaussian diag": orvanel.Gaussian([[0.0, 0.0], [3.0, 1.0], [-2.0, 4.0]], [[1.0, 1.0], [0.5, 2.0], [2.0, 0.5]],
                                      covariance="diag"),
    "bernoulli": orvanel.Bernoulli([[0.9, 0.1, 0.1, 0.5, 0.0], [0.1, 0.8, 0.2, 0.5, 0.0], [0.2, 0.3, 0.9, 0.5, 0.0]]),
}
LENGTHS = [5000, 40, 1, 300, 9, 700, 120, 60, 2, 450, 80, 33]  # one sequence of two spans of steps


def simulate(family: str, lengths=LENGTHS, seed: int = 1, missing: float = 0.1) -> list[np.ndarray]:
    """Sequences of the true model, a fraction of their values missing (a whole step, or one dimension)."""
    true = orvanel.Model(*CHAIN, TRUE[family])
    rng = np.random.default_rng(seed)
    sequences = []
    for n, T in enumerate(lengths):
        x = np.asarray(true.sample(T, seed=seed * 1000 + n)[0], dtype=float)
        x[rng.random(x.shape) < missing] = np.nan
        sequences.append(x)
    return sequences


def bits(result: fitting.Fit) -> list[bytes]:
    """The trace and every parameter of a fit as their bytes."""
    model = result.model
    arrays = [result.trace, model.initial, model.transition] + [np.asarray(a) for a in model.emission.arrays().values()]
    return [np.ascontiguousarray(a).tobytes() for a in arrays]


@pytest.mark.parametrize("family", TRUE)
def test_a_fit_has_the_same_bits_on_any_number_of_threads(family):
    x = simulate(family)
    emission, _, covariance = family.partition(" ")
    fits = [orvanel.fit(x, 3, emission, covariance=covariance or "full", seed=4, max_iter=6, tol=0, workers=workers)
            for workers in (1, 3, 8)]
    assert len(fits[0].trace) == 7 and np.all(np.diff(fits[0].trace) >= -1e-9 * np.abs(fits[0].trace[1:]))
    assert bits(fits[1]) == bits(fits[0]) and bits(fits[2]) == bits(fits[0])


def statistics_bits(statistics: fitting.Statistics) -> list[bytes]:
    return [np.ascontiguousarray(getattr(statistics, name)).tobytes()
            for name in ("transitions", "initial", "occupancy", "emission", "log_likelihood")]


@pytest.mark.parametrize("family", ["gaussian full", "bernoulli", "categorical"])
def test_partial_statistics_of_any_partitioning_combine_to_the_bits_of_one_call(family):
    x = simulate(family)
    model = orvanel.Model(*CHAIN, TRUE[family])
    data = fitting._check_data(x, True, model, None, None, weights=np.arange(len(x)) % 3 + 0.5)
    whole = statistics_bits(fitting.expectations(model, data))
    for partitioning in ([range(6), range(6, 12)], [[11, 0, 5], [1, 2, 3, 4], [6, 7, 8, 9, 10]]):
        partials = [fitting.partial_statistics(model, data, indices, workers=2) for indices in partitioning]
        assert all(p.digits.dtype == np.uint32 and p.digits.size < 12 * p.values for p in partials)  # of 70 words
        assert statistics_bits(fitting.combine(partials)) == whole
        assert statistics_bits(fitting.combine(partials[::-1])) == whole


def test_weights_count_a_sequence_that_many_times_and_zero_leaves_it_out():
    x = simulate("poisson")[:4]
    model = orvanel.Model(*CHAIN, TRUE["poisson"])

    def statistics(sequences, weights=None):
        return statistics_bits(fitting.expectations(model, fitting._check_data(sequences, True, model, None, None,
                                                                              weights=weights)))
    assert statistics(x, [2, 1, 0, 1]) == statistics([x[0], x[0], x[1], x[3]])
    fitted = orvanel.fit(x, 3, start=model, weights=[2, 1, 0, 1], max_iter=3, tol=0)
    assert bits(fitted) == bits(orvanel.fit([x[0], x[0], x[1], x[3]], 3, start=model, max_iter=3, tol=0))


GAPS = {  # a family and observations with whole steps missing (and single dimensions, for the families that allow)
    "categorical": (TRUE["categorical"], np.array([0, -1, 3, np.nan, 1, 1, -1, 2])),
    "poisson": (TRUE["poisson"], np.array([0, np.nan, 3, 14, np.nan, np.nan, 2, 0])),
    "gaussian full": (TRUE["gaussian full"], np.array([[0.1, 0.2], [np.nan, np.nan], [3.0, 1.2], [np.nan, np.nan],
                                                      [-2.0, 3.0], [0.4, 0.1]])),
    "gaussian diag": (TRUE["gaussian diag"], np.array([[0.1, 0.2], [np.nan, np.nan], [3.0, 1.2], [-2.0, 3.0]])),
    "bernoulli": (TRUE["bernoulli"], np.array([[1, 0, 0, 1, 0], [np.nan] * 5, [0, 1, 0, 0, 0], [np.nan] * 5,
                                               [0, 0, 1, 1, 0.0]])),
}


@pytest.mark.parametrize("family", GAPS)
def test_a_missing_step_has_likelihood_one_in_every_state(family):
    """Decoding and the E-step of a sequence with gaps are, bit for bit, those of its
    likelihoods with a row of ones (logs 0) at the missing steps."""
    emission, x = GAPS[family]
    model = orvanel.Model(*CHAIN, emission)
    gaps = np.isnan(x).all(axis=tuple(range(1, x.ndim))) | (x.reshape(len(x), -1)[:, 0] == -1)
    filled = np.where(np.isnan(x) | (x == -1), 0.0, x)  # any observation: its rows are replaced
    logs = model.log_likelihoods(filled)
    logs[gaps] = 0.0
    expected = orvanel.smooth(logs, *CHAIN, log=True)
    smoothed = model.smooth(x)
    np.testing.assert_array_equal(smoothed.smoothed, expected.smoothed)
    assert smoothed.log_likelihood == expected.log_likelihood == model.score(x)
    np.testing.assert_array_equal(model.viterbi(x).path, orvanel.viterbi(logs, *CHAIN, log=True).path)
    statistics = fitting.expectations(model, fitting._check_data([x], False, model, None, None))
    assert statistics.log_likelihood == expected.log_likelihood
    np.testing.assert_array_equal(statistics.occupancy, sum(expected.smoothed))  # in step order


def test_known_states_are_likelihoods_of_zero_for_the_other_states():
    x = simulate("gaussian full", [400], missing=0.05)[0]
    known = np.full(400, -1)
    known[[0, 17, 18, 200, 399]] = [2, 0, 0, 1, 2]
    model = orvanel.Model(*CHAIN, TRUE["gaussian full"])
    logs = model.log_likelihoods(x)
    logs[known >= 0] = np.where(np.arange(3) == known[known >= 0, None], logs[known >= 0], -np.inf)
    by_logs = orvanel.Model(*CHAIN, orvanel.Fixed(3, log=True))
    expected = fitting.expectations(by_logs, fitting._check_data([logs], False, by_logs, None, None))
    found = fitting.expectations(model, fitting._check_data([x], False, model, None, None, known=known))
    # The library's E-step takes its transition terms in an order of its own.
    np.testing.assert_allclose(found.transitions, expected.transitions, rtol=1e-13, atol=0)
    for name in ("initial", "occupancy", "log_likelihood"):
        np.testing.assert_array_equal(getattr(found, name), getattr(expected, name), err_msg=name)
    fitted = orvanel.fit(x, 3, start=model, known=known, max_iter=5, tol=0)
    assert np.all(np.diff(fitted.trace) >= -1e-9 * np.abs(fitted.trace[1:]))


def permuted_error(fitted: np.ndarray, true: np.ndarray) -> float:
    """The largest difference of two K × D parameter tables under the best matching of states."""
    return min(np.abs(fitted[list(order)] - true).max() for order in itertools.permutations(range(len(true))))


def test_bernoulli_marks_with_a_fifth_missing_are_recovered_as_well_as_four_fifths_of_the_steps():
    true = orvanel.Model(*CHAIN, orvanel.Bernoulli([[0.9, 0.1, 0.2, 0.7, 0.5, 0.05], [0.1, 0.8, 0.3, 0.6, 0.05, 0.5],
                                                    [0.2, 0.3, 0.9, 0.1, 0.5, 0.95]]))
    complete = [np.asarray(true.sample(800, seed=n)[0], dtype=float) for n in range(20)]
    rng = np.random.default_rng(5)
    gappy = [np.where(rng.random(x.shape) < 0.2, np.nan, x) for x in complete]
    shorter = [x[:640] for x in complete]
    errors = [permuted_error(orvanel.fit(x, 3, "bernoulli", seed=2, n_init=3).model.emission.probabilities,
                             true.emission.probabilities) for x in (gappy, shorter)]
    assert errors[0] < 0.04 and errors[1] < 0.04
    assert errors[0] < 1.5 * errors[1]


# ------------------------------------------------------------ families of one's own

class Counts(orvanel.Emission):
    """A Poisson family written in numpy: its own check, densities and M-step."""

    name = "test_counts"
    starts = 0

    def __init__(self, rates):
        self.rates = np.asarray(rates, dtype=float)
        self.n_states = len(self.rates)

    def check(self, observations):
        return np.asarray(observations, dtype=float)

    def log_likelihood(self, observations):
        from scipy.special import gammaln
        x = observations[:, None]
        return x * np.log(self.rates) - self.rates - gammaln(x + 1)

    def reestimate(self, observations, weights):
        return type(self)(observations @ weights / weights.sum(axis=0))

    @property
    def n_parameters(self):
        return self.n_states

    def arrays(self):
        return {"rates": self.rates}

    @classmethod
    def random_start(cls, observations, n_states, rng):
        cls.starts += 1
        return cls(np.sort(rng.choice(observations, n_states)) + rng.random(n_states))


class SummedCounts(Counts):
    """The same family through its statistics: a fit of it gathers no posteriors."""

    name = "test_summed_counts"

    def statistics(self, observations, posteriors):
        return {"weight": posteriors.sum(axis=0), "sum": observations @ posteriors}

    def maximise(self, statistics):
        return type(self)(statistics["sum"] / statistics["weight"])


def test_a_family_of_ones_own_fits_as_the_built_in_one_and_through_its_statistics():
    x = [np.nan_to_num(s, nan=1.0) for s in simulate("poisson", LENGTHS[1:6], missing=0)]
    start = orvanel.Model(*CHAIN, orvanel.Poisson([1.0, 3.0, 10.0]))
    built_in = orvanel.fit(x, 3, start=start, max_iter=8, tol=0)
    for family in (Counts, SummedCounts):
        own = orvanel.fit(x, 3, start=orvanel.Model(*CHAIN, family(start.emission.rates)), max_iter=8, tol=0)
        np.testing.assert_allclose(own.trace, built_in.trace, rtol=1e-12)
        np.testing.assert_allclose(own.model.emission.rates, built_in.model.emission.rates, rtol=1e-10)
    data = fitting._check_data(x, True, orvanel.Model(*CHAIN, SummedCounts([1.0, 3.0, 10.0])), None, None)
    statistics = fitting.combine([fitting.partial_statistics(orvanel.Model(*CHAIN, SummedCounts([1.0, 3.0, 10.0])),
                                                             data, part) for part in ([0, 2, 4], [1, 3])])
    assert statistics.posteriors is None and set(statistics.emission) == {"weight", "sum"}


def test_every_start_but_the_given_one_is_the_familys_random_start():
    x = simulate("poisson", [200, 100], missing=0)
    Counts.starts = 0
    seen = []
    orvanel.fit(x, 3, Counts([1.0, 3.0, 10.0]), seed=1, n_init=3, max_iter=2,
                callback=lambda iteration, model, _: seen.append(model.emission.rates) if iteration == 0 else None)
    assert Counts.starts == 2
    assert seen[0].tolist() == [1.0, 3.0, 10.0] and len({tuple(r) for r in seen}) == 3


class Uncounted(Counts):
    name = "test_uncounted"
    calls = 0

    @property
    def n_parameters(self):
        raise NotImplementedError

    def log_likelihood(self, observations):
        type(self).calls += 1
        return super().log_likelihood(observations)


class Failing(Counts):
    """Densities that turn NaN in the third E-step."""

    name = "test_failing"
    calls = 0

    def log_likelihood(self, observations):
        type(self).calls += 1
        logs = super().log_likelihood(observations)
        if type(self).calls >= 3:
            logs[4, 1] = np.nan
        return logs


def test_a_family_of_ones_own_is_refused_before_the_fit_and_named_in_its_faults():
    x = simulate("poisson", [50], missing=0)[0]
    with pytest.raises(TypeError, match=r"^emission: Uncounted\.n_parameters is not defined"):
        orvanel.fit(x, 3, Uncounted([1.0, 3.0, 10.0]))
    assert Uncounted.calls == 0
    with pytest.raises(ValueError, match=r"^Failing\.log_likelihood gave nan at step 4, state 1 of sequence 0 "
                                         r"\(log-likelihoods are finite or -inf\) in iteration 2$"):
        orvanel.fit(x, 3, Failing([1.0, 3.0, 10.0]), max_iter=5, tol=0)


def test_a_registered_family_is_loaded_from_its_saved_model(tmp_path):
    model = orvanel.Model(*CHAIN, Counts([1.0, 3.0, 10.0]))
    model.save(tmp_path / "own.npz")
    with pytest.raises(ValueError, match="unknown family 'test_counts'.* orvanel.register_family"):
        orvanel.load_model(tmp_path / "own.npz")
    assert orvanel.register_family(Counts) is Counts
    loaded = orvanel.load_model(tmp_path / "own.npz")
    assert type(loaded.emission) is Counts and loaded.emission.rates.tolist() == [1.0, 3.0, 10.0]
    for family, message in [(orvanel.Gaussian, "is that of Gaussian"), (type("Other", (Counts,), {}),
                                                                          "is that of Counts, registered already"),
                            (dict, "expected a subclass of orvanel.Emission")]:
        other = type("Clash", (family,), {"name": "gaussian"}) if family is orvanel.Gaussian else family
        with pytest.raises((TypeError, ValueError), match=message):
            orvanel.register_family(other)


def misaligned(array: np.ndarray) -> np.ndarray:
    """A copy of the array whose data start one byte past an aligned address (as an array
    unpickled from a cluster's message may)."""
    buffer = np.empty(array.nbytes + 1, dtype=np.uint8)
    view = np.frombuffer(buffer.data, dtype=array.dtype, count=array.size, offset=1).reshape(array.shape)
    view[...] = array
    return view


def test_data_on_misaligned_arrays_give_the_bits_of_aligned_ones():
    """A cluster's worker may hold a fit's data unpickled onto misaligned buffers."""
    x = simulate("gaussian full", LENGTHS[1:5])
    model = orvanel.Model(*CHAIN, TRUE["gaussian full"])
    data = fitting._check_data(x, True, model, None, [np.arange(len(s)) % 7 == 0 for s in x],
                               known=[np.full(len(s), -1) for s in x], weights=np.arange(1.0, 5.0))
    odd = dataclasses.replace(data, observations=[misaligned(s) for s in data.observations],
                              restarts=[misaligned(r) for r in data.restarts], known=[misaligned(k) for k in data.known],
                              weights=misaligned(data.weights))
    assert not odd.observations[0].flags.aligned
    assert statistics_bits(fitting.expectations(model, odd)) == statistics_bits(fitting.expectations(model, data))
