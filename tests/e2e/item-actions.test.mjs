// The item view's own actions in the real program against the real server, in the light and the
// dark scheme: the password history, the star, the copy shortcuts, deleting from the item view
// and with the Delete key, and Undo. Screenshots go to test-screenshots/.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { after, before, describe, it } from "node:test";
import { By, Key } from "selenium-webdriver";
import { launch, makeHome, until } from "./harness.mjs";
import { clickText, count, refreshPage, send, shot, signUp, startServer, text } from "./ui-helpers.mjs";

const PASSWORD = "correct horse battery";
const HISTORY = [
  { password: "spring-2026-old", changedAt: "2026-03-04T10:00:00.000Z" },
  { password: "winter-2025-old", changedAt: "2025-01-02T10:00:00.000Z" },
];

function clipboard() {
  try {
    return execFileSync("xclip", ["-o", "-selection", "clipboard"], { encoding: "utf8", stdio: ["ignore", "pipe", "ignore"] });
  } catch {
    return "";
  }
}

let server;
before(async () => {
  server = await startServer();
});
after(async () => {
  await server?.stop();
});

for (const theme of ["light", "dark"]) {
  describe(`the item view's actions (${theme})`, { timeout: 600000 }, () => {
    let app;
    let driver;
    const entries = async () => (await send(driver, { type: "entries" })).entries;
    const titled = async (title) => (await entries()).find((entry) => entry.item.title === title);
    const openItem = async (title) => {
      await clickText(driver, "#list .item-row .title", title);
      await until(() => text(driver, "#detail .item-view h1").then((t) => t === title), { what: `the item ${title}` });
    };
    const keys = (...sequence) => {
      const actions = driver.actions();
      for (const step of sequence) actions[step[0]](step[1]);
      return actions.perform();
    };

    before(async () => {
      const home = makeHome();
      app = await launch({ env: { ...home.env, ...(theme === "dark" ? { GTK_THEME: "Adwaita:dark" } : {}) } });
      driver = app.driver;
      await driver.manage().window().setRect({ width: 1280, height: 800 });
      await signUp(driver, server.url, { email: `${theme}@example.test`, password: PASSWORD });
      const vault = (await send(driver, { type: "vaults" })).vaults[0].id;
      const mail = {
        type: "login",
        title: "Mail",
        login: { username: "ann@mail.test", password: "current-secret", urls: ["https://mail.example.com"], totp: "JBSWY3DPEHPK3PXP" },
        fields: [{ name: "Recovery code", value: "R-1234", hidden: true }],
        passwordHistory: HISTORY,
      };
      await send(driver, { type: "save-item", entry: { vault, item: mail } });
      await send(driver, { type: "save-item", entry: { vault, item: { type: "note", title: "Wi-Fi at home", notes: "Router in the hall" } } });
      await refreshPage(driver);
    });

    after(async () => {
      await app?.quit();
    });

    it("shows the password history closed, each former password masked with Show, Copy and its date", async () => {
      await openItem("Mail");
      assert.equal(await text(driver, "#detail details.history summary"), "Password history (2)");
      assert.equal(await driver.executeScript("return document.querySelector('#detail details.history').open"), false);
      // Keyboard: the summary takes the focus and Enter opens it.
      await driver.executeScript("document.querySelector('#detail details.history summary').focus()");
      await keys(["sendKeys", Key.ENTER]);
      await until(() => driver.executeScript("return document.querySelector('#detail details.history').open"), { what: "the history open" });
      const labels = await driver.executeScript("return [...document.querySelectorAll('#detail details.history .detail-field .label')].map((l) => l.textContent)");
      assert.equal(labels.length, 2);
      assert.match(labels[0], /^Replaced .*2026/);
      assert.match(labels[1], /^Replaced .*2025/);
      assert.ok(!(await text(driver, "#detail details.history")).includes("spring-2026-old"));
      await (await driver.findElement(By.css('#detail details.history .detail-field button[aria-label="Show"]'))).click();
      assert.ok((await text(driver, "#detail details.history")).includes("spring-2026-old"));
      const copies = await driver.findElements(By.css('#detail details.history button[aria-label="Copy former password"]'));
      await copies[1].click();
      await until(() => clipboard() === "winter-2025-old", { what: "the former password on the clipboard" });
      await shot(driver, `item-history-${theme}`);
    });

    it("the star is a button that saves at once and keeps the history", async () => {
      const star = await driver.findElement(By.css("#detail button.star"));
      assert.equal(await star.getAttribute("title"), "Add to favorites");
      await star.click();
      await until(() => driver.executeScript("return document.querySelector('#detail button.star')?.getAttribute('aria-pressed')").then((v) => v === "true"), { what: "the star on" });
      const mail = await titled("Mail");
      assert.equal(mail.item.favorite, true);
      assert.deepEqual(mail.item.passwordHistory, HISTORY);
      assert.equal(await driver.executeScript("return document.activeElement?.classList.contains('star')"), true, "the focus stays on the star");
    });

    it("copies the username, password and code of the selected item with the shortcuts its tooltips show", async () => {
      const title = (label) => driver.executeScript(`return document.querySelector('#detail button[aria-label="${label}"]')?.title`);
      assert.equal(await title("Copy username"), "Copy username (Ctrl+B)");
      assert.equal(await title("Copy password"), "Copy password (Ctrl+C)");
      await until(() => title("Copy code").then((t) => t === "Copy code (Ctrl+Shift+C)"), { what: "the code's copy button" });
      await driver.executeScript("document.activeElement?.blur()");
      await keys(["keyDown", Key.CONTROL], ["sendKeys", "b"], ["keyUp", Key.CONTROL]);
      await until(() => clipboard() === "ann@mail.test", { what: "the username copied" });
      await keys(["keyDown", Key.CONTROL], ["sendKeys", "c"], ["keyUp", Key.CONTROL]);
      await until(() => clipboard() === "current-secret", { what: "the password copied" });
      await keys(["keyDown", Key.CONTROL], ["keyDown", Key.SHIFT], ["sendKeys", "c"], ["keyUp", Key.SHIFT], ["keyUp", Key.CONTROL]);
      await until(() => /^\d{6}$/.test(clipboard()), { what: "the code copied" });
      // In the search box Ctrl+C is the box's own.
      const search = await driver.findElement(By.id("search"));
      await search.sendKeys("Mai");
      await keys(["keyDown", Key.CONTROL], ["sendKeys", "a"], ["sendKeys", "c"], ["keyUp", Key.CONTROL]);
      await until(() => clipboard() === "Mai", { what: "the search text copied" });
      await driver.executeScript("const s = arguments[0]; s.value = ''; s.dispatchEvent(new Event('input'))", search);
      await until(() => count(driver, "#list .item-row").then((n) => n === 2), { what: "the whole list again" });
    });

    it("Delete in the item view asks with Delete and Cancel; Undo in the toast brings the item back whole", async () => {
      const before = await titled("Mail");
      await openItem("Mail");
      await clickText(driver, "#detail .item-view .toolbar button", "Delete");
      await until(() => count(driver, "dialog.ask[open]").then((n) => n === 1), { what: "the question" });
      assert.equal(await text(driver, "dialog.ask h2"), "Delete Mail?");
      assert.deepEqual(await driver.executeScript("return [...document.querySelectorAll('dialog.ask button')].map((b) => b.textContent)"), ["Delete", "Cancel"]);
      assert.equal(await driver.executeScript("return document.activeElement.textContent"), "Cancel");
      await shot(driver, `item-delete-question-${theme}`);
      // Escape is Cancel.
      await keys(["sendKeys", Key.ESCAPE]);
      await until(() => count(driver, "dialog.ask").then((n) => n === 0), { what: "the question gone" });
      assert.ok(await titled("Mail"));

      await clickText(driver, "#detail .item-view .toolbar button", "Delete");
      await clickText(driver, "dialog.ask button", "Delete");
      await until(() => text(driver, ".toast .toast-text").then((t) => t === "Deleted"), { what: "Deleted" });
      assert.equal(await titled("Mail"), undefined);
      await shot(driver, `item-deleted-undo-${theme}`);
      await clickText(driver, ".toast button", "Undo");
      await until(() => text(driver, "#detail .item-view h1").then((t) => t === "Mail"), { what: "the restored item shown" });
      const back = await titled("Mail");
      assert.notEqual(back.id, before.id);
      const { updatedAt: _a, ...was } = before.item;
      const { updatedAt: _b, ...now } = back.item;
      assert.deepEqual(now, was);
      assert.equal(await text(driver, "#detail details.history summary"), "Password history (2)");
    });

    it("the Delete key on a list row asks too; Cancel keeps the item, Delete removes it", async () => {
      const row = () =>
        until(() => driver.executeScript("return [...document.querySelectorAll('#list .item-row')].find((r) => r.querySelector('.title').textContent === 'Wi-Fi at home') ?? null"), { what: "the note's row" });
      await driver.executeScript("arguments[0].focus()", await row());
      await keys(["sendKeys", Key.DELETE]);
      await until(() => count(driver, "dialog.ask[open]").then((n) => n === 1), { what: "the question" });
      assert.equal(await text(driver, "dialog.ask h2"), "Delete Wi-Fi at home?");
      await clickText(driver, "dialog.ask button", "Cancel");
      assert.ok(await titled("Wi-Fi at home"));
      assert.equal(await driver.executeScript("return document.activeElement?.classList.contains('item-row')"), true, "the focus goes back to the row");
      await keys(["sendKeys", Key.DELETE]);
      await clickText(driver, "dialog.ask button", "Delete");
      await until(() => titled("Wi-Fi at home").then((e) => e === undefined), { what: "the note deleted" });
      await until(() => count(driver, "#list .item-row").then((n) => n === 1), { what: "the row gone" });
    });
  });
}
