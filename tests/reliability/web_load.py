#!/usr/bin/env python3
"""The web front of the real norreld under load from an untrusted network, in
the e2e namespaces. Run one case: web_load.py --build BUILD_DIR CASE.
Exit 77 = skipped.

Cases:
  slow_clients      300 slow clients from one address (more than it may hold,
                    and more than the 256 in all), each sending a header line
                    every 3 s; a client from another address still gets its
                    page within the header time-out.
  high_descriptors  norreld started holding 1,100 descriptors more, so every
                    socket it opens is numbered above 1024; it still serves
                    pages and receives files.

Every case ends with the reliability checks of rel.py (still up, threads
bounded, a clean file delivered). The client side runs in the sender
namespace through this same script (--client)."""
import argparse
import os
import re
import socket
import stat
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "e2e"))
import netns  # noqa: E402
import rel  # noqa: E402
import relkit as rk  # noqa: E402
import station as stn  # noqa: E402

PORT = 8080
PER_ADDRESS = 16       # connections one address may hold
HEADER_TIMEOUT = 10    # seconds for a request line and its headers
SLOW_CLIENTS = 300     # from one address, more than the 256 in all; bounded
SLOW_SECONDS = 16      # each slow client gives up after this
EXTRA_FDS = 1100


# ---- clients (run inside the sender namespace) --------------------------------

def get(host, source, path, timeout):
    """One GET from `source`; returns (status, body, seconds)."""
    t0 = time.monotonic()
    s = socket.socket()
    s.settimeout(timeout)
    try:
        s.bind((source, 0))
        s.connect((host, PORT))
        s.sendall(f"GET {path} HTTP/1.0\r\nHost: {host}\r\n\r\n".encode())
        data = b""
        while True:
            b = s.recv(65536)
            if not b:
                break
            data += b
    except OSError:
        return 0, b"", time.monotonic() - t0
    finally:
        s.close()
    head, _, body = data.partition(b"\r\n\r\n")
    parts = head.split(b" ", 2)
    status = int(parts[1]) if len(parts) > 1 and parts[1].isdigit() else 0
    return status, body, time.monotonic() - t0


def slow_client(host, source, results, i, start):
    """Sends a request line, then one header line every 3 s, never the end of
    the headers; records when (and whether) the server closed."""
    s = socket.socket()
    s.settimeout(3)
    outcome = ("open", SLOW_SECONDS)
    try:
        s.bind((source, 0))
        s.connect((host, PORT))
        s.sendall(b"GET /index.htm HTTP/1.1\r\nHost: x\r\n")
        while time.monotonic() - start < SLOW_SECONDS:
            try:
                if s.recv(1) == b"":
                    outcome = ("closed", time.monotonic() - start)
                    break
            except socket.timeout:
                pass
            s.sendall(b"X-Slow: %d\r\n" % i)
    except OSError:
        outcome = ("closed", time.monotonic() - start)
    finally:
        s.close()
    results[i] = outcome


def client_main(a):
    if a.client == "get":
        status, body, secs = get(a.host, a.source, a.path, a.timeout)
        print(f"{status} {secs:.2f} {body.decode(errors='replace')!r}")
        return 0
    # slow: start them all, then report "closed <s>" or "open" per client
    start = time.monotonic()
    results = [None] * a.count
    threads = [threading.Thread(target=slow_client, args=(a.host, a.source, results, i, start))
               for i in range(a.count)]
    for t in threads:
        t.start()
        time.sleep(0.002)
    for t in threads:
        t.join(SLOW_SECONDS + 10)
    for r in results:
        print("%s %.2f" % (r or ("open", SLOW_SECONDS)))
    return 0


# ---- cases --------------------------------------------------------------------

CASES = {}


def case(fn):
    CASES[fn.__name__] = fn
    return fn


def run_client(st, *args, timeout=60):
    r = st.pair.run(st.pair.sender, ["python3", os.path.abspath(__file__), "--client", *args,
                                     "--host", netns.RECEIVER_ADDR], timeout=timeout)
    if r.returncode != 0:
        raise AssertionError("client failed: " + r.stderr)
    return r.stdout


def fetch(st, source, path="/index.htm", timeout=HEADER_TIMEOUT):
    status, secs, body = run_client(st, "get", "--source", source, "--path", path,
                                    "--timeout", str(timeout)).strip().split(" ", 2)
    return int(status), float(secs), body


def web_lines(st, part):
    return [m for s, m in st.log() if s == 3 and m.endswith("(webs)") and part in m]


@case
def slow_clients(c, token):
    st = c.st
    slow = subprocess.Popen(st.pair.command(st.pair.sender, [
        "python3", os.path.abspath(__file__), "--client", "slow", "--host", netns.RECEIVER_ADDR,
        "--source", netns.SENDER_ADDR, "--count", str(SLOW_CLIENTS)]),
        stdout=subprocess.PIPE, text=True)
    try:
        time.sleep(2)  # all slow clients connected and trickling
        status, secs, body = fetch(st, stn.SECOND_SENDER_ADDR)
        print(f"normal client from {stn.SECOND_SENDER_ADDR}: {status} in {secs:.2f} s")
        rel.check(status == 200 and token in body,
                  f"normal client got {status} {body!r} while slow clients held on")
        rel.check(secs < HEADER_TIMEOUT, f"normal client waited {secs:.1f} s")
        out, _ = slow.communicate(timeout=SLOW_SECONDS + 30)
    finally:
        if slow.poll() is None:
            slow.kill()
            slow.wait(5)
    outcomes = [line.split() for line in out.splitlines()]
    refused = [float(t) for what, t in outcomes if what == "closed" and float(t) < 5]
    cut = [float(t) for what, t in outcomes if what == "closed" and float(t) >= 5]
    held = [o for o in outcomes if o[0] == "open"]
    print(f"slow clients: {len(refused)} refused at once, {len(cut)} closed at the header "
          f"time-out (latest {max(cut, default=0):.1f} s), {len(held)} still open")
    rel.check(len(outcomes) == SLOW_CLIENTS, f"{len(outcomes)} slow client results")
    rel.check(len(refused) >= SLOW_CLIENTS - PER_ADDRESS,
              f"only {len(refused)} of {SLOW_CLIENTS} refused: more than {PER_ADDRESS} held")
    rel.check(not held, f"{len(held)} slow clients were never closed")
    rel.check(all(t < HEADER_TIMEOUT + 3 for t in cut),
              f"slow clients closed only after {max(cut, default=0):.1f} s")
    rel.check(web_lines(st, "Server reached connection limit"), "no line for the refusals\n" +
              st.log_tail())
    rel.check(web_lines(st, f"no complete request headers from {netns.SENDER_ADDR} within"),
              "no line for the header time-out\n" + st.log_tail())
    # the flood is throttled in the log
    all_web = [m for m in st.messages() if m.endswith("(webs)")]
    rel.check(len(all_web) <= 21, f"{len(all_web)} web error lines")
    # and the address that flooded is served again once its connections are gone
    status, _, _ = fetch(st, netns.SENDER_ADDR)
    rel.check(status == 200, f"flooding address got {status} afterwards")


def install_fd_wrapper(st):
    """norreld started through a wrapper that holds descriptors 3 to
    EXTRA_FDS + 2 open across its exec."""
    real = st.binary + ".bin"
    os.rename(st.binary, real)
    with open(st.binary, "w") as f:
        f.write("#!/usr/bin/env python3\n"
                "import os, resource, sys\n"
                "resource.setrlimit(resource.RLIMIT_NOFILE, (8192, 8192))\n"
                "null = os.open('/dev/null', os.O_RDONLY)\n"
                f"for fd in range(3, {EXTRA_FDS + 3}):\n"
                "    if fd != null:\n"
                "        os.dup2(null, fd, inheritable=True)\n"
                "os.set_inheritable(null, True)\n"
                f"os.execv({real!r}, [{real!r}] + sys.argv[1:])\n")
    os.chmod(st.binary, os.stat(st.binary).st_mode | stat.S_IXUSR)


def fd_numbers(pid):
    return sorted(int(n) for n in os.listdir(f"/proc/{pid}/fd"))


@case
def high_descriptors(c, token):
    st = c.st
    fds = fd_numbers(st.proc.pid)
    sockets = [n for n in fds if os.readlink(f"/proc/{st.proc.pid}/fd/{n}").startswith("socket:")]
    print(f"norreld holds {len(fds)} descriptors; its sockets are numbered "
          f"{min(sockets, default=0)} to {max(sockets, default=0)}")
    rel.check(len(fds) > EXTRA_FDS and sockets and min(sockets) > 1024,
              f"sockets not above 1024: {sockets[:5]}")
    results = []

    def one(source):
        results.append(fetch(st, source))

    threads = [threading.Thread(target=one, args=(src,))
               for src in [netns.SENDER_ADDR, stn.SECOND_SENDER_ADDR] * 4]
    for t in threads:
        t.start()
    for t in threads:
        t.join(HEADER_TIMEOUT + 20)
    statuses = [r[0] for r in results]
    print(f"pages: {statuses}")
    rel.check(len(results) == 8 and all(s == 200 for s in statuses), f"pages gave {statuses}")
    rel.check(all(token in r[2] for r in results), "a page lacked its content")
    # a CGI program started from a process with this many descriptors gets
    # none of them
    status, _, body = fetch(st, stn.SECOND_SENDER_ADDR, "/cgi-bin/count.sh")
    m = re.search(r"fds=(\d+)", body)
    rel.check(status == 200 and m and int(m.group(1)) < 10, f"CGI gave {status} {body!r}")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build")
    ap.add_argument("--keep", action="store_true")
    ap.add_argument("--client", choices=("get", "slow"))
    ap.add_argument("--host")
    ap.add_argument("--source")
    ap.add_argument("--path", default="/index.htm")
    ap.add_argument("--timeout", type=float, default=HEADER_TIMEOUT)
    ap.add_argument("--count", type=int, default=SLOW_CLIENTS)
    ap.add_argument("case", nargs="?", choices=sorted(CASES))
    a = ap.parse_args()
    if a.client:
        return client_main(a)
    if not a.build or not a.case:
        ap.error("--build and a case are needed")
    return rel.run_parsed(a, CASES, "web", web_body)


def web_body(pair, build, fn, a, cleanup):
    st = stn.Station(pair, build, conf=rel.BASE_CONF, keep=a.keep, web_port=PORT)
    cleanup.append(st.close)
    os.chdir(st.path("out"))
    st.add_second_sender_address()
    c = rel.Ctx(st)
    token = c.token + "page"
    os.makedirs(st.path("web", "cgi-bin"))
    with open(st.path("web", "index.htm"), "w") as f:
        f.write(f"<html><body>{token}</body></html>\n")
    with open(st.path("web", "cgi-bin", "count.sh"), "w") as f:
        f.write("#!/bin/sh\nset -- /proc/$$/fd/*\necho \"fds=$#\"\n")
    os.chmod(st.path("web", "cgi-bin", "count.sh"), 0o755)
    if a.case == "high_descriptors":
        install_fd_wrapper(st)
    st.start()
    c.begin()
    fn(c, token)
    c.finish()


if __name__ == "__main__":
    sys.exit(main())
