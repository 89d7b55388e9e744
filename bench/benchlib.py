"""What the benchmark scripts share: the local service on a loopback port of its choosing, a test file read
once into the page cache, and a program run under /usr/bin/time."""
import os
import re
import subprocess
import sys
import time


def programs(build, *paths):
    """The programs at `paths` under the build folder, or an exit naming the first one missing."""
    found = [os.path.join(build, *p.split("/")) for p in paths]
    for p in found:
        if not os.access(p, os.X_OK):
            sys.exit("missing " + p + " (build the project first)")
    return found


def cpu_seconds(pid):
    """User + system CPU seconds a process has used so far (0 once it is gone)."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
    except OSError:
        return 0.0
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def start(args, name):
    """Starts a server that prints "... listening on URL" first; yields the process and the URL
    where it listens. Servers are started with --port 0 and say which port they got: with
    --public-url, ombrel-service names that address first and where it listens on the next line."""
    proc = subprocess.Popen(args, stdout=subprocess.PIPE, text=True)
    first = proc.stdout.readline().strip()
    if "listening on " not in first:
        proc.kill()
        sys.exit(name + " did not start: " + first)
    url = first.split("listening on ")[1]
    if "--public-url" in args:
        local = proc.stdout.readline().strip()
        if not local.startswith("local address: "):
            proc.kill()
            sys.exit(name + " did not say where it listens: " + local)
        url = local[len("local address: "):]
    return proc, url


def start_service(binary, data, public_url=None):
    """ombrel-service discarding parts, without rate limit or account panel."""
    args = [binary, "--port", "0", "--no-panel", "--data-dir", data, "--discard-parts",
            "--creates-per-minute", "0", "--creates-per-minute-per-address", "0"]
    if public_url:
        args += ["--public-url", public_url]
    return start(args, "ombrel-service")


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


def timed(args):
    """Runs args under /usr/bin/time -v. Returns the exit status, standard output and error (the
    program's, without time's report), wall seconds, user + system CPU seconds and peak resident
    memory in KiB."""
    begin = time.monotonic()
    proc = subprocess.run(["/usr/bin/time", "-v"] + args, capture_output=True, text=True)
    seconds = time.monotonic() - begin
    report = proc.stderr.rfind("\tCommand being timed:")
    stats = proc.stderr[report:]
    user = float(re.search(r"User time \(seconds\): ([\d.]+)", stats).group(1))
    system = float(re.search(r"System time \(seconds\): ([\d.]+)", stats).group(1))
    rss = int(re.search(r"Maximum resident set size \(kbytes\): (\d+)", stats).group(1))
    return {"status": proc.returncode, "stdout": proc.stdout, "stderr": proc.stderr[:report],
            "seconds": seconds, "cpuSeconds": user + system, "rssKiB": rss}
