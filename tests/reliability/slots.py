#!/usr/bin/env python3
"""Worker slots and commands under untrusted traffic: norreld and norrel-send
in the e2e namespaces. Run one case: slots.py --build BUILD_DIR CASE.
Exit 77 = skipped.

Every case sends its traffic bounded in count and time, checks that the
receiver is still up and prints the largest thread count seen."""
import os
import re
import secrets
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

SILENCE = 6  # MCLeaveTimeout
UID = stn.RECEIVER_UID
TRUSTED = netns.SENDER_ADDR
COMMAND_POOL = 8
CASES = {}


def case(fn=None, *, conf=None):
    def wrap(f):
        f.conf = conf or {}
        CASES[f.__name__] = f
        return f
    return wrap(fn) if fn else wrap


check = rel.check


class Ctx:
    def __init__(self, st):
        self.st = st
        self.token = "nrls" + secrets.token_hex(3)
        self.base_threads = rk.proc_status(st.proc.pid)["threads"]
        self.sampler = rk.Sampler(st.proc.pid, every=0.1)
        self.sampler.start()
        self.next_id = 2000

    def id(self):
        self.next_id += 2
        return self.next_id

    def alive(self):
        return self.st.proc.poll() is None

    def untrusted(self, n):
        """n sender addresses that are not in TrustedSenders."""
        addrs = ["198.18.0.%d" % (3 + i) for i in range(n)]
        for a in addrs:
            subprocess.run(["ip", "-n", self.st.pair.sender, "addr", "add",
                            f"{a}/{netns.PREFIX}", "dev", self.st.pair.veth_s],
                           check=True, capture_output=True)
        return addrs

    def blast(self, items, seconds, sources):
        """Starts blast.py on the records in the sender namespace; wait with
        finish_blast."""
        path = self.st.path("out", "records%d.bin" % self.id())
        rk.write_records(path, items)
        ifaces = []
        for a in sources:
            ifaces += ["--iface", a]
        return self.st.pair.spawn(self.st.pair.sender, [
            "python3", os.path.join(HERE, "blast.py"), "records", path, "--seconds",
            str(seconds), *ifaces], stdout=subprocess.PIPE, text=True)

    def finish_blast(self, p, seconds):
        out, _ = p.communicate(timeout=seconds + 60)
        check(p.returncode == 0, "blast failed")
        return int(out.strip() or 0)

    def clean_file(self, name, group, port, fdir="clean/", **opts):
        src, data = self.st.make_file(name, 60000, seed=self.next_id)
        self.st.send_file(src, fdir=fdir, save_mode=1, id=self.id(), group=group, port=port,
                          **opts)
        self.st.wait_file("home", fdir.strip("/"), name, timeout=SILENCE + 15)
        check(rk.wait_until(lambda: self.st.read("home", fdir.strip("/"), name) == data, 5),
              f"{name}: wrong bytes")

    def trusted_command(self, tag):
        marker = self.st.path("out", self.token + tag)
        self.st.send("command", "touch", marker)
        check(rk.wait_until(lambda: os.path.exists(marker), 10),
              f"trusted command ({tag}) did not run\n" + self.st.log_tail())

    def peak_threads_within(self, extra):
        """Stops sampling; the peak thread count must stay within base + extra."""
        self.sampler.stop()
        peak = self.sampler.peak("threads")
        print(f"threads max {peak} (base {self.base_threads})")
        check(peak <= self.base_threads + extra, f"{peak} threads")

    def threads_settle(self, extra=2):
        check(rk.wait_until(lambda: rk.proc_status(self.st.proc.pid)["threads"] <=
                            self.base_threads + extra, SILENCE + 10),
              "threads left: %d (base %d)" % (rk.proc_status(self.st.proc.pid)["threads"],
                                             self.base_threads))


def lines_like(st, pattern):
    rx = re.compile(pattern)
    return [m for m in st.messages() if rx.search(m)]


def receivers_for(st, sender):
    return lines_like(st, r"^receiver \S+ on \S+ for %s: " % re.escape(sender))


def keep_alive_feed(channels, rounds):
    """A transmission start per channel (round 0), then one 48-byte datagram
    per channel and round: data for no record, which only keeps the channel
    from falling silent."""
    items = [(i % 5, "239.0.4.17", 9000, rk.control_start(UID, g, p))
             for i, (g, p) in enumerate(channels)]
    feed = rk.data_packet(7, 0, 0, b"k" * 28)
    assert len(feed) == 48
    for _ in range(rounds):
        items += [(i % 5, g, p, feed) for i, (g, p) in enumerate(channels)]
    return items


# ---------------------------------------------------------------------------

@case
def start_starvation(c):
    """140 starts from five untrusted addresses, each channel fed a 48-byte
    datagram every 3 s for 20 s, take every receiver place they may (all but
    the 16 kept for TrustedSenders), and 16 idle channels of the trusted
    sender take the kept ones; a trusted command still runs and a clean file
    from the trusted sender takes the place of an idle untrusted receiver."""
    st = c.st
    sources = c.untrusted(5)
    channels = [("239.2.%d.%d" % (i // 100, i % 100 + 1), 6000 + i) for i in range(140)]
    own = [("239.3.0.%d" % (i + 1), 6400 + i) for i in range(16)]
    seconds, rounds = 20, 6  # a round every 20 / 7 s: well inside the silence time
    # The trusted sender's own idle channels come from the sixth source, round
    # by round beside the others.
    theirs = keep_alive_feed(channels, rounds)
    ours = [(5, *it[1:]) for it in keep_alive_feed(own, rounds)]
    items = theirs[:len(channels)] + ours[:len(own)]
    for r in range(rounds):
        items += theirs[len(channels) * (r + 1):len(channels) * (r + 2)]
        items += ours[len(own) * (r + 1):len(own) * (r + 2)]
    p = c.blast(items, seconds, sources + [TRUSTED])
    full = r"^transmission start from 198\.18\.0\.\d refused: no thread could be started, " \
           r"MaxWorkers 128, 16 of them kept for TrustedSenders \(on_channel_readable\)$"
    check(rk.wait_until(lambda: lines_like(st, full), 30),
          "no refusal at the untrusted share of MaxWorkers 128\n" + st.log_tail())
    def held():
        return sum(len(receivers_for(st, a)) for a in sources)
    rk.wait_until(lambda: held() >= 112 and len(receivers_for(st, TRUSTED)) >= 16, 30)
    print(f"receivers held by untrusted senders: {held()}, by the trusted one: "
          f"{len(receivers_for(st, TRUSTED))}")
    check(held() == 112, f"{held()} untrusted receivers")
    # Commands have a pool of their own.
    c.trusted_command("cmd")
    # All 128 taken: the trusted file evicts an idle receiver of an untrusted sender.
    c.clean_file("starved.bin", "239.1.9.9", 5999)
    took = lines_like(st, r"^transmission start from %s took the place of an idle receiver "
                          r"started by 198\.18\.0\.\d \(on_channel_readable\)$" % re.escape(TRUSTED))
    check(took, "no eviction line\n" + st.log_tail())
    check(len(lines_like(st, full)) <= len(sources), "refusal lines not throttled")
    sent = c.finish_blast(p, seconds)
    print(f"datagrams sent: {sent}")
    check(sent >= (len(channels) + len(own)) * (rounds + 1) * 0.95, f"only {sent} sent")
    check(c.alive(), "norreld ended")
    c.threads_settle()
    c.peak_threads_within(128 * rel.RECEIVER_THREADS + COMMAND_POOL + 4)


@case
def sender_bound(c):
    """140 starts from one untrusted address: it holds MaxWorkersPerSender
    (32) receivers, the rest is refused with one line; a trusted file needs
    no eviction."""
    st = c.st
    sources = c.untrusted(1)
    channels = [("239.2.1.%d" % (i + 1), 6200 + i) for i in range(140)]
    seconds, rounds = 10, 3
    p = c.blast(keep_alive_feed(channels, rounds), seconds, sources)
    line = "transmission start from %s refused: no thread could be started, " \
           "MaxWorkersPerSender 32 (on_channel_readable)" % sources[0]
    check(rk.wait_until(lambda: st.has_line(line), 10), "no refusal line\n" + st.log_tail())
    c.clean_file("bound.bin", "239.1.9.9", 5999)
    c.trusted_command("cmd")
    c.finish_blast(p, seconds)
    check(c.alive(), "norreld ended")
    held = len(receivers_for(st, sources[0]))
    print(f"receivers held by {sources[0]}: {held}")
    check(held == 32, f"{held} receivers for one sender")
    check(sum(m == line for m in st.messages()) == 1, "refusal lines not throttled")
    check(not lines_like(st, r"took the place of"), "an eviction without need")
    c.threads_settle()
    c.peak_threads_within(32 * rel.RECEIVER_THREADS + COMMAND_POOL + 4)


@case
def held_channel_flood(c):
    """20,000 transmission starts in 10 s for one channel, from an untrusted
    address: no thread per start, a bounded log, and three files of the
    trusted sender sent meanwhile (two on the flooded channel) all delivered."""
    st = c.st
    sources = c.untrusted(1)
    flooded = ("239.1.5.5", 5055)
    seconds, count = 10, 20_000
    items = [(0, "239.0.4.17", 9000, rk.control_start(UID, *flooded))] * count
    lines_before = len(st.messages())
    p = c.blast(items, seconds, sources)
    time.sleep(1)
    for i, (group, port) in enumerate((flooded, ("239.1.5.6", 5056), flooded)):
        c.clean_file("legit%d.bin" % i, group, port, fdir="legit/")
    sent = c.finish_blast(p, seconds)
    print(f"starts sent: {sent}")
    check(sent >= count * 0.95, f"only {sent} sent")
    check(c.alive(), "norreld ended")
    handed = [m for m in st.messages()
              if m == "bind: address already in use (request handled by another thread)"]
    logged = len(st.messages()) - lines_before
    print(f"log lines during the flood: {logged}, hand-over lines: {len(handed)}")
    check(len(handed) <= 2, f"{len(handed)} hand-over lines")
    check(logged < 100, f"{logged} log lines")
    # the flooded channel's holder, the other channel's and a command's worth
    c.peak_threads_within(2 * rel.RECEIVER_THREADS + 2)


@case
def command_newline(c):
    """A trusted command line with an embedded newline runs neither line; a
    plain one runs and is logged with its exit status."""
    st = c.st
    first, second = st.path("out", c.token + "a"), st.path("out", c.token + "b")
    st.send("command", "touch", first + "\ntouch " + second)
    st.wait_line("command refused: control characters in the line from %s (command_thread)" %
                 TRUSTED, severity=4, timeout=10)
    plain = st.path("out", c.token + "c")
    st.send("command", "touch", plain)
    st.wait_line("command from %s: touch %s (command_thread)" % (TRUSTED, plain), severity=6,
                 timeout=10)
    st.wait_line("command exit 0 from %s (command_thread)" % TRUSTED, severity=6, timeout=10)
    st.send("command", "exit", "7")
    st.wait_line("command exit 7 from %s (command_thread)" % TRUSTED, severity=6, timeout=10)
    check(os.path.exists(plain), "the plain command did not run")
    time.sleep(0.5)
    leftover = [n for n in os.listdir(st.path("out")) if n.startswith(c.token + "a") or
                n.startswith(c.token + "b")]
    check(not leftover, f"a line of the refused command ran: {leftover}")
    check(not [m for m in st.messages() if "\n" in m], "a log message holds a newline")


# ---------------------------------------------------------------------------

def slots_body(pair, build, fn, a, cleanup):
    st = stn.Station(pair, build, conf=fn.conf, keep=a.keep)
    cleanup.append(st.close)
    os.chdir(st.path("out"))  # norrel-send's own log lands there
    st.start()
    c = Ctx(st)
    try:
        fn(c)
    finally:
        c.sampler.stop()


def main():
    return rel.run_main(CASES, "slot", slots_body)

if __name__ == "__main__":
    sys.exit(main())
