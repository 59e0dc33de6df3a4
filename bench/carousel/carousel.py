#!/usr/bin/env python3
"""A carousel of many files on ONE data channel, received by many stations that
each lose their own share of the datagrams: norreld -nogui -nowebs in one
namespace per station on a bridge (tests/e2e/bridge.py), norrel-send sending
the files with FEC files, the later passes continuing the earlier ones
(rcv_flags 1, then 3). Prints, per number of passes and per loss band, the
files delivered byte-identical against the binomial expectation
(expectation.py), the files delivered wrong, and what was left in TempDir of a
delivered file. Needs root (network namespaces) and nft.

Each number of passes is a run of its own from fresh stations, so that "after
pass 2" means what two passes in a row leave, with no pause between them.

  bench/carousel/carousel.py --build build/release                  # 10 stations, 1-3 passes
  bench/carousel/carousel.py --build build/release --order descending --runs 3
"""
import argparse
import hashlib
import math
import os
import random
import re
import shutil
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.dont_write_bytecode = True  # keep the source tree clean
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "e2e"))
sys.path.insert(0, HERE)
import bridge  # noqa: E402
import expectation  # noqa: E402
import netns  # noqa: E402
import station as stn  # noqa: E402

GROUP, PORT = "239.1.1.1", 5001
FDIR = "car/"
SILENCE = 6  # MCLeaveTimeout
KB, MB = 1024, 1024 * 1024


def file_sizes(count, smallest, largest):
    """count sizes from smallest to largest, evenly on a log scale."""
    if count == 1:
        return [largest]
    return [round(smallest * (largest / smallest) ** (i / (count - 1))) for i in range(count)]


def station_losses(count, highest):
    """count losses from 0 to highest, evenly."""
    if count == 1:
        return [highest]
    return [highest * i / (count - 1) for i in range(count)]


class Carousel:
    """The files, their order and the sender's options."""

    def __init__(self, sizes, order, rate_pps, fec="64:80", header_repeat=3, seed=1,
                 save_mode=3, sender_extra=None):
        self.sizes = list(sizes)
        self.fec = fec
        self.k, self.n = (int(x) for x in fec.split(":"))
        self.header_repeat = header_repeat
        self.rate_pps = rate_pps
        self.save_mode = save_mode
        self.sender_extra = dict(sender_extra or {})
        self.names = ["c%02d_%d.bin" % (i, s) for i, s in enumerate(self.sizes)]
        order_index = list(range(len(self.sizes)))
        if order == "descending":
            order_index.reverse()
        elif order == "shuffled":
            random.Random(seed).shuffle(order_index)
        self.order = order_index
        self.seed = seed
        self.digests = {}

    def make(self, folder):
        """Writes the files into folder; returns their paths in sending order."""
        paths = {}
        for i, (name, size) in enumerate(zip(self.names, self.sizes)):
            data = random.Random(self.seed * 1000 + i).randbytes(size)
            p = os.path.join(folder, name)
            with open(p, "wb") as f:
                f.write(data)
            self.digests[name] = hashlib.sha256(data).hexdigest()
            paths[i] = p
        return [paths[i] for i in self.order]

    def send(self, sender, paths, passes):
        opts = dict(group=GROUP, port=PORT, announce=True, announce_wait_ms=400, repeat=3,
                    save_mode=self.save_mode, fdir=FDIR, fec=self.fec, rcv_flags=1,
                    passes=passes, header_repeat=self.header_repeat, rate_pps=self.rate_pps)
        opts.update(self.sender_extra)
        t0 = time.monotonic()
        sender.send("file", *paths, timeout=600, **opts)
        return time.monotonic() - t0


def digest_of(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        for chunk in iter(lambda: f.read(1 << 20), b""):
            h.update(chunk)
    return h.hexdigest()


def temp_ids_of_delivered(st, car, delivered):
    """TempDir files that belong to a delivered file."""
    ids = {}
    for i, name in enumerate(car.names):
        base = 2 + 2 * car.order.index(i)
        ids[base] = ids[base + 1] = name
    left = []
    for f in os.listdir(st.path("tmp")):
        m = re.match(r"norrel_(\d+)_\d+\.NORREL", f)
        if m and ids.get(int(m.group(1))) in delivered:
            left.append(f)
    return left


def settle(stations, timeout):
    """Waits until every station has left the data channel (its records have
    all ended) and nothing has changed in their folders for a while (repairs
    done)."""
    deadline = time.monotonic() + timeout
    time.sleep(SILENCE)
    while time.monotonic() < deadline and any(GROUP in st.groups_joined() for st in stations):
        time.sleep(0.5)
    last, calm_since = None, time.monotonic()
    while time.monotonic() < deadline:
        now = []
        for st in stations:
            for d in ("home", "tmp"):
                for root, _, files in os.walk(st.path(d)):
                    for f in files:
                        try:
                            now.append((root, f, os.path.getsize(os.path.join(root, f))))
                        except OSError:
                            pass
        now.sort()
        if now != last:
            last, calm_since = now, time.monotonic()
        elif time.monotonic() - calm_since >= 2.0:
            return
        time.sleep(0.5)


def log_counts(st):
    """Counts of lines that tell of slots and skipped passes."""
    out = {"ignored_no_slot": 0, "slot_reclaimed": 0, "new_pass": 0, "skipped": 0,
           "kernel_drops": 0}
    for m in st.messages():
        if "slots receiving" in m:
            out["ignored_no_slot"] += 1
        elif "slot given to" in m:
            out["slot_reclaimed"] += 1
        elif "a new pass begins" in m:
            out["new_pass"] += 1
        elif "skip continued pass" in m:
            out["skipped"] += 1
        elif "dropped by the kernel" in m:
            out["kernel_drops"] += 1
    return out


def metrics_of(st):
    """The station's last norreld.prom, as {series: value}."""
    p = st.path("log", "norreld.prom")
    out = {}
    if os.path.exists(p):
        for line in open(p):
            if line.startswith("#") or " " not in line:
                continue
            k, v = line.rsplit(" ", 1)
            try:
                out[k] = float(v)
            except ValueError:
                pass
    return out


def run_once(a, br, car, passes, build):
    """One run from fresh stations; per station: delivered, wrong, left, counts."""
    stations = []
    sender = None
    try:
        for v in br.views:
            conf = {"ListenIP": v.addr}
            conf.update(a.conf)
            st = stn.Station(v, build, conf=conf)
            st.start()
            stations.append(st)
        sender = stn.Station(br.views[0], build, receiver=False)
        paths = car.make(sender.path("src"))
        br.reset_counts()
        took = car.send(sender, paths, passes)
        settle(stations, timeout=SILENCE + 120)
        if a.metrics_wait:
            time.sleep(a.metrics_wait)  # the status files are written every 10 s
        result = []
        for st, v in zip(stations, br.views):
            delivered, wrong = set(), set()
            for name in car.names:
                p = st.path("home", "car", name)
                if os.path.exists(p):
                    (delivered if digest_of(p) == car.digests[name] else wrong).add(name)
            seen, lost = br.counts(v)
            result.append({
                "delivered": delivered, "wrong": wrong,
                "left": temp_ids_of_delivered(st, car, delivered),
                "temp": sorted(os.listdir(st.path("tmp"))),
                "seen": seen, "lost": lost, "log": log_counts(st), "metrics": metrics_of(st),
                "root": st.root,
            })
            if a.keep:
                st.keep = True
        return result, took
    finally:
        for st in stations + ([sender] if sender else []):
            st.close()


def band_of(p, width):
    """The band (lo, hi] that p falls in; 0 is in the first."""
    i = max(0, math.ceil(p / width - 1e-9) - 1)
    return i * width, (i + 1) * width


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawTextHelpFormatter)
    ap.add_argument("--build", default="build/release")
    ap.add_argument("--stations", type=int, default=10)
    ap.add_argument("--loss-max", type=float, default=0.20, help="loss of the last station")
    ap.add_argument("--losses", help="comma-separated losses, one per station (overrides)")
    ap.add_argument("--files", type=int, default=10)
    ap.add_argument("--smallest", type=int, default=10 * KB)
    ap.add_argument("--largest", type=int, default=5 * MB)
    ap.add_argument("--sizes", help="comma-separated file sizes (overrides the three above)")
    ap.add_argument("--order", choices=("ascending", "descending", "shuffled"),
                    default="ascending", help="sending order of the files by size")
    ap.add_argument("--passes", default="1,2,3", help="numbers of passes, each a run of its own")
    ap.add_argument("--runs", type=int, default=1, help="repetitions of each number of passes")
    ap.add_argument("--rate-pps", type=int, default=4000)
    ap.add_argument("--fec", default="64:80")
    ap.add_argument("--header-repeat", type=int, default=3)
    ap.add_argument("--sender-order", default=None,
                    help="norrel-send --order (data-fec, fec-data, interleave)")
    ap.add_argument("--together", action="store_true", help="norrel-send --together")
    ap.add_argument("--header-every", type=int, help="norrel-send --header-every")
    ap.add_argument("--band", type=float, default=0.05, help="width of a loss band")
    ap.add_argument("--conf", action="append", default=[], help="KEY=VALUE for norreld.conf")
    ap.add_argument("--metrics-wait", type=float, default=0,
                    help="seconds to wait for the status files before reading them")
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--verbose", action="store_true", help="a line per station and run")
    ap.add_argument("--keep", action="store_true", help="keep the stations' folders")
    a = ap.parse_args()
    if os.geteuid() != 0:
        print("needs root for network namespaces")
        return 2
    build = os.path.abspath(a.build)
    for b in ("norreld", "norrel-send"):
        if not os.path.exists(os.path.join(build, "bin", b)):
            print(f"{b} is not built in {build}")
            return 2
    a.conf = dict(kv.split("=", 1) for kv in a.conf)
    # The stations' folders go below a folder of this run's own.
    work = tempfile.mkdtemp(prefix="norrel-carousel-")
    tempfile.tempdir = work
    try:
        return run_all(a, build)
    finally:
        tempfile.tempdir = None
        if a.keep:
            print("stations left in " + work)
        else:
            shutil.rmtree(work, ignore_errors=True)


def run_all(a, build):
    losses = ([float(x) for x in a.losses.split(",")] if a.losses
              else station_losses(a.stations, a.loss_max))
    a.stations = len(losses)
    pass_counts = [int(x) for x in a.passes.split(",")]
    extra = {}
    if a.sender_order:
        extra["order"] = a.sender_order
    if a.together:
        extra["together"] = True
    if a.header_every:
        extra["header_every"] = a.header_every
    sizes = ([int(x) for x in a.sizes.split(",")] if a.sizes
             else file_sizes(a.files, a.smallest, a.largest))
    a.files = len(sizes)
    car = Carousel(sizes, a.order, a.rate_pps, a.fec,
                   a.header_repeat, a.seed, sender_extra=extra)
    k, n = car.k, car.n
    print("carousel: %d stations, losses %s; %d files %s, sent %s; FEC %s, %d pps, "
          "header repeat %d" % (a.stations, ",".join("%.3f" % p for p in losses), a.files,
                                ",".join(str(s) for s in car.sizes), a.order, a.fec, a.rate_pps,
                                a.header_repeat))
    rows = {}  # passes -> list of per-station dicts, summed over runs
    with bridge.Bridge(a.stations, losses) as br:
        for t in pass_counts:
            for r in range(a.runs):
                res, took = run_once(a, br, car, t, build)
                rows.setdefault(t, []).append(res)
                obs = sum(len(s["delivered"]) for s in res)
                print("  %d pass%s, run %d: %d of %d delivered, sent in %.1f s" % (
                    t, "" if t == 1 else "es", r + 1, obs, a.stations * a.files, took),
                    flush=True)
                if a.verbose:
                    for i, s in enumerate(res):
                        measured = s["lost"] / s["seen"] if s["seen"] else 0
                        print("    station %d loss %.3f (measured %.3f of %d): %d delivered, %d "
                              "wrong, %d left of delivered, %d in TempDir, log %s" % (
                                  i, losses[i], measured, s["seen"], len(s["delivered"]),
                                  len(s["wrong"]), len(s["left"]), len(s["temp"]), s["log"]))
                        if s["metrics"]:
                            keys = [m for m in s["metrics"] if m.startswith((
                                "norreld_distinct_files_total", "norreld_files_waiting",
                                "norreld_headers_ignored_total", "norreld_passes_skipped_total",
                                "norreld_files_today"))]
                            print("      " + ", ".join("%s %g" % (m, s["metrics"][m])
                                                         for m in sorted(keys)))

    def expected(p, t):
        return expectation.expected_files(car.sizes, p, t, k=k, n=n, repeat=a.header_repeat)

    runs = a.runs
    for t in pass_counts:
        sums = {}
        for res in rows[t]:
            for st in res:
                for key, v in st["log"].items():
                    sums[key] = sums.get(key, 0) + v
        print("%d pass%s, log lines over %d run%s: %s" % (
            t, "" if t == 1 else "es", runs, "" if runs == 1 else "s",
            ", ".join("%s %d" % kv for kv in sorted(sums.items()))))
    total_files = a.stations * a.files
    print()
    print("| | " + " | ".join("pass %d" % t for t in pass_counts) + " |")
    print("|---|" + "---|" * len(pass_counts))
    obs = {t: sum(len(s["delivered"]) for res in rows[t] for s in res) / runs for t in pass_counts}
    exp = {t: sum(expected(p, t) for p in losses) for t in pass_counts}
    print("| observed | " + " | ".join("%.1f" % obs[t] for t in pass_counts) +
          " of %d |" % total_files)
    print("| expected | " + " | ".join("%.1f" % exp[t] for t in pass_counts) + " |")
    print("| observed/expected | " + " | ".join(
        "%.1f%%" % (100 * obs[t] / exp[t] if exp[t] else 0) for t in pass_counts) + " |")
    wrong = {t: sum(len(s["wrong"]) for res in rows[t] for s in res) for t in pass_counts}
    left = {t: sum(len(s["left"]) for res in rows[t] for s in res) for t in pass_counts}
    print("| wrong | " + " | ".join(str(wrong[t]) for t in pass_counts) + " |")
    print("| TempDir files of delivered files | " + " | ".join(str(left[t]) for t in pass_counts)
          + " |")
    print()
    bands = sorted({band_of(p, a.band) for p in losses})
    print("| loss band | stations | " + " | ".join("pass %d obs/exp" % t for t in pass_counts) + " |")
    print("|---|---|" + "---|" * len(pass_counts))
    for lo, hi in bands:
        idx = [i for i, p in enumerate(losses) if band_of(p, a.band) == (lo, hi)]
        cells = []
        for t in pass_counts:
            o = sum(len(res[i]["delivered"]) for res in rows[t] for i in idx) / runs
            e = sum(expected(losses[i], t) for i in idx)
            cells.append("%.1f / %.1f" % (o, e))
        print("| %.0f-%.0f%% | %d | %s |" % (100 * lo, 100 * hi, len(idx), " | ".join(cells)))
    return 0


if __name__ == "__main__":
    sys.exit(main())
