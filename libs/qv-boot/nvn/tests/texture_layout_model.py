"""An independent model of the console GPU's texture layout, for the layout
tests: it places bytes the way the layout is described in words (where each
x and row bit goes inside a GOB, and the order of GOBs inside a block of GOBs
and of blocks in a level), not by a GOB-number formula.

    python3 texture_layout_model.py SEED COUNT

prints COUNT seeded texture descriptions with their layouts and block offsets:
    D target width height depth levels format samples flags stride
    S linear layer_size layer_count storage_size level_count
    V level offset pitch rows depth gobs_per_block block_depth
    O level layer x y z offset
"""

import random
import sys

MASK = (1 << 64) - 1

ASTC = [(4, 4), (5, 4), (5, 5), (6, 5), (6, 6), (8, 5), (8, 6), (8, 8),
        (10, 5), (10, 6), (10, 8), (10, 10), (12, 10), (12, 12)]


def ids(*spans):
    out = []
    for span in spans:
        out += list(range(span[0], span[1] + 1)) if isinstance(span, tuple) else [span]
    return out


FORMATS = {}
for fmt in ids((1, 4), 49):
    FORMATS[fmt] = (1, 1, 1)
for fmt in ids((5, 9), (13, 16), 50, (57, 60), 149, 151, 152):
    FORMATS[fmt] = (1, 1, 2)
for fmt in ids((25, 28)):
    FORMATS[fmt] = (1, 1, 3)
for fmt in ids((10, 12), (17, 21), (37, 40), (51, 53), 55, 56, (61, 64), 154, 156):
    FORMATS[fmt] = (1, 1, 4)
for fmt in ids((29, 33)):
    FORMATS[fmt] = (1, 1, 6)
for fmt in ids((22, 24), (41, 45), 54):
    FORMATS[fmt] = (1, 1, 8)
for fmt in ids((34, 36)):
    FORMATS[fmt] = (1, 1, 12)
for fmt in ids((46, 48)):
    FORMATS[fmt] = (1, 1, 16)
for fmt in ids(65, 66, 69, 70, 73, 74):
    FORMATS[fmt] = (4, 4, 8)
for fmt in ids(67, 68, 71, 72, (75, 80)):
    FORMATS[fmt] = (4, 4, 16)
for fmt in range(121, 149):
    w, h = ASTC[(fmt - 121) % 14]
    FORMATS[fmt] = (w, h, 16)


def ceil_div(a, b):
    return -(-a // b)


def round_up(v, m):
    return ceil_div(v, m) * m & MASK


def layout(target, width, height, depth, levels, fmt, samples, flags, stride):
    bw, bh, bpb = FORMATS[fmt]
    samples = max(samples, 1)
    layers = 1 if target == 2 else max(depth, 1)
    depth3d = max(depth, 1) if target == 2 else 1
    if flags & 0x10:
        if stride == 0:
            stride = round_up(ceil_div(max(width, 1), bw) * bpb, 32)
        pitch = stride * samples & MASK
        rows = ceil_div(max(height, 1), bh)
        return dict(linear=True, bpb=bpb, layers=layers, layer_size=pitch * rows & MASK,
                    levels=[dict(offset=0, pitch=pitch, rows=rows, depth=1, gobs=1, slices=1)])
    rows0 = ceil_div(max(height, 1), bh)
    big_h = next(g for g, top in ((1, 8), (2, 16), (4, 32), (8, 64), (16, None)) if top is None or rows0 <= top)
    d0 = 1
    if target == 2:
        d0 = next(s for s, top in ((1, 1), (2, 2), (4, 4), (8, 8), (16, 16), (32, None)) if top is None or depth <= top)
    out, u = [], 0
    for i in range(max(levels, 1)):
        w, h, d = max(width >> i, 1), max(height >> i, 1), max(depth3d >> i, 1)
        cols, rows = ceil_div(w, bw), ceil_div(h, bh)
        c = big_h
        while c >= 2 and rows <= c // 2 * 8:
            c //= 2
        dl = d0
        while dl >= 2 and d <= dl // 2:
            dl //= 2
        pitch = round_up(cols * bpb * samples, 64)
        padded = ceil_div(rows, 8 * c) * 8 * c
        out.append(dict(offset=u, pitch=pitch, rows=padded, depth=d, gobs=c, slices=dl))
        u = u + ceil_div(d, dl) * dl * padded * pitch & MASK
    layer_size = u if layers <= 1 else round_up(u, big_h * d0 * 512)
    return dict(linear=False, bpb=bpb, layers=layers, layer_size=layer_size, levels=out)


def place(lay, level, layer, x, y, z):
    lv = lay['levels'][level]
    xb = x * lay['bpb']
    base = lv['offset'] + layer * lay['layer_size']
    if lay['linear']:
        return base + xb + (y + z * lv['rows']) * lv['pitch'] & MASK
    # Inside a GOB: x bytes 0-15 at bits 0-3, x bit 4 at bit 5, x bit 5 at
    # bit 8, row bit 0 at bit 4, row bits 1-2 at bits 6-7.
    inside = (xb & 15) | (xb >> 4 & 1) << 5 | (xb >> 5 & 1) << 8 | (y & 1) << 4 | (y >> 1 & 3) << 6
    gob_x, gob_y = xb // 64, y // 8
    c, dl = lv['gobs'], lv['slices']
    # A block of GOBs is one GOB wide, c high and dl slices deep; inside it
    # GOBs go downwards first, then through the slices.
    gob_in_block = (z % dl) * c + gob_y % c
    # Blocks go across a row of blocks, then down, then through the slices of blocks.
    across, down = lv['pitch'] // 64, lv['rows'] // (8 * c)
    block = ((z // dl) * down + gob_y // c) * across + gob_x
    return base + (block * c * dl + gob_in_block) * 512 + inside & MASK


def pick_size(rng):
    kind = rng.random()
    if kind < 0.15:
        return rng.choice([0, 1, 2, 3, 4, 7, 8, 9, 15, 16, 17])
    if kind < 0.35:
        p = rng.randrange(2, 12)
        return (1 << p) + rng.choice([-1, 0, 0, 1])
    if kind < 0.8:
        return rng.randrange(1, 600)
    return rng.randrange(600, 4100)


def main():
    seed, count = int(sys.argv[1]), int(sys.argv[2])
    rng = random.Random(seed)
    formats = sorted(FORMATS)
    lines = []
    for _ in range(count):
        target = rng.choice([1, 1, 2, 2, 4, 8])
        width, height = pick_size(rng), pick_size(rng)
        depth = rng.choice([0, 1, 1, 2, 3, 5, 6, 8, 9, 16, 17, 33, rng.randrange(0, 70)])
        levels = rng.choice([0, 1, 1, 2, 3, 5, 9, 12, rng.randrange(0, 33)])
        fmt = rng.choice(formats)
        samples = rng.choice([0, 0, 1, 2, 4, 8])
        flags = rng.choice([0, 0, 0x10, 0x14, 0x4, 0x20])
        stride = rng.choice([0, 0, rng.randrange(1, 40000)])
        if target == 2 and width * height > 1 << 22:
            width, height = min(width, 1024), min(height, 1024)
        lay = layout(target, width, height, depth, levels, fmt, samples, flags, stride)
        lines.append(f"D {target} {width} {height} {depth} {levels} {fmt} {samples} {flags} {stride}")
        lines.append(f"S {int(lay['linear'])} {lay['layer_size']} {lay['layers']} "
                     f"{lay['layer_size'] * lay['layers'] & MASK} {len(lay['levels'])}")
        for i, lv in enumerate(lay['levels']):
            lines.append(f"V {i} {lv['offset']} {lv['pitch']} {lv['rows']} {lv['depth']} {lv['gobs']} {lv['slices']}")
        bw, bh, bpb = FORMATS[fmt]
        for level in sorted({0, len(lay['levels']) - 1, rng.randrange(len(lay['levels']))}):
            lv = lay['levels'][level]
            cols = ceil_div(max(max(width, 1) >> level, 1), bw)
            rows = ceil_div(max(max(height, 1) >> level, 1), bh)
            padded_cols = lv['pitch'] // max(bpb, 1)
            layer_top = lay['layers'] - 1
            points = [(0, 0, 0, 0), (layer_top, cols - 1, rows - 1, lv['depth'] - 1),
                      (0, max(padded_cols - 1, 0) if not lay['linear'] else cols - 1, lv['rows'] - 1, 0)]
            for _ in range(6):
                points.append((rng.randrange(lay['layers']), rng.randrange(cols), rng.randrange(rows),
                               rng.randrange(lv['depth'])))
            for layer, x, y, z in points:
                lines.append(f"O {level} {layer} {x} {y} {z} {place(lay, level, layer, x, y, z)}")
    print("\n".join(lines))


if __name__ == "__main__":
    main()
