#!/usr/bin/env python3
"""The fleet's law of passes against a simulation of the same rule: packets
lost independently on each pass, a file whole when all its data packets came,
or its FEC header did and no block misses more than n - k of its packets.
Catches a wrong sum, block split or header term in the figures the fleet
prints as expected. No network, no root; seeded, about a second."""
import math
import os
import random
import sys

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import fleet  # noqa: E402

TRIALS = 4000


def simulate(size, k, n, loss, passes, rnd):
    """Passes until the file is whole, up to `passes` (passes + 1: not yet)."""
    bl = fleet.blocks(size, k)
    data = [[False] * d for d in bl]
    parity = [[False] * (n - k) for _ in bl]
    header = False
    for j in range(1, passes + 1):
        header = header or rnd.random() >= loss
        for b in range(len(bl)):
            for packets in (data[b], parity[b]):
                for i in range(len(packets)):
                    packets[i] = packets[i] or rnd.random() >= loss
        if all(all(d) for d in data):
            return j
        if header and all(d.count(False) + p.count(False) <= n - k
                          for d, p in zip(data, parity)):
            return j
    return passes + 1


def main():
    rnd = random.Random(7)
    bad = []
    # (bytes, k, n, loss): a short last block, one packet, full blocks.
    cases = [(30 * fleet.PACKET - 500, 8, 12, 0.2), (30 * fleet.PACKET, 8, 12, 0.35),
             (100, 8, 12, 0.3), (128 * fleet.PACKET, 64, 80, 0.2)]
    for size, k, n, loss in cases:
        runs = [simulate(size, k, n, loss, 6, rnd) for _ in range(TRIALS)]
        for j in (1, 2, 3):
            law = fleet.p_file_done(size, k, n, loss, j)
            seen = sum(r <= j for r in runs) / TRIALS
            sigma = math.sqrt(max(law * (1 - law), 1e-4) / TRIALS)
            if abs(seen - law) > 4 * sigma:
                bad.append(f"{size} bytes {k}:{n} at {loss}: whole after {j} passes "
                           f"{seen:.4f} simulated, {law:.4f} by the law")
        mean = sum(min(r, 7) for r in runs) / TRIALS
        law = fleet.expected_passes([size], k, n, loss)
        if abs(mean - law) > 0.05 * law:
            bad.append(f"{size} bytes {k}:{n} at {loss}: {mean:.3f} passes simulated, "
                       f"{law:.3f} by the law")
    if fleet.expected_passes([10 << 20], 64, 80, 0.0) != 1.0:
        bad.append("no loss takes more than one pass")
    for line in bad:
        print(line)
    print("law: ok" if not bad else f"law: {len(bad)} disagreements")
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
