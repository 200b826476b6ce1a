"""Each check refuses its bad input before the library is called, with a message that
names the argument, what was expected and what was given."""

from __future__ import annotations

import numpy as np
import pytest

import orvanel

LIMIT = 2**31 - 1


def valid() -> dict:
    """An annotated chain with restarts: T = 4, K = 2, M = 2."""
    return dict(likelihoods=np.full((4, 2), 0.5), initial=np.full((2, 2), 0.5),
                transition=np.full((2, 4), 0.5), classes=np.array([1, 2, 1, 2]), restarts=np.array([0, 1, 0, 0]))


def homogeneous() -> dict:
    return dict(likelihoods=np.full((4, 2), 0.5), initial=np.full(2, 0.5), transition=np.full((2, 2), 0.5))


def with_value(array: np.ndarray, index: tuple, value: float) -> np.ndarray:
    array = np.array(array, dtype=np.float64)
    array[index] = value
    return array


CASES = [  # id, arguments, error, fragments of the message in order
    ("likelihoods not a matrix", dict(valid(), likelihoods=[0.5, 0.5]), ValueError,
     ["likelihoods: expected a T × K matrix", "got 1 dimensions, shape (2,)"]),
    ("no step", dict(valid(), likelihoods=np.zeros((0, 2))), ValueError,
     ["likelihoods: expected at least one step and one state (T ≥ 1, K ≥ 1)", "got shape (0, 2)"]),
    ("no state", dict(homogeneous(), likelihoods=np.zeros((4, 0))), ValueError,
     ["likelihoods:", "K ≥ 1", "got shape (4, 0)"]),
    ("ragged", dict(valid(), likelihoods=[[0.5, 0.5], [0.5]]), ValueError,
     ["likelihoods: expected real numbers in a rectangular array, got ragged nested sequences"]),
    ("complex", dict(valid(), likelihoods=np.full((4, 2), 0.5j)), TypeError,
     ["likelihoods: expected real numbers, got an array of dtype complex128"]),
    ("text", dict(homogeneous(), initial=["a", "b"]), TypeError,
     ["initial: expected real numbers, got an array of dtype <U1"]),
    ("negative likelihood", dict(valid(), likelihoods=with_value(np.full((4, 2), 0.5), (2, 1), -0.25)), ValueError,
     ["likelihoods: expected finite, non-negative weights, got -0.25 at index (2, 1)"]),
    ("NaN initial weight", dict(valid(), initial=with_value(np.full((2, 2), 0.5), (1, 0), np.nan)), ValueError,
     ["initial: expected finite, non-negative weights, got nan at index (1, 0)"]),
    ("infinite transition weight", dict(valid(), transition=with_value(np.full((2, 4), 0.5), (0, 3), np.inf)),
     ValueError, ["transition: expected finite, non-negative weights, got inf at index (0, 3)"]),
    ("negative weight in a stack", dict(valid(), transition=with_value(np.full((2, 2, 2), 0.5), (1, 0, 1), -1)),
     ValueError, ["transition:", "got -1.0 at index (1, 0, 1)"]),
    ("homogeneous initial of the wrong length", dict(homogeneous(), initial=np.full(3, 0.5)), ValueError,
     ["initial: expected K = 2 weights, one per state, shape (2,), got shape (3,)"]),
    ("initial matrix without classes", dict(homogeneous(), initial=np.full((2, 2), 0.5)), ValueError,
     ["initial: expected K = 2 weights", "got shape (2, 2) (a matrix of a row per class needs classes)"]),
    ("initial vector with classes", dict(valid(), initial=np.full(2, 0.5)), ValueError,
     ["initial: expected an M × K matrix, a row of K = 2 weights per class, shape (M, 2) "
      "(or K × M, a column per class), got shape (2,)"]),
    ("initial with no class", dict(valid(), initial=np.zeros((2, 0))), ValueError,
     ["initial: expected an M × K matrix", "got shape (2, 0)"]),
    ("homogeneous transition", dict(homogeneous(), transition=np.full((2, 3), 0.5)), ValueError,
     ["transition: expected a K × K matrix, shape (2, 2), got shape (2, 3)"]),
    ("annotated transition", dict(valid(), transition=np.full((2, 2), 0.5)), ValueError,
     ["transition: expected an M × K × K stack, shape (2, 2, 2), a K × K × M stack or the K × (K·M) block "
      "layout, shape (2, 4)",
      "(K = 2, M = 2), got shape (2, 2)"]),
    ("classes of the wrong length", dict(valid(), classes=[1, 2]), ValueError,
     ["classes: expected one value per step, shape (4,), got shape (2,)"]),
    ("class 0", dict(valid(), classes=[1, 0, 1, 2]), ValueError,
     ["classes: expected classes within 1..2 (initial has M = 2 classes), got 0 at step 1"]),
    ("class above M", dict(valid(), classes=[1, 2, 1, 3]), ValueError,
     ["classes: expected classes within 1..2", "got 3 at step 3"]),
    ("fractional class", dict(valid(), classes=[1, 1.5, 2, 1]), ValueError,
     ["classes: expected integer classes, got 1.5 at step 1"]),
    ("NaN class", dict(valid(), classes=[1, 1, np.nan, 1]), ValueError,
     ["classes: expected integer classes, got nan at step 2"]),
    ("boolean classes", dict(valid(), classes=[True, True, False, True]), TypeError,
     ["classes: expected integer classes, got an array of dtype bool"]),
    ("restarts of the wrong length", dict(valid(), restarts=[0, 1, 0, 0, 1]), ValueError,
     ["restarts: expected one value per step, shape (4,), got shape (5,)"]),
    ("fractional flag", dict(valid(), restarts=[0, 0.5, 0, 0]), ValueError,
     ["restarts: expected integer flags (non-zero: a restart after that step), got 0.5 at step 1"]),
    ("flags as text", dict(valid(), restarts=["0", "1", "0", "0"]), TypeError,
     ["restarts: expected integer flags", "got an array of dtype <U1"]),
    ("on_zero", dict(valid(), on_zero="ignore"), ValueError, ["on_zero: expected 'raise' or 'nan', got 'ignore'"]),
    ("classes counted from 0", dict(valid(), classes=[0, 1, 0, 1]), ValueError,
     ["classes: expected classes within 1..2", "got 0 at step 0; classes count from 1: if these count from 0, add 1"]),
    ("a class past int64", dict(valid(), classes=[1, 2**70, 1, 2]), ValueError,
     ["classes: expected classes within 1..2", "got 1180591620717411303424 at step 1"]),
    ("None among the classes", dict(valid(), classes=[1, None, 1, 2]), TypeError,
     ["classes: expected integer classes, got None (NoneType) at index 1"]),
    ("classes as a set", dict(valid(), classes={1, 2}), TypeError,
     ["classes: expected integer classes in order, got a set"]),
    ("no initial", dict(valid(), initial=None), TypeError, ["initial: expected real numbers, got None (NoneType)"]),
    ("masked likelihoods", dict(homogeneous(), likelihoods=np.ma.masked_greater(np.eye(4, 2), 0.5)), ValueError,
     ["likelihoods: got a masked array with 2 masked values", "fill them (a.filled(value)) or drop them "
      "(a.compressed())"]),
    ("transposed likelihoods", dict(homogeneous(), likelihoods=np.full((2, 4), 0.5)), ValueError,
     ["initial: expected K = 4 weights", "got shape (2,) (likelihoods has shape (2, 4), read as T = 2 steps of "
      "K = 4 states: if it holds a row per state, pass its transpose, a row per step)"]),
    # Sizes past the library's 32-bit integers, refused from the shapes before any copy.
    ("too many steps", dict(homogeneous(), likelihoods=np.broadcast_to(0.5, (LIMIT + 1, 2))), ValueError,
     [f"likelihoods: expected at most {LIMIT} steps and states (the library's 32-bit sizes)",
      f"got shape ({LIMIT + 1}, 2)"]),
    ("check not a flag", dict(valid(), check="no"), TypeError, ["check: expected True or False, got 'no'"]),
    ("K·M past 32 bits", dict(likelihoods=np.broadcast_to(0.5, (1, 50_000)),
                              initial=np.broadcast_to(0.5, (50_000, 50_000)),
                              transition=np.zeros((1, 1)), classes=[1]), ValueError,
     [f"initial: K·M = 2500000000 exceeds the library's 32-bit limit {LIMIT} (K = 50000, M = 50000)"]),
]


@pytest.mark.parametrize("arguments, error, fragments", [c[1:] for c in CASES], ids=[c[0] for c in CASES])
def test_bad_input_is_refused_with_a_message(library, arguments, error, fragments):
    for decode in (orvanel.filter, orvanel.smooth):
        with pytest.raises(error) as caught:
            decode(**arguments, library=library)
        assert type(caught.value) is error
        message = str(caught.value)
        position = 0
        for fragment in fragments:
            found = message.find(fragment, position)
            assert found >= 0, f"{fragment!r} not in {message!r}"
            position = found + len(fragment)


def test_every_case_starts_from_valid_arguments(library):
    """The table's faults are the only ones: its starting points decode."""
    for arguments in (valid(), homogeneous()):
        result = orvanel.smooth(**arguments, library=library)
        assert np.isfinite(result.smoothed).all()


def test_the_sequences_and_the_library_are_named(library):
    with pytest.raises(TypeError, match=r"^sequences: expected an iterable of likelihood matrices, got None$"):
        orvanel.smooth_many(None, **{k: v for k, v in homogeneous().items() if k != "likelihoods"}, library=library)
    model = {k: v for k, v in homogeneous().items() if k != "likelihoods"}
    for sequences, error, message in [
            (homogeneous()["likelihoods"], ValueError, r"^sequences: expected likelihood matrices, one per sequence, "
                                                       r"got one array of shape \(4, 2\); for one sequence, pass"),
            ({"a": homogeneous()["likelihoods"]}, TypeError, "^sequences: expected likelihood matrices in order, "
                                                             "got a dict$")]:
        with pytest.raises(error, match=message):
            orvanel.smooth_many(sequences, **model, library=library)
    with pytest.raises(TypeError, match=r"^library: expected a Library, a path to the orvanel shared library or "
                                        r"None, got int \(42\)$"):
        orvanel.smooth(**homogeneous(), library=42)


def test_generators_and_unmasked_arrays_are_read_in_order(library):
    arguments = valid()
    reference = orvanel.smooth(**arguments, library=library)
    again = orvanel.smooth(**dict(arguments, likelihoods=(row for row in arguments["likelihoods"]),
                                  classes=iter([1, 2, 1, 2]), restarts=np.ma.masked_array([0, 1, 0, 0])),
                           library=library)
    assert np.array_equal(again.smoothed, reference.smoothed)


def test_large_and_broadcast_arguments_are_checked_in_blocks(library):
    """A broadcast transition of 2·10^10 weights and likelihoods of 2^22 are checked with
    no temporary of their size (the classes, checked after them, then fail, so that
    nothing is converted)."""
    import tracemalloc

    K = 100_000
    broadcast = dict(likelihoods=np.broadcast_to(0.5, (3, K)), initial=np.broadcast_to(1 / K, (2, K)),
                     transition=np.broadcast_to(1 / K, (2, K, K)), classes=[1, 3, 1])
    large = dict(likelihoods=np.full((2**20, 4), 0.5), initial=np.full((2, 4), 0.25),
                 transition=np.full((2, 4, 4), 0.25), classes=np.r_[np.ones(2**20 - 1), 3])
    for arguments, step in ((broadcast, 1), (large, 2**20 - 1)):
        tracemalloc.start()
        try:
            with pytest.raises(ValueError, match=f"got 3 at step {step}$"):
                orvanel.smooth(**arguments, library=library)
            peak = tracemalloc.get_traced_memory()[1]
        finally:
            tracemalloc.stop()
        assert peak < 4 * 2**20, f"peak {peak} bytes"


def test_a_conversion_past_memory_names_the_argument_and_the_size():
    from orvanel._arguments import converted

    with pytest.raises(MemoryError, match=r"^transition: out of memory asking for 4\.0 EiB to convert it "
                                          r"\(shape \(2147483647, 268435456\), float64\)$"):
        converted(np.broadcast_to(0.5, (LIMIT, 2**28)), "transition", np.float64)  # past any address space
