"""Decodes the segments of NSO0 modules whose compressed segments use RUDE.

Usage: rude_extract.py EXEFS_FOLDER OUTPUT_ROOT [MODULE ...]

Writes OUTPUT_ROOT/<module>/text.bin, rodata.bin and data.bin, the plain bytes
of each segment, and prints one line per segment with its sizes.
"""
import sys

try:
    import rude
except Exception:
    sys.stderr.write("the `rude` package is required: pip install rude\n")
    sys.exit(1)

import os
import struct

# The module line may carry any name; never fail on the console's code page.
sys.stdout.reconfigure(encoding="utf-8", errors="replace")

SEGMENTS = ("text", "rodata", "data")


def u32(header, offset):
    return struct.unpack_from("<I", header, offset)[0]


def modules_in(folder):
    found = []
    for name in sorted(os.listdir(folder)):
        path = os.path.join(folder, name)
        if not os.path.isfile(path) or name.lower().endswith(".npdm"):
            continue
        with open(path, "rb") as f:
            if f.read(4) == b"NSO0":
                found.append(name)
    return found


def decode_module(folder, name, out_root):
    with open(os.path.join(folder, name), "rb") as f:
        blob = f.read()
    flags = u32(blob, 0x0C)
    segments = [(u32(blob, 0x10 + 0x10 * i), u32(blob, 0x14 + 0x10 * i), u32(blob, 0x18 + 0x10 * i)) for i in range(3)]
    name_length = u32(blob, 0x2C)
    bss = u32(blob, 0x3C)
    text_offset = segments[0][0]
    module_name = blob[max(0, text_offset - name_length):text_offset].decode("ascii", "replace").rstrip("\0")
    uses_rude = bool(flags & 0x80)
    out_dir = os.path.join(out_root, name)
    os.makedirs(out_dir, exist_ok=True)
    print("%s: module=%r flags=0x%02x rude=%s bss=0x%x" % (name, module_name, flags, uses_rude, bss))
    status = 0
    for index, segment in enumerate(SEGMENTS):
        offset, _memory, size = segments[index]
        end = segments[index + 1][0] if index + 1 < len(segments) else len(blob)
        stored = blob[offset:end]
        try:
            if not flags & (1 << index):
                decoded = stored[:size]
            elif uses_rude:
                decoded = bytes(rude.decompress(stored))
            else:
                raise ValueError("the segment is LZ4-compressed; the launcher's own pipeline decodes LZ4 segments")
        except Exception as error:
            print("  %-6s FAILED: %s" % (segment, error))
            status = 1
            continue
        if len(decoded) != size:
            print("  %-6s size mismatch: got %d declared %d" % (segment, len(decoded), size))
            status = 1
        with open(os.path.join(out_dir, segment + ".bin"), "wb") as f:
            f.write(decoded)
        verdict = "OK" if len(decoded) == size else "MISMATCH"
        print("  %-6s stored=%9d decoded=%9d (declared %9d) %s" % (segment, len(stored), len(decoded), size, verdict))
    return status


def main(argv):
    if len(argv) < 2:
        print("usage: rude_extract.py EXEFS_FOLDER OUTPUT_ROOT [MODULE ...]")
        return 2
    folder, out_root, wanted = argv[0], argv[1], argv[2:]
    modules = modules_in(folder)
    if not modules:
        print("no NSO0 modules found in " + folder)
        return 1
    status = 0
    for name in modules:
        if wanted and name not in wanted:
            continue
        status |= decode_module(folder, name, out_root)
    return status


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
