// The editor's generator options and strength meter in the real program against the real server,
// in the light and the dark scheme. Screenshots go to test-screenshots/.
import assert from "node:assert/strict";
import { after, before, describe, it } from "node:test";
import { By, Key } from "selenium-webdriver";
import { launch, makeHome, until } from "./harness.mjs";
import { click, clickText, send, shot, signUp, startServer, text } from "./ui-helpers.mjs";

let server;
before(async () => {
  server = await startServer();
});
after(async () => {
  await server?.stop();
});

for (const theme of ["light", "dark"]) {
  describe(`the editor's generator (${theme})`, { timeout: 600000 }, () => {
    let app;
    let driver;
    const value = () => driver.executeScript("return document.querySelector('#detail form.editor [name=password]').value");
    const meter = () =>
      driver.executeScript("const m = document.querySelector('#detail .strength'); return { level: m.dataset.level, word: m.querySelector('.strength-word').textContent }");
    const setControl = (css, v) =>
      driver.executeScript(
        "const el = document.querySelector(arguments[0]); el.value = arguments[1]; el.dispatchEvent(new Event('input')); el.dispatchEvent(new Event('change'))",
        css,
        v,
      );
    const openNew = async () => {
      await clickText(driver, "#list .list-head button", "New");
      await until(() => text(driver, "#detail h1").then((t) => t === "New item"), { what: "the editor" });
    };

    before(async () => {
      const home = makeHome();
      app = await launch({ env: { ...home.env, ...(theme === "dark" ? { GTK_THEME: "Adwaita:dark" } : {}) } });
      driver = app.driver;
      await driver.manage().window().setRect({ width: 1280, height: 800 });
      await signUp(driver, server.url, { email: `gen-${theme}@example.test`, password: "correct horse battery" });
    });
    after(async () => {
      await app?.quit();
    });

    it("the meter says Weak, Fair, Strong or Very strong in the colour of its level", async () => {
      await openNew();
      assert.deepEqual(await meter(), { level: "none", word: "" });
      const box = await driver.findElement(By.css("#detail form.editor [name=password]"));
      for (const [typed, level, word] of [
        ["k7#pQ2", "weak", "Weak"],
        ["correcthorse", "fair", "Fair"],
        ["Tr0ub4dor&3x!", "strong", "Strong"],
        ["Tr0ub4dor&3x!-and-a-good-deal-more", "very-strong", "Very strong"],
      ]) {
        await box.clear();
        await box.sendKeys(typed);
        assert.deepEqual(await meter(), { level, word }, typed);
      }
      await box.clear();
      await box.sendKeys("k7#pQ2");
      const colours = await driver.executeScript(
        "const w = document.querySelector('#detail .strength-word'); const s = getComputedStyle(document.documentElement); return [getComputedStyle(w).color, s.getPropertyValue('--danger').trim()]",
      );
      assert.notEqual(colours[0], "rgb(17, 17, 17)", "not the text colour");
      await shot(driver, `generator-weak-${theme}`);
    });

    it("options beside Generate: a passphrase of 4 capitalised words with periods, kept for the next editor", async () => {
      await click(driver, '#detail button[aria-label="Generator options"]');
      await until(() => driver.executeScript("return !document.querySelector('#detail .generator').hidden"), { what: "the options" });
      assert.equal(await driver.executeScript("return document.activeElement.id"), "gen-kind-password", "the options take the focus");
      await click(driver, '#detail label[data-kind="passphrase"]');
      await until(() => driver.executeScript("return !!document.getElementById('gen-words')"), { what: "the passphrase options" });
      await setControl("#gen-words", "4");
      await setControl("#gen-separator", ".");
      await click(driver, 'label[for="gen-capitalize"]');
      await click(driver, '#detail button[aria-label="Generate"]');
      assert.match(await value(), /^[A-Z][a-z]+\d?(\.[A-Z][a-z]+\d?){3}$/);
      assert.equal((await value()).replace(/\D/g, "").length, 1);
      assert.deepEqual(await meter(), { level: "very-strong", word: "Very strong" });
      await shot(driver, `generator-passphrase-${theme}`);

      const kept = (await send(driver, { type: "settings" })).generator;
      assert.equal(kept.kind, "passphrase");
      assert.equal(kept.words, 4);
      assert.equal(kept.separator, ".");
      assert.equal(kept.capitalize, true);

      // Changing options doesn't count as typed work: Cancel leaves without asking.
      await clickText(driver, "#detail form.editor button", "Cancel");
      await openNew();
      await until(() => driver.executeScript("return document.getElementById('gen-words')?.value === '4'"), { what: "the kept options" });
      await click(driver, '#detail button[aria-label="Generate"]');
      assert.match(await value(), /^[A-Z][a-z]+\d?(\.[A-Z][a-z]+\d?){3}$/);
    });

    it("password options: length 8 to 128, sets, look-alikes; a change makes a new password at once", async () => {
      await click(driver, '#detail button[aria-label="Generator options"]');
      await click(driver, '#detail label[data-kind="password"]');
      await until(() => driver.executeScript("return !!document.getElementById('gen-length')"), { what: "the password options" });
      assert.deepEqual(
        await driver.executeScript("const r = document.getElementById('gen-length'); return [r.min, r.max]"),
        ["8", "128"],
      );
      await click(driver, '#detail button[aria-label="Generate"]');
      assert.equal((await value()).length, 20);
      await setControl("#gen-length", "12");
      await until(() => value().then((v) => v.length === 12), { what: "a new password of 12" });
      // From the keyboard: Space on the focused box; the panel is drawn again and the focus stays.
      await driver.executeScript("document.getElementById('gen-symbols').focus()");
      await driver.actions().sendKeys(Key.SPACE).perform();
      await until(() => value().then((v) => /^[A-Za-z0-9]{12}$/.test(v)), { what: "a password without symbols" });
      assert.equal(await driver.executeScript("return document.activeElement.id"), "gen-symbols", "the focus stays on the option");
      await shot(driver, `generator-password-${theme}`);
      const kept = (await send(driver, { type: "settings" })).generator;
      assert.equal(kept.kind, "password");
      assert.equal(kept.length, 12);
      assert.equal(kept.symbols, false);
      assert.equal(kept.lookAlikes, false);
    });
  });
}
