#!/usr/bin/python3
"""Writes imaging/testdata/pydicom_images.tsv: for every image in a native
transfer syntax among python3-pydicom's test files, the status the image model
must report and a digest of the decoded frames, computed from pydicom's pixel
arrays with the image model's rules applied on top:

- luminance: the stored bits (High Bit - Bits Stored + 1 .. High Bit) shifted
  down and sign-extended when Pixel Representation is 1; 32-bit values of the
  signed 32-bit frame buffer;
- colour: each sample shifted up to 16 bits; YBR_FULL (and YBR_FULL_422,
  which pydicom expands to three samples per pixel) converted with
  R = Y + 1.402 (Cr - C), G = Y - 0.34414 (Cb - C) - 0.71414 (Cr - C),
  B = Y + 1.772 (Cb - C), truncated toward zero, scaled and clamped.

The status comes from the attributes and the pixel data length as pydicom
reads them. Run once with Debian's interpreter (python3-pydicom, python3-numpy):
    /usr/bin/python3 tools/gen_imaging_fixture.py
"""
import hashlib
import math
import os
import sys
import warnings

import numpy as np
import pydicom
from pydicom.uid import (DeflatedExplicitVRLittleEndian, ExplicitVRBigEndian,
                         ExplicitVRLittleEndian, ImplicitVRLittleEndian)

ROOT = "/usr/lib/python3/dist-packages/pydicom/data/test_files"
OUT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "imaging", "testdata",
                   "pydicom_images.tsv")
NATIVE = {ImplicitVRLittleEndian, ExplicitVRLittleEndian, DeflatedExplicitVRLittleEndian,
          ExplicitVRBigEndian}


def integer(ds, keyword, default):
    try:
        value = ds.get(keyword)
        if value is None or value == "":
            return default
        return int(value)
    except (TypeError, ValueError):
        return default  # not a number (the data model keeps no value then)


def transfer_syntax(ds):
    meta = getattr(ds, "file_meta", None)
    uid = meta.get("TransferSyntaxUID") if meta is not None else None
    if uid is not None:
        return uid
    if ds.is_little_endian is None:
        return None
    if not ds.is_little_endian:
        return ExplicitVRBigEndian
    return ImplicitVRLittleEndian if ds.is_implicit_VR else ExplicitVRLittleEndian


def is_luminance(photometric):
    # A missing Photometric Interpretation reads as MONOCHROME1.
    return photometric in ("MONOCHROME1", "MONOCHROME2", "")


def status_of(ds):
    """The status of decoding every frame, as the image model's rules give it."""
    photometric = str(ds.get("PhotometricInterpretation", "")).strip().upper()
    n = integer(ds, "BitsAllocated", 0)
    stored = integer(ds, "BitsStored", 0)
    high = integer(ds, "HighBit", 0)
    samples = integer(ds, "SamplesPerPixel", 1)
    frames = max(1, integer(ds, "NumberOfFrames", 1))
    pixels = integer(ds, "Rows", 0) * integer(ds, "Columns", 0)
    if pixels == 0:
        return "OK"  # an empty frame has nothing to read
    if is_luminance(photometric):
        if high + 1 == stored and n % 8 == 0 and n not in (8, 16):
            return "Unsupported Bits Allocated"
        frame_bytes = (pixels * n + 7) // 8
    else:
        if n < 1 or n > 16:
            return "Unsupported Bits Allocated"
        per_pixel = 2 if photometric in ("YBR_FULL_422", "YBR_PARTIAL_422") else samples
        frame_bytes = pixels * per_pixel * (1 if n <= 8 else 2)
    for f in range(frames):
        # Frames follow each other in the one value of native pixel data.
        offset = (pixels * samples * n * f + n % 8) // 8
        if offset + frame_bytes > len(ds.PixelData):
            return "Unsufficiant Raw Data"
    return "OK"


def ybr_full(y, cb, cr, n):
    c = 1 << (n - 1)
    shift = 16 - n

    def scale(v):
        return min(max(math.trunc(v) * (1 << shift), 0), 65535)

    return (scale(y + 1.402 * (cr - c)), scale(y - 0.34414 * (cb - c) - 0.71414 * (cr - c)),
            scale(y + 1.772 * (cb - c)))


def decoded_values(ds):
    """(kind, values) of all frames: 'LUM' int32 values or 'RGB' uint16 triples."""
    photometric = str(ds.PhotometricInterpretation).strip().upper()
    n = int(ds.BitsAllocated)
    frames = max(1, integer(ds, "NumberOfFrames", 1))
    arr = ds.pixel_array
    if is_luminance(photometric):
        stored, high = int(ds.BitsStored), int(ds.HighBit)
        raw = arr.astype(np.int64) & ((1 << n) - 1)
        low = high - stored + 1
        v = (raw >> low) & ((1 << stored) - 1)
        if integer(ds, "PixelRepresentation", 0) == 1:
            sign = 1 << (stored - 1)
            v = np.where(v & sign, v - (1 << stored), v)
        return "LUM", v.reshape(-1).astype("<i4")
    rgb = arr.reshape(frames, -1, 3).astype(np.int64)
    if photometric == "RGB":
        return "RGB", (rgb << (16 - n)).reshape(-1).astype("<u2")
    if photometric in ("YBR_FULL", "YBR_FULL_422"):
        out = [ybr_full(int(p[0]), int(p[1]), int(p[2]), n) for p in rgb.reshape(-1, 3)]
        return "RGB", np.array(out, dtype="<u2").reshape(-1)
    raise ValueError("no rule for " + photometric)


def main():
    warnings.simplefilter("ignore")
    rows = []
    for dirpath, _, names in os.walk(ROOT):
        for name in sorted(names):
            path = os.path.join(dirpath, name)
            try:
                ds = pydicom.dcmread(path, force=True)
            except Exception:
                continue
            if "PixelData" not in ds or transfer_syntax(ds) not in NATIVE:
                continue
            rel = os.path.relpath(path, ROOT)
            status = status_of(ds)
            photometric = str(ds.get("PhotometricInterpretation", "")).strip().upper()
            kind = "LUM" if is_luminance(photometric) else "RGB"
            digest, first = "-", "-"
            if status == "OK" and integer(ds, "Rows", 0) * integer(ds, "Columns", 0) > 0:
                kind, values = decoded_values(ds)
                digest = hashlib.sha256(values.tobytes()).hexdigest()
                first = ",".join(str(int(x)) for x in values[:9])
            rows.append("\t".join([rel, status, kind, str(max(1, integer(ds, "NumberOfFrames", 1))), digest, first]))
    rows.sort()
    with open(OUT, "w") as f:
        f.write("# file\tstatus\tpixel type\tframes\tsha256 of all frames\tfirst values\n")
        f.write("# generated by tools/gen_imaging_fixture.py from pydicom %s\n" % pydicom.__version__)
        for row in rows:
            f.write(row + "\n")
    print("%d images" % len(rows), file=sys.stderr)


if __name__ == "__main__":
    main()
