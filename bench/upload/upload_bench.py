#!/usr/bin/env python3
"""Sends a large file with ombrel-send to ombrel-service --discard-parts on loopback and measures,
in the same run, the compute floor of that send (upload_floor: one SHA-256 pass plus sealing
every chunk on two threads, same backend, no network). For each cipher backend and each part
client it prints throughput, the ratio to the floor and ombrel-send's peak resident memory.

    bench/upload/upload_bench.py BUILD_DIR [--size-mib 2048] [--file PATH] [--clients curl,qt]

The file is made of random bytes in a temporary folder (or --file) and read once before the
measurements, so every run reads it from the page cache.
"""
import argparse
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time


def start_service(binary, data):
    proc = subprocess.Popen([binary, "--port", "0", "--data-dir", data, "--discard-parts",
                             "--creates-per-minute", "0"], stdout=subprocess.PIPE, text=True)
    first = proc.stdout.readline().strip()
    if "listening on " not in first:
        proc.kill()
        sys.exit("ombrel-service did not start: " + first)
    return proc, first.split("listening on ")[1]


def make_file(path, size):
    block = 64 << 20
    with open(path, "wb") as f:
        left = size
        while left > 0:
            n = min(block, left)
            f.write(os.urandom(n))
            left -= n


def warm(path):
    with open(path, "rb") as f:
        while f.read(64 << 20):
            pass


def floor(binary, backend, path):
    out = subprocess.run([binary, "--aead", backend, path], check=True, capture_output=True,
                         text=True).stdout
    return json.loads(out)


def send(binary, api, backend, client, path):
    args = ["/usr/bin/time", "-v", binary, "--api", api, "--aead", backend,
            "--put-client", client, path]
    start = time.monotonic()
    proc = subprocess.run(args, capture_output=True, text=True)
    elapsed = time.monotonic() - start
    if proc.returncode != 0:
        sys.exit("ombrel-send failed: " + proc.stderr)
    rss = int(re.search(r"Maximum resident set size \(kbytes\): (\d+)", proc.stderr).group(1))
    user = float(re.search(r"User time \(seconds\): ([\d.]+)", proc.stderr).group(1))
    system = float(re.search(r"System time \(seconds\): ([\d.]+)", proc.stderr).group(1))
    return {"seconds": elapsed, "rssKiB": rss, "cpuSeconds": user + system,
            "link": proc.stdout.strip()}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build")
    parser.add_argument("--size-mib", type=int, default=2048)
    parser.add_argument("--file")
    parser.add_argument("--clients", default="curl,qt")
    parser.add_argument("--backends", default="libsodium,builtin")
    args = parser.parse_args()

    service_bin = os.path.join(args.build, "service", "ombrel-service")
    send_bin = os.path.join(args.build, "cli", "ombrel-send")
    floor_bin = os.path.join(args.build, "bench", "upload", "upload_floor")
    for b in (service_bin, send_bin, floor_bin):
        if not os.access(b, os.X_OK):
            sys.exit("missing " + b + " (build the project first)")

    work = tempfile.mkdtemp(prefix="ombrel-upload-bench-")
    service = None
    try:
        path = args.file
        if not path:
            path = os.path.join(work, "file.bin")
            make_file(path, args.size_mib << 20)
        size = os.path.getsize(path)
        warm(path)
        service, api = start_service(service_bin, os.path.join(work, "service"))
        print(f"file: {size} bytes ({size / 2**30:.2f} GiB); service {api} discarding parts;"
              f" {os.cpu_count()} CPUs; load average {os.getloadavg()[0]:.2f}")
        print()
        print("| Backend | Part client | Floor (MB/s) | ombrel-send (MB/s) | Ratio to floor |"
              " Peak RSS (MiB) | CPU s |")
        print("|---|---|---|---|---|---|---|")
        for backend in args.backends.split(","):
            f = floor(floor_bin, backend, path)
            for client in args.clients.split(","):
                s = send(send_bin, api, backend, client, path)
                mbps = size / s["seconds"] / 1e6
                print(f"| {f['name']} | {client} | {f['floorMBps']:.0f} "
                      f"(hash {f['hashSeconds']:.2f} s + seal {f['sealSeconds']:.2f} s) | "
                      f"{mbps:.0f} ({s['seconds']:.2f} s) | {mbps / f['floorMBps']:.2f} | "
                      f"{s['rssKiB'] / 1024:.0f} | {s['cpuSeconds']:.2f} |", flush=True)
    finally:
        if service:
            service.terminate()
            service.wait()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
