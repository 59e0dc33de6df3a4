"""What a station losing a share p of its datagrams at random should have after
t passes of a carousel whose later passes continue the earlier ones
(rcv_flags bit 1), for files sent with an FEC file (k source and n - k parity
packets per block).

A pass of a file is received when its header arrives (any of its `repeat`
copies); a packet is then received with 1 - p. Over the passes whose header
arrived, a packet is missing only when every one of them lost it. A block of
d source packets (the last may be short; its missing positions are known
zeros) is rebuilt when no more of its source packets are missing than parity
packets arrived; the repair needs the FEC file's first packet (its header
area). A file is whole when every source packet arrived, or when every block
can be rebuilt and that first packet arrived.

    p_file(size, p, passes)   -> probability that the file is delivered whole
"""
from functools import lru_cache
from math import comb


def _pmf(n, q):
    """Binomial(n, q) probabilities of 0..n."""
    return [comb(n, i) * q ** i * (1 - q) ** (n - i) for i in range(n + 1)]


@lru_cache(maxsize=None)
def _block_ok(d, m, q_data, q_fec):
    """A block of d source and m parity packets, each source packet present
    with q_data and each parity packet with q_fec, can be rebuilt."""
    parity = _pmf(m, q_fec)
    at_least = [sum(parity[x:]) for x in range(m + 1)]
    missing = _pmf(d, 1 - q_data)
    return sum(missing[x] * at_least[x] for x in range(min(d, m) + 1))


def p_file(size, p, passes, k=64, n=80, packet_size=1400, repeat=1):
    source = -(-size // packet_size)
    blocks = -(-source // k)
    header = 1 - p ** repeat
    passes_heard = _pmf(passes, header)  # of the data stream, and of the FEC stream
    total = 0.0
    for h_data, w_data in enumerate(passes_heard):
        q_data = 1 - p ** h_data if h_data else 0.0
        whole = q_data ** source
        for h_fec, w_fec in enumerate(passes_heard):
            q_fec = 1 - p ** h_fec if h_fec else 0.0
            rebuilt = 1.0
            for j in range(blocks):
                rebuilt *= _block_ok(min(k, source - k * j), n - k, q_data, q_fec)
            # Whole files need no FEC information; rebuilt ones need its first packet.
            total += w_data * w_fec * (whole + (rebuilt - whole) * q_fec)
    return total


def expected_files(sizes, p, passes, **kw):
    return sum(p_file(s, p, passes, **kw) for s in sizes)


if __name__ == "__main__":
    sizes = [10 * 1024 * 2 ** i for i in range(9)] + [5 * 1024 * 1024]
    losses = [0.2 * i / 9 for i in range(10)]
    for t in (1, 2, 3):
        print("pass %d: %.1f of %d" % (t, sum(expected_files(sizes, p, t, repeat=3)
                                              for p in losses), len(sizes) * len(losses)))
