#!/usr/bin/env python3
"""norreld -nogui in a network namespace, with a fake service manager: a
datagram socket named in NOTIFY_SOCKET. Checks that READY=1 comes once the
control channel is open (and not when it cannot open: then the station ends
with status 1 and says why), that WATCHDOG=1 comes from the loop of each run
mode, the status line, and STOPPING=1 at SIGTERM.
Usage: service_notify_run.py BUILD_DIR. Exit 77 = skipped."""
import os
import signal
import socket
import subprocess
import sys
import time

sys.dont_write_bytecode = True
HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "e2e"))
import netns  # noqa: E402
import station as stn  # noqa: E402

SKIP = 77
STATUS = "STATUS=0 receptions open, 0 files today"

# name, settings, switches, whether the control channel can open
MODES = [
    ("dialog mode", {"WebServerActivate": "0"}, ["-nowebs"], True),
    ("web mode", {"WebServerActivate": "1", "WebServerPort": "8931"}, [], True),
    # Another program holds the control port without address reuse.
    ("channel that cannot open", {"WebServerActivate": "0"}, ["-nowebs"], False),
]


HOLD_PORT = ("import socket, sys, time\n"
             "s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)\n"
             "s.bind(('0.0.0.0', 9000))\n"
             "print('ready', flush=True)\n"
             "time.sleep(30)\n")


def run_mode(pair, build, name, conf, switches, opens):
    st = stn.Station(pair, build, conf=conf)
    manager = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
    holder = None
    try:
        if not opens:
            holder = pair.spawn(pair.receiver, [sys.executable, "-c", HOLD_PORT],
                                stdout=subprocess.PIPE, text=True)
            if holder.stdout.readline().strip() != "ready":
                raise AssertionError("could not hold the control port")
        path = st.path("notify")
        manager.bind(path)
        manager.settimeout(0.2)
        env = dict(os.environ, NOTIFY_SOCKET=path, WATCHDOG_USEC="1000000")
        env.pop("WATCHDOG_PID", None)
        out = open(st.path("stdout.txt"), "w")
        err = open(st.path("stderr.txt"), "w")
        proc = pair.spawn(pair.receiver, [st.binary, "-nogui", *switches], cwd=st.root, env=env,
                          stdout=out, stderr=err, stdin=subprocess.DEVNULL)
        seen = []
        joined_at_ready = None
        deadline = time.monotonic() + 4
        while time.monotonic() < deadline and proc.poll() is None:
            try:
                msg = manager.recv(512).decode()
            except socket.timeout:
                continue
            if msg == "READY=1" and joined_at_ready is None:
                joined_at_ready = stn.CONTROL_GROUP in st.groups_joined()
            seen.append(msg)
        if not opens:
            # Headless, nobody can pick another interface: the station ends,
            # says why and fails, and was never ready.
            try:
                proc.wait(10)
            except subprocess.TimeoutExpired:
                raise AssertionError(f"{name}: norreld still runs without its control channel")
            if proc.returncode != 1:
                raise AssertionError(f"{name}: exit status {proc.returncode}")
            if "READY=1" in seen:
                raise AssertionError(f"{name}: READY=1 though the control channel did not open")
            err.close()
            told = open(st.path("stderr.txt")).read()
            if ("norreld: control channel 239.0.4.17:9000 on ListenIP 198.18.0.2 not opened: bind "
                    "failed (errno 98, Address already in use)") not in told:
                raise AssertionError(f"{name}: the reason is not on standard error: {told!r}")
            out.close()
            print(f"ok: {name}: ended with status 1, not ready")
            return
        if proc.poll() is not None:
            raise AssertionError(f"{name}: norreld ended early ({proc.returncode})")
        pings = seen.count("WATCHDOG=1")
        if pings < 3:
            raise AssertionError(f"{name}: {pings} watchdog pings in 4 s (every 0.5 s expected)")
        if STATUS not in seen:
            raise AssertionError(f"{name}: no {STATUS!r} in {seen[:6]}")
        if joined_at_ready is not True:
            raise AssertionError(f"{name}: READY=1 {'before the join' if joined_at_ready is False else 'missing'}")
        pair.stop(proc)
        if proc.returncode != 0:
            raise AssertionError(f"{name}: exit status {proc.returncode} after SIGTERM")
        rest = []
        try:
            while True:
                rest.append(manager.recv(512).decode())
        except socket.timeout:
            pass
        if "STOPPING=1" not in rest:
            raise AssertionError(f"{name}: no STOPPING=1 at SIGTERM ({rest[-4:]})")
        out.close()
        err.close()
        print(f"ok: {name}: READY={'yes' if 'READY=1' in seen else 'no'}, {pings} pings")
    except AssertionError as e:
        # A rare failure under load: keep what the station said with it.
        try:
            told = open(st.path("stderr.txt"), errors="replace").read()
        except OSError:
            told = ""
        raise AssertionError(f"{e}\nstderr: {told!r}\n{st.log_tail()}") from None
    finally:
        if holder is not None:
            pair.stop(holder)
        manager.close()
        st.close()


def main():
    build = sys.argv[1]
    if os.geteuid() != 0:
        print("SKIP: network namespaces need root")
        return SKIP
    if not os.path.exists(os.path.join(build, "bin", "norreld")):
        print("SKIP: norreld is not built")
        return SKIP
    signal.signal(signal.SIGTERM, lambda *_: sys.exit("terminated"))
    try:
        with netns.NsPair("notify") as pair:
            for mode in MODES:
                run_mode(pair, build, *mode)
    except netns.NamespaceUnavailable as e:
        print(f"SKIP: {e}")
        return SKIP
    except AssertionError as e:
        print(f"FAIL: {e}")
        return 1
    print("PASS")
    return 0


if __name__ == "__main__":
    sys.exit(main())
