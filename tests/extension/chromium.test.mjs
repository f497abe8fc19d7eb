// The extension in real Chromium against the real server and loopback sites: signing in through
// the account page, filling the kinds of forms sites use, refusing where filling would hand a
// login to the wrong page, offering to save, and a page that tries to read the menu.
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { REFUSALS } from "../../extension/filling.js";
import { totp } from "../../web/src/lib/totp.js";
import { parseOtpauthLoose } from "../../web/src/lib/items.js";
import { By, ORIGIN, VAULT_PAGE, rpc, screenshot, signUpThroughAccountPage, startBrowser, waitFor } from "./harness.mjs";
import { startSites } from "./sites.mjs";
import { makeDevice, signIn } from "../fixtures/vault/harness.mjs";

const EMAIL = "ann@example.com";
const PASSWORD = "correct horse battery";
const SHOP = { username: "ann@shop.example", password: "shop-Pa55-secret", totp: "otpauth://totp/Shop:ann?secret=JBSWY3DPEHPK3PXP&issuer=Shop" };

let browser;
let sites;
let driver;
let vaultTab;
const ids = {};

async function inVaultTab(fn) {
  const here = await driver.getWindowHandle();
  await driver.switchTo().window(vaultTab);
  try {
    return await fn();
  } finally {
    await driver.switchTo().window(here);
  }
}

const send = (message) => inVaultTab(() => rpc(driver, message));

async function entries() {
  return (await send({ type: "entries" })).entries ?? [];
}

// Our frame, through WebDriver's view of the shadow root, which a page script does not get.
async function intoMenu() {
  const host = await waitFor(async () => (await driver.findElements(By.css("zentra-pass-frame")))[0], { what: "our frame" });
  const root = await host.getShadowRoot();
  await driver.switchTo().frame(await root.findElement(By.css("iframe")));
  await waitFor(async () => (await driver.findElements(By.css(".row, .note, #offer"))).length > 0, { what: "the frame's content" });
}

async function menuText() {
  await intoMenu();
  const text = await driver.findElement(By.id("box")).getText();
  await driver.switchTo().parentFrame();
  return text;
}

// Choosing a login closes the menu, which can take its frame away before the click is answered:
// the click landed, and the caller checks what it did.
async function chooseLogin(id) {
  await intoMenu();
  try {
    await driver.findElement(By.css(`.login[data-id="${id}"]`)).click();
  } catch (error) {
    if (!/frame detached|no such frame/i.test(error.message)) throw error;
  }
  await driver.switchTo().parentFrame();
}

const value = (id) => driver.executeScript(`return document.getElementById(${JSON.stringify(id)})?.value ?? null`);

// A click before our content script is in the page would go unseen; the page's menu, made
// ahead, shows it is there.
async function openAndClick(url, field) {
  await driver.get(url);
  await waitFor(async () => (await driver.findElements(By.css("zentra-pass-frame"))).length > 0, { what: "our content script" });
  const el = await waitFor(async () => (await driver.findElements(By.id(field)))[0], { what: `#${field}` });
  await el.click();
  return el;
}

before(async () => {
  sites = await startSites();
  browser = await startBrowser();
  driver = browser.driver;
});

after(async () => {
  await browser?.close();
  await sites?.close();
});

describe("the extension in Chromium", { concurrency: false }, () => {
  test("signs in through the account page and comes back to the extension", async () => {
    await driver.get(VAULT_PAGE);
    vaultTab = await driver.getWindowHandle();
    const { address, returned } = await signUpThroughAccountPage(driver, browser.server.url, { name: "Ann", email: EMAIL, password: PASSWORD });
    const query = new URL(address).searchParams;
    assert.deepEqual([query.get("return"), query.get("ext"), query.get("device")], ["extension", "daejghhamlnbgemboeajhacicnachpem", "Chromium"]);
    // The sealed keys do not stay in the tab's address.
    assert.equal(returned, `${ORIGIN}/extension/auth.html`);

    const status = await rpc(driver, { type: "status" });
    assert.equal(status.signedIn, true);
    assert.equal(status.locked, false);
    assert.equal(status.platform, "extension");
    const { devices } = await rpc(driver, { type: "devices" });
    assert.deepEqual(devices.map((d) => d.name), ["Chromium"]);

    const { vaults } = await rpc(driver, { type: "vaults" });
    const vault = vaults.find((v) => v.kind === "personal").id;
    const save = async (name, urls, login, extra = {}) =>
      (await rpc(driver, { type: "save-item", entry: { vault, item: { type: "login", title: name, login: { ...login, urls }, ...extra } } })).id;
    ids.shop = await save("Shop", [sites.at("shop.example.test", "")], SHOP);
    ids.other = await save("Other", [sites.at("pay.other.test", "")], { username: "other", password: "other-secret-1" });
    ids.secure = await save("Secure", ["https://secure.test"], { username: "sec", password: "secure-secret-1" });
    // The sites open in a tab of their own; this one keeps the vault page for page messages.
    await driver.switchTo().newWindow("tab");
  });

  test("the account page refuses an address naming a second extension", async () => {
    const evil = "abcdefghijklmnopabcdefghijklmnop";
    for (const ext of [`ext=${evil}&ext=daejghhamlnbgemboeajhacicnachpem`, `ext=daejghhamlnbgemboeajhacicnachpem&ext=${evil}`]) {
      await driver.get(`${browser.server.url}/account/link/?challenge=c&state=s&device=Chromium&return=extension&vault_pk=k&${ext}`);
      // Either the server refuses the page, or the page refuses the address: no form either way.
      const form = (await driver.findElements(By.id("form")))[0];
      if (form) {
        assert.equal(await form.isDisplayed(), false);
        assert.match(await driver.findElement(By.id("problem")).getText(), /incomplete/);
      }
    }
  });

  test("the settings page has the rows of a host that fills web pages", async () => {
    await inVaultTab(async () => {
      await driver.get(`${VAULT_PAGE}#settings`);
      const page = await waitFor(async () => (await driver.findElements(By.css(".settings-page")))[0], { what: "the settings page" });
      const text = await page.getText();
      for (const row of [
        "Lock when your computer locks",
        "Filling",
        "Offer logins when you click a field",
        "Find fields with the on-device model",
        "Copy the verification code after filling a login",
        "Offer to save new logins",
        "Never offer to save on",
        "None.",
        "It always locks when the browser quits.",
        "Sign out of this browser",
      ]) assert.ok(text.includes(row), `missing: ${row}`);
      assert.ok(!text.includes("Zentra Pass fills logins in Chrome"), "the desktop's note about the extension");
      assert.ok(!text.includes("Check for Updates"));
    });
  });

  test("the menu lists the site's logins in our frame, and a page script reads none of it before the choice", async () => {
    // The menu is made, with its list, as the page shows its form: before any click.
    await driver.get(sites.at("shop.example.test", "/plain"));
    await intoMenu();
    await waitFor(async () => (await driver.findElements(By.css(".login"))).length > 0, { what: "the menu made ahead" });
    await driver.switchTo().defaultContent();
    const ahead = (await driver.executeScript("return probe()")).join("\n");
    for (const secret of [SHOP.username, SHOP.password, "Shop", ids.shop]) assert.ok(!ahead.includes(secret), `the page saw ${secret} before the click`);

    await driver.findElement(By.id("user")).click();
    const text = await menuText();
    assert.match(text, /Shop/);
    assert.match(text, new RegExp(SHOP.username.replace(/\./g, "\\.")));
    assert.doesNotMatch(text, /Other|Secure/);
    const shot = await screenshot(driver, "extension-menu");
    assert.ok(shot);
    const seen = (await driver.executeScript("return probe()")).join("\n");
    for (const secret of [SHOP.username, SHOP.password, "Shop", ids.shop]) assert.ok(!seen.includes(secret), `the page saw ${secret}`);
    // A frame inside a shadow root is not one of the window's frames.
    assert.match(seen, /frames: 0/);
    assert.match(seen, /second shadow refused: NotSupportedError/);
    assert.equal(await value("pass"), "");

    await chooseLogin(ids.shop);
    await waitFor(async () => (await value("pass")) === SHOP.password, { what: "the password filled" });
    assert.equal(await value("user"), SHOP.username);
    // Filling never sends the form.
    assert.match(await driver.getCurrentUrl(), /\/plain$/);
    const after = (await driver.executeScript("return seen")).join("\n");
    assert.ok(!after.includes(SHOP.password), "the password appeared outside its field");
  });

  test("fills a form added by script, a two-step form and a same-origin frame", async () => {
    await driver.get(sites.at("shop.example.test", "/late"));
    (await waitFor(async () => (await driver.findElements(By.id("user")))[0], { what: "the late form" })).click();
    await chooseLogin(ids.shop);
    await waitFor(async () => (await value("pass")) === SHOP.password);

    await openAndClick(sites.at("shop.example.test", "/step1"), "user");
    await chooseLogin(ids.shop);
    await waitFor(async () => (await value("user")) === SHOP.username);
    await driver.findElement(By.id("go")).click();
    (await waitFor(async () => (await driver.findElements(By.id("pass")))[0], { what: "step two" })).click();
    await chooseLogin(ids.shop);
    await waitFor(async () => (await value("pass")) === SHOP.password);

    await driver.get(sites.at("shop.example.test", "/outer"));
    await driver.switchTo().frame(driver.findElement(By.id("inner")));
    (await waitFor(async () => (await driver.findElements(By.id("user")))[0])).click();
    await chooseLogin(ids.shop);
    await waitFor(async () => (await value("pass")) === SHOP.password, { what: "the framed form filled" });
    await driver.switchTo().defaultContent();
  });

  test("fills the current code into a one-time-code field", async () => {
    await openAndClick(sites.at("shop.example.test", "/code"), "code");
    await chooseLogin(ids.shop);
    const code = await waitFor(async () => (await value("code")) || null, { what: "the code" });
    const config = parseOtpauthLoose(SHOP.totp);
    const now = Date.now();
    const expected = [(await totp(config, now / 1000 - 30)).code, (await totp(config, now / 1000)).code];
    assert.ok(expected.includes(code), `${code} is not the current code`);
  });

  // What a person would paste now, read in the vault page's tab (the test sites are plain http,
  // where pages have no clipboard).
  async function clipboard() {
    return inVaultTab(async () => {
      await driver.sendDevToolsCommand("Browser.grantPermissions", { origin: ORIGIN, permissions: ["clipboardReadWrite", "clipboardSanitizedWrite"] });
      return driver.executeAsyncScript("const done = arguments[arguments.length - 1]; navigator.clipboard.readText().then(done, (e) => done(`unreadable: ${e.message}`));");
    });
  }

  async function currentCodes() {
    const config = parseOtpauthLoose(SHOP.totp);
    const now = Date.now() / 1000;
    return [(await totp(config, now - 30)).code, (await totp(config, now)).code, (await totp(config, now + 30)).code];
  }

  test("after filling a login with a verification code the code is copied, unless the setting is off", async () => {
    for (const [setting, copied] of [[true, true], [false, false]]) {
      await send({ type: "update-settings", changes: { copyTotpAfterFill: setting } });
      await openAndClick(sites.at("shop.example.test", "/plain"), "user");
      await inVaultTab(() => driver.executeScript("return navigator.clipboard.writeText('before')")).catch(() => {});
      await chooseLogin(ids.shop);
      await waitFor(async () => (await value("pass")) === SHOP.password, { what: "the password filled" });
      if (copied) {
        const text = await waitFor(async () => ((await currentCodes()).includes(await clipboard()) ? clipboard() : null), { what: "the code copied" });
        assert.match(text, /^\d{6}$/);
      } else {
        await new Promise((r) => setTimeout(r, 500));
        assert.ok(!(await currentCodes()).includes(await clipboard()), "copied with the setting off");
      }
    }
    await send({ type: "update-settings", changes: { copyTotpAfterFill: true } });
  });

  test("the menu covers neither the field nor its label: under the field, above the label only at the window's foot", async () => {
    const rect = async (el) => el.getRect();
    const apart = (a, b) => a.x + a.width <= b.x || b.x + b.width <= a.x || a.y + a.height <= b.y || b.y + b.height <= a.y;
    for (const [path, field, where] of [
      ["/plain", "user", "under"],
      ["/plain", "pass", "under"],
      ["/low", "pass", "above"],
    ]) {
      const input = await openAndClick(sites.at("shop.example.test", path), field);
      const host = await waitFor(async () => (await driver.findElements(By.css("zentra-pass-frame")))[0], { what: "our frame" });
      const frame = await (await host.getShadowRoot()).findElement(By.css("iframe"));
      // Placed again once the frame has its rows and so its height.
      await waitFor(async () => (await rect(frame)).height > 60, { what: "the menu's height" });
      const menu = await rect(frame);
      const mine = await rect(input);
      // The label's own words, not the box that wraps the field too.
      const label = await driver.executeScript(
        `const range = document.createRange(); range.selectNodeContents(document.getElementById(${JSON.stringify(field)}).labels[0].firstChild);
         const r = range.getBoundingClientRect(); return { x: r.x, y: r.y, width: r.width, height: r.height };`,
      );
      const at = `${path} #${field}: ${JSON.stringify({ menu, mine, label })}`;
      assert.ok(apart(menu, mine), `over the field, ${at}`);
      assert.ok(apart(menu, label), `over the label, ${at}`);
      if (where === "under") assert.ok(menu.y >= mine.y + mine.height, `not under the field, ${at}`);
      else assert.ok(menu.y + menu.height <= label.y, `not above the label, ${at}`);
      await screenshot(driver, `extension-menu-${where}-${field}`);
    }
  });

  // Chromium gives an extension's suggested key only when no shortcut of its own has it (it left
  // Ctrl+Shift+L unassigned). A headless browser's window never has the keyboard, so the key
  // press itself is tested with a real window (chromium-window.test.mjs).
  test("the keyboard shortcut to fill is assigned", async () => {
    const commands = await inVaultTab(async () => {
      await driver.get(`${ORIGIN}/extension/frame.html`);
      const all = await driver.executeAsyncScript("const done = arguments[arguments.length - 1]; chrome.commands.getAll().then(done);");
      await driver.get(VAULT_PAGE);
      return all;
    });
    assert.equal(commands.find((c) => c.name === "fill-best")?.shortcut, "Alt+Shift+L");
  });

  test("the popup lists the current tab's logins, fills the page and copies", async () => {
    await driver.get(sites.at("shop.example.test", "/plain"));
    const siteTab = await driver.getWindowHandle();
    const tabId = await inVaultTab(() =>
      driver.executeAsyncScript(
        "const done = arguments[arguments.length - 1]; chrome.tabs.query({}).then((tabs) => done(tabs.find((t) => t.url.endsWith('/plain')).id));",
      ),
    );
    await driver.switchTo().newWindow("tab");
    const popupTab = await driver.getWindowHandle();
    // Where the browser cannot open the popup, the vault page opens in a tab for the page's tab.
    await driver.get(`${VAULT_PAGE}?popup&tab=${tabId}`);
    const rows = await waitFor(async () => {
      const found = await driver.findElements(By.css("#tab-logins .tab-login"));
      return found.length ? found : null;
    }, { what: "the tab's logins" });
    assert.equal(rows.length, 1);
    assert.equal(await rows[0].getAttribute("data-id"), ids.shop);
    const text = await driver.findElement(By.id("tab-logins")).getText();
    assert.match(text, /On shop\.example\.test/);
    assert.doesNotMatch(text, /Other|Secure/);
    await screenshot(driver, "extension-popup");

    await rows[0].findElement(By.css(".copy-password")).click();
    await waitFor(async () => /Password copied/.test(await driver.findElement(By.id("tab-logins")).getText()), { what: "copied" });
    assert.equal(await clipboard(), SHOP.password);
    await rows[0].findElement(By.css(".fill")).click();
    await waitFor(async () => /Filled Shop/.test(await driver.findElement(By.id("tab-logins")).getText()), { what: "filled" });

    await driver.switchTo().window(siteTab);
    assert.equal(await value("user"), SHOP.username);
    assert.equal(await value("pass"), SHOP.password);
    assert.match(await driver.getCurrentUrl(), /\/plain$/);
    // The login has a verification code and the page no code field: the code is copied.
    assert.ok((await currentCodes()).includes(await clipboard()));

    // The same popup on a page whose logins are saved for https says why it lists none, and a
    // login of another site cannot be filled into this one by naming it.
    await driver.get(sites.at("secure.test", "/plain"));
    await driver.switchTo().window(popupTab);
    await driver.navigate().refresh();
    const note = await waitFor(async () => {
      const t = await driver.findElement(By.id("tab-logins")).getText();
      return t.includes(REFUSALS.insecure) ? t : null;
    }, { what: "the refusal" });
    assert.doesNotMatch(note, /Fill/);
    await assert.rejects(rpc(driver, { type: "tab-fill", tab: tabId, id: ids.secure }), { code: "refused" });
    await assert.rejects(rpc(driver, { type: "tab-copy", tab: tabId, id: ids.shop, what: "password" }), { code: "refused" });
    await driver.close();
    await driver.switchTo().window(siteTab);
    assert.equal(await value("pass"), "");
  });

  const refusals = [
    ["a frame from another site", "shop.example.test", "/outer-cross", REFUSALS.frame, true],
    ["an http page for a login saved for https", "secure.test", "/plain", REFUSALS.insecure, false],
    ["a look-alike host", "shop.examp1e.test", "/plain", REFUSALS.lookAlike("shop.examp1e.test", "example.test"), false],
  ];
  for (const [name, host, path, reason, framed] of refusals) {
    test(`refuses ${name} and says why`, async () => {
      await driver.get(sites.at(host, path));
      if (framed) await driver.switchTo().frame(driver.findElement(By.id("inner")));
      (await waitFor(async () => (await driver.findElements(By.id("user")))[0])).click();
      const text = await menuText();
      assert.ok(text.includes(reason), text);
      assert.equal(await value("pass"), "");
      await driver.switchTo().defaultContent();
    });
  }

  async function signUp(host, username, password) {
    await driver.get(sites.at(host, "/signup"));
    await driver.findElement(By.id("user")).sendKeys(username);
    await driver.findElement(By.id("pass")).sendKeys(password);
    await driver.findElement(By.id("pass2")).sendKeys(password);
    await driver.findElement(By.id("go")).click();
    await waitFor(async () => (await driver.findElements(By.id("welcome"))).length > 0, { what: "the welcome page" });
  }

  async function answerOffer(button, expected) {
    await intoMenu();
    const text = await driver.findElement(By.id("box")).getText();
    assert.match(text, expected);
    await driver.findElement(By.id(button)).click();
    await driver.switchTo().defaultContent();
  }

  test("offers to save a new login, then to update its password (history kept)", async () => {
    await signUp("shop.example.test", "bo@shop.example", "first-Pa55word");
    await intoMenu();
    await driver.switchTo().defaultContent();
    await screenshot(driver, "extension-save-prompt");
    await answerOffer("save", /Save/);
    const saved = await waitFor(async () => (await entries()).find((e) => e.item.login?.username === "bo@shop.example"), { what: "the saved login" });
    assert.equal(saved.item.login.password, "first-Pa55word");

    await signUp("shop.example.test", "bo@shop.example", "second-Pa55word");
    await answerOffer("save", /Update password/);
    const updated = await waitFor(async () => {
      const e = (await entries()).find((x) => x.id === saved.id);
      return e?.item.login.password === "second-Pa55word" ? e : null;
    }, { what: "the updated password" });
    assert.equal(updated.item.passwordHistory?.[0]?.password, "first-Pa55word");

    // The desktop app's vault service, signed in to the same account on the same server, finds
    // the login as the browser saved it.
    const desktop = await makeDevice(browser.server.url);
    await signIn(desktop, browser.server.url, { email: EMAIL, password: PASSWORD });
    const there = (await desktop.vault.entries()).find((e) => e.id === saved.id);
    assert.equal(there?.item.login.username, "bo@shop.example");
    assert.equal(there.item.login.password, "second-Pa55word");
    assert.equal(there.item.passwordHistory?.[0]?.password, "first-Pa55word");
    assert.ok(there.item.login.urls.some((u) => u.startsWith("http://shop.example.test:")), there.item.login.urls.join());
  });

  test("never offers again on a site the person said never for", async () => {
    const site = sites.at("forum.example.test", "");
    await signUp("forum.example.test", "cy@forum.example", "forum-Pa55word");
    await answerOffer("never", /Save/);
    await waitFor(async () => (await send({ type: "settings" })).neverSave.includes(site), { what: "neverSave" });
    await signUp("forum.example.test", "dee@forum.example", "forum-Pa55word2");
    await new Promise((r) => setTimeout(r, 1500));
    assert.equal(await driver.executeScript("return frames.length"), 0);
    assert.equal((await entries()).some((e) => e.item.login?.username?.endsWith("@forum.example")), false);
  });

  test("a locked vault shows Unlock Zentra Pass, which opens the vault page", async () => {
    // The page's menu is made ahead, with its logins, while the vault is open; locking must
    // take them out of it before the click shows it.
    await driver.get(sites.at("shop.example.test", "/plain"));
    await intoMenu();
    await waitFor(async () => (await driver.findElements(By.css(".login"))).length > 0, { what: "the menu made ahead" });
    await driver.switchTo().defaultContent();
    await send({ type: "lock" });
    await driver.findElement(By.id("user")).click();
    const here = await driver.getWindowHandle();
    await intoMenu();
    const unlock = await waitFor(async () => (await driver.findElements(By.id("unlock")))[0], { what: "Unlock Zentra Pass" });
    assert.equal((await driver.findElements(By.css(".login"))).length, 0, "the logins stayed in the menu of a locked vault");
    assert.equal(await unlock.getText(), "Unlock Zentra Pass");
    const before = await driver.getAllWindowHandles();
    await unlock.click();
    await driver.switchTo().defaultContent();
    const opened = await waitFor(async () => (await driver.getAllWindowHandles()).find((h) => !before.includes(h)), { what: "the vault page" });
    await driver.switchTo().window(opened);
    assert.ok((await driver.getCurrentUrl()).startsWith(VAULT_PAGE));
    await driver.close();
    await driver.switchTo().window(here);
    assert.equal(await value("pass"), "");
  });
});
