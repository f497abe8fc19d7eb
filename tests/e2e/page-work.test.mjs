// The vault window keeps the person's work and attention, in the real program against the real
// server: the sign-in screen checks the server before opening a window, typed work in the editor
// is not dropped without asking, the lock screen's focus, a search that finds nothing, menus, a
// setup QR code read from a picture made by qrencode, and a sign-in window that downloads
// nothing. Screenshots go to test-screenshots/.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { createServer } from "node:http";
import { mkdtempSync, readdirSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { after, before, describe, it } from "node:test";
import { By, Key } from "selenium-webdriver";
import { freePort, invoke, launch, makeHome, until } from "./harness.mjs";
import { clickText, count, send, shot, signUp, startServer, text } from "./ui-helpers.mjs";

const PASSWORD = "correct horse battery";
const EMAIL = "work@example.test";
const DISCARD = "Discard your changes? What you typed here hasn't been saved.";

let server;
let home;
let app;
let driver;

const active = (css) => driver.executeScript("return document.activeElement === document.querySelector(arguments[0])", css);

async function answerDialog(expected, accept) {
  const alert = await until(() => driver.switchTo().alert(), { what: "the dialog" });
  assert.equal(await alert.getText(), expected);
  await (accept ? alert.accept() : alert.dismiss());
}

async function noDialog() {
  await new Promise((r) => setTimeout(r, 300));
  await assert.rejects(driver.switchTo().alert(), /alert|dialog/i, "no dialog is open");
}

// Every file under `dir`, however deep.
function filesUnder(dir) {
  const out = [];
  for (const entry of readdirSync(dir, { withFileTypes: true })) {
    const full = path.join(dir, entry.name);
    if (entry.isDirectory()) out.push(...filesUnder(full));
    else out.push(full);
  }
  return out;
}

describe("the vault window keeps work and attention", { timeout: 600000 }, () => {
  before(async () => {
    server = await startServer();
    home = makeHome();
    // HOME too: a download would land there.
    app = await launch({ env: { ...home.env, HOME: home.home } });
    driver = app.driver;
    await driver.manage().window().setRect({ width: 1280, height: 800 });
  });

  after(async () => {
    await app?.quit();
    await server?.stop();
    await home?.remove();
  });

  it("checks that the server answers before opening the sign-in window, and forgets the error once a server is saved", async () => {
    await until(() => text(driver, "#detail h1").then((t) => t === "Sign in to Zentra Pass"), { what: "the sign-in screen" });
    const nobody = `http://127.0.0.1:${await freePort()}`;
    await driver.findElement(By.css("#detail details.server summary")).click();
    const address = await driver.findElement(By.css("#server-address"));
    await address.clear();
    await address.sendKeys(nobody);
    await clickText(driver, "#detail details.server button", "Save");
    await until(() => text(driver, ".toast").then((t) => t === "Server saved"), { what: "Server saved" });

    for (const button of ["Sign in with Zentra", "Create a Zentra account"]) {
      // The screen as it was before: section closed, no error from the round before.
      await driver.executeScript("document.querySelector('#detail details.server').open = false; document.querySelector('#detail .error')?.remove()");
      await clickText(driver, "#detail button", button);
      await until(() => text(driver, '#detail .error[role="alert"]'), { what: "the error box" });
      assert.equal(
        await text(driver, '#detail .error[role="alert"]'),
        `Zentra Pass can't reach its server at ${nobody}. Check the address under Server, or your connection.`,
      );
      assert.equal(await driver.executeScript("return document.querySelector('#detail details.server').open"), true);
      assert.equal(await active("#server-address"), true, "the address is ready to be corrected");
      assert.equal((await driver.getAllWindowHandles()).length, 1, "no sign-in window opened");
    }
    await shot(driver, "signin-server-unreachable");

    // The first save's toast must not be taken for the second's.
    await until(() => count(driver, ".toast").then((n) => n === 0), { what: "the first toast to go" });
    const corrected = await driver.findElement(By.css("#server-address"));
    await corrected.clear();
    await corrected.sendKeys(server.url);
    await clickText(driver, "#detail details.server button", "Save");
    await until(() => text(driver, ".toast").then((t) => t === "Server saved"), { what: "Server saved" });
    assert.equal(await count(driver, "#detail .error"), 0, "the old error is gone");
    assert.equal(await driver.executeScript("return document.querySelector('#server-address').value"), server.url);
    await shot(driver, "signin-server-saved");

    // The sign-up helper opens the Server section itself.
    await driver.executeScript("document.querySelector('#detail details.server').open = false");
    await signUp(driver, server.url, { email: EMAIL, password: PASSWORD });
  });

  it("asks before typed work in the editor is dropped, and keeps it when told no", async () => {
    await clickText(driver, "#list .list-head button", "New");
    await until(() => text(driver, "#detail h1").then((t) => t === "New item"), { what: "the editor" });
    // The unchanged form closes at once.
    await clickText(driver, "#side .nav .label-text", "Logins");
    await noDialog();
    await until(() => count(driver, "#detail form.editor").then((n) => n === 0), { what: "the editor to close" });

    await clickText(driver, "#list .list-head button", "New");
    await until(() => text(driver, "#detail h1").then((t) => t === "New item"), { what: "the editor" });
    await driver.findElement(By.css('#detail [name="title"]')).sendKeys("Bank");
    await driver.findElement(By.css('#detail [name="username"]')).sendKeys("ann");
    await driver.findElement(By.css('#detail button[title="Generate"]')).click();
    const generated = await driver.executeScript("return document.querySelector('#detail [name=password]').value");
    assert.equal(generated.length, 20);

    const leaves = [
      ["a side-bar page", () => clickText(driver, "#side .nav .label-text", "Settings")],
      ["a side-bar filter", () => clickText(driver, "#side .nav .label-text", "Cards")],
      ["Escape", () => driver.findElement(By.css('#detail [name="title"]')).sendKeys(Key.ESCAPE)],
      ["New", () => clickText(driver, "#list .list-head button", "New")],
    ];
    for (const [what, leave] of leaves) {
      await leave();
      await answerDialog(DISCARD, false);
      assert.equal(await text(driver, "#detail h1"), "New item", `the editor stays after ${what}`);
      assert.equal(await driver.executeScript("return document.querySelector('#detail [name=password]').value"), generated);
      assert.equal(await driver.executeScript("return document.querySelector('#detail [name=title]').value"), "Bank");
    }
    await shot(driver, "editor-kept-after-no");

    await clickText(driver, "#side .nav .label-text", "Settings");
    await answerDialog(DISCARD, true);
    await until(() => text(driver, "#detail h1").then((t) => t === "Settings"), { what: "Settings" });
    assert.deepEqual((await send(driver, { type: "entries" })).entries, [], "nothing was saved");
  });

  it("reads a setup QR code made by qrencode from a picture", async () => {
    const hasDetector = await driver.executeScript("return 'BarcodeDetector' in globalThis");
    console.log(`# BarcodeDetector in the web view: ${hasDetector}`);
    const dir = mkdtempSync(path.join(tmpdir(), "zentra-qr-"));
    const picture = path.join(dir, "setup.png");
    const setup = "otpauth://totp/Bank:ann?secret=JBSWY3DPEHPK3PXP&issuer=Bank";
    execFileSync("qrencode", ["-o", picture, "-s", "6", setup]);

    await clickText(driver, "#side .nav .label-text", "All items");
    await clickText(driver, "#list .list-head button", "New");
    await until(() => text(driver, "#detail h1").then((t) => t === "New item"), { what: "the editor" });
    // The chooser's input is hidden behind the "QR image" button; WebDriver types into it shown.
    await driver.executeScript("document.querySelector('#detail input[type=file]').classList.remove('hidden')");
    await driver.findElement(By.css("#detail input[type=file]")).sendKeys(picture);
    await until(() => text(driver, ".toast").then((t) => t === "Setup code read" || t === "No setup QR code in that image."), { what: "the toast" });
    assert.equal(await text(driver, ".toast"), "Setup code read");
    assert.equal(await driver.executeScript("return document.querySelector('#detail [name=totp]').value"), setup);
    await shot(driver, "editor-qr-read");
    await clickText(driver, "#detail form.editor button", "Cancel");
  });

  it("draws menus with their chevron, and a search that finds nothing says so", async () => {
    await clickText(driver, "#list .list-head button", "New");
    await until(() => text(driver, "#detail h1").then((t) => t === "New item"), { what: "the editor" });
    const chevrons = await driver.executeScript(
      "return ['kind', 'vault'].map((n) => getComputedStyle(document.querySelector(`#detail select[name=${n}]`)).backgroundImage)",
    );
    for (const image of chevrons) assert.match(image, /^url\(/);
    // A disabled menu looks it.
    const looks = await driver.executeScript(`
      const menu = document.querySelector('#detail select[name=vault]');
      const before = getComputedStyle(menu).opacity;
      menu.disabled = true;
      const after = getComputedStyle(menu).opacity;
      menu.disabled = false;
      return [before, after];`);
    assert.deepEqual(looks, ["1", "0.55"]);
    await shot(driver, "editor-menus");
    await clickText(driver, "#detail form.editor button", "Cancel");

    // One saved login, then a search that matches nothing.
    const { vaults } = await send(driver, { type: "vaults" });
    await send(driver, { type: "save-item", entry: { vault: vaults[0].id, item: { v: 1, type: "login", title: "Mail", login: { username: "ann" } } } });
    await driver.executeAsyncScript("const done = arguments[0]; import('/src/vault/page.js').then((p) => p.refresh()).then(() => done())");
    const search = await driver.findElement(By.css("#search"));
    await search.sendKeys("no such thing");
    await until(() => text(driver, "#list .empty-state").then((t) => t === "No items match your search."), { what: "the no-match text" });
    await shot(driver, "list-no-match");
    await search.clear();
    await driver.executeScript("const s = document.querySelector('#search'); s.value = ''; s.dispatchEvent(new Event('input'))");
  });

  it("puts the focus in the password box on the lock screen, again after a wrong password, and in the search after unlocking", async () => {
    await clickText(driver, "#side .nav .label-text", "Lock");
    await until(() => text(driver, "#detail h1").then((t) => t === "Zentra Pass is locked"), { what: "the lock screen" });
    const passwordBox = '#detail input[type="password"]';
    await until(() => active(passwordBox), { what: "the password box to have the focus" });
    await shot(driver, "lock-focused");
    // Typed without clicking anywhere: the keys go where the focus is.
    await driver.switchTo().activeElement().sendKeys("wrong password", Key.ENTER);
    await until(() => text(driver, '#detail .error[role="alert"]'), { timeout: 30000, what: "the error box" });
    assert.equal(await active(passwordBox), true, "the focus is back in the password box");
    await shot(driver, "lock-wrong-password-focused");
    await driver.switchTo().activeElement().sendKeys(PASSWORD, Key.ENTER);
    await until(() => count(driver, "#side .nav").then((n) => n > 0), { timeout: 30000, what: "the vault" });
    await until(() => active("#search"), { what: "the search box to have the focus" });
    await driver.switchTo().activeElement().sendKeys("mai");
    await until(() => count(driver, "#list .item-row").then((n) => n === 1), { what: "the search to narrow the list" });
    await shot(driver, "unlocked-search-focused");
    await driver.executeScript("const s = document.querySelector('#search'); s.value = ''; s.dispatchEvent(new Event('input'))");
  });

  it("names the narrow side bar's icons", async () => {
    await driver.manage().window().setRect({ width: 860, height: 700 });
    await until(() => driver.executeScript("return innerWidth <= 900"), { what: "a narrow window" });
    const entries = await driver.executeScript(`
      return [...document.querySelectorAll('#side .nav')].map((nav) => ({
        title: nav.title,
        label: nav.querySelector('.label-text').textContent,
        labelWidth: nav.querySelector('.label-text').getBoundingClientRect().width,
      }));`);
    assert.ok(entries.length >= 10);
    for (const entry of entries) {
      assert.equal(entry.title, entry.label, "the tooltip names the entry");
      assert.ok(entry.labelWidth <= 1, "the label is out of sight but still there to name the entry");
    }
    await shot(driver, "vault-860");
    await driver.manage().window().setRect({ width: 1280, height: 800 });
  });

  it("sign-in windows download nothing", async () => {
    // A loopback site standing in for a sign-in page that hands out files.
    const served = [];
    const site = createServer((req, res) => {
      served.push(req.url);
      const file = (type, extra = {}) => {
        res.writeHead(200, { "Content-Type": type, ...extra });
        res.end("zentra-download-probe\n");
      };
      if (req.url.startsWith("/account/link/")) {
        res.writeHead(200, { "Content-Type": "text/html" });
        res.end('<!doctype html><title>files</title><p>Files</p><a id="dl" download href="/zentra-download-probe-3.txt">a link with download</a>');
      } else if (req.url === "/attachment") file("text/plain", { "Content-Disposition": 'attachment; filename="zentra-download-probe-1.txt"' });
      else if (req.url === "/zentra-download-probe-2.bin") file("application/octet-stream");
      else if (req.url === "/zentra-download-probe-3.txt") file("text/plain");
      else {
        res.writeHead(404);
        res.end();
      }
    });
    await new Promise((r) => site.listen(0, "127.0.0.1", r));
    const origin = `http://127.0.0.1:${site.address().port}`;
    const main = await driver.getWindowHandle();
    try {
      assert.deepEqual(await invoke(driver, "link_start", { url: `${origin}/account/link/` }), { ok: true, value: null });
      const window = await until(async () => (await driver.getAllWindowHandles()).find((h) => h !== main), { timeout: 20000, what: "the sign-in window" });
      await driver.switchTo().window(window);
      await until(() => driver.executeScript("return document.title === 'files'"), { timeout: 20000, what: "the page" });
      for (const target of ["/attachment", "/zentra-download-probe-2.bin"]) {
        await driver.executeScript("location.href = arguments[0]", target);
        await until(() => served.includes(target), { what: `the request for ${target}` });
      }
      await driver.findElement(By.id("dl")).click();
      await until(() => served.includes("/zentra-download-probe-3.txt"), { what: "the request for the download link" }).catch(() => {});
      // Give a download time to be written, had one started.
      await new Promise((r) => setTimeout(r, 3000));
      // A download is named after the file: the site's names all begin alike.
      const written = filesUnder(home.home).filter((file) => path.basename(file).startsWith("zentra-download-probe"));
      assert.deepEqual(written, [], "nothing downloaded");
      assert.equal(await driver.executeScript("return document.title"), "files", "the sign-in page stays");
      await driver.close();
    } finally {
      await driver.switchTo().window(main);
      site.close();
    }
  });
});
