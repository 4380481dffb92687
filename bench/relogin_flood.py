"""A verified user's logins while a stranger floods wrong passwords for the
same user from the same address, as every client behind a proxy shares one.

    python3 bench/relogin_flood.py SERVER_BINARY...

For each binary: a server on a free loopback port with a login (one
`openssl passwd -6` hash); the right password once; then 50 wrong logins a
second, each on a connection of its own, and meanwhile a request with the
right password every 200 ms, 40 in all. Prints their statuses and latency,
with the load average. Stops each server by its PID.
"""
import base64
import os
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time


def authorization(password):
    return "Authorization: Basic " + base64.b64encode(f"bench:{password}".encode()).decode()


def send(port, header):
    s = socket.create_connection(("127.0.0.1", port), timeout=30)
    s.sendall(f"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n{header}\r\nConnection: close\r\n\r\n".encode())
    return s


def measure(binary, users):
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    server = subprocess.Popen([binary, "--port", str(port), "--address", "127.0.0.1", "--credentials", users])
    held, stop = [], threading.Event()
    try:
        end = time.monotonic() + 30
        while True:
            try:
                first = send(port, authorization("bench-pw"))
                break
            except OSError:
                if time.monotonic() > end:
                    raise
                time.sleep(0.05)
        assert first.recv(20).startswith(b"HTTP/1.1 200")
        first.close()

        def flood():
            start = time.monotonic()
            for i in range(10**9):
                if stop.wait(max(0.0, start + i * 0.02 - time.monotonic())):
                    return
                held.append(send(port, authorization("wrong")))

        flooder = threading.Thread(target=flood)
        flooder.start()
        time.sleep(2)
        results = []
        for _ in range(40):
            start = time.monotonic()
            s = send(port, authorization("bench-pw"))
            head = s.recv(20)
            results.append((head[9:12].decode(), (time.monotonic() - start) * 1000))
            s.close()
            time.sleep(0.2)
        stop.set()
        flooder.join()
        statuses = {code: sum(1 for r in results if r[0] == code) for code in sorted({r[0] for r in results})}
        print(f"{binary}: load {os.getloadavg()[0]:.1f}; statuses {statuses}; "
              f"p50 {statistics.median(r[1] for r in results):.1f} ms, max {max(r[1] for r in results):.1f} ms")
    finally:
        stop.set()
        server.terminate()
        server.wait(30)
        for s in held:
            s.close()


def main():
    with tempfile.TemporaryDirectory() as tmp:
        hash = subprocess.run(["openssl", "passwd", "-6", "bench-pw"], capture_output=True, text=True,
                              check=True).stdout.strip()
        users = os.path.join(tmp, "users")
        with open(users, "w") as f:
            f.write(f"bench:{hash}\n")
        for binary in sys.argv[1:]:
            measure(binary, users)


if __name__ == "__main__":
    main()
