#!/usr/bin/env python3
"""Prints every VkResult of the Vulkan registry as "value<TAB>expected text":
the registry's comment for the core codes -13 to 5 (without a closing
cross-reference), else the name without "VK_"."""
import re
import sys
import xml.etree.ElementTree as ET

root = ET.parse(sys.argv[1] if len(sys.argv) > 1 else "/usr/share/vulkan/registry/vk.xml").getroot()
results = {}


def add(value, name, comment):
    if value in results:
        return
    if -13 <= value <= 5:
        # A failure text has no use for the registry's cross-references.
        results[value] = re.sub(r"\. See <<[^>]*>>$", "", comment)
    else:
        results[value] = name[3:] if name.startswith("VK_") else name


for enums in root.findall("enums"):
    if enums.get("name") == "VkResult":
        for e in enums.findall("enum"):
            if e.get("alias") is None:
                add(int(e.get("value")), e.get("name"), e.get("comment"))

# Extension and feature codes: value, or 1e9 + (extension - 1) * 1000 + offset, signed by dir.
for parent in list(root.iter("extension")) + list(root.iter("feature")):
    number = parent.get("number")
    for require in parent.findall("require"):
        for e in require.findall("enum"):
            if e.get("extends") != "VkResult" or e.get("alias") is not None:
                continue
            if e.get("value") is not None:
                value = int(e.get("value"))
            else:
                ext = int(e.get("extnumber") or number)
                value = 1000000000 + (ext - 1) * 1000 + int(e.get("offset"))
                if e.get("dir") == "-":
                    value = -value
            add(value, e.get("name"), e.get("comment"))

for value in sorted(results):
    print(f"{value}\t{results[value]}")
