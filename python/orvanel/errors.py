"""Every exception and warning of the package.

Each is also importable from the module whose functions raise it (``orvanel.decode``,
``orvanel.fitting``, ``orvanel.emissions``, ``orvanel.cluster``, ...) and from
``orvanel`` itself.
"""

from __future__ import annotations

from typing import Optional

__all__ = ["ArchiveError", "ClientClosedError", "ClusterError", "ClusterTimeoutError", "EmptyStateError", "FitWarning",
           "LibraryNotFoundError", "ModelWarning", "NoWorkersError", "NonFiniteResultError", "PausedWorkersError",
           "SchedulerLostError", "VarianceFloorWarning", "ZeroNormaliserError"]

RESCALE = ("pass their logs with log=True, or rescale the likelihoods: dividing a row by its largest value "
           "changes no posterior")


class LibraryNotFoundError(OSError):
    """The orvanel shared library could not be found or loaded."""


class ModelWarning(UserWarning):
    """check=True found weights that are not distributions, or likelihoods that look transposed."""


class NonFiniteResultError(ValueError):
    """A result is NaN or infinite although every input is finite.

    ``step`` is the first step concerned; ``sequence`` the index of the sequence in
    :func:`orvanel.smooth_many`, else None; ``cause`` says what went wrong, and
    :meth:`explain` words the error with another remedy than ``on_zero='nan'``.
    """

    def __init__(self, cause: str, step: int, sequence: Optional[int] = None) -> None:
        self.cause, self.step, self.sequence = cause, step, sequence
        super().__init__(self.explain("pass on_zero='nan' to get them anyway"))

    def __reduce__(self):
        # Rebuilt from its state, not by calling __init__ again: a cluster's worker sends it to its client.
        return _rebuilt, (type(self), self.args, self.__dict__)

    def explain(self, remedy: str) -> str:
        where = "" if self.sequence is None else f"sequence {self.sequence}: "
        return f"{where}{self.cause}; {remedy}"


def _rebuilt(kind: type, args: tuple, state: dict) -> NonFiniteResultError:
    error = kind.__new__(kind)
    error.args = args
    error.__dict__.update(state)
    return error


class ZeroNormaliserError(NonFiniteResultError):
    """A step's normaliser c_t is zero (or not finite): no state explains its observation,
    or the products underflow (``underflow``).

    The library then returns NaN from that step on. Unless the likelihoods were given as
    logs (``log``), a step that no state explains is worded with the hint that
    likelihoods which became 0 before they reached the package are passed as logs.
    """

    def __init__(self, step: int, normaliser: float, sequence: Optional[int] = None,
                 underflow: bool = False, *, log: bool = False) -> None:
        self.normaliser, self.underflow = normaliser, underflow
        if underflow:
            cause = (f"the normaliser c_{step} of step {step} is 0 although a state has a non-zero predicted "
                     "weight and a non-zero likelihood: their products underflow (likelihoods or weights at "
                     f"the bottom of the double range); for likelihoods this small, {RESCALE}")
        elif normaliser == 0:
            cause = (f"no state can explain the observation of step {step} (its normaliser c_{step} is 0: "
                     "every state with a non-zero predicted weight has likelihood 0)")
            if not log:
                cause += ("; if they are likelihoods too small for a double, which became 0 (below about 5e-324, "
                          "e^-745), pass their logs with log=True")
        else:
            cause = (f"the normaliser c_{step} of step {step} is {normaliser!r} (the products overflow: "
                     "scale that step's likelihoods down)")
        super().__init__(f"{cause}; the results are not finite from step {step} on", step, sequence)


class EmptyStateError(ValueError):
    """No step occupies a state any more: its emission cannot be re-estimated."""


class FitWarning(UserWarning):
    """Part of the chain had no data (a class or a row kept its value, or a sequence had no
    transition), or one array was read in one of two layouts it may have."""


class VarianceFloorWarning(RuntimeWarning):
    """A Gaussian state's variance fell to its floor: the state has collapsed onto too few points."""


class ClusterError(RuntimeError):
    """A call on a Dask cluster could not end: each subclass says why, and the message which
    scheduler or workers are concerned."""


class ClientClosedError(ClusterError):
    """The Dask client of a call is closed, or was closed during it (its tasks are then cancelled)."""


class SchedulerLostError(ClusterError):
    """The client lost its connection to the scheduler before or during the call."""


class NoWorkersError(ClusterError):
    """The scheduler has no worker to run the call's tasks on."""


class PausedWorkersError(ClusterError):
    """Every task still to run of the call sits on workers paused for their memory."""


class ClusterTimeoutError(ClusterError, TimeoutError):
    """The call's tasks did not all end within its ``timeout=``."""


class ArchiveError(ValueError):
    """The file is no archive of .npy arrays of the expected names, or one of its members is damaged.

    ``member`` is the member at fault, or None when the file as a whole is."""

    def __init__(self, message: str, member: "str | None" = None) -> None:
        self.member = member
        super().__init__(message if member is None else f"member {member}: {message}")
