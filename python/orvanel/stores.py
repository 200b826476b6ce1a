"""Sequences kept where a cluster's workers read them, and the results the workers write beside.

A store is a small description of where the sequences are (a path, their names and
lengths), cheap to send with a task: the task reads only its own sequences, so that no
sequence passes through the caller or the scheduler. Two layouts:

- a directory of ``.npy`` files, one array per sequence, in the order of their names;
- a Zarr group (Zarr's directory layout) holding the sequences concatenated along their
  first axis in an array of the call's name (``likelihoods`` for decoding,
  ``observations`` for a fit), their lengths in ``lengths``, and optionally the
  concatenated ``classes`` and ``restarts`` of every step.

A writer runs on the workers (the caller may not see their file system as they do: it
need only read the results). It puts each sequence's results in place whole or not at all: written under a
private name beside, then renamed, so that a task run again after its worker died
replaces them with the same bits and a reader never sees a part-written one.
"""

from __future__ import annotations

import os
import shutil
import tempfile
import uuid
from dataclasses import dataclass
from typing import Optional, Sequence

import numpy as np

__all__ = ["NpyDirectory", "NpyWriter", "ZarrGroup", "ZarrWriter", "open_store", "store_of", "writer_for"]

ZARR_GROUP = ".zgroup"  # the file that makes a directory a Zarr group
OPTIONAL_PER_STEP = ("classes", "restarts")


def _npy_shape(path: str) -> tuple:
    """The shape in a .npy file's header, without reading its data."""
    readers = {(1, 0): np.lib.format.read_array_header_1_0, (2, 0): np.lib.format.read_array_header_2_0}
    with open(path, "rb") as file:
        version = np.lib.format.read_magic(file)
        if version not in readers:
            raise ValueError(f"its .npy format version {version[0]}.{version[1]} is not read here")
        return readers[version](file)[0]


@dataclass(frozen=True)
class NpyDirectory:
    """Sequences as the .npy files of a directory, in the order of their names."""

    path: str
    names: tuple

    @classmethod
    def open(cls, path: str) -> "NpyDirectory":
        names = tuple(sorted(name for name in os.listdir(path) if name.endswith(".npy") and not name.startswith(".")))
        if not names:
            raise ValueError(f"sequences: the directory {path} holds no .npy file")
        return cls(path, names)

    def shapes(self) -> list[tuple]:
        shapes = []
        for n, name in enumerate(self.names):
            path = os.path.join(self.path, name)
            try:
                shapes.append(_npy_shape(path))
            except (ValueError, EOFError, OSError) as error:
                raise ValueError(f"sequence {n}: cannot read {path}: {getattr(error, 'strerror', None) or error}") \
                    from None
        return shapes

    def read(self, indices: Sequence[int]) -> dict:
        return {"sequences": [self._load(n) for n in indices]}

    def _load(self, n: int) -> np.ndarray:
        path = os.path.join(self.path, self.names[n])
        try:
            return np.load(path, allow_pickle=False)
        except (ValueError, EOFError, OSError) as error:  # pickled objects, a damaged or vanished file
            raise ValueError(f"sequence {n}: cannot read {path}: {getattr(error, 'strerror', None) or error}") \
                from None


@dataclass(frozen=True)
class ZarrGroup:
    """Sequences concatenated in the array `name` of a Zarr group, cut by its ``lengths``."""

    path: str
    name: str
    offsets: tuple  # N + 1 step offsets
    width: tuple  # the shape of one step (K for likelihoods)
    per_step: tuple  # which of classes and restarts the group holds

    @classmethod
    def open(cls, path: str, name: str) -> "ZarrGroup":
        import zarr
        group = zarr.open_group(path, mode="r")
        if name not in group or "lengths" not in group:
            raise ValueError(f"sequences: the Zarr group {path} holds no '{name}' and 'lengths' arrays "
                             f"(it holds {sorted(group.array_keys())})")
        lengths = np.asarray(group["lengths"][:])
        data = group[name]
        if lengths.ndim != 1 or lengths.dtype.kind not in "iu" or (lengths < 0).any():
            raise ValueError(f"sequences: the 'lengths' of the Zarr group {path} are no vector of non-negative "
                             f"integers (dtype {lengths.dtype}, shape {lengths.shape})")
        offsets = np.concatenate([[0], np.cumsum(lengths, dtype=np.int64)])
        if offsets[-1] != data.shape[0]:
            raise ValueError(f"sequences: the 'lengths' of the Zarr group {path} add up to {offsets[-1]} steps, "
                             f"its '{name}' has {data.shape[0]}")
        per_step = tuple(part for part in OPTIONAL_PER_STEP if part in group)
        for part in per_step:
            if group[part].shape != (data.shape[0],):
                raise ValueError(f"sequences: the '{part}' of the Zarr group {path} have shape {group[part].shape}, "
                                 f"expected one per step, ({data.shape[0]},)")
        return cls(path, name, tuple(int(o) for o in offsets), tuple(data.shape[1:]), per_step)

    def shapes(self) -> list[tuple]:
        return [(b - a,) + self.width for a, b in zip(self.offsets, self.offsets[1:])]

    def read(self, indices: Sequence[int]) -> dict:
        import zarr
        group = zarr.open_group(self.path, mode="r")
        read = {"sequences": group[self.name]}
        read.update((part, group[part]) for part in self.per_step)
        return {part: [np.asarray(array[self.offsets[n]:self.offsets[n + 1]]) for n in indices]
                for part, array in read.items()}


def open_store(path, name: str):
    """The store at `path`: a Zarr group if it is one, else a directory of .npy files."""
    path = os.path.abspath(os.fspath(path))
    if not os.path.isdir(path):
        raise ValueError(f"sequences: {path} is no directory of .npy files or Zarr group")
    if os.path.exists(os.path.join(path, ZARR_GROUP)):
        return ZarrGroup.open(path, name)
    return NpyDirectory.open(path)


def _replace(new: str, target: str) -> None:
    """Moves `new` (a file or a directory) to `target`, replacing what is there."""
    try:
        os.replace(new, target)
    except OSError:  # a directory in the way (a rerun's): moved aside, then removed
        if not os.path.isdir(target):
            raise
        aside = f"{target}.old-{uuid.uuid4().hex}"
        os.replace(target, aside)
        os.replace(new, target)
        shutil.rmtree(aside, ignore_errors=True)


@dataclass(frozen=True)
class NpyWriter:
    """Each sequence's outputs as .npy files of a directory: ``<n>.npy`` for the smoothed
    posteriors, ``<n>.<output>.npy`` for the others (n zero-padded to `width` digits), and
    once all are written the log-likelihoods of all sequences as ``log_likelihood.npy``."""

    directory: str
    width: int

    def prepare(self) -> None:
        os.makedirs(self.directory, exist_ok=True)

    def location(self, n: int, output: str) -> str:
        suffix = "" if output == "smoothed" else f".{output}"
        return os.path.join(self.directory, f"{n:0{self.width}d}{suffix}.npy")

    def write(self, n: int, arrays: dict) -> dict:
        written = {}
        with tempfile.TemporaryDirectory(dir=self.directory, prefix=".part-") as private:
            for output, array in arrays.items():
                target = self.location(n, output)
                part = os.path.join(private, os.path.basename(target))
                np.save(part, array)
                _replace(part, target)
                written[output] = target
        return written

    def finish(self, log_likelihoods: np.ndarray) -> None:
        target = os.path.join(self.directory, "log_likelihood.npy")
        with tempfile.TemporaryDirectory(dir=self.directory, prefix=".part-") as private:
            part = os.path.join(private, "log_likelihood.npy")
            np.save(part, log_likelihoods)
            _replace(part, target)


@dataclass(frozen=True)
class ZarrWriter:
    """Each sequence's outputs as arrays ``<output>/<n>`` of a Zarr group (T_n × K
    float64, n zero-padded to `width` digits), and once all are written the
    log-likelihoods of all sequences as ``log_likelihood`` (N float64)."""

    directory: str
    width: int
    outputs: tuple

    def prepare(self) -> None:
        import zarr
        group = zarr.open_group(self.directory, mode="a")
        for output in self.outputs:
            group.require_group(output)

    def location(self, n: int, output: str) -> str:
        return os.path.join(self.directory, output, f"{n:0{self.width}d}")

    def _put(self, target: str, array: np.ndarray) -> None:
        import zarr
        with tempfile.TemporaryDirectory(dir=self.directory, prefix=".part-") as private:
            part = os.path.join(private, "array")
            zarr.save_array(zarr.DirectoryStore(part), np.ascontiguousarray(array), compressor=None)
            _replace(part, target)

    def write(self, n: int, arrays: dict) -> dict:
        written = {}
        for output, array in arrays.items():
            written[output] = self.location(n, output)
            self._put(written[output], array)
        return written

    def finish(self, log_likelihoods: np.ndarray) -> None:
        self._put(os.path.join(self.directory, "log_likelihood"), log_likelihoods)


def writer_for(directory: str, count: int, outputs: tuple, format: str):
    width = len(str(max(count - 1, 0)))
    return NpyWriter(directory, width) if format == "npy" else ZarrWriter(directory, width, outputs)


def store_of(sequences, name: str) -> Optional[object]:
    """The store that `sequences` names (a path, or a zarr Group in a directory), else None."""
    if isinstance(sequences, (str, os.PathLike)):
        return open_store(sequences, name)
    if type(sequences).__module__.startswith("zarr") and type(sequences).__name__ == "Group":
        store = getattr(sequences.store, "path", None)
        if store is None:
            raise TypeError(f"sequences: a Zarr group in a {type(sequences.store).__name__} cannot be read by the "
                            "workers: give one in a directory (zarr.DirectoryStore) that they can reach")
        return ZarrGroup.open(os.path.join(store, sequences.path), name)
    return None
