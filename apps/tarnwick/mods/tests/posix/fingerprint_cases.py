#!/usr/bin/env python3
"""Makes a few mods with patch files in the given order ("forward" or
"backward") and prints the patch fingerprint computed from their bytes."""
import hashlib
import os
import struct
import sys

MAIN_ID = "0123456789ABCDEF0123456789ABCDEF01234567"


def ips(offset, data, header=b"PATCH", width=3, end=b"EOF"):
    return header + struct.pack(">I", offset)[4 - width:] + struct.pack(">H", len(data)) + data + end


MODS = [
    ("Zed", "exefs/" + MAIN_ID + ".ips", "IPS", ips(0x100, b"\x01\x02")),
    ("alpha", "exefs/sub/x.pchtxt", "pchtxt", ("@nsobid-" + MAIN_ID + "\n0x200 AA BB\n").encode()),
    ("Mid|dle", "Deep/ExeFS/" + MAIN_ID[:32].lower() + ".ips32", "IPS32", ips(0x300, b"\x03", b"IPS32", 4, b"EEOF")),
    ("alpha", "exefs/" + MAIN_ID + ".ips", "IPS", ips(0x400, b"\x04")),
    ("Ünï", "exefs/off.pchtxt", None, ("@nsobid-" + MAIN_ID + "\n@disabled\n0x500 01\n").encode()),
    ("broken", "exefs/main.ips", None, ips(0x600, b"\x06")),
]


def main():
    root, order = sys.argv[1], sys.argv[2]
    lines = []
    for name, file, fmt, data in (MODS if order == "forward" else list(reversed(MODS))):
        path = os.path.join(root, name, file)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(data)
        if fmt:
            relative = file.split("/", 1)[1] if file.startswith("exefs/") else file.split("/", 2)[2]
            build = os.path.splitext(os.path.basename(file))[0].upper() if fmt != "pchtxt" else MAIN_ID
            lines.append("|".join([name, relative, fmt, "main", build, hashlib.sha256(data).hexdigest()]))
    text = "tarnwick-exefs-patches-v1\n" + MAIN_ID + "\n" + "".join(line + "\n" for line in sorted(lines))
    print(hashlib.sha256(text.encode()).hexdigest())


if __name__ == "__main__":
    main()
