#!/usr/bin/env python3
"""Sends a large file with ombrel-send to an ombrel-service that keeps its parts, then receives it
with ombrel-receive from the printed link, on loopback. For each cipher backend it prints both
programs' throughput side by side, their peak resident memory (/usr/bin/time -v) and CPU time,
the service's CPU time meanwhile, and checks that the received file is byte for byte the one sent.

    bench/receive_cli/receive_bench.py BUILD_DIR [--size-mib 1024] [--file PATH]
                                                 [--backends libsodium,builtin] [--runs 1]

The file is made of random bytes in a temporary folder (or --file) and read once before the
measurements. The received copy goes to the same temporary folder, so the receive includes
writing 1 GiB through the page cache and flushing it to the disk (ombrel-receive syncs the file
before it gives it its name); it is removed after each run. Before each program starts, the page
cache's dirty pages are written out (sync), so that neither pays for the other's writes: the
service stores every part the send uploads.
"""
import argparse
import filecmp
import os
import shutil
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from benchlib import cpu_seconds, programs, start, test_file, timed  # noqa: E402


def start_keeping_service(binary, data):
    """ombrel-service that stores parts, without rate limit or account panel."""
    return start([binary, "--port", "0", "--no-panel", "--data-dir", data,
                  "--creates-per-minute", "0", "--creates-per-minute-per-address", "0"],
                 "ombrel-service")


def timed_ok(args, what):
    """timed(), ending the benchmark when the program fails."""
    r = timed(args)
    if r["status"] != 0:
        sys.exit(what + " failed: " + r["stderr"])
    r["out"] = r["stdout"].strip()
    return r


def row(program, backend, size, r, service_cpu):
    mbps = size / r["seconds"] / 1e6
    return (f"| {program} | {backend} | {mbps:.0f} | {r['seconds']:.2f} | "
            f"{r['rssKiB'] / 1024:.0f} | {r['cpuSeconds']:.2f} | {service_cpu:.2f} |")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build")
    parser.add_argument("--size-mib", type=int, default=1024)
    parser.add_argument("--file")
    parser.add_argument("--backends", default="libsodium,builtin")
    parser.add_argument("--runs", type=int, default=1)
    args = parser.parse_args()

    service_bin, send_bin, receive_bin = programs(
        args.build, "service/ombrel-service", "cli/ombrel-send", "cli/ombrel-receive")

    work = tempfile.mkdtemp(prefix="ombrel-receive-bench-")
    procs = []
    try:
        path = test_file(args.file, work, args.size_mib)
        size = os.path.getsize(path)
        out = os.path.join(work, "out")
        os.mkdir(out)
        service, api = start_keeping_service(service_bin, os.path.join(work, "service"))
        procs.append(service)
        print(f"file: {size} bytes ({size / 2**30:.2f} GiB); ombrel-service keeping parts on "
              f"loopback; {os.cpu_count()} CPUs; load average {os.getloadavg()[0]:.2f}")
        print()
        print("| Program | Backend | MB/s | Seconds | Peak RSS (MiB) | CPU s | Service CPU s |")
        print("|---|---|---|---|---|---|---|")
        for backend in args.backends.split(","):
            for _ in range(args.runs):
                # Each program starts with nothing dirty in the page cache: otherwise the
                # receive would pay for flushing the parts the service has just stored.
                os.sync()
                before = cpu_seconds(service.pid)
                sent = timed_ok([send_bin, "--api", api, "--aead", backend, path], "ombrel-send")
                print(row("ombrel-send", backend, size, sent, cpu_seconds(service.pid) - before),
                      flush=True)
                os.sync()
                middle = cpu_seconds(service.pid)
                got = timed_ok([receive_bin, "--aead", backend, "-o", out, sent["out"]],
                            "ombrel-receive")
                after = cpu_seconds(service.pid)
                if not filecmp.cmp(path, got["out"], shallow=False):
                    sys.exit("the received file differs from the one sent")
                print(row("ombrel-receive", backend, size, got, after - middle), flush=True)
                os.remove(got["out"])
    finally:
        for proc in procs:
            proc.terminate()
            proc.wait()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
