#!/usr/bin/env python3
"""The pages of two builds' zemtool view, byte for byte, on a table of
images: empty, a small tree, damaged chains and sectors, crafted names,
the default data bound just below, at and above 4096 sectors, a full
32 MiB volume, many files, windows, --against with and without windows,
--data, -o. For a change to view that must not change its page (the
harness beside it, equiv.py, leaves view out).

Run: tools/equiv/view_pages.py OLD_ZEMTOOL NEW_ZEMTOOL
(exit 0 when every page agrees; one line per case either way). The images
are made by OLD_ZEMTOOL in a scratch directory.
"""
import json, os, random, shutil, subprocess, sys, tempfile
OLD, NEW = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
W = tempfile.mkdtemp(prefix="view-pages-")
def z(*a, check=True):
    r = subprocess.run([OLD] + list(a), cwd=W, capture_output=True)
    if check and r.returncode != 0: raise SystemExit(f"{a}: {r.stderr.decode()}")
    return r.stdout
def put(img, name, data, path):
    open(os.path.join(W, name), "wb").write(data); z("-f", img, "put", name, path)
rnd = random.Random(7)
def rb(n): return rnd.randbytes(n)
# empty volumes
z("-f", "empty.img", "format", "--sectors", "256", "--files", "50")
z("-f", "empty-default.img", "format")
# small tree
z("-f", "tree.img", "format", "--sectors", "512", "--files", "100")
z("-f", "tree.img", "mkdir", "/d"); z("-f", "tree.img", "mkdir", "/d/e")
put("tree.img", "a", rb(1000), "/a"); put("tree.img", "b", rb(0), "/d/empty"); put("tree.img", "c", rb(5000), "/d/e/c")
put("tree.img", "n", rb(20), "/<img onerror=1>"); put("tree.img", "m", rb(30), "/d/a&b>c")
# damaged: copy of tree with a broken chain, a loop, an unknown type byte, a free sector with data, a bad filler
img = bytearray(open(os.path.join(W, "tree.img"), "rb").read())
chain = json.loads(z("-f", "tree.img", "chain", "--json", "/d/e/c"))
secs = [s["sector"] for s in chain["sectors"]]
img[secs[3]*512:(secs[3]+1)*512] = b"\xff"*512          # erased in the middle
a = json.loads(z("-f", "tree.img", "chain", "--json", "/a"))["sectors"]
s1 = a[1]["sector"]; img[s1*512+12:s1*512+16] = a[0]["sector"].to_bytes(4, "little")  # loop back
img[500*512] = 0x77                                       # unknown type byte
img[501*512+100] = 0x00                                   # free sector, payload not erased
img[502*512+1] = 0x00                                     # free sector, filler not erased
img[503*512+5] = 0x12                                     # free sector, header field
open(os.path.join(W, "damaged.img"), "wb").write(img)
# crafted names: '/', markup, a byte that is no UTF-8, a control byte
img = bytearray(open(os.path.join(W, "tree.img"), "rb").read())
t = bytes(img)
for old, new in ((b"<img onerror=1>", b"</script><b>\xff\x01"), (b"a&b>c", b"x/y\xc3")):
    i = t.find(old); img[i:i+len(old)] = new + b"\0"*(len(old)-len(new)) if len(new) < len(old) else new[:len(old)]
open(os.path.join(W, "names.img"), "wb").write(img)
# a window: 4 KiB before, 8 KiB after
t = open(os.path.join(W, "tree.img"), "rb").read()
open(os.path.join(W, "held.bin"), "wb").write(b"\xa5"*4096 + t + b"\x5a"*8192)
# the other image for --against
shutil.copy(os.path.join(W, "tree.img"), os.path.join(W, "other.img"))
z("-f", "other.img", "rm", "/a"); put("other.img", "o", rb(700), "/new")
z("-f", "other.img", "put", "-o", "o", "/d/empty")
open(os.path.join(W, "other.bin"), "wb").write(b"\x00"*1024 + open(os.path.join(W, "other.img"), "rb").read())
# the default-data bound: payloads that hold data just below, at and above 4096
def bound_image(name, held):
    z("-f", name, "format", "--sectors", "6000", "--files", "10")
    base = 3  # descriptor, FFN table, root directory
    put(name, "f", rb((held - base) * 496), "/f")
for name, held in (("b4095.img", 4095), ("b4096.img", 4096), ("b4097.img", 4097)):
    bound_image(name, held)
# full volume, and many files
z("-f", "full.img", "format")
fits = int(z("-f", "full.img", "info").decode().split("largest file that fits now: ")[1].split()[0])
put("full.img", "filler", rb(fits), "/filler")
z("-f", "many.img", "format", "--sectors", "8192", "--files", "2000")
for d in range(10):
    z("-f", "many.img", "mkdir", f"/d{d}")
    for f in range(30): put("many.img", "x", rb(rnd.randrange(0, 1500)), f"/d{d}/f{f}")
# many findings: every fifth sector of many.img with a type byte that is no type
img = bytearray(open(os.path.join(W, "many.img"), "rb").read())
for sec in range(3, len(img) // 512, 5):
    img[sec * 512] = 0x55
open(os.path.join(W, "findings.img"), "wb").write(img)
cases = []
for im in ("empty.img", "empty-default.img", "tree.img", "damaged.img", "names.img", "b4095.img", "b4096.img",
           "b4097.img", "full.img", "many.img", "findings.img", "other.img"):
    cases += [["-f", im, "view"], ["-f", im, "view", "--data"]]
cases += [
    ["-f", "held.bin", "--offset", "4096", "view"],
    ["-f", "held.bin", "--offset", "4096", "--size", str(512*512), "view", "--data"],
    ["-f", "tree.img", "view", "--against", "other.img"],
    ["-f", "damaged.img", "view", "--against", "tree.img", "--data"],
    ["-f", "tree.img", "view", "--against", "other.bin", "--offset-b", "1024"],
    ["-f", "held.bin", "--offset", "4096", "view", "--against", "other.bin", "--offset-b", "1024"],
    ["-f", "full.img", "view", "--against", "tree.img"],
    ["-f", "many.img", "view", "--against", "many.img"],
    ["-f", "tree.img", "view", "-o", "-"],
]
bad = 0
for c in cases:
    ro = subprocess.run([OLD] + c, cwd=W, capture_output=True)
    rn = subprocess.run([NEW] + c, cwd=W, capture_output=True)
    same = ro.stdout == rn.stdout and ro.returncode == rn.returncode and ro.stderr == rn.stderr
    page = rn.stdout
    i = page.find(b'id="zem-data">'); doc = json.loads(page[i+14:page.find(b"</script>", i)]) if i >= 0 else {}
    print(("same " if same else "DIFF ") + f"{len(page):>9} data={doc.get('data')} bytes={len(doc.get('bytes', []))} "
          f"status={rn.returncode} " + " ".join(c))
    bad += not same
# -o FILE
for c in (["-f", "tree.img", "view", "-o", "p.html"], ["-f", "full.img", "view", "--data", "-o", "p.html"]):
    subprocess.run([OLD] + c, cwd=W, check=True); po = open(os.path.join(W, "p.html"), "rb").read()
    subprocess.run([NEW] + c, cwd=W, check=True); pn = open(os.path.join(W, "p.html"), "rb").read()
    print(("same " if po == pn else "DIFF ") + f"{len(pn):>9} " + " ".join(c)); bad += po != pn
print("differences:", bad)
shutil.rmtree(W)
sys.exit(1 if bad else 0)
