// Tags in the real program against the real server, in the light and the dark scheme: the side
// bar's "Tags" section with counts filtering the list, tags in the item view, and editing them.
// Screenshots go to test-screenshots/.
import assert from "node:assert/strict";
import { after, before, describe, it } from "node:test";
import { By } from "selenium-webdriver";
import { launch, makeHome, until } from "./harness.mjs";
import { clickText, refreshPage, send, shot, signUp, startServer, text } from "./ui-helpers.mjs";

let server;
before(async () => {
  server = await startServer();
});
after(async () => {
  await server?.stop();
});

for (const theme of ["light", "dark"]) {
  describe(`tags (${theme})`, { timeout: 600000 }, () => {
    let app;
    let driver;
    const tagSection = () =>
      driver.executeScript(`
        const title = [...document.querySelectorAll('#side .section-title')].find((t) => t.textContent === 'Tags');
        if (!title) return null;
        const out = [];
        for (let n = title.nextElementSibling; n && n.classList.contains('nav') && n.querySelector('.icon'); n = n.nextElementSibling) {
          if (n.title === 'New shared vault') break;
          out.push([n.querySelector('.label-text').textContent, n.querySelector('.count')?.textContent]);
        }
        return out;`);
    const rows = () => driver.executeScript("return [...document.querySelectorAll('#list .item-row .title')].map((t) => t.textContent)");

    before(async () => {
      const home = makeHome();
      app = await launch({ env: { ...home.env, ...(theme === "dark" ? { GTK_THEME: "Adwaita:dark" } : {}) } });
      driver = app.driver;
      await driver.manage().window().setRect({ width: 1280, height: 800 });
      await signUp(driver, server.url, { email: `tags-${theme}@example.test`, password: "correct horse battery" });
      const vault = (await send(driver, { type: "vaults" })).vaults[0].id;
      const items = [
        { type: "login", title: "Payroll", tags: ["Work", "Finance"], login: { username: "ann", password: "x", urls: [] } },
        { type: "login", title: "Wiki", tags: ["Work"], login: { username: "ann", password: "y", urls: [] } },
        { type: "note", title: "Boarding pass", tags: ["Travel, 2026"] },
        { type: "note", title: "Untagged" },
      ];
      for (const item of items) await send(driver, { type: "save-item", entry: { vault, item } });
      await refreshPage(driver);
    });
    after(async () => {
      await app?.quit();
    });

    it("lists the tags with counts, and a tag filters the list", async () => {
      await until(() => tagSection().then((t) => t?.length === 3), { what: "the Tags section" });
      assert.deepEqual(await tagSection(), [["Finance", "1"], ["Travel, 2026", "1"], ["Work", "2"]]);
      await clickText(driver, "#side .nav .label-text", "Work");
      await until(() => rows().then((r) => r.length === 2), { what: "the list of Work" });
      assert.deepEqual((await rows()).sort(), ["Payroll", "Wiki"]);
      await clickText(driver, "#list .item-row .title", "Payroll");
      await until(() => text(driver, "#detail .item-view h1").then((t) => t === "Payroll"), { what: "Payroll" });
      assert.deepEqual(await driver.executeScript("return [...document.querySelectorAll('#detail .detail-field.tags .pill')].map((p) => p.textContent)"), ["Work", "Finance"]);
      await shot(driver, `tags-${theme}`);
    });

    it("tags are edited in the editor; a tag holding a comma stays whole when the box is left alone", async () => {
      await clickText(driver, "#detail .toolbar button", "Edit");
      const box = await driver.findElement(By.css('#detail form.editor [name="tags"]'));
      assert.equal(await box.getAttribute("value"), "Work, Finance");
      await box.clear();
      await box.sendKeys("Work, Payroll , Work");
      await shot(driver, `tags-editor-${theme}`);
      await clickText(driver, "#detail form.editor button", "Save");
      await until(() => text(driver, "#detail .item-view h1").then((t) => t === "Payroll"), { what: "Payroll saved" }).catch(async (e) => {
        await shot(driver, "failed-tags-save");
        throw e;
      });
      const saved = (await send(driver, { type: "entries" })).entries.find((e) => e.item.title === "Payroll");
      assert.deepEqual(saved.item.tags, ["Work", "Payroll"]);
      await until(() => tagSection().then((t) => JSON.stringify(t) === JSON.stringify([["Payroll", "1"], ["Travel, 2026", "1"], ["Work", "2"]])), { what: "the new counts" });

      await clickText(driver, "#side .nav .label-text", "Travel, 2026");
      await clickText(driver, "#list .item-row .title", "Boarding pass");
      await until(() => text(driver, "#detail .item-view h1").then((t) => t === "Boarding pass"), { what: "the note" });
      await clickText(driver, "#detail .toolbar button", "Edit");
      const title = await driver.findElement(By.css('#detail form.editor [name="title"]'));
      await title.clear();
      await title.sendKeys("Boarding pass (June)");
      await clickText(driver, "#detail form.editor button", "Save");
      await until(() => text(driver, "#detail .item-view h1").then((t) => t === "Boarding pass (June)"), { what: "the note saved" }).catch(async (e) => {
        await shot(driver, "failed-tags-note");
        throw e;
      });
      const note = (await send(driver, { type: "entries" })).entries.find((e) => e.item.title === "Boarding pass (June)");
      assert.deepEqual(note.item.tags, ["Travel, 2026"]);
    });
  });
}
