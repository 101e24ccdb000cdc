#!/usr/bin/env python3
"""Runs one battery of sessions against two builds of zem and zemtool and
compares them byte for byte: every step's standard output, standard error
and exit status, and every file of the scratch directory after each step
(images, and host files that get and export make). For changes of
structure that must not change behaviour.

Run: tools/equiv/equiv.py OLD_BUILD_DIR NEW_BUILD_DIR [-j 3] [-k SUBSTRING] [--list]
(each BUILD_DIR holds a built zem and zemtool; exit 0 when every case agrees,
1 when one differs, with each difference and its case's steps on stdout).

Both sides of a case run one after the other in the same scratch path, so
that paths in messages agree; a process number in a message is replaced by
PID. Fixtures (host trees, populated images) are made once, by the OLD
build, and copied into each case, so both sides start from the same bytes.
The mount cases run when /dev/fuse and fusermount3 are there.
"""

import argparse
import concurrent.futures
import difflib
import hashlib
import os
import random
import re
import shlex
import shutil
import stat
import struct
import subprocess
import sys
import tempfile

SECTOR = 512
HEADER = struct.Struct("<B3xIII")
ENTRY = struct.Struct("<IIIBB18s")


# ---------------------------------------------------------------- running


def environment(bindir):
    env = {
        "PATH": bindir + ":/usr/local/bin:/usr/bin:/bin",
        "HOME": "/nonexistent",
        "LC_ALL": "C",
        "TZ": "UTC",
    }
    return env


PID_RE = re.compile(rb"(process |pid |\.new)\d+")


JOB_RE = re.compile(rb"(line \d+: +)\d+( )")


def normalise(data):
    return JOB_RE.sub(rb"\1PID\2", PID_RE.sub(rb"\1PID", data))


def snapshot(root):
    """Every path below root: its kind, mode and contents' digest."""
    out = {}
    for dirpath, dirnames, filenames in os.walk(root):
        dirnames.sort()
        for name in sorted(dirnames + filenames):
            path = os.path.join(dirpath, name)
            rel = os.path.relpath(path, root)
            try:
                st = os.lstat(path)
            except OSError as e:
                out[rel] = ("error", str(e))
                continue
            if stat.S_ISLNK(st.st_mode):
                out[rel] = ("link", os.readlink(path))
            elif stat.S_ISDIR(st.st_mode):
                out[rel] = ("dir", oct(st.st_mode & 0o7777))
            elif stat.S_ISREG(st.st_mode):
                h = hashlib.sha256()
                try:
                    with open(path, "rb") as f:
                        for block in iter(lambda: f.read(1 << 20), b""):
                            h.update(block)
                    digest = h.hexdigest()
                except OSError as e:
                    digest = "unreadable: " + str(e)
                out[rel] = ("file", oct(st.st_mode & 0o7777), st.st_size, digest)
            else:
                out[rel] = ("other", stat.S_IFMT(st.st_mode))
    return out


class Step:
    def __init__(self, cmd, stdin=b"", timeout=120, snap=True):
        self.cmd = cmd
        self.stdin = stdin
        self.timeout = timeout
        self.snap = snap


class Case:
    def __init__(self, name, setup, steps, cleanup=None):
        self.name = name
        self.setup = setup  # callable(workdir), or None
        self.steps = [s if isinstance(s, Step) else Step(s) for s in steps]
        self.cleanup = cleanup  # shell run after the steps, output ignored


def run_side(case, bindir, workdir):
    if os.path.exists(workdir):
        shutil.rmtree(workdir)
    os.makedirs(workdir)
    if case.setup is not None:
        case.setup(workdir)
    env = environment(bindir)
    results = []
    for step in case.steps:
        try:
            p = subprocess.run(["bash", "-c", step.cmd], cwd=workdir, env=env, input=step.stdin,
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=step.timeout)
            rc, out, err = p.returncode, normalise(p.stdout), normalise(p.stderr)
        except subprocess.TimeoutExpired as e:
            rc, out, err = "timeout", normalise(e.stdout or b""), normalise(e.stderr or b"")
        results.append((rc, out, err, snapshot(workdir) if step.snap else None))
    if case.cleanup:
        subprocess.run(["bash", "-c", case.cleanup], cwd=workdir, env=env, stdin=subprocess.DEVNULL,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=60)
    return results


def first_difference(a, b):
    """Where two files first differ: byte offset, or None."""
    try:
        with open(a, "rb") as fa, open(b, "rb") as fb:
            pos = 0
            while True:
                ba, bb = fa.read(1 << 16), fb.read(1 << 16)
                if ba != bb:
                    for i in range(min(len(ba), len(bb))):
                        if ba[i] != bb[i]:
                            return pos + i
                    return pos + min(len(ba), len(bb))
                if not ba:
                    return None
                pos += len(ba)
    except OSError:
        return None


def shown(data, limit=1200):
    text = data.decode("latin-1") if isinstance(data, bytes) else str(data)
    text = text.encode("unicode_escape").decode("ascii")
    return text if len(text) <= limit else text[:limit] + "...(%d more)" % (len(text) - limit)


def compare(case, old, new, workdir_old, workdir_new):
    diffs = []
    for i, (step, a, b) in enumerate(zip(case.steps, old, new)):
        where = "step %d `%s`" % (i + 1, step.cmd)
        for label, x, y in (("exit status", a[0], b[0]), ("stdout", a[1], b[1]), ("stderr", a[2], b[2])):
            if x != y:
                diffs.append("%s: %s differs\n      old: %s\n      new: %s" % (where, label, shown(x), shown(y)))
                if isinstance(x, bytes) and isinstance(y, bytes):
                    lines = list(difflib.unified_diff(x.decode("latin-1").splitlines(),
                                                      y.decode("latin-1").splitlines(), "old", "new", lineterm="", n=1))
                    diffs.append("      lines:\n" + "\n".join("        " + shown(l, 300) for l in lines[:40]))
        if a[3] is not None and a[3] != b[3]:
            for rel in sorted(set(a[3]) | set(b[3])):
                if a[3].get(rel) != b[3].get(rel):
                    diffs.append("%s: file %s: old %s, new %s" % (where, rel, a[3].get(rel), b[3].get(rel)))
        if len(diffs) > 12:
            diffs.append("(later steps not compared)")
            break
    if diffs:
        final_old, final_new = snapshot(workdir_old), snapshot(workdir_new)
        for rel in sorted(set(final_old) & set(final_new)):
            if final_old[rel] != final_new[rel] and final_old[rel][0] == "file":
                off = first_difference(os.path.join(workdir_old, rel), os.path.join(workdir_new, rel))
                if off is not None:
                    diffs.append("at the end: %s first differs at byte %d (sector %d, byte %d of it)" %
                                 (rel, off, off // SECTOR, off % SECTOR))
    return diffs


def run_case(case, old_bin, new_bin, scratch):
    workdir = os.path.join(scratch, "case")
    kept = os.path.join(scratch, "old")
    old = run_side(case, old_bin, workdir)
    if os.path.exists(kept):
        shutil.rmtree(kept)
    os.rename(workdir, kept)
    new = run_side(case, new_bin, workdir)
    diffs = compare(case, old, new, kept, workdir)
    shutil.rmtree(kept, ignore_errors=True)
    shutil.rmtree(workdir, ignore_errors=True)
    return diffs


# ---------------------------------------------------------------- fixtures

FIX = None  # the fixture directory, made in main()


def q(s):
    return shlex.quote(s)


def pattern_bytes(n, seed):
    r = random.Random(seed)
    return bytes(r.getrandbits(8) for _ in range(n))


def text_bytes(n, seed):
    r = random.Random(seed)
    words = [b"alpha", b"beta", b"gamma", b"delta", b"flash", b"sector", b"chain", b"\n"]
    out = bytearray()
    while len(out) < n:
        out += r.choice(words) + b" "
    return bytes(out[:n])


def make_host_tree(root):
    """A host tree of files across sector and chunk bounds, empty files and
    directories, a directory of more than one volume sector."""
    os.makedirs(root)
    sizes = {"zero": 0, "one": 1, "s495": 495, "s496": 496, "s497": 497, "s992": 992, "s1024": 1024,
             "s1025": 1025, "t3000.txt": 3000, "b20000.bin": 20000}
    for name, n in sizes.items():
        with open(os.path.join(root, name), "wb") as f:
            f.write(text_bytes(n, n) if name.endswith(".txt") else pattern_bytes(n, n))
    os.makedirs(os.path.join(root, "d1", "sub", "deeper"))
    os.makedirs(os.path.join(root, "empty"))
    for i in range(20):
        with open(os.path.join(root, "d1", "f%02d" % i), "wb") as f:
            f.write(text_bytes(17 * i, i))
    with open(os.path.join(root, "d1", "sub", "deeper", "leaf.txt"), "wb") as f:
        f.write(text_bytes(700, 7))
    with open(os.path.join(root, "d1", "sub", "x"), "wb") as f:
        f.write(b"x")
    os.makedirs(os.path.join(root, "many"))
    for i in range(33):
        with open(os.path.join(root, "many", "m%d" % i), "wb") as f:
            f.write(bytes([i]) * i)


def fixture_run(cmd, cwd):
    env = environment(os.path.join(FIX, "bin"))
    subprocess.run(["bash", "-c", cmd], cwd=cwd, env=env, check=True, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL, stdin=subprocess.DEVNULL)


def make_fixtures(old_bin):
    os.makedirs(os.path.join(FIX, "bin"))
    for prog in ("zem", "zemtool"):
        shutil.copy2(os.path.join(old_bin, prog), os.path.join(FIX, "bin", prog))
    make_host_tree(os.path.join(FIX, "host"))
    with open(os.path.join(FIX, "big.bin"), "wb") as f:
        f.write(pattern_bytes(200000, 99))
    with open(os.path.join(FIX, "report.txt"), "wb") as f:
        f.write(text_bytes(5000, 5))
    # small.img: a tree on 300 sectors; tool.img: the same by build
    fixture_run("zemtool -f small.img format --sectors 800 --files 500 && "
                "zemtool -f small.img put -r host/* / && zemtool -f small.img put big.bin /d1/sub/big.bin", FIX)
    fixture_run("zemtool -f built.img build --sectors 300 --files 300 host", FIX)
    # console.img: what the console makes, names cut and names holding '/'
    fixture_run("zemtool -f console.img format --sectors 256 --files 200", FIX)
    keys = (b"mdocs\ncdocs\nireport.txt\nreport.txt\nireport.txt\nthis-name-is-much-too-long-1\n"
            b"ireport.txt\nthis-name-is-much-too-long-2\nma/b\nmback\\slash\nmdocs\nr"
            b"ihost/t3000.txt\nt.txt\nmsame\nisame\nsame\n\x1b")
    subprocess.run(["bash", "-c", "zem console.img >/dev/null"], cwd=FIX, env=environment(os.path.join(FIX, "bin")),
                   input=keys, check=True)
    # loop.img: a directory whose entry leads back up (a damaged volume)
    fixture_run("zemtool -f loop.img format --sectors 128 --files 100 && zemtool -f loop.img mkdir -p a/b/c && "
                "zemtool -f loop.img put report.txt a/b/r.txt", FIX)
    with open(os.path.join(FIX, "loop.img"), "r+b") as f:
        img = bytearray(f.read())
        root = struct.unpack_from("<I", img, 16 + 8)[0]
        b_dir = find_entry_start(img, root, [b"a", b"b"])
        add_entry(img, b_dir, b"up", 2, root_entry_start(img, root, b"a"))
        f.seek(0)
        f.write(img)


def entries_of(img, sector):
    """(sector, slot, entry) of each used slot along a directory's chain."""
    seen = set()
    n = len(img) // SECTOR
    while 0 <= sector < n and sector not in seen:
        seen.add(sector)
        base = sector * SECTOR
        if img[base] != 2:
            break
        for slot in range(15):
            e = ENTRY.unpack_from(img, base + 16 + 32 * slot)
            if e[3] != 0xFF:
                yield sector, slot, e
        sector = HEADER.unpack_from(img, base)[3]


def entry_name(e):
    return e[5].split(b"\0")[0]


def root_entry_start(img, root, name):
    for _, _, e in entries_of(img, root):
        if entry_name(e) == name:
            return e[1]
    raise KeyError(name)


def find_entry_start(img, root, parts):
    s = root
    for p in parts:
        s = root_entry_start(img, s, p)
    return s


def add_entry(img, dirsector, name, kind, start):
    base = dirsector * SECTOR
    for slot in range(15):
        off = base + 16 + 32 * slot
        if img[off + 12] == 0xFF:
            num = HEADER.unpack_from(img, start * SECTOR)[1]
            ENTRY.pack_into(img, off, num, start, 0, kind, 0, name.ljust(18, b"\0"))
            return
    raise ValueError("directory full")


def copy_in(*names, image=None):
    """A setup that copies fixtures into the case's directory (the first
    image also as IMAGE when image names it)."""
    def setup(workdir):
        for name in names:
            src = os.path.join(FIX, name)
            dst = os.path.join(workdir, os.path.basename(name))
            if os.path.isdir(src):
                shutil.copytree(src, dst, symlinks=True)
            else:
                shutil.copy2(src, dst)
        if image is not None:
            os.rename(os.path.join(workdir, os.path.basename(names[0])), os.path.join(workdir, image))
    return setup


def chain(*setups):
    def setup(workdir):
        for s in setups:
            s(workdir)
    return setup


def write_file(name, data):
    def setup(workdir):
        path = os.path.join(workdir, name)
        os.makedirs(os.path.dirname(path) or workdir, exist_ok=True)
        with open(path, "wb") as f:
            f.write(data)
    return setup


# ---------------------------------------------------------------- damage


def used_sectors(img):
    n = len(img) // SECTOR
    return [s for s in range(n) if img[s * SECTOR] != 0xFF]


def all_entries(img):
    """(sector, slot, entry) of every used slot of every directory sector."""
    out = []
    n = len(img) // SECTOR
    for s in range(n):
        base = s * SECTOR
        if img[base] != 2:
            continue
        for slot in range(15):
            e = ENTRY.unpack_from(img, base + 16 + 32 * slot)
            if e[3] != 0xFF:
                out.append((s, slot, e))
    return out


def damage(img, kind, r):
    """One seeded damage of kind to img (a bytearray), in place."""
    n = len(img) // SECTOR
    used = used_sectors(img)
    data_used = [s for s in used if img[s * SECTOR] in (2, 3)]
    free = [s for s in range(n) if img[s * SECTOR] == 0xFF]
    files = [x for x in all_entries(img) if x[2][3] == 3]
    dirs = [x for x in all_entries(img) if x[2][3] == 2]
    if kind == "header-bit":
        s = r.choice(used)
        byte = r.choice([0, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15])
        img[s * SECTOR + byte] ^= 1 << r.randrange(8)
    elif kind == "link":
        s = r.choice(data_used)
        target = r.choice([r.randrange(n), r.randrange(n), 0xFFFFFFFF, n + r.randrange(5), s, r.choice(data_used)])
        struct.pack_into("<I", img, s * SECTOR + 12, target)
    elif kind == "swap":
        a, b = r.sample(data_used, 2)
        sa, sb = bytes(img[a * SECTOR:(a + 1) * SECTOR]), bytes(img[b * SECTOR:(b + 1) * SECTOR])
        img[a * SECTOR:(a + 1) * SECTOR], img[b * SECTOR:(b + 1) * SECTOR] = sb, sa
    elif kind == "length":
        s, slot, e = r.choice(files)
        struct.pack_into("<I", img, s * SECTOR + 16 + 32 * slot + 8,
                         r.choice([0, e[2] + 1, max(0, e[2] - 1), e[2] + 496, e[2] * 3 + 7, 0xFFFFFFFF]))
    elif kind == "start":
        s, slot, e = r.choice(files + dirs)
        struct.pack_into("<I", img, s * SECTOR + 16 + 32 * slot + 4,
                         r.choice([r.randrange(n), r.choice(data_used), 0, n + 3, 0xFFFFFFFF]))
    elif kind == "entry-bytes":
        s, slot, e = r.choice(files + dirs)
        off = s * SECTOR + 16 + 32 * slot
        for _ in range(r.randrange(1, 4)):
            img[off + r.randrange(32)] = r.getrandbits(8)
    elif kind == "dotdot":
        subs = [x for x in dirs if entry_name(x[2]) == b".."]
        if subs:
            s, slot, e = r.choice(subs)
            struct.pack_into("<I", img, s * SECTOR + 16 + 32 * slot + 4, r.choice(data_used))
    elif kind == "bytes":
        for _ in range(r.randrange(1, 9)):
            img[r.randrange(len(img))] = r.getrandbits(8)
    elif kind == "ffn":
        for _ in range(r.randrange(1, 5)):
            img[1 * SECTOR + 16 + r.randrange(8)] ^= 1 << r.randrange(8)
    elif kind == "descriptor":
        off = 16 + r.choice([0, 4, 8, 12, 16, 20, 24, 28, 32, 36])
        struct.pack_into("<I", img, off, r.choice([0, 1, 2, 18, 19, 255, n - 1, n + 1, 65536, 0xFFFFFFFF]))
    elif kind == "copy-over":
        a = r.choice(data_used)
        b = r.choice(free + data_used)
        img[b * SECTOR:(b + 1) * SECTOR] = img[a * SECTOR:(a + 1) * SECTOR]
    elif kind == "erase":
        s = r.choice(data_used)
        img[s * SECTOR:(s + 1) * SECTOR] = b"\xff" * SECTOR if r.random() < 0.5 else b"\0" * SECTOR
    elif kind == "truncate":
        cut = r.choice([r.randrange(1, n) * SECTOR, r.randrange(1, len(img)), 0, SECTOR * 5, len(img) - 1])
        del img[cut:]
    elif kind == "type":
        s = r.choice(used)
        img[s * SECTOR] = r.choice([0, 1, 2, 3, 4, 0x7F, 0xFF])
    elif kind == "rotate":
        a, b, c = r.sample(data_used, 3)
        blocks = [bytes(img[x * SECTOR:(x + 1) * SECTOR]) for x in (a, b, c)]
        for x, blk in zip((b, c, a), blocks):
            img[x * SECTOR:(x + 1) * SECTOR] = blk
    elif kind == "link+index":
        s = r.choice(data_used)
        struct.pack_into("<I", img, s * SECTOR + 8, r.randrange(300))
        struct.pack_into("<I", img, s * SECTOR + 12, r.choice(data_used))
    else:
        raise ValueError(kind)


DAMAGE_KINDS = ["header-bit", "link", "swap", "length", "start", "entry-bytes", "dotdot", "bytes", "ffn",
                "descriptor", "copy-over", "erase", "truncate", "type", "rotate", "link+index"]


def damaged_setup(base, kind, seed, times=1):
    def setup(workdir):
        with open(os.path.join(FIX, base), "rb") as f:
            img = bytearray(f.read())
        r = random.Random("%s/%s/%d" % (base, kind, seed))
        for _ in range(times):
            damage(img, kind, r)
        with open(os.path.join(workdir, "d.img"), "wb") as f:
            f.write(img)
        shutil.copy2(os.path.join(FIX, "report.txt"), os.path.join(workdir, "report.txt"))
    return setup


def mixed_setup(base, kinds, seed):
    def setup(workdir):
        with open(os.path.join(FIX, base), "rb") as f:
            img = bytearray(f.read())
        r = random.Random("%s/%s/%d" % (base, "+".join(kinds), seed))
        for kind in kinds:
            damage(img, kind, r)
        with open(os.path.join(workdir, "d.img"), "wb") as f:
            f.write(img)
        shutil.copy2(os.path.join(FIX, "report.txt"), os.path.join(workdir, "report.txt"))
    return setup


DAMAGE_SEEDS = 10


def damaged_steps(img="d.img"):
    t = "zemtool -f %s " % img
    return [
        t + "check", t + "check --json", t + "info", t + "info --json", t + "ls -l /", t + "ls --json /",
        t + "tree", t + "tree --json", t + "map --width 50", t + "chain --json /d1", t + "chain /t3000.txt",
        t + "get -r / out; echo status $?", t + "cat /t3000.txt | md5sum; echo ${PIPESTATUS[0]}",
        t + "dump 0", t + "dump 20",
        Step("zem %s" % img, b"dcd1\nd+g  \x2d g\x1b"),
        "cp %s r.img && zemtool -f r.img check --repair --discard-orphans; zemtool -f r.img check" % img,
        t + "check --repair", t + "check", t + "check --repair --json", t + "tree",
        t + "put report.txt /new.txt && " + t + "cat /new.txt | cmp - report.txt", t + "rm -r /d1", t + "check",
        t + "reclaim", t + "info",
        # standard output and error on one pipe: their order counts too
        t + "tree 2>&1; " + t + "get -r / o2 2>&1; " + t + "ls -l / 2>&1", Step("zem %s 2>&1" % img, b"d r d\x1b"),
    ]


# ---------------------------------------------------------------- the battery


def battery(with_mount):
    cases = []
    add = lambda name, setup, steps, cleanup=None: cases.append(Case(name, setup, steps, cleanup))
    host = copy_in("host", "report.txt", "big.bin")

    # --- the console, on zem.dat and on other images
    add("console first start and every key", host, [
        Step("zem", b"h"
             b"mdocs\nmdocs\nmlog\nd"
             b"cdocs\ndireport.txt\nreport.txt\nireport.txt\nreport.txt\nibig.bin\nbig.bin\ninosuch\nd"
             b"lreport.txt\nlnosuch\neBig.bin\nout1\nebig.bin\nout.bin\nereport.txt\nnosuchdir/x\n"
             b"c..\ndkreport.txt\nknosuch\ncdocs\nkreport.txt\nknosuch\nd"
             b"r j19\n +++ - g g g j0\n-- j-1\nj99999\ng j65535\n+ g j4294967295\n g"
             b"\x00\x48\x00\x50q\x08i\x1b e\x1bl\x1bk\x1bm\x1bc\x1bj\x1b"
             b"mabc\x08\x08\x08xyz\nd"
             b"m" + b"L" * 90 + b"\nd" + b"\x1b"),
        "zemtool check; zemtool tree",
    ])
    add("console first start on a pipe with nothing", None, ["zem </dev/null; ls -la zem.dat | cut -c1-10"])
    add("console first start, output closed", None, ["zem >&- 2>/dev/null; echo $?", "zem >/dev/full; echo $?"])
    add("console on another image, made", host, [
        Step("zem new.img", b"mx\ncx\nireport.txt\nr\nd\x1b"),
        Step("zem new.img", b"cx\nlr\nd\x1b"),
        "zemtool -f new.img check",
    ])
    add("console read-only", copy_in("small.img", "report.txt"), [
        Step("zem --read-only small.img", b"dcd1\ndlf05\nef05\nout.txt\nmnew\nknothing\nkf01\nireport.txt\nx\n"
             b"ireport.txt\x1b r g\x1b"),
        Step("zem --read-only", b"d\x1b"),
        Step("zem --read-only missing.img", b"d\x1b"),
        Step("zem --read-only small.img extra.img", b"\x1b"),
    ])
    add("console options", None, [
        "zem --help", "zem -h", "zem --version", "zem --bogus", "zem -x", "zem a b", "zem -- --read-only </dev/null;"
        " ls", "zem - </dev/null; ls",
    ])
    add("console refuses images", None, [
        "head -c 1000 /dev/zero > odd.img; zem odd.img </dev/null; echo $?",
        "head -c 10240 /dev/zero > zero.img; zem zero.img </dev/null; echo $?",
        ": > empty.img; zem empty.img </dev/null; echo $?",
        "mkdir dir.img; zem dir.img </dev/null; echo $?",
        "mkfifo fifo.img; timeout 5 zem fifo.img </dev/null; echo $?",
        "printf 'x' > ro.img; chmod 000 ro.img; zem ro.img </dev/null; echo $?",
        "zem nosuchdir/x.img </dev/null; echo $?",
        "ln -s nowhere dangling.img; zem dangling.img </dev/null; echo $?",
        "zemtool -f short.img format --sectors 64 --files 5000 && head -c 4096 short.img > cut.img && zem cut.img"
        " </dev/null; echo $?",
    ])
    add("console refuses images, both streams on one pipe", None, [
        "head -c 1000 /dev/zero > odd.img; zem odd.img </dev/null 2>&1", "head -c 10240 /dev/zero > z.img; zem z.img"
        " </dev/null 2>&1", "zem nosuchdir/x.img </dev/null 2>&1", "mkdir dir.img; zem dir.img </dev/null 2>&1",
        "zem --bogus 2>&1", "zemtool -f z.img check 2>&1", "zemtool -f z.img ls 2>&1", "zemtool bogus 2>&1",
    ])
    add("console on a locked image", copy_in("small.img"), [
        "flock -x small.img -c 'zem small.img </dev/null; echo $?'",
        "flock -s small.img -c 'zem small.img </dev/null; echo $?; zem --read-only small.img </dev/null; echo $?'",
    ])
    add("console leftover of a first start", None, [
        "printf junk > zem.dat.new4242; zem </dev/null >/dev/null; ls",
    ])
    add("console on the console-made image", copy_in("console.img", "report.txt"), [
        Step("zem console.img", b"dcdocs\ndlthis-name-is-much\nethis-name-is-much\no.txt\nc..\nca/b\nd"
             b"r j18\n g g\x1b"),
        "zemtool -f console.img ls -l /docs; zemtool -f console.img tree --json; zemtool -f console.img check",
        "zemtool -f console.img get -r / out; echo $?",
    ])
    add("console on a loop", copy_in("loop.img"), [
        Step("zem loop.img", b"dca\ndcb\ndcup\ndcb\ndcup\nd\x1b"),
        "zemtool -f loop.img tree; zemtool -f loop.img check; zemtool -f loop.img rm -r /a; "
        "zemtool -f loop.img check --repair; zemtool -f loop.img tree",
    ])
    add("console fills a small volume", chain(host, write_file("huge.bin", pattern_bytes(300000, 3))), [
        "zemtool -f s.img format --sectors 200 --files 40",
        Step("zem s.img", b"ihuge.bin\nh1\nd" + b"".join(b"ireport.txt\nr%d\n" % i for i in range(45)) + b"d\x1b"),
        "zemtool -f s.img check",
        Step("zem s.img", b"".join(b"mdir%d\n" % i for i in range(45)) + b"d\x1b"),
        "zemtool -f s.img check; zemtool -f s.img info",
    ])
    add("console import of a FIFO and a directory", host, [
        "mkfifo pipe; zemtool -f s.img format --sectors 100 --files 40",
        Step("zem s.img", b"ipipe\nx\nihost\ny\ni/dev/null\nz\nd\x1b"),
    ])
    add("console export over the store and into nothing", copy_in("small.img"), [
        Step("zem small.img", b"ef05\nsmall.img\nef05\n/nonexistent/x\nef05\n/dev/full\nef05\n\x1b"),
        "cmp small.img ../x 2>/dev/null; zemtool -f small.img check",
    ])
    # console fuzz seeds: patches of a fresh 128-sector volume, then keys
    fuzzdir = os.path.join(SRC, "fuzz", "corpus", "console")
    for name in sorted(os.listdir(fuzzdir)) if os.path.isdir(fuzzdir) else []:
        with open(os.path.join(fuzzdir, name), "rb") as f:
            data = f.read()
        add("console fuzz seed %s" % name, chain(host, fuzz_console_setup(data)),
            [Step("zem f.img", fuzz_console_keys(data), timeout=60), "zemtool -f f.img check"])
    # the fuzz target's input made up: sectors patched with headers and
    # entries of random fields, then keys
    for seed in range(30):
        r = random.Random("fuzzlike%d" % seed)
        data = bytearray([r.randrange(1, 5)])
        for _ in range(data[0]):
            at = r.choice([18, 18, 19, 20, 21, r.randrange(1, 128)])
            patch = bytearray(HEADER.pack(r.choice([2, 3, 2, 0xFF, 1]), r.choice([0, 1, 2, 0xFFFFFFFF]),
                                          r.choice([0, 1, 2, 5]), r.choice([19, 20, 21, 22, 0xFFFFFFFF, 200, 18])))
            for _ in range(r.randrange(0, 4)):
                patch += ENTRY.pack(r.randrange(4), r.choice([18, 19, 20, 21, 300, 0xFFFFFFFF]),
                                    r.choice([0, 1, 496, 497, 3000, 0xFFFFFFFF]), r.choice([2, 3, 3, 0xFF, 7]),
                                    r.choice([0, 0, 1]), r.choice([b"a", b"b", b"..", b"docs", b"x" * 18]).ljust(18, b"\0"))
            data += bytes([at & 0xFF, at >> 8, len(patch) & 0xFF, len(patch) >> 8]) + patch
        data += bytes(r.choice(b"dhcclkeg+- j") for _ in range(8)) + b"\ndca\ndlb\neb\no\ncb\nd..\nd g g g\x1b"
        add("console fuzz-like %d" % seed, chain(host, fuzz_console_setup(bytes(data))),
            [Step("zem f.img", fuzz_console_keys(bytes(data)), timeout=60), "zemtool -f f.img check",
             "zemtool -f f.img check --repair; zemtool -f f.img tree"])
    # random key sessions on small volumes
    alphabet = [b"d", b"h", b" ", b"+", b"-", b"g", b"r", b"\x08", b"\x00\x48", b"x"]
    names = [b"a", b"b", b"docs", b"..", b".", b"report.txt", b"t", b"this-is-eighteen-b", b"a/b", b"", b"x\\y"]
    for seed in range(40):
        r = random.Random("keys%d" % seed)
        keys = bytearray()
        for _ in range(60):
            c = r.random()
            if c < 0.45:
                keys += r.choice(alphabet)
            else:
                cmd = r.choice(b"mmcckkiieeljj")
                cmd = bytes([cmd])
                if cmd == b"i":
                    keys += b"i" + r.choice([b"report.txt", b"big.bin", b"host/s496", b"nope", b"host/zero"]) + b"\n"
                    keys += r.choice(names) + r.choice([b"\n", b"\n", b"\x1b"])
                elif cmd == b"e":
                    keys += b"e" + r.choice(names) + b"\n" + r.choice([b"o1", b"o2", b"host/zero"]) + b"\n"
                elif cmd == b"j":
                    keys += b"j" + str(r.choice([0, 1, 18, 19, 20, 127, 128, 300, -5])).encode() + b"\n"
                else:
                    keys += cmd + r.choice(names) + r.choice([b"\n", b"\n", b"\n", b"\x1b"])
        keys += b"d\x1b"
        add("console random keys %d" % seed, host, [
            "zemtool -f k.img format --sectors %d --files %d" % (r.choice([64, 128, 300]), r.choice([20, 500, 5000])),
            Step("zem k.img", bytes(keys)), "zemtool -f k.img check; zemtool -f k.img tree --json",
        ])

    # --- zemtool: help, options, usage errors
    commands = ["format", "build", "ls", "tree", "put", "get", "cat", "rm", "rmdir", "mv", "reclaim", "mkdir",
                "info", "check", "map", "chain", "dump", "mount"]
    # the list of commands: a new command is a new line of it
    add("zemtool help", None, ["zemtool --help", "zemtool -h", "zemtool"])
    add("zemtool help and version", None, [
        "zemtool --version", "zemtool --help >/dev/full; echo $?",
        "zemtool --help | head -c 10 >/dev/null; echo ${PIPESTATUS[0]}",
    ] + ["zemtool %s --help; echo $?" % c for c in commands] + ["zemtool %s -h" % c for c in commands])
    add("zemtool usage errors", copy_in("small.img", image="zem.dat"), [
        "zemtool bogus", "zemtool -x ls", "zemtool --bogus", "zemtool -f", "zemtool --offset", "zemtool --size",
        "zemtool --offset x ls", "zemtool --size 0 ls", "zemtool --size 0x ls", "zemtool --offset 99999999999999999999 ls",
        "zemtool --offset=0x10 --size=100 info", "zemtool ls -q", "zemtool ls a b", "zemtool put x", "zemtool get",
        "zemtool cat", "zemtool cat a b", "zemtool mv a", "zemtool mkdir", "zemtool dump", "zemtool dump x",
        "zemtool dump -1", "zemtool dump 99999", "zemtool dump 4294967296", "zemtool map --width", "zemtool map --width 0",
        "zemtool map --width x", "zemtool map --width 100000", "zemtool format --sectors", "zemtool format --sectors x",
        "zemtool chain", "zemtool check --repairs", "zemtool -- ls", "zemtool ls -- -x", "zemtool format --files 0 --force",
        "zemtool rm", "zemtool rmdir", "zemtool tree a b", "zemtool info x", "zemtool reclaim x",
        "zemtool format --force --sectors 18", "zemtool format --force --sectors 65537",
        "zemtool format --force --sectors 19 --files 65535; zemtool info",
        "zemtool format --force --sectors 20 --files 70000; zemtool check",
    ])
    add("zemtool on missing and odd images", None, [
        "zemtool ls", "zemtool -f nosuch.img check", "zemtool -f nosuch.img info", "zemtool -f nosuch.img put x y",
        ": > empty.img; zemtool -f empty.img check; zemtool -f empty.img ls; zemtool -f empty.img info",
        "head -c 1000 /dev/zero > odd.img; zemtool -f odd.img check; zemtool -f odd.img ls",
        "head -c 8192 /dev/zero > zero.img; zemtool -f zero.img check --repair; cmp zero.img <(head -c 8192 /dev/zero)",
        "mkdir d.img; zemtool -f d.img ls; zemtool -f d.img check",
        "mkfifo f.img; timeout 5 zemtool -f f.img ls; echo $?",
        "zemtool -f nodir/x.img format; echo $?",
        "zemtool -f zem.dat format --sectors 64 --files 10 && chmod 444 zem.dat && zemtool put /dev/null x; "
        "zemtool ls; chmod 644 zem.dat",
        "ln -s zem.dat link.img; zemtool -f link.img ls; zemtool -f link.img format; echo $?",
        "zemtool format; echo $?; zemtool format --force --sectors 100; echo $?",
    ])
    add("zemtool on locked images", copy_in("small.img", image="zem.dat"), [
        "flock -x zem.dat -c 'zemtool ls; echo $?; zemtool check; echo $?; zemtool check --repair; echo $?;"
        " zemtool put zem.dat x; echo $?'",
        "flock -s zem.dat -c 'zemtool ls / | head -3; zemtool put /dev/null x; echo $?; zemtool mkdir q; echo $?'",
        "flock -x zem.dat -c 'zemtool format --force; echo $?'",
    ])

    # --- zemtool: every command on a formatted volume
    t = "zemtool -f v.img "
    add("zemtool format sizes", None, [
        "zemtool format && zemtool info && cmp zem.dat <(zem </dev/null >/dev/null; cat zem.dat); echo $?",
        "zemtool -f a.img format --sectors 19 --files 1; zemtool -f a.img info --json",
        "zemtool -f b.img format --sectors 65536 --files 3968; zemtool -f b.img info",
        "zemtool -f c.img format --sectors 40000 --files 200000; echo $?; zemtool -f c.img check",
        "zemtool -f d.img format --sectors 0x100; zemtool -f e.img format --files -1; zemtool -f e.img format --sectors 30 "
        "--files 3969; zemtool -f e.img info",
    ])
    add("zemtool put and get", host, [
        t + "format --sectors 2000 --files 700",
        t + "put report.txt /", t + "put report.txt /r2", t + "put report.txt /r2", t + "put -o big.bin /r2",
        t + "put host/s495 host/s496 host/s497 /", t + "mkdir d", t + "put host/zero host/one d",
        t + "put host/one d/", t + "put host/one nosuch/", t + "put host/one d/one/x", t + "put -r host /h",
        t + "put -r host /h", t + "put -r -o host /h", t + "put -r host/. /dot", t + "put -r host/d1/.. /dd",
        t + "put - /stdin.txt < report.txt", t + "put - /closed <&-", t + "put host /nodir",
        t + "put nosuchfile /x", t + "put report.txt /this-name-is-longer", t + "put report.txt /seventeen-bytes-x",
        t + "put report.txt '/back\\slash'", t + "put report.txt /a/../b", t + "put report.txt ./c",
        t + "ls", t + "ls -l", t + "ls --json", t + "ls -l /h/d1", t + "ls /h/d1/f0*", t + "ls '/h/*/f1?'",
        t + "ls /nosuch", t + "ls /r2/x", t + "ls /report.txt", t + "ls '/h/[md]*'", t + "ls '/h/[!md]*'",
        t + "tree", t + "tree --json /h", t + "tree /h/d1", t + "tree /report.txt",
        t + "get /report.txt out.txt && cmp out.txt report.txt", t + "get /r2 big.out && cmp big.out big.bin",
        t + "get /report.txt /r2 outdir", "mkdir outdir; " + t + "get /report.txt /r2 outdir; ls outdir",
        t + "get -r /h hostcopy && diff -r host hostcopy/h || diff -r host hostcopy",
        t + "get -r / all && ls -R all | head -50", t + "get /h hdir", t + "get -r '/h/d*' pat", "mkdir pat; " + t +
        "get -r '/h/d*' pat; ls -R pat", t + "get /nosuch x", t + "get /report.txt -", t + "get /report.txt - | md5sum",
        t + "cat /report.txt | md5sum", t + "cat /h", t + "cat /nosuch", t + "cat /h/zero | wc -c",
        t + "get /report.txt /dev/full", t + "cat /r2 >/dev/full", t + "get /report.txt existing.txt",
        "echo old > existing.txt; " + t + "get /report.txt existing.txt; cat existing.txt | md5sum",
        "ln -s target link.txt; " + t + "get /report.txt link.txt; ls -l link.txt | cut -c1-10; cat target | md5sum",
        t + "check", t + "info", t + "map", t + "map --width 20", t + "chain /r2", t + "chain --json /h/d1/",
        t + "chain /h/d1", t + "chain /nosuch", t + "dump 19", t + "dump 0", t + "dump 599", t + "dump 600",
    ])
    add("zemtool rm rmdir mkdir mv", host, [
        t + "format --sectors 500 --files 300 && " + t + "put -r host/* /",
        t + "mkdir a", t + "mkdir a", t + "mkdir -p a", t + "mkdir -p a/b/c/../d", t + "mkdir x/y", t + "mkdir t3000.txt",
        t + "mkdir -p t3000.txt/z", t + "mkdir /", t + "mkdir -p /", t + "mkdir ''", t + "mkdir this-is-a-long-dirname",
        t + "tree", t + "mv zero a/", t + "mv one a/uno", t + "mv a/uno a/b/", t + "mv s495 s496", t + "mv s497 d1",
        t + "mv d1 d1/sub", t + "mv d1 a/b/c/..", t + "mv a/b a/b/c", t + "mv empty a/b/d", t + "mv nosuch x",
        t + "mv s992 /", t + "mv s992 ''", t + "mv s1024 toolongnameforthevolume", t + "mv s1024 ./s1024",
        t + "mv many/m1 many/m2", t + "mv many a", t + "mv t3000.txt a", t + "mkdir q && " + t + "put host/one q/x && "
        + t + "mkdir a/q && " + t + "mv q a", t + "mv a/q/x a/q/x", t + "tree",
        t + "rmdir a", t + "rmdir a/b/d", t + "rmdir a/b/d/.", t + "rmdir /", t + "rmdir nosuch", t + "rmdir s1025",
        t + "rm a", t + "rm s1025 nosuch s1024", t + "rm -r a/.", t + "rm -r a/..", t + "rm -r /", t + "rm -r '/a/*/..'",
        t + "rm 'd1/f1*'", t + "rm 'zz*'", t + "rm -r a", t + "rm -r d1", t + "tree", t + "check", t + "info",
        t + "reclaim", t + "info", t + "check",
    ])
    add("zemtool build", host, [
        "zemtool -f b.img build host && zemtool -f b.img tree && zemtool -f b.img check",
        "zemtool -f b.img build host; echo $?", "zemtool -f b.img build --force --sectors 300 --files 100 host; echo $?",
        "zemtool -f c.img build --sectors 40 --files 10 host; echo $?; ls",
        "mkdir -p long/x && : > long/this-name-is-too-long-for-it && mkdir long/also-a-very-long-dir-name; "
        "zemtool -f d.img build long; echo $?; ls",
        "mkdir bs && : > 'bs/a\\b'; zemtool -f e.img build bs; echo $?",
        "mkdir lk && ln -s .. lk/up && : > lk/f; zemtool -f f.img build lk; echo $?; zemtool -f f.img tree",
        "zemtool -f g.img build report.txt; echo $?", "zemtool -f h.img build nosuch; echo $?",
        "mkdir em; zemtool -f i.img build em && zemtool -f i.img info",
    ])
    add("zemtool put -r adversary", host, [
        t + "format --sectors 300 --files 200",
        "mkdir -p tr/d && ln -s .. tr/d/up && ln -s ../d tr/side && ln -s /nonexistent tr/dangle && : > 'tr/b\\s' && "
        ": > tr/this-name-is-too-long-x && mkfifo tr/fifo; " + t + "put -r tr /; echo $?; " + t + "tree",
        "mkdir -p ok && echo x > ok/f; " + t + "put -r ok /ok; " + t + "put -r ok /ok/f; " + t + "put ok/f /ok",
        t + "put -r ok /ok/f/x", t + "mkdir f && " + t + "put ok/f /; " + t + "put -o ok/f /",
        "mkdir -p f; echo y > f/z; " + t + "put -r f /ok/f", t + "tree",
    ])
    add("zemtool get adversary", copy_in("console.img", "report.txt"), [
        "zemtool -f console.img tree",
        "zemtool -f console.img get -r / out; echo $?; find out | sort",
        "mkdir out2 && ln -s /tmp out2/docs; zemtool -f console.img get -r / out2; echo $?; find out2 | sort",
        "zemtool -f console.img get -r /docs/. o3; echo $?; find o3 | sort",
        "zemtool -f console.img get '/docs/*' o4; echo $?", "mkdir o5; zemtool -f console.img get '/docs/*' o5; echo $?;"
        " ls o5",
        "zemtool -f console.img ls '/docs/this*'; zemtool -f console.img ls '/a[/]b'; zemtool -f console.img ls '/*'",
        "zemtool -f console.img rm '/same'; zemtool -f console.img ls -l /",
        "zemtool -f console.img rmdir '/a/b'; zemtool -f console.img check",
    ])
    add("zemtool damaged reads", copy_in("small.img"), [
        # a cut chain: the length asks for more than the chain holds
        "python3 - <<'EOF'\n"
        "import struct\nimg=bytearray(open('small.img','rb').read())\n"
        "for s in range(len(img)//512):\n"
        "  b=s*512\n"
        "  if img[b]==2:\n"
        "    for k in range(15):\n"
        "      o=b+16+32*k\n"
        "      if img[o+12]==3 and img[o+14:o+24].startswith(b't3000.txt'):\n"
        "        struct.pack_into('<I',img,o+8,9000)\n"
        "open('small.img','wb').write(img)\nEOF",
        "zemtool -f small.img cat /t3000.txt | wc -c; echo ${PIPESTATUS[0]}",
        "zemtool -f small.img get /t3000.txt o.txt; echo $?; wc -c o.txt",
        "echo keep > k.txt; zemtool -f small.img get /t3000.txt k.txt; echo $?; cat k.txt",
        "zemtool -f small.img get -r / all; echo $?", "zemtool -f small.img check; zemtool -f small.img check --repair",
    ])
    add("zemtool windows", host, [
        "zemtool -f vol.img format --sectors 200 --files 100 && head -c 8192 big.bin > boot.bin && "
        "cat boot.bin vol.img boot.bin > dump.bin && cp dump.bin orig.bin",
        "zemtool -f dump.bin --offset 0x2000 info", "zemtool -f dump.bin --offset 8192 --size 102400 info --json",
        "zemtool -f dump.bin --offset 8192 put report.txt /r.txt && cmp -n 8192 dump.bin orig.bin && "
        "tail -c 8192 dump.bin | cmp - boot.bin",
        "zemtool -f dump.bin --offset 8192 ls -l; zemtool -f dump.bin --offset 8192 check",
        "zemtool -f dump.bin --offset 8193 check; echo $?", "zemtool -f dump.bin --offset 0 check; echo $?",
        "zemtool -f dump.bin --offset 8192 --size 51200 check; echo $?",
        "zemtool -f dump.bin --offset 8192 --size 51200 check --repair; echo $?",
        "zemtool -f dump.bin --offset 999999999 info; echo $?", "zemtool -f dump.bin --size 1000 info; echo $?",
        "zemtool -f dump.bin --offset 8192 --size 102400 format --force --sectors 200 --files 100; echo $?; "
        "cmp -n 8192 dump.bin orig.bin",
        "zemtool -f dump.bin --offset 8192 map; zemtool -f dump.bin --offset 8192 dump 0",
        "zemtool -f win.bin --offset 4096 format --sectors 64; echo $?; ls -l win.bin | cut -c1-10,23-35",
        "head -c 100000 vol.img > short.img; zemtool -f short.img check; zemtool -f short.img info;"
        " zemtool -f short.img check --repair; ls -l short.img | cut -d' ' -f5",
    ])
    add("zemtool output failures", copy_in("small.img", image="zem.dat"), [
        "zemtool ls >/dev/full; echo $?", "zemtool tree >/dev/full; echo $?", "zemtool info >/dev/full; echo $?",
        "zemtool check >/dev/full; echo $?", "zemtool map >/dev/full; echo $?", "zemtool dump 0 >/dev/full; echo $?",
        "zemtool chain /d1 >/dev/full; echo $?", "zemtool tree --json | head -2; echo ${PIPESTATUS[0]}",
        "zemtool ls >&-; echo $?", "zemtool cat /d1/sub/big.bin | head -c 10 | wc -c; echo ${PIPESTATUS[0]}",
        "cp zem.dat r.dat; zemtool -f r.dat check --repair >/dev/full; echo $?",
        "(ulimit -f 10; zemtool get /d1/sub/big.bin big.out; echo $?; ls big.out 2>&1)",
        "(ulimit -f 10; zemtool get -r / all; echo $?)",
    ])
    add("zemtool reclaim and numbers", host, [
        "zemtool -f n.img format --sectors 64 --files 10",
        "for i in 1 2 3 4 5 6 7 8 9 10 11 12; do zemtool -f n.img put report.txt t$i && zemtool -f n.img rm t$i; "
        "done; zemtool -f n.img info; zemtool -f n.img check",
        "zemtool -f n.img reclaim; zemtool -f n.img info; zemtool -f n.img check",
    ])
    add("zemtool no room", host, [
        t + "format --sectors 60 --files 10", t + "put big.bin /big; echo $?", t + "info",
        t + "put report.txt /r && " + t + "put -o big.bin /r; echo $?; " + t + "cat /r | cmp - report.txt",
        "for i in $(seq 1 20); do " + t + "mkdir d$i || break; done; " + t + "tree; " + t + "check",
        t + "put -r host /h; echo $?; " + t + "check",
    ])
    add("zemtool paths", copy_in("small.img", image="zem.dat"), [
        "zemtool ls d1/./sub", "zemtool ls 'd1\\sub'", "zemtool ls //d1//sub//", "zemtool ls x/../d1",
        "zemtool ls nosuch/..", "zemtool ls t3000.txt/..", "zemtool ls d1/sub/../..", "zemtool ls ../../..",
        "zemtool ls .", "zemtool ls ''", "zemtool tree d1/sub/..", "zemtool chain d1/sub/../f01",
        "zemtool ls 'd1/f[0-1]?'", "zemtool ls 'd1/f*[!0-5]'", "zemtool ls '*/*/*'", "zemtool ls '[*]'",
        "zemtool ls 'd1/f0['", "zemtool ls '*/..'", "zemtool get 'd1/f0*' x; echo $?",
    ])
    # check on the fuzz corpus and regressions, and on crafted images
    for sub in ("corpus/check", "regressions/check"):
        d = os.path.join(SRC, "fuzz", sub)
        for name in sorted(os.listdir(d)) if os.path.isdir(d) else []:
            def setup(workdir, path=os.path.join(d, name)):
                shutil.copy2(path, os.path.join(workdir, "d.img"))
                shutil.copy2(os.path.join(FIX, "report.txt"), os.path.join(workdir, "report.txt"))
            add("fuzz %s %s" % (sub, name), setup, damaged_steps())
    add("crafted loop", copy_in("loop.img", "report.txt", image="d.img"), damaged_steps())
    add("console image checked", copy_in("console.img", "report.txt", image="d.img"), damaged_steps())
    bases = ["small.img", "built.img", "console.img", "loop.img"]
    for kind in DAMAGE_KINDS:
        for seed in range(DAMAGE_SEEDS):
            base = bases[seed % len(bases)]
            add("damage %s %d" % (kind, seed), damaged_setup(base, kind, seed, times=1 + seed // 4), damaged_steps())
    # two kinds of damage at once
    for seed in range(DAMAGE_SEEDS * 2):
        r = random.Random("mixed%d" % seed)
        kinds = r.sample([k for k in DAMAGE_KINDS if k != "truncate"], 2)
        add("damage mixed %d %s" % (seed, "+".join(kinds)),
            mixed_setup(bases[seed % len(bases)], kinds, seed), damaged_steps())

    # random sequences of changes, the image compared after each
    for seed in range(20):
        r = random.Random("ops%d" % seed)
        steps = ["zemtool -f o.img format --sectors %d --files %d" % (r.choice([80, 200, 600]), r.choice([30, 300])),
                 "zemtool -f o.img mkdir -p /a/x /b", "zemtool -f o.img mkdir -p /a/x", "zemtool -f o.img mkdir /b"]
        paths = ["/a", "/b", "/a/x", "/a/y", "/b/z", "/c", "/a/x/deep", "/n"]
        for _ in range(30):
            op = r.choice(["put", "put", "put-o", "mkdir", "mkdir-p", "rm", "rm-r", "rmdir", "mv", "mv", "putr", "check"])
            p1, p2 = r.choice(paths), r.choice(paths + ["/"])
            src = r.choice(["report.txt", "big.bin", "host/zero", "host/s496", "host/s497", "host/b20000.bin"])
            cmd = {"put": "put %s %s" % (src, p1), "put-o": "put -o %s %s" % (src, p1), "mkdir": "mkdir %s" % p1,
                   "mkdir-p": "mkdir -p %s" % p1, "rm": "rm %s" % p1, "rm-r": "rm -r %s" % p1, "rmdir": "rmdir %s" % p1,
                   "mv": "mv %s %s" % (p1, p2), "putr": "put -r host/d1 %s" % p1, "check": "check"}[op]
            steps.append("zemtool -f o.img " + cmd)
        steps += ["zemtool -f o.img tree --json", "zemtool -f o.img check", "zemtool -f o.img get -r / out"]
        add("random changes %d" % seed, host, steps)

    # on a terminal: the lines zemtool shares with the console, the map's
    # colours, the progress line, the console's glyphs
    pty = "TERM=xterm script -qec %s /dev/null"
    add("on a terminal", copy_in("small.img", "console.img", "host"), [
        pty % q("zemtool -f small.img ls -l /d1"), pty % q("zemtool -f small.img map --width 30"),
        pty % q("NO_COLOR=1 zemtool -f small.img map"), pty % q("zemtool -f small.img dump 40"),
        pty % q("LANG=C.UTF-8 zemtool -f small.img dump 40"), pty % q("zemtool -f console.img tree"),
        pty % q("zemtool -f small.img check; zemtool -f small.img info"),
        pty % q("ZEMTOOL_PROGRESS_DELAY_MS=0 zemtool -f t.img build --sectors 300 --files 100 host/d1"),
        Step("(sleep 1.5; printf 'dcd1\\nd j40\\n \\x1b'; sleep 2) | " + pty % q("zem small.img"), timeout=30),
        Step("(sleep 1.5; printf 'j40\\n \\x1b'; sleep 2) | " + pty % q("LANG=C.UTF-8 LC_ALL=C.UTF-8 zem small.img"), timeout=30),
        Step("(sleep 1.5; printf 'ldocs\\\\this-name-is-much\\n\\x1b'; sleep 2) | " + pty % q("zem console.img"), timeout=30),
    ])
    add("the default store", host, [
        Step("zem", b"ibig.bin\nbig\nmd\ncd\nireport.txt\nr\n\x1b"),
        "zemtool put -r host /h && zemtool put big.bin /d/big2 && zemtool info && zemtool check",
        "zemtool get -r / out && cmp out/big big.bin && diff -r host out/h; echo $?",
        Step("zem", b"lr\ncd\nlr\nkr\nd+++++ j65535\n+g\x1b"), "zemtool map --width 64; zemtool rm -r /h; zemtool check",
    ])
    add("console lists control bytes", write_file("ctl.bin", bytes(range(256)) * 5), [
        "zemtool -f c.img format --sectors 64 --files 10",
        Step("zem c.img", b"ictl.bin\nctl\nlctl\nectl\nback.bin\nd\x1b"), "cmp ctl.bin back.bin",
    ])

    # with too little address space to map the image, the store goes
    # through pread and pwrite
    lim = "(ulimit -v 40000; %s)"
    add("unmapped store", host, [
        lim % "zemtool format", lim % "zemtool put -r host /h && zemtool put big.bin /big",
        lim % "zemtool ls -l /h; zemtool tree --json; zemtool info; zemtool map --width 40; zemtool dump 19",
        lim % "zemtool get -r / out && diff -r host out/h && cmp big.bin out/big; echo $?",
        Step(lim % "zem", b"ch\ndireport.txt\nr\nlr\nkone\nj19\n g\x1b"),
        lim % "zemtool rm -r /h/d1 && zemtool mv /big /h/ && zemtool check && zemtool reclaim",
        "zemtool -f s.img format --sectors 300 --files 100 && head -c 50000 s.img > t.img && " + lim %
        "zemtool -f t.img check; zemtool -f t.img check --repair; zemtool -f t.img check; ls -l t.img | cut -d' ' -f5",
        "cat big.bin s.img > w.bin; " + lim % "zemtool -f w.bin --offset 200000 put report.txt /r && zemtool -f w.bin "
        "--offset 200000 check; zemtool -f w.bin --offset 200000 info",
        Step(lim % "zem --read-only s.img", b"d j0\n \x1b"), lim % "zemtool -f n.img format --sectors 100",
    ])
    if os.geteuid() == 0:
        # a host file system that runs full: 64 KiB of tmpfs
        add("host disk full", chain(host, copy_in("small.img")), [
            "mkdir full && mount -t tmpfs -o size=64k tmpfs full",
            "zemtool -f small.img get /d1/sub/big.bin full/big; echo $?; ls -l full | cut -c1-10,24-32",
            "zemtool -f small.img get -r /d1 full/; echo $?; find full | sort",
            "rm -rf full/*; zemtool -f small.img cat /d1/sub/big.bin > full/c; echo $?",
            "rm -rf full/*; cd full && zem </dev/null; echo $?; ls",
            "rm -rf full/*; zemtool -f full/a.img format --sectors 200; echo $?; ls full",
            "rm -rf full/*; zemtool -f full/a.img format --sectors 100 --files 10 && head -c 2048 full/a.img > x && "
            "cat x > full/a.img && zemtool -f full/a.img check --repair; echo $?; ls -l full | cut -c1-10,24-32",
            "rm -rf full/*; head -c 40000 /dev/zero > full/pad; zemtool -f small.img get -r /d1 full/o; echo $?",
            Step("rm -rf full/*; zem small.img", b"cd1\nef05\nfull/f05\nr\ncd1\ncsub\nebig.bin\nfull/big\n\x1b"),
            "ls -l full | cut -c1-10,24-32",
        ], cleanup="umount full")
    # a signal while the program waits on its input: the guarded command
    # finishes or undoes its work first
    sig = ("mkfifo p; (%s) < p & c=$!; exec 3>p; printf %s >&3; sleep 0.4; kill -%s $c; sleep 0.4; exec 3>&-; "
           "wait $c; echo status $?")
    add("signals while waiting", copy_in("small.img", "report.txt", image="zem.dat"), [
        sig % ("zemtool put - /from-pipe", "abc", "TERM"), "zemtool ls; zemtool check; rm p",
        sig % ("zemtool put -o - /t3000.txt", "abc", "INT"), "zemtool ls -l /; zemtool check; rm p",
        sig % ("zem", "dcd1", "TERM"), "rm p", sig % ("zem", "ireport.txt", "INT"), "zemtool check; rm p",
        sig % ("zem", "d", "HUP"), "rm p", sig % ("zemtool put - /x", "", "TERM"), "zemtool ls; rm p",
    ])
    add("images longer than their volume", copy_in("small.img", "report.txt"), [
        "cat small.img small.img > twice.img; zemtool -f twice.img info; zemtool -f twice.img check; "
        "zemtool -f twice.img map --width 40",
        "zemtool -f twice.img check --repair; zemtool -f twice.img put report.txt /r; cmp -n 409600 twice.img small.img;"
        " tail -c 409600 twice.img | cmp - small.img",
        Step("zem twice.img", b"d j1000\n j1599\n+ \x1b"),
        "cat small.img report.txt > ragged.img; zemtool -f ragged.img ls; zemtool -f ragged.img check; "
        "zem ragged.img </dev/null; echo $?",
        "zemtool -f ragged.img --size 409600 check; zemtool -f ragged.img --offset 0 ls",
    ])
    add("names of any bytes", copy_in("report.txt"), [
        "zemtool -f n.img format --sectors 100 --files 50",
        Step("zem n.img", b"m\x01ctl\nmh\xe9llo\nm\xff\xfe\nc\xff\xfe\nireport.txt\n\x1b[31mred\nireport.txt\n"
             b"tab\there\nr" b"ireport.txt\n\\\nireport.txt\n.\nireport.txt\n..x\nd\x1b"),
        "zemtool -f n.img ls --json; zemtool -f n.img tree --json; zemtool -f n.img ls -l; zemtool -f n.img tree",
        "zemtool -f n.img check --json; zemtool -f n.img chain --json $'/\\xff\\xfe'",
        "zemtool -f n.img get -r / out; echo $?; find out | sort | od -c | head -20",
        "zemtool -f n.img ls '/?*'; zemtool -f n.img rm $'/\\xff\\xfe/tab\\there'; zemtool -f n.img ls $'/\\xff\\xfe'",
        pty % q("zemtool -f n.img ls -l; zemtool -f n.img tree"),
        Step("(sleep 1.5; printf 'd\\x1b'; sleep 2) | " + pty % q("zem n.img"), timeout=30),
    ])
    add("long and odd image paths", None, [
        "zem %s.img </dev/null; echo $?" % ("x" * 300), "zemtool -f %s.img format; echo $?" % ("y" * 300),
        "zemtool -f %s/a.img format; echo $?" % "/".join(["d"] * 2100),
        "printf junk > v.img.new777 && zemtool -f v.img format --sectors 30 --files 5; ls",
        "zemtool -f '' ls; echo $?", "zem '' </dev/null; echo $?",
    ])
    add("closed descriptors", copy_in("small.img", image="zem.dat"), [
        "zemtool ls >&- 2>&-; echo $?", "zemtool check 2>&-; echo $?", "zemtool put zem.dat /x <&-; echo $?",
        "zemtool put - /y <&- ; echo $?", "zem <&- >/dev/null; echo $?", "zem 2>&- </dev/null | head -c 20; echo",
        "zemtool get /t3000.txt - >&- ; echo $?", "zemtool check; zemtool ls",
    ])

    if with_mount:
        m = "zemtool -f m.img "
        wait = "; for i in $(seq 200); do flock -n m.img true && break; sleep 0.05; done"
        listing = "find mnt -printf '%y %M %s %i %n %P\\n' | sort"
        add("mount read-write", host, [
            m + "format --sectors 2000 --files 300 && " + m + "put -r host/d1 /d1 && mkdir mnt",
            m + "mount mnt", listing, "cat mnt/d1/f05 | md5sum",
            "mkdir mnt/docs && cp report.txt big.bin mnt/docs/ && echo more >> mnt/docs/report.txt", listing,
            "mkdir mnt/many && for f in $(ls host/many | sort); do cp host/many/$f mnt/many/; done && mv mnt/many mnt/docs/ && rm mnt/docs/many/m3 && rmdir mnt/d1/sub/deeper; echo $?",
            "truncate -s 100 mnt/docs/big.bin; truncate -s 3000 mnt/docs/report.txt; ls -l mnt/docs | cut -c1-10,24-32",
            "printf abc | dd of=mnt/docs/big.bin bs=1 seek=50 conv=notrunc 2>/dev/null; md5sum mnt/docs/*",
            ": > mnt/this-name-is-far-too-long; echo $?; touch 'mnt/b\\s'; echo $?; chmod 600 mnt/docs/big.bin; echo $?",
            "df -B512 mnt | tail -1 | awk '{print $2, $3, $4}'; stat -f -c '%b %f %a %c %d %l' mnt",
            listing, "fusermount3 -u mnt" + wait, m + "check; " + m + "tree",
            m + "mount --read-only mnt && " + listing + " && cat mnt/docs/report.txt | md5sum; mkdir mnt/x; echo $?; "
            "zem m.img </dev/null; zem --read-only m.img </dev/null | tail -c 40; " + m + "ls; " + m + "mkdir y; "
            "fusermount3 -u mnt" + wait,
            m + "mount mnt && zem --read-only m.img </dev/null; " + m + "ls; " + m + "mount mnt2; fusermount3 -u mnt"
            + wait,
            m + "mount -o ro,uid=5,gid=6,umask=077 mnt && find mnt -printf '%M %U %G %P\\n' | sort; fusermount3 -u mnt" + wait,
            "mkdir mnt2 && touch mnt2/x && " + m + "mount mnt2; echo $?", m + "mount nosuch; echo $?",
            m + "mount -o kernel_cache mnt; echo $?", m + "mount; echo $?",
        ], cleanup="fusermount3 -u mnt; fusermount3 -u mnt2; sleep 0.5")
        add("mount in the foreground", copy_in("small.img", "report.txt", image="m.img"), [
            "mkdir mnt; (" + m + "mount --foreground mnt & p=$!; for i in $(seq 100); do mountpoint -q mnt && break; "
            "sleep 0.05; done; ls mnt; cat mnt/t3000.txt | md5sum; cp report.txt mnt/ 2>&1; kill -TERM $p; wait $p; "
            "echo $?)", m + "check; " + m + "ls -l /",
        ], cleanup="fusermount3 -u mnt; sleep 0.5")
        add("mount a window", copy_in("small.img", "report.txt", "big.bin"), [
            "head -c 4096 big.bin > boot && cat boot small.img boot > w.bin && cp w.bin orig.bin && mkdir mnt",
            "zemtool -f w.bin --offset 4096 mount mnt && cp report.txt mnt/d1/ && rm mnt/one && " + listing +
            "; fusermount3 -u mnt; for i in $(seq 200); do flock -n w.bin true && break; sleep 0.05; done",
            "cmp -n 4096 w.bin orig.bin && tail -c 4096 w.bin | cmp - boot; zemtool -f w.bin --offset 4096 check",
        ], cleanup="fusermount3 -u mnt; sleep 0.5")
        add("mount damaged", copy_in("loop.img", image="m.img"), [
            "mkdir mnt; " + m + "mount mnt; echo $?", m + "mount --read-only mnt && " + listing +
            "; fusermount3 -u mnt" + wait, m + "mount -o force mnt && ls mnt/a/b; fusermount3 -u mnt" + wait,
            m + "check",
        ], cleanup="fusermount3 -u mnt; sleep 0.5")
    return cases


def fuzz_console_setup(data):
    """The console fuzz target's image: a fresh 128-sector volume with the
    input's patches laid over it (fuzz/harness_console.cpp)."""
    def setup(workdir):
        fixture_run("zemtool -f f.img format --sectors 128 --files 65535", workdir)
        with open(os.path.join(workdir, "f.img"), "r+b") as f:
            img = bytearray(f.read())
            pos = 0
            patches = data[0] % 5 if data else 0
            pos = 1 if data else 0
            for _ in range(patches):
                if pos + 4 > len(data):
                    break
                at = (data[pos] | data[pos + 1] << 8) % 128
                count = (data[pos + 2] | data[pos + 3] << 8) % (SECTOR + 1)
                pos += 4
                count = min(count, len(data) - pos)
                img[at * SECTOR:at * SECTOR + count] = data[pos:pos + count]
                pos += count
            f.seek(0)
            f.write(img)
        with open(os.path.join(workdir, "host.txt"), "wb") as f:
            f.write(bytes((10 if i % 61 == 60 else 97 + i % 26) for i in range(3000)))
    return setup


def fuzz_console_keys(data):
    pos = 1 if data else 0
    patches = data[0] % 5 if data else 0
    for _ in range(patches):
        if pos + 4 > len(data):
            break
        count = (data[pos + 2] | data[pos + 3] << 8) % (SECTOR + 1)
        pos += 4 + min(count, len(data) - pos - 4)
    return bytes(c if c != ord("/") else ord("_") for c in data[pos:])


# ---------------------------------------------------------------- main

SRC = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def fuse_works():
    return os.path.exists("/dev/fuse") and shutil.which("fusermount3") is not None


def main():
    global FIX
    ap = argparse.ArgumentParser(description="compare two builds of zem and zemtool")
    ap.add_argument("old")
    ap.add_argument("new")
    ap.add_argument("-j", type=int, default=3, help="cases at once")
    ap.add_argument("-k", default="", help="only cases whose name holds this")
    ap.add_argument("--list", action="store_true", help="list the cases and their steps")
    ap.add_argument("--no-mount", action="store_true", help="leave out the mount cases")
    ap.add_argument("--show", action="store_true", help="run the cases on OLD alone and show each step's results")
    args = ap.parse_args()
    old_bin, new_bin = os.path.abspath(args.old), os.path.abspath(args.new)
    scratch = tempfile.mkdtemp(prefix="zem-equiv-")
    FIX = os.path.join(scratch, "fixtures")
    make_fixtures(old_bin)
    cases = [c for c in battery(fuse_works() and not args.no_mount) if args.k in c.name]
    if args.list:
        for c in cases:
            print(c.name)
            for s in c.steps:
                print("    " + s.cmd + ("   <<< " + shown(s.stdin, 200) if s.stdin else ""))
        return 0
    if args.show:
        for c in cases:
            print(c.name)
            for s, r in zip(c.steps, run_side(c, old_bin, os.path.join(scratch, "show"))):
                print("  $ %s\n    status %s\n    stdout %s\n    stderr %s" % (s.cmd, r[0], shown(r[1], 600), shown(r[2], 600)))
        shutil.rmtree(scratch, ignore_errors=True)
        return 0
    steps = sum(len(c.steps) for c in cases)
    print("%d cases, %d steps; old %s, new %s" % (len(cases), steps, old_bin, new_bin), flush=True)
    failed = 0
    with concurrent.futures.ThreadPoolExecutor(max_workers=args.j) as pool:
        futures = {}
        for i, c in enumerate(cases):
            futures[pool.submit(run_case, c, old_bin, new_bin, os.path.join(scratch, "w%d" % i))] = c
        for fut in concurrent.futures.as_completed(futures):
            c = futures[fut]
            try:
                diffs = fut.result()
            except Exception as e:  # a harness fault is a failure too
                diffs = ["the harness failed: %r" % e]
            if diffs:
                failed += 1
                print("DIFFERS: %s" % c.name)
                for d in diffs:
                    print("    " + d)
                print("  steps:")
                for s in c.steps:
                    print("    $ " + s.cmd + ("   <<< " + shown(s.stdin, 300) if s.stdin else ""))
                sys.stdout.flush()
    shutil.rmtree(scratch, ignore_errors=True)
    print("%d of %d cases differ" % (failed, len(cases)))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
