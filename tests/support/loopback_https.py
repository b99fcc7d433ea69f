#!/usr/bin/env python3
"""A loopback file server for download tests: HTTPS with a throwaway CA, plus plain HTTP.

Serves the files of --root on 127.0.0.1 on two free ports and prints
"https PORT" and "http PORT" once both listen. Every request is appended to
--log as "SCHEME METHOD PATH USER-AGENT". Paths:
  /NAME        the file, in one go
  /slow/NAME   the file in four pieces 0.4 s apart, so a poller sees it grow
  /stall/NAME  the file's length and its first 64 KiB, then nothing until the client leaves
  /fail-once/PATH  a 503 for the first request under this prefix, then PATH as above
  /redirect/PATH       a 302 to PATH on the same server
  /redirect-http/PATH  a 302 to PATH on the plain HTTP port
  /cut/NAME      the file's full length, then half of it and the connection closed
  /unsized/NAME  the file with no Content-Length, closed at its end
  /endless/NAME  no Content-Length, the file sent again and again until the client leaves (at most 120 s)
With --headers-log, each request is also appended there as one JSON line:
{"scheme", "path" (with its query), "headers": {name: value}}.
The CA (ca.pem) and the server's key and certificate are made with openssl in
--certs when they are not there yet.
"""
import argparse
import http.server
import json
import os
import ssl
import subprocess
import sys
import threading
import time


def make_certs(folder):
    ca, key, cert = (os.path.join(folder, n) for n in ("ca.pem", "server.key", "server.pem"))
    if all(os.path.exists(p) for p in (ca, key, cert)):
        return key, cert
    os.makedirs(folder, exist_ok=True)
    ca_key = os.path.join(folder, "ca.key")
    csr = os.path.join(folder, "server.csr")
    ext = os.path.join(folder, "server.ext")
    ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]
    run = lambda *a: subprocess.run(["openssl", *a], check=True, capture_output=True)
    run("req", "-x509", *ec, "-keyout", ca_key, "-out", ca, "-days", "2", "-subj", "/CN=Loopback Test CA",
        "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign")
    run("req", *ec, "-keyout", key, "-out", csr, "-subj", "/CN=127.0.0.1")
    with open(ext, "w") as f:
        f.write("subjectAltName=IP:127.0.0.1,DNS:localhost\nbasicConstraints=CA:FALSE\n"
                "extendedKeyUsage=serverAuth\n")
    run("x509", "-req", "-in", csr, "-CA", ca, "-CAkey", ca_key, "-CAcreateserial", "-out", cert, "-days", "2",
        "-extfile", ext)
    return key, cert


def handler_for(root, log, scheme, headers_log=None, ports=None):
    lock = threading.Lock()
    failed = []

    class Handler(http.server.SimpleHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def __init__(self, *a, **kw):
            super().__init__(*a, directory=root, **kw)

        def log_message(self, *a):
            pass

        def do_GET(self):
            with lock, open(log, "a") as f:
                f.write(f"{scheme} GET {self.path} {self.headers.get('User-Agent', '')}\n")
            if headers_log:
                with lock, open(headers_log, "a") as f:
                    f.write(json.dumps({"scheme": scheme, "path": self.path,
                                        "headers": {k: v for k, v in self.headers.items()}}) + "\n")
            for prefix, target in (("/redirect/", "https"), ("/redirect-http/", "http")):
                if self.path.startswith(prefix):
                    rest = self.path[len(prefix) - 1:]
                    self.send_response(302)
                    self.send_header("Location", f"{target}://127.0.0.1:{ports[target]}{rest}")
                    self.send_header("Content-Length", "0")
                    self.end_headers()
                    return
            for mode in ("cut", "unsized"):
                if self.path.startswith(f"/{mode}/"):
                    return self.send_shaped(self.path[len(mode) + 2:], mode)
            if self.path.startswith("/fail-once/"):
                with lock:
                    first = not failed
                    failed.append(True)
                if first:
                    return self.send_error(503)
                self.path = self.path[len("/fail-once"):]
            if self.path.startswith("/endless/"):
                return self.send_endless(self.path[len("/endless/"):])
            for mode in ("slow", "stall"):
                if self.path.startswith(f"/{mode}/"):
                    return self.send_paced(self.path[len(mode) + 2:], mode)
            return super().do_GET()

        def send_paced(self, name, mode):
            path = os.path.join(root, os.path.basename(name))
            if not os.path.isfile(path):
                return self.send_error(404)
            with open(path, "rb") as f:
                data = f.read()
            self.send_response(200)
            self.send_header("Content-Type", "application/octet-stream")
            self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            try:
                if mode == "stall":
                    self.wfile.write(data[:65536])
                    self.wfile.flush()
                    for _ in range(600):  # until the client gives up, at most a minute
                        time.sleep(0.1)
                        self.wfile.write(b"")
                    return
                piece = (len(data) + 3) // 4
                for at in range(0, len(data), piece):
                    self.wfile.write(data[at:at + piece])
                    self.wfile.flush()
                    time.sleep(0.4)
            except (BrokenPipeError, ConnectionResetError, ssl.SSLError):
                pass

        def send_endless(self, name):
            path = os.path.join(root, os.path.basename(name))
            if not os.path.isfile(path):
                return self.send_error(404)
            with open(path, "rb") as f:
                data = f.read() * 4096
            self.send_response(200)
            self.send_header("Content-Type", "application/octet-stream")
            self.send_header("Connection", "close")
            self.end_headers()
            self.close_connection = True
            until = time.monotonic() + 120
            try:
                while time.monotonic() < until:
                    self.wfile.write(data)
            except (BrokenPipeError, ConnectionResetError, ssl.SSLError, OSError):
                pass

        def send_shaped(self, name, mode):
            path = os.path.join(root, os.path.basename(name.split("?")[0]))
            if not os.path.isfile(path):
                return self.send_error(404)
            with open(path, "rb") as f:
                data = f.read()
            self.send_response(200)
            self.send_header("Content-Type", "application/octet-stream")
            if mode == "cut":
                self.send_header("Content-Length", str(len(data)))
                data = data[:len(data) // 2]
            self.send_header("Connection", "close")
            self.end_headers()
            self.close_connection = True
            try:
                self.wfile.write(data)
                self.wfile.flush()
            except (BrokenPipeError, ConnectionResetError, ssl.SSLError):
                pass

    return Handler


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--root", required=True)
    ap.add_argument("--certs", required=True)
    ap.add_argument("--log", required=True)
    ap.add_argument("--headers-log")
    args = ap.parse_args()
    key, cert = make_certs(args.certs)
    servers = {}
    ports = {}
    for scheme in ("https", "http"):
        server = http.server.ThreadingHTTPServer(("127.0.0.1", 0),
                                                 handler_for(args.root, args.log, scheme, args.headers_log, ports))
        ports[scheme] = server.server_address[1]
        server.daemon_threads = True
        if scheme == "https":
            ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            ctx.load_cert_chain(cert, key)
            server.socket = ctx.wrap_socket(server.socket, server_side=True)
        servers[scheme] = server
    for scheme, server in servers.items():
        threading.Thread(target=server.serve_forever, daemon=True).start()
        print(scheme, server.server_address[1], flush=True)
    # Runs until it is stopped, or its standard input ends.
    try:
        sys.stdin.read()
    except Exception:
        pass
    while True:
        time.sleep(3600)


if __name__ == "__main__":
    main()
