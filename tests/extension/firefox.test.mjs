// The extension in Firefox ESR, driven through WebDriver BiDi against the real server and the
// loopback sites: the sign-in through the account page returns to this installation, and a login
// is filled (and refused on an http page for an https login) through our frame.
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { existsSync, mkdirSync, writeFileSync } from "node:fs";
import path from "node:path";
import { REFUSALS } from "../../extension/filling.js";
import { FF_ORIGIN, FIREFOX_BIN, FIREFOX_UUID, startFirefox } from "./bidi.mjs";
import { SHOTS, waitFor } from "./harness.mjs";
import { startSites } from "./sites.mjs";

const HOSTS = ["shop.example.test", "secure.test"];
const EMAIL = "fay@example.com";
const PASSWORD = "correct horse battery";
const SHOP = { username: "fay@shop.example", password: "shop-Ff-secret-1" };

let sites;
let ff;
let bidi;
let vaultContext;
let siteContext;

const contexts = async () => {
  const flat = [];
  const walk = (list) => {
    for (const c of list ?? []) {
      flat.push(c);
      walk(c.children);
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

async function menuContext() {
  const frame = await waitFor(async () => (await contexts()).find((c) => c.url.startsWith(`${FF_ORIGIN}/extension/frame.html#menu:`)), { what: "our frame" });
  await waitFor(async () => bidi.call(frame.context, "() => document.querySelectorAll('.row, .note').length > 0"), { what: "the frame's content" });
  return frame.context;
}

const skip = existsSync(FIREFOX_BIN) ? false : `${FIREFOX_BIN} not found`;

before(async () => {
  if (skip) return;
  sites = await startSites();
  ff = await startFirefox({ hosts: HOSTS });
  bidi = ff.bidi;
  vaultContext = (await bidi.tree())[0].context;
  siteContext = (await bidi.send("browsingContext.create", { type: "tab" })).context;
});

after(async () => {
  await ff?.close();
  await sites?.close();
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

    // Firefox may give our frame a new browsing context when its page moves to the extension's
    // process; look it up again if the one read above went away meanwhile.
    await click(menu, ".login").catch(async (error) => {
      if (!/no such frame/.test(error.message)) throw error;
      await click(await menuContext(), ".login");
    });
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
});
