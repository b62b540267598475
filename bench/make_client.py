#!/usr/bin/env python3
"""Generates a game-client-shaped folder: thousands of small files in nested folders and a few big
ones. Deterministic for a given seed; content is incompressible, as packed game data is."""
import argparse
import hashlib
import math
import os
import random

MIB = 1 << 20


def write_random(path, size, rng):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        left = size
        while left > 0:
            n = min(left, 8 * MIB)
            # SHAKE output from a seed drawn from rng: as deterministic, several times faster.
            f.write(hashlib.shake_128(rng.getrandbits(128).to_bytes(16, "little")).digest(n))
            left -= n


def main():
    p = argparse.ArgumentParser()
    p.add_argument("folder")
    p.add_argument("--small", type=int, default=4000, help="number of small files")
    p.add_argument("--big", default="700,500,400", help="sizes of the big files in MiB")
    p.add_argument("--small-dist", choices=("lognormal", "loguniform", "pareto"), default="lognormal",
                   help="sizes of the small files: lognormal (mostly a few KiB, capped at 512 KiB), "
                        "loguniform (every size class between --small-min-kib and --small-max-kib alike) or "
                        "pareto (at least --small-min-kib, a heavy tail of shape --pareto-shape, capped at "
                        "--small-max-kib: mostly a few KiB)")
    p.add_argument("--pareto-shape", type=float, default=1.5)
    p.add_argument("--small-min-kib", type=float, default=2)
    p.add_argument("--small-max-kib", type=float, default=1024)
    p.add_argument("--seed", type=int, default=7)
    a = p.parse_args()

    rng = random.Random(a.seed)
    total = 0
    os.makedirs(a.folder, exist_ok=True)
    with open(os.path.join(a.folder, "version.txt"), "w") as f:
        f.write("1.0.%d" % a.seed)
    write_random(os.path.join(a.folder, "KorvathClient.exe"), 3 * MIB, rng)
    total += 3 * MIB
    for i in range(a.small):
        tree = "Engine" if i % 2 == 0 else "Korvath/Content"
        sub = "%s/d%02d/s%02d" % (tree, rng.randrange(40), rng.randrange(8))
        if a.small_dist == "lognormal":
            # Mostly a few KiB, some up to a few hundred KiB, like configs, shaders and small assets.
            size = int(min(512 * 1024, rng.lognormvariate(9.5, 1.3)))
        elif a.small_dist == "pareto":
            # Many files of a few KiB, ever fewer the larger: shape 1.5 from 1.5 KiB averages about 4 KiB.
            size = int(min(a.small_max_kib * 1024, a.small_min_kib * 1024 * rng.paretovariate(a.pareto_shape)))
        else:
            # As many files of a few KiB as of tens or hundreds of KiB: textures and sounds as well.
            lo, hi = math.log(a.small_min_kib * 1024), math.log(a.small_max_kib * 1024)
            size = int(math.exp(rng.uniform(lo, hi)))
        write_random(os.path.join(a.folder, sub, "f%05d.bin" % i), size, rng)
        total += size
    os.makedirs(os.path.join(a.folder, "Engine/Config"), exist_ok=True)
    open(os.path.join(a.folder, "Engine/Config/empty.ini"), "wb").close()
    for n, mib in enumerate(int(x) for x in a.big.split(",") if x):
        write_random(os.path.join(a.folder, "Korvath/Content/Paks/pak%d.pak" % n), mib * MIB + 12345, rng)
        total += mib * MIB + 12345
    print(total)


if __name__ == "__main__":
    main()
