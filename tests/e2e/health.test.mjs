// The "Password health" page in the real program against the real server, in the light and the
// dark scheme, over a small fixture vault. Screenshots go to test-screenshots/.
import assert from "node:assert/strict";
import { after, before, describe, it } from "node:test";
import { launch, makeHome, until } from "./harness.mjs";
import { clickText, count, refreshPage, send, shot, signUp, startServer, text } from "./ui-helpers.mjs";

const YEARS_AGO = (n) => new Date(Date.now() - n * 365.25 * 24 * 3600 * 1000).toISOString();
const login = (title, password, extra = {}) => ({ type: "login", title, login: { username: `${title.toLowerCase()}@example.test`, password, urls: [] }, ...extra });
const FIXTURE = [
  login("Forum", "abc123"),
  login("Mail", "Blue-Otter-Lantern-42"),
  login("Bank", "Blue-Otter-Lantern-42"),
  login("Router", "Quartz!Meadow#Harbor9", { passwordHistory: [{ password: "was", changedAt: YEARS_AGO(2) }] }),
  login("Shop", "Zephyr~Lotus=Granite8"),
  { type: "note", title: "Door code", notes: "1234" },
];

let server;
before(async () => {
  server = await startServer();
});
after(async () => {
  await server?.stop();
});

for (const theme of ["light", "dark"]) {
  describe(`password health (${theme})`, { timeout: 600000 }, () => {
    let app;
    let driver;
    const sideCount = () =>
      driver.executeScript("const n = [...document.querySelectorAll('#side .nav')].find((n) => n.textContent.startsWith('Password health')); return n ? n.querySelector('.count')?.textContent ?? null : undefined");
    const section = (id) => driver.executeScript(
      "const s = document.getElementById(arguments[0])?.closest('section'); return s ? { heading: s.querySelector('h2').textContent, titles: [...s.querySelectorAll('.health-row .title')].map((t) => t.textContent) } : null",
      id,
    );

    before(async () => {
      const home = makeHome();
      app = await launch({ env: { ...home.env, ...(theme === "dark" ? { GTK_THEME: "Adwaita:dark" } : {}) } });
      driver = app.driver;
      await driver.manage().window().setRect({ width: 1280, height: 800 });
      await signUp(driver, server.url, { email: `health-${theme}@example.test`, password: "correct horse battery" });
      const vault = (await send(driver, { type: "vaults" })).vaults[0].id;
      for (const item of FIXTURE) await send(driver, { type: "save-item", entry: { vault, item } });
      await refreshPage(driver);
    });
    after(async () => {
      await app?.quit();
    });

    it("finds exactly the weak, reused and old passwords; the side bar counts the logins", async () => {
      await until(() => sideCount().then((c) => c === "4"), { what: "the count of 4" });
      await clickText(driver, "#side .nav .label-text", "Password health");
      await until(() => text(driver, "#detail .health h1").then((t) => t === "Password health"), { what: "the page" });
      assert.deepEqual(await section("health-weak"), { heading: "Weak passwords (1)", titles: ["Forum"] });
      const reused = await section("health-reused");
      assert.equal(reused.heading, "Reused passwords (2)");
      assert.deepEqual([...reused.titles].sort(), ["Bank", "Mail"]);
      assert.deepEqual(await section("health-old"), { heading: "Old passwords (1)", titles: ["Router"] });
      await shot(driver, `health-${theme}`);
    });

    it("a row opens its item, from the keyboard too", async () => {
      await driver.executeScript("document.querySelector('#health-old').closest('section').querySelector('.health-row').focus()");
      await driver.actions().sendKeys("\uE007").perform();
      await until(() => text(driver, "#detail .item-view h1").then((t) => t === "Router"), { what: "Router opened" });
    });

    it("with nothing to look at, no count in the side bar and a calm page", async () => {
      for (const entry of (await send(driver, { type: "entries" })).entries) {
        if (["Forum", "Bank", "Router"].includes(entry.item.title)) await send(driver, { type: "delete-item", id: entry.id });
      }
      await refreshPage(driver);
      await until(() => sideCount().then((c) => c === null), { what: "no count" });
      await clickText(driver, "#side .nav .label-text", "Password health");
      await until(() => count(driver, "#detail .health").then((n) => n === 1), { what: "the page" });
      assert.equal(await count(driver, "#detail .health-section"), 0);
      assert.match(await text(driver, "#detail .health p"), /^Your passwords look healthy/);
      await shot(driver, `health-none-${theme}`);
    });
  });
}
