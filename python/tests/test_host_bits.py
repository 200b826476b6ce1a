"""The log-likelihood of a table of models, and a few EM iterations of each family, as bit
patterns that the R package's tests hold too (r/tests/testthat/test-host-bits.R): both
hosts report the library's own sums and call its M-step. The models and data are built
from whole numbers and one division each, exact in both languages."""

from __future__ import annotations

import numpy as np
import pytest

import orvanel


def host_model(T: int, K: int, M: int, classes: bool, restarts: int, log: bool) -> dict:
    t, k = np.arange(T)[:, None], np.arange(K)[None, :]
    likelihoods = -800.0 - (t + k) % 5 if log else ((7 * t + 3 * k) % 11 + 1) / 12
    columns = np.arange(K * M)[None, :]
    model = {"likelihoods": likelihoods, "transition": ((np.arange(K)[:, None] + 2 * columns) % 5 + 1) / 6}
    if classes:
        model["initial"] = (np.arange(K)[:, None] + np.arange(M)[None, :] + 1) / 5  # K × M
        model["classes"] = np.arange(T) % M + 1
    else:
        model["initial"] = (np.arange(K) + 1) / 6
    if restarts:
        model["restarts"] = (np.arange(T) % restarts == 3).astype(int)
    return model


HOST_BITS = [  # id, T, K, M, classes, restarts every so many steps (0: none), log, the bits of the log-likelihood
    ("homogeneous", 200, 3, 1, False, 0, False, "c054458f6f394e05"),
    ("annotated", 150, 2, 3, True, 0, False, "c0619203b01b242d"),
    ("restarting", 120, 4, 2, True, 7, False, "c0007329925fcff5"),
    ("restarts alone", 80, 2, 1, False, 5, False, "c053b77a71961868"),
    ("log-likelihoods", 100, 3, 1, False, 0, True, "c0f38eab2d4e84c4"),
]


@pytest.mark.parametrize("T, K, M, classes, restarts, log, expected", [c[1:] for c in HOST_BITS],
                         ids=[c[0] for c in HOST_BITS])
def test_log_likelihood_bits_shared_with_r(library, T, K, M, classes, restarts, log, expected):
    model = host_model(T, K, M, classes, restarts, log)
    for decode in (orvanel.smooth, orvanel.filter):
        result = decode(**model, log=log, library=library)
        assert f"{np.float64(result.log_likelihood).view(np.uint64):016x}" == expected


def test_posterior_samples_shared_with_r(library):
    drawn = orvanel.sample_paths([[0.9, 0.2], [0.1, 0.8]], [0.5, 0.5], [[0.7, 0.3], [0.4, 0.6]], n=3, seed=1,
                                 library=library)
    assert drawn.tolist() == [[1, 1], [0, 1], [0, 0]]  # R's 1-based [[2, 2], [1, 2], [1, 1]]


def host_fit_data(family: str) -> np.ndarray:
    t = np.arange(48)
    if family == "gaussian":
        return np.stack([(5 * t) % 9 - 4, (t * t) % 7 - 3], axis=1) / 2
    if family == "categorical":
        return (t * t + t) % 7 % 3
    if family == "poisson":
        return (3 * t) % 7 + 4 * (t % 5 == 0)
    marks = ((t[:, None] + 2 * np.arange(3)[None, :]) % 5 < 2).astype(float)
    marks[(3 * t[:, None] + np.arange(3)[None, :]) % 11 == 0] = np.nan
    return marks


def host_fit_emission(family: str) -> orvanel.Emission:
    if family == "gaussian":
        return orvanel.Gaussian([[-1, 0.5], [1, -0.5]], [[[1, 0.25], [0.25, 1]], [[2, -0.5], [-0.5, 1]]],
                                variance_floor=[0.0625, 0.0625])
    if family == "categorical":
        return orvanel.Categorical([[0.5, 0.25, 0.25], [0.125, 0.375, 0.5]])
    if family == "poisson":
        return orvanel.Poisson([1.5, 5])
    return orvanel.Bernoulli([[0.25, 0.5, 0.75], [0.625, 0.375, 0.125]])


def emission_parameters(emission: orvanel.Emission) -> list:
    """The emission's parameters in the library's layout, state after state."""
    if isinstance(emission, orvanel.Gaussian):
        return [emission.means, emission.covariances]
    return [emission.rates if isinstance(emission, orvanel.Poisson) else emission.probabilities]


HOST_FIT_BITS = {  # the trace, then initial, transition (i -> j at i + j*K) and the emission's parameters
    "gaussian": [
        "c0633bad8897b239", "c06081b340d9babf", "c060540023c272de", "c06011f60bc7ddec", "3fefc3a44c18730e",
        "3f7e2dd9f3c6790b", "3fd053da4560bacb", "3fdbdf7bd70c5476", "3fe7d612dd4fa29a", "3fe210421479d5c4",
        "bfef6f75db739b4e", "bfd8182dc8a0965c", "3fe01d9fff4fbd31", "bfe1e4eb65b4fb0c", "3fee418e35584400",
        "3fd13254a79d8190", "3fd13254a79d8190", "3fde076517c5410b", "3ff503d8bcf904de", "bf9bdf9ec190a8c3",
        "bf9bdf9ec190a8c3", "3fe07692247a6884"],
    "categorical": [
        "c049fd8093b3c5ea", "c040aaffacc0ff0b", "c040867bf7cf9f97", "c0407ae3992e0c41", "3fecae9c2c4adb9e",
        "3fba8b1e9da92314", "3fe99b329935836b", "3fe539af13d85325", "3fc993359b29f257", "3fd58ca1d84f59b7",
        "3fe342f22687e7a2", "0000000000000000", "3fd97a1bb2f030be", "3fdb76de933be7ec", "0000000000000000",
        "3fe24490b6620c0b"],
    "poisson": [
        "c05ce47c6cc1248d", "c05b314a9e077b57", "c05aabba7ab6931d", "c05a49ca336b1afc", "3f96ca0f6c6a32b8",
        "3fef49af849cae6a", "3fbf7eeeebe68c25", "3fdacd554736e800", "3fec102222832e7c", "3fe299555c648c00",
        "3ff6fded6284f9f5", "4013bcdcce1cd3c5"],
    "bernoulli": [
        "c05728f10ac72afc", "c055f07f075b3c50", "c0556936ddc1a0ac", "c05451bd98bff14d", "3fc37517e61a733c",
        "3feb22ba06796332", "3fe4129b1ccc9271", "3fddc6abb390473a", "3fd7dac9c666db1d", "3fe11caa2637dc63",
        "3fddc4e16d99798d", "3fc94f90eb96a301", "3fe511761565f34c", "3fd71bd80ba9a6cd", "3fe21f938171381e",
        "3fc1284779a64a64"],
}


@pytest.mark.parametrize("family", HOST_FIT_BITS)
def test_fit_bits_shared_with_r(library, family):
    start = orvanel.Model([0.5, 0.5], [[0.75, 0.25], [0.375, 0.625]], host_fit_emission(family))
    fitted = orvanel.fit(host_fit_data(family), 2, start=start, max_iter=3, tol=0, library=library)
    values = np.concatenate([np.ravel(a) for a in [fitted.trace, fitted.model.initial, fitted.model.transition.T,
                                                    *emission_parameters(fitted.model.emission)]])
    assert [f"{bits:016x}" for bits in values.astype(np.float64).view(np.uint64)] == HOST_FIT_BITS[family]
