#!/usr/bin/env node
// Statements PostgreSQL runs for one incremental sync with nothing new (the device lookup on the
// main loop included), for an account in 1, 4 and 10 vaults, each shared vault with a second
// member and an item. Read from PostgreSQL's own statement log (log_statement = all) on a cluster of
// its own, after a warm-up sync, so every statement is prepared already and counted once.
// On this kind of machine each statement is a round trip that costs mostly kernel time, so the
// count is what an idle device's sync costs the database.
//   node bench/sync-queries.mjs                (ZENTRA_SERVER_BIN names the binary)
//   ZENTRA_SERVER_BIN_BEFORE=OLD node bench/sync-queries.mjs   (an earlier build beside it)
import { execFileSync } from "node:child_process";
import { readFileSync } from "node:fs";
import { join } from "node:path";
import { spawnServer, makeAccount, makeVault, addMember, makeItem, addOrg } from "../tests/server/harness.mjs";
import { postgresBin, startPostgres } from "../tests/server/postgres.mjs";

if (!postgresBin()) throw new Error("PostgreSQL is not installed (Debian package postgresql)");
const builds = [["this build", process.env.ZENTRA_SERVER_BIN]];
if (process.env.ZENTRA_SERVER_BIN_BEFORE) builds.unshift(["before", process.env.ZENTRA_SERVER_BIN_BEFORE]);

const pg = startPostgres();
let n = 0;
try {
  for (const vaults of [1, 4, 10]) {
    for (const [which, bin] of builds) {
      const name = `q${++n}`;
      pg.createDatabase(name);
      pg.psql(name, `ALTER DATABASE ${name} SET log_statement = 'all'`);
      const database = pg.url(name);
      // The binary named, whatever the harness's ZENTRA_SERVER_BIN is.
      const wrap = ["sh", "-c", 'shift; exec "$0" "$@"', bin];
      const p = await spawnServer(["--listen", "127.0.0.1:0", "--database", database, "--no-icon-fetch"], wrap);
      try {
        addOrg({ url: p.url, admin: (...a) => execFileSync(bin, ["--database", database, "admin", ...a], { encoding: "utf8" }) },
          { name: "Acme", domain: `q${n}.test` });
        const a = await makeAccount(p.url, `a@q${n}.test`);
        const b = await makeAccount(p.url, `b@q${n}.test`);
        for (let i = 0; i < vaults; i++) {
          const v = await makeVault(a, i === 0 ? "personal" : "shared");
          if (i > 0) await addMember(a, b, v, "editor");
          await makeItem(a, v);
        }
        const { cursor } = (await a.api.get("sync?since=0")).body;
        await a.api.get(`sync?since=${cursor}`);
        pg.psql(name, "SELECT 'sync-starts'");
        const r = await a.api.get(`sync?since=${cursor}`);
        pg.psql(name, "SELECT 'sync-ended'");
        if (r.status !== 200 || r.body.items.length !== 0 || r.body.vaults.length !== vaults)
          throw new Error(`the sync was not an empty one of ${vaults} vaults`);
        const log = readFileSync(join(pg.dir, "log"), "utf8");
        const part = log.slice(log.lastIndexOf("'sync-starts'"), log.lastIndexOf("'sync-ended'"));
        const statements = part.split("\n").slice(1).filter((l) => /LOG:\s+(statement|execute)/.test(l) && !/sync-ended/.test(l) && !/SELECT $/.test(l));
        console.log(`${which.padEnd(10)}  ${String(vaults).padStart(2)} vaults  ${String(statements.length).padStart(3)} statements per incremental sync`);
      } finally {
        p.proc.kill("SIGTERM");
        await p.exited;
      }
    }
  }
} finally {
  pg.stop();
}
