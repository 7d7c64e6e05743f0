#!/usr/bin/env python3
"""Checks the data link's CRC-16 against binascii.crc_hqx (CRC-16/XMODEM) on
seeded random buffers of many lengths. Argument: the DataLink_crc_tool binary."""
import binascii
import random
import subprocess
import sys


def main():
    tool = sys.argv[1]
    rng = random.Random(20240611)
    bufs = [b"123456789", b"", b"\x00", b"\xff" * 1004]
    for _ in range(3000):
        n = rng.choice([rng.randrange(0, 32), rng.randrange(0, 1005)])
        bufs.append(bytes(rng.randrange(256) for _ in range(n)))
    text = "".join(b.hex() + "\n" for b in bufs)
    out = subprocess.run([tool], input=text, capture_output=True, text=True, check=True).stdout.split("\n")
    bad = 0
    for b, line in zip(bufs, out):
        want = binascii.crc_hqx(b, 0)
        t, s, sealed = line.split()
        if int(t, 16) != want or int(s, 16) != want or sealed == "0":
            bad += 1
            print("mismatch len=%d want=%04x got %s" % (len(b), want, line))
    assert int(out[0].split()[0], 16) == 0x31C3
    if bad:
        sys.exit(1)
    print("%d buffers agree" % len(bufs))


if __name__ == "__main__":
    main()
