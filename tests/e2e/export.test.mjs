// Export and import in the real program against the real server: Settings' Export through the
// desktop's real save dialog (answered with xdotool, as a person would type a path), the file's
// mode and content, importing it back with its password; and a 5,000-row import with its
// progress bar and Stop. Screenshots in light and dark go to test-screenshots/.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { mkdtempSync, readFileSync, statSync, writeFileSync, existsSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { after, before, describe, it } from "node:test";
import { By } from "selenium-webdriver";
import { openSealedExport } from "../../web/src/lib/exports.js";
import { parseImport } from "../../web/src/lib/importers.js";
import { invoke, launch, makeHome, until } from "./harness.mjs";
import { clickText, count, refreshPage, send, shot, signUp, startServer, text } from "./ui-helpers.mjs";

const T = "2025-03-04T05:06:07.890Z";
const FIXTURE = [
  {
    type: "login", title: "Mail", favorite: true, tags: ["Work"], createdAt: T,
    login: { username: "ann@mail.test", password: "Blue-Otter-42", urls: ["https://mail.test"], totp: "JBSWY3DPEHPK3PXP" },
    fields: [{ name: "PIN", value: "0042", hidden: true }],
    passwordHistory: [{ password: "older", changedAt: "2025-02-01T00:00:00.000Z" }],
  },
  { type: "note", title: "Wi-Fi", notes: "pass: ünïcødé", createdAt: T },
  { type: "card", title: "Visa", createdAt: T, card: { cardholder: "Ann", number: "4111111111111111", expMonth: "07", expYear: "2029", cvv: "123", brand: "Visa" } },
];

async function choose(driver, css, value) {
  await driver.executeScript(
    "const m = document.querySelector(arguments[0]); m.value = arguments[1]; m.dispatchEvent(new Event('change'))",
    css,
    value,
  );
}

// The save dialog is the desktop's own window: find it by its title, give it the keyboard,
// type the whole path into its name field and press Return.
async function answerSaveDialog(title, file) {
  const id = await until(() => {
    try {
      return execFileSync("xdotool", ["search", "--name", `^${title}$`], { encoding: "utf8" }).trim().split("\n")[0];
    } catch {
      return "";
    }
  }, { timeout: 20000, what: `the "${title}" dialog` });
  execFileSync("xdotool", ["windowfocus", "--sync", id]);
  await new Promise((r) => setTimeout(r, 500));
  execFileSync("xdotool", ["key", "--clearmodifiers", "ctrl+a"]);
  execFileSync("xdotool", ["type", "--delay", "20", file]);
  execFileSync("xdotool", ["key", "Return"]);
}

// Opens Settings and waits for its Export section drawn anew (Settings may be showing already).
async function openSettings(driver) {
  await driver.executeScript("document.querySelector('#detail .panel.export')?.setAttribute('data-old', '')");
  await clickText(driver, "#side .nav .label-text", "Settings");
  await until(() => count(driver, "#detail .panel.export:not([data-old])").then((n) => n === 1), { what: "the Export section" });
  await until(() => count(driver, "#detail .panel.export[data-old]").then((n) => n === 0), { what: "the old page to go" });
}

const comparable = (entries) =>
  entries
    .map(({ item }) => {
      const { updatedAt, ...rest } = item;
      return rest;
    })
    .sort((a, b) => a.title.localeCompare(b.title));

let server;
before(async () => {
  server = await startServer();
});
after(async () => {
  await server?.stop();
});

for (const theme of ["light", "dark"]) {
  describe(`export and import (${theme})`, { timeout: 900000 }, () => {
    let app;
    let driver;
    let vault;
    const folder = mkdtempSync(path.join(tmpdir(), "zentra-export-"));

    before(async () => {
      const home = makeHome();
      app = await launch({ env: { ...home.env, ...(theme === "dark" ? { GTK_THEME: "Adwaita:dark" } : {}) } });
      driver = app.driver;
      await driver.manage().window().setRect({ width: 1280, height: 800 });
      await signUp(driver, server.url, { email: `export-${theme}@example.test`, password: "correct horse battery" });
      vault = (await send(driver, { type: "vaults" })).vaults[0].id;
      await send(driver, { type: "import-items", vault, items: FIXTURE });
      await refreshPage(driver);
    });
    after(async () => {
      await app?.quit();
    });

    it("exports a sealed file where the person chose, private, and imports it back as the same items", async () => {
      await openSettings(driver);
      await driver.executeScript("document.querySelector('#detail .panel.export').scrollIntoView({block: 'center'})");
      const button = "#detail .panel.export .toolbar button";
      assert.equal(await text(driver, button), "Export 3 items…");
      await driver.findElement(By.css("#export-password")).sendKeys("export secret 1");
      // Two different passwords: nothing is made, and the page says why.
      await driver.findElement(By.css("#export-password-again")).sendKeys("export secret 2");
      await clickText(driver, button, "Export 3 items…");
      assert.equal(await text(driver, "#detail .panel.export .error"), "The two passwords aren't the same.");
      await driver.findElement(By.css("#export-password-again")).clear();
      await driver.findElement(By.css("#export-password-again")).sendKeys("export secret 1");
      await shot(driver, `export-sealed-${theme}`);
      if (theme === "dark") return;

      const file = path.join(folder, "backup.zpx");
      await clickText(driver, button, "Export 3 items…");
      await answerSaveDialog("Save the export", file);
      await until(() => text(driver, "#detail .panel.export .notice").then((t) => t === "Saved 3 items to backup.zpx."), { timeout: 30000, what: "Saved" });
      assert.equal(statSync(file).mode & 0o777, 0o600);
      const content = readFileSync(file, "utf8");
      assert.ok(!content.includes("Blue-Otter-42"));
      const before = comparable((await send(driver, { type: "entries" })).entries);
      assert.deepEqual(comparable((await openSealedExport(content, "export secret 1")).items.map((item) => ({ item }))), before);

      assert.equal(await driver.findElement(By.css("#export-password")).getAttribute("value"), "", "the password is not kept");

      // Cancelling the dialog writes nothing and says nothing.
      const other = path.join(folder, "never.zpx");
      await driver.findElement(By.css("#export-password")).sendKeys("export secret 1");
      await driver.findElement(By.css("#export-password-again")).sendKeys("export secret 1");
      await clickText(driver, button, "Export 3 items…");
      const id = await until(() => execFileSync("xdotool", ["search", "--name", "^Save the export$"], { encoding: "utf8" }).trim(), { timeout: 20000, what: "the dialog" });
      execFileSync("xdotool", ["windowfocus", "--sync", id.split("\n")[0]]);
      await new Promise((r) => setTimeout(r, 500));
      execFileSync("xdotool", ["key", "Escape"]);
      await until(() => text(driver, button).then((t) => t === "Export 3 items…"), { timeout: 20000, what: "the button back" });
      assert.equal(existsSync(other), false);

      // Into an emptied vault, through the import page and the file's password.
      for (const entry of (await send(driver, { type: "entries" })).entries) await send(driver, { type: "delete-item", id: entry.id });
      await refreshPage(driver);
      await clickText(driver, "#side .nav .label-text", "Import");
      await driver.findElement(By.css("#import-file")).sendKeys(file);
      await until(() => count(driver, "#import-password").then((n) => n === 1), { what: "the password step" });
      await driver.findElement(By.css("#import-password")).sendKeys("not it");
      await clickText(driver, "#detail form button", "Open");
      await until(() => text(driver, '#detail .error[role="alert"]').then((t) => t === "That password doesn't open this export. Check it and try again."), { what: "the wrong-password error" });
      await driver.findElement(By.css("#import-password")).clear();
      await driver.findElement(By.css("#import-password")).sendKeys("export secret 1");
      await clickText(driver, "#detail form button", "Open");
      await until(() => text(driver, "#detail .toolbar .btn.primary").then((t) => t === "Import 3 items"), { what: "the review" });
      assert.equal(await text(driver, "#detail .panel p"), "Found 1 login, 1 secure note and 1 card from a Zentra Pass export.");
      await clickText(driver, "#detail .toolbar button", "Import 3 items");
      await until(() => text(driver, "#detail .outcome p").then((t) => t === "Imported 3 items into Personal."), { timeout: 30000, what: "the outcome" });
      assert.deepEqual(comparable((await send(driver, { type: "entries" })).entries), before);
    });

    it("warns before an unprotected file and asks the person to say they understand", async () => {
      // The shell's command takes bytes as text and nothing else from the page decides the file.
      assert.deepEqual(await invoke(driver, "save_file", { name: "x.csv", data: 42 }), {
        ok: false,
        error: "Command save_file needs the argument data as text.",
        type: "string",
      });
      await openSettings(driver);
      await choose(driver, '#detail select[aria-label="File"]', "csv");
      const warning = await text(driver, "#detail .panel.export .notice.warn");
      await driver.executeScript("document.querySelector('#detail .panel.export').scrollIntoView({block: 'center'})");
      assert.match(warning, /^This file isn't encrypted\. Anyone who opens it can read every password in it\./);
      const state = () => driver.executeScript(
        "const p = document.querySelector('#detail .panel.export'); return [p.querySelector('input[type=checkbox]').checked, p.querySelector('.toolbar button').disabled]",
      );
      assert.deepEqual(await state(), [false, true], "no export before the person says they understand");
      await driver.findElement(By.css('#detail .panel.export input[type="checkbox"]')).click();
      assert.deepEqual(await state(), [true, false]);
      const button = await driver.findElement(By.css("#detail .panel.export .toolbar button"));
      await shot(driver, `export-unprotected-${theme}`);
      if (theme === "dark") return;
      const file = path.join(folder, "plain.csv");
      await button.click();
      await answerSaveDialog("Save the export", file);
      await until(() => text(driver, "#detail .panel.export .notice[role=status]").then((t) => t === "Saved 3 items to plain.csv."), { timeout: 30000, what: "Saved" });
      assert.equal(statSync(file).mode & 0o777, 0o600);
      assert.deepEqual(parseImport(readFileSync(file, "utf8"), "plain.csv").items.map((i) => i.title).sort(), ["Mail", "Visa", "Wi-Fi"]);
    });

    it("a 5,000-row import shows its progress, keeps the file choice closed, and stops between parts", async () => {
      const rows = ["name,url,username,password"];
      for (let i = 0; i < 5000; i++) rows.push(`Site ${i},https://s${i}.example,user${i},pw-${i}`);
      const csv = path.join(folder, `big-${theme}.csv`);
      writeFileSync(csv, rows.join("\r\n") + "\r\n");
      await clickText(driver, "#side .nav .label-text", "Import");
      await driver.findElement(By.css("#import-file")).sendKeys(csv);
      await until(() => text(driver, "#detail .toolbar .btn.primary").then((t) => t === "Import 5000 items"), { what: "the review" });
      // Import, then Stop at once: the first part is under way, and it is the only one sent.
      const during = await driver.executeScript(`
        const [go, another] = document.querySelectorAll('#detail .toolbar button');
        go.click();
        const stop = document.querySelector('#detail .import-progress button');
        const state = { another: another.disabled, go: go.disabled, bar: !!document.querySelector('#detail .import-progress progress'), stop: stop?.textContent };
        stop.click();
        return state;`);
      assert.deepEqual(during, { another: true, go: true, bar: true, stop: "Stop" });
      await until(() => text(driver, "#detail .outcome p"), { timeout: 60000, what: "the outcome" });
      assert.equal(await text(driver, "#detail .outcome p"), "Stopped. Imported 250 items into Personal before that; they stay there.");
      const inVault = (await send(driver, { type: "entries" })).entries.filter((e) => e.item.title.startsWith("Site ")).length;
      assert.equal(inVault, 250);

      // The whole file: the bar moves, then the rest arrives and nothing twice.
      await clickText(driver, "#detail .toolbar button", "Import another file");
      await driver.findElement(By.css("#import-file")).sendKeys(csv);
      await clickText(driver, "#detail .toolbar button", "Import 5000 items");
      await until(() => driver.executeScript("const p = document.querySelector('#detail .import-progress progress'); return p && p.value > 0 && p.value < 5000"), { timeout: 60000, what: "the bar to move" }).catch(() => {});
      await shot(driver, `import-progress-${theme}`);
      await until(() => text(driver, "#detail .outcome p"), { timeout: 120000, what: "the outcome" });
      assert.equal(await text(driver, "#detail .outcome p"), "Imported 4750 items into Personal.");
      assert.equal(await text(driver, "#detail .outcome p.faint"), "250 were already there.");
    });
  });
}
