#!/usr/bin/env python3
"""Settings and disk cases against the real norreld in the e2e namespaces:
values out of their bounds, a ListenIP that is not local, a kernel that
grants a smaller receive buffer, MinFreeMB, and the sweep of old temporary
files. Run one case: settings.py --build BUILD_DIR CASE. Exit 77 = skipped."""
import os
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.dont_write_bytecode = True
sys.path.insert(0, HERE)
import rel  # noqa: E402
from rel import SILENCE, case, check  # noqa: E402


@case(conf={"WebServerPort": "70000", "RcvBufSize": "99999999999", "MaxWorkers": "100000",
            "MaxRepairs": "x", "TypoKey": "1"})
def settings_out_of_bounds(c):
    """Each value that cannot be used is named at start with what is used
    instead, and the station then works."""
    st = c.st
    conf = st.path("norreld.conf")
    for line in ("WebServerPort=70000 is outside 1..65535: 80 used",
                 "RcvBufSize=2147483647 is outside 4096..268435456: 268435456 used",
                 "MaxWorkers=100000 is outside 1..512: 512 used",
                 "MaxRepairs=x is not a number: 8 used"):
        st.wait_line(line, severity=4, timeout=5)
    st.wait_match(f"settings file {conf}: unknown key TypoKey \\(line \\d+\\) ignored", timeout=5)


@case
def listen_ip_not_local(c):
    """Headless, a ListenIP of no local interface would listen on every
    interface: norreld refuses to start and says why."""
    st = c.st
    st.stop()
    conf = st.path("norreld.conf")
    with open(conf) as f:
        text = f.read().replace("ListenIP=198.18.0.2", "ListenIP=198.18.9.9")
    with open(conf, "w") as f:
        f.write(text)
    r = st.pair.run(st.pair.receiver, [st.binary, "-nogui", "-nowebs"], timeout=20,
                    cwd=st.root)
    check(r.returncode == 1, f"exit status {r.returncode}")
    check("ListenIP 198.18.9.9 is no address of this machine" in r.stderr, r.stderr)
    st.wait_line("ListenIP 198.18.9.9 is no address of this machine: norreld does not start "
                 f"without a window (set ListenIP in {conf})", severity=3, timeout=5)
    check(st.messages()[-1] == "norreld stopped ", "last line: " + st.messages()[-1])
    with open(conf, "w") as f:
        f.write(text.replace("ListenIP=198.18.9.9", "ListenIP=not-an-address"))
    r = st.pair.run(st.pair.receiver, [st.binary, "-nogui", "-nowebs"], timeout=20, cwd=st.root)
    check(r.returncode == 1 and "is not an IPv4 address" in r.stderr, r.stderr)
    with open(conf, "w") as f:
        f.write(text.replace("ListenIP=198.18.9.9", "ListenIP=198.18.0.2"))
    st.start()
    c.begin()


def set_conf(st, **values):
    with open(st.path("norreld.conf")) as f:
        lines = [l for l in f.read().splitlines() if l.split("=", 1)[0] not in values]
    with open(st.path("norreld.conf"), "w") as f:
        f.write("\n".join(lines + [f"{k}={v}" for k, v in values.items()]) + "\n")


@case
def start_failures_told(c):
    """A start that cannot work says why on standard error and in the log,
    names the setting, and ends with a failure status: ListenIP 0.0.0.0 where
    no route leads to the control group, headless in both run modes. A host
    name that does not resolve keeps nothing from starting."""
    st = c.st
    st.stop()
    conf = st.path("norreld.conf")
    with open(conf) as f:
        original = f.read()
    ns = st.pair.receiver
    subprocess.run(["ip", "-n", ns, "route", "del", "224.0.0.0/4"], check=True)
    try:
        set_conf(st, ListenIP="0.0.0.0")
        want = ("control channel 239.0.4.17:9000 on ListenIP 0.0.0.0 not opened: "
                "IP_ADD_MEMBERSHIP failed (errno 19, No such device); ListenIP 0.0.0.0 leaves "
                "the interface to the routing table, which has no route for the group: set "
                "ListenIP to the receiving interface's address (open_control_channel)")
        for mode, switches in (("dialog mode", ["-nowebs"]), ("web mode", [])):
            set_conf(st, WebServerActivate="0" if switches else "1", WebServerPort="8937")
            r = st.pair.run(ns, [st.binary, "-nogui", *switches], timeout=20, cwd=st.root)
            check(r.returncode == 1, f"{mode}: exit status {r.returncode}\n{r.stderr}")
            check(f"norreld: {want}" in r.stderr.splitlines(), f"{mode}: stderr {r.stderr!r}")
            check(st.messages().count(want) == (1 if switches else 2),
                  f"{mode}: log\n" + st.log_tail(8))
    finally:
        subprocess.run(["ip", "-n", ns, "route", "add", "224.0.0.0/4", "dev", st.pair.veth_r],
                       check=True)
    with open(conf, "w") as f:
        f.write(original)

    # A host name of its own (a UTS namespace) that nothing resolves.
    name = "nrl-unresolvable-" + c.token
    set_conf(st, WebServerActivate="1", WebServerPort="8938")
    resolves = st.pair.run(ns, ["unshare", "--uts", "sh", "-c",
                                f"hostname {name} && getent hosts {name}"]).returncode == 0
    if resolves:
        print(f"note: {name} resolves here; the unresolvable host name is not shown")
    else:
        real, st.binary = st.binary, st.path("norreld-nohost")
        with open(st.binary, "w") as f:
            f.write(f'#!/bin/sh\nexec unshare --uts sh -c \'hostname {name} && exec "$0" "$@"\' '
                    f'{real} "$@"\n')
        os.chmod(st.binary, 0o755)
        st.web_port = 8938
        try:
            st.start()
        finally:
            st.binary = real
            st.web_port = None
        st.wait_match(f"host name {name} does not resolve \\(.*\\): the web server names itself "
                      f"{name} at 127\\.0\\.0\\.1 \\(web_setup\\)", timeout=5)
        st.stop()
    with open(conf, "w") as f:
        f.write(original)
    st.start()
    c.begin()


@case
def receive_buffer_capped(c):
    """Without the right to force its buffer, a receiver gets what
    net.core.rmem_max allows: one warning per start, not per channel."""
    st = c.st
    if subprocess.run(["which", "capsh"], capture_output=True).returncode != 0:
        raise rel.Skip("capsh (libcap2-bin) is not installed")
    st.stop()
    wrapper = st.path("norreld-nocap")
    with open(wrapper, "w") as f:
        f.write("#!/bin/sh\nexec capsh --drop=cap_net_admin -- -c 'exec \"$0\" \"$@\"' "
                f"{st.binary} \"$@\"\n")
    os.chmod(wrapper, 0o755)
    real, st.binary = st.binary, wrapper
    try:
        st.start()
    finally:
        st.binary = real
    c.begin()
    rmem_max = int(open("/proc/sys/net/core/rmem_max").read())
    for i in range(3):
        src, _ = st.make_file("b%d.bin" % i, 20000, seed=i)
        st.send_file(src, fdir="buf/", save_mode=1, id=c.id(), group="239.1.2.%d" % (i + 1),
                     port=5100 + i)
        st.wait_file("home", "buf", "b%d.bin" % i, timeout=SILENCE + 10)
    warn = [m for m in st.messages() if m.startswith("receive buffer of ")]
    if rmem_max * 2 >= 33554432 * 2:
        check(not warn, f"warned although rmem_max {rmem_max} allows the buffer: {warn}")
        return
    check(warn == ["receive buffer of %d bytes granted where RcvBufSize asks 33554432: raise the "
                   "sysctl net.core.rmem_max to at least 33554432 (receiver_thread)" % rmem_max],
          f"warnings: {warn}")


@case(mounts=(("tmp", "64m", False),), conf={"MinFreeMB": "32"})
def min_free_on_temp_dir(c):
    """TempDir is a 64 MB tmpfs with MinFreeMB 32: a 40 MB announcement is
    refused at its header with the figures, a small file still arrives."""
    st = c.st
    hdr = rel.rk.header_packet(c.id(), 40 << 20, save_mode=1, fname="big.bin")
    start = rel.rk.control_start(rel.UID, "239.1.3.1", 5200)
    rel.rk.blast_records(st, [(0, "239.0.4.17", 9000, start)], 0.1)
    st.wait_members("239.1.3.1", 0)
    rel.rk.blast_records(st, [(0, "239.1.3.1", 5200, hdr)] * 3, 1)
    m = st.wait_match(r"create_block: transmission \d+ of 41943040 bytes ignored: \d+ MB free on "
                      + st.path("tmp") + r"/, 0 MB promised to receptions in progress, "
                      r"MinFreeMB 32 \(0 more since\)", timeout=10)
    check(not os.listdir(st.path("tmp")), "files in TempDir: %s" % os.listdir(st.path("tmp")))
    print(m)


@case(conf={"TempMaxAgeDays": "7"})
def old_temp_files_swept(c):
    """At start, temporary files not continued for more than TempMaxAgeDays
    go, each with a line; young ones and other files stay."""
    st = c.st
    st.stop()
    old = time.time() - 8 * 86400
    names = {"norrel_40_3.NORREL": old, "norrel_40_3.NORREL.SEQ": old,
             "norrel_42_3.NORREL": time.time() - 86400, "keep.txt": old}
    for n, t in names.items():
        p = st.path("tmp", n)
        with open(p, "w") as f:
            f.write("x")
        os.utime(p, (t, t))
    st.start()
    c.begin()
    for n in ("norrel_40_3.NORREL", "norrel_40_3.NORREL.SEQ"):
        st.wait_line(f"file {n} deleted: not continued for more than 7 days (TempMaxAgeDays)",
                     severity=6, timeout=5)
    check(sorted(os.listdir(st.path("tmp"))) == ["keep.txt", "norrel_42_3.NORREL"],
          "left: %s" % sorted(os.listdir(st.path("tmp"))))


if __name__ == "__main__":
    sys.exit(rel.main())
