// The packages as a person and an administrator meet them, on a throwaway root machine:
// install release N's debs with apt, start the installed server with its systemd unit's
// own command line as its own user, start the installed program under WebKitWebDriver and
// sign up, refuse three bad update sites, then update to N+1 from the site scripts/release
// wrote (served over loopback HTTPS; a stand-in pkexec on PATH records what the program
// hands the installer and installs it for real with apt), back the server's database up
// and restore it while the server runs, and finally purge both packages and check that
// nothing of ours is left but the person's and the server's data.
//
// scripts/test makes the two releases and runs this file with:
//   ZENTRA_RELEASE_N, ZENTRA_RELEASE_NEXT  the two release sites (scripts/release --out)
//   ZENTRA_RELEASE_PORT                    the loopback port their package addresses name
// Without them, or when not root, the test is skipped and says why.
import assert from "node:assert/strict";
import { execFileSync, spawn } from "node:child_process";
import { createHash } from "node:crypto";
import {
  chmodSync, cpSync, existsSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, readlinkSync, rmSync, statSync,
  writeFileSync,
} from "node:fs";
import { createServer } from "node:https";
import { tmpdir } from "node:os";
import path from "node:path";
import { after, before, test } from "node:test";
import { findWindow, pressKey, startWindowManager } from "./updates-helpers.mjs";

const siteN = process.env.ZENTRA_RELEASE_N;
const siteNext = process.env.ZENTRA_RELEASE_NEXT;
const port = Number(process.env.ZENTRA_RELEASE_PORT);
const skip =
  !siteN || !siteNext || !port
    ? "needs ZENTRA_RELEASE_N, ZENTRA_RELEASE_NEXT and ZENTRA_RELEASE_PORT (scripts/test makes them)"
    : process.getuid() !== 0
      ? "installs packages: needs root (the CI machine)"
      : false;

const work = mkdtempSync(path.join(tmpdir(), "zentra-install-e2e-"));
process.env.ZENTRA_PASS_BIN = "/usr/bin/zentra-pass";
const harness = await import("./harness.mjs");
const ui = await import("./ui-helpers.mjs");
const { until, invoke } = harness;

const sh = (cmd, args, options = {}) => execFileSync(cmd, args, { encoding: "utf8", ...options });
const sha256 = (file) => createHash("sha256").update(readFileSync(file)).digest("hex");
const only = (dir, pattern) => {
  const found = readdirSync(path.join(dir, "packages")).filter((n) => pattern.test(n));
  assert.equal(found.length, 1, `${pattern} in ${dir}: ${found}`);
  return path.join(dir, "packages", found[0]);
};
const manifestOf = (dir) => JSON.parse(readFileSync(path.join(dir, "api/updates/zentra-pass/linux", archDir(dir), "latest.json"), "utf8"));
const archDir = (dir) => readdirSync(path.join(dir, "api/updates/zentra-pass/linux"))[0];
const installed = (pkg) => {
  try {
    return sh("dpkg-query", ["-W", "-f", "${Status} ${Version}", pkg], { stdio: ["ignore", "pipe", "ignore"] }).trim();
  } catch {
    return "";
  }
};
const purge = () => {
  for (const pkg of ["zentra-pass", "zentra-pass-server"])
    if (installed(pkg)) sh("apt-get", ["purge", "-y", "-q", pkg], { stdio: "ignore" });
};

// ---- the update site: the release's files as they are, with the one rewrite SERVING.md asks for
let served = null;
const siteRequests = [];
async function startSite() {
  const key = path.join(work, "site-key.pem");
  const cert = path.join(work, "site-cert.pem");
  sh("openssl", ["req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-days", "2",
    "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1", "-keyout", key, "-out", cert], { stdio: "ignore" });
  const server = createServer({ key: readFileSync(key), cert: readFileSync(cert) }, (req, res) => {
    const url = new URL(req.url, `https://127.0.0.1:${port}`);
    siteRequests.push(url.pathname + url.search);
    let file = null;
    const endpoint = /^\/api\/updates\/zentra-pass\/linux\/([a-z0-9_]+)\/[^/]+$/.exec(url.pathname);
    if (endpoint) file = path.join(served, "api/updates/zentra-pass/linux", endpoint[1], "latest.json");
    else if (/^\/packages\/[^/]+$/.test(url.pathname)) file = path.join(served, decodeURIComponent(url.pathname));
    if (!file || !existsSync(file)) {
      res.writeHead(404);
      return res.end();
    }
    res.writeHead(200, { "Content-Type": endpoint ? "application/json" : "application/octet-stream" });
    res.end(readFileSync(file));
  });
  await new Promise((resolve, reject) => {
    server.once("error", reject);
    server.listen(port, "127.0.0.1", resolve);
  });
  return {
    ca: cert,
    // The program's HTTP client may keep its connection open; close does not wait for it.
    close: () =>
      new Promise((r) => {
        server.close(r);
        server.closeAllConnections();
      }),
  };
}

// Copies of the N+1 site, each wrong in one way a real site can be.
function badSites() {
  const arch = archDir(siteNext);
  const copy = (name) => {
    const dir = path.join(work, name);
    cpSync(siteNext, dir, { recursive: true });
    return dir;
  };
  const manifestFile = (dir) => path.join(dir, "api/updates/zentra-pass/linux", arch, "latest.json");

  // Signed with a key the program does not carry.
  const otherKey = copy("other-key");
  const secret = path.join(work, "other.key");
  sh("minisign", ["-G", "-W", "-f", "-p", path.join(work, "other.pub"), "-s", secret], { stdio: "ignore" });
  const deb = only(otherKey, /^zentra-pass_.*\.deb$/);
  const version = manifestOf(siteNext).version;
  sh("minisign", ["-S", "-s", secret, "-m", deb, "-x", `${deb}.minisig`, "-t", `file:${path.basename(deb)}\tversion:${version}`], { stdio: "ignore" });
  rmSync(secret);
  const m1 = manifestOf(otherKey);
  m1.platforms[`linux-${arch}-deb`].signature = readFileSync(`${deb}.minisig`).toString("base64");
  writeFileSync(manifestFile(otherKey), JSON.stringify(m1));

  // A package whose bytes are not the ones signed.
  const changed = copy("changed-bytes");
  const bytes = readFileSync(only(changed, /^zentra-pass_.*\.deb$/));
  bytes[bytes.length - 1] ^= 0xff;
  writeFileSync(only(changed, /^zentra-pass_.*\.deb$/), bytes);

  // A manifest for another processor only.
  const otherArch = copy("other-arch");
  const m3 = manifestOf(otherArch);
  const other = arch === "aarch64" ? "x86_64" : "aarch64";
  m3.platforms = Object.fromEntries(Object.entries(m3.platforms).map(([k, v]) => [k.replace(`-${arch}-`, `-${other}-`), v]));
  writeFileSync(manifestFile(otherArch), JSON.stringify(m3));

  return [
    { name: "signed with another key", dir: otherKey, log: /\[updates\] the update was signed with key [0-9A-F]+ but this build trusts key [0-9A-F]+/ },
    { name: "bytes that differ from their signature", dir: changed, log: /\[updates\] the update's signature does not match its contents/ },
    { name: "a manifest for another processor", dir: otherArch, log: /\[updates\] None of the fallback platforms `\["linux-[a-z0-9_]+-deb", "linux-[a-z0-9_]+"\]` were found/ },
  ];
}

// ---- the installed server, started as its unit says
function unitCommand() {
  const unit = readFileSync("/lib/systemd/system/zentra-pass-server.service", "utf8");
  const value = (key) => unit.match(new RegExp(`^${key}=(.*)$`, "m"))?.[1];
  const env = {};
  for (const line of readFileSync(value("EnvironmentFile"), "utf8").split("\n")) {
    const m = /^([A-Z_]+)=(.*)$/.exec(line.trim());
    if (m) env[m[1]] = m[2].replace(/^"(.*)"$/, "$1");
  }
  // systemd's rules: ${VAR} is one word, $VAR splits at white space.
  const words = value("ExecStart").split(/\s+/).flatMap((w) => {
    const braced = /^\$\{([A-Z_]+)\}$/.exec(w);
    if (braced) return [env[braced[1]] ?? ""];
    const bare = /^\$([A-Z_]+)$/.exec(w);
    if (bare) return (env[bare[1]] ?? "").split(/\s+/).filter(Boolean);
    return [w];
  });
  return { user: value("User"), words };
}

let serverProc = null;
async function startInstalledServer() {
  const { user, words } = unitCommand();
  assert.equal(user, "zentra-pass-server");
  serverProc = spawn("runuser", ["-u", user, "--", ...words], { cwd: "/", stdio: ["ignore", "pipe", "pipe"] });
  let log = "";
  const url = await new Promise((resolve, reject) => {
    serverProc.stdout.setEncoding("utf8").on("data", (c) => {
      log += c;
      const m = /listening on (http:\/\/127\.0\.0\.1:\d+)\//.exec(log);
      if (m) resolve(m[1]);
    });
    serverProc.stderr.setEncoding("utf8").on("data", (c) => (log += c));
    serverProc.once("exit", (code) => reject(new Error(`the installed server ended (${code}): ${log}`)));
    setTimeout(() => reject(new Error(`the installed server did not start: ${log}`)), 15000);
  });
  serverProc.removeAllListeners("exit");
  return url;
}
async function stopInstalledServer() {
  if (!serverProc || serverProc.exitCode !== null || serverProc.signalCode !== null) return;
  const exited = new Promise((r) => serverProc.once("exit", r));
  serverProc.kill("SIGTERM");
  await exited;
}
const admin = (...args) =>
  sh("runuser", ["-u", "zentra-pass-server", "--", "/usr/bin/zentra-pass-server", "--data", "/var/lib/zentra-pass-server/server.db", "admin", ...args]);

// Processes of the installed program (other programs on this machine may be called
// zentra-pass too, run from build folders). A process whose file was replaced shows its
// path with " (deleted)" and is not counted.
function installedPrograms() {
  const pids = [];
  for (const pid of readdirSync("/proc").filter((n) => /^\d+$/.test(n))) {
    try {
      if (readlinkSync(`/proc/${pid}/exe`) === "/usr/bin/zentra-pass") pids.push(Number(pid));
    } catch {}
  }
  return pids;
}

// ---- state shared by the steps, in order
let site, wm, home, app, serverUrl, fileList;
const stub = path.join(work, "bin");
const pkexecLog = path.join(work, "pkexec.log");
const email = "installer@example.test";

before(async () => {
  if (skip) return;
  purge();
  site = await startSite();
  wm = startWindowManager();
  home = harness.makeHome();
  // The desktop's privilege prompt, replaced: it records what it is asked to run and the
  // package it is handed, then installs that package for real, as root, with apt.
  mkdirSync(stub);
  writeFileSync(
    path.join(stub, "pkexec"),
    `#!/bin/sh
printf '%s\\n' "$@" > '${pkexecLog}'
cp "$3" '${path.join(work, "handed.deb")}'
exec apt-get install -y -q --no-install-recommends --allow-downgrades "$3" >> '${path.join(work, "apt.log")}' 2>&1
`,
  );
  chmodSync(path.join(stub, "pkexec"), 0o755);
});

// Each step of the clean-up is bounded, so one that hangs cannot keep the machine's
// packages installed; it says which one it was.
async function step(what, fn) {
  let timer;
  await Promise.race([
    Promise.resolve().then(fn).catch((error) => console.error(`clean-up: ${what}: ${error.message}`)),
    new Promise((resolve) => {
      timer = setTimeout(() => {
        console.error(`clean-up: ${what} did not end within 20 s`);
        resolve();
      }, 20000);
    }),
  ]);
  clearTimeout(timer);
}

after(async () => {
  await step("ending the program", () => app?.quit());
  await step("stopping the server", stopInstalledServer);
  await step("stopping the window manager", () => wm?.stop());
  await step("closing the update site", () => site?.close());
  await step("removing the home folder", () => home?.remove());
  if (!skip) {
    purge();
    // What purge leaves on purpose (the database and the service's user) is this test's own.
    rmSync("/var/lib/zentra-pass-server", { recursive: true, force: true });
    try {
      sh("deluser", ["--system", "--quiet", "zentra-pass-server"], { stdio: "ignore" });
    } catch {}
  }
  rmSync(work, { recursive: true, force: true });
});

test("apt installs release N's packages into the standard places", { skip, timeout: 120000 }, () => {
  const appDeb = only(siteN, /^zentra-pass_.*\.deb$/);
  const serverDeb = only(siteN, /^zentra-pass-server_.*\.deb$/);
  sh("apt-get", ["install", "-y", "-q", "--no-install-recommends", appDeb, serverDeb], { stdio: "ignore" });
  const n = manifestOf(siteN).version;
  assert.match(installed("zentra-pass"), new RegExp(`^install ok installed ${n.replace("-", "~")}$`));
  assert.match(installed("zentra-pass-server"), /^install ok installed /);

  for (const file of [
    "/usr/bin/zentra-pass",
    "/usr/bin/zentra-pass-server",
    "/usr/share/applications/zentra.pass.desktop.desktop",
    "/usr/share/metainfo/zentra.pass.desktop.metainfo.xml",
    "/usr/share/icons/hicolor/scalable/apps/zentra.pass.desktop.svg",
    ...[16, 32, 48, 64, 128, 256, 512].map((s) => `/usr/share/icons/hicolor/${s}x${s}/apps/zentra.pass.desktop.png`),
    "/usr/share/man/man1/zentra-pass.1.gz",
    "/usr/share/man/man8/zentra-pass-server.8.gz",
    "/usr/share/zentra-pass-server/pages",
    "/usr/share/zentra-pass-server/web/src/lib/crypto.js",
    "/lib/systemd/system/zentra-pass-server.service",
    "/etc/zentra-pass-server/server.conf",
  ])
    assert.ok(existsSync(file), `${file} was not installed`);
  // The server's own user owns its state directory and nothing else.
  const state = statSync("/var/lib/zentra-pass-server");
  assert.equal(state.mode & 0o777, 0o700);
  assert.equal(state.uid, Number(sh("id", ["-u", "zentra-pass-server"]).trim()));
  const sysUser = sh("getent", ["passwd", "zentra-pass-server"]).split(":");
  assert.ok(Number(sysUser[2]) < 1000, "not a system user");
  assert.match(sysUser[6], /nologin|false/);
  fileList = sh("dpkg", ["-L", "zentra-pass", "zentra-pass-server"]).split("\n").filter(Boolean);
});

test("the installed server runs as its own user from its unit's command line, with its settings from /etc", { skip, timeout: 60000 }, async () => {
  // The administrator's setting (a port of our own, so nothing else on this machine is in
  // the way) is kept by the upgrade below.
  const conf = "/etc/zentra-pass-server/server.conf";
  const free = await harness.freePort();
  writeFileSync(conf, readFileSync(conf, "utf8").replace(/^LISTEN=.*$/m, `LISTEN=127.0.0.1:${free}`));
  serverUrl = await startInstalledServer();
  assert.equal(serverUrl, `http://127.0.0.1:${free}`);
  const uid = sh("ps", ["-o", "uid=", "--ppid", String(serverProc.pid)]).trim() || sh("ps", ["-o", "uid=", "-p", String(serverProc.pid)]).trim();
  assert.equal(uid, sh("id", ["-u", "zentra-pass-server"]).trim());
  // The installed account pages, not a source tree's.
  const res = await fetch(`${serverUrl}/account/lib/crypto.js`);
  assert.equal(res.status, 200);
});

test("the installed program starts, shows itself to the desktop as its launcher entry says, and signs up", { skip, timeout: 120000 }, async () => {
  app = await harness.launch({
    env: {
      ...home.env,
      PATH: `${stub}:${process.env.PATH}`,
      ZENTRA_TESTING_UPDATE_CA_FILE: site.ca,
    },
  });
  const { driver } = app;
  assert.equal(await driver.executeScript("return zentraHost.appVersion()"), manifestOf(siteN).version);
  await ui.signUp(driver, serverUrl, { email, password: "correct horse battery staple 1" });
  await ui.shot(driver, "install-signed-in");

  // Docks group the window with the launcher entry through StartupWMClass.
  const entry = readFileSync("/usr/share/applications/zentra.pass.desktop.desktop", "utf8");
  const wmClass = /^StartupWMClass=(.*)$/m.exec(entry)[1];
  const window = await until(() => findWindow("Zentra Pass"), { what: "the main window" });
  const classes = sh("xprop", ["-id", window, "WM_CLASS"]);
  assert.match(classes, new RegExp(`"${wmClass}"`), classes);
  assert.ok(admin("list-accounts").includes(email));
});

test("update sites the program must refuse: nothing is staged or handed to the installer", { skip, timeout: 120000 }, async () => {
  const { driver } = app;
  for (const bad of badSites()) {
    served = bad.dir;
    const logBefore = app.log().length;
    assert.deepEqual(await invoke(driver, "check_for_updates"), { ok: true, value: null }, bad.name);
    // The reason is logged before the dialog is asked for.
    await until(() => bad.log.test(app.log().slice(logBefore)), { what: `the reason (${bad.name})` }).catch(() => {});
    assert.match(app.log().slice(logBefore), bad.log, bad.name);
    const dialog = await until(() => findWindow("Update check failed"), {
      timeout: 30000,
      what: `Update check failed (${bad.name})`,
    });
    await until(
      () => {
        if (findWindow("Update check failed")) pressKey(dialog, "Return");
        return !findWindow("Update check failed");
      },
      { timeout: 20000, what: "the dialog to close" },
    );
    assert.ok(!existsSync(pkexecLog), `${bad.name}: the installer was run`);
  }
  assert.match(installed("zentra-pass"), new RegExp(manifestOf(siteN).version.replace("-", "~")));
});

test("N updates to N+1: the verified package goes to the installer, which installs it, and N+1 starts", { skip, timeout: 240000 }, async () => {
  const { driver } = app;
  served = siteNext;
  const next = manifestOf(siteNext).version;
  const nextDeb = only(siteNext, /^zentra-pass_.*\.deb$/);
  const [oldPid] = installedPrograms();
  assert.ok(oldPid, "N is not running");
  siteRequests.length = 0;
  assert.deepEqual(await invoke(driver, "check_for_updates"), { ok: true, value: null });
  assert.ok(siteRequests.some((r) => /^\/api\/updates\/zentra-pass\/linux\/[a-z0-9_]+\/[^/?]+\?build=\d+$/.test(r)), siteRequests.join(" "));
  assert.ok(siteRequests.includes(`/packages/${path.basename(nextDeb)}`), siteRequests.join(" "));

  const dialog = await until(() => findWindow("Update ready"), { what: "the Update ready dialog" });
  await until(
    () => {
      if (findWindow("Update ready")) pressKey(dialog, "Return");
      return existsSync(pkexecLog);
    },
    { timeout: 30000, interval: 250, what: "the installer to be run" },
  );
  // Exactly the verified package, to dpkg, through the privilege prompt.
  await until(() => readFileSync(pkexecLog, "utf8").split("\n").length >= 4, { what: "the installer's arguments" });
  const [tool, option, file] = readFileSync(pkexecLog, "utf8").split("\n");
  assert.equal(tool, "dpkg");
  assert.equal(option, "-i");
  assert.match(file, /\/package\.deb$/);
  await until(() => existsSync(path.join(work, "handed.deb")), { what: "the handed package" });
  assert.equal(sha256(path.join(work, "handed.deb")), sha256(nextDeb));

  await until(() => installed("zentra-pass").endsWith(next.replace("-", "~")), { timeout: 120000, interval: 500, what: "N+1 to be installed" });
  // The program restarts into the new version with the same arguments.
  // Children the program forks (the sandbox probe, web processes) show its
  // executable for a moment before their own exec, so look for the one that
  // carries the old arguments rather than the first new process.
  const withOldArguments = (pid) => {
    try {
      return readFileSync(`/proc/${pid}/cmdline`, "utf8").split("\0").includes("--automation");
    } catch {
      return false;
    }
  };
  await until(() => installedPrograms().find((p) => p !== oldPid && withOldArguments(p)), {
    timeout: 60000,
    interval: 250,
    what: "N+1 to start with the same arguments",
  });
  assert.ok(!existsSync(file), "the downloaded package was left behind");
  assert.match(readFileSync("/etc/zentra-pass-server/server.conf", "utf8"), /^LISTEN=127\.0\.0\.1:\d+$/m, "the upgrade replaced the settings");
  await app.quit();

  // Started again, N+1 still knows the account; the vault is locked until the password.
  app = await harness.launch({ env: { ...home.env, PATH: `${stub}:${process.env.PATH}` } });
  assert.equal(await app.driver.executeScript("return zentraHost.appVersion()"), next);
  const status = await ui.send(app.driver, { type: "status" });
  assert.equal(status.signedIn, true);
  assert.equal(status.email, email);
  await ui.shot(app.driver, "install-updated");
  await app.quit();
  app = null;
});

test("the server's database is backed up and restored while it runs, as its README says", { skip, timeout: 60000 }, async () => {
  const backup = path.join(work, "backup.db");
  sh("sqlite3", ["/var/lib/zentra-pass-server/server.db", `.backup '${backup}'`]);
  admin("delete-account", email);
  assert.ok(!admin("list-accounts").includes(email));

  await stopInstalledServer();
  sh("install", ["-o", "zentra-pass-server", "-g", "zentra-pass-server", "-m", "600", backup, "/var/lib/zentra-pass-server/server.db"]);
  rmSync("/var/lib/zentra-pass-server/server.db-wal", { force: true });
  rmSync("/var/lib/zentra-pass-server/server.db-shm", { force: true });
  serverUrl = await startInstalledServer();
  assert.ok(admin("list-accounts").includes(email), "the restored database lost the account");
  await stopInstalledServer();
});

test("purging both packages leaves nothing of ours but the data", { skip, timeout: 120000 }, () => {
  sh("apt-get", ["purge", "-y", "-q", "zentra-pass", "zentra-pass-server"], { stdio: "ignore" });
  assert.equal(installed("zentra-pass"), "");
  assert.equal(installed("zentra-pass-server"), "");
  const left = fileList.filter((f) => {
    try {
      const st = statSync(f);
      // Directories other packages also own (/usr/share/man/man1 …) stay.
      return !st.isDirectory();
    } catch {
      return false;
    }
  });
  assert.deepEqual(left, []);
  for (const gone of ["/etc/zentra-pass-server", "/usr/share/zentra-pass-server", "/usr/share/doc/zentra-pass", "/usr/share/doc/zentra-pass-server"])
    assert.ok(!existsSync(gone), `${gone} is left`);
  // Kept on purpose: the server's database and the person's vault on this computer.
  assert.ok(existsSync("/var/lib/zentra-pass-server/server.db"));
  assert.ok(existsSync(path.join(home.env.XDG_DATA_HOME, "zentra.pass.desktop")));
});
