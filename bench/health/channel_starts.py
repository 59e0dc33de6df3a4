#!/usr/bin/env python3
"""Memory of the health counters under random transmission starts: norreld in
a network namespace receives N starts for random channels (and a small file
on a few of them), then the script prints its peak RSS (VmHWM) before and
after, the channel series that /metrics carries, and promtool's verdict on
the scrape. Needs root.

  bench/health/channel_starts.py --build build/release --starts 1000
"""
import argparse
import os
import random
import secrets
import shutil
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.dont_write_bytecode = True  # keep the source tree clean
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "e2e"))
import netns  # noqa: E402

WEB_PORT = 8080


def vm_hwm_kb(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    return 0


def norreld_pid(launcher):
    """The norreld below `ip netns exec` (which execs, so usually the same pid)."""
    for _ in range(50):
        try:
            with open(f"/proc/{launcher.pid}/comm") as f:
                if f.read().strip() == "norreld":
                    return launcher.pid
        except FileNotFoundError:
            return None
        time.sleep(0.1)
    return launcher.pid


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawTextHelpFormatter)
    ap.add_argument("--build", default="build/release")
    ap.add_argument("--starts", type=int, default=1000)
    ap.add_argument("--files", type=int, default=20, help="starts that also get a small file")
    ap.add_argument("--rate", type=float, default=50,
                    help="starts per second (a silent receiver stays 6 s: 50/s keeps ~300 alive)")
    ap.add_argument("--ns-prefix", default="nrl", help="first word of the namespace names")
    ap.add_argument("--time-limit", type=int, default=600, help="seconds for the whole run")
    a = ap.parse_args()
    if os.geteuid() != 0:
        print("needs root for network namespaces")
        return 2
    deadline = time.monotonic() + a.time_limit
    rng = random.Random(1)
    pair = netns.NsPair("health")
    token = secrets.token_hex(3)
    pair.sender = f"{a.ns_prefix}-hs-{token}"
    pair.receiver = f"{a.ns_prefix}-hr-{token}"
    work = f"/dev/shm/norrel-health-{token}"
    with pair:
        try:
            for d in ("log", "tmp", "home", "fec"):
                os.makedirs(os.path.join(work, d))
            binary = os.path.join(work, "norreld")
            shutil.copy2(os.path.join(a.build, "bin", "norreld"), binary)
            shutil.copytree(os.path.join(a.build, "bin", "web"), os.path.join(work, "web"))
            with open(os.path.join(work, "norreld.conf"), "w") as f:
                f.write("[NORRELD]\nListenIP=%s\nTrustedSenders=%s\nWebServerActivate=1\n"
                        "WebServerPort=%d\nMaxWorkers=512\n"
                        "MaxWorkersPerSender=512\nLogDir=%s/log/\nTempDir=%s/tmp/\n"
                        "HomeDir=%s/home/\nFecDir=%s/fec/\n" %
                        (netns.RECEIVER_ADDR, netns.SENDER_ADDR, WEB_PORT, work, work, work, work))
            src = os.path.join(work, "small.bin")
            with open(src, "wb") as f:
                f.write(os.urandom(20000))
            p = pair.spawn(pair.receiver, [binary, "-nogui"], cwd=work, stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL, stdin=subprocess.DEVNULL)
            pid = norreld_pid(p)
            t = time.monotonic() + 10
            while "239.0.4.17" not in subprocess.run(
                    ["ip", "-n", pair.receiver, "maddr", "show", "dev", pair.veth_r],
                    capture_output=True, text=True).stdout:
                if time.monotonic() > t or p.poll() is not None:
                    print("norreld does not listen on the control channel")
                    return 1
                time.sleep(0.1)
            time.sleep(0.5)
            before = vm_hwm_kb(pid)
            sender = os.path.join(a.build, "bin", "norrel-send")
            channels = set()
            while len(channels) < a.starts:
                channels.add((f"239.{rng.randrange(10, 250)}.{rng.randrange(256)}."
                              f"{rng.randrange(1, 255)}", rng.randrange(1024, 65535)))
            channels = sorted(channels, key=lambda c: rng.random())
            done = 0
            due = time.monotonic()
            for i, (group, port) in enumerate(channels):
                if time.monotonic() > deadline:
                    break
                # Paced without catching up, so a slow start is never followed by a burst.
                due = max(due, time.monotonic()) + 1 / a.rate
                if due - 1 / a.rate > time.monotonic():
                    time.sleep(due - 1 / a.rate - time.monotonic())
                base = [sender, "--iface", netns.SENDER_ADDR, "--group", group, "--port", str(port)]
                if i < a.files:
                    argv = [sender, "file", *base[1:], "--announce", "--announce-wait-ms", "300",
                            "--id", str(2 + 2 * i), "--fname", f"f{i}.bin", src]
                else:
                    argv = [sender, "start", *base[1:]]
                pair.run(pair.sender, argv, timeout=30)
                done += 1
            time.sleep(8)  # the last receivers fall silent and end
            after = vm_hwm_kb(pid)
            scrape = pair.run(pair.receiver, ["curl", "-s", "--max-time", "10",
                                              f"http://127.0.0.1:{WEB_PORT}/metrics"]).stdout
            series = [line for line in scrape.splitlines()
                      if line.startswith("norreld_channel_datagrams_total{")]
            other = sum('channel="other"' in line for line in series)
            check = subprocess.run(["promtool", "check", "metrics"], input=scrape,
                                   capture_output=True, text=True)
            pair.stop(p)
            print(f"starts sent                 {done} ({min(done, a.files)} with a file)")
            print(f"VmHWM before the starts     {before / 1024:.1f} MiB")
            print(f"VmHWM after the starts      {after / 1024:.1f} MiB")
            print(f"channel series in /metrics  {len(series)} ({other} of them \"other\")")
            print(f"/metrics size               {len(scrape)} bytes")
            verdict = (check.stdout + check.stderr).strip() or "no findings"
            print(f"promtool check metrics      exit {check.returncode}: {verdict}")
            refusals = {}
            for name in os.listdir(os.path.join(work, "log")):
                if name.endswith(".log"):
                    with open(os.path.join(work, "log", name), errors="replace") as f:
                        for text in f:
                            if "refused" in text:
                                key = text.split("]: ", 1)[-1].split(" from ")[0]
                                refusals.setdefault(key, text.split("]: ", 1)[-1].strip())
            for text in refusals.values():
                print(f"refusal logged              {text}")
            for line in scrape.splitlines():
                if line.startswith(("norreld_files_total{", "norreld_pass_packets_",
                                    "norreld_control_messages_total{type=\"start\"")) and \
                        not line.endswith(" 0"):
                    print("  " + line)
            return 0
        finally:
            shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
