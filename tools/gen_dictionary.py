#!/usr/bin/python3
"""Generates the compiled DICOM data dictionary from the dictionary that
Debian's python3-pydicom ships.

    /usr/bin/python3 tools/gen_dictionary.py [output-dir]

writes <output-dir>/DataDictionaryTable.cpp (the rows, each with its keyword) and
<output-dir>/DicomTags.h (one tag constant per row); the default output
directory is dicom/ beside this script. Both files are committed, so the build
needs no Python. Run it again only to move to another edition of the registry.

The rows follow the registry of PS3.6/PS3.7 with these selections:
  * left out: private tags, group length elements other than (0000,0000) and
    (0002,0000), the item and delimitation elements of group FFFE, retired
    command fields of group 0000, group 0016, and every element whose VR is one
    of the 64-bit VRs OV, SV, UV (the server has no such VRs);
  * a choice of VRs ("US or SS") becomes the first VR named;
  * VM: the largest count of a range, -1 where there is no upper bound; LUT Data
    (0028,3006) and Gray Lookup Table Data (0028,1200) take VM 1;
  * repeating entries with two repeating digits (50xx, 60xx, 7Fxx, (0020,31xx))
    go to the repeating-group table with the digits set to 00; entries with one,
    three or four repeating digits become ordinary rows with the digits 0 unless
    that tag already belongs to another attribute;
  * the micro sign that pydicom writes as "u" is restored in three names.
"""
import os
import re
import sys

from pydicom._dicom_dict import DicomDictionary, RepeatersDictionary

VALUE_REPS = ["AE", "AS", "AT", "CS", "DA", "DS", "DT", "FL", "FD", "IS", "LO",
              "LT", "OB", "OD", "OF", "OL", "OW", "PN", "SH", "SL", "SQ", "SS",
              "ST", "TM", "UC", "UI", "UL", "UN", "UR", "US", "UT"]
WIDE_VRS = {"OV", "SV", "UV"}
VM_ONE = {0x00283006, 0x00281200}
MICRO_NAMES = {0x00181153, 0x00188150, 0x00188151}
KEPT_GROUP_LENGTHS = {0x00000000, 0x00020000}


class Row:
    def __init__(self, tag, vr, vm, name, retired, keyword, repeating):
        self.tag, self.vr, self.vm, self.name = tag, vr, vm, name
        self.retired, self.keyword, self.repeating = retired, keyword, repeating


def parse_vr(text, where):
    choices = [c.strip() for c in text.split(" or ")]
    if any(c in WIDE_VRS for c in choices):
        return None
    if choices[0] not in VALUE_REPS:
        raise SystemExit("%s: unknown VR %r" % (where, text))
    return choices[0]


def parse_vm(text, where):
    m = re.fullmatch(r"(\d+)(?:-(\d+|\d*n))?", text)
    if not m:
        raise SystemExit("%s: unknown VM %r" % (where, text))
    if m.group(2) is None:
        return int(m.group(1))
    if m.group(2).endswith("n"):
        return -1
    return int(m.group(2))


def excluded(tag, retired, repeater):
    group, element = tag >> 16, tag & 0xFFFF
    if group & 1:
        return True                      # private
    if element == 0 and tag not in KEPT_GROUP_LENGTHS and not repeater:
        return True                      # group length ((1000,xxx0) is none)
    if group == 0xFFFE or group == 0x0016:
        return True
    if group == 0x0000 and retired:
        return True                      # retired command field
    return False


def make_row(tag, entry, repeating, where, repeater=False):
    vr_text, vm_text, name, retired_text, keyword = entry
    retired = retired_text != ""
    if excluded(tag, retired, repeater):
        return None
    vr = parse_vr(vr_text, where)
    if vr is None:
        return None
    vm = 1 if tag in VM_ONE else parse_vm(vm_text, where)
    if tag in MICRO_NAMES:
        fixed = re.sub(r"\bu(?=[A-Z])", "\u00b5", name)
        if fixed == name:
            raise SystemExit("%s: no micro sign to restore in %r" % (where, name))
        name = fixed
    return Row(tag, vr, vm, name, retired, keyword, repeating)


def collect():
    rows = {}
    for tag, entry in DicomDictionary.items():
        row = make_row(tag, entry, False, "%08X" % tag)
        if row:
            rows[tag] = row
    repeating = {}
    for mask, entry in RepeatersDictionary.items():
        digits = mask.upper().count("X")
        tag = int(mask.upper().replace("X", "0"), 16)
        if digits == 2:
            row = make_row(tag, entry, True, mask, True)
            if row:
                repeating[tag] = row
        elif tag in DicomDictionary:
            continue                     # the zero form names another attribute
        else:
            row = make_row(tag, entry, False, mask, True)
            if row:
                rows[tag] = row
    both = set(rows) & set(repeating)
    if both:
        raise SystemExit("tags in both tables: %s" % sorted("%08X" % t for t in both))
    return [rows[t] for t in sorted(rows)], [repeating[t] for t in sorted(repeating)]


def c_string(text):
    out = []
    for b in text.encode("utf-8"):
        c = chr(b)
        if c in '"\\':
            out.append("\\" + c)
        elif 32 <= b < 127:
            out.append(c)
        else:
            out.append("\\%03o" % b)   # octal escapes stop after three digits
    return '"' + "".join(out) + '"'


HEADER = "// Generated by tools/gen_dictionary.py from pydicom %s; do not edit.\n"


def write_table(path, standard, repeating, version):
    with open(path, "w", encoding="ascii") as f:
        f.write(HEADER % version)
        f.write('#include "dicom/DataDictionaryTable.h"\n\nnamespace vexo {\n\n')
        f.write("// Tag, VR, VM, repeating group, retired, name, keyword.\n")
        f.write("const TDicTableRow kDicTableRows[] = {\n")
        for r in standard + repeating:
            f.write("    {0x%08X, VR_%s, %d, %s, %s, %s, %s},\n" % (
                r.tag, r.vr, r.vm, "true" if r.repeating else "false",
                "true" if r.retired else "false", c_string(r.name), c_string(r.keyword)))
        f.write("};\n\nconst std::size_t kDicTableRowCount = sizeof(kDicTableRows) / sizeof(kDicTableRows[0]);\n")
        f.write("\n}  // namespace vexo\n")


def write_tags(path, standard, repeating, version):
    keywords = set()
    with open(path, "w", encoding="ascii") as f:
        f.write("#pragma once\n" + HEADER % version)
        f.write("// One constant per attribute of the data dictionary: tag<Keyword> = 0xGGGGEEEE.\n")
        f.write("// Repeating-group attributes carry their first group (tagOverlayData = 0x60003000).\n")
        f.write("#include <cstdint>\n\nnamespace vexo {\n\n")
        for r in sorted(standard + repeating, key=lambda r: r.tag):
            if not r.keyword:
                continue
            # Keywords are looked up without regard to letter case.
            if r.keyword.upper() in keywords:
                raise SystemExit("duplicate keyword %s" % r.keyword)
            keywords.add(r.keyword.upper())
            notes = []
            if r.repeating:
                notes.append("repeating group")
            if r.retired:
                notes.append("retired")
            f.write("inline constexpr uint32_t tag%s = 0x%08X;%s\n" % (
                r.keyword, r.tag, "  // " + ", ".join(notes) if notes else ""))
        f.write("\n}  // namespace vexo\n")


def main():
    import pydicom
    here = os.path.dirname(os.path.abspath(__file__))
    out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(here, "..", "dicom")
    standard, repeating = collect()
    version = pydicom.__version__
    write_table(os.path.join(out, "DataDictionaryTable.cpp"), standard, repeating, version)
    write_tags(os.path.join(out, "DicomTags.h"), standard, repeating, version)
    print("standard table %d rows, repeating-group table %d rows, retired %d (%d repeating)" % (
        len(standard), len(repeating), sum(r.retired for r in standard + repeating),
        sum(r.retired for r in repeating)))


if __name__ == "__main__":
    main()
