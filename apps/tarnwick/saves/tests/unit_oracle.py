#!/usr/bin/env python3
"""Unit records and GameUserData list entries, scanned as the file layout says.

  gen DIR SEED COUNT   payloads p000.. with planted unit records, list runs and
                       near misses; ids.txt with the id tables; ranges.txt with
                       the GameUserData range to count in each payload
  scan DIR             one line per payload: its units, then its entry count
"""
import os, random, struct, sys


def fnv1_64(b):
    h = 0xCBF29CE484222325
    for x in b:
        h = (h * 0x100000001B3) & 0xFFFFFFFFFFFFFFFF
        h ^= x
    return h


def key(ident):
    return fnv1_64(ident.encode()) & 0xFFFFFFFF


def u16(p, at):
    return struct.unpack_from("<H", p, at)[0]


def u32(p, at):
    return struct.unpack_from("<I", p, at)[0]


def pointer(v):
    return (v & 0xFFFFFF) - 32


def scan_units(p, persons, classes, items):
    n = len(p)
    units = []
    if not persons or n <= 80:
        return units
    for rec in range(0, n - 80):
        if u32(p, rec) not in persons:
            continue
        cls = u32(p, rec + 4)
        if classes and cls not in classes:
            continue
        found = None
        for i in range(40):
            s = rec + 16 + i
            if any(u16(p, s + 2 * k) >= 256 for k in range(9)):
                continue
            for g in range(5):
                lv = s + 18 + g
                hp = None
                if lv + 9 <= n and 1 <= p[lv] <= 99 and p[lv + 4] == 0:
                    wide = u32(p, lv + 5)
                    if 5 <= wide <= 999:
                        hp = (wide, 4)
                    elif p[lv + 5] >= 5 and p[lv + 6] >= 5:
                        hp = (p[lv + 5], 1)
                if hp:
                    found = (s, lv, hp)
                    break
                if p[lv] != 0:
                    break
            if found:
                break
        if not found:
            continue
        s, lv, (max_hp, width) = found
        level = p[lv]
        total = u16(p, lv + 1)
        e = total - 100 * (level - 1)
        exp = e if 0 <= e < 100 else total % 100
        best, best_m = None, 0
        for c in range(lv + 9, lv + 29):
            if c >= n:
                break
            m = p[c]
            if not (1 <= m <= 13) or c + 1 + 3 * m > n:
                continue
            ok, prev = True, -1
            for k in range(m):
                at = c + 1 + 3 * k
                if p[at] > 12 or p[at] <= prev or u16(p, at + 1) > 9999:
                    ok = False
                    break
                prev = p[at]
            if ok and m > best_m:
                best, best_m = c, m
        masteries, its, sps = [], [], []
        if best is not None:
            masteries = [(best + 2 + 3 * k, p[best + 1 + 3 * k], u16(p, best + 2 + 3 * k)) for k in range(best_m)]
            start = best + 1 + 3 * best_m
            q = start
            while q < start + 128 and q < n - 7:
                a, b = p[q + 5], p[q + 6]
                if 1 <= u32(p, q) <= 0xFFFFFF and p[q + 4] == 0 and a <= 32 and b <= 64 and a + b > 0:
                    at, entries = q + 7, []
                    for _ in range(a + b):
                        if at + 5 > n or p[at] not in (0x41, 0x61) or u32(p, at + 1) not in items:
                            entries = None
                            break
                        entries.append((at + 1, u32(p, at + 1)))
                        at += 5 if p[at] == 0x41 else 13
                    if entries is not None:
                        its, sps = entries[:a], entries[a:]
                        break
                q += 1
        stats = [u16(p, s + 2 * k) for k in range(9)]
        units.append("%s@%d/%d/%d c%d s%s hp%d w%d l%d e%d m%s i%s p%s" % (
            persons[u32(p, rec)], rec, s, lv, cls, ".".join(map(str, stats)), max_hp, width, level, exp,
            ".".join("%d:%d:%d" % m for m in masteries), ".".join("%d:%d" % t for t in its),
            ".".join("%d:%d" % t for t in sps)))
    return units


def count_entries(p, s, e):
    lim = min(e, len(p))
    if s < 4 or s + 7 > lim:
        return 0
    count, r = 0, s + 4
    while True:
        end = None
        k = u16(p, r + 1)
        P = pointer(u32(p, r - 4))
        if p[r] == 0 and k != 0 and r - 4 < P <= lim:
            x, ok = r + 3, True
            for _ in range(k):
                if x + 5 > P:
                    ok = False
                    break
                x += 9 if p[x + 4] == 0xFF else 5
            if ok and x <= P and P - x <= 4:
                end = x
        if end is not None:
            count += k
            if end + 7 > lim:
                break
            r = end + 4
        else:
            if r + 4 > lim:
                break
            r += 1
    return count


def plant_unit(rng, p, at, persons, classes, items, miss):
    pk = rng.choice(list(persons))
    ck = rng.choice(list(classes)) if classes else rng.getrandbits(32)
    struct.pack_into("<II", p, at, pk, ck)
    i = rng.randrange(0, 12)
    s = at + 16 + i
    for k in range(9):
        struct.pack_into("<H", p, s + 2 * k, rng.randrange(0, 256) if miss != "stat" else 256 + k)
    g = rng.randrange(0, 5)
    for z in range(g):
        p[s + 18 + z] = 0
    lv = s + 18 + g
    level = {"level0": 0, "level100": 100}.get(miss, rng.randrange(1, 100))
    p[lv] = level
    struct.pack_into("<H", p, lv + 1, rng.choice([100 * max(level - 1, 0) + rng.randrange(100), rng.randrange(65536)]))
    p[lv + 4] = 0
    if rng.random() < 0.5:
        struct.pack_into("<I", p, lv + 5, rng.randrange(5, 1000))
    else:
        p[lv + 5], p[lv + 6], p[lv + 7], p[lv + 8] = rng.randrange(5, 256), rng.randrange(5, 256), 0xFF, 0xFF
    c = lv + 9 + rng.randrange(0, 20)
    m = rng.randrange(1, 14)
    p[c] = m
    kinds = sorted(rng.sample(range(13), m))
    if miss == "kinds" and m > 1:
        kinds[1] = kinds[0]
    for k in range(m):
        p[c + 1 + 3 * k] = kinds[k]
        struct.pack_into("<H", p, c + 2 + 3 * k, rng.randrange(0, 10000))
    q = c + 1 + 3 * m + rng.randrange(0, 40)
    a, b = rng.randrange(0, 4), rng.randrange(0, 4)
    if a + b == 0:
        a = 1
    struct.pack_into("<I", p, q, rng.randrange(1, 0x1000000))
    p[q + 4], p[q + 5], p[q + 6] = 0, a, b
    x = q + 7
    for j in range(a + b):
        tag = rng.choice([0x41, 0x61])
        p[x] = tag
        ik = rng.choice(list(items)) if not (miss == "item" and j == 0) else 0x12345678
        struct.pack_into("<I", p, x + 1, ik)
        x += 5 if tag == 0x41 else 13
    return x


def plant_list(rng, p, r, miss):
    k = rng.randrange(1, 5)
    p[r] = 0
    struct.pack_into("<H", p, r + 1, k)
    x = r + 3
    for _ in range(k):
        long = rng.random() < 0.4
        p[x + 4] = 0xFF if long else rng.randrange(0, 0xFF)
        x += 9 if long else 5
    slack = rng.randrange(0, 5) if miss != "slack" else 5
    struct.pack_into("<I", p, r - 4, (x + slack + 32) | (rng.randrange(256) << 24))
    return x + slack + 4


def gen(folder, seed, count):
    rng = random.Random(seed)
    persons = {key("PID_%s" % n): n for n in ["Brannock", "Gorvix", "Mirquel", "Asha", "Tomm", "Vell"]}
    classes = {key("JID_%s" % n): n for n in ["Knight", "Mage", "Archer"]}
    items = {key("IID_%s" % n): n for n in ["Sword", "Lance", "Bow", "Fire", "Heal"]}
    with open(os.path.join(folder, "ids.txt"), "w") as f:
        for t, table in (("P", persons), ("C", classes), ("I", items)):
            for k, v in table.items():
                f.write("%s %d %s\n" % (t, k, v))
    ranges = []
    for i in range(count):
        n = rng.randrange(60, 3000)
        p = bytearray(rng.randbytes(n) if rng.random() < 0.5 else bytes(n))
        at = rng.randrange(0, 40)
        while at + 400 < n:
            miss = rng.choice([None, None, None, "stat", "level0", "level100", "kinds", "item"])
            at = plant_unit(rng, p, at, persons, classes if rng.random() < 0.8 else {}, items, miss)
            at += rng.randrange(0, 200)
        s = rng.randrange(4, max(5, n // 2))
        e = rng.choice([n, rng.randrange(s, n + 30)])
        r = s + 4
        while r + 80 < min(e, n):
            r = plant_list(rng, p, r, rng.choice([None, None, "slack"]))
            r += rng.choice([0, 0, rng.randrange(0, 20)])
        ranges.append("%d %d" % (s, e))
        with open(os.path.join(folder, "p%03d" % i), "wb") as f:
            f.write(p)
    with open(os.path.join(folder, "ranges.txt"), "w") as f:
        f.write("\n".join(ranges) + "\n")


def scan(folder):
    persons, classes, items = {}, {}, {}
    for line in open(os.path.join(folder, "ids.txt")):
        t, k, v = line.split()
        {"P": persons, "C": classes, "I": items}[t][int(k)] = v
    ranges = [tuple(map(int, l.split())) for l in open(os.path.join(folder, "ranges.txt")) if l.strip()]
    for i, (s, e) in enumerate(ranges):
        p = open(os.path.join(folder, "p%03d" % i), "rb").read()
        print("p%03d %s entries=%d" % (i, " | ".join(scan_units(p, persons, classes, items)), count_entries(p, s, e)))


if sys.argv[1] == "gen":
    gen(sys.argv[2], int(sys.argv[3]), int(sys.argv[4]))
else:
    scan(sys.argv[2])
