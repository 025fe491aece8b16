"""Headless Chromium pages on the station page, for bench/page_browser_bench.sh: each page records
when every progress event reached it and when its tile had drawn it, through a script the browser
adds to the page before the page's own (the page as served is not changed). Commands come one a
line on standard input, answers go one a line to standard output:
    (on start)  ready PID...      the browsers are up on about:blank; the PIDs to end if this dies
    open URL    open              every page loaded from URL, its stream live
    done        {JSON}            once the station has ended: the figures, then the browsers quit
    page_browsers.py PAGES PROFILES-DIR [WIDTH,HEIGHT]
With UPK_BENCH_PAGE_LOGS=FILE the pages' logs as they were recorded are written to FILE as well.

The times are this machine's wall clock: a progress event's own time as its port's process wrote
it, and the browser's performance.timeOrigin + performance.now()."""
import bisect
import json
import os
import sys
import threading
import time
from datetime import datetime, timezone

from selenium import webdriver
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.support.ui import WebDriverWait

# Added by the browser to every document before its own scripts run. It sees each `run` event
# before the page's listener does (its listener is the stream's first) and every change of a
# tile's "page N of M" line; once a frame has been drawn after such a change, it notes the time.
OBSERVER = r"""
(() => {
  const clock = () => performance.timeOrigin + performance.now();
  // This clock less Date.now(), from the closest of a few readings (a reading the thread was
  // descheduled in is wide).
  const offset = () => {
    let best = null;
    for (let i = 0; i < 5; i++) {
      const before = Date.now(), at = clock(), after = Date.now();
      if (!best || after - before < best[0]) best = [after - before, at - (before + after) / 2];
    }
    return best[1];
  };
  window.__benchOffset = offset;
  const log = {events: [], ports: [], opened: [], draws: [], streams: 0, violations: [], longTasks: [0, 0],
               offset: [offset()]};
  Object.defineProperty(window, '__benchLog', {value: log});
  const NativeSource = window.EventSource;
  window.EventSource = class extends NativeSource {
    constructor(url, init) {
      super(url, init);
      log.streams++;
      // The data is kept as it came and read after the run, to cost the page little now.
      this.addEventListener('open', () => log.opened.push(clock()));
      this.addEventListener('run', e => log.events.push(clock(), e.data));
      this.addEventListener('port', e => log.ports.push(clock(), e.data));
    }
  };
  document.addEventListener('securitypolicyviolation', e => log.violations.push(e.effectiveDirective));
  try {
    new PerformanceObserver(list => {
      for (const task of list.getEntries()) { log.longTasks[0]++; log.longTasks[1] += task.duration; }
    }).observe({type: 'longtask'});
  } catch (e) { log.longTasks = null; }

  // [port, page] changed in the DOM and not yet drawn, then drawn at the end of the next frame:
  // the frame's callbacks run before its style, layout and paint, and a task posted from them
  // runs once the frame is done.
  let changed = [];
  const afterFrame = new MessageChannel();
  let frameAt = 0;
  afterFrame.port1.onmessage = () => {
    const drawn = clock();
    for (const [port, page] of changed) log.draws.push(port, page, frameAt, drawn);
    changed = [];
  };
  const noteLine = el => {
    const m = /^page (\d+) of/.exec(el.textContent);
    const tile = el.closest('.tile');
    if (!m || !tile) return;
    if (!changed.length) requestAnimationFrame(() => { frameAt = clock(); afterFrame.port2.postMessage(0); });
    changed.push([tile.dataset.port, Number(m[1])]);
  };
  const observer = new MutationObserver(records => {
    const lines = new Set();
    for (const r of records) {
      const el = r.target.nodeType === Node.ELEMENT_NODE ? r.target : r.target.parentElement;
      if (el && el.classList.contains('pages')) lines.add(el);
      for (const added of r.addedNodes)
        if (added.nodeType === Node.ELEMENT_NODE)
          for (const line of added.querySelectorAll('.pages')) lines.add(line);
    }
    lines.forEach(noteLine);
  });
  document.addEventListener('DOMContentLoaded', () => {
    const tiles = document.getElementById('tiles');
    if (tiles) observer.observe(tiles, {subtree: true, childList: true, characterData: true});
  });
})();
"""

# Whether the page's own policy is in force: an inline script added now must be refused (and
# reported), while the observer above, added by the browser, ran.
CHECK_POLICY = r"""
const done = arguments[arguments.length - 1];
const log = window.__benchLog;
if (!log) { done({observer: false}); return; }
const before = log.violations.length;
const s = document.createElement('script');
s.textContent = 'window.__inlineRan = true;';
document.head.appendChild(s);
requestAnimationFrame(() => setTimeout(() => done({
  observer: true, streams: log.streams, inline_ran: window.__inlineRan === true,
  refused_by: log.violations.slice(before)}), 0));
"""

# The log once one more frame has been drawn, and the clocks' offset again.
COLLECT = r"""
const done = arguments[arguments.length - 1];
const log = window.__benchLog;
requestAnimationFrame(() => setTimeout(() => {
  log.offset.push(window.__benchOffset());
  done({events: log.events, ports: log.ports, opened: log.opened, draws: log.draws, offset: log.offset, long_tasks: log.longTasks,
        tiles: document.querySelectorAll('#tiles .tile').length,
        in_view: [...document.querySelectorAll('#tiles .tile')].filter(
          t => t.getBoundingClientRect().top < window.innerHeight).length});
}, 0));
"""

pages, profiles = int(sys.argv[1]), sys.argv[2]
size = sys.argv[3] if len(sys.argv) > 3 else "1920,1080"
hz = os.sysconf("SC_CLK_TCK")


def browser(i):
    options = webdriver.ChromeOptions()
    for flag in ("--headless=new", "--disable-gpu", "--no-first-run", "--disable-background-networking",
                 "--disable-component-update", "--disable-sync", "--window-size=" + size,
                 "--user-data-dir=%s/%d" % (profiles, i)):
        options.add_argument(flag)
    if os.geteuid() == 0:  # Chromium's sandbox will not start as root
        options.add_argument("--no-sandbox")
    driver = webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=options)
    driver.set_script_timeout(60)
    driver.execute_cdp_cmd("Page.addScriptToEvaluateOnNewDocument", {"source": OBSERVER})
    return driver


def each(work, items):
    """work(item) for every item at once, each on a thread of its own; their answers in order."""
    answers = [None] * len(items)
    failures = []

    def run(k):
        try:
            answers[k] = work(items[k])
        except Exception as e:  # raised again below, on the caller's thread
            failures.append(e)
    threads = [threading.Thread(target=run, args=(k,)) for k in range(len(items))]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    if failures:
        raise failures[0]
    return answers


def descendants():
    """The processes under this one: {pid: (comm, cpu seconds)}."""
    table = {}
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % name) as f:
                stat = f.read()
        except OSError:
            continue  # gone meanwhile
        comm = stat[stat.index("(") + 1:stat.rindex(")")]
        fields = stat[stat.rindex(")") + 2:].split()
        table[int(name)] = (int(fields[1]), comm, (int(fields[11]) + int(fields[12])) / hz)
    under, todo = {}, [os.getpid()]
    while todo:
        parent = todo.pop()
        for pid, (ppid, comm, cpu) in table.items():
            if ppid == parent:
                under[pid] = (comm, cpu)
                todo.append(pid)
    return under


def chromium_cpu():
    """{pid: CPU seconds} of the Chromium processes alive now (the drivers left out)."""
    return {pid: cpu for pid, (comm, cpu) in descendants().items() if comm != "chromedriver"}


def event_ms(text):
    at = datetime.strptime(text, "%Y-%m-%dT%H:%M:%S.%fZ").replace(tzinfo=timezone.utc)
    return at.timestamp() * 1000


def first_showing(log, key, step, page_at):
    """port -> (times, the highest page shown by each time): when a port first showed a page."""
    shown = {}
    items = log[key]
    for k in range(0, len(items), step):
        port, page, at = page_at(items, k)
        times, highest = shown.setdefault(port, ([], []))
        times.append(at)
        highest.append(max(page, highest[-1] if highest else 0))
    return shown


def figures(log):
    """Per progress event that came while the page was open: the delay from its own time to its
    arrival in the page, to the arrival of its port's tile data showing its page, and to the end
    of the first frame drawn with the tile showing it; the count of those before, of those never
    shown, and of the runs' end events."""
    def snapshot(items, k):
        port = json.loads(items[k + 1])
        return port["port"], port["page"], items[k]
    tile_data = first_showing(log, "ports", 2, snapshot)
    drawn = first_showing(log, "draws", 4, lambda d, k: (d[k], d[k + 1], d[k + 3]))
    opened = log["opened"][0] if log["opened"] else float("inf")
    delays, before, undrawn = [], 0, 0
    e = log["events"]
    ends = 0
    for k in range(0, len(e), 2):
        event = json.loads(e[k + 1])
        ends += event.get("event") == "end"
        if event.get("event") != "progress":
            continue
        sent = event_ms(event["time"])
        if sent < opened:
            before += 1  # sent on when the stream opened, not as it happened
            continue
        at = []
        for shown in (tile_data, drawn):
            times, highest = shown.get(event["port"], ([], []))
            first = bisect.bisect_left(highest, event["page"])
            at.append(times[first] if first < len(times) else None)
        if None in at:
            undrawn += 1
            continue
        delays.append((e[k] - sent, at[0] - sent, at[1] - sent))
    return delays, before, undrawn, ends


def pick(values, q):
    return values[min(len(values) - 1, int(q * len(values)))] if values else None


drivers = each(browser, list(range(pages)))
try:
    drivers_pids = [d.service.process.pid for d in drivers]
    print("ready " + " ".join(str(p) for p in sorted(set(drivers_pids) | set(descendants()))), flush=True)
    cpu_start = None
    for line in sys.stdin:
        words = line.split()
        if words[0] == "open":
            cpu_start = chromium_cpu()
            wall_start = time.time()

            def open_page(d):
                d.get(words[1])
                WebDriverWait(d, 30, poll_frequency=0.05).until(
                    lambda d: d.execute_script("return document.getElementById('link').textContent") == "live")
            each(open_page, drivers)
            print("open", flush=True)
        elif words[0] == "done":
            # A process that ended during the run (one page's first renderer) is not counted.
            cpu = sum(c - cpu_start.get(pid, 0) for pid, c in chromium_cpu().items())
            wall = time.time() - wall_start
            # Every page has had its stream end with the station before its log is read.
            each(lambda d: WebDriverWait(d, 30, poll_frequency=0.05).until(
                lambda d: d.execute_script("return document.getElementById('link').textContent") != "live"),
                drivers)
            logs = each(lambda d: d.execute_async_script(COLLECT), drivers)
            if os.environ.get("UPK_BENCH_PAGE_LOGS"):
                with open(os.environ["UPK_BENCH_PAGE_LOGS"], "w") as f:
                    json.dump(logs, f)
            policy = each(lambda d: d.execute_async_script(CHECK_POLICY), drivers)
            per_page, everything, before, undrawn = [], [], 0, 0
            for log in logs:
                delays, missed_start, missed, ends = figures(log)
                before += missed_start
                undrawn += missed
                everything += delays
                drawn = sorted(d for _, _, d in delays)
                per_page.append({"progress": len(delays), "median_ms": pick(drawn, 0.5),
                                 "p99_ms": pick(drawn, 0.99), "tiles": log["tiles"], "in_view": log["in_view"], "ends": ends,
                                 "long_tasks": log["long_tasks"], "clock_offset_ms": log["offset"]})

            def stage(name, values):
                values = sorted(values)
                return {name + "_median_ms": pick(values, 0.5), name + "_p99_ms": pick(values, 0.99),
                        name + "_max_ms": values[-1] if values else None}
            answer = {"pages": pages, "progress": len(everything), "before_open": before, "undrawn": undrawn,
                      "chromium_cpu_s": cpu, "chromium_wall_s": wall, "per_page": per_page, "policy": policy}
            answer.update(stage("arrived", (a for a, _, _ in everything)))
            answer.update(stage("tile_data", (t for _, t, _ in everything)))
            answer.update(stage("drawn", (d for _, _, d in everything)))
            # From the tile's data in the page to the frame that shows it: the page's own part.
            answer.update(stage("render", (d - t for _, t, d in everything)))
            print(json.dumps(answer), flush=True)
            break
finally:
    for d in drivers:
        try:
            d.quit()
        except Exception:
            pass
