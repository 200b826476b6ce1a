"""A fit's checkpoint: the model of its last iteration and the trace so far, in one file.

After each iteration's E-step the fit writes the model it has just evaluated and the
log-likelihoods of every model so far (the last one that model's) to the checkpoint, in
full under a private name beside it and then renamed, so that the file is always one
iteration's whole. A fit resumed from it starts from that model, whose E-step gives the
same statistics bit for bit, and goes on as the interrupted fit would have: the same
models, trace and result, bit for bit, as the fit that was never stopped.
"""

from __future__ import annotations

import dataclasses
import io
import os
import tempfile
from typing import Callable, Optional

import numpy as np

from .fitting import Fit, Stopping
from .model import Model, load_model

__all__ = ["load", "resumed", "save"]


def save(path: str, model: Model, trace: list) -> None:
    """Writes `model` and `trace` to the checkpoint at `path`, atomically."""
    encoded = io.BytesIO()
    model.save(encoded)
    directory = os.path.dirname(path) or "."
    try:
        descriptor, part = tempfile.mkstemp(dir=directory, prefix=f".{os.path.basename(path)}.", suffix=".part")
    except OSError as error:
        raise OSError(f"checkpoint: cannot write {path}: {error.strerror or error}") from None
    try:
        with os.fdopen(descriptor, "wb") as file:
            np.savez(file, model=np.frombuffer(encoded.getvalue(), dtype=np.uint8),
                     trace=np.asarray(trace, dtype=np.float64))
        os.replace(part, path)
    except BaseException:
        os.unlink(part)
        raise


def load(path) -> tuple[Model, np.ndarray]:
    """The model and the trace of the checkpoint at `path`."""
    try:
        with open(os.fspath(path), "rb") as file:
            archive = np.load(file, allow_pickle=False)
            if not isinstance(archive, np.lib.npyio.NpzFile):
                raise ValueError("it is no .npz archive")
            with archive:
                model, trace = archive["model"], archive["trace"]
    except OSError as error:
        raise OSError(f"resume: cannot read {path}: {error.strerror or error}") from None
    except (KeyError, ValueError, EOFError) as error:
        raise ValueError(f"resume: {path} is no checkpoint of a fit ({error})") from None
    if model.dtype != np.uint8 or trace.dtype != np.float64 or trace.ndim != 1 or not trace.size:
        raise ValueError(f"resume: {path} is no checkpoint of a fit (its members have the wrong types)")
    return load_model(io.BytesIO(model.tobytes())), trace


def resumed(run: Callable[..., Fit], *, checkpoint, resume, start: Optional[Model], n_init: int,
            stopping: Stopping, callback) -> Fit:
    """run(start, max_iter, min_iter, callback) (a fit of one start), checkpointed to
    `checkpoint` after every iteration and continued from the checkpoint `resume`, both
    stopping as `stopping` says."""
    if n_init != 1:
        raise ValueError(f"n_init: a checkpointed fit has one start, got n_init={n_init!r}")
    before = np.empty(0)
    if resume is not None:
        if start is not None:
            raise ValueError("start: a resumed fit starts from its checkpoint's model; give no start")
        start, before = load(resume)
    done = len(before) - 1 if before.size else 0  # the iterations the checkpoint has run
    path = None if checkpoint is None else os.path.abspath(os.fspath(checkpoint))
    trace = list(before[:-1])

    def saving(iteration: int, model: Model, log_likelihood: float) -> None:
        trace.append(log_likelihood)
        if path is not None:
            save(path, model, trace)
        if callback is not None:
            callback(done + iteration, model, log_likelihood)

    # The interrupted fit's iteration `done` is the resumed fit's 0, whose gain it never weighs.
    converged = done > 0 and stopping.converged(done, list(before))
    finished = converged or done >= stopping.max_iter
    result = run(start, 0 if finished else stopping.max_iter - done, max(stopping.min_iter - done, 0), saving)
    return dataclasses.replace(result, trace=np.concatenate([before[:-1], result.trace]),
                               converged=result.converged or converged)
