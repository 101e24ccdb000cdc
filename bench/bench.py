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
        self.peak_tool = os.path.abspath(os.path.join(build, "bench", "peak_rss"))
        self.runs = runs
        self.work = work
        self.pristine = os.path.join(work, "pristine.dat")
        self.fat = os.path.join(work, "pristine-fat16.img")
        self.rows = []
        self.peak = {}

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
        shutil.rmtree(d)

    def transfers(self, sizes):
        for mib in sizes:
            samples = {}
            for _ in range(self.runs):
                self.transfer_round(mib, samples)
            med = {k: statistics.median(v) * 1000 for k, v in samples.items()}
            self.rows.append((mib, med))

    def mount_ready(self):
        """Why zemtool mount cannot be timed here, or None."""
        if not os.path.exists("/dev/fuse"):
            return "no /dev/fuse"
        if shutil.which("fusermount3") is None:
            return "no fusermount3"
        r = subprocess.run([self.zemtool, "mount", "--help"], capture_output=True, text=True)
        if r.returncode != 0:
            return "zemtool has no mount"
        return None

    def mount_round(self, mib, samples):
        """cp into and out of a mounted image, and cp on the host, in one round."""
        src = self.host_file(mib)
        d = tempfile.mkdtemp(dir=self.work)
        mnt = os.path.join(d, "mnt")
        os.mkdir(mnt)
        out = os.path.join(d, "out.bin")
        self.fresh(d, "zem.dat", self.pristine)
        subprocess.run([self.zemtool, "-f", "zem.dat", "mount", "mnt"], cwd=d, check=True)
        try:
            samples.setdefault("mount in", []).append(run(["cp", src, "mnt/f"], d))
            samples.setdefault("mount out", []).append(run(["cp", "mnt/f", out], d))
            if subprocess.run(["cmp", "-s", src, out]).returncode != 0:
                sys.exit(f"round trip of {mib} MiB through the mount differs")
            os.remove(out)
            samples.setdefault("cp", []).append(run(["cp", src, out], d))
        finally:
            subprocess.run(["fusermount3", "-u", mnt], check=True)
        # The mount ends on its own once unmounted; its lock goes with it.
        for _ in range(500):
            if subprocess.run([self.zemtool, "-f", "zem.dat", "info"], cwd=d,
                              capture_output=True).returncode == 0:
                break
            time.sleep(0.01)
        shutil.rmtree(d)

    def mount_transfers(self, mib):
        samples = {}
        for _ in range(self.runs):
            self.mount_round(mib, samples)
        return {k: statistics.median(v) * 1000 for k, v in samples.items()}

    def first_start(self):
        samples = {"first start": [], "32 MiB write": []}
        for _ in range(self.runs):
            d = tempfile.mkdtemp(dir=self.work)
            samples["first start"].append(run([self.zem], d, b"\x1b"))
            samples["32 MiB write"].append(
                run(["dd", "if=/dev/zero", "of=once.bin", "bs=1M", "count=32", "status=none"], d))
            shutil.rmtree(d)
        return {k: statistics.median(v) * 1000 for k, v in samples.items()}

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


def main():
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("--build", default="build-release")
    ap.add_argument("--runs", type=int, default=9)
    ap.add_argument("--sizes", default="1,16,30")
    args = ap.parse_args()
    sizes = [int(s) for s in args.sizes.split(",")]
    with tempfile.TemporaryDirectory(prefix="zembench.") as work:
        b = Bench(args.build, args.runs, work)
        b.setup()
        print(f"Machine: {machine()}; medians of {args.runs} runs; data in the page cache.")
        print()
        print("== transfers (wall time per command, process start included)")
        b.transfers(sizes)
        print_transfers(b.rows)
        print()
        print("== cp into and out of a mounted image (zemtool mount) against cp on the host")
        why = b.mount_ready()
        if why:
            print(f"not measured: {why}")
        else:
            print("| file | cp into the mount | cp out of the mount | cp on the host | in / cp | out / cp |")
            print("|---|---|---|---|---|---|")
            m = b.mount_transfers(16)
            print(f"| 16 MiB | {m['mount in']:.1f} ms | {m['mount out']:.1f} ms | {m['cp']:.1f} ms | "
                  f"{m['mount in'] / m['cp']:.2f} x | {m['mount out'] / m['cp']:.2f} x |")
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
        for c in b.costs():
            per = lambda n: f"{n / c['kib']:.2f}" if c["kib"] else "-"
            print(f"| {c['what']} | {c['reads']} | {c['writes']} | {per(c['reads'])} | "
                  f"{per(c['writes'])} | {c['ms']:.3f} ms |")


if __name__ == "__main__":
    main()
