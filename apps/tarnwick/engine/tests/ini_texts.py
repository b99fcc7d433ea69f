#!/usr/bin/env python3
"""Random ini texts in the dialect both readers share, with what configparser
reads from each: a JSON list of {"text": ..., "values": {"section.key": value}}.

configparser runs with "=" as the only delimiter, no interpolation, strict off
and ASCII-lower-cased keys. The texts stay clear of what the dialects read
differently (indented lines, keys before a header, lines without "=", section
names in other cases or with blanks, ":"), which the C++ test checks against
the launcher's own rules instead."""
import configparser
import json
import random
import sys

rng = random.Random(int(sys.argv[1]) if len(sys.argv) > 1 else 20261216)
count = int(sys.argv[2]) if len(sys.argv) > 2 else 500

SECTIONS = ["display", "audio", "upscale", "fs", "engine", "x1", "meta.sub", "a_b"]
KEY_CHARS = "abcdefgXYZ_.0123456789-"
VALUE_CHARS = "abc XYZ019.,;#:%[]/\\\"'\u00e9\u00d7=-"


def key():
    return "".join(rng.choice(KEY_CHARS) for _ in range(rng.randint(1, 8)))


def value():
    v = "".join(rng.choice(VALUE_CHARS) for _ in range(rng.randint(0, 12)))
    return v


def text():
    lines = []
    for _ in range(rng.randint(1, 4)):
        lines.append("[%s]" % rng.choice(SECTIONS))
        for _ in range(rng.randint(0, 6)):
            kind = rng.random()
            if kind < 0.1:
                lines.append(rng.choice(["#", ";"]) + value())
            elif kind < 0.2:
                lines.append("")
            else:
                sep = rng.choice(["=", " = ", "= ", " =", "\t=\t"])
                lines.append(key() + sep + value().strip() + rng.choice(["", " ", "\t"]))
    end = rng.choice(["\n", "\r\n"])
    body = end.join(lines)
    if rng.random() < 0.7:
        body += end
    if rng.random() < 0.1:
        body = "\ufeff" + body
    return body


def read(t):
    parser = configparser.ConfigParser(delimiters=("=",), interpolation=None, strict=False,
                                       default_section="\x00none")
    parser.optionxform = lambda k: "".join(c.lower() if "A" <= c <= "Z" else c for c in k)
    parser.read_string(t[1:] if t.startswith("\ufeff") else t)
    out = {}
    for s in parser.sections():
        for k, v in parser.items(s):
            out["%s.%s" % (s, k)] = v
    return out


cases = []
while len(cases) < count:
    t = text()
    try:
        cases.append({"text": t, "values": read(t)})
    except configparser.Error:
        continue  # a text configparser refuses (an empty key) is no comparison
json.dump(cases, sys.stdout, ensure_ascii=False)
