#!/usr/bin/env python3
"""What the transfers controller costs, measured in one run.

1. Save, load and start (load, pause, sort, save back) of a list of 10,000 records.
2. The same file sent to ombrel-service --discard-parts on loopback, in turns, by ombrel-send
   (the upload engine alone) and by the controller (TransfersNotifier.send: the same engine plus a
   snapshot per progress report, a snapshot and a resume-state save per chunk, the list saves),
   with an empty list and with 10,000 other records in it. Each prints its wall time; the table
   gives medians and best times of the rounds, throughput, and the controller's cost next to
   ombrel-send, and a second table how long the controller's send spent in each phase.

    bench/controller/controller_bench.py BUILD_DIR [--size-mib 2048] [--rounds 3] [--file PATH]
"""
import argparse
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from benchlib import programs, start_service, test_file, timed  # noqa: E402


def run(args):
    """Runs a command under /usr/bin/time; yields its stdout, wall and CPU seconds and peak RSS."""
    r = timed(args)
    if r["status"] != 0:
        sys.exit(f"{os.path.basename(args[0])} failed: {r['stderr'][-2000:]}")
    return r["stdout"], r["seconds"], r["cpuSeconds"], r["rssKiB"]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build")
    parser.add_argument("--size-mib", type=int, default=2048)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--records", type=int, default=10000)
    parser.add_argument("--file")
    parser.add_argument("--aead", default="libsodium")
    args = parser.parse_args()

    service_bin, send_bin, bench_bin = programs(
        args.build, "service/ombrel-service", "cli/ombrel-send",
        "bench/controller/controller_bench")

    print(f"{os.cpu_count()} CPUs; load average {os.getloadavg()[0]:.2f}")
    out = subprocess.run([bench_bin, "list", "--records", str(args.records)], check=True,
                         capture_output=True, text=True).stdout
    lst = json.loads(out)
    print()
    print(f"Record list of {lst['records']} records ({lst['fileBytes'] / 2**20:.1f} MiB), "
          f"{lst['rounds']} rounds:")
    print()
    print("| Operation | Median (ms) | Best (ms) |")
    print("|---|---|---|")
    for key, name in (("saveMs", "save (encode, write, flush, rename)"),
                      ("loadMs", "load (read, parse, check every record)"),
                      ("buildMs", "controller start (load, pause, sort, save)")):
        print(f"| {name} | {lst[key]['median']:.1f} | {lst[key]['min']:.1f} |")

    work = tempfile.mkdtemp(prefix="ombrel-controller-bench-")
    service = None
    try:
        path = test_file(args.file, work, args.size_mib)
        size = os.path.getsize(path)
        service, api = start_service(service_bin, os.path.join(work, "service"))
        variants = [
            ("ombrel-send", [send_bin, "--api", api, "--aead", args.aead, path]),
            ("controller, empty list",
             [bench_bin, "send", "--api", api, "--aead", args.aead, "--records", "0", path]),
            (f"controller, {args.records} records",
             [bench_bin, "send", "--api", api, "--aead", args.aead, "--records",
              str(args.records), path]),
        ]
        results = {name: [] for name, _ in variants}
        extra = {}
        for _ in range(args.rounds):
            # In turns, so that the machine's changing load falls on all of them alike.
            for name, cmd in variants:
                stdout, seconds, cpu, rss = run(cmd)
                own = json.loads(stdout)["seconds"] if cmd[0] == bench_bin else seconds
                results[name].append((seconds, cpu, rss, own))
                if cmd[0] == bench_bin:
                    extra.setdefault(name, []).append(json.loads(stdout))
        print()
        print(f"Send of {size} bytes ({size / 2**30:.2f} GiB, {-(-size // 8388608)} chunks) to "
              f"ombrel-service --discard-parts on loopback, {args.aead}, part client curl, "
              f"medians of {args.rounds} rounds. Send time: ombrel-send's whole process; for the "
              f"controller, from the send call to the ready record (hash, create, upload, "
              f"complete, list saves), without the process start, the writing of the "
              f"pre-filled list and the controller's start, which the process columns include.")
        print()
        print("| Sender | Send (s) | MB/s | vs ombrel-send | Best (s) | Best vs best |"
              " Process wall (s) | Process CPU (s) | Peak RSS (MiB) | Snapshots |")
        print("|---|---|---|---|---|---|---|---|---|---|")

        def send_seconds(name):
            runs = results[name]
            if name == "ombrel-send":
                return [r[0] for r in runs]
            return [r[3] for r in runs]

        base = statistics.median(send_seconds("ombrel-send"))
        base_best = min(send_seconds("ombrel-send"))
        for name, _ in variants:
            send = statistics.median(send_seconds(name))
            best = min(send_seconds(name))
            wall = statistics.median(r[0] for r in results[name])
            cpu = statistics.median(r[1] for r in results[name])
            rss = statistics.median(r[2] for r in results[name])
            snaps = extra[name][-1]["snapshots"] if name in extra else ""
            change = "" if name == "ombrel-send" else f"{(send - base) / base * 100:+.1f} %"
            best_change = ("" if name == "ombrel-send"
                           else f"{(best - base_best) / base_best * 100:+.1f} %")
            print(f"| {name} | {send:.2f} | {size / send / 1e6:.0f} | {change} | {best:.2f} | "
                  f"{best_change} | {wall:.2f} | {cpu:.2f} | {rss / 1024:.0f} | {snaps} |")
        print()
        print("Controller phases, medians (s): hashing until the create request, creating until "
              "the upload starts (create, secrets, resume state, list save), uploading, and "
              "finishing (complete, list save).")
        print()
        print("| Sender | Hashing | Creating | Uploading | Finishing |")
        print("|---|---|---|---|---|")
        for name in extra:
            def phase(run, key):
                p = run["phases"]
                starts = [p["creating"], p["uploading"], p["finishing"], run["seconds"]]
                i = ["hashing", "creating", "uploading", "finishing"].index(key)
                return starts[i] - (starts[i - 1] if i > 0 else 0)
            cells = [statistics.median(phase(r, k) for r in extra[name])
                     for k in ("hashing", "creating", "uploading", "finishing")]
            print(f"| {name} | " + " | ".join(f"{c:.3f}" for c in cells) + " |")
        print()
        print("Every round (send s): " + "; ".join(
            f"{name}: " + ", ".join(f"{v:.2f}" for v in send_seconds(name))
            for name, _ in variants))
    finally:
        if service:
            service.terminate()
            service.wait()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
