"""Reads a kernel blob written by another process with Python alone: the header fields, every
record up to the last byte, and the payload hash recomputed as FNV-1a-64.

Usage: kernel_blob_parse.py <test_kernel_blobs program>
"""
import os
import struct
import subprocess
import sys
import tempfile

FNV_OFFSET = 0xCBF29CE484222325
FNV_PRIME = 0x100000001B3


def fnv1a64(data):
    h = FNV_OFFSET
    for b in data:
        h = ((h ^ b) * FNV_PRIME) & 0xFFFFFFFFFFFFFFFF
    return h


def parse(blob):
    assert len(blob) >= 72, "shorter than the header"
    (magic, version, kind, ir, segments, forward, reverse, tape_fp, payload_hash, compat, zero,
     table_fp) = struct.unpack_from("<4sIIIQQQQQIIQ", blob, 0)
    assert magic == b"NGBL", magic
    assert version == 3, version
    assert kind in (65537, 65538, 65539), kind
    assert ir == 20, ir
    assert compat == 1, compat
    assert payload_hash == fnv1a64(blob[72:]), "payload hash"
    assert tape_fp != 0 and table_fp != 0
    at = 72
    expected_tag = {65537: 1, 65538: 0, 65539: 19}[kind]
    last = -1
    for i in range(forward + reverse):
        segment, tag, needs, pad, reserved, win64 = struct.unpack_from("<QBBHII", blob, at)
        name = blob[at + 20:at + 84].split(b"\0")[0].decode()
        (length,) = struct.unpack_from("<Q", blob, at + 84)
        at += 92 + length
        if i == forward:
            last = -1
        assert segment > last and segment < segments, (i, segment)
        last = segment
        assert tag == expected_tag and pad == 0 and reserved == 0 and 0 < win64 < length, (i, tag, win64)
        prefix = "vexang_seg_" if i < forward else "vexang_rev_seg_"
        assert name == prefix + str(segment), name
        if i >= forward:
            (count,) = struct.unpack_from("<Q", blob, at)
            at += 8 + 8 * count
        assert at <= len(blob), "record past the end"
    assert at == len(blob), "bytes after the last record"
    return kind, segments, forward, reverse


def main():
    program = sys.argv[1]
    with tempfile.TemporaryDirectory() as d:
        path = os.path.join(d, "blob")
        env = dict(os.environ, VEXA_TEST_CHILD="1", VEXA_BLOB_ROLE="write", VEXA_BLOB_PATH=path)
        env.pop("VEXANG_DIVLESS", None)
        run = subprocess.run([program, "--gtest_filter=KernelBlobChild.Role"], env=env,
                             capture_output=True, text=True)
        assert run.returncode == 0, run.stdout + run.stderr
        if "rc=0" not in run.stdout.splitlines():
            print("no blob written (host without AVX2?):", run.stdout)
            return 0
        with open(path, "rb") as f:
            blob = f.read()
    kind, segments, forward, reverse = parse(blob)
    assert (kind, segments, forward, reverse) == (65537, 3, 3, 3), (kind, segments, forward, reverse)
    print("blob of %d bytes: kind %d, %d forward and %d reverse records" % (len(blob), kind, forward, reverse))
    return 0


if __name__ == "__main__":
    sys.exit(main())
