#!/usr/bin/env node
// Counts the round trips between zentra-pass-server and its PostgreSQL per API request: one server
// process on a PostgreSQL cluster of its own, traced with strace while requests run one after the
// other; the writes the process sends on its main database connection (a unix socket) are counted
// and divided by the requests. libpq sends a statement, or a pipeline of them, in one write, so
// the figure is the round trips (a statement prepared on first use on a connection adds one; the
// requests are warmed up first). Beside it, the time per request of the same kind, one client
// sending one after another without the trace, and the CPU time the server process and its
// PostgreSQL sessions spent on it (less moved by other work on the machine than the time).
//   ZENTRA_SERVER_BIN=build/server/zentra-pass-server node bench/pg-round-trips.mjs [--requests N]
// Needs strace (Debian package strace) and the right to trace a child process.
import { spawn, execFileSync } from "node:child_process";
import { readFileSync, readdirSync, readlinkSync, rmSync, mkdtempSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { spawnServer, makeAccount, makeVault, crypto } from "../tests/server/harness.mjs";
import { startPostgres } from "../tests/server/postgres.mjs";

const arg = (name) => {
  const i = process.argv.indexOf(name);
  return i > 0 ? process.argv[i + 1] : undefined;
};
const N = Math.max(5, Number(arg("--requests") ?? 40) || 40);

try {
  execFileSync("strace", ["-V"], { stdio: "ignore" });
} catch {
  console.error("bench/pg-round-trips needs strace (Debian package strace)");
  process.exit(2);
}

// The unix sockets a process holds, by fd.
function unixSocketFds(pid) {
  const inodes = new Set(
    readFileSync("/proc/net/unix", "utf8")
      .split("\n")
      .slice(1)
      .map((l) => l.trim().split(/\s+/)[6])
      .filter(Boolean),
  );
  const fds = [];
  for (const fd of readdirSync(`/proc/${pid}/fd`)) {
    let link;
    try {
      link = readlinkSync(`/proc/${pid}/fd/${fd}`);
    } catch {
      continue;
    }
    const m = /^socket:\[(\d+)\]$/.exec(link);
    if (m && inodes.has(m[1])) fds.push(Number(fd));
  }
  return fds;
}

// CPU time (user and system) of processes, in milliseconds.
const tick = 1000 / Number(execFileSync("getconf", ["CLK_TCK"], { encoding: "utf8" }).trim());
function cpuMs(pids) {
  let total = 0;
  for (const pid of pids) {
    try {
      const fields = readFileSync(`/proc/${pid}/stat`, "utf8").split(") ")[1].split(" ");
      total += (Number(fields[11]) + Number(fields[12])) * tick;
    } catch {}
  }
  return total;
}

// Runs `work` under strace; gives the writes per unix-socket fd of the server's main thread.
async function traced(server, work) {
  const dir = mkdtempSync(join(tmpdir(), "zps-rt-"));
  const out = join(dir, "trace");
  const pid = server.proc.pid;
  // The main loop's thread only: reads of syncs run on threads (and connections) of their own.
  const tracer = spawn("strace", ["-qq", "-e", "trace=sendto,write,sendmsg", "-e", "signal=none", "-o", out, "-p", String(pid)], {
    stdio: ["ignore", "ignore", "pipe"],
  });
  let err = "";
  tracer.stderr.on("data", (d) => (err += d));
  await new Promise((r) => setTimeout(r, 500));
  if (tracer.exitCode !== null) throw new Error(`strace: ${err}`);
  await work();
  await new Promise((r) => setTimeout(r, 200));
  tracer.kill("SIGINT");
  await new Promise((r) => tracer.on("exit", r));
  const fds = new Set(unixSocketFds(pid));
  const counts = new Map();
  for (const line of readFileSync(out, "utf8").split("\n")) {
    const m = /^(?:sendto|write|sendmsg)\((\d+),/.exec(line);
    if (m && fds.has(Number(m[1]))) counts.set(Number(m[1]), (counts.get(Number(m[1])) ?? 0) + 1);
  }
  rmSync(dir, { recursive: true, force: true });
  return Math.max(0, ...counts.values());
}

const pg = startPostgres();
let server;
try {
  pg.createDatabase("rt");
  server = await spawnServer(["--listen", "127.0.0.1:0", "--database", pg.url("rt"), "--no-icon-fetch"]);
  const a = await makeAccount(server.url, "rt@example.test");
  const v = await makeVault(a, "personal");
  const seal = (id, record) => crypto.seal(v.key, crypto.itemAad(v.id, v.version, id), record);
  const newItem = async (title = "x") => {
    const id = crypto.uuid();
    return { id, vault: v.id, key_version: v.version, ciphertext: await seal(id, { type: "login", title }) };
  };
  const must = (r, what) => {
    if (r.status !== 200) throw new Error(`${what}: ${r.status} ${JSON.stringify(r.body)}`);
    return r;
  };

  const kinds = [];
  const measure = async (name, prepare, request) => {
    const inputs = [];
    for (let i = 0; i < 2 * N + 2; i++) inputs.push(await prepare(i));
    // Two first, untraced: statements are prepared on the connection by their first use.
    await request(inputs[0]);
    await request(inputs[1]);
    const pids = [server.proc.pid, ...pg.psql("rt", "SELECT pid FROM pg_stat_activity WHERE datname = 'rt' AND pid <> pg_backend_pid()").split(/\s+/).filter(Boolean)];
    const t0 = performance.now();
    const c0 = cpuMs(pids);
    for (const input of inputs.slice(2, N + 2)) await request(input);
    const ms = (performance.now() - t0) / N;
    const cpu = (cpuMs(pids) - c0) / N;
    const writes = await traced(server, async () => {
      for (const input of inputs.slice(N + 2)) await request(input);
    });
    kinds.push([name, writes / N, ms, cpu]);
  };

  const items = [];
  await measure("create (POST /items)", () => newItem(), async (item) => {
    must(await a.api.post("items", item), "create");
    items.push({ id: item.id, revision: 1 });
  });
  // The same size: the vault's totals are left alone.
  let k = 0;
  await measure(
    "save, same size (PUT /items/ID)",
    async () => items[k++ % items.length],
    async (it) => {
      const ciphertext = await seal(it.id, { type: "login", title: "y" });
      const r = must(await a.api.put(`items/${it.id}`, { ciphertext, key_version: v.version, revision: it.revision }), "save");
      it.revision = r.body.revision;
    },
  );
  await measure(
    "save, new size (PUT /items/ID)",
    async () => items[k++ % items.length],
    async (it) => {
      const ciphertext = await seal(it.id, { type: "login", title: "y".repeat(1 + (it.revision % 7) * 10) });
      const r = must(await a.api.put(`items/${it.id}`, { ciphertext, key_version: v.version, revision: it.revision }), "save");
      it.revision = r.body.revision;
    },
  );
  await measure(
    "batch of 10 (POST /items/batch)",
    async () => Promise.all(Array.from({ length: 10 }, () => newItem())),
    async (batch) => {
      must(
        await a.api.post("items/batch", { vault: v.id, key_version: v.version, items: batch.map(({ id, ciphertext }) => ({ id, ciphertext })) }),
        "batch",
      );
    },
  );
  let d = 0;
  await measure(
    "delete (DELETE /items/ID)",
    async () => items[d++],
    async (it) => must(await a.api.del(`items/${it.id}`, { revision: it.revision }), "delete"),
  );
  console.log(`per request, ${N} of each kind one after another: round trips to PostgreSQL on the main connection; untraced, time and CPU time of the server and its PostgreSQL sessions`);
  for (const [name, rt, ms, cpu] of kinds) console.log(`${name.padEnd(34)} ${rt.toFixed(2).padStart(6)}  ${ms.toFixed(2)} ms  cpu ${cpu.toFixed(2)} ms`);
  console.log(`load average ${readFileSync("/proc/loadavg", "utf8").split(" ").slice(0, 3).join(" ")}`);
} finally {
  server?.proc.kill();
  await server?.exited;
  pg.stop();
}
