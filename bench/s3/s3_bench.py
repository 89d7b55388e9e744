#!/usr/bin/env python3
"""Sends one large file with ombrel-send through ombrel-service twice in the same run: once with
the service storing the parts on its own disk, once with the parts in S3-compatible object
storage (a throw-away gateway started by scripts/ceph, or the one OMBREL_S3_ENDPOINT,
OMBREL_S3_REGION and OMBREL_S3_CREDENTIALS name). For each it prints the send's time and rate and
the CPU seconds per GiB of the service, and in S3 mode of the gateway (radosgw) and of the OSD
that stores the objects.

    bench/s3/s3_bench.py BUILD_DIR [--size-mib 2048] [--file PATH] [--runs 1]

In S3 mode the parts go from ombrel-send straight to the gateway; the service only signs URLs
and completes the upload, so its CPU per GiB is close to nothing.
"""
import argparse
import os
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from benchlib import cpu_seconds, programs, start, test_file, timed  # noqa: E402

ROOT = os.path.abspath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))


def pids_of(name, under):
    """Processes named `name` whose command line mentions the folder `under`."""
    out = []
    for pid in os.listdir("/proc"):
        if not pid.isdigit():
            continue
        try:
            with open(f"/proc/{pid}/cmdline", "rb") as f:
                cmd = f.read().split(b"\0")
        except OSError:
            continue
        if cmd and os.path.basename(cmd[0].decode()) == name and any(
                under.encode() in c for c in cmd):
            out.append(int(pid))
    return out


def service_args(binary, data, store):
    return [binary, "--port", "0", "--no-panel", "--data-dir", data,
            "--creates-per-minute", "0", "--creates-per-minute-per-address", "0"] + store


def send_once(send_bin, api, path, watched):
    before = {name: cpu_seconds(pid) for name, pid in watched.items()}
    r = timed([send_bin, "--api", api, "--aead", "libsodium", "--put-client", "curl", path])
    if r["status"] != 0:
        sys.exit("ombrel-send failed: " + r["stderr"])
    after = {name: cpu_seconds(pid) for name, pid in watched.items()}
    return r, {name: after[name] - before[name] for name in watched}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build")
    parser.add_argument("--size-mib", type=int, default=2048)
    parser.add_argument("--file")
    parser.add_argument("--runs", type=int, default=1)
    args = parser.parse_args()

    service_bin, send_bin = programs(args.build, "service/ombrel-service", "cli/ombrel-send")

    work = tempfile.mkdtemp(prefix="ombrel-s3-bench-")
    procs = []
    ceph_dir = None
    try:
        env = {k: os.environ.get(k) for k in
               ("OMBREL_S3_ENDPOINT", "OMBREL_S3_REGION", "OMBREL_S3_CREDENTIALS")}
        if not env["OMBREL_S3_ENDPOINT"]:
            ceph_dir = os.path.join(work, "ceph")
            out = subprocess.run([os.path.join(ROOT, "scripts", "ceph"), "start", ceph_dir],
                                 check=True, capture_output=True, text=True).stdout
            for line in out.splitlines():
                name, _, value = line.partition("=")
                if name in env:
                    env[name] = value
        gateway_dir = os.path.dirname(env["OMBREL_S3_CREDENTIALS"])
        gateway = {"radosgw": pids_of("radosgw", gateway_dir),
                   "ceph-osd": pids_of("ceph-osd", gateway_dir)}

        path = test_file(args.file, work, args.size_mib)
        gib = os.path.getsize(path) / 2**30
        modes = [
            ("local disk", []),
            ("S3", ["--store", "s3", "--s3-endpoint", env["OMBREL_S3_ENDPOINT"],
                    "--s3-bucket", "ombrel-bench", "--s3-region", env["OMBREL_S3_REGION"] or
                    "default", "--s3-credentials-file", env["OMBREL_S3_CREDENTIALS"]]),
        ]
        print(f"file: {os.path.getsize(path)} bytes ({gib:.2f} GiB); ombrel-send with libsodium "
              f"and curl; CPU seconds per GiB sent")
        for run in range(args.runs):
            for name, store in modes:
                data = os.path.join(work, f"data-{run}-{name.replace(' ', '-')}")
                proc, api = start(service_args(service_bin, data, store), "ombrel-service")
                procs.append(proc)
                watched = {"service": proc.pid}
                if store:
                    for k, pids in gateway.items():
                        for i, pid in enumerate(pids):
                            watched[k if i == 0 else f"{k}.{i}"] = pid
                r, cpu = send_once(send_bin, api, path, watched)
                proc.terminate()
                proc.wait()
                procs.remove(proc)
                shutil.rmtree(data, ignore_errors=True)
                rate = os.path.getsize(path) / r["seconds"] / 1e6
                per = ", ".join(f"{k} {v / gib:.2f}" for k, v in cpu.items())
                print(f"run {run + 1} {name:10s}: {r['seconds']:6.1f} s, {rate:6.1f} MB/s; "
                      f"ombrel-send {r['cpuSeconds'] / gib:.2f}, {per}")
    finally:
        for p in procs:
            p.kill()
        if ceph_dir:
            subprocess.run([os.path.join(ROOT, "scripts", "ceph"), "stop", ceph_dir])
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
