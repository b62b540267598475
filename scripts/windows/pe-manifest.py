#!/usr/bin/env python3
"""Checks the application manifest a Windows program carries (its RT_MANIFEST resource, ID 1).

    pe-manifest.py EXE          prints the manifest and checks it: asInvoker, the Windows 7, 8, 8.1
                                and 10/11 compatibility entries, long-path awareness and per-monitor
                                (v2) DPI awareness. Exit status 0 when all hold, 1 otherwise.
    pe-manifest.py --print EXE  prints the manifest only.
Reads the PE file itself (no Windows tools needed): the resource directory's three levels, type,
ID and language, as the loader walks them.
"""
import struct
import sys
import xml.etree.ElementTree as ET

RT_MANIFEST = 24
SUPPORTED_OS = {
    "{35138b9a-5d96-4fbd-8e2d-a2440225f93a}": "Windows 7",
    "{4a2f28e3-53b9-4441-ba9c-d69d4a4a6e38}": "Windows 8",
    "{1f676c76-80e1-4239-95bb-83d0f6d0da78}": "Windows 8.1",
    "{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}": "Windows 10 and 11",
}


def manifest(data):
    pe = struct.unpack_from("<I", data, 0x3C)[0]
    if data[pe:pe + 4] != b"PE\0\0":
        raise ValueError("not a PE file")
    sections, optional_size = struct.unpack_from("<H12xH", data, pe + 6)
    optional = pe + 24
    magic = struct.unpack_from("<H", data, optional)[0]
    directories = optional + (112 if magic == 0x20B else 96)
    resource_rva = struct.unpack_from("<I", data, directories + 2 * 8)[0]
    if resource_rva == 0:
        return None
    table = [struct.unpack_from("<8xIIII", data, optional + optional_size + 40 * i) for i in range(sections)]

    def offset(rva):
        for size, address, raw_size, raw in table:
            if address <= rva < address + max(size, raw_size):
                return raw + rva - address
        raise ValueError("address outside every section")

    base = offset(resource_rva)

    def entries(directory):
        named, ids = struct.unpack_from("<12xHH", data, base + directory)
        for i in range(named + ids):
            name, target = struct.unpack_from("<II", data, base + directory + 16 + 8 * i)
            yield name, target

    for kind, target in entries(0):
        if kind != RT_MANIFEST or not target & 0x80000000:
            continue
        for ident, sub in entries(target & 0x7FFFFFFF):
            if ident != 1 or not sub & 0x80000000:
                continue
            for _, leaf in entries(sub & 0x7FFFFFFF):
                rva, size = struct.unpack_from("<II", data, base + leaf)
                start = offset(rva)
                return data[start:start + size]
    return None


def check(text):
    root = ET.fromstring(text)
    problems = []

    def find_all(local):
        return [e for e in root.iter() if e.tag.rsplit("}", 1)[-1] == local]

    levels = [e.get("level") for e in find_all("requestedExecutionLevel")]
    if levels != ["asInvoker"]:
        problems.append(f"execution level {levels}, not asInvoker")
    ids = {e.get("Id", "").lower() for e in find_all("supportedOS")}
    for guid, name in SUPPORTED_OS.items():
        if guid not in ids:
            problems.append(f"no supportedOS entry for {name}")
    if [e.text.strip().lower() for e in find_all("longPathAware")] != ["true"]:
        problems.append("not long-path aware")
    awareness = [e.text for e in find_all("dpiAwareness")]
    if not awareness or awareness[0].replace(" ", "").split(",")[0].lower() != "permonitorv2":
        problems.append(f"DPI awareness {awareness}, not PerMonitorV2 first")
    if [e.text.strip().lower() for e in find_all("dpiAware")] != ["true/pm"]:
        problems.append("no per-monitor dpiAware fallback (true/pm) for older Windows")
    return problems


def main(argv):
    only_print = argv[1:2] == ["--print"]
    path = argv[-1]
    with open(path, "rb") as f:
        text = manifest(f.read())
    if text is None:
        print(f"manifest: {path} carries no application manifest", file=sys.stderr)
        return 1
    if only_print:
        sys.stdout.write(text.decode("utf-8"))
        return 0
    problems = check(text)
    for p in problems:
        print(f"manifest: {path}: {p}", file=sys.stderr)
    if not problems:
        print(f"manifest: {path}: asInvoker, Windows 7 to 11, long paths, PerMonitorV2")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
