#!/usr/bin/python3
"""Writes the seed corpora of the fuzz targets into the repository.

Run once from the repository root when a target's input format changes:
    /usr/bin/python3 scripts/make_fuzz_seeds.py
The seeds are small real inputs, committed with the sources:
  dicom/fuzz/seeds     small files pydicom ships (character sets, sequences,
                       deflate, big endian, a structured report) and one bare
                       data set;
  imaging/fuzz/seeds   small images pydicom ships (monochrome and colour, native
                       and RLE, one and two frames, big endian);
  dicomnet/fuzz/seeds  the PDUs DCMTK's echoscu and storescu send, caught on a
                       loopback socket (A-ASSOCIATE-RQ, P-DATA-TF with a command,
                       with a command and a data set), and the A-ASSOCIATE-AC
                       answered to them. The PDU reader's fuzz input is one byte
                       choosing the reader followed by the PDU without its
                       6-byte header.
  hl7/fuzz/seeds       MLLP streams: one byte choosing the chunk size and the
                       refusals, then framed ER7 messages (an ADT^A01 with
                       repetitions and escapes, two pipelined frames, bytes
                       outside a frame, other separators).
"""
import os
import shutil
import socket
import struct
import subprocess
import threading

import pydicom.data

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
DATA = os.path.dirname(pydicom.data.__file__)

DATASET_FILES = ["charset_files/chrH31.dcm", "charset_files/chrSQEncoding.dcm", "test_files/rtplan.dcm",
                 "test_files/image_dfl.dcm", "test_files/test-SR.dcm", "test_files/ExplVR_BigEnd.dcm"]
IMAGE_FILES = ["test_files/SC_rgb_small_odd.dcm", "test_files/MR_small_implicit.dcm",
               "test_files/MR_small_bigendian.dcm", "test_files/rtdose_1frame.dcm",
               "test_files/SC_rgb_rle_2frame.dcm", "test_files/SC_rgb_rle_16bit.dcm"]

# Selector bytes of the PDU reader fuzz target.
READ_RQ, READ_AC, READ_COMMAND_AND_DATA, READ_COMMAND = 0, 1, 2, 3


def copy_files(names, folder):
    os.makedirs(folder, exist_ok=True)
    for name in names:
        shutil.copyfile(os.path.join(DATA, name), os.path.join(folder, os.path.basename(name)))


def bare_dataset(path):
    # (0008,0005) Specific Character Set "ISO_IR 100", (0010,0010) Patient's Name, explicit VR little endian.
    with open(path, "wb") as f:
        f.write(b"\x08\x00\x05\x00CS\x0a\x00ISO_IR 100\x10\x00\x10\x00PN\x04\x00Do\xe9 ")


def read_pdu(conn):
    header = b""
    while len(header) < 6:
        chunk = conn.recv(6 - len(header))
        if not chunk:
            return None, None
        header += chunk
    pdu_type, length = header[0], struct.unpack(">I", header[2:6])[0]
    body = b""
    while len(body) < length:
        chunk = conn.recv(length - len(body))
        if not chunk:
            break
        body += chunk
    return pdu_type, body


def item(item_type, payload):
    return struct.pack(">BBH", item_type, 0, len(payload)) + payload


def associate_ac(rq_body):
    """Accepts every proposed context with its first transfer syntax."""
    pos, contexts = 68, []
    while pos + 4 <= len(rq_body):
        item_type, length = rq_body[pos], struct.unpack(">H", rq_body[pos + 2:pos + 4])[0]
        value = rq_body[pos + 4:pos + 4 + length]
        if item_type == 0x20:
            context_id, sub = value[0], 4
            sub += 4 + struct.unpack(">H", value[sub + 2:sub + 4])[0]  # abstract syntax
            ts_len = struct.unpack(">H", value[sub + 2:sub + 4])[0]
            contexts.append(item(0x21, bytes([context_id, 0, 0, 0]) + item(0x40, value[sub + 4:sub + 4 + ts_len])))
        pos += 4 + length
    user = item(0x51, struct.pack(">I", 16384)) + item(0x52, b"1.2.826.0.1.3680043.2.1143") + item(0x55, b"SEED")
    return (rq_body[:68] + item(0x10, b"1.2.840.10008.3.1.1.1") + b"".join(contexts) + item(0x50, user))


def last_fragment(body, with_data):
    """Whether a P-DATA-TF body ends the command (or, with_data, the data set)."""
    pos = 0
    while pos + 6 <= len(body):
        length, control = struct.unpack(">I", body[pos:pos + 4])[0], body[pos + 5]
        if control & 2 and bool(control & 1) != with_data:
            return True
        pos += 4 + length
    return False


def catch_pdus(command):
    """Runs a DCMTK tool against a loopback listener that accepts its association;
    returns the PDUs it sent (type, body) and the AC body answered."""
    server = socket.socket()
    server.bind(("127.0.0.1", 0))
    server.listen(1)
    port = server.getsockname()[1]
    pdus, answered = [], []

    def serve():
        conn, _ = server.accept()
        with conn:
            while True:
                pdu_type, body = read_pdu(conn)
                if pdu_type is None:
                    return
                pdus.append((pdu_type, body))
                if pdu_type == 0x01:
                    ac = associate_ac(body)
                    answered.append(ac)
                    conn.sendall(struct.pack(">BBI", 0x02, 0, len(ac)) + ac)
                elif pdu_type == 0x05:  # A-RELEASE-RQ
                    conn.sendall(struct.pack(">BBI", 0x06, 0, 4) + b"\0\0\0\0")
                    return
                elif pdu_type == 0x04 and last_fragment(body, with_data=command[0] != "echoscu"):
                    return  # the message is caught; closing ends the tool's association

    server.settimeout(30)
    thread = threading.Thread(target=serve, daemon=True)
    thread.start()
    env = dict(os.environ, TCP_NODELAY="1")
    subprocess.run(command[:1] + ["-to", "5", "127.0.0.1", str(port)] + command[1:],
                   env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=30)
    thread.join(timeout=30)
    server.close()
    return pdus, answered


def write_seed(folder, name, selector, body):
    with open(os.path.join(folder, name), "wb") as f:
        f.write(bytes([selector]) + body)


def pdu_seeds(folder):
    os.makedirs(folder, exist_ok=True)
    pdus, answered = catch_pdus(["echoscu"])
    rq = next(body for t, body in pdus if t == 0x01)
    write_seed(folder, "echo_associate_rq.pdu", READ_RQ, rq)
    write_seed(folder, "echo_associate_ac.pdu", READ_AC, answered[0])
    echo = next(body for t, body in pdus if t == 0x04)
    write_seed(folder, "echo_command.pdu", READ_COMMAND, echo)

    image = os.path.join(DATA, "test_files/SC_rgb_small_odd.dcm")
    pdus, answered = catch_pdus(["storescu", image])
    rq = next(body for t, body in pdus if t == 0x01)
    write_seed(folder, "store_associate_rq.pdu", READ_RQ, rq)
    write_seed(folder, "store_associate_ac.pdu", READ_AC, answered[0])
    store = b"".join(body for t, body in pdus if t == 0x04)
    write_seed(folder, "store_command_and_data.pdu", READ_COMMAND_AND_DATA, store)


def hl7_seeds(folder):
    os.makedirs(folder, exist_ok=True)
    adt = (b"MSH|^~\\&|HIS|H|VEXO|R|20240101120000||ADT^A01|1|P|2.5|||||||8859/1\r"
           b"PID|1||1^^^H~2^^^X||Doe^John\\T\\Jr||19700101|M\r"
           b"PV1|1|I|W^1^2\r")
    orm = b"MSH|^~\\&|HIS|H|VEXO|R|20240101||ORM^O01|2|P|2.5\rORC|NW|A1\rOBR|1|A1||CT^Head\r"
    other = b"MSH#$%*!#HIS#H#VEXO#R#20240101##ADT$A08#3#P#2.5\rPID#1##7$$$H\r"
    frame = lambda m: b"\x0b" + m + b"\x1c\r"
    seeds = {
        "adt_a01.mllp": bytes([0]) + frame(adt),
        "pipelined.mllp": bytes([5]) + frame(adt) + frame(orm),
        "outside_frames.mllp": bytes([0x83]) + b"noise" + frame(orm) + b"\r\n" + frame(adt),
        "other_separators.mllp": bytes([15]) + frame(other),
    }
    for name, data in seeds.items():
        with open(os.path.join(folder, name), "wb") as f:
            f.write(data)


def main():
    copy_files(DATASET_FILES, os.path.join(ROOT, "dicom/fuzz/seeds"))
    bare_dataset(os.path.join(ROOT, "dicom/fuzz/seeds/bare_dataset.bin"))
    copy_files(IMAGE_FILES, os.path.join(ROOT, "imaging/fuzz/seeds"))
    pdu_seeds(os.path.join(ROOT, "dicomnet/fuzz/seeds"))
    hl7_seeds(os.path.join(ROOT, "hl7/fuzz/seeds"))


if __name__ == "__main__":
    main()
