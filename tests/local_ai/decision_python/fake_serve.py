# A stand-in for the decision model's Python server, run by the tests in a
# virtual environment. What it does comes from the file "mode" beside it.
import argparse, json, os, socket, subprocess, sys, time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

here = os.path.dirname(os.path.abspath(__file__))
mode = open(os.path.join(here, "mode")).read().strip()
parser = argparse.ArgumentParser()
parser.add_argument("--run")
parser.add_argument("--host")
parser.add_argument("--port", type=int)
args = parser.parse_args()
key = os.environ.get("TIRN_API_KEY", "")
print("fake tirn: mode", mode, "run", args.run, flush=True)
for i in range(20):
    print("line", i, flush=True)
if mode == "exit":
    sys.exit(3)
if mode == "slow":
    time.sleep(600)
if mode in ("child", "child-exit"):
    child = subprocess.Popen(["sleep", "600"])
    with open(os.path.join(here, "child.pid"), "w") as f:
        f.write(str(child.pid))
    if mode == "child-exit":
        sys.exit(3)
if mode == "squat":
    # Another account took the port first (it watched for our command line);
    # this server never gets it.
    subprocess.Popen(["/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "/usr/bin/python3",
                      os.environ["QUILL_TEST_SQUATTER"], str(args.port)])
    for _ in range(500):
        try:
            socket.create_connection((args.host, args.port), 0.1).close()
            break
        except OSError:
            time.sleep(0.02)
    time.sleep(600)
hang_next = [mode == "hang"]


class Handler(BaseHTTPRequestHandler):
    def log_message(self, *a):
        pass

    def reply(self, code, text, kind="application/json"):
        data = text.encode()
        self.send_response(code)
        self.send_header("Content-Type", kind)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def authorized(self):
        return len(key) == 64 and self.headers.get("Authorization") == "Bearer " + key

    def do_GET(self):
        if self.path != "/v1/models":
            return self.reply(404, "{}")
        if not self.authorized():
            return self.reply(401, '{"detail":"no key"}')
        if hang_next[0]:
            hang_next[0] = False
            time.sleep(600)
            return
        self.reply(200, json.dumps({"data": [{"id": args.run}]}))

    def do_POST(self):
        if self.path != "/v1/systemone" or not self.authorized():
            return self.reply(401, '{"detail":"no key"}')
        if self.headers.get("Content-Type") != "application/json":
            return self.reply(415, '{"detail":"not json"}')
        request = json.loads(self.rfile.read(int(self.headers.get("Content-Length", "0"))))
        if mode == "422":
            return self.reply(422, json.dumps({"detail": "bad record"}))
        if mode == "nonjson":
            return self.reply(200, "not json", "text/plain")
        if mode == "whole":
            return self.reply(200, json.dumps({"echo": request}))
        self.reply(200, json.dumps({"answers": {"echo": request, "pid": os.getpid(), "cwd": os.getcwd(),
                                                "run": args.run, "key": key}}))


ThreadingHTTPServer((args.host, args.port), Handler).serve_forever()
