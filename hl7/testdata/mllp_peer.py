#!/usr/bin/python3
"""The independent MLLP peers of the listener and client tests.

    mllp_peer.py paced PORT HEX   connects to 127.0.0.1:PORT and sends the bytes
                                  (hexadecimal) one byte per send, pausing after
                                  each; then prints the hexadecimal digits of the
                                  answer up to and including FS CR ("" when the
                                  connection closed first)
    mllp_peer.py server MODE [LOG]
                                  an hl7.mllp (asyncio) listener on 127.0.0.1 and
                                  a free port, printed as "PORT n" once it listens;
                                  every message gets the answer of MODE:
                                  AA, AE_MSA6, AE_ERR9, AR, SILENT (no answer),
                                  ORC2=<number> (AA with an ORC whose ORC-2 is the
                                  number), NOORC2 (AA with an ORC without ORC-2);
                                  with LOG every message is appended to that file,
                                  a segment per line and a blank line after it
"""
import asyncio
import socket
import sys
import time

import hl7
import hl7.mllp


def paced(port, hexdata):
    data = bytes.fromhex(hexdata)
    with socket.create_connection(("127.0.0.1", port)) as s:
        s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        for b in data:
            s.sendall(bytes([b]))
            time.sleep(0.002)
        answer = b""
        while not answer.endswith(b"\x1c\r"):
            chunk = s.recv(4096)
            if not chunk:
                break
            answer += chunk
    print(answer.hex())


def answer_for(mode, message):
    control_id = str(message.segment("MSH")[10])
    head = "MSH|^~\\&|PEER|PEERFAC|VEXO|RAD|20240101120000||ACK|R%s|P|2.5\r" % control_id
    if mode == "AA":
        return head + "MSA|AA|%s\r" % control_id
    if mode == "AE_MSA6":
        return head + "MSA|AE|%s||||207^Application internal error\r" % control_id
    if mode == "AE_ERR9":
        return (head + "MSA|AE|%s\r" % control_id +
                "ERR|||101^Required field missing^HL70357^^^^^^PID-3 is empty\r")
    if mode == "AR":
        return head + "MSA|AR|%s||||200\r" % control_id
    if mode.startswith("ORC2="):
        return head + "MSA|AA|%s\rORC|NA|%s\r" % (control_id, mode[5:])
    if mode == "NOORC2":
        return head + "MSA|AA|%s\rORC|NA\r" % control_id
    raise SystemExit("unknown mode " + mode)


async def serve(mode, log=None):
    async def handle(reader, writer):
        try:
            while True:
                message = await reader.readmessage()
                if log:
                    with open(log, "a") as out:
                        out.write(str(message).replace("\r", "\n").strip("\n") + "\n\n")
                if mode == "SILENT":
                    continue
                writer.writemessage(hl7.parse(answer_for(mode, message)))
                await writer.drain()
        except asyncio.IncompleteReadError:
            pass
        finally:
            writer.close()

    server = await hl7.mllp.start_hl7_server(handle, "127.0.0.1", 0)
    print("PORT %d" % server.sockets[0].getsockname()[1], flush=True)
    async with server:
        await server.serve_forever()


def main():
    if sys.argv[1] == "paced":
        paced(int(sys.argv[2]), sys.argv[3])
    elif sys.argv[1] == "server":
        asyncio.run(serve(sys.argv[2], sys.argv[3] if len(sys.argv) > 3 else None))
    else:
        raise SystemExit("unknown command " + sys.argv[1])


if __name__ == "__main__":
    main()
