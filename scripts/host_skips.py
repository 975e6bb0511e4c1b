#!/usr/bin/env python3
"""Counts what a test run did not prove for want of a host feature.

Reads the JUnit files ctest wrote (--output-junit) and counts the tests whose output holds a
"[host-skip]" line: skipped whole (GTEST_SKIP, or a program whose instruction sets the host lacks)
or run in part (a case of a table left out). Prints one summary line per build tree, then each
missing feature with its count, so that a green run on a host without AVX-512 (or without the
AArch64 tools) says what it did not run.

usage: host_skips.py <junit.xml> [<junit.xml> ...]
"""
import re
import sys
import xml.etree.ElementTree as ET

MARK = "[host-skip]"
FEATURE = re.compile(r"\[host-skip\] this host lacks (.+?)(?::| not run|$)")


def scan(path):
    whole, part, features = 0, 0, {}
    root = ET.parse(path).getroot()
    for case in root.iter("testcase"):
        text = "".join(node.text or "" for node in case.iter() if node.tag in ("system-out", "system-err", "skipped"))
        text += "".join(node.get("message", "") for node in case.iter("skipped"))
        if MARK not in text:
            continue
        skipped = case.get("status") == "skipped" or case.find("skipped") is not None
        if skipped:
            whole += 1
        else:
            part += 1
        for feature in set(FEATURE.findall(text)) or {"an instruction set or tool"}:
            features[feature] = features.get(feature, 0) + 1
    return whole, part, features


def main(paths):
    total = 0
    for path in paths:
        try:
            whole, part, features = scan(path)
        except (OSError, ET.ParseError) as err:
            print(f"host skips: cannot read {path}: {err}")
            continue
        total += whole + part
        print(f"host skips in {path}: {whole} tests skipped, {part} tests run in part, for want of a host feature")
        for feature, count in sorted(features.items()):
            print(f"  {feature}: {count} tests")
    if total == 0:
        print("host skips: none; every test ran in full on this host")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
