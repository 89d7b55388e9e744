#!/usr/bin/env python3
"""Crash and load soak of the transfers controller and the service, on loopback. Not part of the
test suite: scripts/soak runs it inside a D-Bus session with a throw-away keyring.

  client-kill  The sending process (the real transfers controller, headless:
               ombrel_upload_child) is killed with SIGKILL at a random moment, started again
               and carries the transfer on, until it is ready; then the file is received with
               ombrel-receive and compared byte for byte. The service's access log must show
               every part stored under one ETag only (no chunk stored twice with other bytes).
  service-kill The service is killed with SIGKILL at random moments while transfers are sent,
               completed and revoked, and started again on the same data folder. After every
               restart each completed transfer still opens, each revoked one stays gone, and
               the senders carry their uploads on to the end.
  load         Many clients at once create, upload, complete, receive and revoke for a while.
               Every failure other than a quota answer counts; the service's resident memory is
               sampled each second.

  soak.py [--build DIR] [--cycles N] [--restarts N] [--clients N] [--minutes M] [PHASE...]
"""
import argparse
import hashlib
import json
import os
import random
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import urllib.error
import urllib.request

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
import benchlib  # noqa: E402

KEYRING = "ombrel-soak"
CHUNK = 8 << 20


def sha256(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        while True:
            b = f.read(1 << 20)
            if not b:
                return h.hexdigest()
            h.update(b)


def rss_kib(pid):
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


class Service:
    """ombrel-service on a loopback port and data folder, keeping parts, with an access log; it
    can be killed and started again on both. Its first start takes the port it is given by the
    system; the later ones come back to that port, as links handed out before name it."""

    def __init__(self, binary, work, extra=()):
        self.binary = binary
        self.data = os.path.join(work, "service")
        self.log_path = os.path.join(work, "access.log")
        self.port = 0
        self.url = None
        self.extra = list(extra)
        self.proc = None
        self.log = open(self.log_path, "a")

    def start(self):
        args = [self.binary, "--port", str(self.port), "--no-panel", "--data-dir", self.data,
                "--access-log", "--secret-file", os.path.join(os.path.dirname(self.data), "secret"),
                "--creates-per-minute-per-address", "0"] + self.extra
        for _ in range(100):  # the port may still be held for a moment after a kill
            self.proc = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=self.log, text=True)
            first = self.proc.stdout.readline()
            if "listening on " in first:
                self.url = first.split("listening on ")[1].strip()
                self.port = int(self.url.rsplit(":", 1)[1])
                return
            self.proc.wait()
            time.sleep(0.1)
        sys.exit("ombrel-service did not start again")

    def kill(self):
        self.proc.send_signal(signal.SIGKILL)
        self.proc.wait()

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.terminate()
            self.proc.wait()
        self.log.close()

    def stored_etags(self):
        """(path, ETag) of every part PUT the log shows answered 200."""
        seen = {}
        with open(self.log_path) as f:
            for line in f:
                m = re.match(r"\S+ PUT (/parts/\S+) 200 (\S+)$", line.strip())
                if m:
                    seen.setdefault(m.group(1), set()).add(m.group(2))
        return seen

    def status_of(self, transfer_id):
        try:
            with urllib.request.urlopen(f"{self.url}/v1/transfers/{transfer_id}", timeout=10) as r:
                return r.status
        except urllib.error.HTTPError as e:
            return e.code


def secret_file(work):
    path = os.path.join(work, "secret")
    with open(path, "wb") as f:
        f.write(os.urandom(32))
    os.chmod(path, 0o600)


class Tools:
    def __init__(self, build):
        self.child = os.path.join(build, "app", "ombrel_upload_child")
        self.receive = os.path.join(build, "cli", "ombrel-receive")
        self.service = os.path.join(build, "service", "ombrel-service")
        for p in (self.child, self.receive, self.service):
            if not os.access(p, os.X_OK):
                sys.exit(f"{p} is missing: build the project first")

    def child_args(self, data, api, *rest):
        # The device id lives in the keyring: one keyring entry set per data folder, one device.
        return [self.child, data, KEYRING + "-" + os.path.basename(data), api] + list(rest)

    def receive_and_compare(self, link, digest, work):
        out = os.path.join(work, "received")
        os.makedirs(out, exist_ok=True)
        target = os.path.join(out, "file")
        r = subprocess.run([self.receive, link, "-o", target, "--force"], capture_output=True,
                           text=True, timeout=600)
        if r.returncode != 0:
            return "receive failed: " + r.stderr.strip()
        same = sha256(target) == digest
        os.remove(target)
        return None if same else "received bytes differ"


def random_file(path, rng):
    """Sizes around chunk boundaries and a few chunks long, so kills land in every phase."""
    size = rng.choice([rng.randint(1, CHUNK), CHUNK, CHUNK + 1,
                       rng.randint(2 * CHUNK, 6 * CHUNK)])
    benchlib.make_file(path, size)
    return size


def client_kill(tools, work, cycles, rng):
    """Kills the sending process `cycles` times in all."""
    svc = Service(tools.service, work, ["--creates-per-minute", "0"])
    svc.start()
    kills = files = verified = bytes_checked = quota_restarts = 0
    problems = []
    durations = [2.0]
    try:
        while kills < cycles:
            files += 1
            src = os.path.join(work, f"file{files}.bin")
            size = random_file(src, rng)
            digest = sha256(src)
            device = 0
            data = os.path.join(work, f"device{files}-0")  # a device of its own per file
            attempts = 0
            while True:
                attempts += 1
                if attempts > 60:
                    problems.append(f"file {files}: not ready after 60 starts")
                    break
                begin = time.monotonic()
                proc = subprocess.Popen(tools.child_args(data, svc.url, src),
                                        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
                # A moment anywhere in a typical run, start-up and the last part included.
                delay = rng.uniform(0, max(durations) * 1.2)
                try:
                    out, err = proc.communicate(timeout=delay)
                except subprocess.TimeoutExpired:
                    if kills < cycles:
                        proc.send_signal(signal.SIGKILL)
                        proc.communicate()
                        kills += 1
                        continue
                    out, err = proc.communicate(timeout=600)
                if proc.returncode != 0:
                    if "too_many_active" in err:
                        # Kills between the service's answer to create and the local save left
                        # transfers this device can no longer reach, holding its free slots: the
                        # same file goes on from a new device.
                        quota_restarts += 1
                        device += 1
                        data = os.path.join(work, f"device{files}-{device}")
                    else:
                        problems.append(f"file {files}: {err.strip()}")
                    continue
                durations.append(time.monotonic() - begin)  # whole runs only
                durations = durations[-20:]
                trouble = tools.receive_and_compare(out.strip(), digest, work)
                if trouble:
                    problems.append(f"file {files}: {trouble}")
                else:
                    verified += 1
                    bytes_checked += size
                break
            os.remove(src)
            for folder in os.listdir(work):
                if folder.startswith(f"device{files}-"):
                    shutil.rmtree(os.path.join(work, folder), ignore_errors=True)
    finally:
        svc.stop()
    twice = {p: e for p, e in svc.stored_etags().items() if len(e) > 1}
    for p, e in twice.items():
        problems.append(f"{p} stored with {len(e)} different ETags")
    return {"kills": kills, "files": files, "verified": verified, "bytesChecked": bytes_checked,
            "newDeviceAfterOrphans": quota_restarts,
            "partsStored": len(svc.stored_etags()), "partsStoredTwiceDifferently": len(twice),
            "problems": problems}


def service_kill(tools, work, restarts, rng):
    """Kills the service `restarts` times while one sender sends, completes and revokes."""
    svc = Service(tools.service, work, ["--creates-per-minute", "0"])
    svc.start()
    ready, revoked = {}, set()
    checking = threading.Lock()  # the checks after a restart see no revoke half done
    problems = []
    stop = threading.Event()
    sent = {"files": 0, "starts": 0, "bytes": 0}

    def sender():
        n = 0
        while not stop.is_set():
            n += 1
            src = os.path.join(work, f"s{n}.bin")
            size = random_file(src, rng)
            digest = sha256(src)
            data = os.path.join(work, f"sdevice{n}")
            link = None
            while not stop.is_set() and link is None:
                sent["starts"] += 1
                r = subprocess.run(tools.child_args(data, svc.url, src), capture_output=True,
                                   text=True, timeout=900)
                if r.returncode == 0:
                    link = r.stdout.strip()
                else:
                    time.sleep(0.2)  # the service is down: start again, the transfer resumes
            if link is None:
                break
            transfer_id = link.split("/t/")[1].split("#")[0]
            trouble = None
            for _ in range(50):  # the service may be restarting
                trouble = tools.receive_and_compare(link, digest, work)
                if not trouble:
                    break
                time.sleep(0.2)
            if trouble:
                problems.append(f"{transfer_id}: {trouble}")
            with checking:
                ready[transfer_id] = link
            sent["files"] += 1
            sent["bytes"] += size
            if n % 2 == 0:  # every other one is revoked, retried until the service confirms
                # While its revoke runs, a transfer is neither ready nor revoked for the checks.
                with checking:
                    del ready[transfer_id]
                for _ in range(100):
                    r = subprocess.run(tools.child_args(data, svc.url, "--revoke", transfer_id),
                                       capture_output=True, text=True, timeout=120)
                    if r.returncode == 0:
                        with checking:
                            revoked.add(transfer_id)
                        break
                    time.sleep(0.2)
                else:
                    problems.append(f"{transfer_id}: not revoked after 100 tries")
            os.remove(src)

    thread = threading.Thread(target=sender)
    thread.start()
    checks = 0
    try:
        for _ in range(restarts):
            time.sleep(rng.uniform(0.2, 3.0))
            svc.kill()
            svc.start()
            with checking:
                lost = [t for t in ready if svc.status_of(t) != 200]
                back = [t for t in revoked if svc.status_of(t) != 404]
                checks += len(ready) + len(revoked)
            problems += [f"completed transfer {t} lost after a restart" for t in lost]
            problems += [f"revoked transfer {t} came back after a restart" for t in back]
    finally:
        stop.set()
        thread.join()
        svc.stop()
    return {"restarts": restarts, "transfersReady": sent["files"], "senderStarts": sent["starts"],
            "bytesChecked": sent["bytes"], "revoked": len(revoked), "checksAfterRestarts": checks,
            "problems": problems}


def load(tools, work, clients, minutes, rng):
    """`clients` senders at once for `minutes`; each sends a file, receives half of them back and
    revokes every one."""
    svc = Service(tools.service, work)  # the default per-device create rate stays on
    svc.start()
    deadline = time.monotonic() + minutes * 60
    lock = threading.Lock()
    totals = {"created": 0, "received": 0, "revoked": 0, "bytes": 0, "quota": 0}
    problems = []
    samples = []

    def client(k):
        local = random.Random(rng.random())
        data = os.path.join(work, f"client{k}")
        n = 0
        while time.monotonic() < deadline:
            n += 1
            src = os.path.join(work, f"c{k}-{n}.bin")
            size = local.choice([local.randint(1, 1 << 20), local.randint(CHUNK, 3 * CHUNK)])
            benchlib.make_file(src, size)
            r = subprocess.run(tools.child_args(data, svc.url, src), capture_output=True,
                               text=True, timeout=900)
            if r.returncode != 0:
                with lock:
                    if re.search(r"too many|rate|active transfers", r.stderr):
                        totals["quota"] += 1
                    else:
                        problems.append(f"client {k}: {r.stderr.strip()}")
                os.remove(src)
                # A stopped transfer is dropped from this client's list: it starts afresh.
                shutil.rmtree(data, ignore_errors=True)
                time.sleep(1)
                continue
            link = r.stdout.strip()
            with lock:
                totals["created"] += 1
                totals["bytes"] += size
            if n % 2 == 0:
                trouble = tools.receive_and_compare(link, sha256(src), os.path.join(work, f"r{k}"))
                with lock:
                    if trouble:
                        problems.append(f"client {k}: {trouble}")
                    else:
                        totals["received"] += 1
            transfer_id = link.split("/t/")[1].split("#")[0]
            r = subprocess.run(tools.child_args(data, svc.url, "--revoke", transfer_id),
                               capture_output=True, text=True, timeout=120)
            with lock:
                if r.returncode == 0:
                    totals["revoked"] += 1
                else:
                    problems.append(f"client {k}: revoke: {r.stderr.strip()}")
            os.remove(src)

    threads = [threading.Thread(target=client, args=(k,)) for k in range(clients)]
    for t in threads:
        t.start()
    while any(t.is_alive() for t in threads):
        samples.append(rss_kib(svc.proc.pid))
        time.sleep(1)
    for t in threads:
        t.join()
    alive = svc.proc.poll() is None
    svc.stop()
    if not alive:
        problems.append("the service died")
    minute = max(1, int(len(samples) / minutes)) if samples else 1
    return dict(totals, clients=clients, minutes=minutes, problems=problems,
                serviceRssMiB={"first minute": round(max(samples[:minute], default=0) / 1024, 1),
                               "last minute": round(max(samples[-minute:], default=0) / 1024, 1),
                               "peak": round(max(samples, default=0) / 1024, 1)})


def main():
    parser = argparse.ArgumentParser(description="crash and load soak")
    parser.add_argument("--build", default=os.path.join(os.path.dirname(__file__), "..", "..",
                                                        "build"))
    parser.add_argument("--cycles", type=int, default=200)
    parser.add_argument("--restarts", type=int, default=40)
    parser.add_argument("--clients", type=int, default=64)
    parser.add_argument("--minutes", type=float, default=10)
    parser.add_argument("--seed", type=int, default=int(time.time()))
    parser.add_argument("phases", nargs="*", default=["client-kill", "service-kill", "load"])
    args = parser.parse_args()
    tools = Tools(os.path.abspath(args.build))
    rng = random.Random(args.seed)
    results = {"seed": args.seed}
    failed = False
    for phase in args.phases:
        work = tempfile.mkdtemp(prefix=f"ombrel-soak-{phase}-")
        secret_file(work)
        begin = time.monotonic()
        if phase == "client-kill":
            r = client_kill(tools, work, args.cycles, rng)
        elif phase == "service-kill":
            r = service_kill(tools, work, args.restarts, rng)
        elif phase == "load":
            r = load(tools, work, args.clients, args.minutes, rng)
        else:
            sys.exit(f"unknown phase {phase}")
        r["seconds"] = round(time.monotonic() - begin)
        results[phase] = r
        failed = failed or bool(r["problems"])
        print(json.dumps({phase: r}, indent=1), flush=True)
        shutil.rmtree(work, ignore_errors=True)
    sys.exit(1 if failed else 0)


if __name__ == "__main__":
    main()
