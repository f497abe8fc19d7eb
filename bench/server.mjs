#!/usr/bin/env node
// Load test of zentra-pass-server on loopback with wrk, on three set-ups in one run:
//   - SQLite, one process (the default),
//   - PostgreSQL, one process, and
//   - PostgreSQL, two processes on the same database (wrk's 32 connections split between them).
// Each gets an account with a device token, a personal vault and three shared ones of 512 items
// each, made the way the app does (the server tests' harness), and seven more accounts that are
// members of the shared vaults, then wrk with 32 connections runs
//   - incremental syncs with nothing new (GET /api/v1/sync?since=<current cursor>), from the eight
//     accounts in turn (one account alone would be held to its share of the server), and
//   - item saves (PUT /api/v1/items/<id> from the item's last revision, over all four vaults),
// and prints requests per second, p50/p99 latency and error counts, one row per set-up and load.
// Goals: SQLite ≥ 2,000 syncs/s with p99 under 25 ms; no error responses anywhere; two PostgreSQL
// processes ≥ 1.6× the saves per second of one. PostgreSQL runs with its durable defaults (fsync,
// synchronous commit), as SQLite runs with synchronous=FULL.
//   bench/server [--duration SECONDS] [--only sqlite|postgresql] [--rounds N] [--server-cpu SHARE]
// (ZENTRA_SERVER_BIN names the binary)
//
// One PostgreSQL process's figure swings by a third between identical runs on a small machine, so
// the ratio of one run says little. With --rounds N both PostgreSQL set-ups stay up and their
// loads take turns N times (which one goes first alternates), and the median of the N ratios is
// what the goal is judged on.
//
// With --server-cpu SHARE each server process runs in a CPU control group of its own, held to that
// share of one core (0.4: 40 ms in every 100 ms), as a container or a machine of its own would
// hold it. On a machine with two cores, two server processes, their PostgreSQL backends and the
// load generator all share those cores, so without a cap the second process mostly shows how
// many cores are left; with one, it shows whether processes hold each other up (a lock, a row all
// writers queue on) when each has CPU of its own. Needs root and a cgroup file system.
//
// With --large, instead: one process with a vault of 50,000 items (about 22 MB as a full sync), and
// incremental syncs of eight other accounts measured as above while full syncs of that vault run
// back to back beside
// them, one after the other. Goal: the incremental syncs keep p99 ≤ 25 ms. Then a flood: 8 clients
// at once asking for full syncs in a loop, with gzip and then without, and the server's peak
// resident memory during each (the answers being built and sent must stay within a budget, not
// grow with the clients). Every item is sealed on its own, so the answer compresses as a real
// vault's does. Run it once more with ZENTRA_SERVER_BIN naming an earlier build for the figures
// before a change.
//   bench/server --large [--duration SECONDS] [--only sqlite|postgresql]
import { spawn, execFileSync } from "node:child_process";
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmdirSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, dirname } from "node:path";
import { fileURLToPath } from "node:url";
import { spawnServer, makeAccount, makeVault, addMember, crypto, addOrg } from "../tests/server/harness.mjs";
import { postgresBin, startPostgres } from "../tests/server/postgres.mjs";

const here = join(dirname(fileURLToPath(import.meta.url)), "server.d");
const arg = (name) => {
  const i = process.argv.indexOf(name);
  return i > 0 ? process.argv[i + 1] : undefined;
};
const seconds = Math.min(60, Math.max(1, Number(arg("--duration") ?? 10) || 10));
const only = arg("--only");
const ROUNDS = Math.max(1, Math.min(20, Number(arg("--rounds") ?? 1) || 1));
const SERVER_CPU = arg("--server-cpu") === undefined ? null : Number(arg("--server-cpu"));
if (SERVER_CPU !== null && !(SERVER_CPU > 0.05 && SERVER_CPU <= 4)) throw new Error("--server-cpu takes a share of one core, 0.05 to 4");
const CONNECTIONS = 32;
const THREADS = 1; // one per wrk run is plenty on loopback, and leaves the cores to the servers
const VAULTS = 4; // a personal vault and three shared ones
const PER_VAULT = 512;
const BIN = process.env.ZENTRA_SERVER_BIN;
const LARGE = process.argv.includes("--large");
const LARGE_ITEMS = 50000;
const SYNC_ACCOUNTS = 8;

// An account's token and the cursor of its last sync, after checking an incremental sync from it
// brings nothing.
async function syncer(a) {
  const full = await a.api.get("sync?since=0");
  if (full.status !== 200) throw new Error(`full sync: ${full.status}`);
  const incremental = await a.api.get(`sync?since=${full.body.cursor}`);
  if (incremental.status !== 200 || incremental.body.items.length !== 0 || incremental.body.full)
    throw new Error(`an incremental sync was not empty: ${JSON.stringify(incremental.body).slice(0, 200)}`);
  return { token: a.api.token, cursor: full.body.cursor, account: a };
}

function wrk(url, script, config, connections, run) {
  return new Promise((resolve, reject) => {
    const args = [`-t${THREADS}`, `-c${connections}`, `-d${seconds}s`, "--timeout", "5s", "-s", join(here, script), url];
    const p = spawn("wrk", args, {
      env: { ...process.env, ZPS_BENCH_CONFIG: config, ZPS_BENCH_DIR: here, ZPS_BENCH_RUN: String(run) },
      stdio: ["ignore", "pipe", "inherit"],
    });
    let out = "";
    p.stdout.setEncoding("utf8").on("data", (c) => (out += c));
    p.on("exit", (code) => {
      const m = /ZPS_RESULT (\{.*\})/.exec(out);
      if (code !== 0 || !m) reject(new Error(`wrk failed (${code}):\n${out}`));
      else resolve(JSON.parse(m[1]));
    });
  });
}

// The same load against every process at once, the connections shared out; the results added up
// (latencies: the worst of the runs).
async function load(urls, script, config) {
  const runs = await Promise.all(urls.map((u, i) => wrk(u, script, config, CONNECTIONS / urls.length, i)));
  const sum = (k) => runs.reduce((t, r) => t + r[k], 0);
  const worst = (k) => Math.max(...runs.map((r) => r[k]));
  const requests = sum("requests");
  const rate = runs.reduce((t, r) => t + r.requests / r.seconds, 0);
  const errors = sum("connect") + sum("read") + sum("write") + sum("status") + sum("timeout");
  return { requests, rate, p50ms: worst("p50_us") / 1000, p99ms: worst("p99_us") / 1000, errors, status: sum("status") };
}

async function prepare(servers, admin) {
  const url = servers[0].url;
  addOrg({ url, admin }, { name: "Bench", domain: "bench.test" });
  const a = await makeAccount(url, "bench@bench.test");
  const vaults = [await makeVault(a, "personal")];
  for (let v = 1; v < VAULTS; v++) vaults.push(await makeVault(a, "shared", `Team ${v}`));
  const record = { type: "login", title: "Bench", username: "someone@example.com", password: "x".repeat(20), urls: ["https://example.com"], notes: "" };
  const ciphertext = await crypto.seal(vaults[0].key, crypto.itemAad(vaults[0].id, 1, "x"), record);
  const items = [];
  // Made eight at a time; the rows interleave the vaults, so every wrk slice saves in all of them.
  const todo = [];
  for (let i = 0; i < PER_VAULT; i++) for (const v of vaults) todo.push(v);
  const make = async () => {
    while (todo.length) {
      const v = todo.shift();
      const id = crypto.uuid();
      const r = await a.api.post("items", { id, vault: v.id, key_version: 1, ciphertext });
      if (r.status !== 200) throw new Error(`item: ${JSON.stringify(r.body)}`);
      items.push({ id, revision: 1 });
    }
  };
  await Promise.all(Array.from({ length: 8 }, make));
  const full = await a.api.get("sync?since=0");
  if (full.body.items.length !== VAULTS * PER_VAULT) throw new Error("the vaults were not filled");
  const syncers = [await syncer(a)];
  for (let i = 1; i < SYNC_ACCOUNTS; i++) {
    const m = await makeAccount(url, `member${i}@bench.test`);
    for (const v of vaults.slice(1)) {
      const r = await addMember(a, m, v, "editor");
      if (r.status !== 200) throw new Error(`member: ${JSON.stringify(r.body)}`);
    }
    syncers.push(await syncer(m));
  }
  return { token: a.api.token, account: a, syncers, ciphertext, items };
}

// One account with LARGE_ITEMS items (the same ciphertext of a typical login),
// put in batches as an import does.
async function prepareLarge(url, admin) {
  addOrg({ url, admin }, { name: "Bench", domain: "bench.test" });
  const a = await makeAccount(url, "bench@bench.test");
  // A vault holds at most 20,000 items: the personal one and two shared ones.
  const vaults = [await makeVault(a, "personal"), await makeVault(a, "shared", "Team 1"), await makeVault(a, "shared", "Team 2")];
  const record = { type: "login", title: "Bench", username: "someone@example.com", password: "x".repeat(20), urls: ["https://example.com/login"], notes: "n".repeat(120) };
  const ciphertext = await crypto.seal(vaults[0].key, crypto.itemAad(vaults[0].id, 1, "x"), record);
  for (let made = 0; made < LARGE_ITEMS; made += 500) {
    const items = await Promise.all(Array.from({ length: Math.min(500, LARGE_ITEMS - made) }, async () => ({
      id: crypto.uuid(),
      ciphertext: await crypto.seal(vaults[0].key, crypto.itemAad(vaults[0].id, 1, "x"), record),
    })));
    const r = await a.api.post("items/batch", { vault: vaults[Math.floor(made / 20000)].id, key_version: 1, items });
    if (r.status !== 200) throw new Error(`batch: ${JSON.stringify(r.body).slice(0, 200)}`);
  }
  const full = await a.api.get("sync?since=0");
  if (full.body.items.length !== LARGE_ITEMS) throw new Error("the vault was not filled");
  const syncers = [];
  for (let i = 0; i < SYNC_ACCOUNTS; i++) syncers.push(await syncer(await makeAccount(url, `other${i}@bench.test`)));
  return { token: a.api.token, syncers, ciphertext, items: [] };
}

// Full syncs of the large vault, one after the other, until `stop` resolves; as the app asks for
// them (gzip accepted). Gives how many ran and how long each took.
async function fullSyncs(url, token, stop) {
  let stopped = false;
  stop.then(() => (stopped = true));
  const times = [];
  while (!stopped) {
    const t = performance.now();
    const r = await fetch(`${url}/api/v1/sync?since=0`, { headers: { Authorization: `Bearer ${token}`, "Accept-Encoding": "gzip" } });
    const body = await r.json();
    if (r.status !== 200 || body.items.length !== LARGE_ITEMS) throw new Error(`full sync: ${r.status}`);
    times.push(performance.now() - t);
  }
  return times;
}

// The server's resident memory now and at its peak since the last reset (kB).
const FLOOD_CLIENTS = 8;
function memory(pid) {
  const status = readFileSync(`/proc/${pid}/status`, "utf8");
  const kb = (k) => Number(new RegExp(`${k}:\\s+(\\d+)`).exec(status)[1]);
  return { rss: kb("VmRSS"), peak: kb("VmHWM") };
}

// FLOOD_CLIENTS full syncs at a time for the run's duration; the server's peak memory meanwhile,
// and how the answers went.
async function flood(url, token, pid, gzip) {
  writeFileSync(`/proc/${pid}/clear_refs`, "5"); // resets the peak to what is resident now
  const before = memory(pid).rss;
  const statuses = {};
  const end = performance.now() + seconds * 1000;
  const client = async () => {
    while (performance.now() < end) {
      const r = await fetch(`${url}/api/v1/sync?since=0`, { headers: { Authorization: `Bearer ${token}`, "Accept-Encoding": gzip ? "gzip" : "identity" } });
      await r.arrayBuffer();
      statuses[r.status] = (statuses[r.status] ?? 0) + 1;
    }
  };
  await Promise.all(Array.from({ length: FLOOD_CLIENTS }, client));
  return { gzip, before, peak: memory(pid).peak, statuses };
}

// The main loop thread's time on a CPU and waiting for one (ns, from the scheduler's own counts).
function schedstat(pid) {
  const [cpu, waiting] = readFileSync(`/proc/${pid}/task/${pid}/schedstat`, "utf8").split(" ").map(Number);
  return { cpu, waiting };
}

// Where the incremental syncs' tail comes from: the server's own time per request (from reading it
// to handing the answer to libsoup, from its log), and how much of the run its main loop thread
// spent on a CPU and how much waiting for one.
async function traced(pid, lines, run) {
  const from = lines.length;
  const s0 = schedstat(pid);
  const t0 = performance.now();
  const result = await run();
  const wall = (performance.now() - t0) * 1e6;
  const s1 = schedstat(pid);
  const ms = lines.slice(from).map((l) => /^\S+ GET \/api\/v1\/sync 200 ([\d.]+)ms$/.exec(l)?.[1]).filter(Boolean).map(Number).sort((a, b) => a - b);
  const pct = (p) => ms[Math.min(ms.length - 1, Math.floor((ms.length * p) / 100))] ?? NaN;
  result.trace = { p50: pct(50), p99: pct(99), onCpu: (s1.cpu - s0.cpu) / wall, waiting: (s1.waiting - s0.waiting) / wall, load: readFileSync("/proc/loadavg", "utf8").split(" ")[0] };
  return result;
}

// A CPU control group of its own for a process, held to SERVER_CPU of one core; gives a function
// that removes it once the process has exited. cgroup v2 (one tree) or v1 (the cpu controller's).
function capCpu(pid, tag) {
  const period = 100000;
  const quota = Math.round(SERVER_CPU * period);
  const v2 = existsSync("/sys/fs/cgroup/cgroup.controllers");
  const dir = v2 ? `/sys/fs/cgroup/zps-bench-${process.pid}-${tag}` : `/sys/fs/cgroup/cpu/zps-bench-${process.pid}-${tag}`;
  mkdirSync(dir);
  if (v2) writeFileSync(join(dir, "cpu.max"), `${quota} ${period}`);
  else {
    writeFileSync(join(dir, "cpu.cfs_period_us"), String(period));
    writeFileSync(join(dir, "cpu.cfs_quota_us"), String(quota));
  }
  writeFileSync(join(dir, "cgroup.procs"), String(pid)); // every thread of the process moves with it
  return () => rmdirSync(dir);
}

// Rewrites the wrk configuration with every item's revision and each account's cursor as the
// server has them now, so that a later round of saves starts from where the last one left them and
// its incremental syncs again find nothing new. wrk leaves without waiting for the answers still on
// their way; the saves behind them land within the pause.
async function refresh(config, data) {
  await new Promise((r) => setTimeout(r, 1000));
  for (const [i, s] of data.syncers.entries()) data.syncers[i] = await syncer(s.account);
  const full = await data.account.api.get("sync?since=0");
  if (full.status !== 200) throw new Error(`full sync: ${full.status}`);
  const revision = new Map(full.body.items.map((it) => [it.id, it.revision]));
  for (const it of data.items) it.revision = revision.get(it.id) ?? it.revision;
  writeConfig(config, data);
}

function writeConfig(config, data) {
  const lua = (v) => JSON.stringify(v); // JSON strings and numbers are Lua literals too
  writeFileSync(config, `return {
  token = ${lua(data.token)},
  syncers = {
${data.syncers.map((s) => `    { token = ${lua(s.token)}, cursor = ${lua(s.cursor)} },`).join("\n")}
  },
  key_version = 1,
  ciphertext = ${lua(data.ciphertext)},
  threads = ${THREADS},
  runs = ${data.runs},
  items = {
${data.items.map((it) => `    { id = ${lua(it.id)}, revision = ${it.revision} },`).join("\n")}
  },
}
`);
}

// Servers on a database with the bench's accounts and vaults in it, ready for loads; close() stops
// them.
async function start(name, database, processes, dir) {
  // SQLite by --data, which every version of the server takes, so older builds can be compared.
  const dbArgs = database.startsWith("sqlite:") ? ["--data", database.slice(7)] : ["--database", database];
  const argv = ["--listen", "127.0.0.1:0", ...dbArgs, "--no-icon-fetch"];
  const servers = [];
  const lines = [];
  const uncap = [];
  const close = async () => {
    for (const s of servers) s.proc.kill("SIGTERM");
    await Promise.all(servers.map((s) => s.exited));
    for (const u of uncap) u();
  };
  try {
    for (let i = 0; i < processes; i++) {
      servers.push(await spawnServer(argv, [], lines));
      if (SERVER_CPU !== null) uncap.push(capCpu(servers[i].proc.pid, `${name.replace(/\W/g, "")}-${i}`));
    }
    const admin = (...a) => execFileSync(BIN, [...dbArgs, "admin", ...a], { encoding: "utf8" });
    const data = { ...(await prepare(servers, admin)), runs: processes };
    const config = join(dir, `bench-${processes}-${name.replace(/\W/g, "")}.lua`);
    writeConfig(config, data);
    const urls = servers.map((s) => s.url);
    const measure = async () => {
      await refresh(config, data);
      const sync = await load(urls, "sync.lua", config);
      const save = await load(urls, "save.lua", config);
      return { name, sync, save };
    };
    return { measure, close };
  } catch (e) {
    await close();
    throw e;
  }
}

// The --large run: one process, a large vault, incremental syncs alone and beside full syncs, then
// the flood.
async function setUpLarge(name, database, dir) {
  const dbArgs = database.startsWith("sqlite:") ? ["--data", database.slice(7)] : ["--database", database];
  const argv = ["--listen", "127.0.0.1:0", ...dbArgs, "--no-icon-fetch"];
  const lines = [];
  const server = await spawnServer(argv, [], lines);
  const admin = (...a) => execFileSync(BIN, [...dbArgs, "admin", ...a], { encoding: "utf8" });
  try {
    const data = { ...(await prepareLarge(server.url, admin)), runs: 1 };
    const config = join(dir, `bench-large-${name.replace(/\W/g, "")}.lua`);
    writeConfig(config, data);
    const urls = [server.url];
    const pid = server.proc.pid;
    const alone = await traced(pid, lines, () => load(urls, "sync.lua", config));
    let done;
    const stop = new Promise((r) => (done = r));
    const fulls = fullSyncs(urls[0], data.token, stop);
    await new Promise((r) => setTimeout(r, 1500)); // the first full syncs are under way
    const beside = await traced(pid, lines, () => load(urls, "sync.lua", config));
    done();
    const times = (await fulls).sort((x, y) => x - y);
    const floods = [await flood(urls[0], data.token, pid, true), await flood(urls[0], data.token, pid, false)];
    return { name, alone, beside, fulls: times, floods };
  } finally {
    server.proc.kill("SIGTERM");
    await server.exited;
  }
}

const row = (r) => {
  const f = (x) => `${String(Math.round(x.rate)).padStart(6)}/s  p50 ${x.p50ms.toFixed(2).padStart(6)} ms  p99 ${x.p99ms.toFixed(2).padStart(7)} ms  errors ${x.errors}`;
  return `${r.name.padEnd(26)} sync ${f(r.sync)}   save ${f(r.save)}`;
};

const f = (x) => `${String(Math.round(x.rate)).padStart(6)}/s  p50 ${x.p50ms.toFixed(2).padStart(6)} ms  p99 ${x.p99ms.toFixed(2).padStart(7)} ms  errors ${x.errors}`;
const largeRow = (r) => {
  const ms = (x) => Math.round(x);
  const t = (x) => `    in the server p50 ${x.trace.p50.toFixed(2)} ms, p99 ${x.trace.p99.toFixed(2)} ms; main loop thread on a CPU ${Math.round(x.trace.onCpu * 100)}% of the run, waiting for one ${Math.round(x.trace.waiting * 100)}%; load average ${x.trace.load}\n`;
  return `${r.name}\n  incremental syncs alone              ${f(r.alone)}\n${t(r.alone)}  incremental syncs beside full syncs  ${f(r.beside)}\n${t(r.beside)}` +
    `  full syncs of ${LARGE_ITEMS} items back to back: ${r.fulls.length}, median ${ms(r.fulls[r.fulls.length >> 1])} ms (${ms(r.fulls[0])}–${ms(r.fulls.at(-1))})\n` +
    r.floods.map((x) => `  ${FLOOD_CLIENTS} clients' full syncs at once, ${x.gzip ? "gzip   " : "no gzip"}: peak RSS ${Math.round(x.peak / 1024)} MB (${Math.round(x.before / 1024)} MB before); answers ${JSON.stringify(x.statuses)}`).join("\n");
};

async function runLarge(dir) {
  const rows = [];
  console.log(`${LARGE_ITEMS} items in three vaults of one account; incremental syncs with ${CONNECTIONS} connections, ${seconds} s per run (${BIN})`);
  if (only !== "postgresql") {
    rows.push(await setUpLarge("SQLite, 1 process", `sqlite:${join(dir, "large.db")}`, dir));
    console.log(largeRow(rows.at(-1)));
  }
  if (only !== "sqlite" && postgresBin()) {
    const pg = startPostgres({ durable: true });
    try {
      pg.createDatabase("large");
      rows.push(await setUpLarge("PostgreSQL, 1 process", pg.url("large"), dir));
      console.log(largeRow(rows.at(-1)));
    } finally {
      pg.stop();
    }
  }
  const goals = rows.map((r) => [`${r.name}: incremental syncs beside full syncs p99 ≤ 25 ms (${r.beside.p99ms.toFixed(1)} ms)`,
    r.beside.p99ms <= 25 && r.beside.errors === 0 && r.fulls.length > 0]);
  for (const [what, met] of goals) console.log(`${met ? "met   " : "MISSED"} ${what}`);
  return goals.every(([, met]) => met);
}

const dir = mkdtempSync(join(tmpdir(), "zps-bench-"));
if (LARGE) {
  try {
    process.exitCode = (await runLarge(dir)) ? 0 : 1;
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
  process.exit();
}
const rows = {};
let pg = null;
const opened = [];
try {
  const capped = SERVER_CPU === null ? "" : `, each server process held to ${SERVER_CPU} of a core`;
  console.log(`${VAULTS} vaults of ${PER_VAULT} items, ${CONNECTIONS} connections, ${seconds} s per run${capped}; load average ${readFileSync("/proc/loadavg", "utf8").split(" ")[0]}`);
  if (only !== "postgresql") {
    const sqlite = await start("SQLite, 1 process", `sqlite:${join(dir, "server.db")}`, 1, dir);
    opened.push(sqlite);
    rows.sqlite = await sqlite.measure();
    console.log(row(rows.sqlite));
    await sqlite.close();
    opened.pop();
  }
  if (only !== "sqlite") {
    if (!postgresBin()) console.log("PostgreSQL is not installed (Debian package postgresql): its rows are left out");
    else {
      pg = startPostgres({ durable: true });
      pg.createDatabase("one");
      pg.createDatabase("two");
      const one = await start("PostgreSQL, 1 process", pg.url("one"), 1, dir);
      opened.push(one);
      const two = await start("PostgreSQL, 2 processes", pg.url("two"), 2, dir);
      opened.push(two);
      rows.pg1 = [];
      rows.pg2 = [];
      for (let round = 0; round < ROUNDS; round++) {
        const order = round % 2 ? [[two, rows.pg2], [one, rows.pg1]] : [[one, rows.pg1], [two, rows.pg2]];
        for (const [setup, results] of order) {
          results.push(await setup.measure());
          console.log(row(results.at(-1)) + (ROUNDS > 1 ? `   (round ${round + 1})` : ""));
        }
      }
    }
  }
  const goals = [];
  if (rows.sqlite) goals.push(["SQLite ≥ 2,000 syncs/s, p99 < 25 ms", rows.sqlite.sync.rate >= 2000 && rows.sqlite.sync.p99ms < 25]);
  if (rows.pg1?.length) {
    const ratios = rows.pg1.map((r, i) => rows.pg2[i].save.rate / r.save.rate).sort((a, b) => a - b);
    const median = ratios[ratios.length >> 1];
    const each = ratios.length > 1 ? `, median of ${ratios.map((x) => x.toFixed(2)).join(" ")}` : "";
    goals.push([`two PostgreSQL processes ≥ 1.6× the saves/s of one (${median.toFixed(2)}×${each})`, median >= 1.6]);
  }
  const all = [rows.sqlite, ...(rows.pg1 ?? []), ...(rows.pg2 ?? [])].filter(Boolean);
  goals.push(["no errors", all.every((r) => r.sync.errors === 0 && r.save.errors === 0)]);
  for (const [what, met] of goals) console.log(`${met ? "met   " : "MISSED"} ${what}`);
  process.exitCode = goals.every(([, met]) => met) ? 0 : 1;
} finally {
  for (const o of opened) await o.close().catch(() => {});
  pg?.stop();
  rmSync(dir, { recursive: true, force: true });
}
