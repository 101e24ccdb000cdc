// zemtool view: the page's style sheet and script. The script reads the
// JSON document embedded in the page (element zem-data) and builds the
// page from it; names reach the page only as textContent and through the
// canvas's fillText, never as markup.
namespace zemtool {

// A const pointer at namespace scope has internal linkage by default, so without these extern
// declarations ahead of the definitions other source files could not link to the two strings. The
// second const makes the pointer itself fixed, not only the characters it points to. Both are
// string literals with static storage, so a caller may keep the pointer for the whole run and must
// not free it.
extern const char* const pcViewStyle;
// The script takes the document's arrays on trust of their shape: class, owner, type, file_number,
// index and next are each indexed by sector number, and owner holds an index into nodes, or a
// negative number for none. A same_chain link is followed one step only, so the node it names must
// hold its own chain. A sector absent from bytes is dumped as FF throughout. A chain is called
// broken when its end reason is not "last", or when a file is longer than its sectors hold: at a
// payload of 500, three sectors hold 1500 bytes, too few for a length of 1600.
extern const char* const pcViewScript;

// The ids and class names here must match those the script gives its elements, since it builds the
// page itself. The tip has pointer-events off so that it does not take the mouse from the canvas
// beneath, and is fixed because the script places it by clientX and clientY. It keeps white space,
// and .lines keeps line breaks, because describe() joins its parts with newlines that would
// otherwise run together. In a raw string the text ends at the first closing parenthesis followed
// by ZEM and a quote, so that sequence cannot appear inside.
const char* const pcViewStyle = R"ZEM(body { font: 14px system-ui, sans-serif; margin: 12px; color: #222; background: #fafafa; }
h1 { font-size: 18px; margin: 0 0 6px; }
h2 { font-size: 15px; margin: 12px 0 4px; }
#main { display: flex; gap: 16px; align-items: flex-start; }
#mapbox { flex: 0 0 auto; width: min-content; min-width: 300px; }
#scroll { overflow: auto; width: fit-content; max-width: 70vw; max-height: 80vh; border: 1px solid #bbb; background: #fff; }
canvas { display: block; image-rendering: pixelated; cursor: crosshair; }
aside { flex: 1 1 360px; min-width: 320px; }
#legend { list-style: none; padding: 0; margin: 4px 0; display: flex; flex-wrap: wrap; gap: 4px 14px; }
.swatch { display: inline-block; width: 12px; height: 12px; margin-right: 4px; vertical-align: -1px; border: 1px solid #888; }
#tip { position: fixed; pointer-events: none; background: #333; color: #fff; padding: 3px 6px; font-size: 12px;
  border-radius: 3px; display: none; white-space: pre; }
#tree { list-style: none; padding: 0; margin: 0; max-height: 30vh; overflow: auto; font-family: monospace; }
#tree button, #findings button { font: inherit; border: none; background: none; padding: 0 2px; cursor: pointer;
  text-align: left; color: #124; }
#tree button.chosen { background: #ffd60a; }
.mark { font-weight: bold; margin-left: 6px; }
.added { color: #1b7f2a; } .removed { color: #b00020; } .changed { color: #a05a00; } .broken { color: #d62828; }
pre { font-size: 12px; background: #fff; border: 1px solid #ccc; padding: 4px; overflow: auto; }
dl { display: grid; grid-template-columns: max-content auto; gap: 2px 10px; margin: 4px 0; }
.lines { white-space: pre-line; }
dt { color: #555; } dd { margin: 0; font-family: monospace; }
#findings { padding-left: 20px; max-height: 25vh; overflow: auto; }
)ZEM";

// Being raw, this literal passes backslashes on for JavaScript to decode. The script runs at once,
// so zem-data and the body must already exist. The columns double from 16 until their square
// reaches N: 2880 sectors give 64 columns, 45 rows and a zoom of 10, so sector 100 sits at column
// 36, row 1. draw() repaints everything, later layers covering earlier ones: class, chain, finding
// rings, difference corners, places, chosen frame. Where findings overlap, or a chain repeats a
// sector, the first one counts. shown() calls hex2 before its place in the text, which works
// because function declarations are hoisted.
const char* const pcViewScript = R"ZEM("use strict";
(function () {
  const d = JSON.parse(document.getElementById("zem-data").textContent);
  const N = d.sectors;
  const CLASS_NAMES = ["system info", "FFN table", "directory", "file", "erased/free", "damaged or unknown"];
  const COLOURS = ["#8e44ad", "#e08e0b", "#2e6fd8", "#2f9e44", "#e4e4e4", "#d62828"];
  const LIT = "#ffd60a";
  const typeLabels = new Map(d.type_labels.map(function (p) { return [p[0], p[1]]; }));
  const bytes = new Map(d.bytes.map(function (p) { return [p[0], p[1]]; }));
  const differs = new Set(d.against ? d.against.sectors : []);
  const findingAt = new Map();
  const findings = d.check.findings;
  findings.forEach(function (f, i) {
    if (f.sector < 0) return;
    const last = f.last_sector >= f.sector ? Math.min(f.last_sector, N - 1) : f.sector;
    for (let s = f.sector; s <= last; ++s) if (!findingAt.has(s)) findingAt.set(s, i);
  });
  const marks = new Map();
  if (d.against) {
    d.against.added.forEach(function (p) { marks.set(p, "added"); });
    d.against.changed.forEach(function (p) { marks.set(p, "changed"); });
  }

  function el(tag, cls, text) {
    const e = document.createElement(tag);
    if (cls) e.className = cls;
    if (text !== undefined) e.textContent = text;
    return e;
  }
  function add(parent, child) { parent.appendChild(child); return child; }
  function counted(n, what) { return n + " " + what + (n === 1 ? "" : "s"); }
  // A name or path as the page shows it: a control byte as \xNN, as the
  // text commands show it, so that no name takes on a line break or a
  // byte one cannot see; and for one that is no UTF-8, whose stray bytes
  // the document gives as U+FFFD, its bytes in hex beside it, so that two
  // names that differ only there are told apart.
  function shown(text, hex) {
    const t = String(text).replace(/[\u0000-\u001f\u007f]/g, function (c) { return "\\x" + hex2(c.charCodeAt(0)); });
    return hex === undefined ? t : t + " [bytes " + hex + "]";
  }

  // The page's frame.
  const body = document.body;
  const h1 = add(body, el("h1", "", "ZEM volume "));
  add(h1, el("span", "", shown(d.image, d.image_hex)));
  add(body, el("p", "", N + " sectors of 512 bytes" + (d.offset ? ", " + d.offset + " bytes into the file" : "") +
    "; check: " + d.check.verdict + ", " + counted(d.check.problems, "problem") + ", " +
    counted(d.check.warnings, "warning")));
  const main = add(body, el("div"));
  main.id = "main";
  const mapbox = add(main, el("section"));
  mapbox.id = "mapbox";
  const legend = add(mapbox, el("ul"));
  legend.id = "legend";
  const counts = [0, 0, 0, 0, 0, 0];
  d.class.forEach(function (c) { ++counts[c]; });
  CLASS_NAMES.forEach(function (name, c) {
    const li = add(legend, el("li"));
    add(li, el("span", "swatch")).style.background = COLOURS[c];
    add(li, el("span", "", name + ": " + counts[c]));
  });
  const liLit = add(legend, el("li"));
  add(liLit, el("span", "swatch")).style.background = LIT;
  add(liLit, el("span", "", "chain chosen (its place on each sector)"));
  add(legend, el("li", "", "red ring: a finding (" + findings.length + ")"));
  if (d.against) add(legend, el("li", "", "black corner: differs from the other image (" + differs.size + ")"));
  const controls = add(mapbox, el("div"));
  const zoomOut = add(controls, el("button", "", "\u2212"));
  const zoomIn = add(controls, el("button", "", "+"));
  const zoomText = add(controls, el("span"));
  const scroll = add(mapbox, el("div"));
  scroll.id = "scroll";
  const canvas = add(scroll, el("canvas"));
  const tip = add(body, el("div"));
  tip.id = "tip";
  const aside = add(main, el("aside"));
  add(aside, el("h2", "", "Tree"));
  const tree = add(aside, el("ul"));
  tree.id = "tree";
  const chainInfo = add(aside, el("p", "", "Choose a file or directory to light its chain."));
  // The findings before the sector, whose dump is long.
  add(aside, el("h2", "", "Findings"));
  const findingList = add(aside, el("ol"));
  findingList.id = "findings";
  add(aside, el("h2", "", "Sector"));
  const sectorTitle = add(aside, el("p", "lines", "Choose a sector on the map."));
  const fields = add(aside, el("dl"));
  const nextButton = add(aside, el("button", "", "next"));
  nextButton.disabled = true;
  const dumpBox = add(aside, el("pre"));

  // The map: one cell per sector, in rows of a power of two.
  let cols = 16;
  while (cols * cols < N) cols *= 2;
  const rows = Math.ceil(N / cols);
  let zoom = Math.max(2, Math.min(32, Math.floor(640 / cols)));
  let lit = [];
  let placeOf = new Map();
  let chosen = -1;
  let chosenNode = -1;
  let breakText = "";
  const state = { drawn: false };

  function draw() {
    const z = zoom;
    const gap = z > 4 ? 1 : 0;
    canvas.width = cols * z;
    canvas.height = rows * z;
    zoomText.textContent = " " + z + " px per sector, " + cols + " per row";
    const g = canvas.getContext("2d");
    g.fillStyle = "#fff";
    g.fillRect(0, 0, canvas.width, canvas.height);
    for (let c = 0; c < COLOURS.length; ++c) {
      g.fillStyle = COLOURS[c];
      for (let s = 0; s < N; ++s)
        if (d.class[s] === c) g.fillRect((s % cols) * z, Math.floor(s / cols) * z, z - gap, z - gap);
    }
    g.fillStyle = LIT;
    lit.forEach(function (s) { g.fillRect((s % cols) * z, Math.floor(s / cols) * z, z - gap, z - gap); });
    g.lineWidth = Math.max(1, Math.floor(z / 6));
    g.strokeStyle = "#b00020";
    findingAt.forEach(function (i, s) {
      const w = g.lineWidth;
      g.strokeRect((s % cols) * z + w / 2, Math.floor(s / cols) * z + w / 2, z - gap - w, z - gap - w);
    });
    g.fillStyle = "#000";
    differs.forEach(function (s) {
      if (s >= N) return;
      const x = (s % cols) * z, y = Math.floor(s / cols) * z, k = Math.max(2, Math.ceil(z / 2));
      g.beginPath();
      g.moveTo(x, y);
      g.lineTo(x + k, y);
      g.lineTo(x, y + k);
      g.fill();
    });
    if (z >= 14) {
      g.fillStyle = "#000";
      g.font = Math.floor(z * 0.45) + "px monospace";
      g.textAlign = "center";
      g.textBaseline = "middle";
      placeOf.forEach(function (place, s) {
        g.fillText(String(place + 1), (s % cols) * z + z / 2, Math.floor(s / cols) * z + z / 2);
      });
    }
    if (chosen >= 0) {
      g.lineWidth = 2;
      g.strokeStyle = "#0040ff";
      g.strokeRect((chosen % cols) * z + 1, Math.floor(chosen / cols) * z + 1, z - 2, z - 2);
    }
    state.drawn = true;
  }
  zoomIn.addEventListener("click", function () { if (zoom < 64) { zoom *= 2; draw(); } });
  zoomOut.addEventListener("click", function () { if (zoom > 1) { zoom = Math.max(1, Math.floor(zoom / 2)); draw(); } });
  canvas.addEventListener("wheel", function (e) {
    if (!e.ctrlKey) return;
    e.preventDefault();
    if (e.deltaY < 0 && zoom < 64) zoom *= 2;
    else if (e.deltaY > 0 && zoom > 1) zoom = Math.max(1, Math.floor(zoom / 2));
    draw();
  }, { passive: false });

  function sectorAt(e) {
    const r = canvas.getBoundingClientRect();
    const x = Math.floor((e.clientX - r.left) / zoom), y = Math.floor((e.clientY - r.top) / zoom);
    const s = y * cols + x;
    return x >= 0 && x < cols && y >= 0 && s < N ? s : -1;
  }
  function ownerText(s) {
    const o = d.owner[s];
    if (o < 0) return d.class[s] === 4 ? "on no chain" : "on no chain the tree reaches";
    const n = d.nodes[o];
    return (n.kind === "file" ? "file " : "directory ") + shown(n.path, n.path_hex);
  }
  function describe(s) {
    let t = "sector " + s + ": " + CLASS_NAMES[d.class[s]] + "\n" + ownerText(s);
    if (placeOf.has(s)) t += "\nplace " + (placeOf.get(s) + 1) + " of " + lit.length + " in the chain chosen";
    if (findingAt.has(s)) t += "\n" + findings[findingAt.get(s)].kind + ": " + findings[findingAt.get(s)].text;
    if (differs.has(s)) t += "\ndiffers from the other image";
    return t;
  }
  canvas.addEventListener("mousemove", function (e) {
    const s = sectorAt(e);
    if (s < 0) { tip.style.display = "none"; return; }
    tip.textContent = describe(s);
    tip.style.left = (e.clientX + 14) + "px";
    tip.style.top = (e.clientY + 14) + "px";
    tip.style.display = "block";
  });
  canvas.addEventListener("mouseleave", function () { tip.style.display = "none"; });
  canvas.addEventListener("click", function (e) { const s = sectorAt(e); if (s >= 0) selectSector(s); });

  // A sector's header and bytes, as the console's dump shows them on a pipe.
  function pad5(v) { const t = String(v); return t.length >= 5 ? t : " ".repeat(5 - t.length) + t; }
  function hex2(v) { return (v < 16 ? "0" : "") + v.toString(16).toUpperCase(); }
  function header(s) {
    if (!(s >= 0 && s < N)) return null;
    return { type: d.type[s], file_number: d.file_number[s], index: d.index[s], next: d.next[s] };
  }
  function dump(s) {
    if (!d.data || !(s >= 0 && s < N)) return "";
    const h = header(s);
    let t = "Sector Number : " + pad5(s) + "\n" + "Sector Type   : " + (typeLabels.get(h.type) || "") + "\n" +
      "File Number   : " + pad5(h.file_number) + "\n" + "Index Sector  : " + pad5(h.index) + "\n" +
      "Next Sector   : " + pad5(h.next) + "\n";
    const held = bytes.has(s) ? atob(bytes.get(s)) : "";
    for (let i = 0; i < d.payload; i += 16) {
      let line = hex2(i >> 8) + hex2(i & 255) + "  ", text = "";
      for (let k = i; k < i + 16; ++k) {
        const b = held === "" ? 255 : held.charCodeAt(k);
        line += hex2(b) + " ";
        text += b < 0x20 || b >= 0x80 ? "." : String.fromCharCode(b);
      }
      t += line + text + "\n";
    }
    return t + "\n";
  }
  function selectSector(s) {
    if (!(s >= 0 && s < N)) return false;
    chosen = s;
    const h = header(s);
    sectorTitle.textContent = describe(s);
    fields.textContent = "";
    [["type", h.type + " (" + ((typeLabels.get(h.type) || "no type").trim()) + ")"], ["file number", h.file_number],
     ["index", h.index], ["next", h.next]].forEach(function (p) {
      add(fields, el("dt", "", p[0]));
      add(fields, el("dd", "", String(p[1])));
    });
    nextButton.disabled = !(h.next >= 0 && h.next < N);
    dumpBox.textContent = d.data ? dump(s) : "The page holds no bytes of this volume (zemtool view --data holds them).";
    draw();
    return true;
  }
  nextButton.addEventListener("click", function () { if (chosen >= 0) selectSector(d.next[chosen]); });

  // The tree, in the order the walk met it.
  const treeButtons = [];
  // A node's chain; a file whose entry leads into an earlier file's chain
  // (a damaged volume) names that file instead of holding it again.
  function chainOf(n) { return n.same_chain !== undefined ? d.nodes[n.same_chain].chain : n.chain; }
  function chainBreak(n) {
    const e = n.end, chain = chainOf(n);
    if (e.reason !== "last") {
      const at = chain.length ? "after sector " + chain[chain.length - 1] + ", place " + chain.length
                              : "at its start";
      return "The chain breaks " + at + ": sector " + e.link + " " + e.text + ".";
    }
    if (n.kind === "file" && chain.length * d.payload < n.length)
      return "The chain ends at its last sector but holds " + chain.length * d.payload + " of " + n.length + " bytes.";
    return "";
  }
  d.nodes.forEach(function (n, i) {
    // The entry's own name: on a crafted volume a name may hold a '/'.
    const li = add(tree, el("li"));
    li.style.paddingLeft = (n.depth * 14) + "px";
    const b = add(li, el("button", "", shown(n.name, n.name_hex)));
    if (n.kind === "directory" && n.path !== "/") add(li, el("span", "", "/"));
    treeButtons.push(b);
    // By its place, not its path: two entries may read alike (one name
    // twice, or names not UTF-8, whose stray bytes all read as U+FFFD).
    b.addEventListener("click", function () { selectNode(i); });
    add(li, el("span", "", n.kind === "file" ? "  " + n.length + " bytes" : ""));
    if (chainBreak(n)) add(li, el("span", "mark broken", "broken"));
    if (marks.has(n.path)) add(li, el("span", "mark " + marks.get(n.path), marks.get(n.path)));
  });
  if (d.against) {
    add(aside, el("h2", "", "Against the other image"));
    add(aside, el("p", "", d.against.image + ": " + differs.size + " sectors differ; " + d.against.added.length +
      " added, " + d.against.removed.length + " removed, " + d.against.changed.length + " changed here."));
    const ul = add(aside, el("ul"));
    d.against.removed.forEach(function (p) { add(ul, el("li", "removed", "removed " + p)); });
  }
  function select(path) {
    const i = d.nodes.findIndex(function (n) { return n.path === path; });
    return i >= 0 && selectNode(i);
  }
  function selectNode(i) {
    const n = d.nodes[i];
    chosenNode = i;
    lit = chainOf(n).slice();
    placeOf = new Map();
    lit.forEach(function (s, k) { if (!placeOf.has(s)) placeOf.set(s, k); });
    breakText = chainBreak(n);
    chainInfo.textContent = shown(n.path, n.path_hex) + ": " + n.kind + ", " + lit.length + " sectors in its chain" +
      (n.kind === "file" ? ", " + n.length + " bytes" : "") + ". " + (breakText || "The chain is whole.");
    treeButtons.forEach(function (b, k) { b.className = k === i ? "chosen" : ""; });
    treeButtons[i].scrollIntoView({ block: "nearest" });
    draw();
    return true;
  }

  // The findings, each leading to its sector.
  findings.forEach(function (f) {
    const li = add(findingList, el("li"));
    if (f.sector >= 0) {
      const b = add(li, el("button", "", "sector " + f.sector));
      b.addEventListener("click", function () { selectSector(f.sector); });
    }
    add(li, el("span", "", " " + f.kind + (f.path ? " (" + shown(f.path, f.path_hex) + ")" : "") + ": " + f.text));
  });
  if (!findings.length) add(findingList, el("li", "", "none: check finds nothing wrong"));

  // The first draw is timed, so that a browser run can tell what a map of
  // this many sectors costs to draw there. Reading one pixel back makes the
  // browser finish the cells it has queued, so the time is the drawing's and
  // not only the script's.
  const drawStart = performance.now();
  draw();
  canvas.getContext("2d").getImageData(0, 0, 1, 1);
  const drawMs = performance.now() - drawStart;
  // The page's state, for a test or a script that drives it in a browser:
  // select(path) and selectSector(n) choose as a click does (false when
  // there is no such node or sector); lit() is the chosen chain's sectors in
  // chain order, sector() the chosen sector (-1 for none), header(n) and
  // dump(n) a sector's fields and its dump's text, breakText() where the
  // chosen chain breaks ("" when whole); drawn says the map was drawn and
  // drawMs how many milliseconds its first draw took.
  window.zemView = {
    select: select,
    selectSector: selectSector,
    lit: function () { return lit.slice(); },
    sector: function () { return chosen; },
    header: header,
    dump: dump,
    breakText: function () { return breakText; },
    get drawn() { return state.drawn; },
    drawMs: drawMs,
  };
})();
)ZEM";

}  // namespace zemtool
