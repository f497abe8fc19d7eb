// Unlock in the real program beside KeePassXC, round by round in the same run, on a locked device
// with 5,000 items of mixed kinds (in its cache and on the server): from submitting the password
// on the lock screen until the first rows are painted, and until all of them are reachable (the
// list holds every row and its last one has been scrolled to and painted); KeePassXC from Return
// until its window is unlocked. Then the same after a restart (cache on disk, nothing new on the
// server); saving one edited item until the list has answered again; the memory (PSS) of both
// programs' process trees at the lock screen and unlocked; and where our time goes.
//
//   xvfb-run -a -s "-screen 0 1600x1000x24" dbus-run-session -- node bench/unlock.mjs
//   (ZENTRA_PASS_BIN and ZENTRA_SERVER_BIN pick the binaries; ITEMS=n changes the count, ROUNDS=n
//   the runs of each case, SETTLE=ms the wait before memory is read; NO_KEEPASSXC=1 leaves out
//   the comparison)
import { makeHome, until } from "../tests/e2e/harness.mjs";
import { startServer } from "../tests/fixtures/vault/harness.mjs";
import { keepassxcRounds } from "./keepassxc.mjs";
import { pss } from "./pss.mjs";
import { IDLE_FRAMES, message, mixed, ourPid, signUp, started as startApp, who } from "./seed.mjs";

// People's windows draw without the compositor; so does ours here (WebDriver's screenshots, which
// need it, are not taken). COMPOSITING=on measures with it, as automation runs by default.
const drawing = process.env.COMPOSITING === "on" ? {} : { ZENTRA_AUTOMATION_COMPOSITING: "off" };
console.log(`compositing ${process.env.COMPOSITING === "on" ? "on (automation's default)" : "off (as people's windows)"}`);

const COUNT = Number(process.env.ITEMS ?? 5000);

// The whole unlock as a person sees it: the password typed into the lock screen and submitted;
// each frame is watched for the first rows and for every row being in the list; then the last
// row is scrolled to and painted. "unlock" is when the page's unlock message answered.
function measure(driver) {
  return driver.executeAsyncScript(
    `const [password, count, done] = arguments;
     const painted = () => new Promise((r) => requestAnimationFrame(() => setTimeout(() => r(performance.now()), 0)));
     const nextFrame = () => new Promise((r) => requestAnimationFrame(r));
     (async () => {
       // The floor, at the lock screen.
       ${IDLE_FRAMES}
       const field = document.querySelector("#detail .entrance form input[type=password]");
       field.value = password;
       const t0 = performance.now();
       // Every frame from submitting on, to find the longest one once the list is up (the items
       // are opened in the background then).
       const frames = [];
       let watching = true;
       const watch = (t) => { frames.push(t); if (watching) requestAnimationFrame(watch); };
       requestAnimationFrame(watch);
       field.form.requestSubmit();
       let first = null;
       for (;;) {
         await nextFrame();
         if (first === null && document.querySelector("#list .item-row")) first = (await painted()) - t0;
         const body = document.querySelector("#list .list-body");
         const rows = Number(body?.getAttribute("aria-rowcount") ?? document.querySelectorAll("#list .item-row").length);
         if (rows >= count) break;
         if (performance.now() - t0 > 120000) return done({ error: "the list never held every item" });
       }
       const body = document.querySelector("#list .list-body");
       body.scrollTop = body.scrollHeight;
       body.dispatchEvent(new Event("scroll"));
       const total = (await painted()) - t0;
       const last = [...document.querySelectorAll("#list .item-row")].at(-1);
       const index = Number(last?.getAttribute("aria-rowindex") ?? document.querySelectorAll("#list .item-row").length);
       body.scrollTop = 0;
       await new Promise((r) => setTimeout(r, Math.max(0, t0 + first + 2000 - performance.now())));
       watching = false;
       let longest = 0;
       let over = 0;
       for (let i = 1; i < frames.length; i++) {
         if (frames[i] - t0 <= first) continue;
         longest = Math.max(longest, frames[i] - frames[i - 1]);
         if (frames[i] - frames[i - 1] > 25) over++;
       }
       done({ locked: false, count: index, first, total, longest, over, idle95: idle[Math.floor(idle.length * 0.95)] });
     })().catch((e) => done({ error: String(e) }));`,
    who.password,
    COUNT,
  );
}

// Where the time goes: each part on its own with the app's modules, one after another, after the
// unlocks were measured. The service overlaps some of them (the cache is read while the key is
// derived, the items opened while the page asks for them).
function parts(driver) {
  return driver.executeAsyncScript(
    `const [password, email, done] = arguments;
     (async () => {
       const c = await import("/src/lib/crypto.js");
       const { Area, IdbBackend } = await import("/src/lib/store.js");
       const { Api } = await import("/src/lib/api.js");
       const { readCache, writeCache } = await import("/src/lib/vault/cache.js");
       const local = new Area(new IdbBackend("zentra-pass-desktop"));
       let t = performance.now();
       const lap = () => { const was = t; t = performance.now(); return t - was; };
       const { vault } = await c.passwordKeys(email, password);
       const pbkdf2 = lap();
       const identity = await c.deriveIdentity(vault);
       const derive = lap();
       const cache = await readCache(local);
       const storage = lap();
       const [device, account, config] = await Promise.all(["device", "account", "config"].map((k) => local.get(k)));
       lap();
       await new Api(config.server, device.token).sync(cache.cursor);
       const sync = lap();
       const keys = await c.importIdentity(identity.pkcs8);
       const personal = cache.vaults.find((v) => v.kind === "personal");
       const key = await c.unwrapEnvelope({ envelope: personal.envelope, vaultId: personal.id, me: account.user.id,
                                            myEcdh: keys.ecdh, wrapperSign: personal.wrapper_identity.sign });
       const unwrap = lap();
       const records = Object.values(cache.items);
       await Promise.all(records.map((r) => c.open(key, c.itemAad(r.vault, r.key_version, r.id), r.ciphertext)));
       const decryption = lap();
       await writeCache(local, cache, { put: [records[0]] });
       const write = lap();
       await writeCache(local, cache, { full: true });
       const writeAll = lap();
       // The same cache as one record, as earlier versions kept it: the floor for reading it.
       await local.set("benchWholeCache", cache);
       lap();
       await local.get("benchWholeCache");
       const storageWhole = lap();
       await local.remove("benchWholeCache");
       done({ pbkdf2, derive, storage, storageWhole, sync, unwrap, decryption, write, writeAll, count: records.length });
     })().catch((e) => done({ error: String(e) }));`,
    who.password,
    who.email,
  );
}

// Saving one edited item in the big vault, as the page does it: "save-item", then the list again.
function saveOne(driver, round) {
  return driver.executeAsyncScript(
    `const [round, done] = arguments;
     (async () => {
       const send = (m) => new Promise((r) => chrome.runtime.sendMessage(m, r));
       const { entries } = await send({ type: "entries" });
       const entry = entries.find((e) => e.item.type === "login");
       const t0 = performance.now();
       const saved = await send({ type: "save-item", entry: { id: entry.id, vault: entry.vault, revision: entry.revision,
                                                              item: { ...entry.item, title: entry.item.title + " " + round } } });
       const t1 = performance.now();
       const after = await send({ type: "entries" });
       const t2 = performance.now();
       done({ error: saved.error, count: after.entries?.length, save: t1 - t0, entries: t2 - t1, total: t2 - t0 });
     })().catch((e) => done({ error: String(e) }));`,
    round,
  );
}

// As a person would: the lock screen is up, and the password goes in a moment later (the
// KeePassXC run waits the same 500 ms after its window appears before typing).
async function atLockScreen(driver) {
  await until(() => driver.executeScript(`return document.querySelector("#detail h1")?.textContent === "Zentra Pass is locked"`),
    { timeout: 20000 });
  await new Promise((r) => setTimeout(r, 500));
}

const ROUNDS = Number(process.env.ROUNDS ?? 3);
const SETTLE = Number(process.env.SETTLE ?? 5000);
const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const ms = (x) => `${Math.round(x)} ms`;
const spread = (xs) => `median ${ms(median(xs))} (${ms(Math.min(...xs))}–${ms(Math.max(...xs))})`;
const mb = (xs) => `median ${median(xs).toFixed(0)} MB (${Math.min(...xs).toFixed(0)}–${Math.max(...xs).toFixed(0)})`;
const sleep = (t) => new Promise((r) => setTimeout(r, t));
const results = { current: [], restart: [], save: [], pssLocked: [], pssOpen: [], each: null };
const anchor = { seconds: [], locked: [], unlocked: [] };

function check(r) {
  if (r.error || r.locked || r.count !== COUNT) throw new Error(JSON.stringify(r));
  return r;
}

const server = await startServer();
const home = makeHome();
const started = (program) => startApp({ ...home.env, ...drawing }, program);
const keepassxc = process.env.NO_KEEPASSXC ? null : await keepassxcRounds({ count: COUNT });
let breakdown;
try {
  let app = await started();
  try {
    const { driver } = app;
    const personal = await signUp(driver, server.url);
    const items = Array.from({ length: COUNT }, (_, i) => mixed(i));
    const began = Date.now();
    const imported = await message(driver, { type: "import-items", vault: personal.id, items });
    console.log(`seeded ${imported.imported} items in ${((Date.now() - began) / 1000).toFixed(1)} s; ${ROUNDS} rounds, each ours then KeePassXC's`);
    for (let i = 0; i < ROUNDS; i++) {
      await message(driver, { type: "lock" });
      await atLockScreen(driver);
      await sleep(SETTLE);
      const pid = ourPid(app);
      results.pssLocked.push(pss(pid).total);
      results.current.push(check(await measure(driver)));
      await sleep(SETTLE);
      const open = pss(pid);
      results.pssOpen.push(open.total);
      results.each = open.each;
      if (keepassxc) {
        const kp = await keepassxc.run({ settle: SETTLE });
        anchor.seconds.push(kp.seconds * 1000);
        anchor.locked.push(kp.locked);
        anchor.unlocked.push(kp.unlocked);
      }
    }
  } finally {
    await app.quit();
  }
  for (let i = 0; i < ROUNDS; i++) {
    app = await started();
    try {
      await atLockScreen(app.driver);
      results.restart.push(check(await measure(app.driver)));
      if (i === ROUNDS - 1) {
        // A person edits a while after unlocking: the page has drawn the list and fetched icons.
        await sleep(5000);
        for (let j = 0; j < ROUNDS; j++) {
          await sleep(1000);
          results.save.push(check(await saveOne(app.driver, j)));
        }
        const runs = [];
        await sleep(1000);
        for (let j = 0; j < 3; j++) runs.push(await parts(app.driver));
        const failed = runs.find((r) => r.error);
        breakdown = failed ?? Object.fromEntries(Object.keys(runs[0]).map((k) => [k, median(runs.map((r) => r[k]))]));
      }
    } finally {
      await app.quit();
    }
  }
} finally {
  keepassxc?.close();
  await server.stop();
  home.remove();
}

const pick = (runs, key) => runs.map((r) => r[key]);
const line = (label, figure, goal = "") => console.log(`${label.padEnd(52)} ${figure.padEnd(36)} ${goal}`);
line(`unlock → first rows painted (cache current)`, spread(pick(results.current, "first")),
  anchor.seconds.length ? `goal ≤ 0.8 × KeePassXC = ${ms(0.8 * median(anchor.seconds))}` : "");
line(`unlock → all ${COUNT} rows reachable (cache current)`, spread(pick(results.current, "total")), "goal: all reachable at once");
line(`longest frame in the 2 s after the first rows (cache current)`, spread(pick(results.current, "longest")), "goal ≤ 16.7 ms + 8 ms of work");
line(`frames over 25 ms in those 2 s (cache current)`, pick(results.current, "over").join(", "), "goal 0");
line(`floor: idle frame p95 at the lock screen, same rounds`, spread(pick([...results.current, ...results.restart], "idle95")), "the machine's own frame time now");
line(`unlock → first rows painted (after a restart)`, spread(pick(results.restart, "first")));
line(`unlock → all ${COUNT} rows reachable (after a restart)`, spread(pick(results.restart, "total")));
if (anchor.seconds.length) {
  line(`KeePassXC: Return → unlocked, paired (AES-KDF 1,000,000 rounds)`, spread(anchor.seconds));
  const ratios = results.current.map((r, i) => r.first / anchor.seconds[i]);
  line("ratio ours/KeePassXC per round (first rows)", ratios.map((x) => x.toFixed(2)).join(", "), "goal ≤ 0.80");
}
{
  const save = results.save;
  line(`saving one item among ${COUNT} → list answers`, spread(pick(save, "total")),
    `save-item ${ms(median(pick(save, "save")))}, then entries ${ms(median(pick(save, "entries")))}; goal ≤ 50 ms beyond the network`);
}
if (results.pssOpen.length) {
  line(`memory, ${COUNT} items unlocked (PSS of the tree)`, mb(results.pssOpen),
    anchor.unlocked.length ? `KeePassXC ${mb(anchor.unlocked)}; goal ≤ 1.5 × KeePassXC = ${(1.5 * median(anchor.unlocked)).toFixed(0)} MB` : "");
  line("memory at the lock screen (PSS of the tree)", mb(results.pssLocked),
    anchor.locked.length ? `KeePassXC ${mb(anchor.locked)}; goal ≤ 0.75 × MiniBrowser (bench/startup.mjs)` : "");
  console.log(`  by process, last round unlocked: ${results.each.map((p) => `${p.name} ${p.mb.toFixed(0)} MB`).join(", ")}`);
}
if (breakdown.error) throw new Error(breakdown.error);
const f = (t) => `${Math.round(t)} ms`;
console.log(`where the time goes, each part alone (median of 3): key derivation (PBKDF2) ${f(breakdown.pbkdf2)},` +
  ` identity derivation ${f(breakdown.derive)}, storage (reading the cache) ${f(breakdown.storage)} (as one record ${f(breakdown.storageWhole)}),` +
  ` sync ${f(breakdown.sync)}, vault key ${f(breakdown.unwrap)}, opening ${breakdown.count} items ${f(breakdown.decryption)},` +
  ` writing the cache after one save ${f(breakdown.write)} (all of it ${f(breakdown.writeAll)})`);
