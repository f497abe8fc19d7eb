// Unlock time in the real program: from submitting the password on a locked device with 5,000
// items of mixed kinds (in its cache and on the server) until "entries" has answered with all of
// them; then the same after a restart (cache on disk, nothing new on the server); then saving one
// edited item in that vault until the list has answered again. Prints where the time goes,
// measured in the page with the app's own modules.
//
//   xvfb-run -a -s "-screen 0 1600x1000x24" dbus-run-session -- node bench/unlock.mjs
//   (ZENTRA_PASS_BIN and ZENTRA_SERVER_BIN pick the binaries; ITEMS=n changes the count, ROUNDS=n
//   the runs of each case; NO_KEEPASSXC=1 leaves out the comparison)
import { By } from "selenium-webdriver";
import { launch, makeHome, until } from "../tests/e2e/harness.mjs";
import { startServer } from "../tests/fixtures/vault/harness.mjs";
import { keepassxcUnlock } from "./keepassxc.mjs";

function message(driver, body) {
  return driver.executeAsyncScript("const [body, done] = arguments; chrome.runtime.sendMessage(body, done);", body);
}

const COUNT = Number(process.env.ITEMS ?? 5000);
const who = { name: "Bench", email: "bench@example.test", password: "bench password long" };

function mixed(i) {
  switch (i % 4) {
    case 0:
      return { type: "login", title: `Login ${i}`, login: { username: `user${i}`, password: `pw-${i}-x`, urls: [`https://site${i}.example/login`], totp: "" } };
    case 1:
      return { type: "card", title: `Card ${i}`, card: { cardholder: "B. Ench", number: `4111 1111 1111 ${String(i).padStart(4, "0")}`, expMonth: "12", expYear: "2030", cvv: "123" } };
    case 2:
      return { type: "identity", title: `Identity ${i}`, identity: { firstName: "Ben", lastName: `Ch${i}`, email: `b${i}@example.test` } };
    default:
      return { type: "note", title: `Note ${i}`, notes: `Secure note number ${i}\n`.repeat(5) };
  }
}

async function signUp(driver, serverUrl) {
  await message(driver, { type: "set-server", server: serverUrl });
  const main = await driver.getWindowHandle();
  await message(driver, { type: "sign-up" });
  const win = await until(async () => (await driver.getAllWindowHandles()).find((h) => h !== main), { timeout: 20000 });
  await driver.switchTo().window(win);
  await until(async () => (await driver.findElement(By.id("email"))).isDisplayed(), { timeout: 20000 });
  for (const [id, value] of [["name", who.name], ["email", who.email], ["password", who.password], ["confirm", who.password]]) {
    await driver.findElement(By.id(id)).sendKeys(value);
  }
  await driver.findElement(By.id("submit")).click();
  await until(async () => !(await driver.getAllWindowHandles()).includes(win), { timeout: 30000 });
  await driver.switchTo().window(main);
  return until(async () => {
    const { vaults } = await message(driver, { type: "vaults" });
    return vaults.find((v) => v.kind === "personal" && v.open);
  }, { timeout: 30000 });
}

// The whole unlock as the page sees it: submit the password, then ask for the list.
function measure(driver) {
  return driver.executeAsyncScript(
    `const [password, done] = arguments;
     (async () => {
       const send = (m) => new Promise((r) => chrome.runtime.sendMessage(m, r));
       const t0 = performance.now();
       const status = await send({ type: "unlock-password", password });
       const t1 = performance.now();
       const { entries } = await send({ type: "entries" });
       const t2 = performance.now();
       done({ locked: status.locked, count: entries?.length, unlock: t1 - t0, entries: t2 - t1, total: t2 - t0 });
     })().catch((e) => done({ error: String(e) }));`,
    who.password,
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
       const local = new Area(new IdbBackend("zentra-pass-desktop"));
       let t = performance.now();
       const lap = () => { const was = t; t = performance.now(); return t - was; };
       const { vault } = await c.passwordKeys(email, password);
       const pbkdf2 = lap();
       const identity = await c.deriveIdentity(vault);
       const derive = lap();
       const cache = await local.get("cache");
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
       await local.set("cache", cache);
       const write = lap();
       done({ pbkdf2, derive, storage, sync, unwrap, decryption, write, count: records.length });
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
const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const f = (ms) => `${(ms / 1000).toFixed(3)} s`;
const results = { current: [], restart: [], save: [] };

function check(r) {
  if (r.error || r.locked || r.count !== COUNT) throw new Error(JSON.stringify(r));
  return r;
}

function report(label, runs) {
  const m = (k) => median(runs.map((r) => r[k]));
  console.log(`${label}: median ${f(m("total"))} for ${COUNT} entries over ${runs.length} runs` +
    ` (${runs.map((r) => f(r.total)).join(", ")}); unlock-password ${f(m("unlock"))}, then entries ${f(m("entries"))}`);
  return m("total");
}

async function started() {
  const app = await launch({ env: home.env });
  await app.driver.manage().setTimeouts({ script: 600000 });
  await until(() => app.driver.executeScript("return typeof chrome === 'object'"), { timeout: 20000 });
  return app;
}

const server = await startServer();
const home = makeHome();
let breakdown;
try {
  let app = await started();
  try {
    const { driver } = app;
    const personal = await signUp(driver, server.url);
    const items = Array.from({ length: COUNT }, (_, i) => mixed(i));
    const began = Date.now();
    const imported = await message(driver, { type: "import-items", vault: personal.id, items });
    console.log(`seeded ${imported.imported} items in ${((Date.now() - began) / 1000).toFixed(1)} s`);
    for (let i = 0; i < ROUNDS; i++) {
      await message(driver, { type: "lock" });
      await atLockScreen(driver);
      results.current.push(check(await measure(driver)));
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
        await new Promise((r) => setTimeout(r, 5000));
        for (let j = 0; j < ROUNDS; j++) {
          await new Promise((r) => setTimeout(r, 1000));
          results.save.push(check(await saveOne(app.driver, j)));
        }
        const runs = [];
        await new Promise((r) => setTimeout(r, 1000)); // the page has drawn the list
        for (let j = 0; j < 3; j++) runs.push(await parts(app.driver));
        const failed = runs.find((r) => r.error);
        breakdown = failed ?? Object.fromEntries(Object.keys(runs[0]).map((k) => [k, median(runs.map((r) => r[k]))]));
      }
    } finally {
      await app.quit();
    }
  }
} finally {
  await server.stop();
  home.remove();
}

const ours = [report("unlock, cache current", results.current), report("unlock after a restart", results.restart)];
{
  const m = (k) => median(results.save.map((r) => r[k]));
  console.log(`saving one item among ${COUNT}: median ${f(m("total"))} until the list answered again` +
    ` (${results.save.map((r) => f(r.total)).join(", ")}); save-item ${f(m("save"))}, then entries ${f(m("entries"))}`);
}
if (breakdown.error) throw new Error(breakdown.error);
console.log(`where the time goes, each part alone (median of 3): key derivation (PBKDF2) ${f(breakdown.pbkdf2)},` +
  ` identity derivation ${f(breakdown.derive)}, storage (reading the cache) ${f(breakdown.storage)},` +
  ` sync ${f(breakdown.sync)}, vault key ${f(breakdown.unwrap)}, decryption of ${breakdown.count} items ${f(breakdown.decryption)},` +
  ` writing the cache ${f(breakdown.write)}`);

// Side by side: KeePassXC unlocking a database of the same size.
if (!process.env.NO_KEEPASSXC) {
  const kp = await keepassxcUnlock({ count: COUNT });
  console.log(`KeePassXC, ${COUNT} entries (AES-KDF 1,000,000 rounds), Return to unlocked: median ${kp.median.toFixed(3)} s (runs ${kp.times.map((t) => t.toFixed(3)).join(", ")})`);
  // The slower of our two cases counts.
  const slower = Math.max(...ours) / 1000;
  console.log(`goal: ours ≤ 0.8 × KeePassXC = ${(0.8 * kp.median).toFixed(3)} s; ours ${slower.toFixed(3)} s → ${slower <= 0.8 * kp.median ? "met" : "NOT met"}`);
}
