// Runs in a real browser, appended as a script to a copy of a zemtool view
// page (the page itself stays as zemtool wrote it), after
//   window.zemProbe = [ACTION...]
// has been set. An ACTION is
//   ["select", PATH]    choose a node of the tree, as a click on it does
//   ["sector", N]       choose a sector, as a click on its cell does
//   ["control", HTML]   put HTML into the page as markup, to show that a
//                       handler in it runs in this browser (it is removed
//                       once the page has loaded)
//   ["watch", NAME]     report whether window[NAME] was ever set
// Once the page has loaded, one JSON document is written into
// the pre element zem-probe by textContent, with <, > and & as \u escapes so
// that the dumped DOM holds it as plain text:
//   {"ready", "errors", "results", "markup", "tree", "drawn", "drawMs",
//    "watched": {NAME: typeof window[NAME]}}
// with one result per select ({"ok", "lit", "break", "chosen": the tree's
// chosen buttons' texts}) or sector ({"ok", "sector", "header", "fields":
// the shown header's values}); "markup" counts the img, svg, b, iframe,
// object and embed elements in the body before any control, "tree" is the
// tree's button texts.
// "errors" holds what window.onerror saw: the copy installs a catcher
// (window.zemErrors) before the page's own script.
"use strict";
(function () {
  const v = window.zemView;
  const out = { ready: v !== undefined, errors: window.zemErrors || ["no error catcher"], results: [] };
  const box = document.createElement("pre");
  box.id = "zem-probe";
  document.body.appendChild(box);
  const controls = [];
  const watched = [];
  function texts(selector) {
    return Array.prototype.map.call(document.querySelectorAll(selector), function (e) { return e.textContent; });
  }
  function act(a) {
    if (a[0] === "select") {
      const ok = v.select(a[1]);
      out.results.push({ ok: ok, lit: v.lit(), break: v.breakText(), chosen: texts("#tree button.chosen") });
    } else if (a[0] === "sector") {
      const ok = v.selectSector(a[1]);
      out.results.push({ ok: ok, sector: v.sector(), header: v.header(a[1]), fields: texts("aside dd") });
    } else if (a[0] === "watch") {
      watched.push(a[1]);
    } else if (a[0] === "control") {
      controls.push(a[1]);
    }
  }
  try {
    if (v) (window.zemProbe || []).forEach(act);
    out.markup = document.body.querySelectorAll("img, svg, b, iframe, object, embed").length;
    out.tree = texts("#tree button");
    out.drawn = v ? v.drawn : false;
    out.drawMs = v ? v.drawMs : -1;
  } catch (e) {
    out.errors.push("probe: " + e);
  }
  const inserted = controls.map(function (html) {
    const div = document.createElement("div");
    document.body.appendChild(div);
    div.innerHTML = html;
    return div;
  });
  window.addEventListener("load", function () {
    out.watched = {};
    watched.forEach(function (name) { out.watched[name] = typeof window[name]; });
    inserted.forEach(function (div) { div.remove(); });
    box.textContent = JSON.stringify(out).replace(/[<>&]/g, function (c) {
      return "\\u00" + c.charCodeAt(0).toString(16);
    });
  });
})();
