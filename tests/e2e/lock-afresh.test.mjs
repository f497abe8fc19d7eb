// Locking after use starts the page again in a new web process: the new page is the ordinary
// lock screen, keeps the account, and unlocks to the vault. WebDriver ends its session with the
// old web process, so a second driver attaches to the same running program through the
// automation server it was started with.
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { readFileSync } from "node:fs";
import { after, before, test } from "node:test";
import { Builder } from "selenium-webdriver";
import { treeOf, findByArgument } from "../../bench/pss.mjs";
import { freePort, launch, makeHome, until } from "./harness.mjs";
import { count, send, shot, signUp, startServer, text } from "./ui-helpers.mjs";

const PASSWORD = "correct horse battery";
const EMAIL = "afresh@example.test";

let server;
let home;
let app;
let attached = null;

before(async () => {
  server = await startServer();
  home = makeHome();
  app = await launch({ env: { ...home.env, ZENTRA_AUTOMATION_RESTART: "on" } });
  await until(() => app.driver.executeScript("return typeof chrome === 'object'"), { timeout: 20000 });
});

after(async () => {
  if (attached) {
    await attached.driver.quit().catch(() => {});
    attached.process.kill();
  }
  await app?.quit();
  await server?.stop();
  await home?.remove();
});

const webProcesses = (pid) => treeOf(pid).filter((p) => p.name.startsWith("WebKitWebProces")).map((p) => p.pid);

// A second driver on the program's own automation server (the address WebDriver gave it).
async function attach(pid) {
  const environ = readFileSync(`/proc/${pid}/environ`, "utf8").split("\0");
  const target = environ.find((v) => v.startsWith("WEBKIT_INSPECTOR_SERVER="))?.split("=")[1];
  assert.ok(target, "the program was started with an automation server");
  const port = await freePort();
  const driverProcess = spawn("WebKitWebDriver", [`--port=${port}`, `--target=${target}`], { stdio: "ignore" });
  await until(() => fetch(`http://127.0.0.1:${port}/status`).then((r) => r.ok), { timeout: 20000, what: "the second driver" });
  const driver = await new Builder().usingServer(`http://127.0.0.1:${port}`).withCapabilities({ browserName: "Zentra Pass" }).build();
  attached = { driver, process: driverProcess };
  return driver;
}

test("a lock after use comes back as the ordinary lock screen in a new web process, and unlocks", async () => {
  await signUp(app.driver, server.url, { email: EMAIL, password: PASSWORD });
  const { vaults } = await send(app.driver, { type: "vaults" });
  const vault = vaults.find((v) => v.kind === "personal").id;
  await send(app.driver, { type: "save-item", entry: { vault, item: { type: "note", title: "Kept over the lock", notes: "a note" } } });
  const pid = findByArgument(app.tag);
  // The sign-in window's web process may still be on its way out beside the page's.
  const before = webProcesses(pid);

  await send(app.driver, { type: "lock" });
  const fresh = await until(() => webProcesses(pid).find((p) => !before.includes(p)), { timeout: 20000, what: "a new web process" });
  await until(() => before.some((p) => !webProcesses(pid).includes(p)), { what: "the old page's web process to end" });
  assert.ok(app.running(), "the program goes on");

  const driver = await attach(pid);
  const locked = () => text(driver, "#detail h1").then((t) => t === "Zentra Pass is locked");
  await until(locked, { timeout: 20000, what: "the lock screen" });
  assert.ok(webProcesses(pid).includes(fresh));
  await shot(driver, "lock-afresh-locked");
  // The ordinary lock screen: the password box has the focus, nothing of the vault is drawn, and
  // the page knows the account.
  assert.equal(await driver.executeScript("return document.activeElement?.type"), "password");
  assert.equal(await count(driver, "#list .item-row"), 0);
  const status = await send(driver, { type: "status" });
  assert.equal(status.signedIn, true);
  assert.equal(status.locked, true);
  assert.equal(status.email, EMAIL);

  const field = await driver.findElement({ css: "#detail .entrance form input[type=password]" });
  await field.sendKeys(PASSWORD);
  await (await driver.findElement({ css: "#detail .entrance form button[type=submit]" })).click();
  await until(async () => !(await locked()) && (await count(driver, "#side .nav")) > 0, { timeout: 30000, what: "the vault after unlocking" }).catch(async (error) => {
    await shot(driver, "lock-afresh-failed").catch(() => {});
    throw error;
  });
  await until(() => driver.executeScript(`return [...document.querySelectorAll("#list .item-row")].some((r) => r.textContent.includes("Kept over the lock"))`), {
    timeout: 20000,
    what: "the item in the list",
  });
  await shot(driver, "lock-afresh-unlocked");
});
