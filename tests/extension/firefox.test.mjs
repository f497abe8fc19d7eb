// The extension in Firefox ESR, driven through WebDriver BiDi against the real server and the
// loopback sites: the sign-in through the account page returns to this installation; logins are
// filled through our frame into the kinds of forms sites use, refused where filling would hand them
// to the wrong page, and a new password is offered for saving.
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { existsSync, mkdirSync, writeFileSync } from "node:fs";
import path from "node:path";
import { REFUSALS } from "../../extension/filling.js";
import { FF_ORIGIN, FIREFOX_BIN, FIREFOX_UUID, startFirefox } from "./bidi.mjs";
import { SHOTS, startDisplay, waitFor } from "./harness.mjs";
import { startSites } from "./sites.mjs";

const HOSTS = ["shop.example.test", "secure.test", "pay.other.test", "shop.examp1e.test"];
const EMAIL = "fay@example.com";
const PASSWORD = "correct horse battery";
const SHOP = { username: "fay@shop.example", password: "shop-Ff-secret-1" };

let sites;
let display;
let ff;
let bidi;
let vaultContext;
let siteContext;

const contexts = async () => {
  const flat = [];
  const walk = (list, parent = null) => {
    for (const c of list ?? []) {
      flat.push({ ...c, parent: c.parent ?? parent });
      walk(c.children, c.context);
    }
  };
  walk(await bidi.tree());
  return flat;
};

async function go(context, url) {
  await bidi.send("browsingContext.navigate", { context, url, wait: "complete" });
}

// Our pages cannot be opened by the automation itself; a web page may link to the ones the
// extension lets pages show, and those may go on to the others.
async function openOurPage(context, page) {
  await go(context, sites.at("shop.example.test", "/welcome"));
  await bidi.call(context, "(u) => { location.href = JSON.parse(u); }", `${FF_ORIGIN}/extension/frame.html`);
  await waitFor(async () => (await bidi.call(context, "() => location.protocol")) === "moz-extension:", { what: "our page" });
  await bidi.call(context, "(u) => { location.href = JSON.parse(u); }", `${FF_ORIGIN}${page}`);
  await waitFor(async () => (await bidi.call(context, "() => location.pathname + ' ' + document.readyState")) === `${page.split("?")[0]} complete`, { what: page });
}

async function send(message) {
  const reply = await bidi.call(vaultContext, "async (m) => browser.runtime.sendMessage(JSON.parse(m))", message);
  if (reply?.error) throw Object.assign(new Error(reply.message ?? reply.error), { code: reply.error });
  return reply;
}

// A real click: the pointer moved onto the element and pressed, as a person does.
async function click(context, selector) {
  const found = await waitFor(async () => {
    const r = await bidi.send("script.evaluate", { expression: `document.querySelector(${JSON.stringify(selector)})`, target: { context }, awaitPromise: false, resultOwnership: "root" });
    return r.result?.type === "node" ? r.result : null;
  }, { what: selector });
  await bidi.send("input.performActions", {
    context,
    actions: [{ type: "pointer", id: "mouse", actions: [{ type: "pointerMove", x: 0, y: 0, origin: { type: "element", element: { sharedId: found.sharedId } } }, { type: "pointerDown", button: 0 }, { type: "pointerUp", button: 0 }] }],
  });
  await bidi.send("input.releaseActions", { context });
}

// Typing ends with Escape, which closes our menu, as a person would before clicking the next field
// the menu covers.
async function type(context, selector, text) {
  await click(context, selector);
  const keys = [...text, "\uE00C"].flatMap((value) => [{ type: "keyDown", value }, { type: "keyUp", value }]);
  await bidi.send("input.performActions", { context, actions: [{ type: "key", id: "keyboard", actions: keys }] });
}

const value = (context, id) => bidi.call(context, "(id) => document.getElementById(JSON.parse(id))?.value ?? null", id);

async function menuContext(mode = "menu") {
  const frame = await waitFor(async () => (await contexts()).find((c) => c.url.startsWith(`${FF_ORIGIN}/extension/frame.html#${mode}:`)), { what: "our frame" }).catch(async (error) => {
    error.message += ` among ${(await contexts()).map((c) => c.url).join(", ")}`;
    throw error;
  });
  await waitFor(async () => bidi.call(frame.context, "() => document.querySelectorAll('.row, .note').length > 0"), { what: "the frame's content" });
  return frame.context;
}

// Firefox may give our frame a new browsing context when its page moves to the extension's
// process; then the click goes to the new one. The frame may also be gone because the click
// landed (choosing a login closes the menu): the caller checks what the click did.
async function clickInFrame(selector, mode = "menu") {
  await click(await menuContext(mode), selector).catch(async (error) => {
    if (!/no such frame/.test(error.message)) throw error;
    const again = (await contexts()).find((c) => c.url.startsWith(`${FF_ORIGIN}/extension/frame.html#${mode}:`));
    if (again) await click(again.context, selector);
  });
}

const urlOf = async (context) => (await contexts()).find((c) => c.context === context)?.url ?? "";

// The browsing context of the page's (only) iframe.
const innerFrame = () => waitFor(async () => (await contexts()).find((c) => c.parent === siteContext && c.url.startsWith("http"))?.context, { what: "the inner frame" });

const skip = existsSync(FIREFOX_BIN) ? false : `${FIREFOX_BIN} not found`;

before(async () => {
  if (skip) return;
  sites = await startSites();
  // A window on an X display of the test's own: Firefox reads the computer's idle time from the
  // X server, which a headless browser never sees.
  display = await startDisplay();
  ff = await startFirefox({ hosts: HOSTS, display });
  bidi = ff.bidi;
  vaultContext = (await bidi.tree())[0].context;
  siteContext = (await bidi.send("browsingContext.create", { type: "tab" })).context;
});

after(async () => {
  await ff?.close();
  await sites?.close();
  display?.close();
});

describe("the extension in Firefox", { concurrency: false, skip }, () => {
  test("signs in through the account page and comes back to this installation", async () => {
    await openOurPage(vaultContext, "/web/src/vault/vault.html");
    await send({ type: "set-server", server: ff.server.url });
    await openOurPage(vaultContext, "/web/src/vault/vault.html");
    const button = await waitFor(async () => bidi.call(vaultContext, "() => [...document.querySelectorAll('button')].some((b) => b.textContent === 'Create a Zentra account')"), { what: "the sign-in screen" });
    assert.ok(button);
    const before = (await contexts()).map((c) => c.context);
    await bidi.call(vaultContext, "() => [...document.querySelectorAll('button')].find((b) => b.textContent === 'Create a Zentra account').click()");
    const account = await waitFor(async () => (await contexts()).find((c) => !before.includes(c.context) && c.url.startsWith(ff.server.url)), { what: "the account page" });
    const query = new URL(account.url).searchParams;
    assert.deepEqual([query.get("return"), query.get("ext"), query.get("device")], ["extension", FIREFOX_UUID, "Firefox"]);
    await waitFor(async () => bidi.call(account.context, "() => document.readyState === 'complete' && !!document.getElementById('email')?.offsetParent"), { what: "the form" });
    await type(account.context, "#name", "Fay");
    await type(account.context, "#email", EMAIL);
    await type(account.context, "#password", PASSWORD);
    await type(account.context, "#confirm", PASSWORD);
    await click(account.context, "#submit");
    await waitFor(async () => {
      const here = (await contexts()).find((c) => c.context === account.context);
      return here?.url.startsWith(`${FF_ORIGIN}/extension/auth.html`) && (await bidi.call(account.context, "() => document.body.dataset.done")) === "true";
    }, { timeout: 30000, what: "the return to the extension" }).catch(async (error) => {
      const here = (await contexts()).find((c) => c.context === account.context);
      error.message += `: at ${here?.url}: ${await bidi.call(account.context, "() => document.body.innerText").catch((e) => String(e))}`;
      throw error;
    });
    await bidi.send("browsingContext.close", { context: account.context });

    const status = await send({ type: "status" });
    assert.equal(status.signedIn, true);
    assert.equal(status.locked, false);
    assert.deepEqual((await send({ type: "devices" })).devices.map((d) => d.name), ["Firefox"]);
    const { vaults } = await send({ type: "vaults" });
    const vault = vaults.find((v) => v.kind === "personal").id;
    for (const [title, urls, login] of [["Shop", [sites.at("shop.example.test", "")], SHOP], ["Secure", ["https://secure.test"], { username: "sec", password: "secure-secret-1" }]]) {
      await send({ type: "save-item", entry: { vault, item: { type: "login", title, login: { ...login, urls } } } });
    }
  });

  test("fills a plain form through our frame, chosen with a real click", async () => {
    await go(siteContext, sites.at("shop.example.test", "/plain"));
    await click(siteContext, "#user");
    const menu = await menuContext();
    const text = await bidi.call(menu, "() => document.getElementById('box').innerText");
    assert.match(text, /Shop/);
    assert.doesNotMatch(text, /Secure/);
    const shot = await bidi.send("browsingContext.captureScreenshot", { context: siteContext });
    mkdirSync(SHOTS, { recursive: true });
    writeFileSync(path.join(SHOTS, "extension-firefox-menu.png"), Buffer.from(shot.data, "base64"));
    // Nothing of the login is in the page before the choice.
    const seen = (await bidi.call(siteContext, "() => probe()")).join("\n");
    for (const secret of [SHOP.username, SHOP.password]) assert.ok(!seen.includes(secret), `the page saw ${secret}`);

    await clickInFrame(".login");
    await waitFor(async () => (await value(siteContext, "pass")) === SHOP.password, { what: "the password filled" });
    assert.equal(await value(siteContext, "user"), SHOP.username);
    assert.match((await contexts()).find((c) => c.context === siteContext).url, /\/plain$/);
  });

  test("refuses an http page for a login saved for https and says why", async () => {
    await go(siteContext, sites.at("secure.test", "/plain"));
    await click(siteContext, "#user");
    const menu = await menuContext();
    assert.ok((await bidi.call(menu, "() => document.getElementById('box').innerText")).includes(REFUSALS.insecure));
    assert.equal(await value(siteContext, "pass"), "");
  });

  test("fills a form added by script, a two-step form and a same-origin frame", async () => {
    await go(siteContext, sites.at("shop.example.test", "/late"));
    await click(siteContext, "#user");
    await clickInFrame(".login");
    await waitFor(async () => (await value(siteContext, "pass")) === SHOP.password, { what: "the form added by script filled" });

    await go(siteContext, sites.at("shop.example.test", "/step1"));
    await click(siteContext, "#user");
    await clickInFrame(".login");
    await waitFor(async () => (await value(siteContext, "user")) === SHOP.username, { what: "step one filled" });
    await click(siteContext, "#go");
    // The form sent the tab on by itself: wait for our content script there (it makes the page's
    // menu ahead) before clicking, as a person's click comes long after.
    await waitFor(async () => (await urlOf(siteContext)).endsWith("/step2") && bidi.call(siteContext, "() => !!document.querySelector('zentra-pass-frame')"), { what: "step two" });
    await click(siteContext, "#pass");
    await clickInFrame(".login");
    await waitFor(async () => (await value(siteContext, "pass")) === SHOP.password, { what: "step two filled" });

    await go(siteContext, sites.at("shop.example.test", "/outer"));
    const inner = await innerFrame();
    await click(inner, "#user");
    await clickInFrame(".login");
    await waitFor(async () => (await value(inner, "pass")) === SHOP.password, { what: "the framed form filled" });
  });

  for (const [name, host, path, reason, framed] of [
    ["a frame from another site", "shop.example.test", "/outer-cross", REFUSALS.frame, true],
    ["a look-alike host", "shop.examp1e.test", "/plain", REFUSALS.lookAlike("shop.examp1e.test", "example.test"), false],
  ]) {
    test(`refuses ${name} and says why`, async () => {
      await go(siteContext, sites.at(host, path));
      const where = framed ? await innerFrame() : siteContext;
      await click(where, "#user");
      const menu = await menuContext();
      const text = await bidi.call(menu, "() => document.getElementById('box').innerText");
      assert.ok(text.includes(reason), text);
      assert.equal(await bidi.call(menu, "() => document.querySelectorAll('.login').length"), 0);
      assert.equal(await value(where, "pass"), "");
    });
  }

  test("offers to save a new login, then to update its password (history kept)", async () => {
    const signUp = async (username, password) => {
      await go(siteContext, sites.at("shop.example.test", "/signup"));
      await type(siteContext, "#user", username);
      await type(siteContext, "#pass", password);
      await type(siteContext, "#pass2", password);
      await click(siteContext, "#go");
      await waitFor(async () => (await urlOf(siteContext)).endsWith("/welcome"), { what: "the welcome page" });
    };
    const answer = async (expected) => {
      const offer = await menuContext("save");
      assert.match(await bidi.call(offer, "() => document.getElementById('box').innerText"), expected);
      return offer;
    };
    const find = async (test) => (await send({ type: "entries" })).entries.find(test);

    await signUp("gil@shop.example", "first-Ff-Pa55word");
    await answer(/Save the login for gil@shop\.example/);
    const shot = await bidi.send("browsingContext.captureScreenshot", { context: siteContext });
    writeFileSync(path.join(SHOTS, "extension-firefox-save-prompt.png"), Buffer.from(shot.data, "base64"));
    await clickInFrame("#save", "save");
    const saved = await waitFor(() => find((e) => e.item.login?.username === "gil@shop.example"), { what: "the saved login" });
    assert.equal(saved.item.login.password, "first-Ff-Pa55word");

    await signUp("gil@shop.example", "second-Ff-Pa55word");
    await answer(/Update the password for gil@shop\.example/);
    await clickInFrame("#save", "save");
    const updated = await waitFor(() => find((e) => e.id === saved.id && e.item.login.password === "second-Ff-Pa55word"), { what: "the updated password" });
    assert.equal(updated.item.passwordHistory?.[0]?.password, "first-Ff-Pa55word");
  });

  // Firefox reports "idle" once the computer has had no keyboard or mouse for the detection
  // interval, and never "locked"; so with the setting on, idle is what locks there (after five
  // minutes; the test shortens the interval as any of our pages may).
  test("with the setting on, the vault locks once the computer is left idle, as Firefox cannot see it locked", async () => {
    // The settings row says what it does in Firefox.
    await bidi.call(vaultContext, "() => { location.hash = '#settings'; }");
    const rows = await waitFor(() => bidi.call(vaultContext, "() => document.querySelector('.settings-page')?.innerText ?? null"), { what: "the settings page" });
    assert.match(rows, /Lock when your computer is left alone/);
    assert.match(rows, /Firefox can't tell when your computer locks/);
    const shot = await bidi.send("browsingContext.captureScreenshot", { context: vaultContext });
    writeFileSync(path.join(SHOTS, "extension-firefox-settings.png"), Buffer.from(shot.data, "base64"));

    const last = () => bidi.call(vaultContext, "() => window.states.at(-1) ?? null");
    const locked = async () => (await send({ type: "status" })).locked;
    // The setting off first: the X server has had no real input since the browser started, so
    // the shorter interval finds the computer idle at once.
    await send({ type: "update-settings", changes: { lockWhenComputerLocks: false } });
    assert.equal(await locked(), false);
    await bidi.call(vaultContext, "() => { window.states = []; browser.idle.setDetectionInterval(15); browser.idle.onStateChanged.addListener((s) => window.states.push(s)); }");
    await waitFor(async () => (await last()) === "idle", { timeout: 60000, what: "idle" });
    assert.equal(await locked(), false, "locked with lockWhenComputerLocks off");

    display.xdotool("mousemove", "300", "300");
    await waitFor(async () => (await last()) === "active", { timeout: 20000, what: "active" });
    await send({ type: "update-settings", changes: { lockWhenComputerLocks: true } });
    await waitFor(locked, { timeout: 60000, what: "the vault to lock" });
    assert.equal(await last(), "idle");
  });
});
