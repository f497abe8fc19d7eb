#!/usr/bin/env node
// Load test of zentra-pass-server: starts the real binary on a free 127.0.0.1 port with a temporary
// database, makes an account with a device token and a vault of items the way the app does (the
// server tests' harness), then runs wrk with 32 connections for
//   - incremental syncs with nothing new (GET /api/v1/sync?since=<current cursor>), and
//   - item saves (PUT /api/v1/items/<id> from the item's last revision),
// and prints requests per second, p50/p99 latency and error counts for each.
// Goals: at least 2,000 syncs/s with p99 under 25 ms, and no error responses.
//   bench/server [--duration SECONDS]   (ZENTRA_SERVER_BIN names the binary)
import { spawn } from "node:child_process";
import { writeFileSync } from "node:fs";
import { join, dirname } from "node:path";
import { fileURLToPath } from "node:url";
import { startServer, makeAccount, makeVault, makeItem, crypto } from "../tests/server/harness.mjs";

const here = join(dirname(fileURLToPath(import.meta.url)), "server.d");
const argi = process.argv.indexOf("--duration");
const seconds = Math.min(60, Math.max(1, Number(argi > 0 ? process.argv[argi + 1] : 10) || 10));
const CONNECTIONS = 32;
const THREADS = 1; // one is plenty for 32 connections on loopback, and leaves the other core to the server
const POOL = 512; // items in the vault, updated by the save run

function wrk(url, script, config) {
  return new Promise((resolve, reject) => {
    const args = [`-t${THREADS}`, `-c${CONNECTIONS}`, `-d${seconds}s`, "--timeout", "5s", "-s", join(here, script), url];
    const p = spawn("wrk", args, {
      env: { ...process.env, ZPS_BENCH_CONFIG: config, ZPS_BENCH_DIR: here },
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

function report(name, r) {
  const errors = r.connect + r.read + r.write + r.status + r.timeout;
  console.log(
    `${name.padEnd(6)} ${String(Math.round(r.requests / r.seconds)).padStart(6)} req/s  ` +
      `p50 ${(r.p50_us / 1000).toFixed(2)} ms  p99 ${(r.p99_us / 1000).toFixed(2)} ms  max ${(r.max_us / 1000).toFixed(1)} ms  ` +
      `requests ${r.requests}  errors ${errors} (non-2xx ${r.status}, connect ${r.connect}, read ${r.read}, write ${r.write}, timeout ${r.timeout})`,
  );
  return { rate: r.requests / r.seconds, p99ms: r.p99_us / 1000, errors };
}

const server = await startServer();
try {
  const a = await makeAccount(server.url, "bench@bench.test");
  const vault = await makeVault(a, "personal");
  const items = [];
  const record = { type: "login", title: "Bench", username: "someone@example.com", password: "x".repeat(20), urls: ["https://example.com"], notes: "" };
  for (let i = 0; i < POOL; i++) {
    const it = await makeItem(a, vault, { ...record, title: `Bench ${i}` });
    if (it.res.status !== 200) throw new Error(`item: ${JSON.stringify(it.res.body)}`);
    items.push({ id: it.id, revision: 1, ciphertext: it.ciphertext });
  }
  const full = await a.api.get("sync?since=0");
  const cursor = full.body.cursor;
  const incremental = await a.api.get(`sync?since=${cursor}`);
  if (incremental.status !== 200 || incremental.body.items.length !== 0 || incremental.body.full)
    throw new Error(`an incremental sync was not empty: ${JSON.stringify(incremental.body).slice(0, 200)}`);

  const lua = (v) => JSON.stringify(v); // JSON strings and numbers are Lua literals too
  const config = join(server.dir, "bench-config.lua");
  writeFileSync(config, `return {
  token = ${lua(a.api.token)},
  cursor = ${lua(cursor)},
  key_version = ${vault.version},
  ciphertext = ${lua(items[0].ciphertext)},
  threads = ${THREADS},
  items = {
${items.map((it) => `    { id = ${lua(it.id)}, revision = ${it.revision} },`).join("\n")}
  },
}
`);
  console.log(`zentra-pass-server at ${server.url}: ${POOL} items, ${CONNECTIONS} connections, ${seconds} s per run`);
  const sync = report("sync", await wrk(server.url, "sync.lua", config));
  const save = report("save", await wrk(server.url, "save.lua", config));
  const ok = sync.rate >= 2000 && sync.p99ms < 25 && sync.errors === 0 && save.errors === 0;
  console.log(ok ? "goals met: ≥ 2,000 syncs/s, p99 < 25 ms, no errors" : "GOALS MISSED: ≥ 2,000 syncs/s, p99 < 25 ms, no errors");
  process.exitCode = ok ? 0 : 1;
} finally {
  await server.stop();
  server.cleanup();
}
