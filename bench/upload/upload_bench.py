#!/usr/bin/env python3
"""Sends a large file with ombrel-send to ombrel-service --discard-parts on loopback and measures,
in the same run and right before each send, the compute floor of that send (upload_floor: one
SHA-256 pass plus reading and sealing every chunk on two threads, same backend, no network). For
each cipher backend and each part client it prints throughput, the ratio to the floor and
ombrel-send's peak resident memory.

    bench/upload/upload_bench.py BUILD_DIR [--size-mib 2048] [--file PATH] [--clients curl,qt]
                                           [--no-sink]

With the sink rows (default), a second service hands out part URLs that point to put_sink, a bare
loopback receiver that reads bodies with 1 MiB reads: those rows show the sender's own speed
apart from the service's receive path, which shares the same CPUs. The service, which never saw
those parts, refuses the final complete call; that refusal is expected and the run still counts.

The file is made of random bytes in a temporary folder (or --file) and read once before the
measurements, so every run reads it from the page cache.
"""
import argparse
import json
import os
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from benchlib import programs, start, start_service, test_file, timed  # noqa: E402


def floor(binary, backend, path):
    out = subprocess.run([binary, "--aead", backend, path], check=True, capture_output=True,
                         text=True).stdout
    return json.loads(out)


def send(binary, api, backend, client, path, sink=False):
    r = timed([binary, "--api", api, "--aead", backend, "--put-client", client, path])
    # With the sink the service never saw the parts, so it refuses to complete the transfer:
    # the last request of the run, after every part was sent.
    refused = sink and "was not uploaded" in (r["stderr"].splitlines() or [""])[0]
    if r["status"] != 0 and not refused:
        sys.exit("ombrel-send failed: " + r["stderr"])
    return {"seconds": r["seconds"], "rssKiB": r["rssKiB"], "cpuSeconds": r["cpuSeconds"],
            "link": r["stdout"].strip()}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build")
    parser.add_argument("--size-mib", type=int, default=2048)
    parser.add_argument("--file")
    parser.add_argument("--clients", default="curl,qt")
    parser.add_argument("--backends", default="libsodium,builtin")
    parser.add_argument("--no-sink", action="store_true")
    args = parser.parse_args()

    service_bin, send_bin, floor_bin, sink_bin = programs(
        args.build, "service/ombrel-service", "cli/ombrel-send", "bench/upload/upload_floor",
        "bench/upload/put_sink")

    work = tempfile.mkdtemp(prefix="ombrel-upload-bench-")
    procs = []
    try:
        path = test_file(args.file, work, args.size_mib)
        size = os.path.getsize(path)
        service, api = start_service(service_bin, os.path.join(work, "service"))
        procs.append(service)
        targets = [("ombrel-service", api)]
        if not args.no_sink:
            sink, sink_url = start([sink_bin], "put_sink")
            procs.append(sink)
            service2, api2 = start_service(service_bin, os.path.join(work, "service2"), sink_url)
            procs.append(service2)
            targets.append(("put_sink", api2))
        print(f"file: {size} bytes ({size / 2**30:.2f} GiB); parts to ombrel-service "
              f"--discard-parts{' or put_sink' if not args.no_sink else ''} on loopback;"
              f" {os.cpu_count()} CPUs; load average {os.getloadavg()[0]:.2f}")
        print()
        print("| Backend | Part client | Parts to | Floor (MB/s) | ombrel-send (MB/s) |"
              " Ratio to floor | Peak RSS (MiB) | CPU s |")
        print("|---|---|---|---|---|---|---|---|")
        for backend in args.backends.split(","):
            for target, target_api in targets:
                for client in args.clients.split(","):
                    # The floor right before each send: the machine is shared and its load moves.
                    f = floor(floor_bin, backend, path)
                    s = send(send_bin, target_api, backend, client, path,
                             sink=target == "put_sink")
                    mbps = size / s["seconds"] / 1e6
                    print(f"| {f['name']} | {client} | {target} | {f['floorMBps']:.0f} "
                          f"(hash {f['hashSeconds']:.2f} s + seal {f['sealSeconds']:.2f} s) | "
                          f"{mbps:.0f} ({s['seconds']:.2f} s) | {mbps / f['floorMBps']:.2f} | "
                          f"{s['rssKiB'] / 1024:.0f} | {s['cpuSeconds']:.2f} |", flush=True)
    finally:
        for proc in procs:
            proc.terminate()
            proc.wait()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
