#!/usr/bin/env python3
"""Slot files made and read from the file layout alone, frames through the zstd CLI.

  gen DIR SEED COUNT [valid]
                       writes COUNT slot files into DIR, each framed by one of
                       the zstd CLI's forms (levels 1 and 19, --check, no
                       content size) with planted sections and player fields;
                       about a third get a checksum put off on purpose, none
                       with "valid" (slots for pictures of the Saves page)
  read FILE...         one line per file:
                       name|payload sha256|problems|sections|player
"""
import hashlib, os, random, struct, subprocess, sys

SLOT_MAGIC = 0xCDEFBCDD
NAMES = ["Header", "GameSound", "GameSchedule", "GameUserData", "HubData", "GmapSpotMgr", "GmapTroopMgr",
         "GameGmapData", "GameRestartData", "SubquestData", "SideStoryData", "Calendar", "RecommendData", "Random",
         "UnitPool", "RidePool", "LegionPool", "Transporter", "HubSeq", "Data"]


def fnv1_32(b):
    h = 0x811C9DC5
    for x in b:
        h = (h * 0x01000193) & 0xFFFFFFFF
        h ^= x
    return h


def fnv1a_32(b):
    h = 0x811C9DC5
    for x in b:
        h ^= x
        h = (h * 0x01000193) & 0xFFFFFFFF
    return h


KNOWN = {fnv1_32(n.encode()): n for n in NAMES}
ZSTD_FORMS = [["-1"], ["-19"], ["-3", "--check"], ["-3", "--no-content-size"]]


def pointer(v):
    return (v & 0xFFFFFF) - 32  # negative: points nowhere


def make_payload(rng):
    n = rng.randrange(64, 6000)
    p = bytearray(rng.randbytes(n))
    count = rng.randrange(0, 8)
    table = n
    p += b"\0" * (8 * count)
    for _ in range(count):
        name = "GameUserData" if rng.random() < 0.3 else rng.choice(NAMES + ["Unknown%d" % rng.randrange(100)])
        key = fnv1_32(name.encode())
        start = rng.randrange(0, n)
        roll = rng.random()
        if roll < 0.15:
            start = rng.randrange(0, 8)  # below 4, or a pointer below 32
        end = start + rng.randrange(1, 200) if roll < 0.9 else n + 50
        if 4 <= start < len(p) - 4:
            struct.pack_into("<I", p, start, (end + 32) | (rng.randrange(256) << 24))
        if name == "GameUserData" and start + 23 <= len(p) and rng.random() < 0.8:
            p[start + 4] = 0x17
        struct.pack_into("<II", p, table, key, ((start + 32) & 0xFFFFFF) | (rng.randrange(256) << 24))
        table += 8
    struct.pack_into("<I", p, 0, (n + 32) | (rng.randrange(256) << 24))
    if rng.random() < 0.1:
        p[0:4] = struct.pack("<I", rng.randrange(32))  # no table
    return bytes(p)


def make_slot(rng, payload, form, valid=False):
    frame = subprocess.run(["zstd", "-q", "-c"] + form, input=payload, stdout=subprocess.PIPE, check=True).stdout
    extra = rng.randrange(0, 40)
    header = bytearray(rng.randbytes(276 + extra))
    # No frame magic in the random header: the frame must start where we put it.
    while header.find(b"\x28\xb5\x2f\xfd") >= 0:
        header = header.replace(b"\x28\xb5\x2f\xfd", b"\0\0\0\0")
    struct.pack_into("<I", header, 0, SLOT_MAGIC)
    h = rng.choice([0, 224, 225, 240, 260])
    struct.pack_into("<I", header, 4, h)
    out = bytearray(header) + frame
    struct.pack_into("<IIIII", out, 256, len(out) - 260, SLOT_MAGIC, len(frame), fnv1_32(payload), 3)
    hl = h or 224
    struct.pack_into("<I", out, 8, fnv1a_32(out[31:31 + hl]))
    payload_off, header_off = rng.random() < 0.2, rng.random() < 0.2
    if payload_off and not valid:
        out[268] ^= 1  # payload checksum off
    if header_off and not valid:
        out[40] ^= 1  # header checksum off
    return bytes(out)


def read(path):
    data = open(path, "rb").read()
    name = os.path.basename(path)
    if len(data) <= 291 or struct.unpack_from("<I", data, 0)[0] != SLOT_MAGIC:
        return "%s|error:not a Harrowmere save slot" % name
    off = data.find(b"\x28\xb5\x2f\xfd", 1)
    if off < 0:
        return "%s|error:the slot holds no zstd frame" % name
    r = subprocess.run(["zstd", "-q", "-dc"], input=data[off:], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    if r.returncode != 0:
        return "%s|error:zstd" % name
    payload = r.stdout
    problems = []
    h = struct.unpack_from("<I", data, 4)[0] or 224
    if 31 + h > len(data) or fnv1a_32(data[31:31 + h]) != struct.unpack_from("<I", data, 8)[0]:
        problems.append("header checksum mismatch")
    if fnv1_32(payload) != struct.unpack_from("<I", data, 268)[0]:
        problems.append("payload checksum mismatch")
    n = len(payload)
    sections = []
    if n >= 4:
        t = pointer(struct.unpack_from("<I", payload, 0)[0])
        if 0 < t < n:
            e = t
            while e + 8 <= n:
                key, sp = struct.unpack_from("<II", payload, e)
                e += 8
                start = pointer(sp)
                if not (4 <= start < n - 4):
                    continue
                end = pointer(struct.unpack_from("<I", payload, start)[0])
                if not (start < end <= n):
                    continue
                sections.append((KNOWN.get(key, "#%08X" % key), start, end))
    sections.sort(key=lambda s: s[1])
    player = "none"
    user = [s for s in sections if s[0] == "GameUserData"]
    if user:
        s = user[0][1]
        if s + 4 < n and payload[s + 4] == 0x17 and s + 23 <= n:
            gold, renown = struct.unpack_from("<I", payload, s + 10)[0], struct.unpack_from("<I", payload, s + 14)[0]
            player = "%d,%d" % (gold, renown)
    return "%s|%s|%s|%s|%s" % (name, hashlib.sha256(payload).hexdigest(), ";".join(problems),
                               ",".join("%s:%d:%d" % s for s in sections), player)


def main():
    if sys.argv[1] == "gen":
        folder, seed, count = sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
        valid = len(sys.argv) > 5 and sys.argv[5] == "valid"
        rng = random.Random(seed)
        for i in range(count):
            form = ZSTD_FORMS[i % len(ZSTD_FORMS)]
            with open(os.path.join(folder, "slot%03d" % i), "wb") as f:
                f.write(make_slot(rng, make_payload(rng), form, valid))
    else:
        for path in sys.argv[2:]:
            print(read(path))


main()
