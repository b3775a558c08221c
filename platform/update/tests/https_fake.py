#!/usr/bin/python3
"""Loopback HTTPS server for the updater's tests.

usage: https_fake.py ROOT CERT KEY PORT_FILE LIFETIME_SECONDS

Serves the files under ROOT on 127.0.0.1 (a port the system picks, written to PORT_FILE once
listening) and ends by itself after LIFETIME_SECONDS. Paths with a special first part:
  /status/CODE             answers CODE with a short body
  /slow/MS/NAME            serves NAME after MS milliseconds
  /truncate/NAME           announces NAME's full length, sends half of it and closes
  /redirect-http/NAME      redirects to NAME over plain http
  /endless                 streams bytes without a length until the client gives up
  /stall                   announces 1000 bytes, sends 10 and then nothing
"""
import http.server
import os
import ssl
import sys
import threading
import time

root, cert, key, port_file, lifetime = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4], float(sys.argv[5])


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def answer(self, code, body, length=None, headers=()):
        self.send_response(code)
        self.send_header("Content-Length", str(len(body) if length is None else length))
        for name, value in headers:
            self.send_header(name, value)
        self.end_headers()
        self.wfile.write(body)

    def file(self, name):
        path = os.path.realpath(os.path.join(root, name))
        if not path.startswith(os.path.realpath(root) + os.sep) or not os.path.isfile(path):
            return None
        with open(path, "rb") as f:
            return f.read()

    def serve(self, name):
        data = self.file(name)
        if data is None:
            self.answer(404, b"not found")
        else:
            self.answer(200, data)

    def do_GET(self):
        parts = self.path.lstrip("/").split("/")
        head, rest = parts[0], parts[1:]
        if head == "status":
            self.answer(int(rest[0]), b"failure")
        elif head == "slow":
            time.sleep(int(rest[0]) / 1000)
            self.serve("/".join(rest[1:]))
        elif head == "truncate":
            data = self.file("/".join(rest)) or b""
            self.close_connection = True
            self.answer(200, data[: len(data) // 2], length=len(data))
        elif head == "redirect-http":
            port = self.server.server_address[1]
            self.close_connection = True
            self.answer(302, b"", headers=[("Location", "http://127.0.0.1:%d/%s" % (port, "/".join(rest)))])
        elif head == "endless":
            self.close_connection = True
            self.send_response(200)
            self.send_header("Connection", "close")
            self.end_headers()
            try:
                while True:
                    self.wfile.write(b"x" * 65536)
            except OSError:
                pass
        elif head == "stall":
            self.close_connection = True
            self.answer(200, b"{" * 10, length=1000)
            self.wfile.flush()
            time.sleep(lifetime)
        else:
            self.serve("/".join(parts))


server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
server.daemon_threads = True
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(cert, key)
server.socket = context.wrap_socket(server.socket, server_side=True)
threading.Thread(target=server.serve_forever, daemon=True).start()
with open(port_file + ".tmp", "w") as f:
    f.write(str(server.server_address[1]))
os.rename(port_file + ".tmp", port_file)
time.sleep(lifetime)
