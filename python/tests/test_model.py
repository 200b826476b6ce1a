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
    (lambda m: m.sample(3, classes=[1, 1, 1], restarts=[0, np.nan, 0]), "restarts: expected integer flags .* got nan"),
    (lambda m: m.sample(3, classes=[1, 1, 1], restarts=["0", "1", "0"]), "restarts: expected integer flags, got an "
                                                                         "array of dtype <U1"),
    (lambda m: orvanel.Model(m.initial_rows[0], m.transition_stack[0], m.emission).sample(2**40),
     r"T: out of memory asking for 32\.0 TiB for the path's 1099511627776 steps"),
    (lambda m: m.sample(3, classes=[1, 1, 1], seed="x"), "seed: expected None, a non-negative integer"),
    (lambda m: m.smooth(np.zeros(0, dtype=int), classes=[]), r"^observations: expected at least one step, got shape "
                                                             r"\(0,\)"),
    (lambda m: m.smooth([np.array([1, 2]), np.array([-1, 2])], classes=[[1, 2], [1, 2]]),
     "^sequence 1: observations: expected values ≥ 0 \\(NaN: missing\\), got -1 at step 0"),
    (lambda m: m.smooth(np.ma.masked_array([1, 2], [0, 1]), classes=[1, 2]),
     "observations: got a masked array with 1 masked values"),
])
def test_sampling_and_decoding_arguments_are_checked(call, message):
    model = orvanel.Model([[0.5, 0.5], [0.1, 0.9]], [[[0.9, 0.1], [0.2, 0.8]], [[0.5, 0.5], [0.3, 0.7]]],
                          orvanel.Poisson([1.0, 2.0]))
    with pytest.raises((ValueError, TypeError, MemoryError), match=message):
        call(model)


def test_a_chain_without_a_path_of_positive_weight_cannot_be_sampled():
    # a left-to-right chain that must end in state 0 before its restart: impossible after two steps
    model = orvanel.Model([1.0, 0.0], [[0.0, 1.0], [0.0, 1.0]], orvanel.Poisson([1.0, 2.0]))
    with pytest.raises(ValueError, match="no state path of positive weight continues from step"):
        model.sample(4, restarts=[0, 1, 0, 0])


def model_arrays(emission) -> dict:
    """The arrays that Model.save writes for a small model of this emission."""
    model = orvanel.Model([0.5, 0.5], [[0.9, 0.1], [0.2, 0.8]], emission)
    return {"initial": model.initial, "transition": model.transition, "emission": np.array(emission.name),
            **{f"emission_{key}": value for key, value in emission.arrays().items()}}


GAUSSIAN = model_arrays(orvanel.Gaussian([0.0, 1.0], [1.0, 2.0], variance_floor=0.01))
FIXED = model_arrays(orvanel.Fixed(2))
TAMPERED = [  # id, arrays, member at fault, message
    ("NaN mean", dict(GAUSSIAN, emission_means=np.array([np.nan, 1.0])), "emission_means.npy",
     "means: expected finite numbers, got nan at index 0"),
    ("infinite mean", dict(GAUSSIAN, emission_means=np.array([0.0, -np.inf])), "emission_means.npy",
     "means: expected finite numbers, got -inf at index 1"),
    ("NaN variance floor", dict(GAUSSIAN, emission_variance_floor=np.array([np.nan])), "emission_variance_floor.npy",
     "variance_floor: expected finite, positive variances"),
    ("negative variance floor", dict(GAUSSIAN, emission_variance_floor=np.array([-1.0])),
     "emission_variance_floor.npy", "variance_floor: expected finite, positive variances"),
    ("n_states 2.7", dict(FIXED, emission_n_states=np.array(2.7)), "emission_n_states.npy",
     "n_states: expected an integer, got 2.7"),
    ("log 'no'", dict(FIXED, emission_log=np.array("no")), "emission_log.npy", "log: expected True or False, got 'no'"),
    ("complex initial", dict(GAUSSIAN, initial=np.array([0.5 + 0.1j, 0.5])), "initial.npy", "dtype complex128"),
    ("Fixed(-1)", dict(FIXED, emission_n_states=np.array(-1)), "emission_n_states.npy",
     "n_states: expected a positive integer, got -1"),
    ("an extra emission array", dict(GAUSSIAN, emission_extra=np.zeros(2)), "emission_extra.npy",
     "extra: not an array of a gaussian emission"),
    ("an array of objects", dict(GAUSSIAN, transition=np.array([[0.5, 0.5], [None, 1]], dtype=object)),
     "transition.npy", "dtype object"),
    ("the family as a vector", dict(GAUSSIAN, emission=np.array(["gaussian"])), "emission.npy",
     "expected the name of an emission family, got an array of shape (1,)"),
    ("an asymmetric covariance", model_arrays(orvanel.Gaussian([[0.0, 0.0], [1.0, 1.0]], [np.eye(2)] * 2)) | {
        "emission_covariances": np.array([[[1.0, 0.5], [0.0, 1.0]], [[1.0, 0.0], [0.0, 1.0]]])},
     "emission_covariances.npy", "covariances: expected symmetric matrices"),
]


@pytest.mark.parametrize("arrays, member, message", [c[1:] for c in TAMPERED], ids=[c[0] for c in TAMPERED])
def test_tampered_model_files_are_refused_naming_the_file_and_the_member(arrays, member, message, tmp_path):
    path = tmp_path / "model.npz"
    np.savez(path, **arrays)
    with pytest.raises(ValueError) as caught:
        orvanel.load_model(path)
    assert type(caught.value) is ValueError
    assert str(caught.value).startswith(f"{path}: member {member}: ") and message in str(caught.value)


def damaged_files(folder) -> dict:
    """Files that are no model, by what is wrong with them."""
    good = folder / "good.npz"
    np.savez(good, **GAUSSIAN)
    data = good.read_bytes()
    files = {"truncated": data[:len(data) // 2], "cut short of its end": data[:-10], "empty": b"",
             "a flipped bit": data[:100] + bytes([data[100] ^ 0x10]) + data[101:], "CSV": b"0.5,0.5\n0.2,0.8\n"}
    paths = {}
    for name, content in files.items():
        paths[name] = folder / f"{name}.npz"
        paths[name].write_bytes(content)
    paths["an .npy array"] = folder / "E.npy"
    np.save(paths["an .npy array"], np.eye(2))
    paths["a thousand members"] = folder / "many.npz"
    np.savez(paths["a thousand members"], **{f"emission_{n}": np.zeros(1) for n in range(1000)})
    return paths


DAMAGED = [  # id, message after the path
    ("truncated", "not a .npz archive"), ("cut short of its end", "not a .npz archive"),
    ("empty", "not a .npz archive"),
    ("a flipped bit", "member initial.npy: damaged"), ("CSV", "not a .npz archive"),
    ("an .npy array", "this is a single .npy array, not the .npz archive of a model"),
    ("a thousand members", "1000 members, where a model file has at most 67"),
]


@pytest.mark.parametrize("name, message", DAMAGED, ids=[c[0] for c in DAMAGED])
def test_damaged_and_foreign_files_are_value_errors_naming_the_path(name, message, tmp_path):
    path = damaged_files(tmp_path)[name]
    with pytest.raises(ValueError) as caught:
        orvanel.load_model(path)
    assert type(caught.value) is ValueError and str(caught.value).startswith(f"{path}: {message}")


def test_a_file_that_cannot_be_read_is_an_os_error(tmp_path):
    with pytest.raises(FileNotFoundError):
        orvanel.load_model(tmp_path / "absent.npz")
    with pytest.raises(IsADirectoryError):
        orvanel.load_model(tmp_path)


def test_members_are_checked_from_their_headers_before_anything_large_is_read(tmp_path):
    """1 MiB of archive holding a deflated 1 GiB member, and a member whose .npy header
    describes 1 GiB over 16 bytes of data: each refused with next to no memory."""
    import tracemalloc
    import zipfile

    bomb, liar = tmp_path / "bomb.npz", tmp_path / "liar.npz"
    with zipfile.ZipFile(bomb, "w", zipfile.ZIP_DEFLATED) as archive:
        for key, value in GAUSSIAN.items():
            with archive.open(f"{key}.npy", "w", force_zip64=key == "emission_means") as member:
                if key != "emission_means":
                    np.lib.format.write_array(member, np.asanyarray(value))
                    continue
                np.lib.format.write_array_header_1_0(member, {"descr": "<f8", "fortran_order": False,
                                                             "shape": (2**27,)})
                for _ in range(64):
                    member.write(bytes(2**24))
    with zipfile.ZipFile(liar, "w") as archive:
        for key, value in GAUSSIAN.items():
            with archive.open(f"{key}.npy", "w") as member:
                if key != "transition":
                    np.lib.format.write_array(member, np.asanyarray(value))
                    continue
                np.lib.format.write_array_header_1_0(member, {"descr": "<f8", "fortran_order": False,
                                                             "shape": (2**27,)})
                member.write(bytes(16))
    assert bomb.stat().st_size < 2**21
    for path, message in ((bomb, "member emission_means.npy: 10"),
                          (liar, "member transition.npy: the archive declares 144 bytes for it, and its .npy "
                                 "header describes 1073741952")):
        tracemalloc.start()
        try:
            with pytest.raises(ValueError) as caught:
                orvanel.load_model(path)
            peak = tracemalloc.get_traced_memory()[1]
        finally:
            tracemalloc.stop()
        assert str(caught.value).startswith(f"{path}: {message}")
        assert peak < 2**20, f"peak {peak} bytes"
