// Runs the server suite (or the test files given) with every server on PostgreSQL: two processes on
// one database, requests alternating between them. Starts its own cluster and removes it after.
import { spawnSync } from "node:child_process";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { startPostgres } from "./postgres.mjs";

const here = dirname(fileURLToPath(import.meta.url));
const pg = startPostgres();
let status = 1;
try {
  const files = process.argv.slice(2);
  const r = spawnSync(process.execPath, ["--test", ...(files.length ? files : [here])], {
    stdio: "inherit",
    env: { ...process.env, ZENTRA_TEST_PG: JSON.stringify([pg.dir, pg.port]) },
  });
  status = r.status ?? 1;
} finally {
  pg.stop();
}
process.exit(status);
