#!/usr/bin/env python3
"""One Prometheus scraping many stations, without the stations: a stand-in
server on loopback answers every target with a station's real scrape
(station.prom, 20 data channels), its counters moving on at each scrape.
Prometheus evaluates the shipped rules over them. For each target count the
run prints what Prometheus spends once it has settled: CPU, RSS, head series,
samples per second, scrape durations and the rule groups' evaluation time.

  bench/fleet/scrape_load.py --targets 1000,3000 --interval 10 --seconds 180
  bench/fleet/scrape_load.py --targets 10000 --drop-channels

--drop-channels drops the per-channel series at the scrape (metric_relabel_
configs), as docs/FLEET.md advises for large fleets; --remote-write also sends
every sample to a sink on loopback that counts the bytes. Loopback only; no
root.
"""
import argparse
import asyncio
import json
import multiprocessing
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import urllib.parse
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
RULES = os.path.normpath(os.path.join(HERE, "..", "..", "packaging", "prometheus",
                                      "norreld-alerts.yml"))


# Counters that move on a healthy station; every other series stays put, as
# fault counters do. Kernel drops move on the faulty share of the targets.
MOVING = re.compile(r"norreld_(channel_)?(datagrams|received_bytes|header_packets)_total|"
                    r"norreld_pass_packets_\w+_total|"
                    r'norreld_(distinct_)?files_total\{outcome="(delivered|repaired|kept)"|'
                    r'norreld_control_messages_total\{.*result="accepted"')
FAULTY = re.compile(r"norreld_(channel_)?kernel_dropped_datagrams_total")


def load_sample(path):
    """[(series, value, step, faulty_only)]; comment lines have value None."""
    lines = []
    with open(path) as f:
        for line in f:
            line = line.rstrip("\n")
            if not line or line.startswith("#"):
                lines.append((line, None, 0, False))
                continue
            series, value = line.rsplit(" ", 1)
            moving, faulty = MOVING.match(series), FAULTY.match(series)
            step = sum(map(ord, series)) % 97 + 1 if moving or faulty else 0
            lines.append((series, float(value), step, bool(faulty)))
    return lines


def body_for(lines, count, faulty):
    out = []
    for series, value, step, fault_only in lines:
        if value is None:
            out.append(series)
        elif step and (faulty or not fault_only):
            out.append(f"{series} {value + step * count:.17g}")
        else:
            out.append(f"{series} {value:.17g}")
    return ("\n".join(out) + "\n").encode()


def serve(sock, lines, faulty_every):
    """One worker: HTTP/1.1 with keep-alive, GET /metrics?t=N."""
    counts = {}

    async def handle(reader, writer):
        try:
            while True:
                head = await reader.readuntil(b"\r\n\r\n")
                path = head.split(b" ", 2)[1].decode()
                q = urllib.parse.parse_qs(urllib.parse.urlsplit(path).query)
                t = int(q.get("t", ["0"])[0])
                counts[t] = counts.get(t, 0) + 1
                body = body_for(lines, counts[t], faulty_every and t % faulty_every == 0)
                writer.write(b"HTTP/1.1 200 OK\r\nContent-Type: text/plain; version=0.0.4\r\n"
                             b"Content-Length: %d\r\n\r\n" % len(body) + body)
                await writer.drain()
        except (asyncio.IncompleteReadError, ConnectionError, ValueError, IndexError):
            pass
        finally:
            writer.close()

    async def main():
        server = await asyncio.start_server(handle, sock=sock, backlog=4096)
        async with server:
            await server.serve_forever()

    signal.signal(signal.SIGTERM, lambda *a: sys.exit(0))
    asyncio.run(main())


class WriteSink:
    """Takes Prometheus' remote write requests and counts their bytes."""

    def __init__(self):
        import http.server
        import threading
        sink = self
        self.bytes = 0
        self.lock = threading.Lock()

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def do_POST(self):
                n = int(self.headers.get("Content-Length", "0"))
                self.rfile.read(n)
                with sink.lock:
                    sink.bytes += n
                self.send_response(204)
                self.send_header("Content-Length", "0")
                self.end_headers()

            def log_message(self, *a):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.port = self.server.server_address[1]
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def taken(self):
        with self.lock:
            return self.bytes

    def close(self):
        self.server.shutdown()
        self.server.server_close()


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def get(url, timeout=10):
    with urllib.request.urlopen(url, timeout=timeout) as r:
        return r.read().decode()


def own_metrics(port):
    out = {}
    for line in get(f"http://127.0.0.1:{port}/metrics").splitlines():
        if line.startswith("#"):
            continue
        series, _, value = line.rpartition(" ")
        out[series] = float(value)
    return out


def query(port, expr):
    r = json.loads(get(f"http://127.0.0.1:{port}/api/v1/query?query=" + urllib.parse.quote(expr)))
    return [float(x["value"][1]) for x in r["data"]["result"]]


def one_run(a, targets, lines, workers):
    run = tempfile.mkdtemp(prefix="norrel-scrape-", dir=a.dir)
    srv_port, prom_port = free_port(), free_port()
    socks, procs = [], []
    sink = None
    try:
        for _ in range(workers):
            s = socket.socket()
            s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEPORT, 1)
            s.bind(("127.0.0.1", srv_port))
            s.listen(4096)
            socks.append(s)
        ctx = multiprocessing.get_context("fork")
        for s in socks:
            p = ctx.Process(target=serve, args=(s, lines, a.faulty_every), daemon=True)
            p.start()
            procs.append(p)
        with open(os.path.join(run, "targets.json"), "w") as f:
            json.dump([{"targets": [f"127.0.0.1:{srv_port}"],
                        "labels": {"instance": f"st{t:05d}", "__param_t": str(t)}}
                       for t in range(targets)], f)
        drop = ("    metric_relabel_configs:\n      - source_labels: [__name__]\n"
                "        regex: norreld_channel_.*\n        action: drop\n"
                if a.drop_channels else "")
        if a.remote_write:
            sink = WriteSink()
        remote = (f"remote_write:\n  - url: http://127.0.0.1:{sink.port}/write\n" if sink else "")
        with open(os.path.join(run, "prometheus.yml"), "w") as f:
            f.write(f"global:\n  scrape_interval: {a.interval}s\n  scrape_timeout: "
                    f"{min(10, a.interval)}s\n  evaluation_interval: {a.eval_interval}s\n"
                    f"rule_files:\n  - {RULES}\n{remote}scrape_configs:\n  - job_name: norreld\n"
                    f"    file_sd_configs:\n      - files: ['{run}/targets.json']\n" + drop)
        log = open(os.path.join(run, "prometheus.log"), "w")
        prom = subprocess.Popen([
            "prometheus", "--config.file=" + os.path.join(run, "prometheus.yml"),
            "--storage.tsdb.path=" + os.path.join(run, "data"),
            f"--web.listen-address=127.0.0.1:{prom_port}", "--log.level=warn"],
            stdout=log, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL,
            start_new_session=True)
        procs.append(prom)
        try:
            deadline = time.monotonic() + 60
            while time.monotonic() < deadline:
                try:
                    get(f"http://127.0.0.1:{prom_port}/-/ready", 2)
                    break
                except OSError:
                    time.sleep(0.5)
            # Settle: every target scraped a few times, the head series made.
            time.sleep(a.settle)
            m0, t0 = own_metrics(prom_port), time.monotonic()
            w0 = sink.taken() if sink else 0
            time.sleep(a.seconds)
            m1, t1 = own_metrics(prom_port), time.monotonic()
            w1 = sink.taken() if sink else 0
            dt = t1 - t0
            cpu = (m1["process_cpu_seconds_total"] - m0["process_cpu_seconds_total"]) / dt
            app = "prometheus_tsdb_head_samples_appended_total"
            samples = sum(v for k, v in m1.items() if k.startswith(app)) - \
                sum(v for k, v in m0.items() if k.startswith(app))
            up = query(prom_port, 'count(up{job="norreld"} == 1)')
            dur = query(prom_port, 'avg(scrape_duration_seconds{job="norreld"})')
            dmax = query(prom_port, 'max(scrape_duration_seconds{job="norreld"})')
            rules = {k: v for k, v in m1.items()
                     if k.startswith("prometheus_rule_group_last_duration_seconds")}
            missed = sum(v for k, v in m1.items()
                         if k.startswith("prometheus_rule_group_iterations_missed_total"))
            gaps = [v for k, v in m1.items()
                    if k.startswith("prometheus_target_interval_length_seconds{")
                    and 'quantile="0.99"' in k]
            api = json.loads(get(f"http://127.0.0.1:{prom_port}/api/v1/rules"))
            slow = sorted(((r["evaluationTime"], r["name"]) for g in api["data"]["groups"]
                           for r in g["rules"]), reverse=True)[:3]
            firing = query(prom_port, 'count(ALERTS{alertstate="firing"})')
            return {
                "written": (w1 - w0) / dt,
                "firing": int(firing[0]) if firing else 0,
                "slow": slow,
                "targets": targets, "up": int(up[0]) if up else 0,
                "series": m1.get("prometheus_tsdb_head_series", 0),
                "rss": m1.get("process_resident_memory_bytes", 0), "cpu": cpu,
                "samples_per_s": samples / dt, "scrape_avg": dur[0] if dur else 0,
                "scrape_max": dmax[0] if dmax else 0,
                "interval_p99": gaps[0] if gaps else 0,
                "rules": sum(rules.values()), "missed": missed,
                "groups": {re.search(r'rule_group="[^"]*;([^"]*)"', k).group(1): v
                           for k, v in rules.items()},
            }
        finally:
            for p in procs:
                if isinstance(p, subprocess.Popen):
                    os.killpg(p.pid, signal.SIGTERM)
                    try:
                        p.wait(30)
                    except subprocess.TimeoutExpired:
                        os.killpg(p.pid, signal.SIGKILL)
                        p.wait()
            log.close()
    finally:
        for p in procs:
            if isinstance(p, multiprocessing.process.BaseProcess) and p.is_alive():
                p.terminate()
                p.join(10)
        for s in socks:
            s.close()
        if sink:
            sink.close()
        shutil.rmtree(run, ignore_errors=True)


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--targets", default="1000", help="comma-separated target counts")
    ap.add_argument("--interval", type=int, default=10, help="scrape interval, s")
    ap.add_argument("--eval-interval", type=int, default=60, help="rule evaluation interval, s")
    ap.add_argument("--seconds", type=int, default=120, help="measured span, after settling")
    ap.add_argument("--settle", type=int, default=60, help="seconds before measuring")
    ap.add_argument("--sample", default=os.path.join(HERE, "station.prom"))
    ap.add_argument("--drop-channels", action="store_true")
    ap.add_argument("--workers", type=int, default=4, help="stand-in server processes")
    ap.add_argument("--faulty-every", type=int, default=100,
                    help="every N-th target drops datagrams (0: none)")
    ap.add_argument("--remote-write", action="store_true",
                    help="also send everything to a sink on loopback that counts the bytes")
    ap.add_argument("--dir", default="/var/tmp")
    a = ap.parse_args()
    if shutil.which("prometheus") is None:
        sys.exit("prometheus is not installed (Debian package prometheus)")
    lines = load_sample(a.sample)
    per = sum(1 for x in lines if x[1] is not None and
              not (a.drop_channels and x[0].startswith("norreld_channel_")))
    size = len(body_for(lines, 0, False))
    print(f"sample: {size} bytes, {per} series kept per target (+5 per target from Prometheus); "
          f"scrapes every {a.interval} s, rules every {a.eval_interval} s")
    print(f"{'targets':>8} {'up':>6} {'head series':>11} {'samples/s':>9} {'CPU cores':>9} "
          f"{'RSS MiB':>8} {'scrape avg ms':>13} {'max ms':>7} {'p99 gap s':>9} {'rules ms':>8} "
          f"{'missed':>6} {'alerts':>6}")
    for t in (int(x) for x in a.targets.split(",")):
        r = one_run(a, t, lines, a.workers)
        print(f"{r['targets']:8d} {r['up']:6d} {r['series']:11.0f} {r['samples_per_s']:9.0f} "
              f"{r['cpu']:9.2f} {r['rss'] / 2**20:8.0f} {1000 * r['scrape_avg']:13.1f} "
              f"{1000 * r['scrape_max']:7.0f} {r['interval_p99']:9.2f} {1000 * r['rules']:8.1f} "
              f"{r['missed']:6.0f} {r['firing']:6d}", flush=True)
        if a.remote_write:
            print(f"         remote write: {r['written'] / 1e3:.0f} kB/s, "
                  f"{r['written'] / max(1, r['samples_per_s']):.2f} bytes per sample")
        print("         rule groups: " + ", ".join(f"{g} {1000 * v:.1f} ms"
                                                  for g, v in sorted(r["groups"].items())) +
              "; slowest rules: " + ", ".join(f"{n} {1000 * t:.1f} ms" for t, n in r["slow"]))
    return 0


if __name__ == "__main__":
    sys.exit(main())
