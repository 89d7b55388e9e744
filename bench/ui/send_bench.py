#!/usr/bin/env python3
"""The window while it works, against ombrel-service --discard-parts on loopback, in one run:

1. ombrel-send sends the file (the command line's throughput, the reference);
2. the window sends the same file, dropped on its send page (frame and event-loop intervals,
   throughput from drop to link, peak resident memory);
3. ombrel-send again, so that a change of the machine's load shows;
4. the window over a stored list of 10,000 transfers: the time to open the transfers page, what one
   progress tick costs that page, and the frame intervals of a smaller send with the page open.

Each window run has its own home and data folders, D-Bus session, Secret Service and Xvfb.
Usage: bench/ui/send_bench.py BUILD_DIR [--size-mib N] [--file PATH] [--records N]
"""
import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from benchlib import programs, start_service, test_file  # noqa: E402

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def send_cli(binary, api, path):
    start = time.monotonic()
    proc = subprocess.run([binary, "--api", api, path], capture_output=True, text=True)
    if proc.returncode != 0:
        sys.exit("ombrel-send failed: " + proc.stderr)
    return time.monotonic() - start


def window(binary, args):
    """Runs the window benchmark in a sandbox; its figures as a dict of name -> text."""
    sandbox = tempfile.mkdtemp(prefix="ombrel-send-bench-")
    try:
        env = dict(os.environ)
        for name in ("home", "data", "runtime"):
            os.makedirs(os.path.join(sandbox, name), mode=0o700)
        env.update(HOME=os.path.join(sandbox, "home"), XDG_DATA_HOME=os.path.join(sandbox, "data"),
                   XDG_RUNTIME_DIR=os.path.join(sandbox, "runtime"))
        env.pop("QT_QPA_PLATFORM", None)
        proc = subprocess.run(
            ["dbus-run-session", "--", os.path.join(ROOT, "scripts", "with-keyring"),
             "xvfb-run", "-a", "-s", "-screen 0 1280x800x24", binary] + args,
            capture_output=True, text=True, env=env)
        if proc.returncode != 0:
            sys.exit("send_bench failed: " + proc.stdout + proc.stderr)
        figures = {}
        for line in proc.stdout.splitlines():
            name, _, value = line.partition(" ")
            figures[name] = value
        return figures
    finally:
        shutil.rmtree(sandbox, ignore_errors=True)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build")
    parser.add_argument("--size-mib", type=int, default=2048)
    parser.add_argument("--file")
    parser.add_argument("--records", type=int, default=10000)
    args = parser.parse_args()

    service_bin, send_bin, bench_bin = programs(
        args.build, "service/ombrel-service", "cli/ombrel-send", "bench/ui/send_bench")

    work = tempfile.mkdtemp(prefix="ombrel-send-bench-")
    service = None
    try:
        path = test_file(args.file, work, args.size_mib)
        size = os.path.getsize(path)
        service, api = start_service(service_bin, os.path.join(work, "service"))
        print(f"file: {size} bytes ({size / 2**30:.2f} GiB); parts to ombrel-service "
              f"--discard-parts on loopback; {os.cpu_count()} CPUs; "
              f"load average {os.getloadavg()[0]:.2f}")
        cli_before = send_cli(send_bin, api, path)
        w = window(bench_bin, ["send", path, api])
        cli_after = send_cli(send_bin, api, path)
        cli_mbps = [size / s / 1e6 for s in (cli_before, cli_after)]
        window_mbps = float(w["send_throughput"].split()[0])
        print()
        print("| Figure | Value |")
        print("|---|---|")
        print(f"| ombrel-send, before / after the window (MB/s) | "
              f"{cli_mbps[0]:.0f} / {cli_mbps[1]:.0f} |")
        print(f"| the window, drop to link (MB/s) | {window_mbps:.0f} "
              f"({window_mbps / (sum(cli_mbps) / 2):.2f} of ombrel-send's mean) |")
        for name in ("frame_interval", "event_loop_turn"):
            print(f"| {name.replace('_', ' ')}: median / p99 / longest | "
                  f"{w[name + '_median']} / {w[name + '_p99']} / {w[name + '_max']} "
                  f"({w[name + '_count']} intervals) |")
        print(f"| peak resident memory of the window | {w['peak_rss']} |")

        small = os.path.join(work, "small.bin")
        with open(small, "wb") as f:
            f.write(os.urandom(256 << 20))
        lst = window(bench_bin, ["list", api, str(args.records), small])
        print(f"| {lst['records']} records: open the transfers page | "
              f"{lst['open_transfers_page']} |")
        print(f"| {lst['records']} records: resident memory with the page open | "
              f"{lst['rss_with_list']} |")
        for name, what in (("tick_model_and_row", "list model and its row on screen"),
                           ("tick_header_counts", "the header's counts")):
            print(f"| {lst['records']} records: one progress tick, {what}: median / p99 / "
                  f"longest | {lst[name + '_median']} / {lst[name + '_p99']} / "
                  f"{lst[name + '_max']} |")
        print(f"| {lst['records']} records: frame interval during a send, median / p99 | "
              f"{lst['frame_interval_with_list_median']} / "
              f"{lst['frame_interval_with_list_p99']} |")
    finally:
        if service:
            service.terminate()
            service.wait()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
