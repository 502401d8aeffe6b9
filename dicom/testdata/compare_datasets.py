#!/usr/bin/python3
"""Compares two DICOM files element by element with pydicom, an independent
reader: values, not layout. Group 0002, group lengths, defined versus
undefined lengths and the basic offset table of encapsulated pixel data may
differ; fragments compare as bytes after the offset table; a byte value of odd
length may have gained its padding byte.

  compare_datasets.py ORIGINAL WRITTEN      exit 0 when equal, else prints the differences
  compare_datasets.py --pairs LIST          compares the ORIGINAL<TAB>WRITTEN pairs of LIST
  compare_datasets.py --text FILE           prints "path<TAB>value" of every decoded text value
"""
import multiprocessing
import sys
import warnings
from io import BytesIO

import pydicom
import pydicom.filereader
from pydicom.dataset import FileDataset
from pydicom.encaps import generate_pixel_data_fragment
from pydicom.filebase import DicomBytesIO
from pydicom.multival import MultiValue

# Directory records are compared as plain data sets: their offsets are layout.
pydicom.filereader.DicomDir = FileDataset
# pydicom's complaints about the test files' values are not differences.
warnings.simplefilter("ignore")

TEXT_VRS = {"LO", "LT", "PN", "SH", "ST", "UT"}


def fragments(value):
    fp = DicomBytesIO(value)
    fp.is_little_endian = True
    fp.seek(0)
    # The first item is the basic offset table.
    tag = fp.read_tag()
    length = fp.read_UL()
    fp.seek(length, 1)
    del tag
    return list(generate_pixel_data_fragment(fp))


def same_bytes(a, b):
    if a == b:
        return True
    if a is None or b is None:
        return (a or b"") == (b or b"")
    if abs(len(a) - len(b)) == 1:
        longer, shorter = (a, b) if len(a) > len(b) else (b, a)
        return longer[:-1] == shorter and longer[-1:] in (b"\x00", b" ")
    return False


def swap_words(data, width):
    out = bytearray(data)
    for i in range(0, len(out) - width + 1, width):
        out[i:i + width] = out[i:i + width][::-1]
    return bytes(out)


def strip_text(v):
    # Padding and the blanks around each value are layout, not value.
    if isinstance(v, str):
        return v.strip(" \0\r\n\t\f")
    if isinstance(v, (list, MultiValue)):
        return [strip_text(x) for x in v]
    return v


def un_as_sequence(elem):
    """A UN value holding an implicit VR little endian sequence, as pydicom reads SQ."""
    data = elem.value
    return pydicom.filereader.read_sequence(BytesIO(data), True, True, len(data), "iso8859")


def values_equal(ea, eb, swap):
    va, vb = ea.value, eb.value
    if swap and ea.VR in ("OW", "OL", "OF") and isinstance(va, bytes) and isinstance(vb, bytes):
        va = swap_words(va, 2 if ea.VR == "OW" else 4)
    if isinstance(va, (bytes, bytearray)) or isinstance(vb, (bytes, bytearray)):
        if isinstance(va, str):
            va = va.encode("latin-1")
        if isinstance(vb, str):
            vb = vb.encode("latin-1")
        return same_bytes(va, vb)
    if va in (None, "", []) and vb in (None, "", []):
        return True
    va, vb = strip_text(va), strip_text(vb)
    if isinstance(va, list) and not isinstance(vb, list):
        vb = [vb]
    if isinstance(vb, list) and not isinstance(va, list):
        va = [va]
    return va == vb


def compare(a, b, path, out, encapsulated, swap):
    def keys(ds):
        return [t for t in ds.keys() if t.group != 2 and t.element != 0]

    ka, kb = keys(a), keys(b)
    if ka != kb:
        out.append("%s: tags differ: only in original %s, only in written %s" %
                   (path, sorted(set(ka) - set(kb)), sorted(set(kb) - set(ka))))
    for tag in ka:
        if tag not in b:
            continue
        ea, eb = a[tag], b[tag]
        where = "%s(%04X,%04X)" % (path, tag.group, tag.element)
        if ea.VR == "SQ" or eb.VR == "SQ":
            try:
                sa = ea.value if ea.VR == "SQ" else un_as_sequence(ea)
                sb = eb.value if eb.VR == "SQ" else un_as_sequence(eb)
            except Exception:
                out.append("%s: VR %s vs %s" % (where, ea.VR, eb.VR))
                continue
            if len(sa) != len(sb):
                out.append("%s: %d items vs %d" % (where, len(sa), len(sb)))
                continue
            for i, (ia, ib) in enumerate(zip(sa, sb)):
                compare(ia, ib, "%s[%d]." % (where, i), out, encapsulated, swap)
            continue
        if tag == 0x7FE00010 and encapsulated and path == "":
            if ea.is_undefined_length != eb.is_undefined_length:
                out.append("%s: encapsulation differs" % where)
            elif ea.is_undefined_length:
                fa, fb = fragments(ea.value), fragments(eb.value)
                if len(fa) != len(fb) or any(not same_bytes(x, y) for x, y in zip(fa, fb)):
                    out.append("%s: fragments differ" % where)
                continue
        if not values_equal(ea, eb, swap):
            out.append("%s: %r vs %r" % (where, str(ea.value)[:80], str(eb.value)[:80]))


def read(path):
    return pydicom.dcmread(path, force=True)


def compare_files(original, written):
    a, b = read(original), read(written)
    ts = a.file_meta.get("TransferSyntaxUID", None) if hasattr(a, "file_meta") else None
    encapsulated = ts is not None and ts.is_compressed
    out = []
    compare(a, b, "", out, encapsulated, a.is_little_endian != b.is_little_endian)
    return out


def compare_pair(pair):
    original, written = pair
    try:
        return written, compare_files(original, written)
    except Exception as e:  # a file pydicom cannot read counts as different
        return written, ["pydicom: %r" % e]


def main():
    if len(sys.argv) == 3 and sys.argv[1] == "--text":
        ds = pydicom.dcmread(sys.argv[2], force=True)
        ds.decode()

        def walk(d, prefix):
            for elem in d:
                where = "%s%08X" % (prefix, int(elem.tag))
                if elem.VR == "SQ":
                    for i, item in enumerate(elem.value):
                        walk(item, "%s[%d]." % (where, i))
                elif elem.VR in TEXT_VRS and elem.value not in (None, ""):
                    values = elem.value if elem.VM > 1 else [elem.value]
                    for i, v in enumerate(values):
                        sys.stdout.write("%s#%d\t%s\n" % (where, i, str(v)))

        walk(ds, "")
        return 0
    if len(sys.argv) == 3 and sys.argv[1] == "--pairs":
        # One pair a line: ORIGINAL<TAB>WRITTEN. Prints "DIFF written: ..." lines.
        failed = 0
        with open(sys.argv[2]) as f:
            pairs = [line.rstrip("\n").split("\t") for line in f if line.strip()]
        with multiprocessing.Pool() as pool:
            for written, out in pool.imap(compare_pair, pairs):
                for diff in out[:20]:
                    print("DIFF %s: %s" % (written, diff))
                failed += 1 if out else 0
        print("compared, %d differ" % failed)
        return 0
    out = compare_files(sys.argv[1], sys.argv[2])
    for line in out[:40]:
        print(line)
    return 1 if out else 0


if __name__ == "__main__":
    sys.exit(main())
