#!/usr/bin/env python3
"""Sends one large file with ombrel-send to ombrel-service --discard-parts twice in the same run:
straight to the service over plain http on loopback, and through nginx terminating TLS with the
deployment's site (deploy/nginx/ombrel.conf, run by ombrel-test-proxy with a test authority's
certificate). For each it prints the send's time and rate, the CPU seconds per GiB of the
sender, of nginx (master and workers) and of the service, and nginx's read and write calls per MiB
(/proc/PID/io).

    bench/tls/tls_bench.py BUILD_DIR [--size-mib 2048] [--file PATH] [--runs 1] [--split-cores]

With --split-cores the sender runs on CPU 0 and nginx and the service on CPU 1 (taskset), in both
sends alike: the sender's rate then shows what TLS costs the client itself, as when the server is
another machine, instead of what nginx's share of the same two cores costs it.

The test authority is the one OMBREL_TEST_TLS_DIR names, else a new one made by scripts/test-ca.
The sender trusts it with --ca-file; nothing checks less than in production.
"""
import argparse
import json
import os
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from benchlib import cpu_seconds, programs, start, test_file, timed  # noqa: E402

ROOT = os.path.abspath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
GiB = 1 << 30


def syscalls(pid):
    """Read and write system calls a process has made so far (/proc/PID/io; 0 once it is gone)."""
    try:
        with open(f"/proc/{pid}/io") as f:
            fields = dict(line.split(": ") for line in f.read().splitlines())
    except OSError:
        return 0
    return int(fields["syscr"]) + int(fields["syscw"])


def children(pid):
    """The processes whose parent is pid (nginx's workers of its master)."""
    out = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        if int(fields[1]) == pid:
            out.append(int(entry))
    return out


def service(binary, data, extra, cpus):
    """ombrel-service on a port of its choosing; the process and where it listens."""
    args = cpus + [binary, "--port", "0", "--no-panel", "--data-dir", data, "--discard-parts",
            "--creates-per-minute", "0", "--creates-per-minute-per-address", "0"] + extra
    return start(args, "ombrel-service")


def usage(watched):
    """CPU seconds and read and write calls of each watched group of processes so far."""
    return {name: (sum(cpu_seconds(p) for p in pids), sum(syscalls(p) for p in pids))
            for name, pids in watched.items()}


def send_once(send_bin, url, path, extra, watched, cpus):
    """One send; its timing, and the CPU seconds and the read and write calls each watched group
    of processes spent meanwhile."""
    before = usage(watched)
    r = timed(cpus + [send_bin, "--service-url", url, "--aead", "libsodium", "--put-client",
                      "curl"] + extra + [path])
    if r["status"] != 0:
        sys.exit("ombrel-send failed: " + r["stderr"])
    after = usage(watched)
    return r, {name: (after[name][0] - before[name][0], after[name][1] - before[name][1])
               for name in watched}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build")
    parser.add_argument("--size-mib", type=int, default=2048)
    parser.add_argument("--file")
    parser.add_argument("--runs", type=int, default=1)
    parser.add_argument("--split-cores", action="store_true")
    args = parser.parse_args()
    # taskset execs the program, so the pids and the CPU times are the program's own.
    sender_cpus = ["taskset", "-c", "0"] if args.split_cores else []
    server_cpus = ["taskset", "-c", "1"] if args.split_cores else []

    service_bin, send_bin, proxy_bin = programs(
        args.build, "service/ombrel-service", "cli/ombrel-send", "testsupport/ombrel-test-proxy")
    work = tempfile.mkdtemp(prefix="ombrel-tls-bench-")
    procs = []
    try:
        env = dict(os.environ)
        if not env.get("OMBREL_TEST_TLS_DIR"):
            env["OMBREL_TEST_TLS_DIR"] = os.path.join(work, "tls")
            subprocess.run([os.path.join(ROOT, "scripts", "test-ca"), env["OMBREL_TEST_TLS_DIR"]],
                           check=True)
        ca = os.path.join(env["OMBREL_TEST_TLS_DIR"], "ca.pem")
        path = test_file(args.file, work, args.size_mib)
        size = os.path.getsize(path)

        plain, plain_url = service(service_bin, os.path.join(work, "plain"), [], server_cpus)
        procs.append(plain)

        proxy = subprocess.Popen(server_cpus + [proxy_bin], stdin=subprocess.PIPE,
                                 stdout=subprocess.PIPE, text=True, env=env)
        procs.append(proxy)
        proxied = json.loads(proxy.stdout.readline())
        behind, behind_url = service(service_bin, os.path.join(work, "behind"),
                                     ["--public-url", proxied["serviceUrl"],
                                      "--trusted-proxy", "127.0.0.1"], server_cpus)
        procs.append(behind)
        # nginx, started again in front of the port the service got.
        proxy.stdin.write(behind_url.rsplit(":", 1)[1] + " 0\n")
        proxy.stdin.flush()
        proxied.update(json.loads(proxy.stdout.readline()))
        nginx = [proxied["pid"]] + children(proxied["pid"])

        rows = []
        for run in range(args.runs):
            r, cpu = send_once(send_bin, plain_url, path, [],
                               {"service": [plain.pid]}, sender_cpus)
            rows.append(("plain http to the service", run, r, cpu))
            r, cpu = send_once(send_bin, proxied["serviceUrl"], path, ["--ca-file", ca],
                               {"service": [behind.pid], "nginx": nginx}, sender_cpus)
            rows.append(("https through nginx", run, r, cpu))

        gib = size / GiB
        print(f"{size} bytes, {args.runs} run(s); CPU seconds per GiB sent, and nginx's read and "
              "write calls per MiB")
        print("| | run | time | rate | ombrel-send | nginx | service | nginx calls |")
        print("|---|---|---|---|---|---|---|---|")
        rates = {}
        for name, run, r, cpu in rows:
            rate = size / r["seconds"] / 1e6
            rates.setdefault(run, {})[name] = rate
            mib = size / (1 << 20)
            nginx_cpu = f"{cpu['nginx'][0] / gib:.2f}" if "nginx" in cpu else ""
            nginx_calls = f"{cpu['nginx'][1] / mib:.0f}" if "nginx" in cpu else ""
            print(f"| {name} | {run + 1} | {r['seconds']:.1f} s | {rate:.1f} MB/s | "
                  f"{r['cpuSeconds'] / gib:.2f} | {nginx_cpu} | {cpu['service'][0] / gib:.2f} | "
                  f"{nginx_calls} |")
        for run, by in rates.items():
            ratio = by["https through nginx"] / by["plain http to the service"]
            print(f"run {run + 1}: https / plain rate = {ratio:.2f}")
    finally:
        for p in reversed(procs):
            if p.poll() is None:
                if p.stdin:
                    p.stdin.close()
                else:
                    p.terminate()
                try:
                    p.wait(timeout=10)
                except subprocess.TimeoutExpired:
                    p.kill()
                    p.wait()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
