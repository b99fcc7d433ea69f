#!/usr/bin/env python3
"""A loopback release feed over HTTPS for the self-update tests.

Prints "https PORT" once it listens. A request for /CASE/repos/VelkinDigital/Tarnwick/releases/latest
must carry exactly the headers curl sends for the launcher's check (Host, User-Agent "Tarnwick/0.1.40",
Accept "application/vnd.github+json"); anything else is answered 400 with what was wrong. CASE:
  ok        --root/release.json     404, 500   that status     notjson   a page of text
  redirect  a 302 to plain http     stall      headers, then nothing until the client leaves
/files/NAME serves --root/NAME. The certificates are loopback_https.py's (--certs).
"""
import argparse
import http.server
import os
import ssl
import sys
import time

sys.path.insert(0, os.environ["QV_SUPPORT_DIR"])
import loopback_https  # noqa: E402

PATH = "/repos/VelkinDigital/Tarnwick/releases/latest"
WANT = {"host", "user-agent", "accept"}


def handler_for(root):
    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *a):
            pass

        def answer(self, code, body, kind="application/json", extra=()):
            data = body.encode()
            self.send_response(code)
            self.send_header("Content-Type", kind)
            self.send_header("Content-Length", str(len(data)))
            for k, v in extra:
                self.send_header(k, v)
            self.end_headers()
            self.wfile.write(data)

        def do_GET(self):
            if self.path.startswith("/files/"):
                try:
                    with open(os.path.join(root, os.path.basename(self.path)), "rb") as f:
                        data = f.read()
                except OSError:
                    return self.answer(404, "no such file", "text/plain")
                self.send_response(200)
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                self.wfile.write(data)
                return
            case, _, rest = self.path[1:].partition("/")
            problems = []
            if "/" + rest != PATH:
                problems.append(f"path {self.path}")
            names = {k.lower() for k in self.headers.keys()}
            if names != WANT:
                problems.append("headers " + ",".join(sorted(names)))
            if self.headers.get("User-Agent") != "Tarnwick/0.1.40":
                problems.append("user agent " + str(self.headers.get("User-Agent")))
            if self.headers.get("Accept") != "application/vnd.github+json":
                problems.append("accept " + str(self.headers.get("Accept")))
            if problems:
                return self.answer(400, "; ".join(problems), "text/plain")
            if case == "ok":
                with open(os.path.join(root, "release.json")) as f:
                    return self.answer(200, f.read())
            if case in ("404", "500"):
                return self.answer(int(case), '{"message": "nope"}')
            if case == "notjson":
                return self.answer(200, "<html>maintenance</html>", "text/html")
            if case == "redirect":
                return self.answer(302, "", extra=[("Location", "http://127.0.0.1:9" + PATH)])
            if case == "stall":
                self.send_response(200)
                self.send_header("Content-Length", "100")
                self.end_headers()
                self.wfile.write(b"{")
                self.wfile.flush()
                time.sleep(30)
                return
            self.answer(400, "unknown case " + case, "text/plain")

    return Handler


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--root", required=True)
    ap.add_argument("--certs", required=True)
    a = ap.parse_args()
    key, cert = loopback_https.make_certs(a.certs)
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler_for(a.root))
    server.daemon_threads = True
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(cert, key)
    server.socket = ctx.wrap_socket(server.socket, server_side=True)
    print(f"https {server.server_address[1]}", flush=True)
    server.serve_forever()  # until the test stops us


if __name__ == "__main__":
    main()
