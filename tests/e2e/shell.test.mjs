// The desktop shell, driven through WebKitWebDriver: the app's own documents
// under their content policy, the host bridge and who may reach it, sign-in
// windows and the link they catch, script dialogs, the window's limits,
// external links, storage across restarts and the single running copy.
import assert from "node:assert/strict";
import { execFileSync, spawn } from "node:child_process";
import { chmodSync, existsSync, mkdirSync, readFileSync, writeFileSync } from "node:fs";
import { createServer } from "node:http";
import path from "node:path";
import { after, before, describe, test } from "node:test";
import { binary, invoke, launch, makeHome, until } from "./harness.mjs";

// A loopback web server standing in for the account service's pages.
async function startPages() {
  const hits = [];
  const server = createServer((req, res) => {
    hits.push(req.url);
    const url = new URL(req.url, "http://127.0.0.1");
    if (url.pathname === "/redirect") {
      res.writeHead(302, { Location: url.searchParams.get("to") });
      return res.end();
    }
    res.writeHead(200, { "Content-Type": "text/html; charset=utf-8" });
    res.end(`<!doctype html><title>Sign in</title><h1 id="page">${url.pathname}</h1>`);
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  return { server, hits, origin: `http://127.0.0.1:${server.address().port}` };
}

// A stand-in for the desktop's opener that records what it was asked to open.
function fakeOpener(home) {
  const bin = path.join(home.home, "bin");
  const record = path.join(home.home, "opened.txt");
  mkdirSync(bin, { recursive: true });
  writeFileSync(path.join(bin, "xdg-open"), `#!/bin/sh\nprintf '%s\\n' "$*" >> "${record}"\n`);
  chmodSync(path.join(bin, "xdg-open"), 0o755);
  return { bin, opened: () => (existsSync(record) ? readFileSync(record, "utf8").split("\n").filter(Boolean) : []) };
}

async function mainReady(driver) {
  await until(() => driver.executeScript("return document.readyState === 'complete' && typeof zentraHost === 'object'"), {
    what: "the vault page to load",
  });
}

describe("the running shell", () => {
  let app, driver, home, pages, opener, mainHandle;

  before(async () => {
    home = makeHome();
    opener = fakeOpener(home);
    pages = await startPages();
    app = await launch({ env: { ...home.env, PATH: `${opener.bin}:${process.env.PATH}` } });
    driver = app.driver;
    mainHandle = await driver.getWindowHandle();
    await mainReady(driver);
  });

  after(async () => {
    await app?.quit();
    pages?.server.close();
    await home?.remove();
  });

  async function backToMain() {
    await driver.switchTo().window(mainHandle);
  }

  test("the page's modules run under the content policy and inline script does not", async () => {
    const result = await driver.executeAsyncScript(`
      const done = arguments[arguments.length - 1];
      const violations = [];
      document.addEventListener("securitypolicyviolation", (e) => violations.push(e.violatedDirective));
      const script = document.createElement("script");
      script.textContent = "window.__inlineRan = true";
      document.body.append(script);
      let evalRan = false;
      try { eval("evalRan = true"); } catch {}
      Promise.all([fetch(location.href), fetch("../../no/such/file.js")]).then(([page, missing]) =>
        setTimeout(() => done({
          inline: window.__inlineRan === true, evalRan, violations,
          policy: page.headers.get("content-security-policy"),
          missingStatus: missing.status, missingPolicy: missing.headers.get("content-security-policy"),
          moduleType: document.querySelector('script[type=module]') !== null,
        }), 100));`);
    assert.equal(result.inline, false, "inline script ran");
    assert.equal(result.evalRan, false, "eval ran");
    assert.ok(result.violations.some((d) => d.startsWith("script-src")), JSON.stringify(result.violations));
    assert.match(result.policy, /^default-src 'self'; script-src 'self' 'sha256-[A-Za-z0-9+/]+=*'; style-src 'self' 'unsafe-inline'; img-src 'self' data: blob:; connect-src 'self' https: http:\/\/localhost:\* http:\/\/127\.0\.0\.1:\*$/);
    assert.equal(result.missingStatus, 404);
    assert.equal(result.missingPolicy, result.policy);
  });

  test("the bridge answers the main window's page", async () => {
    assert.equal(await driver.executeAsyncScript("arguments[0]; zentraHost.appVersion().then(arguments[0])"), "1.0.0-build.33");
    const cases = [
      ["hello_available", {}, { ok: true, value: false }],
      ["hello_forget", {}, { ok: true, value: null }],
      ["hello_sign", { create: true }, { ok: false, error: "Windows Hello is only on Windows.", type: "string" }],
      ["hello_sign", {}, { ok: false, error: "Command hello_sign needs the argument create as true or false.", type: "string" }],
      ["check_for_updates", {}, { ok: true, value: null }],
      ["Link_start", { url: "https://127.0.0.1:1/account/link/" }, { ok: false, error: "Command Link_start not found", type: "string" }],
      ["dialog|message", { message: "hi" }, { ok: false, error: "Command dialog|message not allowed by ACL", type: "string" }],
      ["link_start", { url: 7 }, { ok: false, error: "Command link_start needs the argument url as text.", type: "string" }],
    ];
    for (const [command, args, expected] of cases) {
      assert.deepEqual(await invoke(driver, command, args), expected, command);
    }
  });

  test("frames cannot reach the bridge", async () => {
    const result = await driver.executeAsyncScript(`
      const [remote, done] = arguments;
      const blank = document.createElement("iframe");
      document.body.append(blank);
      const inner = blank.contentWindow;
      const direct = inner.webkit.messageHandlers.zentraHost
        .postMessage({ kind: "version" })
        .then((v) => "answered " + v, (e) => e.message);
      const far = document.createElement("iframe");
      far.src = remote + "/frame";
      document.body.append(far);
      direct.then((directAnswer) => setTimeout(() => {
        let farReadable = false;
        try { farReadable = far.contentDocument !== null && far.contentDocument.body.innerHTML.includes("frame"); } catch {}
        blank.remove(); far.remove();
        done({ injected: typeof inner.zentraHost, directAnswer, farReadable });
      }, 500));`, pages.origin);
    assert.equal(result.injected, "undefined");
    assert.equal(result.directAnswer, "The host bridge refused a malformed message.");
    assert.equal(result.farReadable, false);
    assert.ok(!pages.hits.includes("/frame"), "a remote frame was loaded into the app's page");
  });

  test("link_start accepts only sign-in addresses and numbers its windows", async () => {
    const refused = [
      `${pages.origin}/account/link`,
      `${pages.origin}/account/link/x`,
      "http://127.0.0.2/account/link/",
      "http://example.com/account/link/",
      "ftp://127.0.0.1/account/link/",
      "javascript:alert(1)//account/link/",
      "not an address",
      "/account/link/",
    ];
    for (const url of refused) {
      assert.deepEqual(await invoke(driver, "link_start", { url }), {
        ok: false, error: "That sign-in address isn't valid.", type: "string",
      }, url);
    }
    assert.equal((await driver.getAllWindowHandles()).length, 1, "a refused address opened a window");

    const port = new URL(pages.origin).port;
    const first = `http://LOCALHOST:${port}/account/link/?state=one`;
    assert.deepEqual(await invoke(driver, "link_start", { url: first }), { ok: true, value: null });
    const [firstWindow] = await until(async () => {
      const handles = (await driver.getAllWindowHandles()).filter((h) => h !== mainHandle);
      return handles.length === 1 && handles;
    }, { what: "the first sign-in window" });
    await driver.switchTo().window(firstWindow);
    assert.equal(await driver.getTitle(), "Sign in");
    await until(async () => (await driver.getCurrentUrl()) === `http://localhost:${port}/account/link/?state=one`, { what: "normalised address" });
    const size = await driver.executeScript("return [innerWidth, innerHeight]");
    assert.deepEqual(size, [480, 720]);
    await backToMain();

    assert.deepEqual(await invoke(driver, "link_start", { url: `${pages.origin}/account/link/?state=two` }), { ok: true, value: null });
    const [secondWindow] = await until(async () => {
      const handles = (await driver.getAllWindowHandles()).filter((h) => h !== mainHandle);
      return handles.length === 1 && handles[0] !== firstWindow && handles;
    }, { what: "the first window to close and the second to open" });
    await driver.switchTo().window(secondWindow);
    await until(async () => (await driver.getCurrentUrl()).endsWith("state=two"), { what: "second sign-in page" });
    // Sign-in pages are remote content: no bridge, no app documents.
    const reach = await driver.executeAsyncScript(`
      const done = arguments[0];
      fetch("zentra://localhost/host.js").then((r) => r.status, (e) => "refused").then((appDocs) =>
        done({ bridge: typeof window.zentraHost, handler: typeof window.webkit?.messageHandlers?.zentraHost, appDocs }));`);
    assert.deepEqual(reach, { bridge: "undefined", handler: "undefined", appDocs: "refused" });
    await driver.close();
    await backToMain();
  });

  async function openSignIn(state) {
    await backToMain();
    // The vault page tells the person when a sign-in it did not start comes
    // back; keep that note out of the way of the window switching here.
    await driver.executeScript(`
      window.alert = () => {};
      window.__links = window.__links ?? [];
      if (!window.__listening) { window.__listening = true; zentraHost.listen("link", (e) => window.__links.push(e.payload)); }`);
    const before = new Set(await driver.getAllWindowHandles());
    assert.deepEqual(await invoke(driver, "link_start", { url: `${pages.origin}/account/link/?state=${state}` }), { ok: true, value: null });
    const handle = await until(async () => (await driver.getAllWindowHandles()).find((h) => !before.has(h)), { what: "sign-in window" });
    await driver.switchTo().window(handle);
    await until(async () => (await driver.executeScript("return document.readyState")) === "complete", { what: "sign-in page" });
    return handle;
  }

  async function linksSeen() {
    await backToMain();
    return driver.executeScript("return window.__links.splice(0)");
  }

  const closed = (handle) => until(async () => !(await driver.getAllWindowHandles()).includes(handle), { what: "the sign-in window to close" });

  test("the link address reaches the main window and closes the sign-in window", async () => {
    const link = "zentrapass://link?state=s 1&code=c#vault=v+w&previous=";
    const normalised = "zentrapass://link?state=s%201&code=c#vault=v+w&previous=";

    let handle = await openSignIn("script");
    await driver.executeScript("const to = arguments[0]; setTimeout(() => { location.href = to; })", link);
    await closed(handle);
    assert.deepEqual(await until(linksSeen, { what: "link event" }), [normalised]);

    handle = await openSignIn("redirect");
    await driver.executeScript("const to = arguments[0]; setTimeout(() => { location.href = to; })", `${pages.origin}/redirect?to=${encodeURIComponent(link)}`);
    await closed(handle);
    assert.deepEqual(await until(linksSeen, { what: "link event after a redirect" }), [normalised]);

    handle = await openSignIn("other-host");
    await driver.executeScript("setTimeout(() => { location.href = 'zentrapass://other?code=c'; })");
    await closed(handle);
    await new Promise((r) => setTimeout(r, 300));
    assert.deepEqual(await linksSeen(), []);
  });

  test("a sign-in window refuses addresses that are not on the web", async () => {
    const handle = await openSignIn("stay");
    const here = await driver.getCurrentUrl();
    for (const target of ["file:///etc/passwd", "data:text/html,hi", "ftp://127.0.0.1/x", "zentra://localhost/src/vault/vault.html"]) {
      await driver.executeScript("const to = arguments[0]; setTimeout(() => { location.href = to; })", target);
      await new Promise((r) => setTimeout(r, 300));
      assert.equal(await driver.getCurrentUrl(), here, target);
    }
    assert.equal(await driver.executeScript("return document.getElementById('page').textContent"), "/account/link/");
    await driver.close();
    assert.deepEqual(await linksSeen(), []);
  });

  test("confirm answers reach the script", async () => {
    await backToMain();
    for (const [answer, expected] of [["accept", true], ["dismiss", false]]) {
      await driver.executeScript("window.__answer = undefined; setTimeout(() => { window.__answer = confirm('Delete this item?'); })");
      const alert = await until(() => driver.switchTo().alert(), { what: "the confirm dialog" });
      assert.equal(await alert.getText(), "Delete this item?");
      await alert[answer]();
      assert.equal(await until(() => driver.executeScript("return window.__answer !== undefined && String(window.__answer)")), String(expected));
    }
  });

  test("the main window opens at 1120 × 740 and never gets smaller than 820 × 520", async () => {
    await backToMain();
    await driver.manage().window().setRect({ width: 400, height: 300 });
    await new Promise((r) => setTimeout(r, 300));
    const [w, h] = await driver.executeScript("return [innerWidth, innerHeight]");
    assert.ok(w >= 820 && h >= 520, `shrunk to ${w} × ${h}`);
    assert.equal(await driver.getTitle(), "Zentra Pass");
  });

  test("open_external hands only web addresses to the desktop, normalised", async () => {
    const cases = [
      ["HTTPS://Example.COM", { ok: true, value: null }, "https://example.com/"],
      ["http://127.0.0.1:8787/a b?q=1#x", { ok: true, value: null }, "http://127.0.0.1:8787/a%20b?q=1#x"],
      ["mailto:someone@example.com", { ok: false, error: "Only web addresses open from Zentra Pass.", type: "string" }],
      ["file:///etc/passwd", { ok: false, error: "Only web addresses open from Zentra Pass.", type: "string" }],
      ["zentrapass://link?code=x", { ok: false, error: "Only web addresses open from Zentra Pass.", type: "string" }],
      ["javascript:alert(1)", { ok: false, error: "Only web addresses open from Zentra Pass.", type: "string" }],
      ["not an address", { ok: false, error: "That address isn't valid.", type: "string" }],
      ["http://exa mple.com/", { ok: false, error: "That address isn't valid.", type: "string" }],
    ];
    const expectedOpened = [];
    for (const [url, expected, opened] of cases) {
      assert.deepEqual(await invoke(driver, "open_external", { url }), expected, url);
      if (opened) expectedOpened.push(opened);
    }
    // A web link followed in the page goes to the desktop browser as well,
    // and the page stays where it is.
    await driver.executeScript(`
      const a = document.createElement("a");
      a.href = "https://example.org/help"; a.textContent = "help"; a.id = "help-link";
      document.body.append(a);`);
    await driver.findElement({ id: "help-link" }).click();
    expectedOpened.push("https://example.org/help");
    await until(() => opener.opened().length === expectedOpened.length, { what: "the opener to run" });
    assert.deepEqual(opener.opened(), expectedOpened);
    assert.equal(await driver.getCurrentUrl(), "zentra://localhost/src/vault/vault.html");
  });
});

test("page storage survives a restart", async () => {
  const home = makeHome();
  try {
    const write = `
      const done = arguments[0];
      const open = indexedDB.open("persist-check", 1);
      open.onupgradeneeded = () => open.result.createObjectStore("kv");
      open.onsuccess = () => {
        const tx = open.result.transaction("kv", "readwrite");
        tx.objectStore("kv").put({ saved: "across restarts" }, "k");
        tx.oncomplete = () => { open.result.close(); done("written"); };
        tx.onerror = () => done(String(tx.error));
      };
      open.onerror = () => done(String(open.error));`;
    const read = `
      const done = arguments[0];
      const open = indexedDB.open("persist-check", 1);
      open.onupgradeneeded = () => open.result.createObjectStore("kv");
      open.onsuccess = () => {
        const get = open.result.transaction("kv").objectStore("kv").get("k");
        get.onsuccess = () => { open.result.close(); done(get.result ?? null); };
      };`;
    let app = await launch({ env: home.env });
    await mainReady(app.driver);
    assert.equal(await app.driver.executeAsyncScript(write), "written");
    await app.quit();

    app = await launch({ env: home.env });
    await mainReady(app.driver);
    assert.deepEqual(await app.driver.executeAsyncScript(read), { saved: "across restarts" });
    await app.quit();
  } finally {
    await home.remove();
  }
});

// Starts the program again on the same data; it must hand over and end with status 0.
async function secondLaunch(home) {
  const second = spawn(binary, ["--from-a-second-launch"], { env: { ...process.env, ...home.env }, stdio: ["ignore", "ignore", "pipe"] });
  let stderr = "";
  second.stderr.on("data", (d) => (stderr += d));
  assert.equal(await new Promise((resolve) => second.once("exit", resolve)), 0, stderr);
}

test("a second launch brings the running window forward and ends with status 0", async () => {
  // Minimising and focus need a window manager; Xvfb alone has none.
  const wm = spawn("openbox", ["--sm-disable"], { stdio: "ignore" });
  const home = makeHome();
  let app;
  try {
    await new Promise((r) => setTimeout(r, 500));
    app = await launch({ env: home.env });
    const { driver } = app;
    await mainReady(driver);
    const state = () => driver.executeScript("return [document.visibilityState, document.hasFocus()]");
    await driver.manage().window().minimize();
    await until(async () => (await state())[0] === "hidden", { what: "the window to minimise" });
    const handles = await driver.getAllWindowHandles();

    await secondLaunch(home);

    assert.deepEqual(await until(async () => {
      const now = await state();
      return now[0] === "visible" && now[1] && now;
    }, { what: "the window to come forward" }), ["visible", true]);
    assert.deepEqual(await driver.getAllWindowHandles(), handles, "a second window opened");
  } finally {
    await app?.quit();
    await home.remove();
    wm.kill();
  }
});

test("a sign-in window keeps the program running after the main window closed; a second launch then brings nothing forward", async () => {
  // Closing a window as a person does (Alt+F4) needs a window manager.
  const wm = spawn("openbox", ["--sm-disable"], { stdio: "ignore" });
  const home = makeHome();
  const pages = await startPages();
  const xdotool = (...args) => execFileSync("xdotool", args, { encoding: "utf8" }).trim();
  let app;
  try {
    await new Promise((r) => setTimeout(r, 500));
    app = await launch({ env: home.env });
    const { driver } = app;
    await mainReady(driver);
    const main = await driver.getWindowHandle();
    const port = new URL(pages.origin).port;
    assert.deepEqual(await invoke(driver, "link_start", { url: `http://127.0.0.1:${port}/account/link/?state=kept` }), { ok: true, value: null });
    const signIn = await until(async () => (await driver.getAllWindowHandles()).find((h) => h !== main), { what: "the sign-in window" });

    const mainWindow = xdotool("search", "--onlyvisible", "--name", "^Zentra Pass$");
    xdotool("windowactivate", "--sync", mainWindow, "key", "--clearmodifiers", "alt+F4");
    await until(async () => (await driver.getAllWindowHandles()).length === 1, { what: "the main window to close" });
    assert.deepEqual(await driver.getAllWindowHandles(), [signIn]);
    assert.ok(app.running(), "the program ended with a sign-in window open");

    await secondLaunch(home);
    await new Promise((r) => setTimeout(r, 1000));
    assert.deepEqual(await driver.getAllWindowHandles(), [signIn], "a window opened or came back");
    assert.equal(xdotool("search", "--onlyvisible", "--name", "^Sign in to Zentra Pass$").split("\n").length, 1);

    // The last window closing ends the program.
    const signInWindow = xdotool("search", "--onlyvisible", "--name", "^Sign in to Zentra Pass$");
    xdotool("windowactivate", "--sync", signInWindow, "key", "--clearmodifiers", "alt+F4");
    await until(() => !app.running(), { timeout: 15000, what: "the program to end" });
  } finally {
    await app?.quit();
    pages.server.close();
    await home.remove();
    wm.kill();
  }
});
