"""The log-likelihood of a table of models, as bit patterns that the R package's tests
hold too (r/tests/testthat/test-host-bits.R): both hosts report the library's own sum.
The models are built from whole numbers and one division each, exact in both languages."""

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
