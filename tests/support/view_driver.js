// Runs the script of a zemtool view page in a bare stand-in for a
// browser's document (elements that hold text and children, a canvas that
// records only its fillText calls; innerHTML and friends throw, as the page
// must never use them), then drives the page's state API (window.zemView):
//   node view_driver.js PAGE ACTION...
// ACTION: select:PATH, node:I (the tree's button of the I-th node, as a
// click chooses it), sector:N, next (the "next" button), texts (every
// text the page shows). One JSON line per action.
"use strict";
const fs = require("fs");
const vm = require("vm");

const page = fs.readFileSync(process.argv[2], "utf8");
const open = '<script type="application/json" id="zem-data">';
const at = page.indexOf(open);
const json = page.substring(at + open.length, page.indexOf("</script>", at));
const scriptAt = page.indexOf("<script>\n");
const script = page.substring(scriptAt + 9, page.indexOf("</script>", scriptAt));

const all = [];
const drawnTexts = [];
function Element(tag) {
  this.tagName = tag;
  this.children = [];
  this.style = {};
  this.listeners = {};
  this.own = "";
  this.className = "";
  this.disabled = false;
  all.push(this);
}
Object.defineProperty(Element.prototype, "textContent", {
  get() { return this.own + this.children.map((c) => c.textContent).join(""); },
  set(v) { this.own = String(v); this.children = []; },
});
for (const name of ["innerHTML", "outerHTML"])
  Object.defineProperty(Element.prototype, name, { set() { throw new Error(name + " used"); } });
Element.prototype.insertAdjacentHTML = function () { throw new Error("insertAdjacentHTML used"); };
Element.prototype.appendChild = function (c) { this.children.push(c); return c; };
Element.prototype.addEventListener = function (t, f) { (this.listeners[t] = this.listeners[t] || []).push(f); };
Element.prototype.getBoundingClientRect = function () { return { left: 0, top: 0 }; };
Element.prototype.scrollIntoView = function () {};
Element.prototype.getContext = function () {
  return new Proxy({}, {
    get(target, key) {
      if (key === "fillText") return (t) => drawnTexts.push(String(t));
      if (key in target) return target[key];
      return () => {};
    },
    set(target, key, v) { target[key] = v; return true; },
  });
};
const document = {
  body: new Element("body"),
  getElementById(id) { return id === "zem-data" ? { textContent: json } : null; },
  createElement(tag) { return new Element(tag); },
  write() { throw new Error("document.write used"); },
};
const window = {};
vm.runInContext(script, vm.createContext({ document, window, atob, performance }));
const v = window.zemView;
for (const action of process.argv.slice(3)) {
  let out;
  if (action.startsWith("select:")) {
    const ok = v.select(action.substring(7));
    out = { ok, lit: v.lit(), break: v.breakText() };
  } else if (action.startsWith("node:")) {
    const tree = all.find((e) => e.id === "tree");
    const b = tree.children[Number(action.substring(5))].children[0];
    b.listeners.click.forEach((f) => f());
    out = { lit: v.lit(), break: v.breakText() };
  } else if (action.startsWith("sector:")) {
    const n = Number(action.substring(7));
    out = { ok: v.selectSector(n), header: v.header(n), dump: v.dump(n) };
  } else if (action === "next") {
    const b = all.find((e) => e.tagName === "button" && e.own === "next");
    out = { disabled: b.disabled };
    if (!b.disabled) b.listeners.click.forEach((f) => f());
    out.sector = v.sector();
  } else if (action === "texts") {
    out = { texts: all.map((e) => e.own).filter((t) => t !== ""), drawn: v.drawn, canvas: drawnTexts.slice() };
  }
  process.stdout.write(JSON.stringify(out) + "\n");
}
