#!/usr/bin/env python3
"""Station health seen from outside: a real norreld and norrel-send in the e2e
namespaces, read through GET /metrics, /status.json, the status files and the
ledger in LogDir, promtool, a real Prometheus and a real browser. Run one
case: health.py --build BUILD_DIR CASE. Exit 77 = skipped (no root, or a tool
that scripts/packages.sh installs is missing).

Cases:
  repaired             5 data packets dropped on purpose and rebuilt from the
                       FEC file: 5 lost, 5 rebuilt and the datagrams and bytes
                       norrel-send sent, in every view; one "repaired" line
                       in the ledger.
  deleted_save_mode_0  save mode 0: a whole file is delivered, one with holes
                       deleted, with its reason in status.json and the ledger.
  ledger_after_restart the ledger keeps its lines across a restart.
  kernel_drops         the smallest RcvBufSize fed a burst while norreld is
                       stopped: the kernel's drops in /metrics and in the
                       pass's log line, equal to what was sent less what was
                       counted; the channel's alarm.
  promtool             promtool check metrics finds nothing in a real scrape
                       nor in LogDir/norreld.prom.
  prometheus           a real Prometheus on the namespace's loopback scrapes
                       /metrics; its query API gives the same counter value.
  forbidden            the status pages answer StatusAllowFrom only, 403
                       naming the key for the others; the rest of the web
                       root is served to all.
  browser              headless Chromium renders /status.htm while a file is
                       received: the channel row, the reception, then the
                       file's outcome; a name made of markup shown as text.
                       With NORREL_SCREENSHOT=1 its
                       screenshot is saved to docs/norreld-status-live.png.

Every case ends with the reliability checks of rel.py (still up, threads and
memory bounded, a clean file delivered). HTTP clients run in the namespace
they need through this same script (--client)."""
import argparse
import csv
import html
import http.client
import json
import os
import re
import shutil
import signal
import socket
import struct
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "e2e"))
import netns  # noqa: E402
import rel  # noqa: E402
import relkit as rk  # noqa: E402
import station as stn  # noqa: E402

PORT = 8080
PROM_PORT = 9090
SILENCE = rel.SILENCE
STATUS_FILE_EVERY = 10  # seconds between rewrites of LogDir/norreld.prom
# Each case ends within this, its checks at the end included; the longer
# send for the picture in docs/ gets more.
CASE_SECONDS = 100 if os.environ.get("NORREL_SCREENSHOT") == "1" else 60
SCREENSHOT = os.path.join(HERE, "..", "..", "docs", "norreld-status-live.png")
LEDGER_COLUMNS = ["time", "channel", "sender", "id", "name", "destination", "size", "outcome",
                  "reason", "lost", "rebuilt", "pass"]
CASES = {}
check = rel.check


def case(fn=None, *, conf=None, tools=()):
    def wrap(f):
        f.conf = dict(rel.BASE_CONF, **(conf or {}))
        f.tools = tools
        CASES[f.__name__] = f
        return f
    return wrap(fn) if fn else wrap


# ---- HTTP (the client side runs inside a namespace) -------------------------------

def client_get(a):
    conn = http.client.HTTPConnection(a.host, a.port, timeout=a.timeout,
                                      source_address=(a.source, 0) if a.source else None)
    try:
        conn.request("GET", a.path)
        r = conn.getresponse()
        out = {"status": r.status, "body": r.read().decode("utf-8", "replace"),
               "type": r.getheader("Content-Type", "")}
    except OSError as e:
        out = {"status": 0, "body": str(e), "type": ""}
    finally:
        conn.close()
    print(json.dumps(out))
    return 0


def fetch(st, path, ns=None, host="127.0.0.1", source=None, port=PORT, timeout=10):
    """GET from inside a namespace (the receiver's loopback by default);
    returns (status, body, content type)."""
    argv = ["python3", os.path.abspath(__file__), "--client", "--host", host, "--port",
            str(port), "--path", path, "--timeout", str(timeout)]
    if source:
        argv += ["--source", source]
    r = st.pair.run(ns or st.pair.receiver, argv, timeout=timeout + 30)
    if r.returncode != 0:
        raise AssertionError(f"HTTP client failed: {r.stderr}")
    out = json.loads(r.stdout)
    return out["status"], out["body"], out["type"]


def parse_metrics(text):
    """{(name, ((label, value), ...)): value} of a text exposition."""
    samples = {}
    for line in text.splitlines():
        if not line or line.startswith("#"):
            continue
        m = re.fullmatch(r'([A-Za-z_:][A-Za-z0-9_:]*)(?:\{(.*)\})? (\S+)', line)
        check(m, f"not a sample line: {line!r}")
        labels = tuple(sorted(re.findall(r'([A-Za-z_][A-Za-z0-9_]*)="((?:[^"\\]|\\.)*)"',
                                         m.group(2) or "")))
        samples[(m.group(1), labels)] = float(m.group(3))
    return samples


def metric(samples, name, **labels):
    return samples.get((name, tuple(sorted(labels.items()))))


def scrape(st):
    status, body, ctype = fetch(st, "/metrics")
    check(status == 200, f"/metrics answered {status}: {body[:300]}")
    return body, ctype


def metrics(st):
    return parse_metrics(scrape(st)[0])


def status_json(st):
    status, body, _ = fetch(st, "/status.json")
    check(status == 200, f"/status.json answered {status}: {body[:300]}")
    return json.loads(body)


def status_files(st):
    """LogDir/norreld.prom parsed and LogDir/status.json, or None while
    either is not written yet."""
    try:
        with open(st.path("log", "norreld.prom")) as f:
            prom = parse_metrics(f.read())
        with open(st.path("log", "status.json")) as f:
            js = json.load(f)
    except (OSError, ValueError):
        return None
    return prom, js


def ledger_rows(st):
    rows = []
    for name in sorted(os.listdir(st.path("log"))):
        if not re.fullmatch(r"ledger_[0-6]\.csv", name):
            continue
        with open(st.path("log", name), newline="") as f:
            table = list(csv.reader(f))
        check(table and table[0] == LEDGER_COLUMNS, f"{name} starts with {table[:1]}")
        rows += [dict(zip(LEDGER_COLUMNS, r)) for r in table[1:]]
    return rows


# ---- comparing figures --------------------------------------------------------------

def metric_mismatches(samples, want):
    """want: (name, labels, value); the differences as text."""
    out = []
    for name, labels, value in want:
        got = metric(samples, name, **labels)
        if got != value:
            out.append(f"{name}{labels or ''} = {got}, want {value}")
    return out


def json_at(doc, path):
    for k in path:
        if isinstance(doc, dict):
            doc = doc.get(k)
        else:
            return None
    return doc


def json_mismatches(doc, want):
    """want: (path tuple, value)."""
    return [f"{'.'.join(p)} = {json_at(doc, p)!r}, want {v!r}" for p, v in want
            if json_at(doc, p) != v]


def wait_for_views(st, what, want_metrics, want_json, timeout=8):
    """Waits until /metrics and /status.json show the figures; fails with
    the differences."""
    diff = []

    def ok():
        nonlocal diff
        diff = (metric_mismatches(metrics(st), want_metrics) +
                json_mismatches(status_json(st), want_json))
        return not diff

    check(rk.wait_until(ok, timeout, step=0.5), f"{what}:\n  " + "\n  ".join(diff))


def wait_for_status_files(st, want_metrics, want_json):
    diff = ["not written"]

    def ok():
        nonlocal diff
        got = status_files(st)
        if got is None:
            return False
        diff = metric_mismatches(got[0], want_metrics) + json_mismatches(got[1], want_json)
        return not diff

    check(rk.wait_until(ok, STATUS_FILE_EVERY + 5, step=0.5),
          "LogDir/norreld.prom and status.json:\n  " + "\n  ".join(diff))


def passes_named(doc_or_rows, name):
    return [r for r in doc_or_rows if str(r.get("name", "")).endswith(name)]


# ---- sending ------------------------------------------------------------------------

def send_counted(st, src, group="239.1.1.1", port=5001, announce=True, **opts):
    """norrel-send file with its summary: (datagrams, bytes) it sent.
    announce: a transmission start first, and the data once it is taken."""
    if announce:
        st.announce(group, port)
    opts = dict(opts, group=group, port=port)
    argv = [a for a in st.sender_argv("file", [src], netns.SENDER_ADDR, opts) if a != "--quiet"]
    r = st.pair.run(st.pair.sender, argv, timeout=120,
                    env=dict(os.environ, TMPDIR=st.path("out")))
    check(r.returncode == 0, f"norrel-send failed ({r.returncode}): {r.stderr}")
    m = re.search(r"norrel-send: (\d+) datagrams, (\d+) bytes in", r.stderr)
    check(m, f"no summary from norrel-send: {r.stderr!r}")
    print(r.stderr.strip())
    return int(m.group(1)), int(m.group(2))


def moved_line(st, id, mode, *dest, op="block_file_move"):
    st.wait_line("file %s successfully moved to %s (%s)" %
                 (st.temp_name(id, mode), st.path("home", *dest), op),
                 severity=6, timeout=SILENCE * 3 + 10)


# ---- cases --------------------------------------------------------------------------

@case
def repaired(c):
    st = c.st
    # 36 data packets, 20 parity packets; at most 2 lost in any block of 8
    src, data = st.make_file("fixed.bin", 50000, seed=14)
    id = c.id()
    datagrams, nbytes = send_counted(st, src, save_mode=3, fdir="health/", id=id, fec="8:12",
                                     drop="1,2,9,17,30")
    moved_line(st, id, 3, "health", "fixed.bin", op="norreldRepairFile")
    check(st.read("home", "health", "fixed.bin") == data, "repaired bytes")
    want_metrics = [
        ("norreld_pass_packets_lost_total", {}, 5),
        ("norreld_pass_packets_rebuilt_total", {}, 5),
        ("norreld_datagrams_total", {}, datagrams),
        ("norreld_received_bytes_total", {}, nbytes),
        ("norreld_channel_datagrams_total", {"channel": "239.1.1.1:5001"}, datagrams),
        ("norreld_channel_received_bytes_total", {"channel": "239.1.1.1:5001"}, nbytes),
        ("norreld_kernel_dropped_datagrams_total", {}, 0),
        ("norreld_files_total", {"outcome": "repaired"}, 1),
    ]
    want_json = [
        (("packets", "lost"), 5),
        (("packets", "rebuilt"), 5),
        (("total", "datagrams"), datagrams),
        (("total", "bytes"), nbytes),
        (("total", "kernel_drops"), 0),
        (("files", "repaired"), 1),
    ]
    wait_for_views(st, "/metrics and /status.json after the repair", want_metrics, want_json)
    doc = status_json(st)
    recent = [r for r in passes_named(doc["recent"], "fixed.bin") if r["outcome"] == "repaired"]
    check(len(recent) == 1, f"recent repaired passes of fixed.bin: {doc['recent']}")
    r = recent[0]
    want = {"channel": "239.1.1.1:5001", "sender": netns.SENDER_ADDR, "id": id, "size": 50000,
            "packets_expected": 36, "packets_received": 31, "packets_lost": 5,
            "packets_rebuilt": 5, "pass": 1,
            "destination": st.path("home", "health", "fixed.bin")}
    bad = {k: (r.get(k), v) for k, v in want.items() if r.get(k) != v}
    check(not bad, f"recent entry (got, want): {bad}")
    wait_for_status_files(st, want_metrics, want_json)
    rows = ledger_rows(st)
    print("ledger:\n  " + "\n  ".join(",".join(r.values()) for r in rows))
    fixed = [r for r in rows if r["outcome"] == "repaired"]
    check(len(fixed) == 1, f"{len(fixed)} repaired lines in the ledger")
    r = fixed[0]
    want = {"channel": "239.1.1.1:5001", "sender": netns.SENDER_ADDR, "id": str(id),
            "size": "50000", "reason": "", "lost": "5", "rebuilt": "5", "pass": "1",
            "destination": st.path("home", "health", "fixed.bin")}
    bad = {k: (r[k], v) for k, v in want.items() if r[k] != v}
    check(not bad and r["name"].endswith("fixed.bin"), f"ledger line (got, want): {bad} {r}")


# (file, data packets dropped, outcome, reason, lost)
SAVE_MODE_0 = [
    ("whole0.bin", None, "delivered", "", 0),
    ("holed0.bin", "2-4", "deleted", "save_mode", 3),
]


@case
def deleted_save_mode_0(c):
    st = c.st
    for i, (name, drop, _, _, _) in enumerate(SAVE_MODE_0):
        src, _ = st.make_file(name, 20000, seed=20 + i)
        id = c.id()
        st.send_file(src, save_mode=0, fdir="zero/", id=id, drop=drop,
                     group="239.1.1.%d" % (10 + i), port=5010 + i)
        if drop:
            st.wait_line("file %s deleted (save_mode=ISSECURE) (block_clear_file)" %
                         st.temp_name(id, 0), timeout=SILENCE * 2 + 10)
        else:
            moved_line(st, id, 0, "zero", name)
        check(os.path.exists(st.path("home", "zero", name)) == (not drop),
              f"{name} delivered: {not drop}?")
    wait_for_views(st, "/metrics and /status.json after save mode 0", [
        ("norreld_files_total", {"outcome": "deleted"}, 1),
        ("norreld_files_total", {"outcome": "delivered"}, 1),
        ("norreld_files_deleted_total", {"reason": "save_mode"}, 1),
        ("norreld_files_deleted_total", {"reason": "move_failed"}, 0),
    ], [
        (("files", "deleted"), 1),
        (("files", "delivered"), 1),
        (("files", "deleted_by_reason", "save_mode"), 1),
    ])
    doc = status_json(st)
    rows = ledger_rows(st)
    print("ledger:\n  " + "\n  ".join(",".join(r.values()) for r in rows))
    for name, _, outcome, reason, lost in SAVE_MODE_0:
        for view, entries, lost_key in (("status.json recent", doc["recent"], "packets_lost"),
                                        ("status.json ledger", doc["ledger"], "packets_lost"),
                                        ("ledger file", rows, "lost")):
            got = [(str(r["outcome"]), str(r["reason"]), str(r[lost_key]))
                   for r in passes_named(entries, name)]
            check(got == [(outcome, reason, str(lost))],
                  f"{view}, {name}: {got}, want {[(outcome, reason, str(lost))]}")


@case
def ledger_after_restart(c):
    """The ledger file keeps its lines across a restart, and the next pass
    is appended after them."""
    st = c.st
    before = []
    for i, name in enumerate(("early.bin", "late.bin")):
        src, _ = st.make_file(name, 20000, seed=30 + i)
        id = c.id()
        st.send_file(src, save_mode=1, fdir="kept/", id=id)
        moved_line(st, id, 1, "kept", name)
        check(rk.wait_until(lambda: passes_named(ledger_rows(st), name), 5),
              f"{name} not in the ledger")
        if not before:
            before = ledger_rows(st)
            c.restart(signal.SIGTERM)
    rows = ledger_rows(st)
    print("ledger:\n  " + "\n  ".join(",".join(r.values()) for r in rows))
    check(rows[:len(before)] == before, "the ledger lost or changed lines across the restart")
    check([r["name"] for r in rows[len(before):]] == ["late.bin"],
          f"lines after the restart: {rows[len(before):]}")


KERNEL_PACKETS = 3000
KERNEL_TAIL = 10  # sent slowly at the end: their datagrams bring the final drop count


def udp_drops(st, group, port):
    """The kernel's drop count of the receiver's socket bound to group:port
    (/proc/net/udp of its namespace); None when there is none."""
    r = st.pair.run(st.pair.receiver, ["cat", "/proc/net/udp"], timeout=10)
    want = "%08X:%04X" % (struct.unpack("=I", socket.inet_aton(group))[0], port)
    for line in r.stdout.splitlines()[1:]:
        f = line.split()
        if len(f) > 12 and f[1] == want:
            return int(f[-1])
    return None


@case(conf={"RcvBufSize": "4096"})
def kernel_drops(c):
    st = c.st
    c.clean_opts = {"rate_pps": 100}  # the clean file at the end meets the same small buffer
    group, port = "239.1.1.20", 5020
    src, data = st.make_file("flood.bin", KERNEL_PACKETS * 1400, seed=15)
    id = c.id()
    opts = dict(group=group, port=port, save_mode=1, fdir="drops/", id=id, no_gso=True)
    # The header alone first: the pass is open before the burst.
    header, _ = send_counted(st, src, drop="0-", **opts)
    st.wait_file("tmp", st.temp_name(id, 1))  # made as the header claims a record
    # The burst while norreld is stopped, one datagram per send: its socket
    # keeps a few, the kernel drops and counts the rest, however fast
    # norreld would have read.
    os.kill(st.proc.pid, signal.SIGSTOP)
    try:
        datagrams, _ = send_counted(st, src, announce=False, no_header=True, unpaced=True,
                                    drop="%d-" % (KERNEL_PACKETS - KERNEL_TAIL), **opts)
        overflowed = rk.wait_until(lambda: (udp_drops(st, group, port) or 0) > 0, 10)
    finally:
        os.kill(st.proc.pid, signal.SIGCONT)
    check(overflowed, "the kernel dropped none of the burst\n" + st.log_tail())
    datagrams += header
    tail = [(0, group, port, rk.data_packet(id, n, n * 1400, data[n * 1400:(n + 1) * 1400]))
            for n in range(KERNEL_PACKETS - KERNEL_TAIL, KERNEL_PACKETS)]
    sent = datagrams + rk.blast_records(st, tail, 0.5)
    check(sent == KERNEL_PACKETS + 1, f"{sent} datagrams sent")
    doc = {}

    def pass_ended():
        doc.update(status_json(st))
        return passes_named(doc["recent"], "flood.bin")

    check(rk.wait_until(pass_ended, SILENCE * 2 + 10, step=0.5),
          "the pass of flood.bin did not end\n" + st.log_tail())
    (p,) = passes_named(doc["recent"], "flood.bin")
    s = metrics(st)
    dropped = metric(s, "norreld_kernel_dropped_datagrams_total")
    counted = metric(s, "norreld_datagrams_total")
    headers = metric(s, "norreld_header_packets_total")
    print(f"sent {sent}, counted {counted:.0f} ({headers:.0f} header, "
          f"{p['packets_received']} data packets in the pass), kernel drops {dropped:.0f}; "
          f"buffer granted "
          f"{metric(s, 'norreld_channel_receive_buffer_bytes', channel=f'{group}:{port}')}")
    check(dropped and dropped > 0, "no kernel drops counted: norreld kept up with the sender")
    check(headers == 1, f"{headers} header packets counted")
    check(dropped == sent - counted, f"kernel drops {dropped} != sent {sent} - counted {counted}")
    check(dropped == sent - headers - p["packets_received"],
          f"kernel drops {dropped} != sent {sent} - header - {p['packets_received']} in the pass")
    check(metric(s, "norreld_channel_kernel_dropped_datagrams_total",
                 channel=f"{group}:{port}") == dropped, "channel series of the drops")
    check(doc["total"]["kernel_drops"] == dropped, "status.json kernel drops")
    # the channel's alarm, raised by the next look at the counters (every 10 s)
    channel = f"{group}:{port}"
    check(rk.wait_until(lambda: [a for a in status_json(st)["alarms"]
                                 if a["kind"] == "kernel_drops" and a["subject"] == channel],
                        STATUS_FILE_EVERY + 5, step=0.5),
          "no kernel_drops alarm for the channel in status.json")
    check([m for sev, m in st.log() if sev == 4 and m.startswith("alarm: ") and channel in m],
          "no priority 4 alarm line for the channel\n" + st.log_tail())
    rx = re.compile(r"^file %s: (\d+) datagrams? dropped by the kernel \(receive buffer full\)"
                    % re.escape(st.temp_name(id, 1)))
    check(rk.wait_until(lambda: rel.lines_like(st, rx.pattern), 3),
          "no log line of the kernel's drops\n" + st.log_tail())
    lines = rel.lines_like(st, rx.pattern)
    print("log: " + "\n     ".join(lines))
    check(len(lines) == 1, f"{len(lines)} lines of kernel drops for one pass")
    check(len(rel.lines_like(st, r"^file \S+: \d+ datagrams? dropped by the kernel")) == 1,
          "kernel drops logged for another file")
    logged = int(rx.search(lines[0]).group(1))
    check(logged == dropped, f"the pass's log line counts {logged} kernel drops, /metrics "
          f"{dropped:.0f} (which is sent less counted)")


def promtool_check(text):
    r = subprocess.run(["promtool", "check", "metrics"], input=text, capture_output=True,
                       text=True, timeout=30)
    return r.returncode, (r.stdout + r.stderr).strip()


@case(tools=("promtool",))
def promtool(c):
    st = c.st
    src, _ = st.make_file("lint.bin", 30000, seed=16)
    st.send_file(src, save_mode=3, fdir="lint/", id=c.id(), fec="8:12", drop="3")
    src, _ = st.make_file("lint0.bin", 30000, seed=17)
    st.send_file(src, save_mode=0, fdir="lint/", id=c.id(), drop="1", group="239.1.1.2",
                 port=5002)
    st.send("command", "true")
    st.wait_match(r"file \S+ deleted \(save_mode=ISSECURE\) \(block_clear_file\)",
                  timeout=SILENCE * 2 + 10)
    body, ctype = scrape(st)
    print(f"scrape: {len(body)} bytes, {len(parse_metrics(body))} samples, {ctype}")
    check(ctype.startswith("text/plain") and "version=0.0.4" in ctype,
          f"content type {ctype!r}")
    check(rk.wait_until(lambda: status_files(st) is not None, STATUS_FILE_EVERY + 5),
          "LogDir/norreld.prom not written")
    with open(st.path("log", "norreld.prom")) as f:
        prom_file = f.read()
    for what, text in (("/metrics", body), ("LogDir/norreld.prom", prom_file)):
        code, out = promtool_check(text)
        check(code == 0 and out == "", f"promtool on {what}: exit {code}\n{out}")


def wait_http(st, ns, port, path, timeout):
    """Polls until the server answers 200; the body, or None."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        status, body, _ = fetch(st, path, ns=ns, port=port, timeout=5)
        if status == 200:
            return body
        time.sleep(0.5)
    return None


def prom_query(st, expr):
    from urllib.parse import quote
    status, body, _ = fetch(st, "/api/v1/query?query=" + quote(expr), port=PROM_PORT)
    check(status == 200, f"query {expr}: {status} {body[:300]}")
    out = json.loads(body)
    check(out.get("status") == "success", f"query {expr}: {out}")
    return out["data"]["result"]


@case(tools=("prometheus",))
def prometheus(c):
    st = c.st
    src, data = st.make_file("scraped.bin", 40000, seed=18)
    id = c.id()
    st.send_file(src, save_mode=1, fdir="prom/", id=id)
    moved_line(st, id, 1, "prom", "scraped.bin")
    conf = st.path("out", "prometheus.yml")
    with open(conf, "w") as f:
        f.write("global:\n  scrape_interval: 2s\n  scrape_timeout: 1s\n"
                "scrape_configs:\n  - job_name: norreld\n    static_configs:\n"
                f"      - targets: ['127.0.0.1:{PORT}']\n")
    log = open(st.path("out", "prometheus.log"), "w")
    p = st.pair.spawn(st.pair.receiver, [
        "prometheus", "--config.file=" + conf, "--storage.tsdb.path=" + st.path("out", "tsdb"),
        f"--web.listen-address=127.0.0.1:{PROM_PORT}", "--log.level=warn"],
        stdout=log, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
    try:
        check(wait_http(st, st.pair.receiver, PROM_PORT, "/-/ready", 20) is not None,
              "Prometheus not ready within 20 s\n" + open(st.path("out", "prometheus.log")).read())
        want = metric(metrics(st), "norreld_pass_packets_received_total")
        check(want == 29, f"packets received: {want}")
        result = []

        def scraped():
            result[:] = prom_query(st, "norreld_pass_packets_received_total")
            return result

        check(rk.wait_until(scraped, 20, step=0.5), "Prometheus has no sample after 20 s\n" +
              open(st.path("out", "prometheus.log")).read())
        got = float(result[0]["value"][1])
        print(f"Prometheus: {result[0]}")
        check(got == want, f"Prometheus says {got}, /metrics {want}")
        up = prom_query(st, 'up{job="norreld"}')
        check(up and up[0]["value"][1] == "1", f"up: {up}")
    finally:
        st.pair.stop(p)
        log.close()


# (source, path, status wanted, text the body must hold)
ALLOWED_SOURCE = stn.SECOND_SENDER_ADDR
ACCESS = [
    (netns.SENDER_ADDR, "/metrics", 403, "StatusAllowFrom"),
    (netns.SENDER_ADDR, "/status.json", 403, "StatusAllowFrom"),
    (netns.SENDER_ADDR, "/status.htm", 403, "StatusAllowFrom"),
    # other spellings of the same pages are never served either
    (netns.SENDER_ADDR, "/metrics?x=1", None, None),
    (netns.SENDER_ADDR, "/./status.json", None, None),
    (netns.SENDER_ADDR, "//status.htm", None, None),
    (netns.SENDER_ADDR, "//metrics", None, None),
    (netns.SENDER_ADDR, "//status.json", None, None),
    (netns.SENDER_ADDR, "/status.htm?x=1", None, None),
    (netns.SENDER_ADDR, "/index.htm", 200, "<html"),
    (netns.SENDER_ADDR, "/form.htm", 200, "<form"),
    (ALLOWED_SOURCE, "/metrics", 200, "norreld_build_info"),
    (ALLOWED_SOURCE, "/status.json", 200, '"receptions"'),
    (ALLOWED_SOURCE, "/status.htm", 200, "norreld status"),
    ("127.0.0.1", "/metrics", 200, "norreld_build_info"),
]


@case(conf={"StatusAllowFrom": "127.0.0.0/8, %s/32" % ALLOWED_SOURCE})
def forbidden(c):
    st = c.st
    st.add_second_sender_address()
    bad = []
    for source, path, want, text in ACCESS:
        if source == "127.0.0.1":
            status, body, _ = fetch(st, path)
        else:
            status, body, _ = fetch(st, path, ns=st.pair.sender, host=netns.RECEIVER_ADDR,
                                    source=source)
        print(f"{source:>12} {path:<16} {status}")
        if want is None:
            # whatever it answers, it is not the page that the key guards
            if status == 200 or "norreld_" in body or '"receptions"' in body:
                bad.append(f"{source} {path}: outside StatusAllowFrom, yet served: {status} "
                           f"{body[:80]!r}")
        elif status != want or text not in body:
            bad.append(f"{source} {path}: {status} {body[:200]!r}, want {want} with {text!r}")
    check(not bad, "access:\n  " + "\n  ".join(bad))


HOSTILE_NAME = '<img id="pwned" src="x">&amp;.bin'


def chromium(st, url, *args, timeout=40):
    """Headless Chromium in the receiver namespace; returns its standard
    output. Every process it starts is ended by its group."""
    home = st.path("out", "chromium")
    os.makedirs(home, exist_ok=True)
    out = open(st.path("out", "chromium.out"), "w+")
    p = st.pair.spawn(st.pair.receiver, [
        "chromium", "--headless", "--no-sandbox", "--disable-gpu", "--no-first-run",
        "--user-data-dir=" + os.path.join(home, "profile"), "--window-size=1280,900",
        "--hide-scrollbars", *args, url],
        stdout=out, stderr=subprocess.DEVNULL, stdin=subprocess.DEVNULL,
        env=dict(os.environ, HOME=home, XDG_CONFIG_HOME=home, XDG_CACHE_HOME=home))
    try:
        p.wait(timeout)
    except subprocess.TimeoutExpired:
        raise AssertionError(f"chromium did not end within {timeout} s")
    finally:
        st.pair.stop(p)
    out.seek(0)
    text = out.read()
    out.close()
    return text


def dom_text(html, element_id):
    """The text inside the element with this id, tags left out."""
    m = re.search(r'<(\w+)[^>]*\bid="%s"[^>]*>(.*?)</\1>' % re.escape(element_id), html, re.S)
    return re.sub(r"<[^>]+>", " ", m.group(2)) if m else ""


def rows_of(html, cls):
    return [re.sub(r"\s+", " ", re.sub(r"<[^>]+>", " ", r)).strip()
            for r in re.findall(r'<tr class="%s">(.*?)</tr>' % cls, html, re.S)]


@case(tools=("chromium",))
def browser(c):
    st = c.st
    url = f"http://127.0.0.1:{PORT}/status.htm"
    # a file finished before the page is loaded: an outcome on the page
    src, _ = st.make_file("before.bin", 60000, seed=19)
    id = c.id()
    st.send_file(src, save_mode=3, fdir="live/", id=id, fec="8:12", drop="4,12")
    moved_line(st, id, 3, "live", "before.bin", op="norreldRepairFile")
    # names come from the network: the page shows them as text, never as markup
    shot_for_docs = os.environ.get("NORREL_SCREENSHOT") == "1"
    if not shot_for_docs:
        src, _ = st.make_file("markup.bin", 3000, seed=21)
        id = c.id()
        st.send_file(src, save_mode=1, fdir="live/", fname=HOSTILE_NAME, id=id)
        moved_line(st, id, 1, "live", HOSTILE_NAME)
    # and one received slowly while the page is looked at
    group, port = "239.1.1.30", 5030
    # For the picture in docs/ the send lasts long enough for a throughput line.
    packets = 3000 if shot_for_docs else 1500
    src, data = st.make_file("slow.bin", packets * 1400, seed=20)
    id = c.id()
    st.announce(group, port)
    sender = st.send_async("file", src, group=group, port=port, save_mode=1, fdir="live/",
                           id=id, rate_pps=100)
    try:
        check(rk.wait_until(lambda: passes_named(status_json(st)["receptions"], "slow.bin"), 10),
              "slow.bin not among the open receptions")
        time.sleep(2)  # some progress for the bar
        # the page fetches status.json on load and then every 2 s
        dom = chromium(st, url, "--virtual-time-budget=5000", "--dump-dom")
        channels = rows_of(dom, "channel-row")
        receptions = dom_text(dom, "receptions")
        recent = rows_of(dom, "pass-row")
        print(f"channel rows: {channels}\nreceptions: {' '.join(receptions.split())}\n"
              f"pass rows: {recent}")
        check(dom_text(dom, "error").strip() == "", "page error: " + dom_text(dom, "error"))
        check(any(r.startswith(f"{group}:{port} ") for r in channels),
              f"no channel row for {group}:{port}: {channels}")
        check("slow.bin" in receptions and "%" in receptions,
              f"slow.bin not shown as received: {receptions!r}")
        check(any("before.bin" in r and " repaired " in f" {r} " for r in recent),
              f"no repaired row for before.bin: {recent}")
        if not shot_for_docs:
            check(not re.search(r'<img\b[^>]*\bid="pwned"', dom),
                  "a file name became markup on the page")
            check(any(html.escape(HOSTILE_NAME, quote=False) in r for r in recent),
                  f"the odd name is not shown as text: {recent}")
        if shot_for_docs:
            check(rk.wait_until(lambda: len(status_json(st)["throughput"]) >= 4, 40, step=1),
                  "no throughput samples for the picture")
        shot = st.path("out", "status.png")
        chromium(st, url, "--virtual-time-budget=5000", "--screenshot=" + shot)
        with open(shot, "rb") as f:
            png = f.read()
        check(png.startswith(b"\x89PNG") and len(png) > 20000, f"screenshot of {len(png)} bytes")
        if shot_for_docs:
            shutil.copyfile(shot, SCREENSHOT)
            print(f"screenshot saved to {os.path.abspath(SCREENSHOT)}")
        code = sender.wait(60)
        check(code == 0, f"norrel-send ended with {code}")
    finally:
        st.pair.stop(sender)
    moved_line(st, id, 1, "live", "slow.bin")
    # the same page once the file is in: its outcome
    dom = chromium(st, url, "--virtual-time-budget=5000", "--dump-dom")
    recent = rows_of(dom, "pass-row")
    check(any("slow.bin" in r and "delivered" in r for r in recent),
          f"no delivered row for slow.bin: {recent}")
    check(any(r.startswith(f"{group}:{port} ") for r in rows_of(dom, "channel-row")),
          "the channel row went with the file")


# ---- the frame ----------------------------------------------------------------------

class CaseTimeout(AssertionError):
    pass


def on_alarm(*_):
    raise CaseTimeout(f"the case took longer than {CASE_SECONDS} s")


def health_body(pair, build, fn, a, cleanup):
    for tool in fn.tools:
        if not shutil.which(tool):
            raise rel.Skip(f"{tool} is not installed (scripts/packages.sh installs it)")
    # One bound for the whole case, its clean-up left out.
    signal.signal(signal.SIGALRM, on_alarm)
    signal.alarm(CASE_SECONDS)
    try:
        st = stn.Station(pair, build, conf=fn.conf, keep=a.keep, web_port=PORT)
        cleanup.append(st.close)
        os.chdir(st.path("out"))
        # the sample web root as built, status page included
        shutil.copytree(os.path.join(build, "bin", "web"), st.path("web"))
        cleanup.append(st.stop)
        st.start()
        c = rel.Ctx(st)
        c.begin()
        fn(c)
        c.finish()
    finally:
        signal.alarm(0)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build")
    ap.add_argument("--keep", action="store_true")
    ap.add_argument("--client", action="store_true")
    ap.add_argument("--host")
    ap.add_argument("--port", type=int, default=PORT)
    ap.add_argument("--source")
    ap.add_argument("--path", default="/")
    ap.add_argument("--timeout", type=float, default=10)
    ap.add_argument("case", nargs="?", choices=sorted(CASES))
    a = ap.parse_args()
    if a.client:
        return client_get(a)
    if not a.build or not a.case:
        ap.error("--build and a case are needed")
    return rel.run_parsed(a, CASES, "health", health_body, prefix="ht-")


if __name__ == "__main__":
    sys.exit(main())
