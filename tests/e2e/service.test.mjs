// The vault service in the real program: sign in through the real sign-in window on the local
// server's account page, then quit and start again (signed in, locked) and unlock by password.
import { test } from "node:test";
import assert from "node:assert/strict";
import { By } from "selenium-webdriver";
import { launch, makeHome, until } from "./harness.mjs";
import { noServer, startServer } from "../fixtures/vault/harness.mjs";
import { send as message } from "./ui-helpers.mjs";

test("sign in through the sign-in window, then after a restart: signed in, locked, unlocked by password", { skip: noServer, timeout: 240000 }, async () => {
  const server = await startServer();
  const home = makeHome();
  const who = { name: "Real Person", email: "real@example.test", password: "a real long password" };
  let app = await launch({ env: home.env });
  try {
    const { driver } = app;
    assert.equal((await message(driver, { type: "set-server", server: server.url })).server, server.url);
    const main = await driver.getWindowHandle();
    assert.deepEqual(await message(driver, { type: "sign-up" }), {});

    const signIn = await until(async () => (await driver.getAllWindowHandles()).find((h) => h !== main), {
      timeout: 20000,
      what: "the sign-in window",
    });
    await driver.switchTo().window(signIn);
    await until(async () => (await driver.findElement(By.id("email"))).isDisplayed(), { timeout: 20000, what: "the sign-up form" });
    await driver.findElement(By.id("name")).sendKeys(who.name);
    await driver.findElement(By.id("email")).sendKeys(who.email);
    await driver.findElement(By.id("password")).sendKeys(who.password);
    await driver.findElement(By.id("confirm")).sendKeys(who.password);
    await driver.findElement(By.id("submit")).click();

    await until(async () => !(await driver.getAllWindowHandles()).includes(signIn), { timeout: 30000, what: "the sign-in window to close" });
    await driver.switchTo().window(main);
    const status = await until(async () => {
      const s = await message(driver, { type: "status" });
      return s.signedIn && !s.locked ? s : null;
    }, { timeout: 30000, what: "signed in and unlocked" });
    assert.equal(status.email, who.email);
    assert.equal(status.platform, "desktop");
    assert.deepEqual(status.hello, { available: false, on: false });
    // The keys arrive first; the first sync and the personal vault follow.
    const personal = await until(async () => {
      const { vaults } = await message(driver, { type: "vaults" });
      return vaults.find((v) => v.kind === "personal" && v.open);
    }, { timeout: 30000, what: "the personal vault" });
    assert.ok((await message(driver, { type: "save-item", entry: { vault: personal.id, item: { type: "note", title: "survives" } } })).id);
  } finally {
    await app.quit();
  }

  app = await launch({ env: home.env });
  try {
    const { driver } = app;
    const locked = await message(driver, { type: "status" });
    assert.deepEqual([locked.signedIn, locked.locked, locked.email, locked.server], [true, true, who.email, server.url]);
    assert.equal((await message(driver, { type: "entries" })).error, "locked");
    assert.equal((await message(driver, { type: "unlock-password", password: "wrong password" })).error, "wrong-password");
    const unlocked = await message(driver, { type: "unlock-password", password: who.password });
    assert.equal(unlocked.locked, false);
    const { entries } = await message(driver, { type: "entries" });
    assert.deepEqual(entries.map((e) => e.item.title), ["survives"]);
  } finally {
    await app.quit();
    await server.stop();
    home.remove();
  }
});
