#!/usr/bin/env python3
"""Times ZEM's transfers against cp and mcopy and prints a table of medians.

Every round runs each contender once on the same data, so the ratios compare
runs made under the same conditions. Each run starts from a fresh copy of
the store or image; the copy is not timed.
"""
import argparse
import json
import os
import platform
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

MIB = 1 << 20
STORE_BYTES = 65536 * 512


def run(cmd, cwd, stdin=b""):
    """Run once, standard output drained from a pipe; return the seconds."""
    t0 = time.perf_counter()
    p = subprocess.Popen(cmd, cwd=cwd, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                         stderr=subprocess.DEVNULL)
    p.stdin.write(stdin)
    p.stdin.close()
    while p.stdout.read(1 << 16):
        pass
    if p.wait() != 0:
        sys.exit(f"benchmark step failed ({p.returncode}): {cmd}")
    return time.perf_counter() - t0


def rounds(runs):
    """Each round's number and the order it runs the sides of a comparison
    in: as given on even rounds, reversed on odd ones, so that no side
    always runs first (after a warm cache or a busy neighbour)."""
    for r in range(runs):
        yield r, (lambda xs: list(xs)) if r % 2 == 0 else (lambda xs: list(reversed(xs)))


def peak_rss(peak, cmd, cwd, stdin=b""):
    """The command's peak resident set in KiB, measured by a small parent."""
    r = subprocess.run([peak] + cmd, cwd=cwd, input=stdin, stdout=subprocess.DEVNULL,
                       stderr=subprocess.PIPE, check=True)
    return int(r.stderr.decode().strip().splitlines()[-1].split()[-1])


def machine():
    cpu = "unknown CPU"
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    cpu = line.split(":", 1)[1].strip()
                    break
    except OSError:
        pass
    return f"{cpu}, {os.cpu_count()} cores, {platform.system()} {platform.release()}"


class Bench:
    def __init__(self, build, runs, work):
        self.zem = os.path.abspath(os.path.join(build, "zem"))
        self.zemtool = os.path.abspath(os.path.join(build, "zemtool"))
        self.cost = os.path.abspath(os.path.join(build, "bench", "zem_cost"))
        self.floor = os.path.abspath(os.path.join(build, "bench", "zem_floor"))
        self.fuse_floor = os.path.abspath(os.path.join(build, "bench", "fuse_floor"))
        self.many_tool = os.path.abspath(os.path.join(build, "bench", "zem_many"))
        self.peak_tool = os.path.abspath(os.path.join(build, "bench", "peak_rss"))
        self.runs = runs
        self.work = work
        self.pristine = os.path.join(work, "pristine.dat")
        self.fat = os.path.join(work, "pristine-fat16.img")
        self.rows = []
        self.samples = {}
        self.peak = {}
        self.mounted = {}  # mount point: the process serving it

    def setup(self):
        d = os.path.join(self.work, "first")
        os.mkdir(d)
        run([self.zem], d, b"\x1b")
        shutil.move(os.path.join(d, "zem.dat"), self.pristine)
        with open(self.fat, "wb") as f:
            f.truncate(STORE_BYTES)
        subprocess.run(["mformat", "-i", self.fat, "-T", "65536", "-h", "16", "-s", "63", "::"],
                       check=True)
        info = subprocess.run(["minfo", "-i", self.fat, "::"], check=True,
                              capture_output=True, text=True).stdout
        if "FAT16" not in info:
            sys.exit("mformat did not make a FAT16 image")

    def fresh(self, d, name, src):
        path = os.path.join(d, name)
        shutil.copyfile(src, path)
        return path

    def host_file(self, mib):
        path = os.path.join(self.work, f"data{mib}.bin")
        if not os.path.exists(path):
            with open(path, "wb") as f:
                f.write(os.urandom(mib * MIB))
        return path

    def transfer_round(self, mib, samples):
        src = self.host_file(mib)
        d = tempfile.mkdtemp(dir=self.work)
        out = os.path.join(d, "out.bin")

        def timed(key, cmd, stdin=b"", prepare=None):
            if prepare:
                prepare()
            if os.path.exists(out):
                os.remove(out)
            samples.setdefault(key, []).append(run(cmd, d, stdin))
            if len(samples[key]) == 1 and key.startswith(("console", "zemtool")):
                # The copy just timed is undone first, so that both measure the same work.
                if prepare:
                    prepare()
                if os.path.exists(out):
                    os.remove(out)
                self.peak[f"{key} {mib} MiB"] = peak_rss(self.peak_tool, cmd, d, stdin)

        store = lambda: self.fresh(d, "zem.dat", self.pristine)
        fat = lambda: self.fresh(d, "fat.img", self.fat)
        timed("console in", [self.zem], f"i{src}\nf\n\x1b".encode(), prepare=store)
        timed("console out", [self.zem], f"ef\n{out}\n\x1b".encode())
        if os.path.exists(self.zemtool):
            timed("zemtool in", [self.zemtool, "-f", "zem.dat", "put", src, "/f"], prepare=store)
            timed("zemtool out", [self.zemtool, "-f", "zem.dat", "get", "/f", out])
        timed("cp", ["cp", src, out])
        timed("mcopy in", ["mcopy", "-i", "fat.img", src, "::/f"], prepare=fat)
        timed("mcopy out", ["mcopy", "-i", "fat.img", "::/f", out])
        if subprocess.run(["cmp", "-s", src, out]).returncode != 0:
            sys.exit(f"mcopy round trip of {mib} MiB differs")
        timed("floor in", [self.floor, "in", src, "zem.dat"], prepare=store)
        timed("floor out", [self.floor, "out", "zem.dat", out, str(mib * MIB)])
        if subprocess.run(["cmp", "-s", src, out]).returncode != 0:
            sys.exit(f"floor round trip of {mib} MiB differs")
        shutil.rmtree(d)

    def transfers(self, sizes):
        for mib in sizes:
            samples = {}
            for _ in range(self.runs):
                self.transfer_round(mib, samples)
            med = {k: statistics.median(v) * 1000 for k, v in samples.items()}
            self.rows.append((mib, med))
            self.samples[mib] = samples

    # The rows of the mount, zemtool's bulk commands and the 16 MiB
    # transfers against their targets: every round runs each contender once
    # (in turn, the order reversed every other round), and each ratio is the
    # median of the per-round ratios, with their range.

    def unmount_all(self):
        """What a failed step left mounted, unmounted (lazily) and ended."""
        for mnt, p in self.mounted.items():
            subprocess.run(["fusermount3", "-u", "-z", mnt], stderr=subprocess.DEVNULL)
            p.wait()
        self.mounted = {}

    def mount_ready(self):
        """Why a mount cannot be timed here, or None."""
        if not os.path.exists("/dev/fuse"):
            return "no /dev/fuse"
        if shutil.which("fusermount3") is None:
            return "no fusermount3"
        r = subprocess.run([self.zemtool, "mount", "--help"], capture_output=True, text=True)
        if r.returncode != 0:
            return "zemtool has no mount"
        if not os.path.exists(self.fuse_floor):
            return "no bench/fuse_floor (built only where libfuse3 is found)"
        return None

    def tree_sources(self):
        """10,000 host files of 1 KiB under a directory t: in t itself, and
        in 100 directories of 100."""
        trees = {}
        for tag, dirs in (("one directory", 1), ("100 directories", 100)):
            t = os.path.join(self.work, "trees", str(dirs), "t")
            for k in range(dirs):
                d = t if dirs == 1 else os.path.join(t, f"d{k:02d}")
                os.makedirs(d, exist_ok=True)
                for i in range(10000 // dirs):
                    with open(os.path.join(d, f"f{k * (10000 // dirs) + i:05d}"), "wb") as f:
                        f.write(os.urandom(1024))
            trees[tag] = t
        return trees

    def trees(self):
        if not hasattr(self, "_trees"):
            self._trees = self.tree_sources()
        return self._trees

    def start_mount(self, cmd, mnt, cwd):
        """Start a mount serving in the foreground; return once it is there."""
        p = subprocess.Popen(cmd, cwd=cwd, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                             stderr=subprocess.PIPE)
        self.mounted[mnt] = p
        for _ in range(6000):
            if os.path.ismount(mnt):
                return p
            if p.poll() is not None:
                sys.exit(f"mount failed: {cmd}: {p.stderr.read().decode().strip()}")
            time.sleep(0.005)
        sys.exit(f"mount not ready after 30 s: {cmd}")

    def stop_mount(self, p, mnt):
        subprocess.run(["fusermount3", "-u", mnt], check=True)
        del self.mounted[mnt]
        if p.wait() != 0:
            sys.exit(f"the mount on {mnt} ended with {p.returncode}: {p.stderr.read().decode().strip()}")

    def zem_mount(self, d, image):
        """zemtool mount as a user starts it (its defaults, no -o), serving
        in the foreground so that the bench knows when it has ended."""
        mnt = os.path.join(d, "mnt")
        os.makedirs(mnt, exist_ok=True)
        return self.start_mount([self.zemtool, "-f", image, "mount", "--foreground", mnt], mnt, d), mnt

    def floor_mount(self, d, source=None):
        mnt = os.path.join(d, "fmnt")
        os.makedirs(mnt, exist_ok=True)
        cmd = [self.fuse_floor, "--foreground"] + (["--from", source] if source else []) + [mnt]
        return self.start_mount(cmd, mnt, d), mnt

    def same(self, a, b, what):
        if subprocess.run(["diff", "-r", "-q", a, b], capture_output=True).returncode != 0:
            sys.exit(f"{what}: the copy differs from its source")

    def tree_image(self, tag, src):
        """The pristine image with src copied in as /t (through zemtool put -r),
        made once; the listing rows mount copies of it."""
        path = os.path.join(self.work, f"tree-{tag.split()[0]}.dat")
        if not os.path.exists(path):
            shutil.copyfile(self.pristine, path)
            subprocess.run([self.zemtool, "-f", path, "put", "-r", src, "/"], check=True,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        return path

    def mount_rows(self):
        src16 = self.host_file(16)
        listings = (("ls -lR", ["ls", "-lR"]), ("find", ["find"]), ("du", ["du"]))
        for r, order in rounds(self.runs):
            for tag, src in self.trees().items():
                d = tempfile.mkdtemp(dir=self.work)

                def mount_copy(kind, start, where):
                    p, mnt = start()
                    self.sample(f"{kind} cp -r, {tag}", run(["cp", "-r", src, mnt + "/"], d))
                    if r == 0:
                        self.same(src, os.path.join(mnt, "t"), f"cp -r into {where}, {tag}")
                    self.sample(f"{kind} rm -r, {tag}", run(["rm", "-r", os.path.join(mnt, "t")], d))
                    self.stop_mount(p, mnt)

                def zem_mount():
                    shutil.copyfile(self.pristine, os.path.join(d, "zem.dat"))
                    return self.zem_mount(d, "zem.dat")

                def zem_copy():
                    mount_copy("mount", zem_mount, "the mount")

                def floor_copy():
                    mount_copy("floor", lambda: self.floor_mount(d), "the FUSE floor")

                def host_copy():
                    dest = os.path.join(d, "host")
                    os.mkdir(dest)
                    self.sample(f"host cp -r, {tag}", run(["cp", "-r", src, dest + "/"], d))
                    self.sample(f"host rm -r, {tag}", run(["rm", "-r", os.path.join(dest, "t")], d))
                    os.rmdir(dest)

                for step in order([zem_copy, floor_copy, host_copy]):
                    step()
                image = self.tree_image(tag, src)
                for work, cmd in order(list(listings)):
                    def zem_list():
                        shutil.copyfile(image, os.path.join(d, "tree.dat"))
                        p, mnt = self.zem_mount(d, "tree.dat")
                        self.sample(f"mount {work}, {tag}", run(cmd + [os.path.join(mnt, "t")], d))
                        self.stop_mount(p, mnt)

                    def floor_list():
                        p, mnt = self.floor_mount(d, os.path.dirname(src))
                        self.sample(f"floor {work}, {tag}", run(cmd + [os.path.join(mnt, "t")], d))
                        self.stop_mount(p, mnt)

                    def host_list():
                        self.sample(f"host {work}, {tag}", run(cmd + [src], d))

                    for step in order([zem_list, floor_list, host_list]):
                        step()
                shutil.rmtree(d)

            # 16 MiB in and out: out is timed twice, the first read after the
            # copy in and the read again (the page cache kept across opens).
            d = tempfile.mkdtemp(dir=self.work)
            out = os.path.join(d, "out.bin")

            def big(tag, p, mnt):
                self.sample(f"{tag} 16 MiB in", run(["cp", src16, os.path.join(mnt, "f")], d))
                self.sample(f"{tag} 16 MiB out, first read", run(["cp", os.path.join(mnt, "f"), out], d))
                os.remove(out)
                self.sample(f"{tag} 16 MiB out, read again", run(["cp", os.path.join(mnt, "f"), out], d))
                if subprocess.run(["cmp", "-s", src16, out]).returncode != 0:
                    sys.exit(f"16 MiB through the {tag} differs")
                os.remove(out)
                self.stop_mount(p, mnt)

            def zem_big():
                shutil.copyfile(self.pristine, os.path.join(d, "zem.dat"))
                big("mount", *self.zem_mount(d, "zem.dat"))

            def floor_big():
                big("floor", *self.floor_mount(d))

            def host_big():
                self.sample("host 16 MiB cp", run(["cp", src16, out], d))
                os.remove(out)

            for step in order([zem_big, floor_big, host_big]):
                step()
            shutil.rmtree(d)

    def full_images(self):
        """Full 32 MiB volumes: one file as large as fits, and the 10,000
        files in 100 directories with one file filling the rest."""
        images = {}
        for tag, tree in (("one file", None), ("10,000 files and one", self.trees()["100 directories"])):
            path = os.path.join(self.work, f"full-{len(images)}.dat")
            shutil.copyfile(self.pristine, path)
            if tree:
                subprocess.run([self.zemtool, "-f", path, "put", "-r", tree, "/"], check=True,
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            info = subprocess.run([self.zemtool, "-f", path, "info"], check=True, capture_output=True,
                                  text=True).stdout
            fits = int(info.split("largest file that fits now: ")[1].split()[0])
            filler = os.path.join(self.work, "filler.bin")
            with open(filler, "wb") as f:
                f.write(os.urandom(fits))
            subprocess.run([self.zemtool, "-f", path, "put", filler, "/filler"], check=True,
                           stdout=subprocess.DEVNULL)
            os.remove(filler)
            images[tag] = path
        return images

    def tool_rows(self):
        fulls = self.full_images()
        for r, order in rounds(self.runs):
            for tag, src in self.trees().items():
                d = tempfile.mkdtemp(dir=self.work)

                def zem():
                    shutil.copyfile(self.pristine, os.path.join(d, "zem.dat"))
                    out = os.path.join(d, "zout")
                    os.mkdir(out)
                    z = [self.zemtool, "-f", "zem.dat"]
                    self.sample(f"zemtool put -r, {tag}", run(z + ["put", "-r", src, "/"], d))
                    self.sample(f"zemtool get -r, {tag}", run(z + ["get", "-r", "/t", out], d))
                    if r == 0:
                        self.same(src, os.path.join(out, "t"), f"zemtool get -r, {tag}")
                    self.sample(f"zemtool rm -r, {tag}", run(z + ["rm", "-r", "/t"], d))

                def fat():
                    shutil.copyfile(self.fat, os.path.join(d, "fat.img"))
                    out = os.path.join(d, "fout")
                    os.mkdir(out)
                    m = ["-i", "fat.img"]
                    self.sample(f"mcopy -s in, {tag}", run(["mcopy", "-s"] + m + [src, "::/"], d))
                    self.sample(f"mcopy -s out, {tag}", run(["mcopy", "-s"] + m + ["::/t", out], d))
                    if r == 0:
                        self.same(src, os.path.join(out, "t"), f"mcopy -s, {tag}")
                    self.sample(f"mdeltree, {tag}", run(["mdeltree"] + m + ["::/t"], d))

                for step in order([zem, fat]):
                    step()
                shutil.rmtree(d)
            for tag, image in fulls.items():
                cmds = [("info", ["info"]), ("check", ["check"]), ("ls -l /", ["ls", "-l", "/"])]
                for what, cmd in order(cmds):
                    self.sample(f"zemtool {what}, full volume, {tag}",
                                run([self.zemtool, "-f", image] + cmd, self.work))

    def sample(self, key, seconds):
        self.samples.setdefault("rows", {}).setdefault(key, []).append(seconds)

    def first_start(self):
        samples = {"first start": [], "32 MiB write": []}
        for _ in range(self.runs):
            d = tempfile.mkdtemp(dir=self.work)
            samples["first start"].append(run([self.zem], d, b"\x1b"))
            samples["32 MiB write"].append(
                run(["dd", "if=/dev/zero", "of=once.bin", "bs=1M", "count=32", "status=none"], d))
            shutil.rmtree(d)
        return {k: statistics.median(v) * 1000 for k, v in samples.items()}

    def many_sources(self):
        """10,000 small host files: in one directory, and spread over 100."""
        trees = {}
        for tag, dirs in (("one directory", 1), ("100 directories", 100)):
            root = os.path.join(self.work, f"many{dirs}")
            for k in range(dirs):
                d = os.path.join(root, f"d{k:02d}")
                os.makedirs(d)
                for i in range(10000 // dirs):
                    n = k * (10000 // dirs) + i
                    with open(os.path.join(d, f"f{n:05d}"), "wb") as f:
                        f.write(os.urandom(100 + n % 400))
            trees[tag] = root
        return trees

    def many(self, runs):
        """Create, list, read back and remove 10,000 small files in one run
        each: ZEM's file system against mcopy, mdir and mdeltree."""
        result = {}
        for tag, src in self.many_sources().items():
            dirs = sorted(os.listdir(src))
            samples = {}
            for _ in range(runs):
                d = tempfile.mkdtemp(dir=self.work)
                self.fresh(d, "zem.dat", self.pristine)
                self.fresh(d, "fat.img", self.fat)
                for sub in ("zout", "fout"):
                    os.mkdir(os.path.join(d, sub))
                steps = [
                    ("create", [self.many_tool, "put", src, "zem.dat"],
                     ["mcopy", "-s", "-i", "fat.img"] + [os.path.join(src, x) for x in dirs] + ["::/"]),
                    ("list", [self.many_tool, "ls", "zem.dat"], ["mdir", "-/", "-i", "fat.img", "::/"]),
                    ("read back", [self.many_tool, "get", "zem.dat", "zout"],
                     ["mcopy", "-s", "-i", "fat.img"] + [f"::/{x}" for x in dirs] + ["fout"]),
                    ("kill", [self.many_tool, "rm", "zem.dat"],
                     ["mdeltree", "-i", "fat.img"] + [f"::/{x}" for x in dirs]),
                ]
                for step, zem, fat in steps:
                    samples.setdefault(("zem", step), []).append(run(zem, d))
                    samples.setdefault(("fat", step), []).append(run(fat, d))
                    if step == "read back":
                        for sub in ("zout", "fout"):
                            if subprocess.run(["diff", "-r", "-q", src, os.path.join(d, sub)],
                                              capture_output=True).returncode != 0:
                                sys.exit(f"many files: {sub} differs from the source ({tag})")
                shutil.rmtree(d)
            result[tag] = samples
        return result

    def costs(self):
        out = subprocess.run([self.cost, self.work], check=True, capture_output=True, text=True)
        return [json.loads(line) for line in out.stdout.splitlines() if line.strip()]


def print_transfers(rows):
    print("| file | direction | ZEM console | zemtool | cp | mcopy (FAT16) | console / mcopy | "
          "zemtool / mcopy | console / cp | zemtool / cp |")
    print("|---|---|---|---|---|---|---|---|---|---|")
    for mib, med in rows:
        for way, tag in (("in", "import"), ("out", "export")):
            con, tool = med[f"console {way}"], med.get(f"zemtool {way}")
            cp, mc = med["cp"], med[f"mcopy {way}"]
            ts = lambda v: f"{v:.1f} ms" if v is not None else "n/a"
            ra = lambda a, b: f"{a / b:.2f} x" if a is not None else "n/a"
            print(f"| {mib} MiB | {tag} | {ts(con)} | {ts(tool)} | {cp:.1f} ms | {mc:.1f} ms | "
                  f"{ra(con, mc)} | {ra(tool, mc)} | {ra(con, cp)} | {ra(tool, cp)} |")


def spread(xs, ys):
    """Median of the per-round ratios and their range."""
    r = [a / b for a, b in zip(xs, ys)]
    return statistics.median(r), min(r), max(r)


# Transfer targets: (ZEM side, other side, at most).
TARGETS = [("console in", "mcopy in", 0.7), ("console in", "cp", 0.9),
           ("console out", "mcopy out", 0.4), ("console out", "cp", 0.9),
           ("zemtool in", "mcopy in", 0.7), ("zemtool in", "cp", 0.9),
           ("zemtool out", "mcopy out", 0.4), ("zemtool out", "cp", 0.9)]


def print_targets(b, mib):
    s = b.samples.get(mib)
    if not s:
        return
    print(f"| {mib} MiB | ratio (median of per-round ratios) | spread | target | met |")
    print("|---|---|---|---|---|")
    for a, o, goal in TARGETS:
        if a not in s:
            continue
        m, lo, hi = spread(s[a], s[o])
        print(f"| {a} / {o} | {m:.2f} x | {lo:.2f}..{hi:.2f} | <= {goal} x | {'yes' if m <= goal else 'no'} |")


def print_floor(b):
    print("| file | direction | floor | console / floor | zemtool / floor | cp / floor | mcopy / floor |")
    print("|---|---|---|---|---|---|---|")
    for mib, med in b.rows:
        for way, tag in (("in", "import"), ("out", "export")):
            fl = med[f"floor {way}"]
            tool = med.get(f"zemtool {way}")
            print(f"| {mib} MiB | {tag} | {fl:.1f} ms | {med[f'console {way}'] / fl:.2f} x | "
                  f"{(tool / fl) if tool else float('nan'):.2f} x | {med['cp'] / fl:.2f} x | "
                  f"{med[f'mcopy {way}'] / fl:.2f} x |")


def print_many(result):
    print("| 10,000 files in | step | ZEM | mtools | ZEM / mtools | spread |")
    print("|---|---|---|---|---|---|")
    for tag, s in result.items():
        for step in ("create", "list", "read back", "kill"):
            z, f = s[("zem", step)], s[("fat", step)]
            m, lo, hi = spread(z, f)
            print(f"| {tag} | {step} | {statistics.median(z) * 1000:.0f} ms | "
                  f"{statistics.median(f) * 1000:.0f} ms | {m:.2f} x | {lo:.2f}..{hi:.2f} |")


def sector_role(s):
    if s == 0:
        return "system info"
    if 1 <= s <= 17:
        return "FFN table" + (", first sector" if s == 1 else "")
    if s == 18:
        return "root directory, first sector"
    return "directory or file sector"


def print_wear(wear, svg):
    for w in wear:
        counts = sorted(w["counts"], key=lambda c: (-c[1], c[0]))
        total = w["writes"]
        avg_used = total / len(counts)
        avg_all = total / w["sectors"]
        print(f"{w['files']} creates and kills of 100-byte files, {w['wear']}: {total} writes to "
              f"{len(counts)} sectors; {avg_used:.1f} per written sector, {avg_all:.3f} per sector of the volume")
        print("| sector | role | writes | x the average written sector |")
        print("|---|---|---|---|")
        for s, n in counts[:5]:
            print(f"| {s} | {sector_role(s)} | {n} | {n / avg_used:.1f} |")
        print()
    if svg:
        write_wear_svg(wear, svg)
        print(f"(histogram written to {svg})")


def write_wear_svg(wear, path):
    """Bars: sectors by the number of writes each took, on log2 bins."""
    bins = [(1, 1), (2, 3), (4, 7), (8, 15), (16, 31), (32, 63), (64, 127), (128, 255), (256, 511),
            (512, 1023), (1024, 2047), (2048, 4095)]
    colors = ["#4878a8", "#d0803a"]
    W, H, left, top, bottom = 760, 360, 70, 40, 70
    plot_w, plot_h = W - left - 20, H - top - bottom
    import math
    rows = []
    for w in wear:
        hist = [0] * len(bins)
        for _, n in w["counts"]:
            for i, (lo, hi) in enumerate(bins):
                if lo <= n <= hi:
                    hist[i] += 1
        rows.append(hist)
    ymax = max(max(h) for h in rows)
    ylog = lambda v: 0 if v == 0 else (math.log10(v) + 0.3) / (math.log10(ymax) + 0.3)
    out = [f'<svg xmlns="http://www.w3.org/2000/svg" width="{W}" height="{H}" font-family="sans-serif" font-size="11">',
           f'<rect width="{W}" height="{H}" fill="white"/>',
           f'<text x="{W / 2}" y="18" text-anchor="middle" font-size="13">Writes per sector over 1,000 creates and kills of small files</text>']
    for k in (1, 10, 100, 1000):
        if k <= ymax:
            y = top + plot_h - ylog(k) * plot_h
            out.append(f'<line x1="{left}" y1="{y:.1f}" x2="{left + plot_w}" y2="{y:.1f}" stroke="#ddd"/>')
            out.append(f'<text x="{left - 6}" y="{y + 4:.1f}" text-anchor="end">{k}</text>')
    gw = plot_w / len(bins)
    bw = gw / (len(rows) + 1)
    for i, (lo, hi) in enumerate(bins):
        x0 = left + i * gw
        label = f"{lo}" if lo == hi else f"{lo}-{hi}"
        out.append(f'<text x="{x0 + gw / 2:.1f}" y="{top + plot_h + 16}" text-anchor="middle">{label}</text>')
        for r, hist in enumerate(rows):
            hgt = ylog(hist[i]) * plot_h
            x = x0 + bw * (r + 0.5)
            out.append(f'<rect x="{x:.1f}" y="{top + plot_h - hgt:.1f}" width="{bw:.1f}" height="{hgt:.1f}" fill="{colors[r % 2]}"/>')
            if hist[i]:
                out.append(f'<text x="{x + bw / 2:.1f}" y="{top + plot_h - hgt - 3:.1f}" text-anchor="middle" font-size="9">{hist[i]}</text>')
    out.append(f'<line x1="{left}" y1="{top + plot_h}" x2="{left + plot_w}" y2="{top + plot_h}" stroke="black"/>')
    out.append(f'<text x="{left + plot_w / 2}" y="{H - 30}" text-anchor="middle">writes a sector took (FFN table first sector: 1000; root first sector: 3000 or 46)</text>')
    out.append(f'<text x="16" y="{top + plot_h / 2}" transform="rotate(-90 16 {top + plot_h / 2})" text-anchor="middle">sectors (log scale)</text>')
    for r, w in enumerate(wear):
        out.append(f'<rect x="{left + 10}" y="{H - 18}" width="10" height="10" fill="{colors[r % 2]}" transform="translate({r * 300},0)"/>')
        out.append(f'<text x="{left + 25 + r * 300}" y="{H - 9}">{w["wear"]}</text>')
    out.append('</svg>')
    with open(path, "w") as f:
        f.write("\n".join(out) + "\n")


def issue_targets():
    """The rows of the final table: (work, ZEM's key, the other side's key,
    the set of samples, at most; None: shown for the distance only)."""
    rows = []
    for tag in ("one directory", "100 directories"):
        rows += [(f"mount: cp -r 10,000 files in, {tag} / host cp -r", f"mount cp -r, {tag}",
                  f"host cp -r, {tag}", "rows", 2.0),
                 (f"mount: cp -r 10,000 files in, {tag} / FUSE floor", f"mount cp -r, {tag}",
                  f"floor cp -r, {tag}", "rows", 1.3),
                 (f"FUSE floor: cp -r 10,000 files in, {tag} / host cp -r", f"floor cp -r, {tag}",
                  f"host cp -r, {tag}", "rows", None)]
    for work in ("ls -lR", "find", "du"):
        for tag in ("one directory", "100 directories"):
            rows += [(f"mount: {work}, {tag} / host", f"mount {work}, {tag}", f"host {work}, {tag}", "rows", 1.5),
                     (f"mount: {work}, {tag} / FUSE floor", f"mount {work}, {tag}", f"floor {work}, {tag}",
                      "rows", None),
                     (f"FUSE floor: {work}, {tag} / host", f"floor {work}, {tag}", f"host {work}, {tag}",
                      "rows", None)]
    for tag in ("one directory", "100 directories"):
        rows += [(f"mount: rm -r, {tag} / host rm -r (pages not synced)", f"mount rm -r, {tag}",
                  f"host rm -r, {tag}", "rows", 2.0),
                 (f"mount: rm -r, {tag} / FUSE floor", f"mount rm -r, {tag}", f"floor rm -r, {tag}", "rows", 1.3),
                 (f"FUSE floor: rm -r, {tag} / host rm -r", f"floor rm -r, {tag}", f"host rm -r, {tag}", "rows",
                  None)]
    rows += [("mount: 16 MiB cp in / host cp", "mount 16 MiB in", "host 16 MiB cp", "rows", 1.5),
             ("mount: 16 MiB cp in / FUSE floor", "mount 16 MiB in", "floor 16 MiB in", "rows", None),
             ("FUSE floor: 16 MiB cp in / host cp", "floor 16 MiB in", "host 16 MiB cp", "rows", None),
             ("mount: 16 MiB cp out, read again / host cp", "mount 16 MiB out, read again", "host 16 MiB cp",
              "rows", 1.1),
             ("mount: 16 MiB cp out, read again / FUSE floor", "mount 16 MiB out, read again",
              "floor 16 MiB out, read again", "rows", None),
             ("FUSE floor: 16 MiB cp out, read again / host cp", "floor 16 MiB out, read again", "host 16 MiB cp",
              "rows", None),
             ("mount: 16 MiB cp out, first read / host cp", "mount 16 MiB out, first read", "host 16 MiB cp",
              "rows", None),
             ("mount: 16 MiB cp out, first read / FUSE floor", "mount 16 MiB out, first read",
              "floor 16 MiB out, first read", "rows", None)]
    for tag in ("one directory", "100 directories"):
        rows += [(f"zemtool get -r, {tag} / mcopy -s", f"zemtool get -r, {tag}", f"mcopy -s out, {tag}", "rows", 0.8),
                 (f"zemtool put -r, {tag} / mcopy -s", f"zemtool put -r, {tag}", f"mcopy -s in, {tag}", "rows", 0.8)]
    for tag in ("one directory", "100 directories"):
        rows.append((f"zemtool rm -r, {tag} / mdeltree", f"zemtool rm -r, {tag}", f"mdeltree, {tag}", "rows", 1.0))
    for what in ("info", "check"):
        for tag in ("one file", "10,000 files and one"):
            full = f"full volume, {tag}"
            rows.append((f"zemtool {what}, full 32 MiB ({tag}) / zemtool ls -l /", f"zemtool {what}, {full}",
                         f"zemtool ls -l /, {full}", "rows", 2.0))
    for who, key in (("console", "console"), ("zemtool put", "zemtool")):
        rows += [(f"16 MiB import, {who} / import floor", f"{key} in", "floor in", 16, 1.15),
                 (f"16 MiB import, {who} / mcopy", f"{key} in", "mcopy in", 16, 0.9)]
    for who, key in (("console", "console"), ("zemtool get", "zemtool")):
        rows.append((f"16 MiB export, {who} / export floor", f"{key} out", "floor out", 16, 1.1))
    return rows


def print_rows(b):
    """Every timed row of the mount and the bulk commands, as medians."""
    s = b.samples.get("rows", {})
    print("| work | median | fastest | slowest | rounds |")
    print("|---|---|---|---|---|")
    for k, v in s.items():
        print(f"| {k} | {statistics.median(v) * 1000:.1f} ms | {min(v) * 1000:.1f} ms | "
              f"{max(v) * 1000:.1f} ms | {len(v)} |")


def print_issue_targets(b):
    print("| work | ratio (median of per-round ratios) | spread | target | met |")
    print("|---|---|---|---|---|")
    for work, a, o, group, goal in issue_targets():
        s = b.samples.get(group, {})
        if a not in s or o not in s:
            continue
        m, lo, hi = spread(s[a], s[o])
        target = f"<= {goal} x" if goal else "(shown)"
        met = ("yes" if m <= goal else "no") if goal else "-"
        print(f"| {work} | {m:.2f} x | {lo:.2f}..{hi:.2f} | {target} | {met} |")


def main():
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("--build", default="build-release")
    ap.add_argument("--runs", type=int, default=9)
    ap.add_argument("--sizes", default="1,16,30")
    ap.add_argument("--only", choices=("mount", "tool", "transfer"),
                    help="only these rows: the mount's, zemtool's bulk commands, or the transfers")
    ap.add_argument("--many-runs", type=int, default=3, help="rounds of the 10,000-file rows (0: none)")
    ap.add_argument("--svg", default="bench/wear.svg", help="where the wear histogram goes ('' : nowhere)")
    args = ap.parse_args()
    sizes = [int(s) for s in args.sizes.split(",")]
    if args.only == "transfer" and 16 not in sizes:
        sizes.append(16)
    t_start = time.perf_counter()
    with tempfile.TemporaryDirectory(prefix="zembench.") as work:
        b = Bench(args.build, args.runs, work)
        b.setup()
        print(f"Machine: {machine()}; medians of {args.runs} runs; data in the page cache.")
        if args.only in (None, "transfer"):
            print()
            print("== transfers (wall time per command, process start included)")
            b.transfers(sizes)
            print_transfers(b.rows)
            print()
            print("== targets (16 MiB; ratios of the same rounds)")
            print_targets(b, 16)
            print()
            print("== the floor: the host file into and out of the mapped image at the sector stride, nothing else")
            print_floor(b)
        if args.only in (None, "mount"):
            print()
            print("== the mount (zemtool mount with its defaults) against the host and the FUSE floor")
            why = b.mount_ready()
            if why:
                print(f"not measured: {why}")
            else:
                print("(10,000 files of 1 KiB: cp -r and rm -r in one mount, rm -r right after the copy;")
                print(" ls -lR, find and du each on a fresh mount of the copied tree, against the host's tree;")
                print(" 16 MiB: cp in, then out twice, the first read after the copy in and the read again)")
                try:
                    b.mount_rows()
                finally:
                    b.unmount_all()
        if args.only in (None, "tool"):
            print()
            print("== zemtool's bulk commands (10,000 files of 1 KiB) against mtools on the FAT16 image")
            b.tool_rows()
        if args.only in (None, "mount", "tool"):
            print_rows(b)
        if args.only is None:
            print()
            fs = b.first_start()
            print("== first start (create 32 MiB and format; progress to a pipe)")
            print(f"| first start | {fs['first start']:.1f} ms | one 32 MiB write (dd) | "
                  f"{fs['32 MiB write']:.1f} ms | ratio | {fs['first start'] / fs['32 MiB write']:.2f} x |")
            print()
            print("== peak resident set (the mapped image is 32768 KiB; the bound is that plus 4096)")
            print("| command | peak KiB | within 36864 KiB |")
            print("|---|---|---|")
            for k, v in b.peak.items():
                print(f"| {k} | {v} | {'yes' if v <= 36864 else 'no'} |")
            print()
            print("== sector accesses and how costs grow (in process, RAM store)")
            print("| operation | sector reads | writes | reads per KiB | writes per KiB | time |")
            print("|---|---|---|---|---|---|")
            costs = b.costs()
            for c in costs:
                if "wear" in c:
                    continue
                per = lambda n: f"{n / c['kib']:.2f}" if c["kib"] else "-"
                print(f"| {c['what']} | {c['reads']} | {c['writes']} | {per(c['reads'])} | "
                      f"{per(c['writes'])} | {c['ms']:.3f} ms |")
            print()
            print("== wear (in process, the store's write log)")
            print_wear([c for c in costs if "wear" in c], args.svg)
            if args.many_runs:
                print()
                print(f"== 10,000 small files (100..499 bytes), one run per step, medians of {args.many_runs} rounds")
                print_many(b.many(args.many_runs))
        print()
        print(f"== the targets (medians of {args.runs} alternating rounds; spread: the range of the per-round ratios)")
        print_issue_targets(b)
    print()
    print(f"(the bench took {time.perf_counter() - t_start:.0f} s)")


if __name__ == "__main__":
    main()
