// Unlock time in the real program: from submitting the password on a locked device with 5,000
// items of mixed kinds (in its cache and on the server) until "entries" has answered with all of
// them; then the same after a restart (cache on disk, nothing new on the server). Prints where
// the time goes, measured in the page with the app's own modules.
//
//   xvfb-run -a -s "-screen 0 1600x1000x24" dbus-run-session -- node bench/unlock.mjs
//   (ZENTRA_PASS_BIN and ZENTRA_SERVER_BIN pick the binaries; ITEMS=n changes the count)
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

// The whole unlock as the page sees it, then its parts with the app's modules.
function measure(driver) {
  return driver.executeAsyncScript(
    `const [password, email, done] = arguments;
     (async () => {
       const send = (m) => new Promise((r) => chrome.runtime.sendMessage(m, r));
       const t0 = performance.now();
       const status = await send({ type: "unlock-password", password });
       const t1 = performance.now();
       const { entries } = await send({ type: "entries" });
       const t2 = performance.now();
       const c = await import("/src/lib/crypto.js");
       const s0 = performance.now();
       const { vault } = await c.passwordKeys(email, password);
       const s1 = performance.now();
       await c.deriveIdentity(vault);
       const s2 = performance.now();
       done({ locked: status.locked, count: entries.length, unlock: t1 - t0, entries: t2 - t1, total: t2 - t0,
              pbkdf2: s1 - s0, identity: s2 - s1 });
     })().catch((e) => done({ error: String(e) }));`,
    who.password,
    who.email,
  );
}

const ours = [];
function print(label, r) {
  ours.push(r.total / 1000);
  const f = (ms) => `${(ms / 1000).toFixed(3)} s`;
  console.log(`${label}: ${f(r.total)} for ${r.count} entries (unlock-password ${f(r.unlock)}, entries ${f(r.entries)});` +
    ` decryption of the entries ${f(r.entries)}; measured again on their own just after:` +
    ` key derivation ${f(r.pbkdf2)}, identity derivation ${f(r.identity)}`);
}

const server = await startServer();
const home = makeHome();
try {
  let app = await launch({ env: home.env });
  try {
    const { driver } = app;
    await driver.manage().setTimeouts({ script: 600000 });
    await until(() => driver.executeScript("return typeof chrome === 'object'"), { timeout: 20000 });
    const personal = await signUp(driver, server.url);
    const items = Array.from({ length: COUNT }, (_, i) => mixed(i));
    const started = Date.now();
    const imported = await message(driver, { type: "import-items", vault: personal.id, items });
    console.log(`seeded ${imported.imported} items in ${((Date.now() - started) / 1000).toFixed(1)} s`);
    await message(driver, { type: "lock" });
    const r = await measure(driver);
    if (r.error || r.locked || r.count !== COUNT) throw new Error(JSON.stringify(r));
    print("unlock, cache current", r);
  } finally {
    await app.quit();
  }
  app = await launch({ env: home.env });
  try {
    const { driver } = app;
    await driver.manage().setTimeouts({ script: 600000 });
    await until(() => driver.executeScript("return typeof chrome === 'object'"), { timeout: 20000 });
    const r = await measure(driver);
    if (r.error || r.locked || r.count !== COUNT) throw new Error(JSON.stringify(r));
    print("unlock after a restart", r);
  } finally {
    await app.quit();
  }
} finally {
  await server.stop();
  home.remove();
}

// Side by side: KeePassXC unlocking a database of the same size.
if (!process.env.NO_KEEPASSXC) {
  const kp = await keepassxcUnlock({ count: COUNT });
  console.log(`KeePassXC, ${COUNT} entries (AES-KDF 1,000,000 rounds), Return to unlocked: median ${kp.median.toFixed(3)} s (runs ${kp.times.map((t) => t.toFixed(3)).join(", ")})`);
  // The slower of our two cases counts.
  const best = Math.max(...ours.filter(Number.isFinite));
  if (Number.isFinite(best)) {
    console.log(`goal: ours ≤ 0.8 × KeePassXC = ${(0.8 * kp.median).toFixed(3)} s; ours ${best.toFixed(3)} s → ${best <= 0.8 * kp.median ? "met" : "NOT met"}`);
  }
}
