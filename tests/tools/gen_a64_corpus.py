#!/usr/bin/env python3
"""Builds the A64 decoder corpus: assembles instruction templates with llvm-mc-14 and writes
one line per word with the kind and the fields the decoder must produce.

    tests/tools/gen_a64_corpus.py [output]   (default libs/qv-lift/tests/data/a64_corpus.txt)

Line format: "0xWORD Kind field=value ... # source". Only non-zero fields are listed; target,
address, imm and word are hexadecimal, the rest decimal. Every word is decoded at PC. A Simd or
SimdMem line carries the record's text instead of fields. The expected fields are worked out
here from the operands of each template, not from the encoding, so the corpus checks the
decoder's field extraction against the assembler's encoding.
"""

import itertools
import os
import re
import struct
import subprocess
import sys

PC = 0x100000
LLVM_MC = "/usr/bin/llvm-mc-14"
MATTR = "+v8.5a,+lse,+rcpc,+sb,+ccpp,+ccdp,+crc,+fp-armv8,+neon,+fullfp16,+sve,+crypto,+aes,+mte"

entries = []  # (asm or None, raw word or None, kind, fields or text)


def add(asm, kind, **fields):
    entries.append((asm, None, kind, fields))


def add_text(asm, kind, text):
    entries.append((asm, None, kind, text))


def add_raw(raw, kind, note, **fields):
    entries.append((note, raw, kind, fields))


def mask(v, sf):
    return v & (0xFFFFFFFFFFFFFFFF if sf else 0xFFFFFFFF)


CONDS = ["eq", "ne", "cs", "cc", "mi", "pl", "vs", "vc", "hi", "ls", "ge", "lt", "gt", "le", "al", "nv"]
OPTIONS = ["uxtb", "uxth", "uxtw", "uxtx", "sxtb", "sxth", "sxtw", "sxtx"]
SHIFTS = ["lsl", "lsr", "asr", "ror"]


def r(n, sf):
    """General register name; 31 is the zero register."""
    if n == 31:
        return "xzr" if sf else "wzr"
    return ("x" if sf else "w") + str(n)


def rsp(n, sf):
    """General register name; 31 is SP."""
    if n == 31:
        return "sp" if sf else "wsp"
    return ("x" if sf else "w") + str(n)


def fpreg(n, dbl):
    return ("d" if dbl else "s") + str(n)


# --- Nop -------------------------------------------------------------------------------------
for asm in ["nop", "yield", "wfe", "wfi", "sev", "sevl", "paciasp", "autiasp", "pacibsp", "bti c", "bti jc",
            "hint #0x7f", "hint #0x11", "esb", "csdb", "clrex", "clrex #5", "dsb sy", "dsb ish", "ssbb",
            "dmb ish", "dmb ishld", "isb", "sb", "ic ivau, x2", "dc cvac, x3", "dc cvau, x4", "dc cvap, x5",
            "dc cvadp, x6", "dc civac, x7", "prfm pldl1keep, [x1, #8]", "prfm pstl2strm, [sp, #32760]",
            "prfum pldl1keep, [x1, #-1]", "prfm pldl3keep, [x1, x2, lsl #3]", "prfm plil1keep, [x1, w2, sxtw]",
            "prfm pldl1keep, #64"]:
    add(asm, "Nop")

# --- branches --------------------------------------------------------------------------------
for off in [0, 4, -4, 0x40, -0x40, 0x7FFFFFC, -0x8000000]:
    add(f"b #{off}", "B", target=PC + off)
    add(f"bl #{off}", "Bl", target=PC + off)
for c, off in zip(range(16), itertools.cycle([8, -8, 0xFFFFC, -0x100000])):
    add(f"b.{CONDS[c]} #{off}", "BCond", cond=c, target=PC + off)
for (op, nz), sf, rt, off in itertools.product([("cbz", 0), ("cbnz", 1)], [0, 1], [0, 17, 31], [0x40, -0x100000]):
    add(f"{op} {r(rt, sf)}, #{off}", "Cbz", rt=rt, nonzero=nz, sf=sf, target=PC + off)
for (op, nz), (rt, b), off in itertools.product([("tbz", 0), ("tbnz", 1)], [(0, 0), (5, 31), (9, 32), (30, 63)],
                                                 [0x20, -0x8000, 0x7FFC]):
    add(f"{op} {r(rt, b >= 32)}, #{b}, #{off}", "Tbz", rt=rt, bit=b, nonzero=nz, target=PC + off)
for n in [0, 16, 30]:
    add(f"br x{n}", "Br", rn=n)
    add(f"blr x{n}", "Blr", rn=n)
add("ret", "Ret", rn=30)
add("ret x5", "Ret", rn=5)
add("retaa", "Ret", rn=30)
add("retab", "Ret", rn=30)

# --- ADR, ADRP, move wide --------------------------------------------------------------------
for rd, off in [(0, 0), (1, -1), (30, 0xFFFFF), (2, -0x100000)]:
    add(f"adr x{rd}, #{off}", "Adr", rd=rd, address=PC + off)
for rd, pages in [(1, 0x10), (2, -13), (3, 0), (4, 0xFFFFF), (5, -0x100000)]:
    add(f"adrp x{rd}, #{pages * 4096}", "Adr", rd=rd, address=(PC & ~0xFFF) + pages * 4096)
for (opn, op), sf, hw, imm in itertools.product([("movz", 0), ("movn", 1), ("movk", 2)], [0, 1], [0, 1, 2, 3],
                                                [0x1, 0xBEEF]):
    if not sf and hw >= 2:
        continue
    add(f"{opn} {r(3, sf)}, #{imm}, lsl #{hw * 16}", "MovWide", rd=3, imm16=imm, shift=hw * 16, op=op, sf=sf)

# --- add/sub immediate, shifted, extended, with carry ----------------------------------------
for (opn, sub, s), sf, imm, sh in itertools.product([("add", 0, 0), ("adds", 0, 1), ("sub", 1, 0), ("subs", 1, 1)],
                                                   [0, 1], [0, 1, 4095], [0, 12]):
    rd = 31 if not s else 4
    dst = rsp(rd, sf) if not s else r(rd, sf)
    add(f"{opn} {dst}, {rsp(31 if imm == 1 else 5, sf)}, #{imm}, lsl #{sh}", "AddSubImm", rd=rd,
        rn=31 if imm == 1 else 5, imm=imm << sh, sub=sub, set_flags=s, sf=sf)
add("cmp x1, #42", "AddSubImm", rd=31, rn=1, imm=42, sub=1, set_flags=1, sf=1)
add("cmn w1, #42", "AddSubImm", rd=31, rn=1, imm=42, set_flags=1)
add("mov x0, sp", "AddSubImm", rd=0, rn=31, sf=1)
for (opn, sub, s), sf, sh, amt in itertools.product([("add", 0, 0), ("adds", 0, 1), ("sub", 1, 0), ("subs", 1, 1)],
                                                   [0, 1], [0, 1, 2], [0, 1, 31]):
    add(f"{opn} {r(6, sf)}, {r(7, sf)}, {r(8, sf)}, {SHIFTS[sh]} #{amt}", "AddSubShifted", rd=6, rn=7, rm=8,
        shift=sh, amount=amt, sub=sub, set_flags=s, sf=sf)
add("add x0, x1, x2, lsl #63", "AddSubShifted", rd=0, rn=1, rm=2, amount=63, sf=1)
add("neg x0, x1", "AddSubShifted", rd=0, rn=31, rm=1, sub=1, sf=1)
add("cmp w3, w4, asr #2", "AddSubShifted", rd=31, rn=3, rm=4, shift=2, amount=2, sub=1, set_flags=1)
for (opn, sub, s), opt, amt in itertools.product([("add", 0, 0), ("adds", 0, 1), ("sub", 1, 0), ("subs", 1, 1)],
                                                range(8), [0, 2, 4]):
    m = r(2, True) if opt in (3, 7) else r(2, False)
    dst = "sp" if not s else "x9"
    add(f"{opn} {dst}, sp, {m}, {OPTIONS[opt]} #{amt}", "AddSubExtended", rd=31 if not s else 9, rn=31, rm=2,
        option=opt, amount=amt, sub=sub, set_flags=s, sf=1)
add("add w0, w1, w2, uxtb", "AddSubExtended", rd=0, rn=1, rm=2)
add("cmp sp, w5, sxtw", "AddSubExtended", rd=31, rn=31, rm=5, option=6, sub=1, set_flags=1, sf=1)
for (opn, sub, s), sf in itertools.product([("adc", 0, 0), ("adcs", 0, 1), ("sbc", 1, 0), ("sbcs", 1, 1)], [0, 1]):
    add(f"{opn} {r(0, sf)}, {r(1, sf)}, {r(31, sf)}", "AddSubCarry", rd=0, rn=1, rm=31, sub=sub, set_flags=s, sf=sf)
for (opn, s), sf in itertools.product([("ngc", 0), ("ngcs", 1)], [0, 1]):
    add(f"{opn} {r(5, sf)}, {r(6, sf)}", "AddSubCarry", rd=5, rn=31, rm=6, sub=1, set_flags=s, sf=sf)

# --- logical ---------------------------------------------------------------------------------
LOGIMM = [(0, 0xFF), (0, 0xFFFF0000), (0, 0x55555555), (0, 1), (1, 0x0101010101010101), (1, 0xFFFFFFFF00000000),
          (1, 0x7FFFFFFFFFFFFFFF), (1, 0x8000000000000001), (1, 0x00FF00FF00FF00FF), (1, 0xFFFFFFFFFFFFFFFE)]
for (opn, op), (sf, imm) in itertools.product([("and", 0), ("orr", 1), ("eor", 2), ("ands", 3)], LOGIMM):
    dst = rsp(2, sf) if op != 3 else r(2, sf)
    add(f"{opn} {dst}, {r(3, sf)}, #{imm:#x}", "LogicalImm", rd=2, rn=3, imm=imm, op=op, set_flags=int(op == 3), sf=sf)
add("tst x1, #0xf0", "LogicalImm", rd=31, rn=1, imm=0xF0, op=3, set_flags=1, sf=1)
add("mov w0, #0x10001", "LogicalImm", rd=0, rn=31, imm=0x10001, op=1)
add("and sp, x1, #0xfffffffffffffff0", "LogicalImm", rd=31, rn=1, imm=0xFFFFFFFFFFFFFFF0, sf=1)
for (opn, op, inv), sf, sh, amt in itertools.product(
        [("and", 0, 0), ("bic", 0, 1), ("orr", 1, 0), ("orn", 1, 1), ("eor", 2, 0), ("eon", 2, 1), ("ands", 3, 0),
         ("bics", 3, 1)], [0, 1], [0, 3], [0, 13]):
    add(f"{opn} {r(10, sf)}, {r(11, sf)}, {r(12, sf)}, {SHIFTS[sh]} #{amt}", "LogicalShifted", rd=10, rn=11, rm=12,
        shift=sh, amount=amt, op=op, set_flags=int(op == 3), invert=inv, sf=sf)
add("mov x0, x1", "LogicalShifted", rd=0, rn=31, rm=1, op=1, sf=1)
add("mvn w0, w1, lsr #4", "LogicalShifted", rd=0, rn=31, rm=1, shift=1, amount=4, op=1, invert=1)
add("tst x2, x3, asr #63", "LogicalShifted", rd=31, rn=2, rm=3, shift=2, amount=63, op=3, set_flags=1, sf=1)

# --- bitfield, extract -----------------------------------------------------------------------
for (opn, op), sf, (immr, imms) in itertools.product([("sbfm", 0), ("bfm", 1), ("ubfm", 2)], [0, 1],
                                                      [(0, 0), (4, 11), (31, 31), (63, 62), (1, 0)]):
    if not sf and (immr > 31 or imms > 31):
        continue
    add(f"{opn} {r(1, sf)}, {r(2, sf)}, #{immr}, #{imms}", "Bitfield", rd=1, rn=2, immr=immr, imms=imms, op=op, sf=sf)
add("lsl x0, x1, #3", "Bitfield", rd=0, rn=1, immr=61, imms=60, op=2, sf=1)
add("lsr w0, w1, #3", "Bitfield", rd=0, rn=1, immr=3, imms=31, op=2)
add("asr x0, x1, #63", "Bitfield", rd=0, rn=1, immr=63, imms=63, sf=1)
add("sxtw x0, w1", "Bitfield", rd=0, rn=1, imms=31, sf=1)
add("uxtb w0, w1", "Bitfield", rd=0, rn=1, imms=7, op=2)
add("bfi x0, x1, #8, #4", "Bitfield", rd=0, rn=1, immr=56, imms=3, op=1, sf=1)
add("bfxil w0, w1, #8, #4", "Bitfield", rd=0, rn=1, immr=8, imms=11, op=1)
add("ubfx x3, x4, #60, #4", "Bitfield", rd=3, rn=4, immr=60, imms=63, op=2, sf=1)
for sf, lsb in [(0, 0), (0, 31), (1, 0), (1, 63), (1, 17)]:
    add(f"extr {r(1, sf)}, {r(2, sf)}, {r(3, sf)}, #{lsb}", "Extr", rd=1, rn=2, rm=3, lsb=lsb, sf=sf)
add("ror x1, x2, #7", "Extr", rd=1, rn=2, rm=2, lsb=7, sf=1)

# --- multiply, divide, one and two source, CRC -----------------------------------------------
for (opn, sub), sf in itertools.product([("madd", 0), ("msub", 1)], [0, 1]):
    add(f"{opn} {r(1, sf)}, {r(2, sf)}, {r(3, sf)}, {r(4, sf)}", "MulAdd", rd=1, rn=2, rm=3, ra=4, sub=sub, sf=sf)
add("mul x1, x2, x3", "MulAdd", rd=1, rn=2, rm=3, ra=31, sf=1)
add("mneg w1, w2, w3", "MulAdd", rd=1, rn=2, rm=3, ra=31, sub=1)
for opn, sub, uns in [("smaddl", 0, 0), ("smsubl", 1, 0), ("umaddl", 0, 1), ("umsubl", 1, 1)]:
    add(f"{opn} x1, w2, w3, x4", "MulAddLong", rd=1, rn=2, rm=3, ra=4, sub=sub, unsigned_=uns)
add("smull x1, w2, w3", "MulAddLong", rd=1, rn=2, rm=3, ra=31)
add("umull x1, w2, w3", "MulAddLong", rd=1, rn=2, rm=3, ra=31, unsigned_=1)
add("umnegl x1, w2, w3", "MulAddLong", rd=1, rn=2, rm=3, ra=31, sub=1, unsigned_=1)
add("smulh x5, x6, x7", "MulHigh", rd=5, rn=6, rm=7)
add("umulh x5, x6, x7", "MulHigh", rd=5, rn=6, rm=7, unsigned_=1)
for (opn, op), sf in itertools.product([("udiv", 0), ("sdiv", 1), ("lslv", 2), ("lsrv", 3), ("asrv", 4), ("rorv", 5)],
                                       [0, 1]):
    add(f"{opn} {r(1, sf)}, {r(2, sf)}, {r(3, sf)}", "DataProc2", rd=1, rn=2, rm=3, op=op, sf=sf)
add("lsl x1, x2, x3", "DataProc2", rd=1, rn=2, rm=3, op=2, sf=1)
for opn, op, forms in [("rbit", 0, [0, 1]), ("rev16", 1, [0, 1]), ("rev32", 2, [1]), ("clz", 4, [0, 1]),
                       ("cls", 5, [0, 1])]:
    for sf in forms:
        add(f"{opn} {r(1, sf)}, {r(2, sf)}", "DataProc1", rd=1, rn=2, op=op, sf=sf)
add("rev w1, w2", "DataProc1", rd=1, rn=2, op=2)
add("rev x1, x2", "DataProc1", rd=1, rn=2, op=3, sf=1)
for c, (suffix, size) in itertools.product([0, 1], [("b", 1), ("h", 2), ("w", 4), ("x", 8)]):
    add(f"crc32{'c' if c else ''}{suffix} w1, w2, {'x' if size == 8 else 'w'}3", "Crc32", rd=1, rn=2, rm=3, size=size,
        castagnoli=c)

# --- conditional select and compare ----------------------------------------------------------
for (opn, op), sf, c in itertools.product([("csel", 0), ("csinc", 1), ("csinv", 2), ("csneg", 3)], [0, 1], [0, 9, 15]):
    add(f"{opn} {r(1, sf)}, {r(2, sf)}, {r(3, sf)}, {CONDS[c]}", "CondSelect", rd=1, rn=2, rm=3, cond=c, op=op, sf=sf)
add("cset w0, eq", "CondSelect", rd=0, rn=31, rm=31, cond=1, op=1)
add("csetm x0, lt", "CondSelect", rd=0, rn=31, rm=31, cond=10, op=2, sf=1)
add("cneg x0, x1, mi", "CondSelect", rd=0, rn=1, rm=1, cond=5, op=3, sf=1)
for (opn, sub), sf, c in itertools.product([("ccmn", 0), ("ccmp", 1)], [0, 1], [0, 12]):
    add(f"{opn} {r(1, sf)}, {r(2, sf)}, #6, {CONDS[c]}", "CondCompare", rn=1, rm=2, nzcv=6, cond=c, sub=sub, sf=sf)
    add(f"{opn} {r(1, sf)}, #31, #15, {CONDS[c]}", "CondCompare", rn=1, imm5=31, is_imm=1, nzcv=15, cond=c, sub=sub,
        sf=sf)

# --- integer loads and stores ----------------------------------------------------------------
INT_ACCESS = [  # mnemonic, size, load, signed, is64, register prefix
    ("strb", 1, 0, 0, 0, "w"), ("ldrb", 1, 1, 0, 0, "w"), ("ldrsb", 1, 1, 1, 1, "x"), ("ldrsb", 1, 1, 1, 0, "w"),
    ("strh", 2, 0, 0, 0, "w"), ("ldrh", 2, 1, 0, 0, "w"), ("ldrsh", 2, 1, 1, 1, "x"), ("ldrsh", 2, 1, 1, 0, "w"),
    ("str", 4, 0, 0, 0, "w"), ("ldr", 4, 1, 0, 0, "w"), ("ldrsw", 4, 1, 1, 1, "x"),
    ("str", 8, 0, 0, 1, "x"), ("ldr", 8, 1, 0, 1, "x"),
]
UNSCALED = {"strb": "sturb", "ldrb": "ldurb", "ldrsb": "ldursb", "strh": "sturh", "ldrh": "ldurh",
            "ldrsh": "ldursh", "str": "stur", "ldr": "ldur", "ldrsw": "ldursw"}
for mn, size, ld, sg, is64, p in INT_ACCESS:
    common = dict(size=size, load=ld, signed_=sg, is64=is64)
    for off in [0, size, 4095 * size]:
        add(f"{mn} {p}3, [x4, #{off}]", "LoadStore", rt=3, rn=4, offset=off, **common)
    for off in [-256, 255, 0]:
        add(f"{UNSCALED[mn]} {p}3, [sp, #{off}]", "LoadStore", rt=3, rn=31, offset=off, **common)
        add(f"{mn} {p}3, [x4, #{off}]!", "LoadStore", rt=3, rn=4, offset=off, mode=1, **common)
        add(f"{mn} {p}3, [x4], #{off}", "LoadStore", rt=3, rn=4, offset=off, mode=2, **common)
    for ext, opt in [("lsl", 3), ("uxtw", 2), ("sxtw", 6), ("sxtx", 7)]:
        m = "x5" if opt in (3, 7) else "w5"
        lg = {1: 0, 2: 1, 4: 2, 8: 3}[size]
        add(f"{mn} {p}3, [x4, {m}, {ext} #{lg}]", "LoadStoreReg", rt=3, rn=4, rm=5, option=opt, amount=lg, **common)
        if ext != "lsl":
            add(f"{mn} {p}3, [x4, {m}, {ext}]", "LoadStoreReg", rt=3, rn=4, rm=5, option=opt, **common)
    add(f"{mn} {p}31, [x4, x5]", "LoadStoreReg", rt=31, rn=4, rm=5, option=3, **common)
add("ldr x0, [x1, #8]!", "LoadStore", rt=0, rn=1, offset=8, size=8, mode=1, load=1, is64=1)
add("str xzr, [sp, #-16]!", "LoadStore", rt=31, rn=31, offset=-16, size=8, mode=1, is64=1)
for sz, (suffix, p) in enumerate([("b", "w"), ("h", "w"), ("", "w"), ("", "x")]):
    size = 1 << sz
    for mn, ld in [("ldar", 1), ("stlr", 0), ("ldlar", 1), ("stllr", 0), ("ldapr", 1)]:
        add(f"{mn}{suffix} {p}1, [x2]", "LoadStore", rt=1, rn=2, size=size, load=ld, is64=int(sz == 3))
add("ldar x0, [sp]", "LoadStore", rt=0, rn=31, size=8, load=1, is64=1)
for (mn, ld, mode, idx), sf in itertools.product([("stp", 0, 0, "{}"), ("ldp", 1, 0, "{}"), ("stnp", 0, 0, "{}"),
                                                  ("ldnp", 1, 0, "{}"), ("stp", 0, 1, "{}!"), ("ldp", 1, 2, "post")],
                                                 [0, 1]):
    size = 8 if sf else 4
    for off in [-64 * size, 63 * size, 0]:
        addr = f"[x4], #{off}" if idx == "post" else ("[x4, #%d]" % off) + ("!" if idx == "{}!" else "")
        add(f"{mn} {r(1, sf)}, {r(2, sf)}, {addr}", "LoadStorePair", rt=1, rt2=2, rn=4, offset=off, mode=mode, load=ld,
            is64=sf)
add("stp x29, x30, [sp, #-16]!", "LoadStorePair", rt=29, rt2=30, rn=31, offset=-16, mode=1, is64=1)
for addr, mode, off in [("[x3, #8]", 0, 8), ("[x3, #-256]!", 1, -256), ("[x3], #252", 2, 252)]:
    add(f"ldpsw x1, x2, {addr}", "Ldpsw", rt=1, rt2=2, rn=3, offset=off, mode=mode)
for rt, sf, off in [(0, 1, 0), (7, 0, -4), (30, 1, 0xFFFFC), (1, 0, -0x100000)]:
    add(f"ldr {r(rt, sf)}, #{off}", "LoadLiteral", rt=rt, is64=sf, address=PC + off)

# --- exclusives, compare and swap, atomics ---------------------------------------------------
for sz, (suffix, p) in enumerate([("b", "w"), ("h", "w"), ("", "w"), ("", "x")]):
    size = 1 << sz
    for mn in ["ldxr", "ldaxr"]:
        add(f"{mn}{suffix} {p}1, [x2]", "Exclusive", rs=31, rt=1, rt2=31, rn=2, size=size, load=1)
    for mn in ["stxr", "stlxr"]:
        add(f"{mn}{suffix} w3, {p}1, [sp]", "Exclusive", rs=3, rt=1, rt2=31, rn=31, size=size)
    for mn in ["cas", "casa", "casl", "casal"]:
        add(f"{mn}{suffix} {p}4, {p}5, [x6]", "Cas", rs=4, rt=5, rn=6, size=size, size_field=sz)
for p, size in [("w", 4), ("x", 8)]:
    for mn in ["ldxp", "ldaxp"]:
        add(f"{mn} {p}1, {p}2, [x3]", "Exclusive", rs=31, rt=1, rt2=2, rn=3, size=size, load=1, pair=1)
    for mn in ["stxp", "stlxp"]:
        add(f"{mn} w4, {p}1, {p}2, [x3]", "Exclusive", rs=4, rt=1, rt2=2, rn=3, size=size, pair=1)
    for mn in ["casp", "caspa", "caspl", "caspal"]:
        add(f"{mn} {p}2, {p}3, {p}4, {p}5, [x6]", "Cas", rs=2, rt=4, rn=6, size=size, pair=1,
            size_field=0 if p == "w" else 1)
ATOMIC = [("ldadd", 0), ("ldclr", 1), ("ldeor", 2), ("ldset", 3), ("ldsmax", 4), ("ldsmin", 5), ("ldumax", 6),
          ("ldumin", 7), ("swp", 8)]
for (mn, op), (sem, a, rl), (suffix, p, sz) in itertools.product(
        ATOMIC, [("", 0, 0), ("a", 1, 0), ("l", 0, 1), ("al", 1, 1)],
        [("b", "w", 0), ("h", "w", 1), ("", "w", 2), ("", "x", 3)]):
    add(f"{mn}{sem}{suffix} {p}1, {p}2, [x3]", "AtomicOp", rs=1, rt=2, rn=3, size=1 << sz, op=op, acquire=a, release=rl)
add("stadd w1, [sp]", "AtomicOp", rs=1, rt=31, rn=31, size=4)

# --- system ----------------------------------------------------------------------------------
for name, num in [("tpidr_el0", 0x5E82), ("tpidrro_el0", 0x5E83), ("nzcv", 0x5A10), ("fpcr", 0x5A20),
                  ("fpsr", 0x5A21), ("cntvct_el0", 0x5F02), ("s2_0_c0_c0_0", 0x0000), ("s3_7_c15_c15_7", 0x7FFF)]:
    add(f"mrs x3, {name}", "Mrs", rt=3, sysreg=num)
    if name not in ("cntvct_el0",):
        add(f"msr {name}, x4", "Msr", rt=4, sysreg=num)
for imm in [0, 1, 0x80, 0xFFFF]:
    add(f"svc #{imm}", "Svc", imm=imm)

# --- SIMD&FP loads and stores, MOVI #0 -------------------------------------------------------
FP_REGS = [("b", 1), ("h", 2), ("s", 4), ("d", 8), ("q", 16)]
for (p, size), ld in itertools.product(FP_REGS, [0, 1]):
    mn = "ldr" if ld else "str"
    lg = size.bit_length() - 1
    for off in [0, size, 4095 * size]:
        add(f"{mn} {p}3, [x4, #{off}]", "FpLoadStore", rt=3, rn=4, offset=off, size=size, load=ld)
    add(f"{'ldur' if ld else 'stur'} {p}3, [sp, #-256]", "FpLoadStore", rt=3, rn=31, offset=-256, size=size, load=ld)
    add(f"{mn} {p}3, [x4, #255]!", "FpLoadStore", rt=3, rn=4, offset=255, size=size, mode=1, load=ld)
    add(f"{mn} {p}3, [x4], #-1", "FpLoadStore", rt=3, rn=4, offset=-1, size=size, mode=2, load=ld)
    add(f"{mn} {p}3, [x4, x5, lsl #{lg}]", "FpLoadStoreReg", rt=3, rn=4, rm=5, option=3, amount=lg, size=size, load=ld)
    add(f"{mn} {p}3, [x4, w5, sxtw]", "FpLoadStoreReg", rt=3, rn=4, rm=5, option=6, size=size, load=ld)
    add(f"{mn} {p}3, [x4, w5, uxtw #{lg}]", "FpLoadStoreReg", rt=3, rn=4, rm=5, option=2, amount=lg, size=size,
        load=ld)
for (p, size), (mn, ld, mode, form) in itertools.product(
        [("s", 4), ("d", 8), ("q", 16)],
        [("stp", 0, 0, "o"), ("ldp", 1, 0, "o"), ("stnp", 0, 0, "o"), ("ldnp", 1, 0, "o"), ("stp", 0, 1, "pre"),
         ("ldp", 1, 2, "post")]):
    for off in [-64 * size, 63 * size]:
        addr = {"o": f"[x4, #{off}]", "pre": f"[x4, #{off}]!", "post": f"[x4], #{off}"}[form]
        add(f"{mn} {p}1, {p}2, {addr}", "FpLoadStorePair", rt=1, rt2=2, rn=4, offset=off, size=size, mode=mode, load=ld)
add("movi v0.16b, #0", "MoviZero", rd=0, q=1)
add("movi v7.8b, #0", "MoviZero", rd=7)
add("movi d31, #0", "MoviZero", rd=31)
add("movi v9.2d, #0", "MoviZero", rd=9, q=1)

# --- scalar floating point -------------------------------------------------------------------
add("fmov w1, s2", "FmovGeneral", fp=2, gp=1)
add("fmov x1, d2", "FmovGeneral", fp=2, gp=1, sf=1)
add("fmov s3, w4", "FmovGeneral", fp=3, gp=4, to_fp=1)
add("fmov d3, xzr", "FmovGeneral", fp=3, gp=31, to_fp=1, sf=1)
for dbl in [0, 1]:
    d = "d" if dbl else "s"
    add(f"fmov {d}1, {d}2", "FmovReg", rd=1, rn=2, double_=dbl)
    for mn, op in [("fneg", 0), ("fabs", 1), ("fsqrt", 2), ("frintn", 3), ("frintp", 4), ("frintm", 5), ("frintz", 6),
                   ("frinta", 7), ("frintx", 8), ("frinti", 9)]:
        add(f"{mn} {d}1, {d}2", "FpUnary", rd=1, rn=2, op=op, double_=dbl)
    for mn, op in [("fmul", 0), ("fdiv", 1), ("fadd", 2), ("fsub", 3), ("fmax", 4), ("fmin", 5), ("fmaxnm", 6),
                   ("fminnm", 7), ("fnmul", 8)]:
        add(f"{mn} {d}1, {d}2, {d}3", "FpBinary", rd=1, rn=2, rm=3, op=op, double_=dbl)
    add(f"fcmp {d}4, {d}5", "Fcmp", rn=4, rm=5, double_=dbl)
    add(f"fcmpe {d}4, {d}5", "Fcmp", rn=4, rm=5, double_=dbl, signaling=1)
    add(f"fcmp {d}4, #0.0", "FcmpZero", rn=4, double_=dbl)
    add(f"fcmpe {d}4, #0.0", "FcmpZero", rn=4, double_=dbl, signaling=1)
    add(f"fccmp {d}4, {d}5, #3, hi", "Fccmp", rn=4, rm=5, nzcv=3, cond=8, double_=dbl)
    add(f"fccmpe {d}4, {d}5, #12, eq", "Fccmp", rn=4, rm=5, nzcv=12, cond=0, double_=dbl)
    add(f"fcsel {d}1, {d}2, {d}3, lt", "Fcsel", rd=1, rn=2, rm=3, cond=11, double_=dbl)
    for mn, neg, sub in [("fmadd", 0, 0), ("fmsub", 0, 1), ("fnmadd", 1, 0), ("fnmsub", 1, 1)]:
        add(f"{mn} {d}1, {d}2, {d}3, {d}4", "FpMulAdd", rd=1, rn=2, rm=3, ra=4, negate=neg, sub=sub, double_=dbl)
    for sf in [0, 1]:
        g = "x" if sf else "w"
        for mn, rnd in [("n", 0), ("a", 1), ("p", 2), ("m", 3), ("z", 4)]:
            add(f"fcvt{mn}s {g}1, {d}2", "FcvtToInt", rd=1, rn=2, rounding=rnd, double_=dbl, sf=sf)
            add(f"fcvt{mn}u {g}1, {d}2", "FcvtToInt", rd=1, rn=2, rounding=rnd, unsigned_=1, double_=dbl, sf=sf)
        add(f"scvtf {d}1, {g}2", "IntToFp", rd=1, rn=2, sf=sf, double_=dbl)
        add(f"ucvtf {d}1, {g}2", "IntToFp", rd=1, rn=2, unsigned_=1, sf=sf, double_=dbl)
        for fb in [1, 32] + ([64] if sf else []):
            add(f"scvtf {d}1, {g}2, #{fb}", "FixedToFp", rd=1, rn=2, fbits=fb, sf=sf, double_=dbl)
            add(f"ucvtf {d}1, {g}2, #{fb}", "FixedToFp", rd=1, rn=2, fbits=fb, unsigned_=1, sf=sf, double_=dbl)
            add(f"fcvtzs {g}1, {d}2, #{fb}", "FpToFixed", rd=1, rn=2, fbits=fb, double_=dbl, sf=sf)
            add(f"fcvtzu {g}1, {d}2, #{fb}", "FpToFixed", rd=1, rn=2, fbits=fb, unsigned_=1, double_=dbl, sf=sf)
    for mn, rnd in [("n", 0), ("a", 1), ("p", 2), ("m", 3), ("z", 4)]:
        add(f"fcvt{mn}s {d}1, {d}2", "FcvtToIntSimd", rd=1, rn=2, rounding=rnd, double_=dbl)
    for value in [1.0, 2.0, 0.5, -1.0, 31.0, 0.125, -0.1875]:
        bits32 = struct.unpack("<I", struct.pack("<f", value))[0]
        imm8 = ((bits32 >> 31) << 7) | (((bits32 >> 29) & 1) << 6) | ((bits32 >> 19) & 0x3F)
        add(f"fmov {d}1, #{value}", "FmovImm", rd=1, imm8=imm8, double_=dbl)
add("fcvt d1, s2", "FpUnary", rd=1, rn=2, op=10)
add("fcvt s1, d2", "FpUnary", rd=1, rn=2, op=10, double_=1)

# --- AdvSIMD words handed on to the AdvSIMD decoder ------------------------------------------
add_text("add v0.4s, v1.4s, v2.4s", "Simd", "Three { rd: 0, rn: 1, rm: 2, op: Add, esize: 4, q: true, scalar: false }")
add_text("add d0, d1, d2", "Simd", "Three { rd: 0, rn: 1, rm: 2, op: Add, esize: 8, q: false, scalar: true }")
add_text("movi v0.16b, #1", "Simd", f"Imm {{ rd: 0, imm: {0x0101010101010101}, kind: Mov, q: true }}")
add_text("fcvtnu s0, s1", "Simd", "Two { rd: 0, rn: 1, op: FCvtNu, esize: 4, q: false, scalar: true }")
add_text("umov x0, v1.d[1]", "Simd", "ToGp { rd: 0, rn: 1, esize: 8, index: 1, signed: false, is64: true }")
add_text("ld1 {v0.16b, v1.16b, v2.16b, v3.16b}, [x1], #64", "SimdMem",
         "SimdMem { q: true, load: true, shape: Multi, post: 1, post_value: 64, rt: 0, rn: 1, regs: 4, selem: 1, "
         "esize: 1 }")
add_text("ld4 {v0.s, v1.s, v2.s, v3.s}[1], [x1]", "SimdMem",
         "SimdMem { q: false, load: true, shape: Lane(1), post: 0, post_value: 0, rt: 0, rn: 1, regs: 4, selem: 4, "
         "esize: 4 }")
add_text("ld1r {v0.4s}, [x1], x5", "SimdMem",
         "SimdMem { q: true, load: true, shape: Replicate, post: 2, post_value: 5, rt: 0, rn: 1, regs: 1, selem: 1, "
         "esize: 4 }")

# --- words that stay undecoded ---------------------------------------------------------------
UNSUPPORTED = [
    "brk #0", "hlt #1", "hvc #0", "smc #0", "udf #0", "dc zva, x0", "dc ivac, x1", "sys #0, c7, c5, #0, x1",
    "sysl x1, #3, c7, c5, #1", "msr daifset, #2", "cfinv", "braa x1, x2", "blraaz x3",
    "eret", "pacga x0, x1, x2", "ldtr x0, [x1]", "sttrb w0, [x1, #4]",
    "ldraa x0, [x1]", "ldrsw x0, #8", "ldr d0, #8", "ldr q0, #0", "stgp x0, x1, [x2]", "ldapur w0, [x1]",
    "fadd h0, h1, h2", "fmov x0, v1.d[1]", "fjcvtzs w0, d1", "frint32x s0, s1", "fcvt h0, s1", "aese v0.16b, v1.16b",
    "add z0.d, z0.d, z1.d", "setf8 w0", "rmif x0, #3, #2", "irg x0, x1",
    "fcvtzs h0, h1", "sqadd v0.4s, v1.4s, v2.4s", "dc gva, x0",
]
for asm in UNSUPPORTED:
    add(asm, "Unsupported", word=None)

RAW_UNSUPPORTED = [
    (0x00000000, "the zero word"),
    (0xD503307F, "TCOMMIT (barrier class, op2 3)"),
    (0x54000110, "BC.EQ (B.cond with o0 set)"),
    (0xD5031000, "WFET (not a hint)"),
    (0x52C00020, "move wide, 32-bit with hw 2"),
    (0x32800020, "move wide opc 01"),
    (0x9240FC20, "logical immediate whose imms is all ones"),
    (0x12400020, "logical immediate with N set and sf clear"),
    (0x93827C20, "extract with sf set and N clear"),
    (0x13827C20 | (1 << 15), "32-bit extract with imms 32"),
    (0x9B420C20, "SMULH with Ra other than 31"),
    (0x1AC24C20, "CRC32X with sf clear"),
    (0x48237C40, "CASP with an odd Rs"),
    (0x48227C41, "CASP with an odd Rt"),
    (0xC85F7862, "LDXR with Rt2 other than 31"),
    (0xC8407C62, "LDXR with Rs other than 31"),
    (0xC8DF7820, "LDLAR with Rt2 other than 31"),
    (0x88A11062, "CAS with Rt2 other than 31"),
    (0x5AC00C20, "32-bit REV with opcode 3"),
    (0xF8606820 & ~(7 << 13), "register offset with option 0b000"),
    (0xF8800C20, "PRFM pre-index"),
    (0xBCC00C20, "SIMD&FP access with size 2 and opc 3"),
    (0xE9C00000, "pair with opc 11"),
    (0x68400000, "LDPSW non-temporal"),
    (0x1E224020, "FCVT to the same precision"),

]
for w, note in RAW_UNSUPPORTED:
    add_raw(w, "Unsupported", note, word=w)
for w, note in [(0x93042C20, "64-bit bitfield with N clear"), (0x13400000, "32-bit bitfield with N set"),
                (0x13008020, "32-bit bitfield with imms 32"), (0x53200000 | (1 << 21), "32-bit bitfield with immr 32")]:
    add_raw(w, "Unallocated", note, word=w)


def assemble(lines):
    out = subprocess.run([LLVM_MC, "-triple=aarch64", f"-mattr={MATTR}", "-show-encoding"], input="\n".join(lines) + "\n",
                         capture_output=True, text=True)
    if out.returncode != 0 or "error" in out.stderr:
        sys.exit(f"llvm-mc failed:\n{out.stderr}")
    words = []
    for line in out.stdout.splitlines():
        m = re.search(r"encoding: \[([^\]]*)\]", line)
        if m:
            b = [int(x, 16) for x in m.group(1).split(",")]
            words.append(b[0] | b[1] << 8 | b[2] << 16 | b[3] << 24)
    if len(words) != len(lines):
        sys.exit(f"expected {len(lines)} encodings, got {len(words)}")
    return words


HEX_FIELDS = {"target", "address", "imm", "word"}


def field_text(fields, word):
    parts = []
    for k, v in fields.items():
        if k == "word" and v is None:
            v = word
        if k in ("target", "address"):
            v &= 0xFFFFFFFFFFFFFFFF
        if v == 0:
            continue
        parts.append(f"{k}={v:#x}" if k in HEX_FIELDS else f"{k}={v}")
    return " ".join(parts)


def main():
    out_path = sys.argv[1] if len(sys.argv) > 1 else os.path.join(
        os.path.dirname(__file__), "..", "..", "libs", "qv-lift", "tests", "data", "a64_corpus.txt")
    asm_lines = [e[0] for e in entries if e[1] is None]
    words = iter(assemble(asm_lines))
    rows = []
    for src, raw, kind, fields in entries:
        word = next(words) if raw is None else raw
        body = fields if isinstance(fields, str) else field_text(fields, word)
        rows.append(f"{word:#010x} {kind}{' ' + body if body else ''} # {src}")
    with open(out_path, "w") as f:
        f.write(f"# A64 decoder corpus, generated by tests/tools/gen_a64_corpus.py from llvm-mc-14; pc {PC:#x}.\n")
        f.write("\n".join(rows) + "\n")
    print(f"{len(rows)} words written to {out_path}")


if __name__ == "__main__":
    main()
