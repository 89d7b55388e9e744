#!/usr/bin/env python3
"""Part upload throughput of ombrel-service, with and without keeping the parts.

Starts the given ombrel-service binary on a free port with a temporary data folder, creates one
transfer per round and PUTs its parts from four curl processes (one kept-alive connection each,
as the application's four upload workers do), then prints MB/s per round and the service's CPU time per GiB received (user + system, all
rounds): on a shared machine the rates follow the load, the CPU time much less.

    service/scripts/put_throughput.py build/service/ombrel-service [--parts 64] [--rounds 3]
"""
import argparse
import base64
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time
import urllib.request

SEALED = 8388608 + 16


def b64u(n):
    return base64.urlsafe_b64encode(os.urandom(n)).rstrip(b"=").decode()


def start(binary, data, discard):
    args = [binary, "--port", "0", "--data-dir", data, "--creates-per-minute", "0"]
    if discard:
        args.append("--discard-parts")
    proc = subprocess.Popen(args, stdout=subprocess.PIPE, text=True)
    first = proc.stdout.readline().strip()
    if "listening on " not in first:
        proc.kill()
        sys.exit("ombrel-service did not start: " + first)
    return proc, first.split("listening on ")[1]


def cpu_seconds(pid):
    """User and system CPU time of a running process so far."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def round_trip(base, parts, part_file):
    tid = b64u(16)
    cipher = parts * SEALED
    body = {"chunkSize": 8388608, "chunkCount": parts, "cipherSize": cipher,
            "manifest": {"v": 1, "id": tid, "chunkSize": 8388608, "chunkCount": parts,
                         "cipherSize": cipher, "meta": b64u(40)},
            "deviceId": b64u(16)}
    req = urllib.request.Request(base + "/v1/transfers", data=json.dumps(body).encode(),
                                 method="POST", headers={"Content-Type": "application/json"})
    created = json.loads(urllib.request.urlopen(req).read())
    urls = [p["url"] for p in created["parts"]]
    start_time = time.monotonic()
    procs = []
    for share in (urls[i::4] for i in range(4)):
        args = ["curl", "-s", "-o", "/dev/null", "-w", "%{http_code}\n"]
        for url in share:
            args += ["-T", part_file, url]
        procs.append(subprocess.Popen(args, stdout=subprocess.PIPE, text=True))
    codes = []
    for proc in procs:
        codes += proc.communicate()[0].split()
    elapsed = time.monotonic() - start_time
    if codes != ["200"] * len(urls):
        sys.exit("unexpected answers: " + " ".join(sorted(set(codes))))
    return parts * SEALED / elapsed / 1e6


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("binary")
    parser.add_argument("--parts", type=int, default=64)
    parser.add_argument("--rounds", type=int, default=3)
    args = parser.parse_args()
    if args.parts > 256:
        sys.exit("at most 256 parts (one batch of part URLs)")
    work = tempfile.mkdtemp(prefix="ombrel-put-bench-")
    try:
        part_file = os.path.join(work, "part.bin")
        with open(part_file, "wb") as f:
            f.write(os.urandom(SEALED))
        for discard in (True, False):
            data = os.path.join(work, "discard" if discard else "disk")
            proc, base = start(args.binary, data, discard)
            try:
                cpu_before = cpu_seconds(proc.pid)
                rates = [round_trip(base, args.parts, part_file) for _ in range(args.rounds)]
                cpu = cpu_seconds(proc.pid) - cpu_before
            finally:
                proc.terminate()
                proc.wait(timeout=30)
            label = "discarding parts" if discard else "keeping parts   "
            gib = args.rounds * args.parts * SEALED / 2**30
            print(f"{label}: {args.parts} x 8 MiB PUTs, 4 connections: " +
                  ", ".join(f"{r:.0f}" for r in rates) +
                  f" MB/s; service CPU {cpu / gib:.2f} s per GiB", flush=True)
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
