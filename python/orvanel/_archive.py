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

__all__ = ["ArchiveError", "COMPRESSION_RATIO", "read_arrays"]

# Model.save writes the members uncompressed; a compressed copy of a model stays far below this.
COMPRESSION_RATIO = 100
SMALL_MEMBER = 2**20  # bytes: a member this small is read whatever its compression
NUMPY_MAGIC = b"\x93NUMPY"

# What reading a damaged archive or member raises: zipfile's own errors, a truncated or
# corrupt compressed stream, an encrypted or unsupported member, a malformed .npy header.
_DAMAGED = (zipfile.BadZipFile, zipfile.LargeZipFile, EOFError, ValueError, RuntimeError, NotImplementedError,
            OverflowError, zlib.error, struct.error)


class ArchiveError(ValueError):
    """The file is no archive of .npy arrays of the expected names, or one of its members is damaged.

    ``member`` is the member at fault, or None when the file as a whole is."""

    def __init__(self, message: str, member: "str | None" = None) -> None:
        self.member = member
        super().__init__(message if member is None else f"member {member}: {message}")


def _not_an_archive(path: str) -> ArchiveError:
    try:
        with open(path, "rb") as file:
            start = file.read(len(NUMPY_MAGIC))
    except OSError:
        start = b""
    if start == NUMPY_MAGIC:
        return ArchiveError("this is a single .npy array, not the .npz archive of a model (Model.save writes one)")
    return ArchiveError("not a .npz archive (a zip file of .npy arrays, as Model.save writes): it is damaged, "
                        "truncated or another kind of file")


def _header(archive: zipfile.ZipFile, info: zipfile.ZipInfo) -> tuple[tuple[int, ...], np.dtype]:
    """The shape and dtype of a member's .npy header, checked against the member's declared size."""
    with archive.open(info) as stream:
        version = np.lib.format.read_magic(stream)
        if version == (1, 0):
            shape, _, dtype = np.lib.format.read_array_header_1_0(stream)
        elif version == (2, 0):
            shape, _, dtype = np.lib.format.read_array_header_2_0(stream)
        else:
            raise ValueError(f".npy format version {version}, which a model file never has")
        data_offset = stream.tell()
    if dtype.hasobject or dtype.kind not in "biufU" or dtype.fields is not None or dtype.subdtype is not None:
        raise ValueError(f"an array of dtype {dtype}: a model's arrays are real numbers, flags or text, "
                         "never Python objects")
    size = data_offset + int(np.prod(shape, dtype=object)) * dtype.itemsize
    if info.file_size != size:
        raise ValueError(f"the archive declares {info.file_size} bytes for it, and its .npy header describes "
                         f"{size} (shape {shape}, dtype {dtype})")
    if info.compress_type != zipfile.ZIP_STORED and size > max(SMALL_MEMBER, COMPRESSION_RATIO * info.compress_size):
        raise ValueError(f"{info.compress_size} compressed bytes that would expand to {size} (shape {shape}, "
                         f"dtype {dtype}): more than {COMPRESSION_RATIO} times as many, which no model's "
                         "arrays come near")
    return shape, dtype


def read_arrays(path: str, names) -> dict[str, np.ndarray]:
    """The arrays of the archive at `path` by name (the member name without .npy), each
    name accepted by names(key); an ArchiveError for anything else, an OSError when the
    file cannot be read at all."""
    try:
        archive = zipfile.ZipFile(path)
    except _DAMAGED:
        raise _not_an_archive(path) from None
    with archive:
        members: dict[str, zipfile.ZipInfo] = {}
        try:
            infos = archive.infolist()
        except _DAMAGED as error:
            raise ArchiveError(f"its directory is damaged ({error})") from None
        for info in infos:
            key = info.filename[:-len(".npy")] if info.filename.endswith(".npy") else None
            if key is None or not names(key):
                raise ArchiveError("not an array of a model file of orvanel", info.filename)
            if key in members:
                raise ArchiveError("it appears twice in the archive", info.filename)
            try:
                _header(archive, info)
            except _DAMAGED as error:
                raise ArchiveError(str(error), info.filename) from None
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
