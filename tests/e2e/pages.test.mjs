// The vault window's shared-vault, settings, devices, import and tidy-fields pages in the real
// program against the real server, with two accounts of one organisation: the owner's window in
// the light scheme, the teammate's in the dark one. Screenshots go to test-screenshots/.
import assert from "node:assert/strict";
import { readFileSync, readdirSync } from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { after, before, describe, it } from "node:test";
import { By } from "selenium-webdriver";
import { launch, makeHome, until } from "./harness.mjs";
import { clickText, count, send, shot, signUp, startServer, text } from "./ui-helpers.mjs";
import { describeItems, parseImport } from "../../web/src/lib/importers.js";

const fixtures = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "../fixtures/importers");
const PASSWORD = "correct horse battery";

let server;
const apps = [];
let owner; // the owner's driver (light)
let mate; // the teammate's driver (dark)

async function open(env = {}) {
  const home = makeHome();
  const app = await launch({ env: { ...home.env, ...env } });
  apps.push({ app, home });
  await app.driver.manage().window().setRect({ width: 1280, height: 800 });
  return app.driver;
}

// Records the types (and search texts) of the page messages the page sends from now on.
function recordMessages(driver) {
  return driver.executeScript(`
    window.__sent = [];
    const runtime = chrome.runtime;
    if (!runtime.__recording) {
      const real = runtime.sendMessage.bind(runtime);
      runtime.sendMessage = (message, callback) => { window.__sent.push({ type: message.type, q: message.q, at: Date.now() }); return real(message, callback); };
      runtime.__recording = true;
    }`);
}
const recorded = (driver) => driver.executeScript("return window.__sent");

// Answers the next confirmation dialog, checking its text.
async function confirmWith(driver, expected, accept = true) {
  const alert = await until(() => driver.switchTo().alert(), { what: "the confirmation" });
  assert.equal(await alert.getText(), expected);
  await (accept ? alert.accept() : alert.dismiss());
}

async function choose(driver, css, value) {
  await driver.executeScript(
    "const m = document.querySelector(arguments[0]); m.value = arguments[1]; m.dispatchEvent(new Event('change'))",
    css,
    value,
  );
}

// The page's own refresh: a sync, then the side bar and list drawn from the new data.
function refreshPage(driver) {
  return driver.executeAsyncScript(
    `const done = arguments[0];
     import("/src/vault/page.js").then((page) => page.refresh()).then(() => done(true), (error) => done(String(error)));`,
  );
}

async function showVault(driver, name) {
  await refreshPage(driver);
  await until(() => driver.executeScript("return [...document.querySelectorAll('#side .nav')].some((n) => n.textContent.includes(arguments[0]))", name), { what: name });
  await clickText(driver, "#side .nav .label-text", name);
  await until(() => text(driver, "#detail .vault-page h1").then((t) => t === name), { what: `the page of ${name}` });
}

describe("the vault window's pages", { timeout: 600000 }, () => {
  before(async () => {
    server = await startServer();
    server.admin("create-org", "Acme", "--domain", "acme.test", "--can-share");
    [owner, mate] = await Promise.all([open(), open({ GTK_THEME: "Adwaita:dark" })]);
    await signUp(owner, server.url, { email: "olga@acme.test", password: PASSWORD, name: "Olga Owner" });
    await signUp(mate, server.url, { email: "tom@acme.test", password: PASSWORD, name: "Tom Teammate" });
  });

  after(async () => {
    for (const { app, home } of apps) {
      await app.quit();
      home.remove();
    }
    await server?.stop();
  });

  let vaultId;
  let userOf;

  it("creates a shared vault: a name of spaces sends nothing, a name makes the vault", async () => {
    await clickText(owner, "#side .nav .label-text", "New shared vault");
    await until(() => text(owner, "#detail h1").then((t) => t === "New shared vault"), { what: "the form" });
    assert.equal(await owner.executeScript("return document.activeElement.id"), "new-vault-name");
    await recordMessages(owner);
    await owner.findElement(By.css("#new-vault-name")).sendKeys("   ");
    await clickText(owner, "#detail button", "Create vault");
    await new Promise((r) => setTimeout(r, 300));
    assert.deepEqual(await recorded(owner), []);
    await owner.findElement(By.css("#new-vault-name")).sendKeys("Engineering");
    await owner.findElement(By.css("#new-vault-description")).sendKeys("Build servers");
    await shot(owner, "pages-new-vault-light");
    await clickText(owner, "#detail button", "Create vault");
    await until(() => text(owner, "#detail .vault-page h1").then((t) => t === "Engineering"), { what: "the new vault's page" });
    vaultId = await owner.executeScript("return document.querySelector('#detail .vault-page').dataset.id");
    for (const title of ["Build box", "Deploy key"]) {
      await send(owner, { type: "save-item", entry: { vault: vaultId, item: { v: 1, type: "login", title, login: { username: "ci", password: `pw-${title}`, urls: [] } } } });
    }
  });

  it("finds the teammate with one search 200 ms after the last keystroke, and adds them as Viewer", async () => {
    await showVault(owner, "Engineering");
    await recordMessages(owner);
    const search = await owner.findElement(By.css('#detail input[type="search"]'));
    const typed = Date.now();
    await search.sendKeys("tom");
    await until(async () => (await recorded(owner)).some((m) => m.type === "candidates"), { what: "the search" });
    await new Promise((r) => setTimeout(r, 500));
    await until(() => owner.executeScript("return !!document.querySelector('.candidates .member')"), { what: "Tom in the results" });
    const searches = (await recorded(owner)).filter((m) => m.type === "candidates");
    assert.deepEqual(searches.map((m) => m.q), ["tom"]);
    assert.ok(searches[0].at - typed >= 200, "sent after the wait");
    await choose(owner, '#detail select[aria-label="Role"]', "viewer");
    await clickText(owner, "#detail .candidates button", "Add");
    await until(() => text(owner, ".toast").then((t) => t === "Tom Teammate added"), { what: "the added toast" });
    const members = (await send(owner, { type: "vaults" })).vaults.find((v) => v.id === vaultId).members;
    userOf = Object.fromEntries(members.map((m) => [m.user.email, m.user.id]));
    assert.equal(members.find((m) => m.user.email === "tom@acme.test").role, "viewer");
    await shot(owner, "pages-shared-vault-owner-light");
  });

  it("the viewer sees the vault read-only, and leaving rather than deleting", async () => {
    await showVault(mate, "Engineering");
    await shot(mate, "pages-shared-vault-viewer-dark");
    assert.equal(await count(mate, '#detail button'), 1);
    assert.equal(await text(mate, "#detail .toolbar button"), "Leave vault");
    await clickText(mate, "#list .item-row .title", "Build box");
    await until(() => text(mate, "#detail .item-view h1").then((t) => t === "Build box"), { what: "the item" });
    assert.match(await text(mate, "#detail .item-view"), /You can view this vault but not change it\./);
    assert.equal(await mate.executeScript("return [...document.querySelectorAll('#detail button')].some((b) => b.textContent.trim() === 'Edit')"), false);
  });

  it("a manager sees Owner only on the owner's row, locked, with no remove there", async () => {
    await showVault(owner, "Engineering");
    await choose(owner, `#detail .members .member[data-user="${userOf["tom@acme.test"]}"] select`, "manager");
    await until(() => text(owner, ".toast").then((t) => t === "Role changed"), { what: "Role changed" });
    await showVault(mate, "Engineering");
    const ownerRow = `#detail .members .member[data-user="${userOf["olga@acme.test"]}"]`;
    const mine = `#detail .members .member[data-user="${userOf["tom@acme.test"]}"]`;
    assert.deepEqual(await mate.executeScript(`return [...document.querySelectorAll('${mine} option')].map((o) => o.textContent)`), ["Manager", "Editor", "Viewer"]);
    assert.equal(await mate.executeScript(`return document.querySelector('${ownerRow} select').disabled && document.querySelector('${mine} select').disabled`), true);
    assert.equal(await count(mate, `${ownerRow} button[title="Remove"]`), 0);
    assert.equal(await text(mate, "#detail .toolbar:last-child button"), "Leave vault");
    await shot(mate, "pages-shared-vault-manager-dark");
  });

  it("renaming: an emptied name keeps the present one; removing the teammate moves the vault to a new key", async () => {
    await showVault(owner, "Engineering");
    assert.deepEqual(
      await owner.executeScript("return [...document.querySelectorAll('#detail .toolbar button')].map((b) => b.textContent.trim()).filter((t) => / vault$/.test(t))"),
      ["Delete vault"],
    );
    await owner.findElement(By.css("#vault-name")).clear();
    await clickText(owner, "#detail button", "Save name");
    await until(() => text(owner, ".toast").then((t) => t === "Saved"), { what: "Saved" });
    const before = (await send(owner, { type: "vaults" })).vaults.find((v) => v.id === vaultId);
    assert.equal(before.name, "Engineering");
    await owner.findElement(By.css(`#detail .members .member[data-user="${userOf["tom@acme.test"]}"] button[title="Remove"]`)).click();
    await confirmWith(owner, "Remove tom@acme.test from Engineering? Zentra Pass then moves the vault to a new key.");
    await until(() => text(owner, ".toast").then((t) => t === "Removed"), { timeout: 20000, what: "Removed" });
    const afterRemove = (await send(owner, { type: "vaults" })).vaults.find((v) => v.id === vaultId);
    assert.equal(afterRemove.keyVersion, before.keyVersion + 1);
    assert.deepEqual(afterRemove.members.map((m) => m.user.email), ["olga@acme.test"]);
    const titles = (await send(owner, { type: "entries" })).entries.filter((e) => e.vault === vaultId).map((e) => e.item.title).sort();
    assert.deepEqual(titles, ["Build box", "Deploy key"]);
  });
});
