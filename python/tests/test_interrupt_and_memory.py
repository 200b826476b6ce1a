"""Ctrl-C during a long call, and the memory that filter and smooth take, each in a
subprocess of its own."""

from __future__ import annotations

import signal
import subprocess
import sys
import textwrap
import time

import pytest

# T·K·K = 6·10^9 multiply-adds each way: several seconds of one uninterrupted call.
LONG_T, LONG_K = 6000, 1000

MAKE_LONG_MODEL = f"""
import numpy as np
rng = np.random.default_rng(3)
E = np.asfortranarray(rng.random(({LONG_T}, {LONG_K})) + 0.01)
initial, A = np.ones({LONG_K}), rng.random(({LONG_K}, {LONG_K})) + np.eye({LONG_K})
"""


def answering_interrupts() -> None:
    """In the child before it starts: SIGINT to its default, for a shell that starts a
    background job (as CI may) leaves it ignored, and Python then never raises KeyboardInterrupt."""
    signal.signal(signal.SIGINT, signal.SIG_DFL)


def python(environment, script: str, *arguments, **options) -> subprocess.Popen:
    return subprocess.Popen([sys.executable, "-c", textwrap.dedent(script), *map(str, arguments)],
                            env=environment, text=True, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            preexec_fn=answering_interrupts, **options)


def interrupt(process: subprocess.Popen) -> tuple[str, float]:
    """Sends SIGINT; the line the process answers with (empty if it exits) and how many seconds that took."""
    began = time.perf_counter()
    process.send_signal(signal.SIGINT)
    line = process.stdout.readline()
    return line, time.perf_counter() - began


def test_ctrl_c_during_a_long_call_answers_and_leaves_the_inputs_whole(environment):
    process = python(environment, MAKE_LONG_MODEL + """
import sys, orvanel
before = E.copy()
print("calling", flush=True)
try:
    orvanel.smooth(E, initial, A)
    print("finished")
except KeyboardInterrupt:
    print("interrupted", flush=True)
print("inputs whole" if np.array_equal(E, before) else "inputs changed", flush=True)
""")
    try:
        assert process.stdout.readline() == "calling\n", process.stderr.read()
        time.sleep(0.5)  # checked and converted its arguments: early in the forward call
        line, seconds = interrupt(process)
        rest = process.communicate(timeout=60)[0]
    finally:
        process.kill()
    print(f"smooth of T = {LONG_T}, K = {LONG_K} answered SIGINT in {seconds:.3f} s")
    assert (line, rest) == ("interrupted\n", "inputs whole\n")
    assert seconds < 5


# Each call long enough (seconds) that the interrupt lands inside the library's call
# named, which the child announces as it makes it.
INTERRUPTED_CALLS = {
    "smooth of one sequence": ("smooth", MAKE_LONG_MODEL + "call = lambda: orvanel.smooth(E, initial, A)"),
    "expected counts": ("expected_counts", MAKE_LONG_MODEL + "call = lambda: orvanel.expected_counts(E, initial, A)"),
    "posterior samples": ("sample_paths", """
import numpy as np
rng = np.random.default_rng(3)
E = np.asfortranarray(rng.random((20000, 64)) + 0.01)
initial, A = np.ones(64), rng.random((64, 64)) + np.eye(64)
call = lambda: orvanel.sample_paths(E, initial, A, n=2000)
"""),
}

CPU_AFTER_THE_INTERRUPT = """
import signal, sys, time, orvanel
from orvanel import _native
original = getattr(_native.Library, sys.argv[1])

def announced(*arguments, **options):
    print("calling", flush=True)
    return original(*arguments, **options)

received = []

def on_interrupt(number, frame):
    received.append((time.perf_counter(), time.process_time()))
    raise KeyboardInterrupt

setattr(_native.Library, sys.argv[1], announced)
signal.signal(signal.SIGINT, on_interrupt)
try:
    call()
    print("finished", flush=True)
except KeyboardInterrupt:
    wall, cpu = received[0]
    time.sleep(max(0.0, wall + 1 - time.perf_counter()))
    spent = time.process_time() - cpu
    print(f"interrupted, then {spent:.3f} CPU seconds from the interrupt to a second after it", flush=True)
"""


@pytest.mark.parametrize("name", INTERRUPTED_CALLS)
def test_ctrl_c_stops_the_worker_thread_not_only_the_wait(environment, name):
    """In the second after the interrupt the process is all but idle: the library's call
    has stopped within a block of steps (a worker still computing spends a CPU second a
    second, whether the interrupt waits for it or not)."""
    engine_call, setup = INTERRUPTED_CALLS[name]
    process = python(environment, setup + CPU_AFTER_THE_INTERRUPT, engine_call)
    try:
        assert process.stdout.readline() == "calling\n", process.stderr.read()
        time.sleep(0.3)
        line, _ = interrupt(process)
        process.communicate(timeout=60)
    finally:
        process.kill()
    print(f"{name}: {line.strip()}")
    assert line.startswith("interrupted, then ")
    assert float(line.split()[2]) < 0.5  # the call had more than a second of work left


def test_ctrl_c_on_the_command_line_exits_130_and_keeps_the_outputs(environment, tmp_path):
    setup = python(environment, MAKE_LONG_MODEL + """
import sys
folder = sys.argv[1]
np.save(folder + "/E.npy", E); np.save(folder + "/initial.npy", initial); np.save(folder + "/A.npy", A)
""", tmp_path)
    assert setup.wait(timeout=60) == 0, setup.stderr.read()
    out = tmp_path / "out"
    out.mkdir()
    for name in ("filtered", "predicted", "smoothed"):
        (out / f"{name}.csv").write_text(f"the previous {name}\n")
    process = subprocess.Popen([sys.executable, "-m", "orvanel", "smooth", "--likelihoods", tmp_path / "E.npy",
                                "--initial", tmp_path / "initial.npy", "--transition", tmp_path / "A.npy",
                                "--out", out, "--force"], env=environment, text=True,
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, preexec_fn=answering_interrupts)
    try:
        time.sleep(1)  # started and reading its files, or in the call, which lasts seconds more
        line, seconds = interrupt(process)
        stdout, stderr = process.communicate(timeout=60)
    finally:
        process.kill()
    print(f"the command line answered SIGINT in {seconds:.3f} s")
    assert (process.returncode, line + stdout, stderr) == (130, "", "python3 -m orvanel smooth: interrupted\n")
    assert sorted((path.name, path.read_text()) for path in out.iterdir()) == [
        (f"{name}.csv", f"the previous {name}\n") for name in ("filtered", "predicted", "smoothed")]
    assert seconds < 5


PEAK_MEMORY = """
import resource, sys
import numpy as np, orvanel
T, K = 200_000, 16
rng = np.random.default_rng(1)
E = np.empty((T, K), order="F")
for k in range(K):  # no temporary of the size of E, whose making would raise the peak
    E[:, k] = rng.random(T) + 0.01
A = rng.random((K, K)) + np.eye(K)
orvanel.smooth(E[:2], np.ones(K), A)  # the library and numpy's machinery loaded
before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
getattr(orvanel, sys.argv[1])(E, np.ones(K), A)
print((resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before) * 1024 / E.nbytes)
"""


@pytest.mark.skipif(sys.platform != "linux", reason="ru_maxrss in KiB is Linux's")
def test_filter_peaks_no_higher_than_smooth(environment):
    growth = {}
    for name in ("filter", "smooth"):
        process = python(environment, PEAK_MEMORY, name)
        stdout, stderr = process.communicate(timeout=120)
        assert process.returncode == 0, stderr
        growth[name] = float(stdout)
    print("peak resident memory over the input's size: " + ", ".join(f"{k} {v:.2f}" for k, v in growth.items()))
    # filter asks for F alone, smooth for G and Tau too (up to the noise of resident pages).
    assert growth["filter"] <= growth["smooth"] * 1.02
