#!/usr/bin/env python3
"""Attacks zemtool view and zemtool diff with damaged and odd images and
checks every answer against the other commands.

Run: tools/adversary/view_diff.py BUILD_DIR [--cases N] [--seed S] [-j 3]
     [--big] [--keep DIR]
(BUILD_DIR holds a built zemtool, best the ASan+UBSan one: build-asan;
exit 0 when every case holds, 1 when one fails, each failure with its
case's seed, damage and the command on stdout).

Each case takes a small image made by zemtool's own commands (a tree, a
deep tree, names of every byte value, thousands of files), damages it from
its seed (header fields, links into loops and into other chains, links to
themselves and past the end, wrong indexes, directory entries pointing
anywhere, names copied into other slots, the descriptor and the FFN table,
a store cut to no whole sector, an empty file) and maybe puts it in a
window of a larger file. Then, each run under a time-out:
  - no run crashes, hangs or says anything from a sanitizer;
  - view exits 0 where check can check, else with map's status;
  - the page's JSON parses, each per-sector array has one entry per sector
    of the window, its findings are check --json's document, each chain is
    chain --json's where chain finds the path;
  - the page's script runs under tests/support/view_driver.js for every
    node and many sectors, and lights each node's own chain;
  - diff A A is 0 and says nothing; diff A B and diff B A mirror each other
    and exit 0/1 (2 where an image cannot be read); --json parses; view
    --against B marks what diff --json reports;
  - no command changes the image's bytes or its modification time;
  - view takes the shared lock: it runs beside a shared holder and fails as
    map fails beside an exclusive one.
"""

import argparse
import concurrent.futures
import fcntl
import json
import os
import random
import shutil
import struct
import subprocess
import sys
import tempfile

SECTOR = 512
NONE = 0xFFFFFFFF
HEADER = struct.Struct("<B3xIII")
ENTRY = struct.Struct("<IIIBB18s")
TIMEOUT = 120  # seconds a run may take under ASan before it counts as a hang
HERE = os.path.dirname(os.path.abspath(__file__))
DRIVER = os.path.join(HERE, "..", "..", "tests", "support", "view_driver.js")
ENV = dict(os.environ, LC_ALL="C", ASAN_OPTIONS="detect_leaks=1:abort_on_error=0",
           UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1")


class Failure(Exception):
    pass


def run(tool, cwd, args, timeout=TIMEOUT):
    """One zemtool run: (status, stdout bytes, stderr bytes); a hang, a
    signal or a sanitizer report is a failure."""
    cmd = [tool] + args
    try:
        p = subprocess.run(cmd, cwd=cwd, env=ENV, capture_output=True, timeout=timeout)
    except subprocess.TimeoutExpired:
        raise Failure("hang: %r" % (args,))
    if p.returncode < 0:
        raise Failure("signal %d: %r\n%s" % (-p.returncode, args, p.stderr.decode("utf-8", "replace")[-3000:]))
    for marker in (b"Sanitizer", b"runtime error:", b"LeakSanitizer"):
        if marker in p.stderr:
            raise Failure("sanitizer: %r\n%s" % (args, p.stderr.decode("utf-8", "replace")[-4000:]))
    return p.returncode, p.stdout, p.stderr


def ok(tool, cwd, args):
    status, out, err = run(tool, cwd, args)
    if status != 0:
        raise Failure("fixture step failed %r: %s" % (args, err.decode("utf-8", "replace")))
    return out


# ---------------------------------------------------------------- fixtures


def make_bases(tool, root, big):
    """The undamaged images, each made once by zemtool's own commands."""
    bases = {}
    host = os.path.join(root, "host")
    os.makedirs(host)
    rnd = random.Random(7)

    def blob(name, n):
        path = os.path.join(host, name)
        with open(path, "wb") as f:
            f.write(bytes(rnd.randrange(256) for _ in range(n)))
        return path

    # A small tree: files of 0, 10, 600 and 1200 bytes in three levels.
    d = os.path.join(root, "small.img")
    ok(tool, root, ["-f", d, "format", "--sectors", "96", "--files", "60"])
    ok(tool, root, ["-f", d, "mkdir", "-p", "/d/e"])
    for src, dst in ((blob("a", 1200), "/a"), (blob("x", 10), "/d/x"), (blob("y", 600), "/d/e/y"),
                     (blob("z", 0), "/z"), (blob("w", 3000), "/d/w")):
        ok(tool, root, ["-f", d, "put", src, dst])
    bases["small"] = d
    # Names of every byte value 1-255, 17 to a name, written into the
    # entries of files put under stand-in names.
    d = os.path.join(root, "names.img")
    ok(tool, root, ["-f", d, "format", "--sectors", "80", "--files", "40"])
    ok(tool, root, ["-f", d, "mkdir", "/n"])
    stand = []
    for k in range(15):
        name = "N%02d%s" % (k, "Q" * 14)
        stand.append(name)
        ok(tool, root, ["-f", d, "put", blob("n%d" % k, 40 + k), "/n/" + name])
    img = bytearray(open(d, "rb").read())
    values = list(range(1, 256))
    for k, name in enumerate(stand):
        at = img.find(name.encode())
        chunk = bytes(values[k * 17:(k + 1) * 17]) or b"\x01"
        img[at:at + 17] = chunk.ljust(17, b"\x00")[:17]
    open(d, "wb").write(bytes(img))
    bases["names"] = d
    # A deep tree: 30 directories one in the other, a file in each.
    d = os.path.join(root, "deep.img")
    ok(tool, root, ["-f", d, "format", "--sectors", "160", "--files", "100"])
    path = ""
    for k in range(30):
        path += "/l%d" % k
        ok(tool, root, ["-f", d, "mkdir", path])
    ok(tool, root, ["-f", d, "put", blob("deepf", 700), path + "/f"])
    bases["deep"] = d
    # Thousands of files in a few directories, built from a host tree.
    if big:
        tree = os.path.join(root, "many")
        for k in range(2400):
            sub = os.path.join(tree, "g%d" % (k % 4))
            os.makedirs(sub, exist_ok=True)
            with open(os.path.join(sub, "f%d" % k), "wb") as f:
                f.write(bytes([k & 255]) * (k % 700))
        d = os.path.join(root, "many.img")
        ok(tool, root, ["-f", d, "build", "--sectors", "6000", "--files", "3000", tree])
        bases["many"] = d
    return bases


# ---------------------------------------------------------------- damage


def header(img, s):
    return HEADER.unpack_from(img, s * SECTOR)


def set_field(img, s, field, value):
    # field: 0 type, 1 filler, 2 number, 3 index, 4 next
    at = s * SECTOR
    if field == 0:
        img[at] = value & 255
    elif field == 1:
        img[at + 1 + (value % 3)] = value & 255
    else:
        struct.pack_into("<I", img, at + 4 * (field - 1), value & NONE)


def used(img):
    n = len(img) // SECTOR
    return [s for s in range(n) if img[s * SECTOR] != 0xFF] or [0]


def of_type(img, t):
    return [s for s in range(len(img) // SECTOR) if img[s * SECTOR] == t]


def odd_value(rnd, n, s):
    return rnd.choice([0, 1, 2, n - 1, n, n + 1, n + 1000, s, s + 1, s - 1, 0x7FFFFFFF, 0xFFFFFFFE, NONE,
                       rnd.randrange(max(n, 1)), rnd.randrange(1 << 32)]) & NONE


def chain_of(img, start, limit=100000):
    n = len(img) // SECTOR
    out = []
    s = start
    seen = set()
    while 0 <= s < n and s not in seen and len(out) < limit and img[s * SECTOR] != 0xFF:
        seen.add(s)
        out.append(s)
        s = header(img, s)[3]
    return out


def entries(img):
    """(sector, slot) of every used directory slot."""
    out = []
    for s in of_type(img, 2):
        for k in range(15):
            at = s * SECTOR + 16 + 32 * k
            if img[at + 12] != 0xFF:
                out.append((s, k))
    return out


def damage(img, rnd, log):
    n = len(img) // SECTOR
    kind = rnd.choice(["header", "header", "loop", "cross", "self", "past", "index", "entry", "entry", "dupname",
                       "namebytes", "sysinfo", "ffn", "bytes", "erase", "consistent_cross"])
    s = rnd.choice(used(img))
    if kind == "header":
        field = rnd.randrange(5)
        value = rnd.choice([0, 1, 2, 3, 0xFF, rnd.randrange(256)]) if field <= 1 else odd_value(rnd, n, s)
        set_field(img, s, field, value)
        log.append("header %d field %d = %#x" % (s, field, value))
    elif kind in ("loop", "self", "past", "index", "cross"):
        ch = chain_of(img, s)
        if kind == "loop" and len(ch) > 1:
            k = rnd.randrange(1, len(ch))
            set_field(img, ch[k], 4, ch[rnd.randrange(k)])
            log.append("loop %d -> %d" % (ch[k], header(img, ch[k])[3]))
        elif kind == "self":
            set_field(img, s, 4, s)
            log.append("self %d" % s)
        elif kind == "past":
            set_field(img, s, 4, n + rnd.randrange(3))
            log.append("past %d" % s)
        elif kind == "index":
            set_field(img, s, 3, odd_value(rnd, n, s))
            log.append("index %d" % s)
        else:
            t = rnd.choice(used(img))
            set_field(img, s, 4, t)
            log.append("cross %d -> %d" % (s, t))
    elif kind == "consistent_cross":
        # A link into another chain whose target is renumbered to fit.
        files = of_type(img, 3) + of_type(img, 2)
        if len(files) > 1:
            a, b = rnd.sample(files, 2)
            ha = header(img, a)
            set_field(img, a, 4, b)
            set_field(img, b, 3, ha[2] + 1)
            set_field(img, b, 2, ha[1])
            img[b * SECTOR] = img[a * SECTOR]
            log.append("consistent cross %d -> %d" % (a, b))
    elif kind in ("entry", "dupname", "namebytes"):
        ents = entries(img)
        if not ents:
            return
        ds, k = rnd.choice(ents)
        at = ds * SECTOR + 16 + 32 * k
        if kind == "entry":
            field = rnd.randrange(6)
            offs = [0, 4, 8, 12, 13, 14][field]
            if field <= 2:
                v = odd_value(rnd, n, ds)
                if field == 1 and rnd.random() < 0.5:
                    v = rnd.choice([0, ds, header(img, 0)[0], rnd.choice(used(img))])
                struct.pack_into("<I", img, at + offs, v)
            elif field == 3:
                v = rnd.choice([0, 1, 2, 3, 4, 0xFE, rnd.randrange(256)])
                img[at + offs] = v
            else:
                v = rnd.randrange(256)
                img[at + offs + (rnd.randrange(18) if field == 5 else 0)] = v
            log.append("entry %d/%d field %d = %#x" % (ds, k, field, v))
        elif kind == "dupname":
            ds2, k2 = rnd.choice(of_type(img, 2) or [ds]), rnd.randrange(15)
            at2 = ds2 * SECTOR + 16 + 32 * k2
            img[at2:at2 + 32] = img[at:at + 32]
            if rnd.random() < 0.5:  # the same name, another chain
                struct.pack_into("<I", img, at2 + 4, rnd.choice(used(img)))
            log.append("dupname %d/%d -> %d/%d" % (ds, k, ds2, k2))
        else:
            name = bytes(rnd.randrange(256) for _ in range(18))
            if rnd.random() < 0.7:
                cut = rnd.randrange(1, 18)
                name = name[:cut].replace(b"\0", b"\x01") + b"\0" * (18 - cut)
            img[at + 14:at + 32] = name
            log.append("name %d/%d = %s" % (ds, k, name.hex()))
    elif kind == "sysinfo":
        field = rnd.randrange(10)
        v = odd_value(rnd, n, 0) if rnd.random() < 0.8 else rnd.randrange(1, 40)
        struct.pack_into("<I", img, 16 + 4 * field, v)
        log.append("sysinfo field %d = %#x" % (field, v))
    elif kind == "ffn":
        t = rnd.choice(of_type(img, 1) or [1])
        if rnd.random() < 0.5:
            set_field(img, t, rnd.randrange(5), odd_value(rnd, n, t))
        else:
            img[t * SECTOR + 16 + rnd.randrange(496)] = rnd.randrange(256)
        log.append("ffn %d" % t)
    elif kind == "bytes":
        for _ in range(rnd.randrange(1, 8)):
            img[s * SECTOR + rnd.randrange(32 if rnd.random() < 0.6 else SECTOR)] = rnd.randrange(256)
        log.append("bytes %d" % s)
    elif kind == "erase":
        img[s * SECTOR:(s + 1) * SECTOR] = b"\xff" * SECTOR
        log.append("erase %d" % s)


def damaged(base_bytes, rnd, log):
    img = bytearray(base_bytes)
    for _ in range(rnd.choice([0, 1, 1, 2, 3, 5])):
        damage(img, rnd, log)
    r = rnd.random()
    if r < 0.04:
        img = bytearray()
        log.append("empty file")
    elif r < 0.10:
        cut = rnd.randrange(1, SECTOR)
        img = img[:len(img) - cut] if rnd.random() < 0.5 else img + b"\xff" * cut
        log.append("length %d (not whole sectors)" % len(img))
    elif r < 0.14:
        img = img[:SECTOR * rnd.randrange(1, max(2, len(img) // SECTOR))]
        log.append("cut to %d sectors" % (len(img) // SECTOR))
    return img


def window(img, rnd, log, prefix_flag):
    """The image inside a larger file, and the options that find it."""
    if rnd.random() < 0.7:
        return img, []
    before = rnd.choice([SECTOR, 4096, 3 * SECTOR, 1000])
    after = rnd.choice([0, SECTOR, 777])
    held = b"\xa5" * before + bytes(img) + b"\x5a" * after
    opts = [prefix_flag[0], str(before)]
    r = rnd.random()
    if r < 0.4:
        opts += [prefix_flag[1], str(len(img))]
    elif r < 0.5:
        opts += [prefix_flag[1], str(len(img) + after + SECTOR)]  # past the end of the file
    elif r < 0.6:
        opts += [prefix_flag[1], str(max(1, len(img) - 100))]  # not whole sectors
    elif r < 0.65:
        opts = [prefix_flag[0], str(len(held) + SECTOR)]  # past the end
    log.append("window %r" % (opts,))
    return held, opts


# ---------------------------------------------------------------- checks


def node_path(n):
    return bytes.fromhex(n["path_hex"]) if "path_hex" in n else n["path"].encode()


def node_chain(nodes, i):
    """A node's chain: a file whose entry leads into an earlier file's
    chain names that file."""
    return nodes[nodes[i]["same_chain"]]["chain"] if "same_chain" in nodes[i] else nodes[i]["chain"]


def plain_path(p):
    """True when chain can be given the path: no part holds a separator or
    is '.', '..' or empty, no part longer than a name."""
    parts = p.split(b"/")[1:]
    return p == b"/" or all(x not in (b"", b".", b"..") and b"\\" not in x and len(x) <= 17 for x in parts)


def mirror(doc):
    swap = {"a": "b", "b": "a", "length_a": "length_b", "length_b": "length_a", "damaged_a": "damaged_b",
            "damaged_b": "damaged_a", "image_a": "image_b", "image_b": "image_a"}
    m = {}
    for k, v in doc.items():
        if k == "added":
            m["removed"] = v
        elif k == "removed":
            m["added"] = v
        elif k == "changed":
            m[k] = [{swap.get(a, a): b for a, b in c.items()} for c in v]
        elif k == "sectors":
            m[k] = [{swap.get(a, a): b for a, b in g.items()} for g in v]
        else:
            m[swap.get(k, k)] = v
    return m


def stamp(path):
    try:
        st = os.stat(path)
        return open(path, "rb").read(), st.st_mtime_ns
    except FileNotFoundError:
        return None


def check_view(tool, cwd, a_opts, name, stats, rnd):
    """view of one image against check, map, chain and the driver."""
    cs, cout, _ = run(tool, cwd, ["-f", name] + a_opts + ["check", "--json"])
    ms, _, _ = run(tool, cwd, ["-f", name] + a_opts + ["map"])
    vs, vout, verr = run(tool, cwd, ["-f", name] + a_opts + ["view", "-o", "page.html"])
    if cs in (0, 1) and vs != 0:
        raise Failure("view %d where check %d: %s" % (vs, cs, verr.decode("utf-8", "replace")))
    if vs != 0:
        if vs != ms and ms != 0:
            raise Failure("view %d where map %d" % (vs, ms))
        if vs not in (1, 2):
            raise Failure("view status %d" % vs)
        stats["view_refused"] += 1
        return None
    stats["views"] += 1
    page = open(os.path.join(cwd, "page.html"), "rb").read()
    try:
        text = page.decode("utf-8")
    except UnicodeDecodeError as e:
        raise Failure("page not UTF-8: %s" % e)
    opener = '<script type="application/json" id="zem-data">'
    at = text.index(opener) + len(opener)
    doc = json.loads(text[at:text.index("</script>", at)])
    n = doc["sectors"]
    size = os.path.getsize(os.path.join(cwd, name))
    for key in ("class", "type", "file_number", "index", "next", "owner"):
        if len(doc[key]) != n:
            raise Failure("%s holds %d entries for %d sectors" % (key, len(doc[key]), n))
    if any(not 0 <= c <= 5 for c in doc["class"]):
        raise Failure("a class outside the legend")
    if any(o >= len(doc["nodes"]) for o in doc["owner"]):
        raise Failure("an owner past the nodes")
    if sum(len(x.get("chain", [])) for x in doc["nodes"]) > 2 * n + 1:
        raise Failure("the page holds more chain sectors than the volume has, twice over")
    if not a_opts and n != size // SECTOR:
        raise Failure("%d sectors in a file of %d bytes" % (n, size))
    if cs in (0, 1) and doc["check"] != json.loads(cout):
        raise Failure("the page's findings are not check --json's")
    # Each chain as chain --json walks it, the first node of each path.
    seen = set()
    nodes = doc["nodes"]
    sample = list(range(len(nodes)))
    if len(sample) > 25:
        sample = [0] + rnd.sample(sample[1:], 24)
    for i in sample:
        p = node_path(nodes[i])
        if p in seen or not plain_path(p):
            continue
        if any(node_path(m) == p for m in nodes[:i]):
            continue
        seen.add(p)
        ks, kout, _ = run(tool, cwd, ["-f", name] + a_opts + ["chain", "--json", os.fsdecode(p)])
        if ks != 0 or not kout.strip():
            continue
        stats["chains"] += 1
        c = json.loads(kout)
        if [h["sector"] for h in c["sectors"]] != node_chain(nodes, i):
            raise Failure("chain of %r: page %r, chain --json %r" % (p, node_chain(nodes, i),
                                                                    [h["sector"] for h in c["sectors"]]))
        if c["end"]["reason"] != nodes[i]["end"]["reason"]:
            raise Failure("end of %r: page %r, chain %r" % (p, nodes[i]["end"], c["end"]))
    # The page's script: every node chosen (by its tree button), many sectors.
    if shutil.which("node"):
        actions = []
        for i in range(min(len(nodes), 300)):
            actions.append("node:%d" % i)
        picks = sorted(set([0, n - 1, n, -1] + [rnd.randrange(max(n, 1)) for _ in range(40)]))
        for s in picks:
            actions += ["sector:%d" % s, "next"]
        actions.append("texts")
        try:
            p = subprocess.run(["node", DRIVER, "page.html"] + actions, cwd=cwd, capture_output=True,
                               timeout=TIMEOUT)
        except subprocess.TimeoutExpired:
            raise Failure("the page's script hangs")
        if p.returncode != 0:
            raise Failure("the page's script throws: %s" % p.stderr.decode("utf-8", "replace")[-2000:])
        lines = p.stdout.decode().splitlines()
        if len(lines) != len(actions):
            raise Failure("the driver answered %d of %d actions" % (len(lines), len(actions)))
        for act, line in zip(actions, lines):
            out = json.loads(line)
            if act.startswith("node:"):
                i = int(act[5:])
                if out["lit"] != node_chain(nodes, i):
                    raise Failure("choosing node %d (%r) lights %r, its chain is %r" %
                                  (i, node_path(nodes[i]), out["lit"], node_chain(nodes, i)))
            elif act.startswith("sector:"):
                s = int(act[7:])
                if out["ok"] != (0 <= s < n):
                    raise Failure("sector %d chosen: %r" % (s, out["ok"]))
        stats["drives"] += 1
    return doc


def as_b(opts):
    """A window's options for diff's or --against's second image."""
    return [o + "-b" if o.startswith("--") else o for o in opts]


def check_diff(tool, cwd, a, b, a_opts, b_opts, doc_a, stats):
    glob_a, glob_b = a_opts, b_opts
    wa, wb = as_b(a_opts), as_b(b_opts)
    for x, glob, w in ((a, glob_a, wa), (b, glob_b, wb)):
        s, out, err = run(tool, cwd, glob + ["diff", x, x] + w)
        if s == 0 and out:
            raise Failure("diff of %s with itself says %r" % (x, out[:200]))
        if s not in (0, 2):
            raise Failure("diff of %s with itself exits %d: %r" % (x, s, out[:300]))
    s1, j1, _ = run(tool, cwd, glob_a + ["diff", "--json"] + wb + [a, b])
    s2, j2, _ = run(tool, cwd, glob_b + ["diff", "--json"] + wa + [b, a])
    t1, o1, _ = run(tool, cwd, glob_a + ["diff"] + wb + [a, b])
    if s1 != s2 or s1 != t1 or s1 not in (0, 1, 2):
        raise Failure("diff statuses A B %d, B A %d, text %d" % (s1, s2, t1))
    if s1 == 2:
        stats["diff_refused"] += 1
        return
    stats["diffs"] += 1
    d1, d2 = json.loads(j1), json.loads(j2)
    if mirror(d1) != d2:
        raise Failure("diff A B and diff B A do not mirror:\n%s\n%s" % (j1[:1500], j2[:1500]))
    if (s1 == 0) != (o1 == b"") or d1["same"] != (s1 == 0):
        raise Failure("diff says %d with %r" % (s1, o1[:200]))
    if doc_a is None:
        return
    vs, _, verr = run(tool, cwd, ["-f", a] + glob_a + ["view", "-o", "against.html", "--against", b] + wb)
    if vs != 0:
        raise Failure("view --against %d: %s" % (vs, verr.decode("utf-8", "replace")))
    text = open(os.path.join(cwd, "against.html"), "rb").read().decode()
    opener = '<script type="application/json" id="zem-data">'
    at = text.index(opener) + len(opener)
    ag = json.loads(text[at:text.index("</script>", at)])["against"]
    sectors = sorted(x for g in d1["sectors"] for x in g["sectors"])
    if ag["sectors"] != sectors:
        raise Failure("view --against marks %r, diff %r" % (ag["sectors"][:50], sectors[:50]))
    for key in ("added", "removed", "changed"):
        if ag[key] != [e["path"] for e in d1[key]]:
            raise Failure("view --against %s %r, diff %r" % (key, ag[key], d1[key]))


def check_locks(tool, cwd, name, a_opts, stats):
    path = os.path.join(cwd, name)
    if not os.path.exists(path):
        return
    for mode in (fcntl.LOCK_SH, fcntl.LOCK_EX):
        fd = os.open(path, os.O_RDONLY)
        try:
            fcntl.flock(fd, mode)
            vs, _, verr = run(tool, cwd, ["-f", name] + a_opts + ["view", "-o", "locked.html"])
            ms, _, _ = run(tool, cwd, ["-f", name] + a_opts + ["map"])
        finally:
            os.close(fd)
        if mode == fcntl.LOCK_EX and ms != 0 and vs != ms:
            raise Failure("beside an exclusive lock view exits %d, map %d" % (vs, ms))
        if mode == fcntl.LOCK_EX and ms == 0:
            raise Failure("map ran beside an exclusive lock")
        if mode == fcntl.LOCK_SH:
            free_vs, _, _ = run(tool, cwd, ["-f", name] + a_opts + ["view", "-o", "locked.html"])
            if vs != free_vs:
                raise Failure("beside a shared lock view exits %d, alone %d: %s" % (vs, free_vs, verr))
    stats["locks"] += 1


def one_case(tool, bases, seed, keep):
    rnd = random.Random(seed)
    stats = {k: 0 for k in ("views", "view_refused", "chains", "drives", "diffs", "diff_refused", "locks")}
    log = []
    base_name = rnd.choice(sorted(bases))
    log.append("base " + base_name)
    base = open(bases[base_name], "rb").read()
    cwd = tempfile.mkdtemp(prefix="vd%d-" % seed)
    try:
        img_a = damaged(base, rnd, log)
        held_a, a_opts = window(img_a, rnd, log, ("--offset", "--size"))
        open(os.path.join(cwd, "a.img"), "wb").write(held_a)
        r = rnd.random()
        blog = []
        if r < 0.15:
            b_name, b_opts = "a.img", a_opts
            blog.append("the same file")
        else:
            if r < 0.35:
                other = open(bases[rnd.choice(sorted(bases))], "rb").read()
                blog.append("another base")
            else:
                other = base
            img_b = damaged(other, rnd, blog)
            held_b, b_opts = window(img_b, rnd, blog, ("--offset", "--size"))
            open(os.path.join(cwd, "b.img"), "wb").write(held_b)
            b_name = "b.img"
        log.append("B: " + "; ".join(blog))
        before = {x: stamp(os.path.join(cwd, x)) for x in ("a.img", "b.img")}
        doc = check_view(tool, cwd, a_opts, "a.img", stats, rnd)
        check_diff(tool, cwd, "a.img", b_name, a_opts, b_opts, doc, stats)
        if rnd.random() < 0.3:
            run(tool, cwd, ["-f", "a.img"] + a_opts + ["view", "--data", "-o", "data.html"])
            check_locks(tool, cwd, "a.img", a_opts, stats)
        after = {x: stamp(os.path.join(cwd, x)) for x in ("a.img", "b.img")}
        if before != after:
            raise Failure("an image changed: its bytes or its modification time")
        return seed, None, stats, log
    except Exception as e:
        if not isinstance(e, Failure):
            e = "the harness itself: %r" % e
        if keep:
            dest = os.path.join(keep, "case-%d" % seed)
            shutil.rmtree(dest, ignore_errors=True)
            shutil.copytree(cwd, dest)
        return seed, str(e), stats, log
    finally:
        shutil.rmtree(cwd, ignore_errors=True)


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("build")
    ap.add_argument("--cases", type=int, default=200)
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("-j", type=int, default=3)
    ap.add_argument("--big", action="store_true", help="also a base of thousands of files")
    ap.add_argument("--keep", help="copy each failing case's files here")
    args = ap.parse_args()
    tool = os.path.abspath(os.path.join(args.build, "zemtool"))
    root = tempfile.mkdtemp(prefix="vd-bases-")
    try:
        bases = make_bases(tool, root, args.big)
        total = {}
        failures = 0
        with concurrent.futures.ThreadPoolExecutor(args.j) as ex:
            futs = [ex.submit(one_case, tool, bases, args.seed + k, args.keep) for k in range(args.cases)]
            for f in concurrent.futures.as_completed(futs):
                seed, err, stats, log = f.result()
                for k, v in stats.items():
                    total[k] = total.get(k, 0) + v
                if err:
                    failures += 1
                    print("FAIL seed %d: %s\n  damage: %s\n" % (seed, err, "; ".join(log)), flush=True)
        print("%d cases from seed %d, %d failed; %s" % (args.cases, args.seed, failures,
                                                        ", ".join("%s %d" % kv for kv in sorted(total.items()))))
        return 1 if failures else 0
    finally:
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
