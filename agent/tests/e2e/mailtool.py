#!/usr/bin/python3
"""Mail clients for the agent's end-to-end test: SMTP, submission, IMAP, a relay sink and a
DKIM check. Each subcommand exits 0 when what it checks holds and prints why it does not."""

import argparse
import asyncio
import email
import email.header
import imaplib
import json
import os
import smtplib
import socket
import ssl
import sys
import time


def tls_context():
    # The test trusts what the sandbox made; names and issuers are checked by other steps.
    ctx = ssl.create_default_context()
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    return ctx


def source(addr):
    return (addr, 0) if addr else None


def data_refused(e):
    """A message refused after DATA: 5 when for good (5xx), 6 when for now (4xx)."""
    print(f"data refused: {e.smtp_code} {e.smtp_error.decode(errors='replace')}")
    return 5 if e.smtp_code >= 500 else 6


def cmd_send(a):
    """Plain SMTP on port 25 from an outside address, no login."""
    body = a.body
    if a.body_bytes:
        # Whole lines of filler: a message of about that size.
        body += "\r\n" + "\r\n".join("x" * 78 for _ in range(a.body_bytes // 80))
    extra = "" if a.minimal else f"Message-ID: <{time.time()}@outside.test>\r\nDate: {email.utils.formatdate()}\r\n"
    msg = f"From: {a.header_from or a.sender}\r\nTo: {a.to}\r\nSubject: {a.subject}\r\n{extra}\r\n{body}\r\n"
    with smtplib.SMTP(a.host, 25, source_address=source(a.source), timeout=60) as s:
        s.ehlo(a.helo)
        try:
            refused = s.sendmail(a.sender, [a.to], msg.encode())
        except smtplib.SMTPRecipientsRefused as e:
            print(f"refused: {e.recipients}")
            return 1
        except smtplib.SMTPDataError as e:
            return data_refused(e)
    print("accepted")
    return 0


def cmd_submit(a):
    """Submission on 587 (STARTTLS) or 465 (TLS) with a login."""
    msg = (f"From: {a.header_from or a.sender}\r\nTo: {a.to}\r\nSubject: {a.subject}\r\n"
           f"Date: {email.utils.formatdate()}\r\nMessage-ID: <{time.time()}@example.test>\r\n\r\n{a.body}\r\n")
    try:
        if a.port == 465:
            s = smtplib.SMTP_SSL(a.host, 465, source_address=source(a.source), timeout=30, context=tls_context())
        else:
            s = smtplib.SMTP(a.host, a.port, source_address=source(a.source), timeout=30)
            s.starttls(context=tls_context())
        with s:
            s.ehlo("client.test")
            s.login(a.user, a.password)
            s.sendmail(a.sender, [a.to], msg.encode())
    except smtplib.SMTPAuthenticationError as e:
        print(f"login refused: {e.smtp_code}")
        return 3
    except (smtplib.SMTPSenderRefused, smtplib.SMTPRecipientsRefused) as e:
        print(f"refused: {e}")
        return 4
    except smtplib.SMTPDataError as e:
        return data_refused(e)
    print("submitted")
    return 0


def imap_login(a):
    conn = imaplib.IMAP4(a.host, 143, timeout=30) if a.port == 143 else None
    if conn is None:
        conn = imaplib.IMAP4_SSL(a.host, 993, ssl_context=tls_context(), timeout=30)
    else:
        conn.starttls(ssl_context=tls_context())
    return conn


def bind_source(addr):
    # imaplib has no source address: bind every new socket of this process to addr.
    if not addr:
        return
    orig = socket.create_connection

    def create(address, timeout=socket._GLOBAL_DEFAULT_TIMEOUT, source_address=None, **kw):
        return orig(address, timeout, (addr, 0), **kw)

    socket.create_connection = create


def cmd_imap_login(a):
    bind_source(a.source)
    conn = imap_login(a)
    try:
        conn.login(a.user, a.password)
    except imaplib.IMAP4.error as e:
        print(f"login refused: {e}")
        return 3
    conn.logout()
    print("login accepted")
    return 0


def decoded_subject(raw):
    msg = email.message_from_bytes(raw)
    return str(email.header.make_header(email.header.decode_header(msg.get("Subject", "")))), msg


def cmd_imap_wait(a):
    """Logs in and waits until a message with the subject is in the inbox."""
    bind_source(a.source)
    deadline = time.time() + a.timeout
    while True:
        conn = imap_login(a)
        conn.login(a.user, a.password)
        conn.select(a.mailbox, readonly=True)
        typ, data = conn.search(None, "ALL")
        for num in data[0].split():
            typ, parts = conn.fetch(num, "(RFC822)")
            subject, msg = decoded_subject(parts[0][1])
            if subject == a.subject:
                body = msg.get_payload(decode=True).decode("utf-8", "replace")
                conn.logout()
                if a.save:
                    with open(a.save, "wb") as f:
                        f.write(parts[0][1])
                print(json.dumps({"subject": subject, "from": msg.get("From"), "reply_to": msg.get("Reply-To"),
                                  "date": msg.get("Date"), "message_id": msg.get("Message-ID"), "body": body}))
                return 0
        conn.logout()
        if time.time() > deadline:
            print(f"no message with subject {a.subject!r}")
            return 1
        time.sleep(0.3)


def cmd_imap_count(a):
    """Prints how many messages of the inbox carry the subject (every one, when it is empty)."""
    bind_source(a.source)
    conn = imap_login(a)
    conn.login(a.user, a.password)
    conn.select("INBOX", readonly=True)
    typ, data = conn.search(None, "ALL")
    n = 0
    for num in data[0].split():
        typ, parts = conn.fetch(num, "(BODY.PEEK[HEADER.FIELDS (SUBJECT)])")
        subject, _ = decoded_subject(parts[0][1])
        n += not a.subject or subject == a.subject
    conn.logout()
    print(n)
    return 0
def cmd_imap_move(a):
    """Moves the message with the subject from one folder into another (COPY, then expunge)."""
    bind_source(a.source)
    conn = imap_login(a)
    conn.login(a.user, a.password)
    conn.select(a.mailbox)
    typ, data = conn.search(None, "ALL")
    for num in data[0].split():
        typ, parts = conn.fetch(num, "(RFC822)")
        subject, msg = decoded_subject(parts[0][1])
        if subject == a.subject:
            typ, _ = conn.copy(num, a.into)
            if typ != "OK":
                print(f"copy into {a.into} failed")
                return 1
            conn.store(num, "+FLAGS", "\\Deleted")
            conn.expunge()
            conn.logout()
            print("moved")
            return 0
    conn.logout()
    print(f"no message with subject {a.subject!r} in {a.mailbox}")
    return 1


def cmd_dns_fake(a):
    """A DNS server on UDP for the records of a JSON file {"name": {"A": [...], "TXT": [...]}};
    every other name does not exist. Writes a.ready once it listens."""
    import struct
    records = {k.lower().rstrip("."): v for k, v in json.load(open(a.records)).items()}
    types = {1: "A", 16: "TXT"}
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.bind((a.host, a.port))
    with open(a.ready, "w") as f:
        f.write("ready\n")
    while True:
        data, peer = sock.recvfrom(4096)
        try:
            qid, flags, qd = struct.unpack(">HHH", data[:6])
            pos, labels = 12, []
            while data[pos]:
                labels.append(data[pos + 1:pos + 1 + data[pos]].decode().lower())
                pos += 1 + data[pos]
            qtype = struct.unpack(">H", data[pos + 1:pos + 3])[0]
            question = data[12:pos + 5]
        except Exception:
            continue
        name = ".".join(labels)
        entry = records.get(name)
        answers = b""
        count = 0
        for value in (entry or {}).get(types.get(qtype, ""), []):
            if qtype == 1:
                rdata = socket.inet_aton(value)
            else:
                raw = value.encode()
                rdata = b"".join(bytes([len(raw[i:i + 255])]) + raw[i:i + 255] for i in range(0, len(raw), 255))
            answers += b"\xc0\x0c" + struct.pack(">HHIH", qtype, 1, 60, len(rdata)) + rdata
            count += 1
        rcode = 0 if entry is not None else 3
        header = struct.pack(">HHHHHH", qid, 0x8180 | (flags & 0x0100) | rcode, 1, count, 0, 0)
        sock.sendto(header + question + answers, peer)


def cmd_sink(a):
    """An SMTP relay: STARTTLS required, then a login, then stores each message in a.dir."""
    from aiosmtpd.controller import Controller
    from aiosmtpd.smtp import AuthResult, LoginPassword

    ctx = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
    ctx.load_cert_chain(a.cert, a.key)

    def authenticator(server, session, envelope, mechanism, auth_data):
        ok = isinstance(auth_data, LoginPassword) and auth_data.login == a.user.encode() and auth_data.password == a.password.encode()
        return AuthResult(success=ok)

    class Handler:
        async def handle_DATA(self, server, session, envelope):
            name = os.path.join(a.dir, f"{time.time():.6f}.eml")
            with open(name + ".tmp", "wb") as f:
                f.write(envelope.original_content or envelope.content)
            with open(name + ".from", "w") as f:
                f.write(envelope.mail_from + "\n")
            with open(name + ".to", "w") as f:
                f.write("\n".join(envelope.rcpt_tos) + "\n")
            os.rename(name + ".tmp", name)
            return "250 OK stored"

    controller = Controller(Handler(), hostname=a.host, port=a.port, tls_context=ctx, require_starttls=True,
                            authenticator=authenticator, auth_required=True, auth_require_tls=True)
    controller.start()
    with open(os.path.join(a.dir, "ready"), "w") as f:
        f.write("ready\n")
    try:
        while True:
            time.sleep(3600)
    finally:
        controller.stop()


def cmd_dkim_verify(a):
    """Checks the DKIM signature of a stored message against the published record."""
    import dkim
    record = json.load(open(a.record))
    raw = open(a.message, "rb").read()

    def dnsfunc(name, timeout=5):
        want = record["name"] + "."
        return record["value"].encode() if name.decode().rstrip(".") + "." == want else None

    sigs = [h for h in email.message_from_bytes(raw).get_all("DKIM-Signature") or []]
    if not sigs:
        print("no DKIM-Signature header")
        return 1
    if not dkim.verify(raw, dnsfunc=dnsfunc):
        print("DKIM signature does not verify")
        return 1
    print("DKIM signature verifies: " + " ".join(s.split() [0] for s in sigs))
    return 0


def cmd_agent_json(a):
    cmd = {"fn": a.fn, "args": a.args}
    if a.check:
        cmd["check"] = True
    print(json.dumps(cmd, separators=(",", ":")))
    return 0


def main():
    p = argparse.ArgumentParser()
    sub = p.add_subparsers(dest="cmd", required=True)
    s = sub.add_parser("send")
    for n in ("host", "source", "sender", "to", "subject", "body"):
        s.add_argument("--" + n, required=n != "source")
    s.add_argument("--body-bytes", type=int, default=0)
    s.add_argument("--header-from")
    s.add_argument("--helo", default="outside.test")
    s.add_argument("--minimal", action="store_true", help="no Date: and no Message-ID:")
    s = sub.add_parser("submit")
    for n in ("host", "source", "sender", "to", "subject", "body", "user", "password"):
        s.add_argument("--" + n, required=n != "source")
    s.add_argument("--header-from")
    s.add_argument("--port", type=int, default=587)
    for name in ("imap-login", "imap-wait", "imap-count", "imap-move"):
        s = sub.add_parser(name)
        for n in ("host", "source", "user", "password", "subject"):
            s.add_argument("--" + n, required=n in ("host", "user", "password"))
        s.add_argument("--port", type=int, default=143)
        s.add_argument("--timeout", type=float, default=30)
        s.add_argument("--mailbox", default="INBOX")
        s.add_argument("--into", default="Junk")
        s.add_argument("--save")
    s = sub.add_parser("dns-fake")
    for n in ("host", "records", "ready"):
        s.add_argument("--" + n, required=True)
    s.add_argument("--port", type=int, default=53)
    s = sub.add_parser("sink")
    for n in ("host", "dir", "cert", "key", "user", "password"):
        s.add_argument("--" + n, required=True)
    s.add_argument("--port", type=int, required=True)
    s = sub.add_parser("dkim-verify")
    s.add_argument("--record", required=True)
    s.add_argument("--message", required=True)
    s = sub.add_parser("agent-json")
    s.add_argument("--check", action="store_true")
    s.add_argument("fn")
    s.add_argument("args", nargs="*")
    a = p.parse_args()
    return globals()["cmd_" + a.cmd.replace("-", "_")](a)


if __name__ == "__main__":
    sys.exit(main())
