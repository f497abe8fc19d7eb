// The extension in Chromium with a real window on an X display of the test's own: what a headless
// browser cannot do. Its accelerators get the keyboard, so the fill shortcut is pressed as a
// person presses it (an X key event), and the browser reads the computer's idle time and screen
// saver from the X server, so idle and locked are real states.
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { By, ORIGIN, VAULT_PAGE, rpc, signUpThroughAccountPage, startBrowser, startDisplay, waitFor } from "./harness.mjs";
import { startSites } from "./sites.mjs";

const SHOP = { username: "ann@shop.example", password: "shop-Pa55-secret" };

let display;
let browser;
let sites;
let driver;
let vaultTab;

async function inTab(tab, fn) {
  const here = await driver.getWindowHandle();
  await driver.switchTo().window(tab);
  try {
    return await fn();
  } finally {
    await driver.switchTo().window(here);
  }
}

const send = (message) => inTab(vaultTab, () => rpc(driver, message));
const value = (id) => driver.executeScript(`return document.getElementById(${JSON.stringify(id)})?.value ?? null`);

before(async () => {
  sites = await startSites();
  display = await startDisplay();
  browser = await startBrowser({ display });
  driver = browser.driver;
});

after(async () => {
  await browser?.close();
  await sites?.close();
  display?.close();
});

describe("the extension in a Chromium window", { concurrency: false }, () => {
  test("signs in and saves a login", async () => {
    await driver.get(VAULT_PAGE);
    vaultTab = await driver.getWindowHandle();
    await signUpThroughAccountPage(driver, browser.server.url, { name: "Ann", email: "ann@example.com", password: "correct horse battery" });
    const { vaults } = await rpc(driver, { type: "vaults" });
    const vault = vaults.find((v) => v.kind === "personal").id;
    await rpc(driver, { type: "save-item", entry: { vault, item: { type: "login", title: "Shop", login: { ...SHOP, urls: [sites.at("shop.example.test", "")] } } } });
    await driver.switchTo().newWindow("tab");
  });

  test("Alt+Shift+L fills the best login into the field the person is in", async () => {
    await driver.get(sites.at("shop.example.test", "/plain"));
    // Into the field with a real click, as a person would: a new tab leaves the keyboard in the
    // address bar, and WebDriver's clicks do not move it from there.
    const [x, y] = await driver.executeScript(`const r = document.getElementById("user").getBoundingClientRect();
      return [Math.round(screenX + r.left + 20), Math.round(screenY + outerHeight - innerHeight + r.top + r.height / 2)];`);
    display.xdotool("mousemove", String(x), String(y), "click", "1");
    await waitFor(() => driver.executeScript("return document.hasFocus() && document.activeElement.id === 'user'"), { what: "the field to have the keyboard" });
    display.xdotool("key", "--clearmodifiers", "alt+shift+l");
    await waitFor(async () => (await value("pass")) === SHOP.password, { what: "the fill" });
    assert.equal(await value("user"), SHOP.username);
    // Never submits.
    assert.match(await driver.getCurrentUrl(), /\/plain$/);
  });

  // The browser reports "idle" once the X server has had no input for the detection interval,
  // and "locked" while the screen saver is on. Only "locked" locks, and only with the setting
  // on: idling is not leaving, and the vault's own timer ("when you haven't used it for this
  // long") already covers time away.
  test("the vault locks when the screen locks, with the setting on; not when the computer is idle", async () => {
    const watch = await driver.getWindowHandle();
    // An extension page of ours that does nothing by itself, to listen as the worker does.
    await driver.get(`${ORIGIN}/extension/frame.html`);
    await driver.executeScript("window.states = []; chrome.idle.setDetectionInterval(15); chrome.idle.onStateChanged.addListener((s) => window.states.push(s));");
    const last = () => driver.executeScript("return window.states.at(-1) ?? null");
    const locked = async () => (await send({ type: "status" })).locked;

    await waitFor(async () => (await last()) === "idle", { timeout: 60000, what: "idle" });
    assert.equal(await locked(), false, "locked on idle");

    await send({ type: "update-settings", changes: { lockWhenComputerLocks: false } });
    display.xset("s", "activate");
    await waitFor(async () => (await inTab(watch, last)) === "locked", { timeout: 20000, what: "locked with the setting off" });
    // Back to active: the worker had the "locked" before this.
    display.xdotool("mousemove", "300", "300");
    await waitFor(async () => (await inTab(watch, last)) === "active", { timeout: 20000, what: "active" });
    assert.equal(await locked(), false, "locked with lockWhenComputerLocks off");

    await send({ type: "update-settings", changes: { lockWhenComputerLocks: true } });
    display.xset("s", "activate");
    await waitFor(locked, { timeout: 20000, what: "the vault to lock" });
    assert.equal(await inTab(watch, last), "locked");
  });
});
