// A throw-away PostgreSQL cluster for tests: initdb into a temporary folder, served on a Unix socket
// in that folder only (no TCP), stopped and deleted at the end. As root, the cluster runs as the
// `postgres` system user, as PostgreSQL refuses to run as root.
import { execFileSync } from "node:child_process";
import { chownSync, existsSync, mkdtempSync, readdirSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";

export function postgresBin() {
  const root = "/usr/lib/postgresql";
  if (!existsSync(root)) return null;
  const versions = readdirSync(root).filter((v) => existsSync(join(root, v, "bin", "initdb")));
  versions.sort((a, b) => Number(b) - Number(a));
  return versions.length ? join(root, versions[0], "bin") : null;
}

const asRoot = process.getuid?.() === 0;

function argvOf(bin, program, args) {
  const full = join(bin, program);
  return asRoot ? ["runuser", "-u", "postgres", "--", full, ...args] : [full, ...args];
}

function run(bin, program, args, opts = {}) {
  const [cmd, ...argv] = argvOf(bin, program, args);
  return execFileSync(cmd, argv, { encoding: "utf8", stdio: ["ignore", "pipe", "pipe"], ...opts });
}

// Starts a cluster; gives { dir, port, url(name), createDatabase(name), psql(name, sql), stop(), restart() }.
export function startPostgres({ durable = false } = {}) {
  const bin = postgresBin();
  if (!bin) throw new Error("PostgreSQL is not installed (Debian package postgresql)");
  const dir = mkdtempSync(join(tmpdir(), "zps-pg-"));
  if (asRoot) {
    const uid = Number(execFileSync("id", ["-u", "postgres"], { encoding: "utf8" }).trim());
    const gid = Number(execFileSync("id", ["-g", "postgres"], { encoding: "utf8" }).trim());
    chownSync(dir, uid, gid);
  }
  const data = join(dir, "data");
  // C locale: text compares byte by byte, as in SQLite.
  run(bin, "initdb", ["-D", data, "-U", "postgres", "-A", "trust", "--no-locale", "-E", "UTF8"]);
  const port = 20000 + Math.floor(Math.random() * 20000);
  // Tests need no durability against power loss (fsync), but do against the database's own crash:
  // commits are written out before they are acknowledged. A benchmark asks for full durability.
  const fast = durable ? "" : " -c fsync=off -c full_page_writes=off";
  const options = `-k ${dir} -p ${port} -c listen_addresses='' -c max_connections=200${fast}`;
  const start = () => run(bin, "pg_ctl", ["-D", data, "-o", options, "-l", join(dir, "log"), "-w", "-t", "60", "start"]);
  start();
  const url = (name) => `postgresql:///${name}?host=${encodeURIComponent(dir)}&port=${port}&user=postgres`;
  const psql = (name, sql) =>
    run(bin, "psql", ["-h", dir, "-p", String(port), "-U", "postgres", "-d", name, "-v", "ON_ERROR_STOP=1", "-Atq", "-c", sql]);
  return {
    dir,
    port,
    url,
    psql,
    // The command line of an interactive psql on database `name`, for a session a test keeps open.
    psqlArgv: (name) => argvOf(bin, "psql", ["-h", dir, "-p", String(port), "-U", "postgres", "-d", name, "-Atq"]),
    createDatabase(name) {
      try {
        run(bin, "createdb", ["-h", dir, "-p", String(port), "-U", "postgres", name]);
      } catch (e) {
        if (!String(e.stderr).includes("already exists")) throw e;
      }
    },
    // Fast: connections are cut and open transactions rolled back, as in a crash of the database.
    restart(mode = "immediate") {
      run(bin, "pg_ctl", ["-D", data, "-m", mode, "-w", "stop"]);
      start();
    },
    stopOnly(mode = "immediate") {
      run(bin, "pg_ctl", ["-D", data, "-m", mode, "-w", "stop"]);
    },
    start,
    stop() {
      try {
        run(bin, "pg_ctl", ["-D", data, "-m", "immediate", "-w", "stop"]);
      } catch {}
      rmSync(dir, { recursive: true, force: true });
    },
  };
}

// The cluster the whole server suite shares when it runs on PostgreSQL (see with-postgres.mjs).
export function sharedPostgres() {
  const spec = process.env.ZENTRA_TEST_PG;
  if (!spec) return null;
  const [dir, port] = JSON.parse(spec);
  const bin = postgresBin();
  const psql = (name, sql) =>
    run(bin, "psql", ["-h", dir, "-p", String(port), "-U", "postgres", "-d", name, "-v", "ON_ERROR_STOP=1", "-Atq", "-c", sql]);
  return {
    dir,
    port,
    url: (name) => `postgresql:///${name}?host=${encodeURIComponent(dir)}&port=${port}&user=postgres`,
    psql,
    createDatabase(name) {
      try {
        run(bin, "createdb", ["-h", dir, "-p", String(port), "-U", "postgres", name]);
      } catch (e) {
        if (!String(e.stderr).includes("already exists")) throw e;
      }
    },
  };
}

