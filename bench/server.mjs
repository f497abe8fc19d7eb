#!/usr/bin/env node
// Load test of zentra-pass-server on loopback with wrk, on three set-ups in one run:
//   - SQLite, one process (the default),
//   - PostgreSQL, one process, and
//   - PostgreSQL, two processes on the same database (wrk's 32 connections split between them).
// Each gets an account with a device token, a personal vault and three shared ones of 512 items
// each, made the way the app does (the server tests' harness), then wrk with 32 connections runs
//   - incremental syncs with nothing new (GET /api/v1/sync?since=<current cursor>), and
//   - item saves (PUT /api/v1/items/<id> from the item's last revision, over all four vaults),
// and prints requests per second, p50/p99 latency and error counts, one row per set-up and load.
// Goals: SQLite ≥ 2,000 syncs/s with p99 under 25 ms; no error responses anywhere; two PostgreSQL
// processes ≥ 1.6× the saves per second of one. PostgreSQL runs with its durable defaults (fsync,
// synchronous commit), as SQLite runs with synchronous=FULL.
//   bench/server [--duration SECONDS] [--only sqlite|postgresql]   (ZENTRA_SERVER_BIN names the binary)
import { spawn, execFileSync } from "node:child_process";
import { mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, dirname } from "node:path";
import { fileURLToPath } from "node:url";
import { spawnServer, makeAccount, makeVault, crypto, inviteDomain } from "../tests/server/harness.mjs";
import { postgresBin, startPostgres } from "../tests/server/postgres.mjs";

const here = join(dirname(fileURLToPath(import.meta.url)), "server.d");
const arg = (name) => {
  const i = process.argv.indexOf(name);
  return i > 0 ? process.argv[i + 1] : undefined;
};
const seconds = Math.min(60, Math.max(1, Number(arg("--duration") ?? 10) || 10));
const only = arg("--only");
const CONNECTIONS = 32;
const THREADS = 1; // one per wrk run is plenty on loopback, and leaves the cores to the servers
const VAULTS = 4; // a personal vault and three shared ones
const PER_VAULT = 512;
const BIN = process.env.ZENTRA_SERVER_BIN;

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
  admin("create-org", "Bench", "--domain", "bench.test", "--can-share");
  inviteDomain({ url, admin }, "Bench", "bench.test");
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
  const cursor = full.body.cursor;
  const incremental = await a.api.get(`sync?since=${cursor}`);
  if (incremental.status !== 200 || incremental.body.items.length !== 0 || incremental.body.full)
    throw new Error(`an incremental sync was not empty: ${JSON.stringify(incremental.body).slice(0, 200)}`);
  return { token: a.api.token, cursor, ciphertext, items };
}

async function setUp(name, database, processes, dir) {
  // SQLite by --data, which every version of the server takes, so older builds can be compared.
  const dbArgs = database.startsWith("sqlite:") ? ["--data", database.slice(7)] : ["--database", database];
  const argv = ["--listen", "127.0.0.1:0", ...dbArgs, "--no-icon-fetch"];
  const servers = [];
  for (let i = 0; i < processes; i++) servers.push(await spawnServer(argv));
  const admin = (...a) => execFileSync(BIN, [...dbArgs, "admin", ...a], { encoding: "utf8" });
  try {
    const data = await prepare(servers, admin);
    const lua = (v) => JSON.stringify(v); // JSON strings and numbers are Lua literals too
    const config = join(dir, `bench-${processes}-${name.replace(/\W/g, "")}.lua`);
    writeFileSync(config, `return {
  token = ${lua(data.token)},
  cursor = ${lua(data.cursor)},
  key_version = 1,
  ciphertext = ${lua(data.ciphertext)},
  threads = ${THREADS},
  runs = ${processes},
  items = {
${data.items.map((it) => `    { id = ${lua(it.id)}, revision = ${it.revision} },`).join("\n")}
  },
}
`);
    const urls = servers.map((s) => s.url);
    const sync = await load(urls, "sync.lua", config);
    const save = await load(urls, "save.lua", config);
    return { name, sync, save };
  } finally {
    for (const s of servers) s.proc.kill("SIGTERM");
    await Promise.all(servers.map((s) => s.exited));
  }
}

const row = (r) => {
  const f = (x) => `${String(Math.round(x.rate)).padStart(6)}/s  p50 ${x.p50ms.toFixed(2).padStart(6)} ms  p99 ${x.p99ms.toFixed(2).padStart(7)} ms  errors ${x.errors}`;
  return `${r.name.padEnd(26)} sync ${f(r.sync)}   save ${f(r.save)}`;
};

const dir = mkdtempSync(join(tmpdir(), "zps-bench-"));
const rows = {};
let pg = null;
try {
  console.log(`${VAULTS} vaults of ${PER_VAULT} items, ${CONNECTIONS} connections, ${seconds} s per run`);
  if (only !== "postgresql") {
    rows.sqlite = await setUp("SQLite, 1 process", `sqlite:${join(dir, "server.db")}`, 1, dir);
    console.log(row(rows.sqlite));
  }
  if (only !== "sqlite") {
    if (!postgresBin()) console.log("PostgreSQL is not installed (Debian package postgresql): its rows are left out");
    else {
      pg = startPostgres({ durable: true });
      pg.createDatabase("one");
      rows.pg1 = await setUp("PostgreSQL, 1 process", pg.url("one"), 1, dir);
      console.log(row(rows.pg1));
      pg.createDatabase("two");
      rows.pg2 = await setUp("PostgreSQL, 2 processes", pg.url("two"), 2, dir);
      console.log(row(rows.pg2));
    }
  }
  const goals = [];
  if (rows.sqlite) goals.push(["SQLite ≥ 2,000 syncs/s, p99 < 25 ms", rows.sqlite.sync.rate >= 2000 && rows.sqlite.sync.p99ms < 25]);
  if (rows.pg1 && rows.pg2) {
    const ratio = rows.pg2.save.rate / rows.pg1.save.rate;
    goals.push([`two PostgreSQL processes ≥ 1.6× the saves/s of one (${ratio.toFixed(2)}×)`, ratio >= 1.6]);
  }
  goals.push(["no errors", Object.values(rows).every((r) => r.sync.errors === 0 && r.save.errors === 0)]);
  for (const [what, met] of goals) console.log(`${met ? "met   " : "MISSED"} ${what}`);
  process.exitCode = goals.every(([, met]) => met) ? 0 : 1;
} finally {
  pg?.stop();
  rmSync(dir, { recursive: true, force: true });
}
