# A listener of another account, which tests start through setpriv: binds
# 127.0.0.1:<port>, says "listening", then reports on standard output each
# connection it accepts, every chunk it receives (its size and first bytes)
# and each close. It never answers.
import socket
import sys

listener = socket.socket()
listener.bind(("127.0.0.1", int(sys.argv[1])))
listener.listen(16)
print("listening", flush=True)
while True:
    link, _ = listener.accept()
    print("accepted", flush=True)
    while True:
        data = link.recv(65536)
        if not data:
            break
        print("got", len(data), repr(data[:200]), flush=True)
    link.close()
    print("closed", flush=True)
