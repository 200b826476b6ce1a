"""Decoding on a Dask cluster of worker processes on the loopback interface: the same bits as
on one machine, in the order of the sequences, after a worker dies too; bad input named
by the caller's index."""

from __future__ import annotations

import dataclasses
import math
import os
import signal
import socket
import stat
import subprocess
import sys
import threading
import traceback
import warnings

import dask.array as da
import distributed
import numpy as np
import pytest
import zarr
from direct import VARIANTS, assert_same_bits, random_model

import orvanel
from orvanel import cluster

WORKERS = 3
LOOPBACK = "127.0.0.1:0"  # any free port


@pytest.fixture(scope="module")
def client():
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)  # of the event loop library, as distributed uses it
        # Every server on the loopback interface: the scheduler's and the workers' HTTP
        # servers listen on every interface unless given an address, dashboard or not.
        local = distributed.LocalCluster(n_workers=WORKERS, threads_per_worker=1, processes=True, host="127.0.0.1",
                                         dashboard_address=LOOPBACK, worker_dashboard_address=LOOPBACK)
    with local, distributed.Client(local) as client:
        yield client


@pytest.fixture
def many_partitions(monkeypatch):
    """Every sequence worth a partition of its own, so that a few hundred short ones are spread."""
    monkeypatch.setattr(cluster, "PARTITION_WORK", 1)


def ragged(rng, variant: str, count: int, longest: int, K: int = 3) -> dict:
    """smooth_many's arguments: `count` sequences of random lengths 1..longest, one model."""
    models = [random_model(rng, variant, int(T), K) for T in rng.integers(1, longest + 1, size=count)]
    arguments = {"sequences": [m["likelihoods"] for m in models], "initial": models[0]["initial"],
                 "transition": models[0]["transition"]}
    for name in ("classes", "restarts"):
        if name in models[0]:
            arguments[name] = [m[name] for m in models]
    return arguments


def assert_same_results(got: list, expected: list) -> None:
    assert len(got) == len(expected)
    for a, b in zip(got, expected):
        assert type(a) is type(b)
        for field in dataclasses.fields(a):
            x, y = np.asarray(getattr(a, field.name)), np.asarray(getattr(b, field.name))
            assert (x.dtype, x.shape, x.tobytes()) == (y.dtype, y.shape, y.tobytes())


@pytest.mark.parametrize("variant", VARIANTS)
@pytest.mark.parametrize("decoder", [orvanel.smooth_many, orvanel.viterbi_many])
def test_decoding_equals_one_machine_bit_for_bit(client, many_partitions, rng, library_path, decoder, variant):
    arguments = ragged(rng, variant, 300, 200)
    expected = decoder(**arguments, library=library_path)
    assert_same_results(decoder(**arguments, client=client), expected)
    # The library's location travels with the tasks too, and so does a loaded Library's.
    assert_same_results(decoder(**arguments, library=orvanel.load_library(library_path), client=client, workers=2),
                        expected)
    logs = {**arguments, "sequences": [np.log(x) for x in arguments["sequences"]], "log": True}
    assert_same_results(decoder(**logs, client=client), decoder(**logs, library=library_path))


def test_partitions_cover_every_sequence_once_with_similar_work(rng):
    works = [int(w) for w in rng.integers(1, 1000, size=500)] + [5000]
    groups = cluster.partitions(works, 8)
    assert sorted(n for group in groups for n in group) == list(range(len(works)))
    assert all(group == sorted(group) for group in groups)
    loads = [sum(works[n] for n in group) for group in groups]
    assert max(loads) - min(loads) <= max(works[n] for n in range(500))  # one sequence at most, beside the largest
    assert cluster.partitions(works, 8) == groups
    assert cluster.partitions([3, 1], 5) == [[0], [1]]


def test_posteriors_written_to_files_equal_one_machine(client, many_partitions, rng, library_path, tmp_path):
    """The files are those of smooth_many, with the permissions of any new file of the workers."""
    arguments = ragged(rng, "restarting", 120, 80)
    expected = orvanel.smooth_many(**arguments, library=library_path)
    directory = tmp_path / "posteriors"
    umasks = client.run(os.umask, 0o027)
    try:
        stored = cluster.smooth_to_files(client, directory=directory, **arguments)
    finally:
        for address, umask in umasks.items():
            client.run(os.umask, umask, workers=[address])
    assert [os.path.basename(s.path) for s in stored] == [f"{n:03d}.npy" for n in range(120)]
    for s, e in zip(stored, expected):
        assert_same_bits(s.log_likelihood, e.log_likelihood)
        assert_same_bits(np.load(s.path), e.smoothed)
        assert stat.S_IMODE(os.stat(s.path).st_mode) == 0o640
    # no part-written file
    assert sorted(os.listdir(directory)) == [os.path.basename(s.path) for s in stored] + ["log_likelihood.npy"]


REFUSED = [  # id, the call (client, arguments, a file), the error, its message (a regular expression)
    ("a client that is an address", lambda client, arguments, file: orvanel.smooth_many(**arguments, client="tcp://x"),
     TypeError, "^client: expected a distributed.Client, got 'tcp://x'$"),
    ("a fit's client that is an address", lambda client, arguments, file: orvanel.fit(
        [np.arange(20.0) % 3], 2, seed=1, client="tcp://x"), TypeError, "^client: expected a distributed.Client"),
    ("an empty directory name", lambda client, arguments, file: cluster.smooth_to_files(
        client, directory="", **arguments), ValueError, "^directory: expected the path of a directory, got ''$"),
    ("no directory", lambda client, arguments, file: cluster.smooth_to_files(client, directory=None, **arguments),
     TypeError, "^directory: expected the path of a directory, got None$"),
    ("a directory inside the sequences'", lambda client, arguments, file: cluster.smooth_to_files(
        client, put("npy directory", arguments, file.parent / "in")["sequences"], arguments["initial"],
        arguments["transition"], directory=file.parent / "in" / "out"), ValueError,
     "^directory: .*/in/out is in the directory of the sequences, .*/in: name another$"),
    ("a directory that is a file", lambda client, arguments, file: cluster.smooth_to_files(
        client, directory=file, **arguments), OSError,
     "^directory: cannot write {} on the worker at tcp://127\\.0\\.0\\.1:\\d+: File exists$"),
]


@pytest.mark.parametrize("call, error, message", [c[1:] for c in REFUSED], ids=[c[0] for c in REFUSED])
def test_a_bad_client_or_directory_is_named(client, rng, tmp_path, monkeypatch, call, error, message):
    monkeypatch.chdir(tmp_path)  # where an empty name would have the files written
    (tmp_path / "file").write_text("")
    with pytest.raises(error, match=message.format(tmp_path / "file")):
        call(client, ragged(rng, "homogeneous", 5, 10), tmp_path / "file")


LATER_CALLS = {  # a call on a closed client
    "smooth_many": lambda own, arguments, folder: orvanel.smooth_many(**arguments, client=own),
    "viterbi_many": lambda own, arguments, folder: orvanel.viterbi_many(**arguments, client=own),
    "smooth_to_files": lambda own, arguments, folder: cluster.smooth_to_files(own, directory=folder, **arguments),
    "fit": lambda own, arguments, folder: orvanel.fit([np.arange(20.0) % 3], 2, seed=1, client=own),
}


@pytest.mark.parametrize("later", LATER_CALLS)
def test_a_client_closed_during_a_call_gives_one_clear_error(client, rng, tmp_path, monkeypatch, later):
    """Closed once the tasks are submitted, as by another thread while the call waits; then
    every call on that client refuses it, and a fit closed between two iterations too."""
    own = distributed.Client(client.scheduler.address)
    arguments = ragged(rng, "annotated", 30, 50)
    wait = distributed.wait

    def closing_wait(futures, *args, **kwargs):
        own.close()
        return wait(futures, *args, **kwargs)
    monkeypatch.setattr(distributed, "wait", closing_wait)
    with pytest.raises(cluster.ClientClosedError,
                       match="^client: the Dask client was closed during the call, and its tasks cancelled$"):
        orvanel.smooth_many(**arguments, client=own)
    with pytest.raises(cluster.ClientClosedError, match="^client: the Dask client is closed: connect a new one$"):
        LATER_CALLS[later](own, arguments, tmp_path)

    monkeypatch.setattr(distributed, "wait", wait)
    own = distributed.Client(client.scheduler.address)
    with pytest.raises(cluster.ClientClosedError, match="^client: the Dask client is closed: connect a new one$"):
        orvanel.fit([np.arange(200.0) % 7], 2, seed=1, tol=0, max_iter=5, client=own,
                    callback=lambda iteration, model, log_likelihood: iteration == 2 and own.close())


def _malformed(arguments: dict, n: int, fault: str) -> None:
    if fault == "ragged rows":
        arguments["sequences"][n] = [list(row) for row in arguments["sequences"][n]] + [[0.5]]
    elif fault == "NaN likelihood":
        arguments["sequences"][n][-1, 1] = np.nan
    elif fault == "class out of range":
        arguments["classes"][n][0] = 3
    else:  # no state explains a step
        arguments["sequences"][n][-1] = 0


@pytest.mark.parametrize("fault", ["ragged rows", "NaN likelihood", "class out of range", "zero normaliser"])
def test_bad_input_fails_with_the_error_naming_the_callers_sequence(client, many_partitions, rng, library_path,
                                                                   fault):
    arguments = ragged(rng, "annotated", 200, 50)
    for n in (137, 180):
        _malformed(arguments, n, fault)
    with pytest.raises(ValueError) as here:
        orvanel.smooth_many(**arguments, library=library_path)
    with pytest.raises(type(here.value)) as there:
        orvanel.smooth_many(**arguments, client=client)
    assert str(there.value) == str(here.value)
    assert str(there.value).startswith("sequence 137: ")
    assert getattr(there.value, "sequence", 137) == 137
    assert vars(there.value) == vars(here.value)
    assert not any(frame.f_code.co_name == "_decode" for frame, _ in traceback.walk_tb(there.tb))


def test_warnings_of_the_workers_reach_the_caller(client, rng, library_path, tmp_path):
    arguments = ragged(rng, "homogeneous", 20, 5)  # rows that are no distributions; some sequences look transposed
    with pytest.warns(orvanel.ModelWarning) as here:
        orvanel.smooth_many(**arguments, check=True, library=library_path)
    for there in (lambda: orvanel.smooth_many(**arguments, client=client, check=True),
                  lambda: cluster.smooth_to_files(client, directory=tmp_path, **arguments, check=True)):
        with pytest.warns(orvanel.ModelWarning) as caught:
            there()
        assert {str(w.message) for w in caught} == {str(w.message) for w in here}
        assert {w.filename for w in caught} == {__file__}


@pytest.mark.parametrize("emission, variant", [("gaussian", "restarting"), ("poisson", "annotated"),
                                               ("categorical", "homogeneous")])
def test_fit_equals_the_fit_on_one_machine_bit_for_bit(client, many_partitions, rng, emission, variant):
    families = {"gaussian": orvanel.Gaussian([-2.0, 0.0, 3.0], [1.0, 0.5, 2.0]),
                "poisson": orvanel.Poisson([1.0, 5.0, 12.0]),
                "categorical": orvanel.Categorical([[0.7, 0.2, 0.1], [0.1, 0.8, 0.1], [0.2, 0.2, 0.6]])}
    M = 1 if variant == "homogeneous" else 2
    transition = np.array([[[0.9, 0.05, 0.05], [0.1, 0.8, 0.1], [0.05, 0.15, 0.8]]] * M)
    truth = orvanel.Model(np.full((M, 3), 1 / 3), transition, families[emission])
    lengths = rng.integers(20, 400, size=40)
    classes = [rng.integers(1, M + 1, size=T) for T in lengths] if variant != "homogeneous" else None
    restarts = [(rng.random(T) < 0.02).astype(int) for T in lengths] if variant == "restarting" else None
    observations = [truth.sample(int(T), None if classes is None else classes[n],
                                 None if restarts is None else restarts[n], seed=n)[0]
                    for n, T in enumerate(lengths)]
    arguments = {"observations": observations, "n_states": 3, "emission": emission, "classes": classes,
                 "restarts": restarts, "seed": 7, "max_iter": 40}
    here, there = orvanel.fit(**arguments), orvanel.fit(**arguments, client=client)
    assert (there.n_iter, there.converged) == (here.n_iter, here.converged)
    assert_same_fits(there, here)


def assert_same_fits(got, expected) -> None:
    """The same trace and parameters, bit for bit."""
    assert_same_bits(got.trace, expected.trace)
    for name in ("initial", "transition"):
        assert_same_bits(getattr(got.model, name), getattr(expected.model, name))
    emission = got.model.emission.arrays()
    for name, value in expected.model.emission.arrays().items():
        assert np.asarray(emission[name]).tobytes() == np.asarray(value).tobytes(), name



def put(kind: str, arguments: dict, folder, name: str = "sequences") -> dict:
    """`arguments` (of smooth_many, or of fit with `name` "observations") with their
    sequences where `kind` says: a directory of .npy files, a Zarr group (classes and
    restarts in it too), a zarr Group object, dask arrays one per sequence or one of them
    all concatenated."""
    sequences = arguments[name]
    placed = dict(arguments)
    if kind == "npy directory":
        folder.mkdir()
        for n, x in enumerate(sequences):
            np.save(folder / f"{n:04d}.npy", x)
        placed[name] = folder
    elif kind.startswith("zarr"):
        group = zarr.open_group(str(folder), mode="w")
        group["likelihoods" if name == "sequences" else name] = np.concatenate(sequences)
        group["lengths"] = [len(x) for x in sequences]
        for part in ("classes", "restarts"):
            if part in arguments:
                group[part] = np.concatenate(placed.pop(part))
        placed[name] = group if kind == "zarr Group" else str(folder)
    elif kind == "dask arrays":
        placed[name] = [da.from_array(x, chunks=(max(1, len(x) // 3),) + x.shape[1:]) for x in sequences]
    else:
        placed[name] = da.from_array(np.concatenate(sequences), chunks=1000)
        placed["lengths"] = [len(x) for x in sequences]
    return placed


PLACES = ("npy directory", "zarr group", "zarr Group", "dask arrays", "dask concatenated")


@pytest.mark.parametrize("place", PLACES)
@pytest.mark.parametrize("decoder", [orvanel.smooth_many, orvanel.viterbi_many])
def test_sequences_on_the_clusters_side_equal_one_machine(client, many_partitions, rng, library_path, tmp_path,
                                                          decoder, place):
    arguments = ragged(rng, "restarting", 60, 150)
    for name in ("sequences", "classes", "restarts"):  # a sequence of one step among them
        arguments[name][7] = arguments[name][7][:1]
    expected = decoder(**arguments, library=library_path)
    assert_same_results(decoder(**put(place, arguments, tmp_path / "in"), client=client), expected)


def test_progress_counts_the_tasks_of_the_call(client, many_partitions, rng, capsys):
    orvanel.viterbi_many(**ragged(rng, "homogeneous", 5, 20), client=client, progress=True)
    last = capsys.readouterr().err.split("\r")[-1]  # the bar as it was left
    assert last.startswith("viterbi_many: 100%") and "| 5/5 [" in last


def test_only_the_outputs_asked_for_come_back(client, rng, library_path):
    arguments = ragged(rng, "annotated", 20, 50)
    expected = orvanel.smooth_many(**arguments, library=library_path)
    got = orvanel.smooth_many(**arguments, client=client, outputs=("smoothed", "filtered"))
    assert all(r.predicted is None for r in got)
    assert_same_results(got, [dataclasses.replace(r, predicted=None) for r in expected])


@pytest.mark.parametrize("format", ["npy", "zarr"])
@pytest.mark.parametrize("outputs", [("smoothed",), orvanel.decode.OUTPUTS])
def test_outputs_written_by_the_workers_equal_one_machine(client, many_partitions, rng, library_path, tmp_path,
                                                          format, outputs):
    """Read from a Zarr group, written whole; a second run replaces the results with the same bits."""
    arguments = ragged(rng, "restarting", 40, 120)
    expected = orvanel.smooth_many(**arguments, library=library_path)
    placed = put("zarr group", arguments, tmp_path / "in.zarr")
    out = tmp_path / f"out.{format}"
    for _ in range(2):
        stored = cluster.smooth_to_files(client, **placed, directory=out, outputs=outputs, format=format)
    if format == "npy":
        read = {name: [np.load(s.paths[name]) for s in stored] for name in outputs}
        log_likelihoods = np.load(out / "log_likelihood.npy")
        assert sorted(os.listdir(out)) == sorted([os.path.basename(p) for s in stored for p in s.paths.values()]
                                                 + ["log_likelihood.npy"])
    else:
        group = zarr.open_group(str(out), mode="r")
        read = {name: [group[name][f"{n:02d}"][:] for n in range(len(stored))] for name in outputs}
        log_likelihoods = group["log_likelihood"][:]
        assert sorted(os.listdir(out)) == sorted([".zgroup", "log_likelihood", *outputs])
    assert [s.path for s in stored] == [s.paths["smoothed"] for s in stored]
    assert_same_bits(log_likelihoods, np.array([e.log_likelihood for e in expected]))
    for name in outputs:
        for got, e in zip(read[name], expected):
            assert_same_bits(got, getattr(e, name))


def test_lazy_arrays_compute_on_the_workers_as_one_machine(client, many_partitions, rng, library_path, tmp_path):
    arguments = ragged(rng, "homogeneous", 30, 80)
    expected = orvanel.smooth_many(**arguments, library=library_path)
    lazy = cluster.smooth_arrays(client, **put("dask arrays", arguments, tmp_path), outputs=orvanel.decode.OUTPUTS)
    assert not [key for key in client.who_has() if "_lazy_part" in str(key)]  # nothing computed yet
    for name in orvanel.decode.OUTPUTS:
        for got, e in zip(client.compute(lazy.arrays[name], sync=True), expected):
            assert_same_bits(np.asarray(got), getattr(e, name))
    assert_same_bits(lazy.log_likelihood.compute(), np.array([e.log_likelihood for e in expected]))
    arguments["sequences"][23][4, 1] = np.nan
    lazy = cluster.smooth_arrays(client, **arguments)
    with pytest.raises(ValueError, match="^sequence 23: "):
        lazy.arrays["smoothed"][23].compute()


STORAGE_REFUSED = [  # id, the call's changes to smooth_many's arguments (given a folder), the error, its message
    ("lengths without a dask array", lambda folder: {"lengths": [1]}, ValueError,
     "^lengths: only for one dask array of concatenated sequences$"),
    ("a dask array without lengths", lambda folder: {"sequences": da.ones((4, 3))}, ValueError,
     "^lengths: one dask array of concatenated sequences needs their lengths$"),
    ("lengths that miss steps", lambda folder: {"sequences": da.ones((4, 3)), "lengths": [1, 2]}, ValueError,
     "^lengths: they add up to 3 steps, the sequences have 4$"),
    ("no such directory", lambda folder: {"sequences": str(folder / "none")}, ValueError,
     "is no directory of .npy files or Zarr group$"),
    ("a directory without .npy files", lambda folder: {"sequences": folder}, ValueError, "holds no .npy file$"),
    ("a Zarr group without lengths", lambda folder: {"sequences": zarr.open_group(str(folder / "g"), mode="w")},
     ValueError, "holds no 'likelihoods' and 'lengths' arrays"),
    ("a damaged .npy file", lambda folder: (folder / "0.npy").write_bytes(b"\x93NUMPY\x01\x00") and
     {"sequences": folder}, ValueError, "^sequence 0: cannot read .*0.npy: EOF"),
    ("pickled objects in a .npy file", lambda folder: np.save(folder / "0.npy", np.ones((2, 3))) or np.save(
        folder / "1.npy", np.array([None]), allow_pickle=True) or {"sequences": folder}, ValueError,
     "^sequence 1: cannot read .*1.npy: Object arrays cannot be loaded when allow_pickle=False$"),
    ("a Zarr group in memory", lambda folder: {"sequences": zarr.group()}, TypeError,
     "^sequences: a Zarr group in a MemoryStore cannot be read by the workers"),
    ("outputs unknown", lambda folder: {"outputs": ("smoothed", "F")}, ValueError, "^outputs: expected one or more"),
    ("a timeout of 0", lambda folder: {"timeout": 0}, ValueError, "^timeout: expected a positive number"),
]


@pytest.mark.parametrize("change, error, message", [c[1:] for c in STORAGE_REFUSED],
                         ids=[c[0] for c in STORAGE_REFUSED])
def test_inputs_that_cannot_be_read_are_refused_before_any_task(client, rng, tmp_path, change, error, message):
    arguments = {**ragged(rng, "homogeneous", 3, 5), **change(tmp_path)}
    with pytest.raises(error, match=message):
        orvanel.smooth_many(**arguments, client=client)


def test_cluster_options_are_refused_on_one_machine(rng, library_path):
    for option in ({"timeout": 5}, {"lengths": [3]}, {"progress": True}):
        with pytest.raises(ValueError, match=f"^{next(iter(option))}: only for a call on a cluster"):
            orvanel.smooth_many(**ragged(rng, "homogeneous", 3, 5), **option, library=library_path)


def test_the_tasks_of_one_machine_never_run_more_threads_than_its_cores(client):
    host_threads = cluster._host_threads(client)
    assert host_threads == {"127.0.0.1": WORKERS}
    shares = client.run(lambda: cluster._worker_threads(host_threads, None))
    assert sum(shares.values()) <= len(os.sched_getaffinity(0)) and min(shares.values()) >= 1
    def confined() -> int:  # as if each worker were alone on its machine, on two cores of its own
        mask = os.sched_getaffinity(0)
        os.sched_setaffinity(0, sorted(mask)[:2])
        try:
            return cluster._worker_threads({}, None)
        finally:
            os.sched_setaffinity(0, mask)
    assert set(client.run(confined).values()) == {2}


def test_a_call_without_workers_ends_with_the_packages_message(monkeypatch, rng):
    monkeypatch.setattr(cluster, "PATIENCE", 0.5)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)
        empty = distributed.LocalCluster(n_workers=0, host="127.0.0.1", dashboard_address=LOOPBACK)
    with empty, distributed.Client(empty) as own:
        with pytest.raises(cluster.NoWorkersError, match=f"^client: the scheduler at {own.scheduler.address} has "
                                                         "no workers to run the call on"):
            orvanel.smooth_many(**ragged(rng, "homogeneous", 3, 5), client=own, timeout=30)
        with pytest.raises(cluster.NoWorkersError):  # the time-out sooner than the patience
            monkeypatch.setattr(cluster, "PATIENCE", 600)
            orvanel.viterbi_many(**ragged(rng, "homogeneous", 3, 5), client=own, timeout=0.5)


def _pause_at(fraction, dask_worker=None):
    """Sets the memory fraction at which the worker pauses (a tiny one pauses it now); returns the previous one."""
    manager = dask_worker.memory_manager
    previous, manager.memory_pause_fraction = manager.memory_pause_fraction, fraction
    return previous


def test_a_call_on_paused_workers_or_past_its_timeout_ends_and_the_client_goes_on(client, monkeypatch, rng,
                                                                                   library_path):
    arguments = ragged(rng, "homogeneous", 12, 20)
    monkeypatch.setattr(cluster, "PATIENCE", 0.5)
    previous = client.run(_pause_at, 1e-6)
    statuses = lambda: {w["status"] for w in client.scheduler_info()["workers"].values()}  # noqa: E731
    try:
        while statuses() != {"paused"}:  # the memory monitor pauses each worker at its next look
            threading.Event().wait(0.05)
        with pytest.raises(cluster.PausedWorkersError, match="^client: every task left of the call sits on workers "
                                                             "paused for their memory \\(tcp://127"):
            orvanel.smooth_many(**arguments, client=client, timeout=60)
    finally:
        client.run(_pause_at, next(iter(previous.values())))
    long = ragged(rng, "restarting", 6, 200_000, K=16)
    with pytest.raises(cluster.ClusterTimeoutError, match="^client: the call did not end within timeout=0.05 s"):
        orvanel.smooth_many(**long, client=client, workers=1, timeout=0.05)
    assert_same_results(orvanel.smooth_many(**arguments, client=client),
                        orvanel.smooth_many(**arguments, library=library_path))


def test_a_lost_scheduler_ends_the_call_and_every_later_one(rng):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)
        local = distributed.LocalCluster(n_workers=0, host="127.0.0.1", dashboard_address=LOOPBACK)
    own = distributed.Client(local)
    try:
        address = own.scheduler.address
        local.close()
        for _ in range(2):
            with pytest.raises(cluster.SchedulerLostError, match=f"^client: the Dask client lost its scheduler at "
                                                                 f"{address}"):
                orvanel.smooth_many(**ragged(rng, "homogeneous", 3, 5), client=own, timeout=10)
    finally:
        own.close(timeout=1)


def _certificates(folder) -> dict:
    """A certificate authority made for the test, and certificates it signs for 127.0.0.1:
    one for the scheduler and the workers, one for the client; and a stranger's, self-signed."""
    def openssl(*arguments: str) -> None:
        subprocess.run(["openssl", *arguments], check=True, capture_output=True, cwd=folder)
    openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1", "-subj", "/CN=test authority",
            "-keyout", "ca.key", "-out", "ca.pem")
    openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1", "-subj", "/CN=stranger",
            "-addext", "subjectAltName = IP:127.0.0.1", "-keyout", "stranger.key", "-out", "stranger.pem")
    (folder / "names.ext").write_text("subjectAltName = IP:127.0.0.1\n")
    for who in ("cluster", "client"):
        openssl("req", "-newkey", "rsa:2048", "-nodes", "-subj", f"/CN={who}", "-keyout", f"{who}.key",
                "-out", f"{who}.csr")
        openssl("x509", "-req", "-in", f"{who}.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial",
                "-days", "1", "-extfile", "names.ext", "-out", f"{who}.pem")
    return {"ca": str(folder / "ca.pem"), **{f"{who}_{part}": str(folder / f"{who}.{suffix}")
                                            for who in ("cluster", "client", "stranger")
                                            for part, suffix in (("cert", "pem"), ("key", "key"))}}


def test_a_tls_cluster_decodes_for_a_client_with_its_certificate_and_refuses_one_without(rng, library_path,
                                                                                        tmp_path):
    files = _certificates(tmp_path)
    security = distributed.Security(tls_ca_file=files["ca"], tls_scheduler_cert=files["cluster_cert"],
                                    tls_scheduler_key=files["cluster_key"], tls_worker_cert=files["cluster_cert"],
                                    tls_worker_key=files["cluster_key"], tls_client_cert=files["client_cert"],
                                    tls_client_key=files["client_key"], require_encryption=True)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)
        secured = distributed.LocalCluster(n_workers=1, threads_per_worker=1, host="127.0.0.1", protocol="tls://",
                                           security=security, dashboard_address=LOOPBACK,
                                           worker_dashboard_address=LOOPBACK)
    with secured:
        address = secured.scheduler_address
        assert address.startswith("tls://127.0.0.1:")
        with distributed.Client(address, security=security) as own:
            arguments = ragged(rng, "annotated", 10, 50)
            assert_same_results(orvanel.smooth_many(**arguments, client=own),
                                orvanel.smooth_many(**arguments, library=library_path))
        with pytest.raises(TypeError, match="TLS expects a `ssl_context`"):  # no certificates at all
            distributed.Client(address, timeout=3)
        stranger = distributed.Security(tls_ca_file=files["ca"], tls_client_cert=files["stranger_cert"],
                                        tls_client_key=files["stranger_key"], require_encryption=True)
        with pytest.raises(OSError):  # a certificate that the cluster's authority did not sign: TLS refuses it
            distributed.Client(address, timeout=3, security=stranger)


FIT_KILLED_AT_ITERATION_3 = """
import os, signal, sys
import distributed, numpy as np, orvanel
observations = list(np.load(sys.argv[2]).values())
def die(iteration, model, log_likelihood):
    if iteration == 3:
        os.kill(os.getpid(), signal.SIGKILL)
with distributed.Client(sys.argv[1]) as client:
    orvanel.fit(observations, 3, "gaussian", seed=5, tol=0, max_iter=8, client=client, checkpoint=sys.argv[3],
                callback=die)
"""


def test_a_checkpointed_fit_resumed_after_its_client_was_killed_equals_the_whole_fit(client, rng, tmp_path,
                                                                                     environment):
    truth = orvanel.Model(np.full(3, 1 / 3), [[0.9, 0.05, 0.05], [0.1, 0.8, 0.1], [0.05, 0.15, 0.8]],
                          orvanel.Gaussian([-2.0, 0.0, 3.0], [1.0, 0.5, 2.0]))
    observations = [truth.sample(int(T), seed=n)[0] for n, T in enumerate(rng.integers(50, 400, size=10))]
    np.savez(tmp_path / "observations.npz", *observations)
    checkpoint = tmp_path / "fit.checkpoint"
    died = subprocess.run([sys.executable, "-c", FIT_KILLED_AT_ITERATION_3, client.scheduler.address,
                           str(tmp_path / "observations.npz"), str(checkpoint)], env=environment, timeout=120)
    assert died.returncode == -signal.SIGKILL
    assert sorted(os.listdir(tmp_path)) == ["fit.checkpoint", "observations.npz"]  # no part-written checkpoint
    _, trace = orvanel.checkpoint.load(checkpoint)
    assert len(trace) == 4
    arguments = {"observations": observations, "n_states": 3, "emission": "gaussian", "seed": 5, "tol": 0,
                 "max_iter": 8, "client": client}
    whole, resumed = orvanel.fit(**arguments), orvanel.fit(**arguments, checkpoint=checkpoint, resume=checkpoint)
    assert_same_bits(resumed.trace, whole.trace)
    assert (resumed.n_iter, resumed.converged) == (8, False)
    for name in ("initial", "transition"):
        assert_same_bits(getattr(resumed.model, name), getattr(whole.model, name))
    for name, value in whole.model.emission.arrays().items():
        assert np.asarray(resumed.model.emission.arrays()[name]).tobytes() == np.asarray(value).tobytes()
    assert_same_bits(orvanel.checkpoint.load(checkpoint)[1], whole.trace)


def command_line(environment, *arguments):
    return subprocess.run([sys.executable, "-m", "orvanel", *map(str, arguments)], env=environment,
                          capture_output=True, text=True, timeout=120)


@pytest.mark.parametrize("place, format", [("npy directory", "zarr"), ("zarr group", "npy")])
def test_the_command_line_smooths_and_finds_paths_on_a_cluster(client, many_partitions, rng, library_path, tmp_path,
                                                               environment, place, format):
    arguments = ragged(rng, "homogeneous", 12, 60)
    expected = orvanel.smooth_many(**arguments, library=library_path)
    np.save(tmp_path / "initial.npy", arguments["initial"])
    np.save(tmp_path / "transition.npy", arguments["transition"])
    sequences = put(place, arguments, tmp_path / "likelihoods")["sequences"]
    done = command_line(environment, "smooth", "--scheduler", client.scheduler.address, "--likelihoods", sequences,
                        "--initial", tmp_path / "initial.npy", "--transition", tmp_path / "transition.npy",
                        "--out", tmp_path / "out", "--format", format, "--outputs", "smoothed")
    assert (done.returncode, done.stderr) == (0, "")
    total = math.fsum(e.log_likelihood for e in expected)
    assert done.stdout == (f"sequences: 12\nlog-likelihood: {total!r}\n"
                           f"wrote smoothed of every sequence to {tmp_path / 'out'}\n")
    read = (lambda n: np.load(tmp_path / "out" / f"{n:02d}.npy")) if format == "npy" else \
        (lambda n: zarr.open_group(str(tmp_path / "out"), mode="r")["smoothed"][f"{n:02d}"][:])
    for n, e in enumerate(expected):
        assert_same_bits(read(n), e.smoothed)

    again = command_line(environment, "smooth", "--scheduler", client.scheduler.address, "--likelihoods", sequences,
                         "--initial", tmp_path / "initial.npy", "--transition", tmp_path / "transition.npy",
                         "--out", tmp_path / "out")
    assert (again.returncode, again.stderr) == (2, f"python3 -m orvanel smooth: error: --out: {tmp_path / 'out'} "
                                                   "holds files already: pass --force to replace results of the "
                                                   "same names\n")

    model = orvanel.Model([0.6, 0.4], [[0.9, 0.1], [0.3, 0.7]], orvanel.Poisson([1.0, 7.0]))
    observations = [model.sample(int(T), seed=n)[0] for n, T in enumerate(rng.integers(1, 300, size=9))]
    model.save(tmp_path / "model.npz")
    group = zarr.open_group(str(tmp_path / "observations"), mode="w")
    group["observations"], group["lengths"] = np.concatenate(observations), [len(x) for x in observations]
    done = command_line(environment, "viterbi", "--scheduler", client.scheduler.address, "--model",
                        tmp_path / "model.npz", "--observations", tmp_path / "observations",
                        "--out", tmp_path / "paths")
    assert (done.returncode, done.stderr, done.stdout) == (0, "", f"sequences: 9\nwrote every path to "
                                                                  f"{tmp_path / 'paths'}\n")
    for n, (result, x) in enumerate(zip(model.viterbi(observations, library=library_path), observations)):
        assert_same_bits(np.load(tmp_path / "paths" / f"{n}.npy"), result.path)
    assert_same_bits(np.load(tmp_path / "paths" / "log_weight.npy"),
                     np.array([r.log_weight for r in model.viterbi(observations, library=library_path)]))


class Stopped(Exception):
    """The fit's process ended, as far as the fit can tell."""


# tol, tol_mode, min_iter, the iteration at which the fit stops: long before convergence, at
# the iteration that converges (its checkpoint holds the converged trace), before min_iter
# (the fit converges at 7), and to max_iter
RESUMED_FITS = [(1e-4, "relative", 0, 2), (5e-3, "relative", 0, "converged"), (5.0, "absolute", 6, 3),
                (0.0, "relative", 0, 7)]


@pytest.mark.parametrize("tol, tol_mode, min_iter, stop", RESUMED_FITS)
def test_a_fit_resumed_from_its_checkpoint_equals_the_whole_fit(tmp_path, tol, tol_mode, min_iter, stop):
    truth = orvanel.Model([0.5, 0.5], [[0.9, 0.1], [0.2, 0.8]], orvanel.Gaussian([0.0, 2.0], [1.0, 1.5]))
    arguments = {"observations": [truth.sample(300, seed=n)[0] for n in range(3)], "n_states": 2, "seed": 4,
                 "tol": tol, "tol_mode": tol_mode, "min_iter": min_iter, "max_iter": 10}
    whole = orvanel.fit(**arguments)
    at = whole.n_iter if stop == "converged" else stop
    assert at < whole.n_iter or whole.converged

    def stop_at(iteration, model, log_likelihood):
        if iteration == at:
            raise Stopped
    with pytest.raises(Stopped):
        orvanel.fit(**arguments, checkpoint=tmp_path / "fit", callback=stop_at)
    resumed = orvanel.fit(**arguments, checkpoint=tmp_path / "fit", resume=tmp_path / "fit")
    assert (resumed.n_iter, resumed.converged) == (whole.n_iter, whole.converged)
    assert_same_fits(resumed, whole)


CHECKPOINTS_REFUSED = [  # id, fit's changed arguments (given a folder), the error, its message
    ("resume from no file", lambda folder: {"resume": folder / "none"}, OSError,
     "^resume: cannot read .*none: No such file or directory$"),
    ("resume from another file", lambda folder: np.save(folder / "x.npy", np.ones(2)) or {"resume": folder / "x.npy"},
     ValueError, "^resume: .*x.npy is no checkpoint of a fit \\(it is no .npz archive\\)$"),
    ("resume beside a start", lambda folder: orvanel.fit([np.arange(9.0)], 2, seed=1, max_iter=1,
                                                          checkpoint=folder / "c") and
     {"resume": folder / "c", "start": orvanel.Model([0.5, 0.5], [[0.5, 0.5]] * 2, orvanel.Poisson([1.0, 2.0]))},
     ValueError, "^start: a resumed fit starts from its checkpoint's model; give no start$"),
    ("several starts", lambda folder: {"checkpoint": folder / "c", "n_init": 2}, ValueError,
     "^n_init: a checkpointed fit has one start, got n_init=2$"),
    ("a checkpoint in no directory", lambda folder: {"checkpoint": folder / "no" / "c"}, OSError,
     "^checkpoint: cannot write .*no/c: No such file or directory$"),
]


@pytest.mark.parametrize("change, error, message", [c[1:] for c in CHECKPOINTS_REFUSED],
                         ids=[c[0] for c in CHECKPOINTS_REFUSED])
def test_a_checkpoint_that_cannot_be_used_is_named(tmp_path, change, error, message):
    with pytest.raises(error, match=message):
        orvanel.fit(**{"observations": [np.arange(9.0)], "n_states": 2, "emission": "poisson", "seed": 1,
                       **change(tmp_path)})


def test_the_command_line_fits_on_a_cluster_from_a_start_with_a_checkpoint(client, rng, tmp_path, environment):
    start = orvanel.Model([0.6, 0.4], [[0.8, 0.2], [0.3, 0.7]], orvanel.Poisson([2.0, 5.0]))
    observations = [start.sample(int(T), seed=n)[0] for n, T in enumerate(rng.integers(2, 300, size=9))]
    start.save(tmp_path / "start.npz")
    group = zarr.open_group(str(tmp_path / "observations"), mode="w")
    group["observations"], group["lengths"] = np.concatenate(observations), [len(x) for x in observations]
    arguments = ["fit", "--scheduler", client.scheduler.address, "--observations", tmp_path / "observations",
                 "--states", "2", "--start", tmp_path / "start.npz", "--max-iter", "4",
                 "--tol", "0", "--model", tmp_path / "model.npz", "--trace", tmp_path / "trace.csv",
                 "--checkpoint", tmp_path / "fit.checkpoint"]
    done = command_line(environment, *arguments)
    assert (done.returncode, done.stderr) == (0, "")
    expected = orvanel.fit(observations, 2, start=start, max_iter=4, tol=0)
    assert_same_bits(orvanel.load_model(tmp_path / "model.npz").transition, expected.model.transition)
    assert_same_bits(orvanel.load_model(tmp_path / "model.npz").emission.rates, expected.model.emission.rates)
    assert_same_bits(np.loadtxt(tmp_path / "trace.csv", skiprows=1), expected.trace)
    assert_same_bits(orvanel.checkpoint.load(tmp_path / "fit.checkpoint")[1], expected.trace)
    done = command_line(environment, *arguments[:-1], tmp_path / "again.checkpoint", "--force", "--resume")
    assert (done.returncode, done.stderr) == (2, f"python3 -m orvanel fit: error: resume: cannot read "
                                                 f"{tmp_path / 'again.checkpoint'}: No such file or directory\n")
    done = command_line(environment, *arguments, "--force", "--resume")
    assert (done.returncode, done.stderr) == (0, "")
    assert_same_bits(np.loadtxt(tmp_path / "trace.csv", skiprows=1), expected.trace)


COMMAND_LINE_REFUSED = [  # id, the arguments after the command, the message after "orvanel smooth: error: "
    ("classes beside a cluster", ["--classes", "a.csv"], "--classes: not with --scheduler (a Zarr group of "
                                                         "sequences holds them)"),
    ("standard output", ["--out", "-"], "--out: with --scheduler the results go to a directory: name one"),
    ("an unknown output", ["--outputs", "smoothed,tau"], "outputs: expected one or more names among ('filtered', "
                                                         "'predicted', 'smoothed'), got ('smoothed', 'tau')"),
]


@pytest.mark.parametrize("arguments, message", [c[1:] for c in COMMAND_LINE_REFUSED],
                         ids=[c[0] for c in COMMAND_LINE_REFUSED])
def test_the_command_line_names_what_a_cluster_cannot_take(client, tmp_path, environment, arguments, message):
    np.save(tmp_path / "one.npy", np.ones((3, 2)))
    done = command_line(environment, "smooth", "--scheduler", client.scheduler.address, "--likelihoods", tmp_path,
                        "--initial", tmp_path / "one.npy", "--transition", tmp_path / "one.npy", "--out",
                        tmp_path / "out", *arguments)
    assert (done.returncode, done.stdout, done.stderr) == (2, "", f"python3 -m orvanel smooth: error: {message}\n")


def test_the_command_line_says_when_it_cannot_reach_the_scheduler(tmp_path, environment):
    with socket.socket() as unused:  # a port that nothing listens on
        unused.bind(("127.0.0.1", 0))
        address = f"tcp://127.0.0.1:{unused.getsockname()[1]}"
    orvanel.Model([1.0], [[1.0]], orvanel.Poisson([1.0])).save(tmp_path / "m.npz")
    done = command_line(environment, "viterbi", "--scheduler", address, "--model", tmp_path / "m.npz",
                        "--observations", tmp_path, "--timeout", "1")
    assert done.returncode == 2
    assert done.stderr.startswith(f"python3 -m orvanel viterbi: error: --scheduler: cannot connect to {address}: ")


def test_a_fit_of_observations_on_the_clusters_side_equals_the_fit_of_them_sent(client, many_partitions, rng,
                                                                                tmp_path):
    truth = orvanel.Model(np.full((2, 2), 0.5), [[[0.9, 0.1], [0.2, 0.8]], [[0.6, 0.4], [0.1, 0.9]]],
                          orvanel.Poisson([1.0, 6.0]))
    lengths = rng.integers(1, 400, size=14)
    classes = [rng.integers(1, 3, size=T) for T in lengths]
    observations = [truth.sample(int(T), classes[n], seed=n)[0] for n, T in enumerate(lengths)]
    start = orvanel.Model(np.full((2, 2), 0.5), [[[0.8, 0.2], [0.3, 0.7]]] * 2, orvanel.Poisson([2.0, 5.0]))
    arguments = {"observations": observations, "classes": classes, "n_states": 2, "start": start, "tol": 0,
                 "max_iter": 6, "client": client}
    here = orvanel.fit(**{**arguments, "client": None})
    for place in ("zarr group", "dask arrays", "npy directory"):
        held = orvanel.fit(**put(place, arguments, tmp_path / place, "observations"))
        assert_same_fits(held, here)
        assert held.n_steps == here.n_steps
    with pytest.raises(TypeError, match="^start: a fit of sequences on the cluster's side starts from a Model"):
        orvanel.fit(**{**put("zarr group", arguments, tmp_path / "again", "observations"), "start": None})

    class Posteriors(orvanel.emissions.Emission):  # a family of one's own, which re-estimates from every posterior
        n_states = 2

    with pytest.raises(TypeError, match="^start: a fit of sequences on the cluster's side needs a family whose "):
        orvanel.fit(**{**put("zarr group", arguments, tmp_path / "own", "observations"),
                       "start": start.with_parameters(start.initial_rows, start.transition_stack, Posteriors())})
    observations[9] = observations[9].astype(float) + 0.5
    with pytest.raises(ValueError, match="^sequence 9: "):
        orvanel.fit(**put("npy directory", arguments, tmp_path / "bad", "observations"))


def test_a_partition_that_came_unaligned_from_another_worker_gives_the_same_statistics(library_path):
    """A partition that a worker receives from another lies wherever the message put it."""
    model = orvanel.Model([0.6, 0.4], [[0.8, 0.2], [0.3, 0.7]], orvanel.Gaussian([0.0, 3.0], [1.0, 2.0]))
    observations = [model.sample(T, seed=T)[0] for T in (50, 80)]
    data = orvanel.fitting.checked_data(observations, model, None, None, library_path, workers=1)

    def unaligned(x: np.ndarray) -> np.ndarray:
        moved = np.frombuffer(bytearray(x.nbytes + 1), x.dtype, count=x.size, offset=1).reshape(x.shape)
        moved[...] = x
        return moved
    moved = dataclasses.replace(data, observations=[unaligned(x) for x in data.observations])
    assert not any(x.flags.aligned for x in moved.observations)
    (_, [got], _), (_, [expected], _) = (cluster._expectations(model, d, [3, 5], {}) for d in (moved, data))
    assert [np.asarray(x).tobytes() for x in got] == [np.asarray(x).tobytes() for x in expected]


# The last tests kill a worker each; the nanny starts a new one in its place.

def _smoothed_to_files(client, arguments, folder) -> list:
    stored = cluster.smooth_to_files(client, **put("npy directory", arguments, folder / "in"), directory=folder / "out",
                                     workers=1)
    return [(s.log_likelihood, np.load(s.path)) for s in stored]


KILLED_DURING = {  # a call, and the same call on one machine, both as lists of comparable values
    "smooth_many": (lambda client, arguments, folder: orvanel.smooth_many(**arguments, client=client, workers=1),
                    lambda arguments, library: orvanel.smooth_many(**arguments, library=library)),
    "smooth_to_files from .npy files": (_smoothed_to_files, lambda arguments, library: [
        (r.log_likelihood, r.smoothed) for r in orvanel.smooth_many(**arguments, library=library)]),
    "viterbi_many from a Zarr group": (
        lambda client, arguments, folder: orvanel.viterbi_many(**put("zarr group", arguments, folder), client=client,
                                                               workers=1),
        lambda arguments, library: orvanel.viterbi_many(**arguments, library=library)),
}


@pytest.mark.parametrize("call", KILLED_DURING)
def test_a_worker_killed_mid_run_has_its_partitions_run_again(client, rng, library_path, tmp_path, call):
    arguments = ragged(rng, "restarting", 36, 30_000, K=16)
    there, here = KILLED_DURING[call]
    expected = here(arguments, library_path)
    pids = client.run(os.getpid)
    killed, done = [], threading.Event()

    def kill_a_busy_worker() -> None:
        while not done.is_set():
            busy = [address for address, tasks in client.processing().items()
                    if any("_writing" not in str(task) for task in tasks)]
            if busy:
                os.kill(pids[busy[0]], signal.SIGKILL)
                killed.append(busy[0])
                return

    killer = threading.Thread(target=kill_a_busy_worker, daemon=True)
    killer.start()
    got = there(client, arguments, tmp_path)
    done.set()
    killer.join()
    assert killed and killed[0] not in client.scheduler_info()["workers"]
    if call.startswith("smooth_to_files"):
        for (a, x), (b, y) in zip(got, expected, strict=True):
            assert_same_bits(a, b)
            assert_same_bits(x, y)
    else:
        assert_same_results(got, expected)
    client.wait_for_workers(WORKERS)


@pytest.mark.parametrize("place", [None, "zarr group"])
def test_a_fit_goes_on_when_the_worker_holding_its_data_dies(client, rng, tmp_path, place):
    """The partitions of a fit's data are made again elsewhere from their tasks, or read again."""
    truth = orvanel.Model([0.5, 0.5], [[0.9, 0.1], [0.2, 0.8]], orvanel.Poisson([1.0, 6.0]))
    observations = [truth.sample(int(T), seed=n)[0] for n, T in enumerate(rng.integers(100, 3000, size=12))]
    start = orvanel.Model([0.6, 0.4], [[0.8, 0.2], [0.3, 0.7]], orvanel.Poisson([2.0, 5.0]))
    arguments = {"observations": observations, "n_states": 2, "start": start, "tol": 0, "max_iter": 8}
    pids = client.run(os.getpid)
    killed = []

    def kill_a_holder(iteration: int, model, log_likelihood: float) -> None:
        if iteration == 3:
            holder = next(address for address, keys in client.has_what().items() if keys)
            os.kill(pids[holder], signal.SIGKILL)
            killed.append(holder)

    whole = orvanel.fit(**arguments, client=client)
    placed = arguments if place is None else put(place, arguments, tmp_path, "observations")
    there = orvanel.fit(**placed, client=client, callback=kill_a_holder)
    assert killed and killed[0] not in client.scheduler_info()["workers"]
    assert_same_fits(there, whole)
    assert_same_fits(there, orvanel.fit(**arguments))
    client.wait_for_workers(WORKERS)
