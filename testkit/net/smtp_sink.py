"""A local SMTP sink for the SMTP client's tests (aiosmtpd, Debian's python3-aiosmtpd).

Listens on 127.0.0.1 at a free port and prints "READY <port>" when it accepts
connections. Each accepted message becomes one line "MAIL key=base64 ...", each
authentication attempt a line "AUTH <mechanism> <login>". Ends when its standard
input closes.

  --mode plain|starttls|tls   plain text; STARTTLS offered; TLS from the start
  --cert FILE --key FILE      the server certificate for the two TLS modes
  --user NAME --password PW   the only credentials accepted
  --auth-tls-only             offer AUTH only inside TLS (so never in plain mode)
  --no-plain                  offer AUTH LOGIN but not AUTH PLAIN
  --save-dir DIR              write each attachment's decoded bytes to DIR under its
                              file name; the field "attachments" lists them as
                              "<file name>|<content type>" joined by ";"
"""
import argparse
import asyncio
import base64
import email
import os
import ssl
import sys

from aiosmtpd.smtp import SMTP, AuthResult, LoginPassword


SAVE_DIR = None


def b64(text):
    return base64.b64encode(text.encode("utf-8", "surrogateescape")).decode("ascii")


def emit(line):
    sys.stdout.write(line + "\n")
    sys.stdout.flush()


class Handler:
    async def handle_RCPT(self, server, session, envelope, address, rcpt_options):
        if address.endswith("@refused.example"):
            return "550 5.1.1 Mailbox unavailable"
        envelope.rcpt_tos.append(address)
        return "250 OK"

    async def handle_DATA(self, server, session, envelope):
        msg = email.message_from_bytes(envelope.original_content or envelope.content)
        part = msg
        if msg.is_multipart():
            part = msg.get_payload()[0]
        body = part.get_payload(decode=True).decode("utf-8").replace("\r\n", "\n")
        attachments = []
        for attachment in msg.get_payload()[1:] if msg.is_multipart() else []:
            name = attachment.get_filename() or ""
            attachments.append(name + "|" + attachment.get_content_type())
            if SAVE_DIR and name and "/" not in name:
                with open(os.path.join(SAVE_DIR, name), "wb") as out:
                    out.write(attachment.get_payload(decode=True))
        subject = str(email.header.make_header(email.header.decode_header(msg.get("Subject", ""))))
        fields = {
            "from": envelope.mail_from,
            "to": ",".join(envelope.rcpt_tos),
            "options": " ".join(envelope.mail_options),
            "tls": "1" if server.transport.get_extra_info("ssl_object") is not None else "0",
            "user": session.auth_data if isinstance(session.auth_data, str) else "",
            "hfrom": msg.get("From", ""),
            "hto": msg.get("To", ""),
            "subject": subject,
            "type": msg.get_content_type(),
            "parttype": part.get_content_type(),
            "body": body,
            "attachments": ";".join(attachments),
        }
        emit("MAIL " + " ".join(k + "=" + b64(v) for k, v in fields.items()))
        return "250 OK"


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--mode", default="plain", choices=["plain", "starttls", "tls"])
    ap.add_argument("--cert")
    ap.add_argument("--key")
    ap.add_argument("--user", default="")
    ap.add_argument("--password", default="")
    ap.add_argument("--auth-tls-only", action="store_true")
    ap.add_argument("--no-plain", action="store_true")
    ap.add_argument("--save-dir")
    args = ap.parse_args()
    global SAVE_DIR
    SAVE_DIR = args.save_dir

    def authenticator(server, session, envelope, mechanism, auth_data):
        login = ""
        ok = False
        if isinstance(auth_data, LoginPassword):
            login = auth_data.login.decode()
            ok = login == args.user and auth_data.password.decode() == args.password
        emit("AUTH %s %s" % (mechanism, login))
        return AuthResult(success=ok, handled=False, auth_data=login if ok else None)

    context = None
    if args.mode != "plain":
        context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
        context.load_cert_chain(args.cert, args.key)

    def factory():
        return SMTP(
            Handler(),
            hostname="localhost",
            tls_context=context if args.mode == "starttls" else None,
            authenticator=authenticator,
            auth_require_tls=args.auth_tls_only,
            auth_exclude_mechanism=["PLAIN"] if args.no_plain else None,
        )

    loop = asyncio.new_event_loop()
    asyncio.set_event_loop(loop)
    server = loop.run_until_complete(
        loop.create_server(factory, host="127.0.0.1", port=0, ssl=context if args.mode == "tls" else None)
    )
    emit("READY %d" % server.sockets[0].getsockname()[1])
    loop.add_reader(sys.stdin.fileno(), lambda: loop.stop() if not sys.stdin.buffer.read1(4096) else None)
    loop.run_forever()


if __name__ == "__main__":
    main()
