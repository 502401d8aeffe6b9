#!/usr/bin/python3
"""The independent side of the HL7 tests: python3-hl7 reads and writes ER7.

    hl7_peer.py fields FILE   parses the message in FILE (UTF-8) and prints one
                              line per segment: "S" and the raw text of each
                              field (index 0 the segment ID; for MSH, 1 is the
                              field separator and 2 the encoding characters)
    hl7_peer.py build         builds an ADT^A01, an ORM^O01 and an ORU^R01 and
                              prints for each a line "M" and its ER7 text, then
                              its segment lines

Every text is written as the hexadecimal digits of its UTF-8 bytes, items
separated by blanks, so that no separator of the message can confuse the reader.

Field texts are compared as they stand in the message, before unescaping
(hl7.parse does not unescape).
"""
import sys

import hl7


def hexed(text):
    return text.encode("utf-8").hex()


def segment_lines(message):
    return ["S " + " ".join(hexed(str(f)) for f in segment) for segment in message]


def build_one(skeleton, assignments):
    m = hl7.parse(skeleton)
    for segment, field, rep, comp, sub, value, escape in assignments:
        m.assign_field(m.escape(value) if escape else value, segment, 1, field, rep, comp, sub)
    return m


def build():
    adt = build_one(
        "MSH|^~\\&|HIS|HOSP|VEXO|RAD|20240315123005||ADT^A01^ADT_A01|MSG0001|P|2.5\r"
        "EVN|A01|20240315123005\rPID|1\rPV1|1", [
            ("PID", 3, 1, 1, None, "12345", False),
            ("PID", 3, 1, 4, None, "HOSP", False),
            ("PID", 3, 1, 5, None, "MR", False),
            ("PID", 3, 2, 1, None, "67890", False),
            ("PID", 3, 2, 5, None, "NI", False),
            ("PID", 5, 1, 1, 1, "M\u00fcller", False),
            ("PID", 5, 1, 1, 2, "von", False),
            ("PID", 5, 1, 2, None, "Hans", False),
            ("PID", 7, None, None, None, "19800102", False),
            ("PID", 8, None, None, None, '""', False),
            ("PID", 11, 1, 1, None, "Main St | 5 ^ & ~ \\", True),
            ("PV1", 2, None, None, None, "I", False),
            ("PV1", 3, 1, 1, None, "WARD", False),
            ("PV1", 3, 1, 2, None, "101", False),
        ])
    orm = build_one(
        "MSH|^~\\&|HIS|HOSP|VEXO|RAD|20240315123005||ORM^O01^ORM_O01|MSG0002|P|2.5\r"
        "PID|1\rORC|NW\rOBR|1", [
            ("PID", 3, 1, 1, None, "12345", False),
            ("PID", 5, 1, 1, None, "Doe", False),
            ("ORC", 2, 1, 1, None, "P123", False),
            ("ORC", 2, 1, 2, None, "SYS", False),
            ("ORC", 10, None, None, None, '""', False),
            ("OBR", 4, 1, 1, None, "CT1", False),
            ("OBR", 4, 1, 2, None, "CT Chest & Abdomen", True),
            ("OBR", 13, None, None, None, "allergic ~ contrast|see note\\", True),
            ("OBR", 19, 1, 1, None, "ACC1", False),
            ("OBR", 19, 2, 1, None, "ACC2", False),
        ])
    oru = build_one(
        "MSH|^~\\&|RIS|RAD|VEXO|RAD|20240315123005||ORU^R01^ORU_R01|MSG0003|P|2.5\r"
        "PID|1\rOBR|1\rOBX|1\rOBX|2\rNTE|1", [
            ("PID", 3, 1, 1, None, "12345", False),
            ("OBR", 4, 1, 1, None, "XR", False),
            ("OBX", 2, None, None, None, "FT", False),
            ("OBX", 3, 1, 1, None, "REPORT", False),
            ("OBX", 5, 1, 1, None, "No acute findings.", False),
            ("OBX", 5, 2, 1, None, "Size 3^4 cm | stable", True),
            ("OBX", 5, 3, 1, None, '""', False),
            ("OBX", 11, None, None, None, "F", False),
            ("NTE", 3, 1, 1, None, "a&b", True),
            ("NTE", 3, 1, 2, None, "c", False),
        ])
    oru.segments("OBX")(2).assign_field('""', 5)
    lines = []
    for m in (adt, orm, oru):
        lines.append("M " + hexed(str(m)))
        lines.extend(segment_lines(m))
    return lines


def main():
    if sys.argv[1] == "fields":
        with open(sys.argv[2], "rb") as f:
            message = hl7.parse(f.read(), encoding="utf-8")
        print("\n".join(segment_lines(message)))
    elif sys.argv[1] == "build":
        print("\n".join(build()))
    else:
        raise SystemExit("unknown mode " + sys.argv[1])


if __name__ == "__main__":
    main()
