#include "web/Assets.h"

namespace {

constexpr const char* kIndex = R"html(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<meta name="color-scheme" content="light dark">
<title>upk station</title>
<link rel="stylesheet" href="/style.css">
<script src="/app.js" defer></script>
</head>
<body>
<header>
  <h1>upk station <span id="link" class="link">connecting</span></h1>
  <div class="file"><span id="file-name"></span> <span id="file-pages"></span>
    <code id="file-sha"></code></div>
  <div class="totals">
    <span>since start: <b id="done">0</b> done, <b id="failed">0</b> failed, yield <b id="yield">-</b></span>
    <span id="today-line" hidden>today: <b id="today-done">0</b> done, <b id="today-failed">0</b> failed,
      yield <b id="today-yield">-</b></span>
  </div>
</header>
<main>
  <section id="tiles" aria-label="sockets"></section>
  <p id="no-tiles">No adapter plugged in.</p>
  <h2>Last runs</h2>
  <table id="runs"><thead><tr><th>time</th><th>socket</th><th>serial</th><th>outcome</th><th>message</th></tr></thead>
    <tbody></tbody></table>
</main>
</body>
</html>
)html";

constexpr const char* kScript = R"js('use strict';
// Every outside string (USB descriptors, ports, messages) is set as textContent, never as markup.
(function () {
  const tiles = new Map();  // port -> {el, parts}
  const runIds = new Set();
  let source = null;

  const STATES = {
    'starting': 'starting', 'not-started': 'could not start', 'switch-on': 'waiting for an instrument',
    'no-port': 'opening', 'updating': 'updating', 'done': 'done', 'failed': 'failed',
    'next-switch-on': 'waiting for the next instrument', 'adapter-away': 'adapter away', 'gone': 'unplugged',
    'stopped': 'stopped'
  };

  function setText(el, text) {
    text = text == null ? '' : String(text);
    if (el.textContent !== text) el.textContent = text;
  }
  function make(tag, cls, parent) {
    const el = document.createElement(tag);
    if (cls) el.className = cls;
    if (parent) parent.appendChild(el);
    return el;
  }
  function byId(id) { return document.getElementById(id); }
  function yieldText(done, failed) {
    const all = done + failed;
    return all ? (100 * done / all).toFixed(1) + ' %' : '-';
  }
  function timeText(iso) {
    if (!iso) return '';
    const d = new Date(iso);
    return isNaN(d) ? iso : d.toLocaleTimeString();
  }

  function tileFor(port) {
    let tile = tiles.get(port);
    if (tile) return tile;
    const el = make('article', 'tile');
    el.dataset.port = port;
    const p = {};
    p.location = make('h3', 'location', el);
    p.port = make('div', 'port', el);
    p.ids = make('div', 'ids', el);
    p.product = make('div', 'product', el);
    p.state = make('div', 'state', el);
    p.versions = make('div', 'versions', el);
    const bar = make('div', 'bar', el);
    p.fill = make('div', 'fill', bar);
    p.pages = make('div', 'pages', el);
    p.rate = make('div', 'rate', el);
    p.result = make('div', 'result', el);
    p.counts = make('div', 'counts', el);
    tile = {el: el, parts: p};
    tiles.set(port, tile);
    // In the order of the sockets, without touching the tiles already there.
    const after = [...byId('tiles').children].find(t => t.dataset.port > port);
    byId('tiles').insertBefore(el, after || null);
    return tile;
  }

  function showPort(s) {
    if (!s.shown) {
      const tile = tiles.get(s.port);
      if (tile) { tile.el.remove(); tiles.delete(s.port); }
      byId('no-tiles').hidden = tiles.size > 0;
      return;
    }
    const t = tileFor(s.port), p = t.parts, id = s.identity || {};
    t.el.dataset.state = s.state;
    t.el.classList.toggle('away', !s.present);
    setText(p.location, id.location || s.port);
    setText(p.port, s.port);
    setText(p.ids, [id.vendor_id && id.product_id ? id.vendor_id + ':' + id.product_id : '',
                    id.serial ? 'serial ' + id.serial : ''].filter(Boolean).join('  '));
    setText(p.product, [id.manufacturer, id.product].filter(Boolean).join(' '));
    setText(p.state, STATES[s.state] || s.state);
    setText(p.versions, s.hardware ? 'hardware ' + s.hardware + ', software ' + s.software : '');
    const pct = s.pages > 0 ? Math.min(100, 100 * s.page / s.pages) : 0;
    const width = pct.toFixed(1) + '%';
    if (p.fill.style.width !== width) p.fill.style.width = width;
    setText(p.pages, s.pages > 0 ? 'page ' + s.page + ' of ' + s.pages : '');
    setText(p.rate, s.state === 'updating' && s.rate > 0
      ? (s.rate / 1024).toFixed(1) + ' KiB/s' + (s.eta >= 0 ? ', ' + Math.ceil(s.eta) + ' s left' : '') : '');
    p.result.dataset.outcome = s.result || '';
    setText(p.result, s.result ? s.result + (s.message ? ': ' + s.message : '') + ' ' + timeText(s.result_time) : '');
    setText(p.counts, s.done + ' done, ' + s.failed + ' failed');
    byId('no-tiles').hidden = tiles.size > 0;
  }

  function showTotals(t) {
    setText(byId('done'), t.done);
    setText(byId('failed'), t.failed);
    setText(byId('yield'), yieldText(t.done, t.failed));
    if (t.today) {
      byId('today-line').hidden = false;
      setText(byId('today-done'), t.today.done);
      setText(byId('today-failed'), t.today.failed);
      setText(byId('today-yield'), yieldText(t.today.done, t.today.failed));
    }
  }

  // A finished run joins the table at the top; rows already there are never rebuilt, so a
  // selection in them stays.
  function addRun(r, atTop) {
    if (!r.run_id || runIds.has(r.run_id)) return;
    runIds.add(r.run_id);
    const body = byId('runs').tBodies[0];
    const row = document.createElement('tr');
    row.dataset.outcome = r.outcome;
    for (const v of [timeText(r.time), r.location || r.port, r.serial, r.outcome, r.message])
      setText(make('td', '', row), v);
    body.insertBefore(row, atTop ? body.firstChild : null);
    while (body.rows.length > 200) body.deleteRow(body.rows.length - 1);
  }

  function showState(state) {
    const f = state.file || {};
    setText(byId('file-name'), f.name);
    setText(byId('file-pages'), f.pages ? f.pages + ' pages' : '');
    setText(byId('file-sha'), f.sha256 ? 'SHA-256 ' + f.sha256 : '');
    const seen = new Set();
    for (const s of state.ports) { seen.add(s.port); showPort(s); }
    for (const port of [...tiles.keys()]) if (!seen.has(port)) showPort({port: port, shown: false});
    showTotals(state.totals);
    for (const r of state.runs) addRun(r, false);
  }

  function connect(after) {
    if (source) source.close();
    source = new EventSource('/events' + (after ? '?after=' + encodeURIComponent(after) : ''));
    source.addEventListener('open', () => setText(byId('link'), 'live'));
    source.addEventListener('error', () => setText(byId('link'), 'reconnecting'));
    source.addEventListener('port', e => showPort(JSON.parse(e.data)));
    source.addEventListener('totals', e => showTotals(JSON.parse(e.data)));
    source.addEventListener('run', e => {
      const ev = JSON.parse(e.data);
      if (ev.event === 'end') addRun(ev.row || ev, true);
    });
    source.addEventListener('reset', () => load(false));
  }

  function load(reconnect) {
    fetch('/api/state', {credentials: 'same-origin', cache: 'no-store'})
      .then(r => { if (!r.ok) throw new Error(r.status); return r.json(); })
      .then(state => { showState(state); if (reconnect) connect(state.last_id); })
      .catch(() => { setText(byId('link'), 'reconnecting'); setTimeout(() => load(reconnect), 2000); });
  }

  document.addEventListener('DOMContentLoaded', () => {
    if (new URLSearchParams(location.search).has('wall')) document.body.classList.add('wall');
    load(true);
  });
})();
)js";

constexpr const char* kStyle = R"css(:root { color-scheme: light dark; --bg: #f6f6f4; --fg: #1c1c1c; --tile: #fff; --line: #d0d0d0;
  --done: #1d7a33; --failed: #b3261e; --bar: #2c6fbb; --muted: #6b6b6b; }
@media (prefers-color-scheme: dark) {
  :root { --bg: #141414; --fg: #e8e8e8; --tile: #222; --line: #3a3a3a; --done: #4cc46a; --failed: #ff6b5e;
    --bar: #5aa0ea; --muted: #9a9a9a; }
}
body { margin: 0; font: 15px/1.35 system-ui, sans-serif; background: var(--bg); color: var(--fg); }
header { padding: .6em 1em; border-bottom: 1px solid var(--line); }
h1 { font-size: 1.3em; margin: 0 0 .2em; }
.link { font-size: .7em; color: var(--muted); font-weight: normal; }
.file code { font-size: .85em; color: var(--muted); word-break: break-all; }
.totals span { margin-right: 2em; }
main { padding: 1em; }
#tiles { display: grid; grid-template-columns: repeat(auto-fill, minmax(16em, 1fr)); gap: .8em; }
.tile { background: var(--tile); border: 1px solid var(--line); border-left: .4em solid var(--line);
  border-radius: 6px; padding: .6em .8em; overflow-wrap: anywhere; }
.tile h3 { margin: 0; font-size: 1.15em; }
.tile .port, .tile .ids, .tile .product, .tile .counts { color: var(--muted); font-size: .85em; }
.tile .state { font-weight: 600; margin-top: .3em; }
.tile[data-state="updating"] { border-left-color: var(--bar); }
.tile[data-state="done"] { border-left-color: var(--done); }
.tile[data-state="failed"] { border-left-color: var(--failed); }
.tile.away { opacity: .5; filter: grayscale(1); }
.bar { height: .6em; background: var(--line); border-radius: .3em; margin: .3em 0; overflow: hidden; }
.fill { height: 100%; background: var(--bar); width: 0; }
.result[data-outcome="done"] { color: var(--done); }
.result:not([data-outcome="done"]):not([data-outcome=""]) { color: var(--failed); font-weight: 600; }
table { border-collapse: collapse; width: 100%; }
td, th { text-align: left; padding: .2em .5em; border-bottom: 1px solid var(--line); overflow-wrap: anywhere; }
tr[data-outcome="done"] td:nth-child(4) { color: var(--done); }
tr:not([data-outcome="done"]) td:nth-child(4) { color: var(--failed); }
body.wall { font-size: 28px; }
body.wall #runs, body.wall h2, body.wall .file code { display: none; }
body.wall #tiles { grid-template-columns: repeat(auto-fill, minmax(11em, 1fr)); }
@media (max-width: 600px) { #tiles { grid-template-columns: 1fr; } td:nth-child(3), th:nth-child(3) { display: none; } }
form { margin: 3em auto; max-width: 22em; display: grid; gap: .6em; }
)css";

constexpr const char* kLogin = R"html(<!DOCTYPE html>
<html lang="en"><head><meta charset="utf-8"><meta name="viewport" content="width=device-width, initial-scale=1">
<title>upk station: token</title><link rel="stylesheet" href="/style.css"></head>
<body><form method="post" action="/login">
<label for="token">This station's token</label>
<input id="token" name="token" type="password" autocomplete="current-password" required autofocus>
<button type="submit">Open the station page</button>
</form></body></html>
)html";

}  // namespace

const TAsset& IndexAsset()
{
    static const TAsset asset{kIndex, "text/html; charset=utf-8"};
    return asset;
}

const TAsset& ScriptAsset()
{
    static const TAsset asset{kScript, "text/javascript; charset=utf-8"};
    return asset;
}

const TAsset& StyleAsset()
{
    static const TAsset asset{kStyle, "text/css; charset=utf-8"};
    return asset;
}

const TAsset& LoginAsset()
{
    static const TAsset asset{kLogin, "text/html; charset=utf-8"};
    return asset;
}
