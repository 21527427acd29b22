#!/usr/bin/python3
"""The HTTP(S) server of the http plugin's tests: listens on the addresses
given as scheme:address:port, logs every request it answers as one JSON line,
and prints "ready" once every listener is up.

  /echo              the request as JSON: method, path, headers, body length and SHA-256
  /bytes/<n>         n bytes of the block pattern (byte i is (i*7 + (i>>8)) & 255 of a
                     64 KiB block), written in 64 KiB pieces
  /redirect?to=URL&code=N   a redirect (302 by default)
  /setcookie         sets a cookie
  /slowhead          answers after 30 s
  /close             an empty reply that says "Connection: close", then the connection closes
  /dropnext          an empty reply; the next request on the same connection is read and
                     the connection closed with no answer
  /hangup            read, then the connection closed with no answer
Each logged request carries the client's port ("peer"): one connection, one port.
"""
import argparse, hashlib, json, socket, ssl, sys, threading, time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import urlparse, parse_qs

BLOCK = bytes(((i * 7 + (i >> 8)) & 255) for i in range(65536))
log_lock = threading.Lock()


def make_handler(log_path, port, scheme):
    class Handler(BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *args):
            pass

        def record(self, body_len, answered=True):
            with log_lock, open(log_path, "a") as f:
                f.write(json.dumps({"scheme": scheme, "host": self.server.server_address[0], "port": port,
                                    "peer": self.client_address[1], "answered": answered,
                                    "method": self.command, "path": self.path, "bodyLength": body_len,
                                    "headers": [[k, v] for k, v in self.headers.items()]}) + "\n")

        def empty_reply(self, *headers):
            self.send_response(200)
            for name, value in headers:
                self.send_header(name, value)
            self.send_header("Content-Length", "0")
            self.end_headers()

        def body(self):
            n = int(self.headers.get("Content-Length") or 0)
            return self.rfile.read(n) if n else b""

        def send_json(self, value, status=200):
            data = json.dumps(value).encode()
            self.send_response(status)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            if self.command != "HEAD":
                self.wfile.write(data)

        def handle_any(self):
            body = self.body()
            url = urlparse(self.path)
            # One handler per connection: what it was told stays with that connection.
            if url.path == "/hangup" or getattr(self, "drop_next", False):
                self.record(len(body), answered=False)
                self.close_connection = True
                return
            self.record(len(body))
            if url.path == "/close":
                return self.empty_reply(("Connection", "close"))
            if url.path == "/dropnext":
                self.drop_next = True
                return self.empty_reply()
            q = parse_qs(url.query)
            if url.path == "/echo":
                return self.send_json({"method": self.command, "path": self.path,
                                       "headers": [[k, v] for k, v in self.headers.items()],
                                       "bodyLength": len(body), "bodySha256": hashlib.sha256(body).hexdigest()})
            if url.path.startswith("/bytes/"):
                n = int(url.path[len("/bytes/"):])
                self.send_response(200)
                self.send_header("Content-Type", "application/octet-stream")
                self.send_header("Content-Length", str(n))
                self.send_header("Access-Control-Allow-Origin", "*")
                self.end_headers()
                sent = 0
                try:
                    while sent < n:
                        piece = BLOCK[: min(len(BLOCK), n - sent)]
                        self.wfile.write(piece)
                        sent += len(piece)
                except (BrokenPipeError, ConnectionResetError, ssl.SSLError):
                    pass
                return
            if url.path == "/redirect":
                code = int(q.get("code", ["302"])[0])
                self.send_response(code)
                self.send_header("Location", q["to"][0])
                self.send_header("Content-Length", "0")
                self.end_headers()
                return
            if url.path == "/setcookie":
                self.send_response(200)
                self.send_header("Set-Cookie", "session=kept-nowhere; Path=/")
                self.send_header("Content-Length", "0")
                self.end_headers()
                return
            if url.path == "/slowhead":
                time.sleep(30)
                return self.send_json({"late": True})
            self.send_json({"error": "not found"}, 404)

        do_GET = do_POST = do_PUT = do_DELETE = do_PATCH = do_HEAD = handle_any
    return Handler


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--cert")
    p.add_argument("--key")
    p.add_argument("--log", required=True)
    p.add_argument("listen", nargs="+")
    a = p.parse_args()
    ctx = None
    if a.cert:
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(a.cert, a.key)
    for spec in a.listen:
        scheme, host, port = spec.split(":")
        server = ThreadingHTTPServer((host, int(port)), make_handler(a.log, int(port), scheme))
        server.daemon_threads = True
        if scheme == "https":
            server.socket = ctx.wrap_socket(server.socket, server_side=True)
        threading.Thread(target=server.serve_forever, daemon=True).start()
    print("ready", flush=True)
    threading.Event().wait()


main()
