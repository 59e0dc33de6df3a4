#!/usr/bin/env python3
"""The crash harness's own checks on small hand-made .SEQ lists: a check
that quietly accepts a wrong list would let every crash run pass."""
import os
import sys
import unittest

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import crashkit as ck  # noqa: E402

REF = bytes(range(256)) * 20  # 5120 bytes: packets 0..2 of 1400, 3 of 920
TX = ck.Tx(10, 2, "f.bin", REF, "d/")


def header(flags=0, fname="f.bin", fsize=len(REF)):
    return ("# Fri Dec 18 21:00:07 2026\nuid=1;\nid=10;\nsegment=0;\nfname=%s;\nfdir=d/;\n"
            "fsize=%d;\npacket_size=1400;\nsave_mode=2;\nrcv_flags=%d;\npostcmd=;\n"
            "# received segments:\n" % (fname, fsize, flags)).encode()


def holding(*packets):
    """The file with only these packets written."""
    data = bytearray(len(REF))
    for n in packets:
        data[n * 1400:n * 1400 + 1400] = REF[n * 1400:n * 1400 + 1400]
    return bytes(data)


class ParseAndCheck(unittest.TestCase):
    def test_lists(self):
        # (what, .SEQ text, file holds, blocks, listed, faults expected)
        cases = [
            ("one pass", header() + b"0\t1400\n1\t1400\n", holding(0, 1), 1, [0, 1], 0),
            ("two passes", header(1) + b"0\t1400\n" + header(3) + b"1\t1400\n",
             holding(0, 1), 2, [0, 1], 0),
            ("torn last line is no line", header() + b"0\t1400\n1\t14", holding(0), 1, [0], 0),
            ("repair report lines are listed", header() + b"0\t1400\n# packets repaired: \n"
             b"# could not repair packet: \t2\t1400\n1\t1400\n", holding(0, 1), 1, [0, 1], 0),
            ("a line for bytes not held", header() + b"0\t1400\n2\t1400\n", holding(0), 1,
             [0, 2], 1),
            ("the short last packet", header() + b"3\t920\n", holding(3), 1, [3], 0),
            ("a wrong length", header() + b"3\t1400\n", holding(3), 1, [3], 1),
            ("a line before any header", b"0\t1400\n" + header(), holding(0), 1, [], 1),
            ("a header cut short", header()[:60] + b"\n0\t1400\n", holding(0), 1, [0], 2),
            ("another file's header", header(fname="g.bin"), holding(), 1, [], 1),
            ("empty", b"", holding(), 0, [], 0),
        ]
        for what, raw, data, blocks, listed, faults in cases:
            with self.subTest(what):
                seq = ck.parse_seq(raw)
                self.assertEqual(len(seq.blocks), blocks)
                self.assertEqual(sorted(n for n, _ in seq.listed()), listed)
                self.assertEqual(len(ck.check_seq(TX, seq, data, "t")), faults,
                                 ck.check_seq(TX, seq, data, "t"))

    def test_unlisted(self):
        big = ck.Tx(2, 2, "g.bin", bytes(range(256)) * 2000, "d/")  # 366 packets
        every = big.ref
        # (what, packets listed, packets carried from earlier kills, accepted)
        cases = [
            ("all listed", range(366), set(), True),
            ("the run in flight", range(300), set(), True),
            ("held, none listed, more than a run", [], set(), False),
            ("a gap among the unlisted", [x for x in range(366) if x not in (10, 200)], set(),
             False),
            ("accepted at an earlier kill", [x for x in range(366) if x != 10],
             {10}, True),
        ]
        for what, listed, carried, accepted in cases:
            with self.subTest(what):
                raw = header(fname="g.bin", fsize=len(every)) + b"".join(
                    b"%d\t%d\n" % (n, big.length(n)) for n in listed)
                seq = ck.parse_seq(raw.replace(b"id=10;", b"id=2;"))
                bad, _ = ck.check_unlisted(big, seq, every, carried, "t")
                self.assertEqual(not bad, accepted, bad)

    def test_nak(self):
        seq = ck.parse_seq(header() + b"0\t1400\n2\t1400\n")
        self.assertEqual(ck.check_nak(TX, seq, b"1\n3\n", "t"), [])
        self.assertEqual(len(ck.check_nak(TX, seq, b"1\n", "t")), 1)


if __name__ == "__main__":
    unittest.main()
