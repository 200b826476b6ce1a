"""Reading the arrays of a model file (the .npz archive Model.save writes) member by member.

Every member is checked from the archive's own headers before any array is read: its
name, that it is a .npy array of a real, boolean or text dtype (no pickled objects), and
that the size the archive declares for it is the size its .npy header describes. A
compressed member may expand to at most COMPRESSION_RATIO times its compressed size (one
of SMALL_MEMBER bytes or fewer is read whatever its compression), so that reading a file
takes memory of the order of the file's own size: a small archive that inflates to
gigabytes is refused from its headers.
"""

from __future__ import annotations

import struct
import zipfile
import zlib

import numpy as np

from .errors import ArchiveError

__all__ = ["ArchiveError", "COMPRESSION_RATIO", "read_arrays"]

# Model.save writes the members uncompressed; a compressed copy of a model stays far below this.
COMPRESSION_RATIO = 100
SMALL_MEMBER = 2**20  # bytes: a member this small is read whatever its compression
NUMPY_MAGIC = b"\x93NUMPY"

# What reading a damaged archive or member raises: zipfile's own errors, a truncated or
# corrupt compressed stream, an encrypted or unsupported member, a malformed .npy header.
_DAMAGED = (zipfile.BadZipFile, zipfile.LargeZipFile, EOFError, ValueError, RuntimeError, NotImplementedError,
            OverflowError, zlib.error, struct.error)


def _not_an_archive(source) -> ArchiveError:
    try:
        if hasattr(source, "read"):
            source.seek(0)
            start = source.read(len(NUMPY_MAGIC))
        else:
            with open(source, "rb") as file:
                start = file.read(len(NUMPY_MAGIC))
    except (OSError, ValueError):
        start = b""
    if start == NUMPY_MAGIC:
        return ArchiveError("this is a single .npy array, not the .npz archive of a model (Model.save writes one)")
    return ArchiveError("not a .npz archive (a zip file of .npy arrays, as Model.save writes): it is damaged, "
                        "truncated or another kind of file")


def _check_header(archive: zipfile.ZipFile, info: zipfile.ZipInfo, archive_size: int) -> None:
    """Checks a member's .npy header (read alone) against the sizes the archive declares for it."""
    if info.compress_size > archive_size:
        raise ArchiveError(f"the archive declares {info.compress_size} bytes of data for it, more than the "
                           f"{archive_size} of the whole file: it is truncated or damaged", info.filename)
    try:
        with archive.open(info) as stream:
            version = np.lib.format.read_magic(stream)
            if version not in ((1, 0), (2, 0)):
                raise ArchiveError(f".npy format version {version}, which a model file never has", info.filename)
            read_header = np.lib.format.read_array_header_1_0 if version == (1, 0) else \
                np.lib.format.read_array_header_2_0
            shape, _, dtype = read_header(stream)
            data_offset = stream.tell()
    except ArchiveError:
        raise
    except _DAMAGED as error:
        raise ArchiveError(f"damaged, or no .npy array ({error})", info.filename) from None
    if dtype.hasobject or dtype.kind not in "biufU" or dtype.fields is not None or dtype.subdtype is not None:
        raise ArchiveError(f"an array of dtype {dtype}, which no model's array has (real numbers, flags or text)",
                           info.filename)
    size = data_offset + int(np.prod(shape, dtype=object)) * dtype.itemsize
    if info.file_size != size:
        raise ArchiveError(f"the archive declares {info.file_size} bytes for it, and its .npy header describes "
                           f"{size} (shape {shape}, dtype {dtype})", info.filename)
    if info.compress_type != zipfile.ZIP_STORED and size > max(SMALL_MEMBER, COMPRESSION_RATIO * info.compress_size):
        raise ArchiveError(f"{info.compress_size} compressed bytes that would expand to {size} (shape {shape}, "
                           f"dtype {dtype}): more than {COMPRESSION_RATIO} times as many, which no model's "
                           "arrays come near", info.filename)


def read_arrays(source, names, most: int) -> dict[str, np.ndarray]:
    """The arrays of the archive `source` (a path or a binary file) by name (the member
    name without .npy), each name accepted by names(key); an ArchiveError for anything
    else, an OSError when the file cannot be read at all. An archive of far more members
    than `most` is refused from its directory alone (a few too many are named one by one)."""
    try:
        archive = zipfile.ZipFile(source)
    except _DAMAGED:
        raise _not_an_archive(source) from None
    with archive:
        archive.fp.seek(0, 2)
        archive_size = archive.fp.tell()
        members: dict[str, zipfile.ZipInfo] = {}
        infos = archive.infolist()
        if len(infos) > 4 * most:
            raise ArchiveError(f"{len(infos)} members, where a model file has at most {most}")
        for info in infos:
            key = info.filename[:-len(".npy")] if info.filename.endswith(".npy") else None
            if key is None or not names(key):
                raise ArchiveError("not an array of a model file of orvanel", info.filename)
            if key in members:
                raise ArchiveError("it appears twice in the archive", info.filename)
            _check_header(archive, info, archive_size)
            members[key] = info
        arrays = {}
        for key, info in sorted(members.items(), key=lambda item: item[1].file_size):  # the small ones first
            try:
                with archive.open(info) as stream:
                    arrays[key] = np.lib.format.read_array(stream, allow_pickle=False)
                    if stream.read(1):  # also reaches the end, where the checksum is verified
                        raise ValueError("data beyond the array its header describes")
            except _DAMAGED as error:
                raise ArchiveError(f"damaged ({error})", info.filename) from None
    return arrays
