#!/usr/bin/env python3
"""Runs fec_kernels_bench once and prints its figures side by side as ratios.

    bench/fec/fec_kernels_ratios.py [path/to/fec_kernels_bench] [--repetitions N]

Medians of N repetitions (default 5), all from one run on one machine.
Goals: region kernel >= 5x gf-complete at 1400 B, >= 3x at 64 KiB, >= 12x the
table method; block decode >= 25x the one-position-at-a-time table decoder
and >= 0.6x ISA-L; from files >= 0.9x in memory.
"""
import json
import os
import subprocess
import sys


def main():
    args = sys.argv[1:]
    reps = 5
    if "--repetitions" in args:
        i = args.index("--repetitions")
        reps = int(args[i + 1])
        del args[i:i + 2]
    here = os.path.dirname(os.path.abspath(__file__))
    binary = args[0] if args else os.path.join(here, "..", "..", "build", "bin", "fec_kernels_bench")
    out = subprocess.run(
        [binary, "--benchmark_format=json", f"--benchmark_repetitions={reps}",
         "--benchmark_report_aggregates_only=true"],
        check=True, capture_output=True, text=True).stdout
    rate, label = {}, {}
    for b in json.loads(out)["benchmarks"]:
        if b.get("aggregate_name") != "median" or "bytes_per_second" not in b:
            continue
        name = b["run_name"]
        rate[name] = b["bytes_per_second"]
        label[name] = b.get("label", "")

    def show(name, refs):
        if name not in rate:
            return
        cells = []
        for ref_name, ref in refs:
            if ref in rate:
                cells.append(f"{rate[name] / rate[ref]:6.1f}x {ref_name}")
        print(f"  {name:38s} {rate[name] / 1e9:8.3f} GB/s  {label[name]:12s} " + "  ".join(cells))

    print("Region kernel (bytes of region per second)")
    for size in (1400, 65536):
        refs = [("gf-complete", f"BM_RegionGfComplete/{size}"), ("table", f"BM_RegionTableMethod/{size}"),
                ("memcpy", f"BM_RegionMemcpy/{size}"), ("xor", f"BM_RegionXor/{size}")]
        for path in ("avx512gfni", "avx512", "avx2", "ssse3", "scalar"):
            show(f"BM_Region/{path}/{size}", refs)
        for _, ref in refs:
            show(ref, [])
    print("Block decode k=64 n=80 Psz=1400, 16 lost (bytes rebuilt per second)")
    refs = [("table decoder", "BM_DecodeBlockTableReference"), ("ISA-L", "BM_DecodeBlockIsal"),
            ("ISA-L w/o inversion", "BM_DecodeBlockIsalNoInversion")]
    refs_mem = refs + [("in memory", "BM_DecodeBlockMemory")]
    for name in ("BM_DecodeBlockFiles", "BM_RebuildBlockFiles", "BM_DecodeBlockMemory"):
        show(name, refs_mem)
    for _, ref in refs:
        show(ref, [])


if __name__ == "__main__":
    main()
