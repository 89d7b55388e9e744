"""What the benchmark scripts share: the local service on a free loopback port and a test file
read once into the page cache."""
import os
import socket
import subprocess
import sys


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def start(args, name):
    """Starts a server that prints "... listening on URL" first; yields the process and URL."""
    proc = subprocess.Popen(args, stdout=subprocess.PIPE, text=True)
    first = proc.stdout.readline().strip()
    if "listening on " not in first:
        proc.kill()
        sys.exit(name + " did not start: " + first)
    return proc, first.split("listening on ")[1]


def start_service(binary, data, public_url=None):
    """ombrel-service discarding parts, without rate limit or account panel."""
    port = free_port()
    args = [binary, "--port", str(port), "--no-panel", "--data-dir", data, "--discard-parts",
            "--creates-per-minute", "0"]
    if public_url:
        args += ["--public-url", public_url]
    proc, _ = start(args, "ombrel-service")
    # With --public-url the service names that address; the API is on our port.
    return proc, f"http://127.0.0.1:{port}"


def make_file(path, size):
    """A file of random bytes."""
    block = 64 << 20
    with open(path, "wb") as f:
        left = size
        while left > 0:
            n = min(block, left)
            f.write(os.urandom(n))
            left -= n


def warm(path):
    """Reads the file once, so that the measured runs read it from the page cache."""
    with open(path, "rb") as f:
        while f.read(64 << 20):
            pass


def test_file(path, work, size_mib):
    """The given file, or a new one of random bytes in work; read once either way."""
    if not path:
        path = os.path.join(work, "file.bin")
        make_file(path, size_mib << 20)
    warm(path)
    return path
