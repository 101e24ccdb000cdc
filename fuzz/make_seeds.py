#!/usr/bin/env python3
"""Writes the seed corpora of the fuzz targets into fuzz/corpus/ (run it
again after changing an input format in harness.h)."""
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))
NONE = 0xFFFFFFFF


def sector(typ, number, index, nxt, payload=b""):
    s = bytes([typ, 0xFF, 0xFF, 0xFF]) + struct.pack("<III", number, index, nxt)
    return (s + payload).ljust(512, b"\xff")


def entry(number, start, length, typ, name):
    return struct.pack("<IIIBB", number, start, length, typ, 0) + name.encode().ljust(18, b"\0")[:17] + b"\0"


def dir_sector(number, index, nxt, entries):
    return sector(2, number, index, nxt, b"".join(entries))


def volume(sectors_after_root=(), taken=1):
    info = struct.pack("<10I", 0, 1, 18, 65536, 512, 65535, 0, 0, 0, 0)
    img = sector(0, 0, 0, NONE, info)
    ffn = bytearray(b"\xff" * 496)
    for n in range(taken):
        ffn[n // 8] &= ~(1 << (n % 8)) & 0xFF
    img += sector(1, 0, 0, 2, bytes(ffn))
    for k in range(1, 17):
        img += sector(1, 0, k, k + 2 if k < 16 else NONE)
    return img


def with_sectors(img, sectors):
    img = bytearray(img)
    for n, s in sectors.items():
        if len(img) < (n + 1) * 512:
            img += b"\xff" * ((n + 1) * 512 - len(img))
        img[n * 512:(n + 1) * 512] = s
    return bytes(img)


def text(n):
    return bytes((ord("a") + i % 26) if i % 61 != 60 else 10 for i in range(n))


def check_seeds():
    fresh = with_sectors(volume(), {18: dir_sector(0, 0, NONE, [])})
    data = text(700)
    tree = {
        18: dir_sector(0, 0, NONE, [entry(1, 19, 0, 2, "docs"), entry(2, 20, 700, 3, "a")]),
        19: dir_sector(1, 0, NONE, [entry(NONE, 18, 0, 2, ".."), entry(3, 22, 10, 3, "inner")]),
        20: sector(3, 2, 0, 21, data[:496]),
        21: sector(3, 2, 1, NONE, data[496:]),
        22: sector(3, 3, 0, NONE, b"0123456789"),
    }
    good = with_sectors(volume(taken=4), tree)
    looped = dict(tree)
    looped[21] = sector(3, 2, 1, 20, data[496:])
    looped[18] = dir_sector(0, 0, 18, [entry(1, 19, 0, 2, "docs"), entry(2, 20, 5000, 3, "a")])
    damaged = dict(tree)
    damaged[30] = sector(3, 9, 0, NONE, b"orphan")
    damaged[19] = dir_sector(1, 0, 40, [entry(NONE, 18, 0, 2, ".."), entry(3, 22, 10, 3, "inner")])
    return {
        "fresh": fresh,
        "tree": good,
        "loops": with_sectors(volume(taken=4), looped),
        "orphan_and_dangling_link": with_sectors(volume(taken=4), damaged),
    }


def patch(n, data):
    return struct.pack("<HH", n, len(data)) + data


def console_seeds():
    f_entry = dir_sector(0, 0, NONE, [entry(1, 19, 600, 3, "f")])
    payload = text(600)
    crafted = bytes([3]) + patch(18, f_entry) + patch(19, sector(3, 1, 0, 20, payload[:496])) + \
        patch(20, sector(3, 1, 1, NONE, payload[496:]))
    loop = bytes([1]) + patch(18, sector(2, 0, 0, 18)[:16])
    return {
        "dirs_and_import": b"\0" + b"mdocs\ncdocs\nihost.txt\nf1\nd lf1\nc..\nd\0\x48 +-j20\ng\x1b",
        "crafted_file": crafted + b"ef\nout\niout\ng\nlg\nkf\nd\x1b",
        "looping_root": loop + b"dmx\nd cx\nihost.txt\ny\n\x1b",
        "long_lines": b"\0m" + b"n" * 100 + b"\n" + b"i" + b"p" * 90 + b"\b" * 5 + b"\n" + b"k\x1bd",
    }


def write(kind, seeds):
    d = os.path.join(HERE, "corpus", kind)
    os.makedirs(d, exist_ok=True)
    for name, data in seeds.items():
        with open(os.path.join(d, name), "wb") as f:
            f.write(data)


write("check", check_seeds())
write("console", console_seeds())
