// Memory (PSS of every process of the tree) of Zentra Pass with 5,000 items, beside KeePassXC with
// the same entries and WebKitGTK's MiniBrowser on a trivial page, round by round in the same run.
// An earlier build can be measured in the same rounds on the same device data, to tell what a
// change did:
//
//   xvfb-run -a -s "-screen 0 1600x1000x24" dbus-run-session -- node bench/memory.mjs
//   (ZENTRA_PASS_BIN / ZENTRA_SERVER_BIN pick the binaries; ZENTRA_PASS_BIN_BEFORE=path adds an
//   earlier build; ITEMS=n, ROUNDS=n, SETTLE=ms the wait before memory is read; NO_KEEPASSXC=1)
//
// Each round and build: the program starts at its lock screen (read: "started, locked"), is
// unlocked until every row is reachable (read: "unlocked"), then locked again (read: "locked
// after use": what unlocking left behind). A lock starts the page again in a new web process,
// which ends the WebDriver session: the lock is the last step of a round. Figures are PSS of
// the whole tree, with its private dirty part (what it wrote and shares with none) beside it.
import { spawn } from "node:child_process";
import { makeHome, until } from "../tests/e2e/harness.mjs";
import { startServer } from "../tests/fixtures/vault/harness.mjs";
import { keepassxcRounds } from "./keepassxc.mjs";
import { pss, treeOf } from "./pss.mjs";
import { breakdown } from "./smaps.mjs";
import { message, mixed, ourPid, signUp, started as startApp, who } from "./seed.mjs";

const COUNT = Number(process.env.ITEMS ?? 5000);
const ROUNDS = Number(process.env.ROUNDS ?? 3);
const SETTLE = Number(process.env.SETTLE ?? 5000);
const drawing = { ZENTRA_AUTOMATION_COMPOSITING: "off", ZENTRA_AUTOMATION_RESTART: "on" };
const miniBrowser = "/usr/lib/x86_64-linux-gnu/webkit2gtk-4.1/MiniBrowser";
const builds = [["current", undefined]];
if (process.env.ZENTRA_PASS_BIN_BEFORE) builds.unshift(["before", process.env.ZENTRA_PASS_BIN_BEFORE]);

const sleep = (t) => new Promise((r) => setTimeout(r, t));
const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const mb = (xs) => (xs.length ? `median ${median(xs).toFixed(0)} MB (${Math.min(...xs).toFixed(0)}–${Math.max(...xs).toFixed(0)})` : "—");

const webProcesses = (pid) => treeOf(pid).filter((p) => p.name.startsWith("WebKitWebProces")).map((p) => p.pid);

// Each process's PSS by kind of mapping (anonymous memory holds the JavaScript heap, the DOM and
// WebKit's caches; the rest is code, fonts and data files).
function kindsOf(pid) {
  const out = [];
  for (const p of treeOf(pid)) {
    try {
      const kinds = breakdown(p.pid).filter(([, v]) => v >= 1);
      if (kinds.length) out.push(`${p.name}: ${kinds.map(([k, v]) => `${k} ${v.toFixed(0)}`).join(", ")}`);
    } catch {
      // gone meanwhile
    }
  }
  return out;
}

const atLockScreen = (driver) =>
  until(() => driver.executeScript(`return document.querySelector("#detail h1")?.textContent === "Zentra Pass is locked"`), { timeout: 30000 });

// Unlocks through the lock screen and waits until the list holds every row.
function unlock(driver) {
  return driver.executeAsyncScript(
    `const [password, count, done] = arguments;
     (async () => {
       const field = document.querySelector("#detail .entrance form input[type=password]");
       field.value = password;
       field.form.requestSubmit();
       const t0 = performance.now();
       for (;;) {
         await new Promise((r) => setTimeout(r, 100));
         const body = document.querySelector("#list .list-body");
         const rows = Number(body?.getAttribute("aria-rowcount") ?? document.querySelectorAll("#list .item-row").length);
         if (rows >= count) return done({ ok: true });
         if (performance.now() - t0 > 120000) return done({ error: "the list never held every item" });
       }
     })().catch((e) => done({ error: String(e) }));`,
    who.password,
    COUNT,
  );
}

async function miniBrowserRun() {
  const child = spawn(miniBrowser, ["data:text/html,<!doctype html><title>t</title><p>Hello"], {
    env: { ...process.env, ...home.env, WEBKIT_DISABLE_COMPOSITING_MODE: "1" },
    stdio: "ignore",
  });
  await sleep(SETTLE + 2000);
  const figure = pss(child.pid);
  child.kill();
  await new Promise((r) => (child.exitCode !== null ? r() : child.once("exit", r)));
  return figure;
}

const server = await startServer();
const home = makeHome();
const started = (program) => startApp({ ...home.env, ...drawing }, program);
const keepassxc = process.env.NO_KEEPASSXC ? null : await keepassxcRounds({ count: COUNT });
const results = Object.fromEntries(
  builds.map(([name]) => [name, { fresh: [], open: [], after: [], freshPrivate: [], openPrivate: [], afterPrivate: [], each: null, afterEach: null }]),
);
const anchors = { keepassxcLocked: [], keepassxcOpen: [], miniBrowser: [], miniBrowserPrivate: [] };
try {
  {
    const app = await started();
    try {
      const personal = await signUp(app.driver, server.url);
      const imported = await message(app.driver, { type: "import-items", vault: personal.id, items: Array.from({ length: COUNT }, (_, i) => mixed(i)) });
      console.log(`seeded ${imported.imported} items; ${ROUNDS} rounds of ${builds.map(([n]) => n).join(", ")}, KeePassXC and MiniBrowser`);
      await message(app.driver, { type: "lock" });
    } finally {
      await app.quit();
    }
  }
  for (let round = 0; round < ROUNDS; round++) {
    for (const [name, program] of builds) {
      const r = results[name];
      const app = await started(program);
      try {
        const pid = ourPid(app);
        await atLockScreen(app.driver);
        await sleep(SETTLE);
        const fresh = pss(pid);
        r.fresh.push(fresh.total);
        r.freshPrivate.push(fresh.private);
        const done = await unlock(app.driver);
        if (done.error) throw new Error(`${name}: ${done.error}`);
        await sleep(SETTLE);
        const open = pss(pid);
        r.open.push(open.total);
        r.openPrivate.push(open.private);
        r.each = open.each;
        r.kinds = kindsOf(pid);
        const webBefore = webProcesses(pid);
        await message(app.driver, { type: "lock" });
        // A build that starts the page afresh on lock: wait for its new web process.
        await until(() => webProcesses(pid).some((p) => !webBefore.includes(p)), { timeout: 10000 }).catch(() => {});
        await atLockScreen(app.driver).catch(() => {});
        await sleep(SETTLE);
        const after = pss(pid);
        r.after.push(after.total);
        r.afterPrivate.push(after.private);
        r.afterEach = after.each;
        r.afterKinds = kindsOf(pid);
      } finally {
        await app.quit();
      }
    }
    if (keepassxc) {
      const kp = await keepassxc.run({ settle: SETTLE });
      anchors.keepassxcLocked.push(kp.locked);
      anchors.keepassxcOpen.push(kp.unlocked);
    }
    const mini = await miniBrowserRun();
    anchors.miniBrowser.push(mini.total);
    anchors.miniBrowserPrivate.push(mini.private);
  }
} finally {
  keepassxc?.close();
  await server.stop();
  home.remove();
}

const line = (label, figure, goal = "") => console.log(`${label.padEnd(44)} ${figure.padEnd(30)} ${goal}`);
const kpOpen = median(anchors.keepassxcOpen);
const mini = median(anchors.miniBrowser);
for (const [name] of builds) {
  const r = results[name];
  line(`${name}: ${COUNT} items unlocked`, mb(r.open), anchors.keepassxcOpen.length ? `goal ≤ 1.5 × KeePassXC = ${(1.5 * kpOpen).toFixed(0)} MB` : "");
  line(`${name}: started, locked`, mb(r.fresh), `goal ≤ 0.75 × MiniBrowser = ${(0.75 * mini).toFixed(0)} MB`);
  line(`${name}: locked after use`, mb(r.after), `goal ≤ 0.75 × MiniBrowser = ${(0.75 * mini).toFixed(0)} MB`);
  line(`${name}: private dirty, unlocked / started / after`, `${mb(r.openPrivate)} / ${median(r.freshPrivate).toFixed(0)} / ${median(r.afterPrivate).toFixed(0)}`);
  const by = (each) => each.filter((p) => p.mb >= 0.5).map((p) => `${p.name} ${p.mb.toFixed(0)} (${p.private.toFixed(0)})`).join(", ");
  console.log(`  by process, PSS (private dirty) MB, last round unlocked: ${by(r.each)}; locked after use: ${by(r.afterEach)}`);
  console.log(`  by kind of mapping, PSS MB, last round unlocked:\n    ${r.kinds.join("\n    ")}`);
  console.log(`  locked after use:\n    ${r.afterKinds.join("\n    ")}`);
}
if (anchors.keepassxcOpen.length) {
  line(`KeePassXC: ${COUNT} entries open`, mb(anchors.keepassxcOpen));
  line("KeePassXC: locked", mb(anchors.keepassxcLocked));
}
line("MiniBrowser: trivial page, compositing off", mb(anchors.miniBrowser));
line("MiniBrowser: its private dirty part", mb(anchors.miniBrowserPrivate));
