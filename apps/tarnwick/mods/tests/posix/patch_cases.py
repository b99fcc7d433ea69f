#!/usr/bin/env python3
"""Writes one small patch file per case under <mods>/Cases/exefs/<case>/.

Main is taken to have the build ID MAIN_ID and MAIN_SIZE bytes; the test
holds the message each case must give.
"""
import os
import struct
import sys

MAIN_ID = "0123456789ABCDEF0123456789ABCDEF01234567"
MAIN_SIZE = 0x2000
OTHER_ID = "FEDCBA9876543210FEDCBA9876543210FEDCBA98"


def ips(records, header=b"PATCH", width=3, end=None, tail=b""):
    out = bytearray(header)
    for rec in records:
        if isinstance(rec, bytes):  # raw bytes, for broken records
            out += rec
            continue
        offset, data = rec
        out += struct.pack(">I", offset)[4 - width:]
        if isinstance(data, tuple):  # run record: (run length, value)
            out += struct.pack(">HHB", 0, data[0], data[1])
        else:
            out += struct.pack(">H", len(data)) + data
    out += end if end is not None else (b"EEOF" if width == 4 else b"EOF")
    return bytes(out + tail)


RET = bytes.fromhex("c0035fd6")
H = ("@nsobid-" + MAIN_ID + "\n").encode()
CASES = {
    # IPS and IPS32 files
    "size16m/" + MAIN_ID + ".ips": ips([(0x100, RET)]).ljust(16 * 1024 * 1024, b"\0"),
    "size16m1/" + MAIN_ID + ".ips": ips([(0x100, RET)]).ljust(16 * 1024 * 1024 + 1, b"\0"),
    "module/sdk.pchtxt": H + b"0x100 00\n",
    "module/Rtld.ips": ips([(0x100, RET)]),
    "module/subsdk3.ips": ips([(0x100, RET)]),
    "generic/main.ips": ips([(0x100, RET)]),
    "generic/MAIN.ips32": ips([(0x100, RET)], b"IPS32", 4),
    "generic/main.pchtxt": H + b"0x100 00\n",
    "name/" + MAIN_ID[:31] + ".ips": ips([(0x100, RET)]),
    "name/" + MAIN_ID[:30] + "XY.ips": ips([(0x100, RET)]),
    "other/" + OTHER_ID + ".ips": ips([(0x100, RET)]),
    "short32/" + MAIN_ID[:32].lower() + ".ips": ips([(0x100, RET)]),
    "header/" + MAIN_ID + ".ips": b"PATC",
    "header2/" + MAIN_ID + ".ips": b"IPS31" + b"EOF",
    "noeof/" + MAIN_ID + ".ips": b"PATCH" + b"EO",
    "nolength/" + MAIN_ID + ".ips": b"PATCH" + b"\x00\x01\x00" + b"\x00",
    "cut/" + MAIN_ID + ".ips": b"PATCH" + b"\x00\x01\x00" + b"\x00\x05" + b"abc",
    "rlecut/" + MAIN_ID + ".ips": b"PATCH" + b"\x00\x01\x00" + b"\x00\x00" + b"\x00\x02",
    "rlezero/" + MAIN_ID + ".ips": ips([(0x100, (0, 0x41))]),
    "lowff/" + MAIN_ID + ".ips": ips([(0xFF, b"\x01")]),
    "at100/" + MAIN_ID + ".ips": ips([(0x100, b"\x01")], tail=b"ignored after the marker"),
    "atend/" + MAIN_ID + ".ips": ips([(MAIN_SIZE - 4, RET)]),
    "pastend/" + MAIN_ID + ".ips": ips([(MAIN_SIZE - 3, RET)]),
    "norecords/" + MAIN_ID + ".ips": ips([]),
    "inner/" + MAIN_ID + ".ips": ips([(0x200, RET), (0x180, b"\x01"), (0x202, b"\x01\x02")]),
    "touch/" + MAIN_ID + ".ips": ips([(0x300, RET), (0x304, (4, 0xAA))]),
    "ips32patch/" + MAIN_ID + ".ips32": ips([(0x400, RET)]),
    "ipsips32/" + MAIN_ID + ".ips": ips([(0x1400, RET)], b"IPS32", 4),
    "ips32cut/" + MAIN_ID + ".ips32": ips([(0x100, RET)], b"IPS32", 4, end=b"EOF"),
    # pchtxt files
    "p/utf8.pchtxt": H + b"0x100 \"\xff\"\n",
    "p/first.pchtxt": b"// comment\n\n0x100 00\n",
    "p/enabledfirst.pchtxt": b"# c\n@enabled\n",
    "p/empty.pchtxt": b"",
    "p/comments.pchtxt": b"// a\n# b\n; c\n",
    "p/stopfirst.pchtxt": b"@stop\n" + H,
    "p/only.pchtxt": H,
    "p/case.pchtxt": H + b"@Stop\n",
    "p/nsobidcase.pchtxt": b"@NSOBID-" + MAIN_ID.encode() + b"\n",
    "p/twice.pchtxt": H + b"\n" + H,
    "p/shortid.pchtxt": ("@nsobid-" + MAIN_ID[:39] + "\n").encode(),
    "p/other.pchtxt": ("@nsobid-" + OTHER_ID + "\n0x100 00\n").encode(),
    "p/id32.pchtxt": ("@nsobid- " + MAIN_ID[:32].lower() + " \n0x100 00\n").encode(),
    "p/flaglate.pchtxt": H + b"0x100 00\n@flag print_values\n",
    "p/flagname.pchtxt": H + b"@flag   \n",
    "p/shiftnone.pchtxt": H + b"@flag offset_shift\n",
    "p/shifttwo.pchtxt": H + b"@flag offset_shift 1 2\n",
    "p/shiftbad.pchtxt": H + b"@flag offset_shift 0xZZ\n",
    "p/shiftsum.pchtxt": H + b"@flag offset_shift 0x7FFFFFFFFFFFFFFF\n@flag offset_shift 1\n",
    "p/flagother.pchtxt": H + b"@flag big_endian\n",
    "p/noword.pchtxt": H + b"0x100\n",
    "p/badoffset.pchtxt": H + b"0x10G 00\n",
    "p/bigoffset.pchtxt": H + b"0x10000000000000000 00\n",
    "p/shiftover.pchtxt": H + b"@flag offset_shift 0x10\n0x7FFFFFFFFFFFFFFF 00\n",
    "p/negative.pchtxt": H + b"@flag offset_shift -0x100\n0x50 00\n",
    "p/highbit.pchtxt": H + b"0x8000000000000000 00\n",
    "p/oddword.pchtxt": H + b"0x100 DEADBEE\n",
    "p/badrun.pchtxt": H + b"0x100 1F20G3D5\n",
    "p/nobytes.pchtxt": H + b"0x100 \"\"\n",
    "p/header.pchtxt": H + b"0xFF 00\n",
    "p/pastend.pchtxt": H + ("0x%X 00 00\n" % (MAIN_SIZE - 1)).encode(),
    "p/ascii.pchtxt": H + "0x100 \"é\"\n".encode(),
    "p/escape.pchtxt": H + b"0x100 \"\\q\"\n",
    "p/backslash.pchtxt": H + b"0x100 \"ab\\\n",
    "p/xshort.pchtxt": H + b"0x100 \"\\x4\n",
    "p/xquote.pchtxt": H + b"0x100 \"\\x4\"\n",
    "p/noclose.pchtxt": H + b"0x100 \"abc\n",
    "p/after.pchtxt": H + b"0x100 \"abc\" 00\n",
    "p/overlap.pchtxt": H + b"0x200 00 01\n0x201 02\n",
    "p/nobuild.pchtxt": H + b"0x100 00\n",
    # accepted pchtxt files
    "ok/crlf.pchtxt": b"// made on Windows\r\n" + H.replace(b"\n", b"\r\n") + b"0x100 \"A\\x41\\x00\\\"\\\\\\n\\r\\t\\0\"\r\n0x200 de ad BE EF",
    "ok/runtogether.pchtxt": H + b"0x100 1F2003D5\n0x200 de AD beef 00\n",
    "ok/stop.pchtxt": H + b"0x300 01\n@stop\nthis line is never read\n",
    "ok/disabled.pchtxt": H + b"@disabled\n0x10 01\n0x400 02\n@enabled\n0x401 03\n",
    "ok/alldisabled.pchtxt": H + b"@disabled\n0x500 01\n",
    "ok/shifts.pchtxt": H + b"@flag offset_shift 0x100\n@flag offset_shift -0x40\n@flag print_values x y\n0x100 AA\n",
    "ok/overdisabled.pchtxt": H + b"0x600 01\n@disabled\n0x600 02\n",
    "p/disabledbad.pchtxt": H + b"@disabled\n0x10 0G\n",
}


def main():
    root = os.path.join(sys.argv[1], "Cases", "exefs")
    for name, data in CASES.items():
        path = os.path.join(root, name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(data)
    # A patch file whose metadata cannot be read: a link to nothing.
    os.makedirs(os.path.join(root, "dangling"), exist_ok=True)
    os.symlink("nowhere", os.path.join(root, "dangling", MAIN_ID + ".ips"))


if __name__ == "__main__":
    main()
