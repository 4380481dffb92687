"""What stalled clients hold of a server with a login: N connections that
send half a request head and then nothing, from N loopback addresses or
from one. Prints the server's open descriptors before, 1 s after the
clients connected, and once `--wait` seconds have passed, and how long the
server took to close them all (its descriptors back to where they were).

    python3 bench/stalled_clients.py SERVER [--clients N] [--one-address] [--wait S] [-- SERVER_OPTIONS...]

The server gets --credentials with a throwaway user, then SERVER_OPTIONS.
"""
import argparse
import os
import resource
import socket
import subprocess
import sys
import tempfile
import time


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def descriptors(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("server")
    parser.add_argument("--clients", type=int, default=1000)
    parser.add_argument("--one-address", action="store_true")
    parser.add_argument("--wait", type=float, default=12)
    argv = sys.argv[1:]
    cut = argv.index("--") if "--" in argv else len(argv)
    args = parser.parse_args(argv[:cut])
    args.options = argv[cut + 1:]
    _, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))

    with tempfile.TemporaryDirectory() as tmp:
        users = os.path.join(tmp, "users")
        hashed = subprocess.run(["openssl", "passwd", "-6", "pw"], capture_output=True, text=True, check=True)
        with open(users, "w") as f:
            f.write("alice:" + hashed.stdout)
        port = free_port()
        server = subprocess.Popen([args.server, "--port", str(port), "--address", "127.0.0.1", "--credentials", users,
                                   *args.options])
        try:
            for _ in range(600):
                try:
                    socket.create_connection(("127.0.0.1", port), timeout=1).close()
                    break
                except OSError:
                    time.sleep(0.05)
            time.sleep(0.2)
            before = descriptors(server.pid)
            clients = []
            start = time.monotonic()
            for i in range(args.clients):
                source = "127.1.0.1" if args.one_address else f"127.1.{i // 250}.{i % 250 + 1}"
                c = socket.create_connection(("127.0.0.1", port), source_address=(source, 0))
                c.sendall(b"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n")
                clients.append(c)
            connected = time.monotonic() - start
            time.sleep(1)
            held = descriptors(server.pid) - before
            closed_after = None
            end = start + args.wait
            while time.monotonic() < end:
                if closed_after is None and descriptors(server.pid) <= before:
                    closed_after = time.monotonic() - start
                time.sleep(0.05)
            late = descriptors(server.pid) - before
            load = open("/proc/loadavg").read().split()[:3]
            print(f"{args.clients} stalled clients from {'one address' if args.one_address else 'as many addresses'}, "
                  f"--credentials {' '.join(args.options)}: connected in {connected:.2f} s; "
                  f"server descriptors {before} before, +{held} after 1 s, +{late} after {args.wait:g} s; "
                  f"all closed after {'%.2f s' % closed_after if closed_after is not None else 'never'}; "
                  f"load {' '.join(load)}")
            for c in clients:
                c.close()
        finally:
            server.terminate()
            server.wait()


if __name__ == "__main__":
    sys.exit(main())
