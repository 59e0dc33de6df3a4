#!/usr/bin/env python3
"""End-to-end cases: norreld in one network namespace, norrel-send in the
other. Run one case: cases.py --build BUILD_DIR CASE. Exit 77 = skipped."""
import argparse
import os
import re
import signal
import struct
import subprocess
import sys
import time
import traceback

sys.dont_write_bytecode = True  # keep the source tree clean
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import netns  # noqa: E402
import station as stn  # noqa: E402

SKIP = 77
HERE = os.path.dirname(os.path.abspath(__file__))
CASES = {}
SILENCE = 6  # MCLeaveTimeout


def case(fn=None, *, receiver=True, conf=None, link=None, before_start=None):
    """link: VdePair options (a slow link in place of the veth pair);
    before_start(pair): runs once the namespaces exist, before norreld."""
    def wrap(f):
        f.needs_receiver = receiver
        f.conf = conf or {}
        f.link = link
        f.before_start = before_start
        CASES[f.__name__] = f
        return f
    return wrap(fn) if fn else wrap


def eq(a, b, what=""):
    if a != b:
        raise AssertionError(f"{what}: {a!r} != {b!r}")


def check(cond, what):
    if not cond:
        raise AssertionError(what)


# ---------------------------------------------------------------------------
# Sender only: datagrams checked byte by byte, no norreld involved.

def capture(st, channels, run_sender):
    """The datagrams run_sender() sends, caught on the receiver's side:
    joined before it starts, read until it has ended."""
    out = st.path("out", "capture.bin")
    p = st.pair.spawn(st.pair.receiver,
                      ["python3", os.path.join(HERE, "capture.py"), "--iface",
                       netns.RECEIVER_ADDR, "--out", out, *channels],
                      stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    check(p.stdout.readline().strip() == "ready", "capture did not start")
    run_sender()
    p.stdin.write("done\n")
    p.stdin.close()
    p.wait(60)
    recs = []
    with open(out, "rb") as f:
        data = f.read()
    i = 0
    while i < len(data):
        port, n = struct.unpack_from("<II", data, i)
        recs.append((port, data[i + 8:i + 8 + n]))
        i += 8 + n
    return recs


def u32(b, off):
    return struct.unpack_from("<I", b, off)[0]


def text(b, off, width=128):
    return b[off:off + width].split(b"\0", 1)[0].decode()


def seq_file(path, id, fname, fsize, packets):
    with open(path, "w") as f:
        f.write("# Thu Jan 01 00:00:00 2026\nuid=0;\nid=%d;\nsegment=0;\nfname=%s;\nfdir=;\n"
                "fsize=%d;\npacket_size=1400;\nsave_mode=3;\nrcv_flags=0;\npostcmd=;\n"
                "# received segments:\n" % (id, fname, fsize))
        for n, length in packets:
            f.write("%d\t%d\n" % (n, length))


@case(receiver=False)
def sender_datagrams(st):
    """Every field norrel-send puts on the wire, and an FEC stream that the
    repair tool can use to rebuild the dropped packets; paced one by one, and
    unpaced in segmented runs."""
    for pacing in ({"rate_pps": 20000, "no_gso": True}, {"unpaced": True}):
        sender_datagrams_with(st, pacing)


def sender_datagrams_with(st, pacing):
    src, data = st.make_file("news.txt", 100000, seed=7)
    recs = capture(st, ["239.0.4.17:9000", "239.1.1.1:5001"], lambda: st.send_file(
        src, mac=netns.RECEIVER_MAC, save_mode=3, segment=5, segment_high=2, week=127,
        fdir="news/", postcmd="/bin/true", fec="8:12", drop="3,5-7", fec_drop="9",
        header_repeat=2, passes=2, rcv_flags=1, **pacing))
    ctl = [d for port, d in recs if port == 9000]
    eq(len(ctl), 2, "control messages (a start before each pass)")
    eq(ctl[1], ctl[0], "second start")
    eq(ctl[0], bytes([2, 0, 0, 0, 0xCC, 0xBB, 0xAA, 0x29, 1, 1, 1, 0xEF, 0x89, 0x13, 0, 0]),
       "transmission start")
    dat = [d for port, d in recs if port == 5001]
    headers = [d for d in dat if u32(d, 0) == 0]
    # two passes, two transmissions, each header twice
    eq(len(headers), 8, "header packets")
    for h in headers:
        eq(len(h), 420, "header size")
        eq(u32(h, 16), 400, "header length")
        eq(h[24], 3, "save_mode")
        eq(tuple(h[28:31]), (5, 127, 2), "segment, week, segment_high")
        eq(u32(h, 32), 1400, "packet_size")
        eq(text(h, 36), "news/", "fdir")
        eq(text(h, 292), "/bin/true", "postcmd")
    eq([h[31] for h in headers if u32(h, 4) == 2], [1, 1, 3, 3], "rcv_flags by pass")
    eq({(u32(h, 4), text(h, 164)) for h in headers}, {(2, "news.txt"), (3, "news.txt.fec")},
       "ids and names")
    # pass 1 only: packets up to the second header of the data stream
    data_pkts, fec_pkts, headers_seen = {}, {}, 0
    for d in dat:
        t, id = u32(d, 0), u32(d, 4)
        if t == 0:
            headers_seen += 1
            if headers_seen > 4:
                break
            continue
        number, offset, length = u32(d, 8), u32(d, 12), u32(d, 16)
        eq(len(d), 20 + length, "data packet size")
        (data_pkts if id == 2 else fec_pkts)[number] = (offset, d[20:])
    npk = (len(data) + 1399) // 1400
    eq(sorted(set(range(npk)) - set(data_pkts)), [3, 5, 6, 7], "dropped data packets")
    check(9 not in fec_pkts and 0 in fec_pkts, "dropped FEC packet")
    for n, (off, payload) in data_pkts.items():
        eq(off, n * 1400, "offset")
        check(payload == data[off:off + len(payload)], f"payload of packet {n}")
    fec_size = u32(headers[[u32(h, 4) for h in headers].index(3)], 20)
    fec_bytes = bytearray(fec_size)
    for n, (off, payload) in fec_pkts.items():
        fec_bytes[off:off + len(payload)] = payload
    check(fec_bytes.startswith(b"FEC0001"), "FEC header line")
    # Rebuild with the repair tool from what arrived.
    damaged = bytearray(len(data))
    for n, (off, payload) in data_pkts.items():
        damaged[off:off + len(payload)] = payload
    out = st.path("out")
    with open(os.path.join(out, "d"), "wb") as f:
        f.write(damaged)
    with open(os.path.join(out, "f"), "wb") as f:
        f.write(fec_bytes)
    seq_file(os.path.join(out, "d.SEQ"), 2, "news.txt", len(data),
             [(n, len(p)) for n, (_, p) in sorted(data_pkts.items())])
    seq_file(os.path.join(out, "f.SEQ"), 3, "news.txt.fec", fec_size,
             [(n, len(p)) for n, (_, p) in sorted(fec_pkts.items())])
    tool = os.path.join(st.build_dir, "bin", "norrel-fec")
    if os.path.exists(tool):
        r = subprocess.run([tool, "repair", out + "/d", out + "/d.SEQ", out + "/f", out + "/f.SEQ",
                            "--psz", "1400", "--fecdir", out + "/", "--size", str(len(data))],
                           capture_output=True, text=True, timeout=60)
        eq(r.returncode, 0, "norrel-fec repair: " + r.stdout + r.stderr)
        check(st.read("out", "d") == data, "repaired file differs")


@case(receiver=False)
def sender_control_and_refusals(st):
    recs = capture(st, ["239.0.4.17:9000"], lambda: (
        st.send("command", "touch", "/tmp/x", "y", uid=7),
        st.send("info", "channel", "online"),
        st.send("start", group="239.2.0.1", port=6000, repeat=2, interval_ms=10)))
    msgs = [d for _, d in recs]
    eq(len(msgs), 4, "control messages")
    eq((msgs[0][0], u32(msgs[0], 4), text(msgs[0], 8), text(msgs[0], 136, 248)),
       (3, 7, "touch", "/tmp/x y"), "command")
    eq((msgs[1][0], u32(msgs[1], 4), text(msgs[1], 8, 376)), (4, 0xFFFFFFFF, "channel online"),
       "online info")
    eq(msgs[2], msgs[3], "repeated start")
    r = st.send("start", group=netns.RECEIVER_ADDR, port=6000, check=False)
    check(r.returncode != 0 and "not a multicast group" in r.stderr, "unicast refused")
    r = st.send("file", st.make_file("x", 10)[0], group="198.18.0.255", port=6000, check=False)
    check(r.returncode != 0, "broadcast refused")


# ---------------------------------------------------------------------------
# The receiver.

def road(st, mode, complete, fec=None, name=None, **opts):
    """Sends one file in save_mode `mode`, losing packets 2-4 unless complete."""
    name = name or f"m{mode & 0xFF}.bin"
    src, data = st.make_file(name, 20000 + (mode & 0xFF), seed=mode & 0xFF)
    if not complete:
        opts.setdefault("drop", "2-4")
    st.send_file(src, save_mode=mode, fdir="road/", fec=fec, **opts)
    return name, data


def incomplete_size(data):
    n = bytearray(data)
    n[2 * 1400:5 * 1400] = bytes(3 * 1400)
    return bytes(n)


def expect_delivered(st, name, data, seq=False, where="home"):
    dest = st.path(where, "road", name)
    # Said once the file and its .SEQ have both been moved.
    st.wait_match(r"file \S+ successfully moved to %s \(\w+\)" % re.escape(dest),
                  timeout=SILENCE * 2 + 10)
    check(st.read(where, "road", name) == data, f"delivered bytes of {name}")
    eq(os.path.exists(dest + ".SEQ"), seq, f"{name}.SEQ delivered")
    return dest


def complete_line(st, id, mode, name, size):
    st.wait_match(r"file %s complete: road/%s, %d KB \(\d+ kbps\) \(block_clear_file\)" %
                  (st.temp_name(id, mode), name, size // 1024))


def timed_out_line(st, id, mode, name, got, size):
    st.wait_match(r"file %s timed out: road/%s, %d of %d KB \(\d+ kbps\) \(block_clear_file\)" %
                  (st.temp_name(id, mode), name, got // 1024, size // 1024),
                  timeout=SILENCE * 2 + 10)


def moved_line(st, id, mode, dest):
    st.wait_line("file %s successfully moved to %s (block_file_move)" %
                 (st.temp_name(id, mode), dest), severity=6)


@case
def mode0_complete(st):
    name, data = road(st, 0, True)
    dest = expect_delivered(st, name, data)
    complete_line(st, 2, 0, name, len(data))
    moved_line(st, 2, 0, dest)


@case
def mode0_incomplete(st):
    name, data = road(st, 0, False)
    st.wait_line("file %s deleted (save_mode=ISSECURE) (block_clear_file)" % st.temp_name(2, 0),
                 severity=6, timeout=SILENCE * 2 + 10)
    timed_out_line(st, 2, 0, name, len(data) - 3 * 1400, len(data))
    check(not os.path.exists(st.path("home", "road", name)), "incomplete file delivered")
    check(not os.path.exists(st.path("tmp", st.temp_name(2, 0))), "temporary file kept")


def plain_road(st, mode, complete):
    name, data = road(st, mode, complete)
    want = data if complete else incomplete_size(data)
    dest = expect_delivered(st, name, want, seq=mode >= 2)
    if complete:
        complete_line(st, 2, mode, name, len(data))
    else:
        timed_out_line(st, 2, mode, name, len(data) - 3 * 1400, len(data))
    moved_line(st, 2, mode, dest)
    if mode >= 2:
        seq = open(dest + ".SEQ").read().splitlines()
        eq(seq[1:12], ["uid=%d;" % stn.RECEIVER_UID, "id=2;", "segment=0;", "fname=%s;" % name,
                       "fdir=road/;", "fsize=%d;" % len(data), "packet_size=1400;",
                       "save_mode=%d;" % mode, "rcv_flags=0;", "postcmd=;",
                       "# received segments:"], ".SEQ header")
        npk = (len(data) + 1399) // 1400
        lost = set() if complete else {2, 3, 4}
        want_lines = ["%d\t%d" % (n, min(1400, len(data) - n * 1400))
                      for n in range(npk) if n not in lost]
        eq(seq[12:], want_lines, ".SEQ packet lines")


@case
def mode1_complete(st):
    plain_road(st, 1, True)


@case
def mode1_incomplete(st):
    plain_road(st, 1, False)


@case
def mode2_complete(st):
    plain_road(st, 2, True)


@case
def mode2_incomplete(st):
    plain_road(st, 2, False)


@case
def mode5_complete(st):
    plain_road(st, 5, True)


@case
def mode5_incomplete(st):
    plain_road(st, 5, False)


@case
def negative_mode_complete(st):
    plain_road(st, -1, True)


@case
def negative_mode_incomplete(st):
    plain_road(st, -1, False)


def repair_case(st, mode, drop, fec_drop, repairable, flags=0, postcmd=None):
    name = f"r{mode}.bin"
    src, data = st.make_file(name, 50000, seed=mode)
    # 36 packets; k=8, n=12: up to 4 losses per block of 8
    st.send_file(src, save_mode=mode, fdir="road/", fec="8:12", drop=drop, fec_drop=fec_drop,
                 rcv_flags=flags, postcmd=postcmd)
    return name, data


def marker_script(st):
    """A post-command that records its arguments; returns (script, marker)."""
    marker = st.path("out", "post")
    script = st.path("out", "post.sh")
    with open(script, "w") as f:
        f.write('#!/bin/sh\necho "$@" >> %s\n' % marker)
    os.chmod(script, 0o755)
    return script, marker


def post_line(st, marker, timeout=SILENCE * 2 + 10):
    """What the marker script wrote, once it has written a whole line."""
    st.wait_file("out", os.path.basename(marker), timeout=timeout)
    deadline = time.monotonic() + 10
    got = open(marker).read()
    while not got.endswith("\n") and time.monotonic() < deadline:
        time.sleep(0.05)
        got = open(marker).read()
    return got


def post_arguments(st, marker, pattern):
    got = post_line(st, marker)
    check(re.fullmatch(pattern, got), f"post-command arguments {got!r} !~ {pattern!r}")


@case
def mode4_complete(st):
    """A pair that arrived whole: delivered with the OK post-command; the FEC
    file and both sequence files go."""
    script, marker = marker_script(st)
    name, data = repair_case(st, 4, "", "", True, postcmd=script)
    dest = st.path("home", "road", name)
    st.wait_line("file %s successfully moved to %s (norreldRepairFile)" %
                 (st.temp_name(2, 4), dest), severity=6, timeout=SILENCE * 3 + 10)
    check(st.read("home", "road", name) == data, "delivered bytes")
    post_arguments(st, marker, r"-s OK -f %s -j 2\n" % re.escape(dest))
    time.sleep(1)
    eq(sorted(os.listdir(st.path("tmp"))), [], "temporary files left")


@case
def mode3_repaired(st):
    name, data = repair_case(st, 3, "1,2,9", "5", True)
    dest = st.path("home", "road", name)
    st.wait_line("file %s successfully moved to %s (norreldRepairFile)" %
                 (st.temp_name(2, 3), dest), severity=6, timeout=SILENCE * 3 + 10)
    check(st.read("home", "road", name) == data, "repaired bytes")
    # removed just after that line
    left = [f + suffix for f in (st.temp_name(2, 3), st.temp_name(3, 3)) for suffix in ("", ".SEQ")]
    deadline = time.monotonic() + 10
    while left and time.monotonic() < deadline:
        left = [f for f in left if os.path.exists(st.path("tmp", f))]
        time.sleep(0.05)
    check(not left, f"{left} left behind")


@case
def mode3_unrepairable(st):
    name, data = repair_case(st, 3, "0-5", "", False)
    dest = st.path("home", "road", name)
    st.wait_line("file %s (+%s) deleted (repair failed for %s) (norreldRepairFile)" %
                 (st.temp_name(2, 3), st.temp_name(3, 3), dest), severity=3,
                 timeout=SILENCE * 3 + 10)
    check(not os.path.exists(dest), "unrepairable file delivered")


@case
def mode4_repaired(st):
    name, data = repair_case(st, 4, "0,8,16,24", "", True)
    st.wait_line("file %s successfully moved to %s (norreldRepairFile)" %
                 (st.temp_name(2, 4), st.path("home", "road", name)), severity=6,
                 timeout=SILENCE * 3 + 10)
    check(st.read("home", "road", name) == data, "repaired bytes")


@case
def mode4_with_errors(st):
    script, marker = marker_script(st)
    name, data = repair_case(st, 4, "0-5", "", False, postcmd=script)
    dest = st.path("home", "road", name)
    st.wait_line("file %s (+SEQ) (with errors) moved to %s.SEQ (norreldRepairFile)" %
                 (st.temp_name(2, 4), dest), severity=6, timeout=SILENCE * 3 + 10)
    check(os.path.exists(dest) and os.path.exists(dest + ".SEQ"), "file and .SEQ delivered")
    # the sequence file is what the post-command is pointed at, under the pair id
    post_arguments(st, marker, r"-s ERR -f %s\.SEQ -j 2\n" % re.escape(dest))


@case
def carousel_nak(st):
    """Pass 1 loses too much and stays in the temporary directory with a
    .NAK; pass 2 (rcv_flags 3, announced again) completes it."""
    name = "carousel.bin"
    src, data = st.make_file(name, 50000, seed=11)
    st.send_file(src, save_mode=3, fdir="road/", fec="8:12", drop="0-5", rcv_flags=1)
    dest = st.path("home", "road", name)
    temp = st.temp_name(2, 3)
    st.wait_line("file %s left in carussel with NAK (%s) (norreldRepairFile)" % (temp, dest),
                 severity=6, timeout=SILENCE * 3 + 10)
    eq(st.read("tmp", temp + ".NAK").decode().split(), [str(i) for i in range(6)], ".NAK list")
    check(os.path.exists(st.path("tmp", temp + ".SEQ")), ".SEQ kept for the next pass")
    st.wait_left("239.1.1.1")  # the channel fell silent: pass 2 needs a new receiver
    st.send_file(src, save_mode=3, fdir="road/", fec="8:12", rcv_flags=3)
    st.wait_line("file %s successfully moved to %s (norreldRepairFile)" % (temp, dest),
                 severity=6, timeout=SILENCE * 3 + 10)
    check(st.read("home", "road", name) == data, "bytes after the second pass")
    check(not os.path.exists(st.path("tmp", temp + ".NAK")), ".NAK left behind")


@case
def continuation(st):
    """rcv_flags 3: the second pass sends only the gaps; it reopens the kept
    temporary file, appends to its .SEQ, and the union is complete."""
    name = "cont.bin"
    src, data = st.make_file(name, 50000, seed=12)  # 36 packets, no FEC file
    temp = st.temp_name(2, 3)
    st.send_file(src, save_mode=3, fdir="road/", drop="0-5", rcv_flags=1)
    st.wait_line("fecdec: cannot repair %s - fec info missing" % temp, timeout=SILENCE * 3 + 10)
    st.wait_match(r"file %s left in carussel with NAK \(.*\) \(norreldRepairFile\)" % temp)
    st.wait_left("239.1.1.1")
    st.send_file(src, save_mode=3, fdir="road/", drop="6-", rcv_flags=3)
    timed_out_line(st, 2, 3, name, 6 * 1400, len(data))
    st.wait_line("file %s successfully moved to %s (norreldRepairFile)" %
                 (temp, st.path("home", "road", name)), severity=6, timeout=SILENCE * 3 + 10)
    check(st.read("home", "road", name) == data, "bytes after the continued pass")


@case
def segment_wait(st):
    name = "seg.bin"
    src, data = st.make_file(name, 20000, seed=13)
    st.send_file(src, save_mode=3, fdir="road/", fec="8:12", segment=0, segment_high=1)
    st.wait_match(r"file .* seg 0\(1\) -> wait for next seg \(norreldRepairFile\)",
                  timeout=SILENCE * 2 + 10)


@case
def identity_filter(st):
    src, data = st.make_file("other.bin", 5000, seed=14)
    st.send_file(src, uid=0x11223344, fdir="road/", received=False)
    src2, data2 = st.make_file("mine.bin", 5000, seed=15)
    st.send_file(src2, mac=netns.RECEIVER_MAC, fdir="road/", group="239.1.1.2", port=5002)
    st.wait_file("home", "road", "mine.bin")
    time.sleep(1)
    check(not os.path.exists(st.path("home", "road", "other.bin")), "foreign uid accepted")


@case
def commands_trusted_and_not(st):
    st.add_second_sender_address()
    ok = st.path("out", "trusted")
    bad = st.path("out", "untrusted")
    st.send("command", "touch", ok)
    st.send("command", "touch", bad, iface=stn.SECOND_SENDER_ADDR)
    st.wait_file("out", "trusted", timeout=10)
    st.wait_line("command refused: sender %s is not trusted (command_thread)" %
                 stn.SECOND_SENDER_ADDR)
    check(not os.path.exists(bad), "command from an untrusted sender ran")


@case
def postcmd_trusted_and_not(st):
    st.add_second_sender_address()
    script, marker = marker_script(st)
    src, data = st.make_file("p.bin", 3000, seed=16)
    st.send_file(src, save_mode=1, fdir="road/", postcmd=script)
    dest = expect_delivered(st, "p.bin", data)
    st.wait_line("postcmd: %s -s '?' -f '%s' -j 2  (block_file_move)" % (script, dest),
                 severity=6)
    eq(post_line(st, marker, timeout=10), "-s ? -f %s -j 2\n" % dest, "post-command arguments")
    os.unlink(marker)
    src, data = st.make_file("q.bin", 3000, seed=17)
    st.send_file(src, save_mode=1, fdir="road/", postcmd=script, id=4,
                 iface=stn.SECOND_SENDER_ADDR)
    expect_delivered(st, "q.bin", data)
    time.sleep(1)
    check(not os.path.exists(marker), "post-command of an untrusted sender ran")
    check(any(stn.SECOND_SENDER_ADDR in m for m in st.messages()),
          "no log line names the refused sender")


@case
def online_info(st):
    """Shown when shorter than 34 characters; a longer text is not taken."""
    def shown(line):
        return line in st.output().splitlines()
    st.send("info", "x" * 34)
    st.send("info", "Channel 7 online")
    deadline = time.monotonic() + 5
    while time.monotonic() < deadline and not shown("online: Channel 7 online"):
        time.sleep(0.1)
    check(shown("online: Channel 7 online"), "online information not shown")
    check(not shown("online: " + "x" * 34), "a text of 34 characters was shown")
    st.send("info", "z" * 33)
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline and not shown("online: " + "z" * 33):
        time.sleep(0.1)
    check(shown("online: " + "z" * 33), "a text of 33 characters was not shown")


def repeated_start(st):
    src, data = st.make_file("rep.bin", 20000, seed=18)
    st.send("start", group="239.1.1.1", port=5001, repeat=2, interval_ms=50)
    # Both starts taken: with SetMCReuse 1 each has a receiver of its own.
    st.wait_members("239.1.1.1", 1 if st.settings["SetMCReuse"] == "1" else 0)
    st.send_file(src, fdir="road/", announce=False)
    expect_delivered(st, "rep.bin", data)


@case(conf={"SetMCReuse": "0"})
def repeated_start_reuse0(st):
    repeated_start(st)
    st.wait_line("bind: address already in use (request handled by another thread)",
                 severity=7)


@case(conf={"SetMCReuse": "1"})
def repeated_start_reuse1(st):
    """Two receiver threads on one channel; the second one's header finds
    the temporary file held and is ignored."""
    repeated_start(st)
    ignored = "create_block: %s is being received -> ignore transmission 2" % st.temp_name(2, 1)
    done = "file %s complete: road/rep.bin, 19 KB" % st.temp_name(2, 1)
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline:
        msgs = st.messages()
        # A thread that lags behind may see the header only after the other
        # has delivered; it then receives the file once more on its own.
        if ignored in msgs or sum(m.startswith(done) for m in msgs) == 2:
            break
        time.sleep(0.1)
    else:
        raise AssertionError("second thread neither ignored nor repeated the file\n" +
                             st.log_tail())
    eq(sum(m.startswith("receiver 239.1.1.1:5001 ") for m in st.messages()), 2,
       "receiver threads")


@case
def nine_files_at_once(st):
    files = []
    for i in range(9):
        p, d = st.make_file(f"n{i}.bin", 30000, seed=100 + i)
        files.append((p, d))
    st.announce("239.1.1.1", 5001)
    st.send("file", *[p for p, _ in files], group="239.1.1.1", port=5001, together=True,
            fdir="road/", save_mode=1)
    for i in range(8):
        expect_delivered(st, f"n{i}.bin", files[i][1])
    time.sleep(1)
    check(not os.path.exists(st.path("home", "road", "n8.bin")), "ninth file in eight slots")


@case
def silence_timeout(st):
    name, data = road(st, 1, False, drop="10-")
    t0 = time.monotonic()
    st.wait_match(r"file %s timed out: .*" % st.temp_name(2, 1), timeout=SILENCE * 3)
    check(time.monotonic() - t0 >= SILENCE - 1, "ended before the silence time")


@case
def destinations(st):
    src, data = st.make_file("abs.bin", 3000, seed=19)
    st.send_file(src, fdir="/news/")
    st.wait_file("root", "news", "abs.bin")
    src, data = st.make_file("rel.bin", 3000, seed=20)
    st.send_file(src, fdir="./news/", id=4)
    st.wait_file("home", "news", "rel.bin")
    check(st.read("home", "news", "rel.bin") == data, "relative delivery")
    src, data = st.make_file("up.bin", 3000, seed=21)
    st.send_file(src, fdir="../escape/", id=6)
    st.wait_line("file %s deleted (unsafe destination %s) (block_file_move)" %
                 (st.temp_name(6, 1), st.path("home") + "/../escape/up.bin"))
    check(not os.path.exists(os.path.join(st.root, "escape", "up.bin")), "'..' escaped HomeDir")
    check(not any(m.startswith("file %s successfully" % st.temp_name(6, 1)) for m in st.messages()),
          "'..' path delivered")


@case(receiver=False)
def carousel_one_channel(st):
    """Five stations on one bridge, each losing its own share of the datagrams
    (0-12%, at random), receive ten files with FEC files sent twice on one
    channel, the second pass continuing the first. The files that lose
    packets keep their slots only until the channel has passed them over, so
    every file has its two passes: by the binomial expectation for FEC 64:80
    at these losses 49.85 of the 50 arrive (three or more missing: below
    1e-3); a file delivered whole is not received again, and nothing of it
    stays in TempDir."""
    import bridge
    losses = [0.0, 0.03, 0.06, 0.09, 0.12]
    sizes = [round(10240 * 100 ** (i / 9)) for i in range(10)]  # 10 KB .. 1 MB
    with bridge.Bridge(len(losses), losses, tag="e2c") as br:
        stations = []
        try:
            for v in br.views:
                s = stn.Station(v, st.build_dir, conf={"ListenIP": v.addr})
                stations.append(s)
                s.start()
            files = [st.make_file("c%02d.bin" % i, size, seed=200 + i)
                     for i, size in enumerate(sizes)]
            st.pair = br.views[0]  # the sender's namespace is the bridge's
            st.send("file", *[p for p, _ in files], group="239.1.1.1", port=5001,
                    announce=True, announce_wait_ms=400, repeat=3, save_mode=3, fdir="car/",
                    fec="64:80", rcv_flags=1, passes=2, header_repeat=3, rate_pps=3000)
            deadline = time.monotonic() + 4 * SILENCE + 30
            while time.monotonic() < deadline and any(
                    "239.1.1.1" in s.groups_joined() for s in stations):
                time.sleep(0.5)
            time.sleep(3)  # the last repairs
            ended = time.time()
            wrong, counts = 0, []
            for i, s in enumerate(stations):
                mine = set()
                for k, (path, data) in enumerate(files):
                    name = os.path.basename(path)
                    if os.path.exists(s.path("home", "car", name)):
                        if s.read("home", "car", name) == data:
                            mine.add(2 + 2 * k)
                        else:
                            wrong += 1
                counts.append(len(mine))
                for f in os.listdir(s.path("tmp")):
                    m = re.match(r"norrel_(\d+)_3\.NORREL", f)
                    check(not m or int(m.group(1)) & ~1 not in mine,
                          f"station {i}: {f} left of a delivered file")
            eq(wrong, 0, "files delivered wrong")
            check(sum(counts) >= 48, f"{sum(counts)} of 50 files delivered, by station "
                  f"{counts}\n" + stations[-1].log_tail())
            lossless = stations[0]
            check(sum("skip continued pass" in m for m in lossless.messages()) >= 10,
                  "lossless station received its second pass again\n" + lossless.log_tail())
            # The counts agree with the files, once the status files are written again
            # (every 10 s).
            for i, s in enumerate(stations):
                prom = s.path("log", "norreld.prom")
                while time.time() < ended + 15 and (
                        not os.path.exists(prom) or os.path.getmtime(prom) < ended):
                    time.sleep(0.5)
                series = dict(line.rsplit(" ", 1) for line in open(prom).read().splitlines()
                              if line and not line.startswith("#"))
                whole = sum(float(series['norreld_distinct_files_total{outcome="%s"}' % o])
                            for o in ("delivered", "repaired"))
                eq(whole, counts[i], f"station {i}: distinct files delivered whole")
                check(float(series["norreld_files_waiting"]) <= 10 - counts[i],
                      f"station {i}: files waiting")
                eq(float(series['norreld_headers_ignored_total{reason="no_slot"}']), 0,
                   f"station {i}: headers ignored for want of a slot")
        finally:
            for s in stations:
                s.close()


# ---------------------------------------------------------------------------
# What the network delivers: reordered and repeated packets, data before its
# header, an interface address that is not the first.

def seq_lines(path):
    """The packet lines of a .SEQ as (number, length), in file order."""
    out = []
    for line in open(path).read().splitlines():
        if line[:1].isdigit() and "\t" in line:
            n, length = line.split("\t")
            out.append((int(n), int(length)))
    return out


def no_time_out(st, *temps):
    late = [m for m in st.messages() for t in temps if m.startswith(f"file {t} timed out")]
    check(not late, f"timed out: {late}")


@case
def several_sockets(st):
    """norrel-send over 2 and 4 sockets at 300,000 datagrams/s: packets come
    out of order and some before their header; a 20 MB file in save mode 0
    is delivered whole, nothing times out."""
    for threads in (2, 4):
        name = f"sockets{threads}.bin"
        src, data = st.make_file(name, 20 << 20, seed=threads)
        st.send_file(src, id=2 * threads, save_mode=0, fdir="road/", threads=threads,
                     rate_pps=300000)
        expect_delivered(st, name, data)
        complete_line(st, 2 * threads, 0, name, len(data))
        no_time_out(st, st.temp_name(2 * threads, 0))


@case
def header_after_data(st):
    """Every data packet of a file sent before its header, the header a moment
    later: the packets wait for it and the file is complete."""
    name = "late_header.bin"
    src, data = st.make_file(name, 100 * 1400, seed=31)
    st.send_file(src, save_mode=2, fdir="road/", no_header=True)
    st.send_file(src, save_mode=2, fdir="road/", drop="0-", announce=False)
    dest = expect_delivered(st, name, data, seq=True)
    complete_line(st, 2, 2, name, len(data))
    eq(sorted(seq_lines(dest + ".SEQ")), [(n, 1400) for n in range(100)], ".SEQ packet lines")


@case(link=dict(delay_ms=2, jitter_ms=2, dup_pct=5))
def jittery_link(st):
    """Through a link that delays by 0-4 ms, reorders and repeats 5% of the
    frames: the file is complete, its .SEQ lists every packet once, in the
    order they came."""
    name = "jitter.bin"
    src, data = st.make_file(name, 1000 * 1400 - 77, seed=32)
    st.send_file(src, save_mode=2, fdir="road/", rate_pps=5000)
    dest = expect_delivered(st, name, data, seq=True)
    complete_line(st, 2, 2, name, len(data))
    lines = seq_lines(dest + ".SEQ")
    eq(sorted(lines), [(n, 1400 if n < 999 else 1400 - 77) for n in range(1000)],
       ".SEQ packet lines")
    check(lines != sorted(lines), "the link reordered nothing: the case shows nothing")
    # Several sockets through the same link.
    name = "jitter4.bin"
    src, data = st.make_file(name, 2000 * 1400, seed=33)
    st.send_file(src, save_mode=0, fdir="road/", id=4, rate_pps=5000, threads=4)
    expect_delivered(st, name, data)
    no_time_out(st, st.temp_name(2, 2), st.temp_name(4, 0))


SECONDARY_ADDR = "198.18.0.5"


def secondary_address_only(pair):
    """A second address on the receiver's interface, and no multicast route:
    a join that leaves the interface to the routing table finds none."""
    subprocess.run(["ip", "-n", pair.receiver, "addr", "add", f"{SECONDARY_ADDR}/{netns.PREFIX}",
                    "dev", pair.veth_r], check=True, capture_output=True)
    subprocess.run(["ip", "-n", pair.receiver, "route", "del", "224.0.0.0/4"], check=True,
                   capture_output=True)


@case(conf={"ListenIP": SECONDARY_ADDR}, before_start=secondary_address_only)
def secondary_listen_address(st):
    """ListenIP is the interface's second address: the control channel and
    the data channel are joined on that interface, and the file arrives."""
    name, data = road(st, 1, True)
    expect_delivered(st, name, data)
    st.wait_match(r"receiver 239\.1\.1\.1:5001 on %s for 198\.18\.0\.1: .*" %
                  SECONDARY_ADDR.replace(".", r"\."))


# ---------------------------------------------------------------------------

def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", required=True)
    ap.add_argument("--keep", action="store_true")
    ap.add_argument("case", choices=sorted(CASES))
    a = ap.parse_args()
    a.keep = a.keep or os.environ.get("NORREL_E2E_KEEP") == "1"
    fn = CASES[a.case]
    # A time-out of the test runner ends us with SIGTERM: still clean up.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit("terminated"))
    if os.geteuid() != 0:
        print("SKIP: network namespaces need root (CAP_SYS_ADMIN, CAP_NET_ADMIN)")
        return SKIP
    for b in ["norrel-send"] + (["norreld"] if fn.needs_receiver else []):
        if not os.path.exists(os.path.join(a.build, "bin", b)):
            print(f"SKIP: {b} is not built")
            return SKIP
    failed = True
    st = None
    try:
        tag = a.case[:6].replace("_", "")
        made = netns.VdePair(tag, **fn.link) if fn.link is not None else netns.NsPair(tag)
        with made as pair:
            st = stn.Station(pair, a.build, conf=fn.conf, keep=a.keep,
                             receiver=fn.needs_receiver)
            if fn.before_start:
                fn.before_start(pair)
            if fn.needs_receiver:
                st.start()
            fn(st)
            failed = False
    except netns.NamespaceUnavailable as e:
        print(f"SKIP: {e}")
        return SKIP
    except stn.ReceiverNotReady as e:
        print(f"FAIL: {e}")
    except AssertionError as e:
        print(f"FAIL: {e}")
    except Exception:
        traceback.print_exc()
    finally:
        if st is not None:
            st.close()
    print("PASS" if not failed else "FAILED")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
