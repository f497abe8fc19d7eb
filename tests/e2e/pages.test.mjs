// The vault window's shared-vault, settings, devices, import and tidy-fields pages in the real
// program against the real server, with two accounts of one organisation: the owner's window in
// the light scheme, the teammate's in the dark one. Screenshots go to test-screenshots/.
import assert from "node:assert/strict";
import { mkdtempSync, readFileSync, readdirSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { after, before, describe, it } from "node:test";
import { By } from "selenium-webdriver";
import { launch, makeHome, until } from "./harness.mjs";
import { clickText, count, joinOrganization, refreshPage, send, shot, signUp, startServer, text } from "./ui-helpers.mjs";
import { changeAccount, makeDevice, reply, signIn } from "../fixtures/vault/harness.mjs";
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
    await joinOrganization(owner, server, "olga@acme.test");
    await joinOrganization(mate, server, "tom@acme.test");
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
    // The three keystrokes land within one task, as a quick typist's do; WebDriver's own key
    // events can be spaced by more than the wait on a loaded machine.
    await search.click();
    const typed = Date.now();
    await owner.executeScript(`
      const box = document.querySelector('#detail input[type="search"]');
      for (const value of ["t", "to", "tom"]) {
        box.value = value;
        box.dispatchEvent(new InputEvent("input", { bubbles: true, data: value.at(-1), inputType: "insertText" }));
      }`);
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

  it("Change key: the vault moves to a new key by hand, its items open under it", async () => {
    await showVault(owner, "Engineering");
    const before = (await send(owner, { type: "vaults" })).vaults.find((v) => v.id === vaultId);
    await clickText(owner, "#detail .toolbar button", "Change key");
    await confirmWith(owner, "Move this vault to a new key now? Everyone keeps access; anyone who copied the old key loses it.");
    await until(() => text(owner, ".toast").then((t) => t === "Vault moved to a new key"), { timeout: 20000, what: "the toast" });
    assert.equal((await send(owner, { type: "vaults" })).vaults.find((v) => v.id === vaultId).keyVersion, before.keyVersion + 1);
    const entries = (await send(owner, { type: "entries" })).entries.filter((e) => e.vault === vaultId);
    assert.deepEqual(entries.map((e) => e.item.title).sort(), ["Build box", "Deploy key"]);
    assert.ok(entries.every((e) => e.keyVersion === before.keyVersion + 1));
  });

  it("Share again: a teammate who started over after losing their password gets the vault again", async () => {
    const [tom] = (await send(owner, { type: "candidates", id: vaultId, q: "tom" })).people;
    assert.deepEqual(await send(owner, { type: "add-member", id: vaultId, person: tom, role: "editor" }), {});
    // Two password changes: the account service can hand over only the one before the last.
    const passwords = [PASSWORD, "second password here", "third password here"];
    for (let i = 1; i < passwords.length; i++) {
      await changeAccount(server.url, { email: "tom@acme.test", password: passwords[i - 1], newPassword: passwords[i] });
    }
    await send(mate, { type: "lock" });
    await until(() => text(mate, "#detail h1").then((t) => t === "Zentra Pass is locked"), { what: "the lock screen" });
    const main = await mate.getWindowHandle();
    await clickText(mate, "#detail button", "Unlock with Zentra");
    const signInWindow = await until(async () => (await mate.getAllWindowHandles()).find((h) => h !== main), { timeout: 20000, what: "the sign-in window" });
    await mate.switchTo().window(signInWindow);
    await until(() => mate.findElement(By.id("form")).then((el) => el.isDisplayed()), { timeout: 20000, what: "the account form" });
    // Unlocking, the page already has the account's address.
    assert.equal(await mate.executeScript("return document.getElementById('email').value"), "tom@acme.test");
    await mate.findElement(By.id("password")).sendKeys(passwords[2]);
    await mate.findElement(By.id("submit")).click();
    await mate.switchTo().window(main);
    await until(() => text(mate, "#detail h1").then((t) => t === "Your Zentra password changed"), { timeout: 30000, what: "the previous-password screen" });
    await clickText(mate, "#detail button", "Start over");
    await confirmWith(mate, "Start over? Items in your personal vault will be lost for good.");
    await until(() => count(mate, "#side .nav").then((n) => n > 0), { timeout: 30000, what: "the new vault" });
    assert.equal((await send(mate, { type: "vaults" })).vaults.find((v) => v.id === vaultId)?.open, false);

    await showVault(owner, "Engineering");
    const row = `#detail .members .member[data-user="${userOf["tom@acme.test"]}"]`;
    await until(() => text(owner, row).then((t) => t?.includes("Share again")), { what: "Share again" });
    await shot(owner, "pages-share-again-light");
    // A narrow window keeps the warning pills, under their icons.
    for (const [driver, pill, name] of [
      [owner, "Action", "pages-narrow-action-light"],
      [mate, "Locked", "pages-narrow-locked-dark"],
    ]) {
      await driver.manage().window().setRect({ width: 860, height: 700 });
      await until(() => driver.executeScript("return innerWidth <= 900"), { what: "a narrow window" });
      const shown = await driver.executeScript(
        `const pill = [...document.querySelectorAll('#side .nav .pill')].find((el) => el.textContent === arguments[0]);
         if (!pill) return "missing";
         const box = pill.getBoundingClientRect();
         return box.width > 0 && box.right <= document.querySelector('#side').getBoundingClientRect().right;`,
        pill,
      );
      assert.equal(shown, true, `${pill} shows in the narrow side bar`);
      await shot(driver, name);
      await driver.manage().window().setRect({ width: 1280, height: 800 });
    }
    await clickText(owner, `${row} button`, "Share again");
    await confirmWith(owner, "tom@acme.test reset their Zentra password. Share this vault with their new key?");
    await until(() => text(owner, ".toast").then((t) => t === "Shared again"), { timeout: 20000, what: "Shared again" });
    assert.equal(await count(owner, `${row} button[title="They changed their Zentra password"]`), 0);
    await send(mate, { type: "sync" });
    const titles = (await send(mate, { type: "entries" })).entries.filter((e) => e.vault === vaultId).map((e) => e.item.title).sort();
    assert.deepEqual(titles, ["Build box", "Deploy key"]);
  });

  it("settings: the lock menu's choices, a 1-minute lock between 60 and 75 s without input, icons off, updates", { timeout: 90000 }, async () => {
    for (const driver of [mate, owner]) {
      await clickText(driver, "#side .nav .label-text", "Settings");
      await until(() => text(driver, "#detail h1").then((t) => t === "Settings"), { what: "Settings" });
    }
    await shot(mate, "pages-settings-dark");
    await shot(owner, "pages-settings-light");
    const lockMenu = '#detail select[aria-label="Lock Zentra Pass"]';
    assert.equal(await owner.executeScript(`return [...document.querySelector('${lockMenu}').options].at(-1).textContent`), "Only when you quit Zentra Pass");
    assert.match(await text(owner, "#detail .locking"), /It always locks when you quit Zentra Pass\./);
    await choose(owner, lockMenu, "1");
    await until(() => text(owner, ".toast").then((t) => t === "Saved"), { what: "Saved" });
    assert.equal((await send(owner, { type: "settings" })).autoLockMinutes, 1);

    // A clock ten times as fast, with the idle check on its usual 15 s of that clock.
    const lockedAfter = await owner.executeAsyncScript(`
      const done = arguments[0];
      import("/host.js").then(async ({ host }) => {
        const real = Date.now.bind(Date);
        const t0 = real();
        Date.now = () => t0 + (real() - t0) * 10;
        await host.vault.touch();
        const start = Date.now();
        const timer = setInterval(async () => {
          await host.idleCheck();
          if ((await host.vault.status()).locked) {
            clearInterval(timer);
            const seconds = (Date.now() - start) / 1000;
            Date.now = real;
            done(seconds);
          }
        }, 1500);
      });`);
    assert.ok(lockedAfter >= 60 && lockedAfter <= 75, `locked after ${lockedAfter} s`);
    await until(() => text(owner, "#detail h1").then((t) => t === "Zentra Pass is locked"), { what: "the lock screen" });
    await owner.findElement(By.css('#detail input[type="password"]')).sendKeys(PASSWORD);
    await clickText(owner, "#detail form button", "Unlock");
    await until(() => count(owner, "#side .nav").then((n) => n > 0), { timeout: 30000, what: "the vault again" });
    await send(owner, { type: "update-settings", changes: { autoLockMinutes: 15 } });

    // Icons: a login whose site's icon this device keeps shows it; turned off, the letter comes back
    // and the device's copy is gone.
    await send(owner, { type: "save-item", entry: { vault: vaultId, item: { v: 1, type: "login", title: "Git", login: { username: "g", password: "p", urls: ["https://github.com"] } } } });
    const PNG = "data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==";
    await owner.executeAsyncScript(`const [icon, done] = arguments;
      import("/host.js").then(({ host }) => host.vault.icons.putMany({ "github.com": { icon, at: Date.now() } })).then(() => done());`, PNG);
    await refreshPage(owner);
    await clickText(owner, "#side .nav .label-text", "All items");
    await until(() => count(owner, "#list .avatar.site"), { what: "the site's icon" });
    await clickText(owner, "#side .nav .label-text", "Settings");
    await until(() => text(owner, "#detail h1").then((t) => t === "Settings"), { what: "Settings" });
    await owner.findElement(By.css('#detail input[aria-label="Show websites\' icons beside logins"]')).click();
    await until(() => text(owner, ".toast").then((t) => t === "Saved"), { what: "Saved" });
    await clickText(owner, "#side .nav .label-text", "All items");
    assert.equal(await count(owner, "#list .avatar.site"), 0);
    const kept = await owner.executeAsyncScript(`const done = arguments[0];
      import("/host.js").then(({ host }) => host.vault.icons.getMany(["github.com"])).then((k) => done(Object.keys(k ?? {}).length), (e) => done(String(e)));`);
    assert.equal(kept, 0);

    // Outside an AppImage the check reports nothing: the button reads Checking… for a moment.
    await clickText(owner, "#side .nav .label-text", "Settings");
    await until(() => text(owner, "#detail h1").then((t) => t === "Settings"), { what: "Settings" });
    await owner.executeScript(`
      window.__labels = [];
      const button = [...document.querySelectorAll("#detail .updates button")][0];
      new MutationObserver(() => window.__labels.push(button.textContent)).observe(button, { childList: true, characterData: true, subtree: true });`);
    assert.match(await text(owner, "#detail .updates"), /^Zentra Pass \d/);
    await clickText(owner, "#detail .updates button", "Check for Updates");
    await until(() => owner.executeScript("return window.__labels.at(-1) === 'Check for Updates'"), { what: "the button back" });
    assert.equal((await owner.executeScript("return window.__labels"))[0], "Checking…");
    await assert.rejects(owner.switchTo().alert());
  });

  it("devices: this one marked, with no sign-out of itself", async () => {
    for (const [driver, name] of [[owner, "pages-devices-light"], [mate, "pages-devices-dark"]]) {
      await clickText(driver, "#side .nav .label-text", "Devices");
      await until(() => text(driver, "#detail h1").then((t) => t === "Signed-in devices"), { what: "Devices" });
      const row = await text(driver, "#detail .member");
      assert.match(row, /^Linux PC \(this one\)(Last used .+|Not used yet)$/);
      assert.equal(await count(driver, "#detail .member button"), 0);
      await shot(driver, name);
    }
  });

  it("devices: another device of the account is signed out from here and finds out at its next sync", async () => {
    const laptop = await makeDevice(server.url);
    await signIn(laptop, server.url, { email: "olga@acme.test", password: PASSWORD });
    assert.equal((await laptop.send({ type: "status" })).signedIn, true);
    await clickText(owner, "#side .nav .label-text", "All items");
    await clickText(owner, "#side .nav .label-text", "Devices");
    await until(() => count(owner, "#detail .member").then((n) => n === 2), { what: "two devices" });
    await shot(owner, "pages-devices-two-light");
    assert.equal(await count(owner, "#detail .member button"), 1);
    assert.doesNotMatch(await text(owner, "#detail .member:has(button)"), /this one/);
    await clickText(owner, "#detail .member button", "Sign out");
    await confirmWith(owner, "Sign Linux PC out of Zentra Pass?");
    await until(() => count(owner, "#detail .member").then((n) => n === 1), { what: "one device left" });
    assert.match(await text(owner, "#detail .member"), /^Linux PC \(this one\)/);
    const refused = await reply(laptop, { type: "sync" });
    assert.equal(refused.error, "signed-out");
    assert.equal((await laptop.send({ type: "status" })).signedIn, false);
  });

  it("imports each importer's file through the file input, and a second import finds everything there", async () => {
    await clickText(owner, "#side .nav .label-text", "Import");
    await until(() => text(owner, "#detail h1").then((t) => t === "Import passwords"), { what: "the import page" });
    await shot(owner, "pages-import-light");
    const files = readdirSync(fixtures).filter((f) => /\.(csv|json)$/.test(f));
    for (const file of files) {
      const full = path.join(fixtures, file);
      let expected;
      try {
        expected = parseImport(readFileSync(full, "utf8"), file);
      } catch (error) {
        expected = { error: error.message };
      }
      for (const round of [1, 2]) {
        await owner.findElement(By.css("#import-file")).sendKeys(full);
        if (expected.error) {
          await until(() => text(owner, '#detail .error[role="alert"]').then((t) => t === expected.error), { what: `the error of ${file}` });
          break;
        }
        const found = `Found ${describeItems(expected.items)} from ${expected.source}.`;
        await until(() => text(owner, "#detail .panel p").then((t) => t === found), { what: `${found} (${file})` });
        const n = expected.items.length;
        const label = `Import ${n} ${n === 1 ? "item" : "items"}`;
        assert.equal(await text(owner, "#detail .toolbar .btn.primary"), label);
        if (file === "lastpass.csv" && round === 1) await shot(owner, "pages-import-review-light");
        await clickText(owner, "#detail .toolbar button", label);
        await until(() => text(owner, "#detail .outcome p"), { timeout: 30000, what: `the outcome of ${file}` });
        const outcome = await text(owner, "#detail .outcome");
        if (round === 2) {
          assert.equal(outcome, `Imported 0 items into Personal.${n} ${n === 1 ? "was" : "were"} already there.`, file);
        }
        await clickText(owner, "#detail .toolbar button", "Import another file");
      }
    }
    // A file whose every row is skipped offers nothing to import.
    const onlySkipped = path.join(mkdtempSync(path.join(tmpdir(), "zentra-import-")), "only-titles.csv");
    writeFileSync(onlySkipped, "name,url,username,password\r\nOnly a title,,,\r\n");
    assert.deepEqual([parseImport(readFileSync(onlySkipped, "utf8"), "only-titles.csv").items.length], [0]);
    await owner.findElement(By.css("#import-file")).sendKeys(onlySkipped);
    await until(() => text(owner, "#detail .toolbar .btn.primary").then((t) => t === "Import 0 items"), { what: "Import 0 items" });
    assert.equal(await owner.findElement(By.css("#detail .toolbar .btn.primary")).isEnabled(), false);
    await shot(owner, "pages-import-done-light");
  });

  it("tidy-fields moves Email into empty usernames, and counts a login changed elsewhere", async () => {
    const ids = {};
    for (const [title, username] of [["Mail A", ""], ["Mail B", ""], ["Mail C", "c@acme.test"]]) {
      const email = `${title.at(-1).toLowerCase()}@acme.test`;
      ids[title] = (await send(owner, {
        type: "save-item",
        entry: { vault: vaultId, item: { v: 1, type: "login", title, login: { username, password: "p", urls: [] }, fields: [{ name: "Email", value: email, hidden: false }] } },
      })).id;
    }
    await refreshPage(owner);
    await clickText(owner, "#side .nav .label-text", "Import");
    await until(() => text(owner, "#detail h1").then((t) => t === "Import passwords"), { what: "the import page" });
    await owner.executeScript("document.querySelector('#detail details.advanced').open = true");
    await choose(owner, '#detail select[aria-label="Vault"]', vaultId);
    await choose(owner, '#detail select[aria-label="Field"]', "Email");
    const preview = () => owner.executeScript("return [...document.querySelectorAll('#detail .preview p')].map((p) => p.textContent)");
    assert.deepEqual(await preview(), [
      "2 logins without a username will take it from Email.",
      "1 login already has the same username, so its Email field goes.",
    ]);
    assert.equal(await text(owner, "#detail .tidy .toolbar button"), "Update 3 logins");
    await shot(owner, "pages-tidy-light");
    // Another device changes Mail A meanwhile: the server's revision moves on, this cache doesn't.
    await owner.executeAsyncScript(`const [id, done] = arguments;
      import("/host.js").then(async ({ host }) => {
        const record = (await host.vault.cache()).items[id];
        await (await host.vault.api()).updateItem(id, { ciphertext: record.ciphertext, key_version: record.key_version, revision: record.revision });
      }).then(() => done(), (e) => done(String(e)));`, ids["Mail A"]);
    await clickText(owner, "#detail .tidy .toolbar button", "Update 3 logins");
    await until(() => text(owner, '#detail .tidy .notice[role="status"]'), { timeout: 20000, what: "the outcome" });
    assert.equal(
      await text(owner, '#detail .tidy .notice[role="status"]'),
      "Updated 2 logins. 1 was changed on another device meanwhile and left as it is; run this again to include it.",
    );
    const entries = (await send(owner, { type: "entries" })).entries;
    assert.equal(entries.find((e) => e.id === ids["Mail B"]).item.login.username, "b@acme.test");
    assert.equal(entries.find((e) => e.id === ids["Mail A"]).item.login.username, "");
    await shot(owner, "pages-tidy-done-light");
  });

  it("sign-out asks first, then shows the sign-in screen", async () => {
    await clickText(mate, "#side .nav .label-text", "Settings");
    await until(() => text(mate, "#detail h1").then((t) => t === "Settings"), { what: "Settings" });
    await clickText(mate, "#detail .toolbar button", "Sign out of this computer");
    await confirmWith(mate, "Sign out of Zentra Pass on this computer? Your vault stays safe on the server.", false);
    assert.equal(await text(mate, "#detail h1"), "Settings");
    await clickText(mate, "#detail .toolbar button", "Sign out of this computer");
    await confirmWith(mate, "Sign out of Zentra Pass on this computer? Your vault stays safe on the server.");
    await until(() => text(mate, "#detail h1").then((t) => t === "Sign in to Zentra Pass"), { what: "the sign-in screen" });
  });
});
