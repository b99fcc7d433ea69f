#!/usr/bin/env python3
"""Builds libs/qv-lift/tests/data/simd_corpus.tsv: AdvSIMD words assembled by
llvm-mc-14 with the record decode_simd must give for each, or "none".

Expected records are written from the assembly syntax (arrangements, lane
indices, register numbers), never from the encoding bits, so that the corpus
checks the decoder's reading of the bits. A few refused words are not
assemblable at all (reserved sizes); they are made by flipping one bit of an
assembled word and say so in their note.

Usage: gen_simd_corpus.py [output]   (needs llvm-mc-14 on PATH)
"""
import os
import re
import subprocess
import sys

ATTRS = "+v8.6a,+fullfp16,+fp16fml,+dotprod,+bf16,+rdm,+complxnum,+aes,+sha2,+sha3,+i8mm"
SIZES = {"b": 1, "h": 2, "s": 4, "d": 8}


def text(name, *fields):
    parts = []
    for key, value in fields:
        if isinstance(value, bool):
            value = "true" if value else "false"
        parts.append(f"{key}: {value}")
    return f"{name} {{ " + ", ".join(parts) + " }"


def arr(a):
    """'4s' -> (esize, q)"""
    n, t = int(a[:-1]), a[-1]
    return SIZES[t], n * SIZES[t] == 16


cases = []  # (asm, expected, flip mask or 0, note)


def case(asm, expected):
    cases.append((asm, expected, 0, ""))


def refused(asm):
    cases.append((asm, "none", 0, ""))


def refused_flip(asm, mask, note):
    cases.append((asm, "none", mask, note))


Q = 1 << 30

# ---- Three, vector ------------------------------------------------------------------------
three_int = [
    ("add", "4s", "Add"), ("add", "2d", "Add"), ("sub", "2d", "Sub"), ("sub", "8b", "Sub"),
    ("mul", "8h", "Mul"), ("mul", "4s", "Mul"), ("mla", "16b", "Mla"), ("mls", "2s", "Mls"),
    ("cmeq", "2d", "CmEq"), ("cmgt", "4h", "CmGt"), ("cmge", "8b", "CmGe"), ("cmhi", "16b", "CmHi"),
    ("cmhs", "2d", "CmHs"), ("cmtst", "4s", "CmTst"), ("smax", "8h", "SMax"), ("smin", "4s", "SMin"),
    ("umax", "16b", "UMax"), ("umin", "2s", "UMin"), ("sabd", "8b", "SAbd"), ("uabd", "4s", "UAbd"),
    ("sshl", "2d", "SShl"), ("ushl", "4h", "UShl"), ("addp", "2d", "AddP"), ("addp", "8b", "AddP"),
    ("smaxp", "4s", "SMaxP"), ("sminp", "8b", "SMinP"), ("umaxp", "8h", "UMaxP"), ("uminp", "2s", "UMinP"),
    ("fadd", "4s", "FAdd"), ("fsub", "2d", "FSub"), ("fmul", "2s", "FMul"), ("fdiv", "4s", "FDiv"),
    ("fmax", "2d", "FMax"), ("fmin", "4s", "FMin"), ("fmaxnm", "2s", "FMaxNm"), ("fminnm", "2d", "FMinNm"),
    ("fmla", "4s", "FMla"), ("fmls", "2d", "FMls"), ("fabd", "4s", "FAbd"), ("fmulx", "2d", "FMulX"),
    ("fcmeq", "2s", "FCmEq"), ("fcmge", "4s", "FCmGe"), ("fcmgt", "2d", "FCmGt"), ("facge", "4s", "FAcGe"),
    ("facgt", "2s", "FAcGt"), ("frecps", "4s", "FRecps"), ("frsqrts", "2d", "FRsqrts"),
    ("faddp", "4s", "FAddP"), ("fmaxp", "2d", "FMaxP"), ("fminp", "2s", "FMinP"),
    ("fmaxnmp", "4s", "FMaxNmP"), ("fminnmp", "2d", "FMinNmP"),
]
for mn, a, op in three_int:
    es, q = arr(a)
    case(f"{mn} v3.{a}, v17.{a}, v30.{a}",
         text("Three", ("rd", 3), ("rn", 17), ("rm", 30), ("op", op), ("esize", es), ("q", q), ("scalar", False)))
for mn, a, op in [("and", "8b", "And"), ("bic", "16b", "Bic"), ("orr", "16b", "Orr"), ("orn", "8b", "Orn"),
                  ("eor", "16b", "Eor"), ("bsl", "8b", "Bsl"), ("bit", "16b", "Bit"), ("bif", "8b", "Bif")]:
    es, q = arr(a)
    case(f"{mn} v31.{a}, v0.{a}, v9.{a}",
         text("Three", ("rd", 31), ("rn", 0), ("rm", 9), ("op", op), ("esize", 8), ("q", q), ("scalar", False)))
for mn in ["sqadd", "uqadd", "shadd", "uhadd", "srhadd", "urhadd", "shsub", "uhsub", "sqsub", "uqsub",
           "sqshl", "uqshl", "srshl", "urshl", "sqrshl", "uqrshl", "saba", "uaba", "sqdmulh", "sqrdmulh",
           "sqrdmlah", "sqrdmlsh"]:
    refused(f"{mn} v0.4s, v1.4s, v2.4s")
refused("pmul v0.16b, v1.16b, v2.16b")
refused("fmlal v0.2s, v1.2h, v2.2h")
refused("fmlsl v0.4s, v1.4h, v2.4h")
refused("fmlal2 v0.2s, v1.2h, v2.2h")
refused("fmlsl2 v0.4s, v1.4h, v2.4h")
refused("fadd v0.8h, v1.8h, v2.8h")
refused("fmla v0.4h, v1.4h, v2.4h")
refused("fcmeq v0.8h, v1.8h, v2.8h")
refused("sdot v0.4s, v1.16b, v2.16b")
refused("smmla v0.4s, v1.16b, v2.16b")
refused_flip("add v0.2d, v1.2d, v2.2d", Q, "add .1d: 64-bit elements need Q")
refused_flip("fadd v0.2d, v1.2d, v2.2d", Q, "fadd .1d: double lanes need Q")
refused_flip("mul v0.8h, v1.8h, v2.8h", 0b10 << 22, "mul with size 3 is reserved")
refused_flip("smax v0.4s, v1.4s, v2.4s", 0b01 << 22, "smax with size 3 is reserved")
refused_flip("uabd v0.4s, v1.4s, v2.4s", 0b01 << 22, "uabd with size 3 is reserved")
refused_flip("umaxp v0.4s, v1.4s, v2.4s", 0b01 << 22, "umaxp with size 3 is reserved")
refused_flip("fmulx v0.4s, v1.4s, v2.4s", 1 << 23, "fmulx opcode with size bit 1 is unallocated")

# ---- Three, scalar ------------------------------------------------------------------------
for mn, op in [("add", "Add"), ("sub", "Sub"), ("cmeq", "CmEq"), ("cmgt", "CmGt"), ("cmge", "CmGe"),
               ("cmhi", "CmHi"), ("cmhs", "CmHs"), ("cmtst", "CmTst"), ("sshl", "SShl"), ("ushl", "UShl")]:
    case(f"{mn} d0, d1, d2",
         text("Three", ("rd", 0), ("rn", 1), ("rm", 2), ("op", op), ("esize", 8), ("q", False), ("scalar", True)))
for mn, r, op in [("fmulx", "s", "FMulX"), ("fcmeq", "d", "FCmEq"), ("frecps", "s", "FRecps"),
                  ("frsqrts", "d", "FRsqrts"), ("fabd", "s", "FAbd"), ("fcmge", "d", "FCmGe"),
                  ("fcmgt", "s", "FCmGt"), ("facge", "d", "FAcGe"), ("facgt", "s", "FAcGt")]:
    case(f"{mn} {r}4, {r}5, {r}31",
         text("Three", ("rd", 4), ("rn", 5), ("rm", 31), ("op", op), ("esize", SIZES[r]), ("q", False), ("scalar", True)))
for asm in ["sqadd d0, d1, d2", "uqsub s0, s1, s2", "srshl d0, d1, d2", "sqdmulh s0, s1, s2",
            "sqdmull d0, s1, s2", "sqrdmlah s0, s1, s2", "fabd h0, h1, h2", "fmulx h0, h1, h2",
            "fadd s0, s1, s2", "fmul d0, d1, d2"]:
    refused(asm)
refused_flip("add d0, d1, d2", 0b01 << 22, "add s: integer scalar needs size 3")

# ---- Long --------------------------------------------------------------------------------
long_cases = [
    ("saddl", "4s", "4h", "4h", "AddL"), ("uaddl2", "8h", "16b", "16b", "AddL"),
    ("saddw", "2d", "2d", "2s", "AddW"), ("uaddw2", "4s", "4s", "8h", "AddW"),
    ("ssubl", "8h", "8b", "8b", "SubL"), ("usubl2", "2d", "4s", "4s", "SubL"),
    ("ssubw2", "8h", "8h", "16b", "SubW"), ("usubw", "4s", "4s", "4h", "SubW"),
    ("sabdl", "4s", "4h", "4h", "AbdL"), ("uabdl2", "8h", "16b", "16b", "AbdL"),
    ("smlal", "2d", "2s", "2s", "MlaL"), ("umlal2", "4s", "8h", "8h", "MlaL"),
    ("smlsl", "8h", "8b", "8b", "MlsL"), ("umlsl2", "2d", "4s", "4s", "MlsL"),
    ("smull", "8h", "8b", "8b", "MulL"), ("umull2", "2d", "4s", "4s", "MulL"),
]
for mn, d, n, m, op in long_cases:
    es, _ = arr(d)
    q = mn.endswith("2")
    signed = mn[0] == "s"
    case(f"{mn} v1.{d}, v2.{n}, v3.{m}",
         text("Long", ("rd", 1), ("rn", 2), ("rm", 3), ("op", op), ("signed", signed), ("esize", es), ("q", q)))
for asm in ["addhn v0.8b, v1.8h, v2.8h", "subhn2 v0.16b, v1.8h, v2.8h", "raddhn v0.4h, v1.4s, v2.4s",
            "rsubhn v0.2s, v1.2d, v2.2d", "sabal v0.4s, v1.4h, v2.4h", "uabal2 v0.8h, v1.16b, v2.16b",
            "sqdmlal v0.4s, v1.4h, v2.4h", "sqdmlsl v0.2d, v1.2s, v2.2s", "sqdmull v0.4s, v1.4h, v2.4h",
            "pmull v0.8h, v1.8b, v2.8b", "pmull v0.1q, v1.1d, v2.1d"]:
    refused(asm)
refused_flip("smull v0.2d, v1.2s, v2.2s", 0b01 << 22, "long forms with size 3 are reserved")

# ---- Two, vector -------------------------------------------------------------------------
def two(mn, d, n, op, es, q, suffix=""):
    case(f"{mn} v5.{d}, v6.{n}{suffix}",
         text("Two", ("rd", 5), ("rn", 6), ("op", op), ("esize", es), ("q", q), ("scalar", False)))


for mn, a, op in [("rev64", "4s", "Rev64"), ("rev64", "16b", "Rev64"), ("rev16", "8b", "Rev16"),
                  ("rev32", "8h", "Rev32"), ("rev32", "16b", "Rev32"), ("cls", "4s", "Cls"),
                  ("clz", "8h", "Clz"), ("abs", "2d", "Abs"), ("neg", "4h", "Neg")]:
    es, q = arr(a)
    two(mn, a, a, op, es, q)
for mn, a, op in [("cnt", "16b", "Cnt"), ("not", "8b", "Not"), ("rbit", "16b", "Rbit")]:
    es, q = arr(a)
    two(mn, a, a, op, 1, q)
for mn, a, op in [("cmgt", "2d", "CmGt0"), ("cmeq", "4s", "CmEq0"), ("cmlt", "8b", "CmLt0"),
                  ("cmge", "16b", "CmGe0"), ("cmle", "2d", "CmLe0")]:
    es, q = arr(a)
    two(mn, a, a, op, es, q, ", #0")
two("saddlp", "4s", "8h", "SAddLp", 4, True)
two("uaddlp", "4s", "8h", "UAddLp", 4, True)
two("uaddlp", "1d", "2s", "UAddLp", 8, False)
two("saddlp", "4h", "8b", "SAddLp", 2, False)
two("xtn", "8b", "8h", "Xtn", 1, False)
two("xtn2", "4s", "2d", "Xtn", 4, True)
two("fcvtn", "2s", "2d", "FCvtN", 4, False)
two("fcvtn2", "4s", "2d", "FCvtN", 4, True)
two("fcvtl", "2d", "2s", "FCvtL", 8, False)
two("fcvtl2", "2d", "4s", "FCvtL", 8, True)
for mn, a, op in [("fcmgt", "4s", "FCmGt0"), ("fcmeq", "2d", "FCmEq0"), ("fcmlt", "2s", "FCmLt0"),
                  ("fcmge", "2d", "FCmGe0"), ("fcmle", "4s", "FCmLe0")]:
    es, q = arr(a)
    two(mn, a, a, op, es, q, ", #0.0")
for mn, a, op in [("fabs", "4s", "FAbs"), ("fneg", "2d", "FNeg"), ("fsqrt", "4s", "FSqrt"),
                  ("frintn", "2d", "FRintN"), ("frintp", "4s", "FRintP"), ("frintm", "2s", "FRintM"),
                  ("frintz", "2d", "FRintZ"), ("frinta", "4s", "FRintA"), ("frintx", "2s", "FRintX"),
                  ("frinti", "2d", "FRintI"), ("fcvtns", "4s", "FCvtNs"), ("fcvtps", "2d", "FCvtPs"),
                  ("fcvtms", "2s", "FCvtMs"), ("fcvtzs", "4s", "FCvtZs"), ("fcvtas", "2d", "FCvtAs"),
                  ("fcvtnu", "4s", "FCvtNu"), ("fcvtpu", "2s", "FCvtPu"), ("fcvtmu", "2d", "FCvtMu"),
                  ("fcvtzu", "4s", "FCvtZu"), ("fcvtau", "2s", "FCvtAu"), ("scvtf", "4s", "SCvtF"),
                  ("ucvtf", "2d", "UCvtF"), ("frecpe", "2s", "FRecpE"), ("frsqrte", "4s", "FRsqrtE")]:
    es, q = arr(a)
    two(mn, a, a, op, es, q)
for asm in ["suqadd v0.4s, v1.4s", "usqadd v0.8b, v1.8b", "sadalp v0.4s, v1.8h", "uadalp v0.1d, v1.2s",
            "sqabs v0.4s, v1.4s", "sqneg v0.2d, v1.2d", "sqxtn v0.8b, v1.8h", "uqxtn2 v0.8h, v1.4s",
            "sqxtun v0.2s, v1.2d", "shll v0.8h, v1.8b, #8", "fcvtxn v0.2s, v1.2d", "urecpe v0.4s, v1.4s",
            "ursqrte v0.2s, v1.2s", "frint32z v0.4s, v1.4s", "frint64x v0.2d, v1.2d",
            "frint32x v0.2s, v1.2s", "frint64z v0.4s, v1.4s", "bfcvtn v0.4h, v1.4s",
            "fabs v0.8h, v1.8h", "fcvtn v0.4h, v1.4s", "fcvtl v0.4s, v1.4h", "frecpe v0.4h, v1.4h",
            "fcmgt v0.8h, v1.8h, #0.0", "aese v0.16b, v1.16b", "aesmc v0.16b, v1.16b"]:
    refused(asm)
refused_flip("abs v0.2d, v1.2d", Q, "abs .1d: 64-bit elements need Q")
refused_flip("fabs v0.2d, v1.2d", Q, "fabs .1d: double lanes need Q")
refused_flip("cnt v0.16b, v1.16b", 0b01 << 22, "cnt only has byte elements")
refused_flip("rev16 v0.16b, v1.16b", 0b01 << 22, "rev16 only has byte elements")

# ---- Two, scalar -------------------------------------------------------------------------
for mn, op, suffix in [("cmgt", "CmGt0", ", #0"), ("cmeq", "CmEq0", ", #0"), ("cmlt", "CmLt0", ", #0"),
                       ("abs", "Abs", ""), ("cmge", "CmGe0", ", #0"), ("cmle", "CmLe0", ", #0"),
                       ("neg", "Neg", "")]:
    case(f"{mn} d7, d8{suffix}",
         text("Two", ("rd", 7), ("rn", 8), ("op", op), ("esize", 8), ("q", False), ("scalar", True)))
for mn, r, op, suffix in [("fcmgt", "s", "FCmGt0", ", #0.0"), ("fcmeq", "d", "FCmEq0", ", #0.0"),
                          ("fcmlt", "s", "FCmLt0", ", #0.0"), ("fcmge", "d", "FCmGe0", ", #0.0"),
                          ("fcmle", "s", "FCmLe0", ", #0.0"), ("fcvtnu", "s", "FCvtNu", ""),
                          ("fcvtpu", "d", "FCvtPu", ""), ("fcvtmu", "s", "FCvtMu", ""),
                          ("fcvtzu", "d", "FCvtZu", ""), ("fcvtau", "s", "FCvtAu", ""),
                          ("ucvtf", "s", "UCvtF", ""), ("scvtf", "d", "SCvtF", ""),
                          ("frecpe", "s", "FRecpE", ""), ("frsqrte", "d", "FRsqrtE", ""),
                          ("fcvtns", "s", "FCvtNs", ""), ("fcvtps", "d", "FCvtPs", ""),
                          ("fcvtms", "s", "FCvtMs", ""), ("fcvtzs", "d", "FCvtZs", ""),
                          ("fcvtas", "s", "FCvtAs", "")]:
    case(f"{mn} {r}0, {r}1{suffix}",
         text("Two", ("rd", 0), ("rn", 1), ("op", op), ("esize", SIZES[r]), ("q", False), ("scalar", True)))
for asm in ["suqadd d0, d1", "usqadd s0, s1", "sqabs d0, d1", "sqneg b0, b1", "sqxtn b0, h1",
            "uqxtn s0, d1", "sqxtun h0, s1", "fcvtxn s0, d1", "frecpx s0, s1", "fcvtnu h0, h1",
            "fabs s0, s1", "fsqrt d0, d1"]:
    refused(asm)
refused_flip("abs d0, d1", 0b01 << 22, "integer scalar misc needs size 3")

# ---- Across lanes and scalar pairwise ----------------------------------------------------
for mn, d, a, op in [("addv", "b", "16b", "AddV"), ("addv", "h", "4h", "AddV"), ("addv", "s", "4s", "AddV"),
                     ("saddlv", "h", "8b", "SAddLv"), ("uaddlv", "s", "8h", "UAddLv"),
                     ("saddlv", "d", "4s", "SAddLv"), ("smaxv", "b", "8b", "SMaxV"),
                     ("sminv", "h", "8h", "SMinV"), ("umaxv", "s", "4s", "UMaxV"), ("uminv", "b", "16b", "UMinV"),
                     ("fmaxv", "s", "4s", "FMaxV"), ("fminv", "s", "4s", "FMinV"),
                     ("fmaxnmv", "s", "4s", "FMaxNmV"), ("fminnmv", "s", "4s", "FMinNmV")]:
    es, q = arr(a)
    case(f"{mn} {d}2, v29.{a}", text("Across", ("rd", 2), ("rn", 29), ("op", op), ("esize", es), ("q", q)))
for asm in ["fmaxv h0, v1.8h", "fminnmv h0, v1.4h"]:
    refused(asm)
refused_flip("addv s0, v1.4s", Q, "addv of 32-bit lanes needs Q")
refused_flip("fmaxv s0, v1.4s", Q, "fmaxv needs Q")
refused_flip("fmaxv s0, v1.4s", 1 << 22, "fmaxv has no double form")
for mn, r, a, op in [("addp", "d", "2d", "AddP"), ("faddp", "s", "2s", "FAddP"), ("faddp", "d", "2d", "FAddP"),
                     ("fmaxp", "s", "2s", "FMaxP"), ("fminp", "d", "2d", "FMinP"),
                     ("fmaxnmp", "s", "2s", "FMaxNmP"), ("fminnmp", "d", "2d", "FMinNmP")]:
    case(f"{mn} {r}9, v10.{a}", text("Pair", ("rd", 9), ("rn", 10), ("op", op), ("esize", SIZES[r])))
refused("faddp h0, v1.2h")
refused("fmaxp h0, v1.2h")

# ---- Shift by immediate ------------------------------------------------------------------
def shift(asm, op, es, sh, q, scalar=False, rd=11, rn=12):
    case(asm, text("Shift", ("rd", rd), ("rn", rn), ("op", op), ("esize", es), ("shift", sh), ("q", q),
                   ("scalar", scalar)))


for mn, a, sh, op in [("sshr", "2d", 64, "SShr"), ("sshr", "16b", 1, "SShr"), ("ushr", "4s", 3, "UShr"),
                      ("ssra", "8h", 16, "SSra"), ("usra", "8b", 8, "USra"), ("sri", "2d", 1, "Sri"),
                      ("shl", "4s", 31, "Shl"), ("shl", "16b", 0, "Shl"), ("sli", "8h", 15, "Sli"),
                      ("scvtf", "4s", 1, "SCvtF"), ("ucvtf", "2d", 64, "UCvtF"), ("fcvtzs", "2s", 32, "FCvtZs"),
                      ("fcvtzu", "2d", 3, "FCvtZu")]:
    es, q = arr(a)
    shift(f"{mn} v11.{a}, v12.{a}, #{sh}", op, es, sh, q)
shift("shrn v11.8b, v12.8h, #8", "Shrn", 1, 8, False)
shift("shrn2 v11.8h, v12.4s, #16", "Shrn", 2, 16, True)
shift("shrn v11.2s, v12.2d, #1", "Shrn", 4, 1, False)
shift("sshll v11.8h, v12.8b, #0", "SShll", 2, 0, False)
shift("ushll v11.8h, v12.8b, #0", "UShll", 2, 0, False)
shift("sshll2 v11.2d, v12.4s, #31", "SShll", 8, 31, True)
shift("ushll2 v11.4s, v12.8h, #5", "UShll", 4, 5, True)
for mn, r, sh, op in [("sshr", "d", 64, "SShr"), ("ushr", "d", 1, "UShr"), ("ssra", "d", 7, "SSra"),
                      ("usra", "d", 63, "USra"), ("sri", "d", 2, "Sri"), ("shl", "d", 63, "Shl"),
                      ("sli", "d", 0, "Sli"), ("scvtf", "s", 32, "SCvtF"), ("ucvtf", "d", 1, "UCvtF"),
                      ("fcvtzs", "s", 5, "FCvtZs"), ("fcvtzu", "d", 64, "FCvtZu")]:
    shift(f"{mn} {r}11, {r}12, #{sh}", op, SIZES[r], sh, False, True)
for asm in ["srshr v0.4s, v1.4s, #1", "urshr v0.2d, v1.2d, #3", "srsra v0.8h, v1.8h, #2",
            "ursra v0.16b, v1.16b, #1", "rshrn v0.8b, v1.8h, #1", "sqshl v0.4s, v1.4s, #1",
            "uqshl v0.8b, v1.8b, #1", "sqshlu v0.2d, v1.2d, #1", "sqshrn v0.8b, v1.8h, #1",
            "uqshrn v0.4h, v1.4s, #1", "sqrshrn v0.2s, v1.2d, #1", "uqrshrn2 v0.16b, v1.8h, #1",
            "sqshrun v0.8b, v1.8h, #1", "sqrshrun v0.4h, v1.4s, #1", "scvtf v0.8h, v1.8h, #1",
            "fcvtzu v0.4h, v1.4h, #1", "srshr d0, d1, #1", "sqshl d0, d1, #1", "sqshrn b0, h1, #1",
            "uqrshrn s0, d1, #1", "scvtf h0, h1, #1"]:
    refused(asm)
refused_flip("sshr v0.2d, v1.2d, #1", Q, "sshr .1d: 64-bit elements need Q")
refused_flip("scvtf v0.2d, v1.2d, #1", Q, "scvtf .1d: double lanes need Q")
refused_flip("sshr d0, d1, #1", 1 << 22, "scalar sshr only has 64-bit elements")

# ---- Multiply by element -----------------------------------------------------------------
def elem(asm, op, es, index, rm, q, scalar=False):
    case(asm, text("Elem", ("rd", 13), ("rn", 14), ("rm", rm), ("index", index), ("op", op), ("esize", es),
                   ("q", q), ("scalar", scalar)))


elem("mul v13.8h, v14.8h, v15.h[7]", "Mul", 2, 7, 15, True)
elem("mul v13.4s, v14.4s, v31.s[3]", "Mul", 4, 3, 31, True)
elem("mla v13.4h, v14.4h, v2.h[1]", "Mla", 2, 1, 2, False)
elem("mls v13.2s, v14.2s, v20.s[2]", "Mls", 4, 2, 20, False)
elem("smull v13.4s, v14.4h, v2.h[7]", "SMull", 2, 7, 2, False)
elem("smull2 v13.2d, v14.4s, v2.s[1]", "SMull", 4, 1, 2, True)
elem("umull v13.2d, v14.2s, v17.s[0]", "UMull", 4, 0, 17, False)
elem("umull2 v13.4s, v14.8h, v9.h[4]", "UMull", 2, 4, 9, True)
elem("smlal v13.4s, v14.4h, v2.h[2]", "SMlal", 2, 2, 2, False)
elem("smlal2 v13.2d, v14.4s, v30.s[3]", "SMlal", 4, 3, 30, True)
elem("umlal v13.2d, v14.2s, v2.s[1]", "UMlal", 4, 1, 2, False)
elem("umlal2 v13.4s, v14.8h, v2.h[6]", "UMlal", 2, 6, 2, True)
elem("fmla v13.2d, v14.2d, v2.d[1]", "FMla", 8, 1, 2, True)
elem("fmla v13.4s, v14.4s, v31.s[3]", "FMla", 4, 3, 31, True)
elem("fmls v13.2s, v14.2s, v18.s[1]", "FMls", 4, 1, 18, False)
elem("fmul v13.4s, v14.4s, v2.s[2]", "FMul", 4, 2, 2, True)
elem("fmulx v13.2d, v14.2d, v20.d[0]", "FMulX", 8, 0, 20, True)
elem("fmla s13, s14, v2.s[3]", "FMla", 4, 3, 2, False, True)
elem("fmls d13, d14, v19.d[1]", "FMls", 8, 1, 19, False, True)
elem("fmul s13, s14, v31.s[0]", "FMul", 4, 0, 31, False, True)
elem("fmulx d13, d14, v2.d[1]", "FMulX", 8, 1, 2, False, True)
for asm in ["smlsl v0.4s, v1.4h, v2.h[1]", "umlsl2 v0.2d, v1.4s, v2.s[1]", "sqdmlal v0.4s, v1.4h, v2.h[1]",
            "sqdmlsl v0.2d, v1.2s, v2.s[1]", "sqdmull v0.4s, v1.4h, v2.h[1]", "sqdmulh v0.8h, v1.8h, v2.h[1]",
            "sqrdmulh v0.4s, v1.4s, v2.s[1]", "sqrdmlah v0.4s, v1.4s, v2.s[1]", "sqrdmlsh v0.8h, v1.8h, v2.h[1]",
            "sdot v0.2s, v1.8b, v2.4b[0]", "udot v0.4s, v1.16b, v2.4b[3]", "fcmla v0.4s, v1.4s, v2.s[0], #90",
            "fmlal v0.2s, v1.2h, v2.h[0]", "bfdot v0.2s, v1.4h, v2.2h[0]", "fmla v0.8h, v1.8h, v2.h[0]",
            "fmul v0.4h, v1.4h, v2.h[3]", "sqdmulh s0, s1, v2.s[0]", "sqdmull d0, s1, v2.s[1]",
            "fmla h0, h1, v2.h[0]", "sqrdmlah h0, h1, v2.h[1]"]:
    refused(asm)
refused_flip("fmla v0.2d, v1.2d, v2.d[1]", Q, "fmla .1d by element needs Q")
refused_flip("fmla v0.2d, v1.2d, v2.d[1]", 1 << 21, "double by element needs L clear")

# ---- Copy, EXT, TBL, permutes ------------------------------------------------------------
def rec(name, *fields):
    return text(name, *fields)


for a, lane, es, q in [("4s", "s[3]", 4, True), ("8b", "b[15]", 1, False), ("2d", "d[1]", 8, True),
                       ("4h", "h[5]", 2, False)]:
    idx = int(lane[2:-1])
    case(f"dup v1.{a}, v2.{lane}", rec("DupElem", ("rd", 1), ("rn", 2), ("esize", es), ("index", idx), ("q", q)))
for a, reg, es, q, rn in [("8h", "w3", 2, True, 3), ("2d", "x5", 8, True, 5), ("8b", "wzr", 1, False, 31),
                          ("2s", "w30", 4, False, 30)]:
    case(f"dup v1.{a}, {reg}", rec("DupGen", ("rd", 1), ("rn", rn), ("esize", es), ("q", q)))
for lane, reg, es, idx, rn in [("s[3]", "w1", 4, 3, 1), ("d[1]", "x1", 8, 1, 1), ("b[9]", "w2", 1, 9, 2),
                               ("h[0]", "wzr", 2, 0, 31)]:
    case(f"ins v0.{lane}, {reg}", rec("InsGen", ("rd", 0), ("rn", rn), ("esize", es), ("index", idx)))
for dst, src, es in [("s[3]", "s[2]", 4), ("b[15]", "b[0]", 1), ("d[0]", "d[1]", 8), ("h[7]", "h[3]", 2)]:
    case(f"ins v0.{dst}, v1.{src}", rec("InsElem", ("rd", 0), ("rn", 1), ("esize", es),
                                        ("dst", int(dst[2:-1])), ("src", int(src[2:-1]))))
for mn, reg, lane, es, signed, is64 in [("umov", "x0", "d[1]", 8, False, True), ("umov", "w0", "s[2]", 4, False, False),
                                        ("umov", "w0", "b[15]", 1, False, False), ("umov", "w3", "h[7]", 2, False, False),
                                        ("smov", "x0", "s[1]", 4, True, True), ("smov", "w0", "b[3]", 1, True, False),
                                        ("smov", "x0", "h[7]", 2, True, True), ("smov", "x0", "b[0]", 1, True, True),
                                        ("smov", "w0", "h[2]", 2, True, False)]:
    rd = int(reg[1:])
    case(f"{mn} {reg}, v1.{lane}", rec("ToGp", ("rd", rd), ("rn", 1), ("esize", es), ("index", int(lane[2:-1])),
                                       ("signed", signed), ("is64", is64)))
for r, lane, es in [("b", "b[15]", 1), ("h", "h[7]", 2), ("s", "s[3]", 4), ("d", "d[1]", 8)]:
    case(f"dup {r}3, v4.{lane}", rec("DupScalar", ("rd", 3), ("rn", 4), ("esize", es), ("index", int(lane[2:-1]))))
refused_flip("smov x0, v1.s[0]", Q, "smov into w of a 32-bit lane does not exist")
refused_flip("umov x0, v1.d[1]", Q, "umov of a 64-bit lane needs the x form")
refused_flip("umov w0, v1.s[1]", Q, "umov w with Q set is unallocated")
refused_flip("dup v0.2d, v1.d[1]", Q, "dup .1d needs Q")
refused_flip("dup v0.2d, x1", Q, "dup .1d from general needs Q")
refused_flip("ins v0.s[1], w1", Q, "ins general needs Q")
refused_flip("ins v0.s[1], v1.s[0]", Q, "ins element needs Q")
refused_flip("dup v0.4s, v1.s[2]", 0b00100 << 16, "imm5 x0000 is reserved")

case("ext v0.16b, v1.16b, v2.16b, #15", rec("Ext", ("rd", 0), ("rn", 1), ("rm", 2), ("pos", 15), ("q", True)))
case("ext v0.8b, v1.8b, v31.8b, #7", rec("Ext", ("rd", 0), ("rn", 1), ("rm", 31), ("pos", 7), ("q", False)))
refused_flip("ext v0.8b, v1.8b, v2.8b, #7", 1 << 14, "ext of 8 bytes with position 15")
case("tbl v0.16b, {v1.16b}, v2.16b", rec("Tbl", ("rd", 0), ("rn", 1), ("rm", 2), ("len", 1), ("tbx", False), ("q", True)))
case("tbx v0.8b, {v30.16b, v31.16b, v0.16b, v1.16b}, v2.8b",
     rec("Tbl", ("rd", 0), ("rn", 30), ("rm", 2), ("len", 4), ("tbx", True), ("q", False)))
case("tbl v7.8b, {v1.16b, v2.16b}, v3.8b", rec("Tbl", ("rd", 7), ("rn", 1), ("rm", 3), ("len", 2), ("tbx", False), ("q", False)))
case("tbx v7.16b, {v1.16b, v2.16b, v3.16b}, v4.16b",
     rec("Tbl", ("rd", 7), ("rn", 1), ("rm", 4), ("len", 3), ("tbx", True), ("q", True)))
for mn, a, op in [("uzp1", "4s", "Uzp1"), ("uzp2", "8b", "Uzp2"), ("trn1", "8h", "Trn1"), ("trn2", "2d", "Trn2"),
                  ("zip1", "16b", "Zip1"), ("zip2", "2s", "Zip2")]:
    es, q = arr(a)
    case(f"{mn} v8.{a}, v9.{a}, v10.{a}", rec("Perm", ("rd", 8), ("rn", 9), ("rm", 10), ("op", op), ("esize", es), ("q", q)))
refused_flip("zip1 v0.2d, v1.2d, v2.2d", Q, "zip1 .1d needs Q")

# ---- Modified immediate ------------------------------------------------------------------
def imm(asm, value, kind, q, rd=0):
    case(asm, rec("Imm", ("rd", rd), ("imm", value), ("kind", kind), ("q", q)))


M64 = (1 << 64) - 1
imm("movi v0.2d, #0xff00ff0000ff00ff", 0xFF00FF0000FF00FF, "Mov", True)
imm("movi d1, #0x00000000000000ff", 0xFF, "Mov", False, rd=1)
imm("movi v0.16b, #1", 0x0101010101010101, "Mov", True)
imm("movi v2.8b, #0xab", 0xABABABABABABABAB, "Mov", False, rd=2)
imm("movi v0.4s, #0xab, lsl #24", 0xAB000000AB000000, "Mov", True)
imm("movi v0.2s, #0x12, msl #16", 0x0012FFFF0012FFFF, "Mov", False)
imm("movi v0.8h, #0x34, lsl #8", 0x3400340034003400, "Mov", True)
imm("movi v0.4h, #0x34", 0x0034003400340034, "Mov", False)
imm("mvni v0.4h, #0x01", 0xFFFEFFFEFFFEFFFE, "Mov", False)
imm("mvni v0.4s, #0x12, msl #8", M64 ^ 0x000012FF000012FF, "Mov", True)
imm("mvni v0.2s, #0x80, lsl #16", M64 ^ 0x0080000000800000, "Mov", False)
imm("mvni v0.8h, #0xff, lsl #8", M64 ^ 0xFF00FF00FF00FF00, "Mov", True)
imm("orr v0.4s, #0x12, lsl #8", 0x0000120000001200, "Orr", True)
imm("orr v31.4h, #0x7f", 0x007F007F007F007F, "Orr", False, rd=31)
imm("bic v0.8h, #0x80", 0x0080008000800080, "Bic", True)
imm("bic v0.2s, #0xff, lsl #16", 0x00FF000000FF0000, "Bic", False)
imm("fmov v0.4s, #1.0", 0x3F8000003F800000, "Mov", True)
imm("fmov v0.2s, #31.0", 0x41F8000041F80000, "Mov", False)
imm("fmov v0.2d, #-0.5", 0xBFE0000000000000, "Mov", True)
imm("fmov v0.2d, #0.125", 0x3FC0000000000000, "Mov", True)
imm("movi v0.16b, #0", 0, "Mov", True)
refused("fmov v0.4h, #1.0")
refused("fmov v0.8h, #-2.0")
refused_flip("fmov v0.2d, #1.0", Q, "fmov double immediate needs Q")

# ---- Structure loads and stores ----------------------------------------------------------
def mem(asm, q, load, shape, post, post_value, rt, rn, regs, selem, esize):
    case(asm, text("SimdMem", ("q", q), ("load", load), ("shape", shape), ("post", post),
                   ("post_value", post_value), ("rt", rt), ("rn", rn), ("regs", regs), ("selem", selem),
                   ("esize", esize)))


mem("ld1 {v0.16b, v1.16b, v2.16b, v3.16b}, [x1], #64", True, True, "Multi", 1, 64, 0, 1, 4, 1, 1)
mem("st1 {v5.2d}, [sp]", True, False, "Multi", 0, 0, 5, 31, 1, 1, 8)
mem("ld1 {v4.1d}, [x2]", False, True, "Multi", 0, 0, 4, 2, 1, 1, 8)
mem("ld1 {v1.8b, v2.8b}, [x3], x4", False, True, "Multi", 2, 4, 1, 3, 2, 1, 1)
mem("st1 {v1.4h, v2.4h, v3.4h}, [x3], #24", False, False, "Multi", 1, 24, 1, 3, 3, 1, 2)
mem("ld2 {v30.4s, v31.4s}, [x0]", True, True, "Multi", 0, 0, 30, 0, 2, 2, 4)
mem("st3 {v7.8h, v8.8h, v9.8h}, [x9], #48", True, False, "Multi", 1, 48, 7, 9, 3, 3, 2)
mem("ld4 {v0.4s, v1.4s, v2.4s, v3.4s}, [x1]", True, True, "Multi", 0, 0, 0, 1, 4, 4, 4)
mem("st4 {v0.8b, v1.8b, v2.8b, v3.8b}, [x1], #32", False, False, "Multi", 1, 32, 0, 1, 4, 4, 1)
mem("ld3 {v10.2d, v11.2d, v12.2d}, [x28], x30", True, True, "Multi", 2, 30, 10, 28, 3, 3, 8)
mem("ld4 {v0.s, v1.s, v2.s, v3.s}[1], [x1]", False, True, "Lane(1)", 0, 0, 0, 1, 4, 4, 4)
mem("ld1 {v2.b}[15], [x3]", True, True, "Lane(15)", 0, 0, 2, 3, 1, 1, 1)
mem("st1 {v2.b}[6], [x3], #1", False, False, "Lane(6)", 1, 1, 2, 3, 1, 1, 1)
mem("st1 {v2.h}[5], [x3], #2", True, False, "Lane(5)", 1, 2, 2, 3, 1, 1, 2)
mem("ld1 {v2.h}[2], [x3]", False, True, "Lane(2)", 0, 0, 2, 3, 1, 1, 2)
mem("ld2 {v2.d, v3.d}[1], [x3], x7", True, True, "Lane(1)", 2, 7, 2, 3, 2, 2, 8)
mem("st3 {v2.s, v3.s, v4.s}[2], [sp], #12", True, False, "Lane(2)", 1, 12, 2, 31, 3, 3, 4)
mem("st2 {v2.s, v3.s}[0], [x5]", False, False, "Lane(0)", 0, 0, 2, 5, 2, 2, 4)
mem("ld1r {v0.4s}, [x1], x5", True, True, "Replicate", 2, 5, 0, 1, 1, 1, 4)
mem("ld4r {v0.8b, v1.8b, v2.8b, v3.8b}, [x1], #4", False, True, "Replicate", 1, 4, 0, 1, 4, 4, 1)
mem("ld3r {v0.1d, v1.1d, v2.1d}, [x1], #24", False, True, "Replicate", 1, 24, 0, 1, 3, 3, 8)
mem("ld2r {v0.8h, v1.8h}, [x1]", True, True, "Replicate", 0, 0, 0, 1, 2, 2, 2)
refused_flip("ld2 {v0.2d, v1.2d}, [x1]", Q, "ld2 .1d is reserved")
refused_flip("st4 {v0.2d, v1.2d, v2.2d, v3.2d}, [x1], #64", Q, "st4 .1d is reserved")
refused_flip("ld1r {v0.4s}, [x1]", 1 << 22, "replicate stores do not exist")
refused_flip("ld1r {v0.4s}, [x1]", 1 << 12, "replicate with S set is unallocated")
refused_flip("ld1 {v0.h}[0], [x1]", 1 << 10, "halfword lane with size bit 0 set")
refused_flip("ld1 {v0.s}[0], [x1]", 0b10 << 10, "word lane with size 10")
refused_flip("ld1 {v0.d}[0], [x1]", 1 << 12, "doubleword lane with S set")
refused_flip("ld1 {v0.16b}, [x1]", 0b1011 << 12, "multiple-structure opcode 1011")

# ---- Not AdvSIMD data processing at all ---------------------------------------------------
for asm in ["fadd s0, s1, s2", "fmov s0, w1", "ldr q0, [x1]", "add x0, x1, x2", "nop", "fcvtzs w0, s1",
            "sha1c q0, s1, v2.4s", "eor3 v0.16b, v1.16b, v2.16b, v3.16b"]:
    refused(asm)


def assemble(asm):
    out = subprocess.run(["llvm-mc-14", "-triple=aarch64", f"-mattr={ATTRS}", "-show-encoding"],
                         input=asm + "\n", capture_output=True, text=True)
    m = re.search(r"encoding: \[0x(..),0x(..),0x(..),0x(..)\]", out.stdout)
    if out.returncode != 0 or not m:
        sys.exit(f"llvm-mc-14 cannot assemble {asm!r}: {out.stderr.strip()}")
    return int("".join(reversed(m.groups())), 16)


def disassembles(word):
    data = " ".join(f"0x{(word >> (8 * i)) & 0xFF:02x}" for i in range(4))
    out = subprocess.run(["llvm-mc-14", "-triple=aarch64", f"-mattr={ATTRS}", "--disassemble"],
                         input=data + "\n", capture_output=True, text=True)
    return "invalid instruction encoding" not in out.stderr


def main():
    root = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    path = sys.argv[1] if len(sys.argv) > 1 else os.path.join(root, "libs/qv-lift/tests/data/simd_corpus.tsv")
    seen = set()
    lines = ["# word\texpected\tsource (generated by tests/tools/gen_simd_corpus.py)"]
    for asm, expected, flip, note in cases:
        word = assemble(asm) ^ flip
        if flip and disassembles(word):
            sys.exit(f"{word:08x} ({asm} with {flip:#x} flipped) is a valid encoding, not a reserved one")
        if word in seen:
            continue
        seen.add(word)
        source = f"{asm} with bits {flip:#x} flipped: {note}" if flip else asm
        lines.append(f"{word:08x}\t{expected}\t{source}")
    with open(path, "w") as f:
        f.write("\n".join(lines) + "\n")
    print(f"{len(lines) - 1} words written to {path}")


if __name__ == "__main__":
    main()
