#!/usr/bin/env python3
"""Kernel drops as norreld counts them against what the kernel itself counts:
norreld with a small RcvBufSize in a network namespace gets one file sent
unpaced, by a sender that sends datagram by datagram and by one that uses UDP
segmentation offload. Prints, per run, the datagrams sent, those norreld
counted, its kernel drops (/metrics and the pass's log line) and the UDP
receive-buffer errors of the receiver's namespace (/proc/net/snmp). Needs
root.

  bench/health/kernel_drops.py --build build/release --runs 3
"""
import argparse
import os
import re
import shutil
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.dont_write_bytecode = True  # keep the source tree clean
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "reliability"))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "e2e"))
import health  # noqa: E402
import netns  # noqa: E402
import relkit as rk  # noqa: E402
import station as stn  # noqa: E402


def udp_counters(pair):
    r = pair.run(pair.receiver, ["cat", "/proc/net/snmp"])
    rows = [line.split() for line in r.stdout.splitlines() if line.startswith("Udp:")]
    return dict(zip(rows[0][1:], map(int, rows[1][1:])))


def one_run(build, packets, rcvbuf, gso, tail):
    with netns.NsPair("kdb", "ht-") as pair:
        st = stn.Station(pair, build, conf={"RcvBufSize": str(rcvbuf)}, web_port=health.PORT)
        try:
            os.chdir(st.path("out"))
            shutil.copytree(os.path.join(build, "bin", "web"), st.path("web"))
            st.start()
            before = udp_counters(pair)
            group, port, id = "239.1.1.20", 5020, 7
            src, data = st.make_file("flood.bin", packets * 1400, seed=15)
            opts = {} if gso else {"no_gso": True}
            sent, _ = health.send_counted(st, src, group=group, port=port, save_mode=1,
                                          fdir="d/", id=id, unpaced=True,
                                          drop="%d-" % (packets - tail), **opts)
            # the last packets slowly, so that the count they bring is final
            sent += rk.blast_records(st, [
                (0, group, port, rk.data_packet(id, n, n * 1400, data[n * 1400:(n + 1) * 1400]))
                for n in range(packets - tail, packets)], 0.5)
            passes = []
            rk.wait_until(lambda: passes.extend(health.passes_named(
                health.status_json(st)["recent"], "flood.bin")) or passes, 20, step=0.5)
            after = udp_counters(pair)
            m = health.metrics(st)
            lines = [x for x in st.messages()
                     if re.match(r"file \S+: \d+ datagrams? dropped by the kernel", x)]
            logged = sum(int(re.search(r": (\d+) datagrams", x).group(1)) for x in lines)
            return {"sent": sent, "counted": int(m[("norreld_datagrams_total", ())]),
                    "drops": int(m[("norreld_kernel_dropped_datagrams_total", ())]),
                    "logged": logged, "in_pass": passes[0]["packets_received"] if passes else -1,
                    "rcvbuf_errors": after["RcvbufErrors"] - before["RcvbufErrors"]}
        finally:
            st.close()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", required=True)
    ap.add_argument("--packets", type=int, default=3000)
    ap.add_argument("--rcvbuf", type=int, default=4096)
    ap.add_argument("--runs", type=int, default=3)
    a = ap.parse_args()
    if os.geteuid() != 0:
        sys.exit("needs root (network namespaces)")
    build = os.path.abspath(a.build)
    print(f"RcvBufSize={a.rcvbuf}, {a.packets} data packets of 1400 bytes, unpaced")
    print("%-22s %6s %8s %8s %8s %6s %14s %12s" % (
        "sender", "sent", "counted", "in pass", "/metrics", "logged", "RcvbufErrors",
        "sent-counted"))
    for gso in (False, True):
        for _ in range(a.runs):
            r = one_run(build, a.packets, a.rcvbuf, gso, 10)
            print("%-22s %6d %8d %8d %8d %6d %14d %12d" % (
                "segmentation offload" if gso else "datagram by datagram", r["sent"],
                r["counted"], r["in_pass"], r["drops"], r["logged"], r["rcvbuf_errors"],
                r["sent"] - r["counted"]))
    return 0


if __name__ == "__main__":
    sys.exit(main())
