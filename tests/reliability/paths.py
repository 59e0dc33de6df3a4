#!/usr/bin/env python3
"""Destinations against the real norreld and norrel-send in the e2e
namespaces: names that climb out behind a drive letter, symbolic links
planted below the download folders, and the station's own files with HomeDir
left at the program folder. Run one case: paths.py --build BUILD_DIR CASE.
Exit 77 = skipped.

Every case also checks that norreld is still up and that nothing with the
case's token lies outside the download folders."""
import hashlib
import os
import re
import secrets
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "e2e"))
import rel  # noqa: E402
import relkit as rk  # noqa: E402
import station as stn  # noqa: E402

SILENCE = 6  # MCLeaveTimeout
CASES = {}


def case(fn):
    CASES[fn.__name__] = fn
    return fn


check = rel.check


class Ctx:
    def __init__(self, st):
        self.st = st
        self.token = "nrlp" + secrets.token_hex(3)
        self.next_id = 2000

    def id(self):
        self.next_id += 2
        return self.next_id

    def send(self, fdir, fname, save_mode=2, data=b"P" * 3000):
        """One file through norrel-send; returns its transmission id."""
        src = self.st.path("src", "payload.bin")
        with open(src, "wb") as f:
            f.write(data)
        id = self.id()
        self.st.send_file(src, fdir=fdir, fname=fname, save_mode=save_mode, id=id)
        return id

    def refused(self, id, save_mode, timeout=SILENCE + 10):
        """Waits for the unsafe-destination line of transmission id."""
        name = self.st.temp_name(id, save_mode)
        return self.st.wait_match(r"file %s deleted \(unsafe destination .*\) \(block_file_move\)"
                                  % name.replace(".", r"\."), timeout=timeout)

    def delivered(self, id, save_mode, timeout=SILENCE + 10):
        """Waits for the delivery of transmission id; returns where it went."""
        pattern = (r"file %s successfully moved to (.*) \(block_file_move\)" %
                   self.st.temp_name(id, save_mode).replace(".", r"\."))
        return re.fullmatch(pattern, self.st.wait_match(pattern, timeout=timeout)).group(1)

    def finish(self):
        check(self.st.proc.poll() is None, "norreld is no longer running\n" + self.st.log_tail())
        for dirpath, _, files in os.walk(self.st.root):
            for n in files:
                p = os.path.join(dirpath, n)
                if self.token in p:
                    rel = os.path.relpath(p, self.st.root)
                    check(rel.split(os.sep)[0] in ("home", "root", "src", "out"),
                          f"{rel} delivered outside the download folders")
        out = rk.escapes(self.st, self.token)
        check(not out, f"written outside the station: {out}")
        check(not os.listdir(self.st.path("tmp")),
              "left in TempDir: %s" % os.listdir(self.st.path("tmp")))


def digest(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


@case
def drive_letters(c):
    """'..' behind a drive letter, with RootDir set: refused, nothing lands
    in the parent of HomeDir; a drive in front of a plain relative folder
    still goes below HomeDir."""
    t = c.token
    for fdir in ("C:..", "c:..\\%s" % t, "C:../", "C:..\\..\\", "C:../" + t + "/"):
        for mode in (1, 2):
            c.refused(c.send(fdir, t + ".bin", mode), mode)
    check(not [n for n in os.listdir(c.st.root) if t in n], "a file reached the station folder")
    id = c.send("C:news\\", t + "ok.bin", 2)
    c.delivered(id, 2)
    c.st.wait_file("home", "news", t + "ok.bin.SEQ", timeout=5)
    # names of the station's companions
    for name in (t + ".SEQ", t + "x.nak", t + "y.NORREL"):
        c.refused(c.send("news/", name, 1), 1)


@case
def planted_links(c):
    """Symbolic links below HomeDir and RootDir to a folder outside, at the
    first and a deeper level, and to the station's log folder: every delivery
    through them is refused, the folder outside stays empty."""
    st, t = c.st, c.token
    outside = st.path("outside")
    os.makedirs(outside)
    os.makedirs(st.path("home", "a", "b"))
    os.symlink(outside, st.path("home", "evil"))
    os.symlink("../../outside", st.path("home", "a", "up"))
    os.symlink(outside, st.path("home", "a", "b", "deep"))
    os.symlink(outside, st.path("root", "abs"))
    os.symlink("../log", st.path("home", "logs"))
    for fdir in ("evil/", "evil/more/", "a/up/", "a/b/deep/", "/abs/", "/abs/x/", "logs/"):
        for mode in (1, 2):
            c.refused(c.send(fdir, t + ".bin", mode), mode)
    check(os.listdir(outside) == [], f"delivered through a link: {os.listdir(outside)}")
    check(not [n for n in os.listdir(st.path("log")) if t in n], "delivered into the log folder")
    # a link as the file name itself is replaced, not written through
    with open(os.path.join(outside, "victim"), "w") as f:
        f.write("precious")
    os.makedirs(st.path("home", "n"))
    os.symlink(os.path.join(outside, "victim"), st.path("home", "n", t + "v.bin"))
    c.delivered(c.send("n/", t + "v.bin", 1), 1)
    check(open(os.path.join(outside, "victim")).read() == "precious", "written through a link")
    check(not os.path.islink(st.path("home", "n", t + "v.bin")), "the link is still there")


@case
def station_files(c):
    """HomeDir left at its default, the program folder: the settings file,
    the program, the web root and the log, temporary and FEC folders are
    never replaced or written into; other names are delivered there."""
    st, t = c.st, c.token
    os.makedirs(st.path("web"))
    with open(st.path("web", "index.html"), "w") as f:
        f.write("page")
    before = {p: digest(st.path(p)) for p in ("norreld.conf", "norreld", "web/index.html")}
    attempts = [("", "norreld.conf"), ("./", "norreld.conf"), ("", "norreld"),
                ("web/", "index.html"), ("web/", t + ".html"), ("log/", t + ".bin"),
                ("tmp/", t + ".bin"), ("fec/", t + ".bin"), ("fec/sub/", t + ".bin")]
    for fdir, fname in attempts:
        c.refused(c.send(fdir, fname, 2, data=b"TrustedSenders=0.0.0.0/0\n" * 50), 2)
    after = {p: digest(st.path(p)) for p in before}
    check(after == before, "a station file was replaced")
    for d in ("web", "log", "tmp", "fec"):
        check(not [n for n in os.listdir(st.path(d)) if t in n], f"written into {d}/")
    id = c.send("", t + "news.txt", 2)
    got = c.delivered(id, 2)
    check(got == st.path(t + "news.txt"), f"delivered to {got}")
    st.wait_file(t + "news.txt.SEQ", timeout=5)  # moved right after the file
    os.unlink(st.path(t + "news.txt"))
    os.unlink(st.path(t + "news.txt.SEQ"))


def default_home(st):
    """Rewrites the settings without HomeDir: the built-in default."""
    conf = st.path("norreld.conf")
    with open(conf) as f:
        lines = [ln for ln in f if not ln.lower().startswith("homedir=")]
    with open(conf, "w") as f:
        f.writelines(lines)


def paths_body(pair, build, fn, a, cleanup):
    st = stn.Station(pair, build, keep=a.keep)
    cleanup.append(st.close)
    if fn is station_files:
        default_home(st)
    os.chdir(st.path("out"))  # norrel-send's own log lands there
    st.start()
    c = Ctx(st)
    fn(c)
    time.sleep(0.5)
    c.finish()


def main():
    return rel.run_main(CASES, "pth", paths_body)

if __name__ == "__main__":
    sys.exit(main())
