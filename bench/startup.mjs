// Start-up time and memory of Zentra Pass beside WebKitGTK's MiniBrowser
// showing a trivial page and KeePassXC opening with no database.
// Run it through bench/startup (which provides Xvfb and a session bus).
//
// For each program, several runs, medians:
//   mapped      spawn → the program's first window is mapped (polled with xdotool)
//   first paint spawn → the page's first contentful paint (web programs only)
//   finished    spawn → the first screen drawn and painted: Zentra Pass's page marks it drawn;
//               KeePassXC's window is drawn when it maps, so its figure is the same as mapped
// MiniBrowser runs with compositing off, as Zentra Pass's window does.
//   PSS         the whole process tree a few seconds after load
import { execFileSync, spawn } from "node:child_process";
import { mkdtempSync, readFileSync, readdirSync, rmSync } from "node:fs";
import { createServer } from "node:http";
import { tmpdir } from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "..");
const runs = Number(process.env.RUNS ?? 5);
const settle = Number(process.env.SETTLE_MS ?? 3000);
const zentra = process.env.ZENTRA_PASS_BIN ?? path.join(root, "build/shell/zentra-pass");
const miniBrowser = "/usr/lib/x86_64-linux-gnu/webkit2gtk-4.1/MiniBrowser";

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const now = () => performance.timeOrigin + performance.now();
const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  return s.length % 2 ? s[(s.length - 1) / 2] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2;
};

function treeOf(pid) {
  const parents = new Map();
  for (const entry of readdirSync("/proc")) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const stat = readFileSync(`/proc/${entry}/stat`, "utf8");
      const ppid = Number(stat.slice(stat.lastIndexOf(")") + 2).split(" ")[1]);
      parents.set(Number(entry), ppid);
    } catch {}
  }
  const tree = [pid];
  for (let i = 0; i < tree.length; i++) for (const [child, parent] of parents) if (parent === tree[i]) tree.push(child);
  return tree;
}

function pssKiB(pids) {
  let total = 0;
  for (const pid of pids) {
    try {
      const m = readFileSync(`/proc/${pid}/smaps_rollup`, "utf8").match(/^Pss:\s+(\d+) kB/m);
      if (m) total += Number(m[1]);
    } catch {}
  }
  return total;
}

async function waitMapped(pid, start, timeout = 20000) {
  while (now() - start < timeout) {
    try {
      execFileSync("xdotool", ["search", "--onlyvisible", "--pid", String(pid)], { stdio: "pipe" });
      return now() - start;
    } catch {}
    await sleep(10);
  }
  throw new Error(`no window from pid ${pid}`);
}

async function stop(child) {
  const tree = treeOf(child.pid);
  child.kill("SIGTERM");
  await Promise.race([new Promise((r) => child.once("exit", r)), sleep(3000)]);
  for (const pid of tree) {
    try {
      process.kill(pid, "SIGKILL");
    } catch {}
  }
}

// A trivial page that reports its own first paint back to us.
async function paintServer() {
  let onPaint = () => {};
  const server = createServer((req, res) => {
    const url = new URL(req.url, "http://127.0.0.1");
    if (url.pathname === "/painted") {
      onPaint(Number(url.searchParams.get("at")));
      res.writeHead(204);
      return res.end();
    }
    res.writeHead(200, { "Content-Type": "text/html" });
    res.end(`<!doctype html><title>trivial</title><p>Hello.</p><script>
      const report = (e) => fetch("/painted?at=" + (performance.timeOrigin + e.startTime));
      const [first] = performance.getEntriesByType("paint");
      if (first) report(first);
      else new PerformanceObserver((l) => report(l.getEntries()[0])).observe({ type: "paint", buffered: true });
    </script>`);
  });
  await new Promise((r) => server.listen(0, "127.0.0.1", r));
  return {
    url: `http://127.0.0.1:${server.address().port}/`,
    nextPaint: () => new Promise((resolve) => (onPaint = resolve)),
    close: () => server.close(),
  };
}

function freshEnv() {
  const home = mkdtempSync(path.join(tmpdir(), "zentra-bench-"));
  return {
    home,
    env: { ...process.env, HOME: home, XDG_DATA_HOME: `${home}/data`, XDG_CACHE_HOME: `${home}/cache`, XDG_CONFIG_HOME: `${home}/config` },
  };
}

async function runZentra() {
  const { home, env } = freshEnv();
  const start = now();
  const child = spawn(zentra, [], { env: { ...env, ZENTRA_TRACE_STARTUP: "1" }, stdio: ["ignore", "ignore", "pipe"] });
  const marks = {};
  const painted = new Promise((resolve) => {
    let buffer = "";
    child.stderr.on("data", (d) => {
      buffer += d;
      for (const m of buffer.matchAll(/zentra-startup (\S+) ([\d.]+)/g)) marks[m[1]] = Number(m[2]);
      if (marks["first-paint"] && marks.ready) resolve();
    });
  });
  const mapped = await waitMapped(child.pid, start);
  await Promise.race([painted, sleep(20000)]);
  await sleep(settle);
  const pss = pssKiB(treeOf(child.pid));
  await stop(child);
  rmSync(home, { recursive: true, force: true, maxRetries: 5 });
  return { mapped, ownMapped: marks.mapped - start, paint: marks["first-paint"] - start, finished: marks.ready - start, pss };
}

async function runMiniBrowser(pages) {
  const { home, env } = freshEnv();
  const paint = pages.nextPaint();
  const start = now();
  // Compositing off, as in Zentra Pass's window: the same drawing path on both sides.
  const child = spawn(miniBrowser, [pages.url], { env: { ...env, WEBKIT_DISABLE_COMPOSITING_MODE: "1" }, stdio: "ignore" });
  const mapped = await waitMapped(child.pid, start);
  const paintedAt = await Promise.race([paint, sleep(20000).then(() => NaN)]);
  await sleep(settle);
  const pss = pssKiB(treeOf(child.pid));
  await stop(child);
  rmSync(home, { recursive: true, force: true, maxRetries: 5 });
  return { mapped, paint: paintedAt - start, pss };
}

async function runKeePassXC() {
  const { home, env } = freshEnv();
  const start = now();
  const child = spawn("keepassxc", [], { env, stdio: "ignore" });
  const mapped = await waitMapped(child.pid, start);
  await sleep(settle);
  const pss = pssKiB(treeOf(child.pid));
  await stop(child);
  rmSync(home, { recursive: true, force: true, maxRetries: 5 });
  return { mapped, finished: mapped, pss };
}

const results = { "Zentra Pass": [], MiniBrowser: [], KeePassXC: [] };
const pages = await paintServer();
for (let i = 0; i < runs; i++) {
  results["Zentra Pass"].push(await runZentra());
  results.MiniBrowser.push(await runMiniBrowser(pages));
  results.KeePassXC.push(await runKeePassXC());
}
pages.close();

const fmt = (v, unit) => (Number.isFinite(v) ? `${v.toFixed(0)} ${unit}` : "—");
console.log(`startup, ${runs} runs each, medians (settle ${settle} ms before memory)`);
console.log("program        mapped     first paint   finished   PSS (tree)");
const summary = {};
for (const [name, list] of Object.entries(results)) {
  const m = {
    mapped: median(list.map((r) => r.mapped)),
    paint: median(list.map((r) => r.paint ?? NaN)),
    finished: median(list.map((r) => r.finished ?? NaN)),
    pss: median(list.map((r) => r.pss)) / 1024,
  };
  summary[name] = m;
  console.log(`${name.padEnd(14)} ${fmt(m.mapped, "ms").padStart(8)}   ${fmt(m.paint, "ms").padStart(10)}   ${fmt(m.finished, "ms").padStart(8)}   ${fmt(m.pss, "MB").padStart(8)}`);
}
const z = summary["Zentra Pass"];
const own = median(results["Zentra Pass"].map((r) => r.ownMapped));
console.log(`Zentra Pass's own map event: ${own.toFixed(0)} ms after spawn`);
console.log(`goals: finished window ≤ 1.2 × KeePassXC's = ${(1.2 * summary.KeePassXC.finished).toFixed(0)} ms → ${z.finished <= 1.2 * summary.KeePassXC.finished ? "met" : "NOT met"}`);
console.log(`       first paint ≤ MiniBrowser = ${summary.MiniBrowser.paint.toFixed(0)} ms → ${z.paint <= summary.MiniBrowser.paint ? "met" : "NOT met"}`);
console.log(`       PSS ≤ 0.75 × MiniBrowser = ${(0.75 * summary.MiniBrowser.pss).toFixed(0)} MB → ${z.pss <= 0.75 * summary.MiniBrowser.pss ? "met" : "NOT met"}`);
