#!/usr/bin/env python3
"""A scripted HTTPS server for the model download tests.

Serves the files of a data folder under /f/<name> (and, by the last part of
the path, under the hub's <repo>/resolve/<revision>/<path>) and plays what the query
asks for:
  etag=<text>        ETag header (quotes and W/ as given)
  lm=<text>          Last-Modified header
  range=honor|ignore|badstart|nocr
                     how a Range is answered (honor: 206/416 by the rules,
                     If-Range compared with etag or lm)
  range416=<n>       answer every ranged request 416 "bytes */<n>"
  cut=<n>&key=<k>    the first request with key k gets n body bytes, then the
                     connection is dropped
  stall=<n>          send n body bytes, then nothing
  silent=1           read the request, never answer
  oversend=1         Content-Length of the file, then one byte more (chunked)
  announce=<n>       Content-Length n, a little data, then the connection drops
  status=<n>         answer with that status
/redirect/<n>?to=<url>  302 to /redirect/<n-1> (relative), /redirect/0 to <url>
/goto?to=<url>&code=<c> one redirect to <url>
Every request is logged as one JSON line (path, headers, local address).
"""
import argparse
import json
import os
import select
import socket
import ssl
import sys
import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

CHUNK = 1 << 20
log_lock = threading.Lock()
keys_lock = threading.Lock()
cut_keys_seen = set()


def wait_for_close(sock, limit=600):
    end = time.time() + limit
    while time.time() < end:
        r, _, _ = select.select([sock], [], [], 0.2)
        if r:
            try:
                if not sock.recv(4096):
                    return
            except (ssl.SSLWantReadError,):
                continue
            except OSError:
                return


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def log_request_line(self, parsed):
        entry = {
            "path": self.path,
            "route": parsed.path,
            "headers": {k.lower(): v for k, v in self.headers.items()},
            "local": self.connection.getsockname()[0],
            "sni": getattr(self.connection, "server_hostname", None),
        }
        with log_lock:
            with open(self.server.log_path, "a") as f:
                f.write(json.dumps(entry) + "\n")

    def send_plain(self, code, extra=None, body=b""):
        self.send_response(code)
        for k, v in (extra or []):
            self.send_header(k, v)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if body:
            self.wfile.write(body)

    def do_GET(self):
        parsed = urllib.parse.urlsplit(self.path)
        q = dict(urllib.parse.parse_qsl(parsed.query, keep_blank_values=True))
        self.log_request_line(parsed)
        try:
            if parsed.path.startswith("/redirect/"):
                n = int(parsed.path.rsplit("/", 1)[1])
                if n > 0:
                    loc = "/redirect/%d?%s" % (n - 1, parsed.query)
                else:
                    loc = q["to"]
                self.send_plain(302, [("Location", loc)], b"moved")
                return
            if parsed.path == "/goto":
                self.send_plain(int(q.get("code", "302")), [("Location", q["to"])], b"moved")
                return
            if parsed.path.startswith("/f/"):
                self.serve_file(parsed.path[3:], q)
                return
            if "/resolve/" in parsed.path:  # the hub's route: <repo>/resolve/<revision>/<path>
                self.serve_file(parsed.path.rsplit("/", 1)[1], q)
                return
            self.send_plain(404, body=b"no such route")
        except (BrokenPipeError, ConnectionResetError, ssl.SSLError, OSError):
            self.close_connection = True

    def serve_file(self, name, q):
        if "silent" in q:
            wait_for_close(self.connection)
            self.close_connection = True
            return
        if "status" in q:
            self.send_plain(int(q["status"]), body=b"scripted status")
            return
        data = self.server.file_bytes(os.path.basename(name))
        size = len(data)
        validators = []
        if "etag" in q:
            validators.append(("ETag", q["etag"]))
        if "lm" in q:
            validators.append(("Last-Modified", q["lm"]))
        if "announce" in q:
            self.send_response(200)
            self.send_header("Content-Length", q["announce"])
            self.end_headers()
            self.wfile.write(data[:1000])
            self.close_connection = True
            return

        start = 0
        status = 200
        headers = list(validators)
        rng = self.headers.get("Range")
        mode = q.get("range", "honor")
        if rng and "range416" in q:
            self.send_plain(416, [("Content-Range", "bytes */" + q["range416"])])
            return
        if rng and mode != "ignore":
            offset = int(rng.split("=", 1)[1].split("-", 1)[0])
            if_range = self.headers.get("If-Range")
            strong = q.get("etag", "")
            fits = if_range is None or (
                (strong and not strong.startswith("W/") and if_range == strong) or if_range == q.get("lm"))
            if fits:
                if mode == "badstart":
                    status, start = 206, 0
                    headers.append(("Content-Range", "bytes 0-%d/%d" % (size - 1, size)))
                elif mode == "nocr":
                    status, start = 206, offset
                elif offset >= size:
                    self.send_plain(416, headers + [("Content-Range", "bytes */%d" % size)])
                    return
                else:
                    status, start = 206, offset
                    headers.append(("Content-Range", "bytes %d-%d/%d" % (offset, size - 1, size)))
        body_len = size - start

        if "oversend" in q:
            self.send_response(status)
            for k, v in headers:
                self.send_header(k, v)
            self.send_header("Content-Length", str(body_len))
            self.send_header("Transfer-Encoding", "chunked")
            self.end_headers()
            extra = data[start:] + b"!"
            self.wfile.write(b"%x\r\n%s\r\n0\r\n\r\n" % (len(extra), extra))
            return

        self.send_response(status)
        for k, v in headers:
            self.send_header(k, v)
        self.send_header("Content-Length", str(body_len))
        self.end_headers()

        limit = body_len
        cut = False
        if "cut" in q:
            with keys_lock:
                if q.get("key") not in cut_keys_seen:
                    cut_keys_seen.add(q.get("key"))
                    limit, cut = min(int(q["cut"]), body_len), True
        stall = int(q["stall"]) if "stall" in q else None
        if stall is not None:
            limit = min(limit, stall)
        view = memoryview(data)[start:start + limit]
        for i in range(0, len(view), CHUNK):
            self.wfile.write(view[i:i + CHUNK])
        if stall is not None:
            wait_for_close(self.connection)
            self.close_connection = True
        elif cut:
            self.wfile.flush()
            try:
                self.connection.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            self.close_connection = True


class Server(ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True
    request_queue_size = 64

    cache = {}
    cache_lock = threading.Lock()

    def file_bytes(self, name):
        path = os.path.join(self.data_dir, name)
        stamp = os.stat(path).st_mtime_ns
        with self.cache_lock:
            hit = self.cache.get(path)
            if hit and hit[0] == stamp:
                return hit[1]
        with open(path, "rb") as f:
            data = f.read()
        with self.cache_lock:
            self.cache[path] = (stamp, data)
        return data

    def get_request(self):
        sock, addr = self.socket.accept()
        conn = self.tls.wrap_socket(sock, server_side=True, do_handshake_on_connect=False)
        return conn, addr


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--cert", required=True)
    ap.add_argument("--key", required=True)
    ap.add_argument("--data", required=True)
    ap.add_argument("--log", required=True)
    ap.add_argument("--port", type=int, default=443)
    args = ap.parse_args()
    tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    tls.load_cert_chain(args.cert, args.key)
    tls.set_alpn_protocols(["http/1.1"])
    server = Server(("0.0.0.0", args.port), Handler)
    server.tls = tls
    server.data_dir = args.data
    server.log_path = args.log
    print("ready", flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
