// The sign-in page in a real WebKit web view (MiniBrowser under WebKitWebDriver and Xvfb): the
// address it ends at carries a code and a handoff that opens, with the app's crypto module, to
// the account vault key the password gives.
import { test } from "node:test";
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { existsSync } from "node:fs";
import { createServer } from "node:net";
import { startServer, client, crypto } from "./harness.mjs";

const MINIBROWSER = "/usr/lib/x86_64-linux-gnu/webkit2gtk-4.1/MiniBrowser";
const tools = ["/usr/bin/WebKitWebDriver", "/usr/bin/Xvfb", MINIBROWSER].every(existsSync);

async function freePort() {
  const s = createServer().listen(0, "127.0.0.1");
  await new Promise((r) => s.on("listening", r));
  const { port } = s.address();
  await new Promise((r) => s.close(r));
  return port;
}

// MiniBrowser driven by WebKitWebDriver on an X display of its own, so the processes to stop at
// the end are exactly the ones started here; `use` gets the driver and selenium's By and until.
async function withMiniBrowser(use) {
  const { Builder, By, until } = await import("selenium-webdriver");
  const port = await freePort();
  const xvfb = spawn("Xvfb", ["-displayfd", "3", "-nolisten", "tcp"], { stdio: ["ignore", "ignore", "ignore", "pipe"] });
  const display = await new Promise((resolve) => xvfb.stdio[3].once("data", (d) => resolve(`:${String(d).trim()}`)));
  const wd = spawn("WebKitWebDriver", [`--port=${port}`], { stdio: "ignore", env: { ...process.env, DISPLAY: display } });
  let driver;
  try {
    for (let i = 0; ; i++) {
      try {
        driver = await new Builder().usingServer(`http://127.0.0.1:${port}`).withCapabilities({
          browserName: "MiniBrowser",
          "webkitgtk:browserOptions": { binary: MINIBROWSER, args: ["--automation"] },
        }).build();
        break;
      } catch (e) {
        if (i > 20) throw e;
        await new Promise((r) => setTimeout(r, 250));
      }
    }
    await use(driver, By, until);
  } finally {
    await driver?.quit().catch(() => {});
    wd.kill("SIGTERM");
    xvfb.kill("SIGTERM");
  }
}

test("sign-up in a real web view ends at the app's link address with a working code and handoff", { skip: !tools && "WebKitWebDriver, MiniBrowser or Xvfb missing", timeout: 120000 }, async () => {
  const server = await startServer();
  try {
    const pkce = await crypto.pkcePair();
    const handoff = await crypto.handoffStart();
    const state = crypto.b64url(crypto.random(24));
    const query = new URLSearchParams({ challenge: pkce.challenge, state, device: "Linux", return: "app", vault_pk: handoff.vaultPk, previous: "1", prompt: "signup" });
    let address = "";
    await withMiniBrowser(async (driver, By, until) => {
      await driver.get(`${server.url}/account/link/?${query}`);
      await driver.wait(until.elementIsVisible(driver.findElement(By.id("form"))), 10000);
      await driver.findElement(By.id("name")).sendKeys("Web Person");
      await driver.findElement(By.id("email")).sendKeys("Web@Example.test");
      await driver.findElement(By.id("password")).sendKeys("long enough pass");
      await driver.findElement(By.id("confirm")).sendKeys("long enough pass");
      await driver.findElement(By.id("submit")).click();
      for (let i = 0; i < 120 && !address.startsWith("zentrapass:"); i++) {
        await new Promise((r) => setTimeout(r, 250));
        address = await driver.getCurrentUrl();
      }
    });
    const url = new URL(address);
    assert.equal(url.protocol + url.host, "zentrapass:link");
    assert.equal(url.searchParams.get("state"), state);
    const frag = crypto.parseHandoffFragment(url.hash);
    assert.equal(frag.previous, "");
    const opened = await crypto.handoffOpen(frag.vault, handoff.privateKey);
    assert.equal(opened.email, "web@example.test");
    assert.deepEqual(opened.vault, (await crypto.passwordKeys("web@example.test", "long enough pass")).vault);
    const ex = await client(server.url).post("link/exchange", { code: url.searchParams.get("code"), verifier: pkce.verifier, device: "Linux" });
    assert.equal(ex.status, 200);
    const me = (await client(server.url, ex.body.token).get("me")).body;
    assert.deepEqual([me.user.email, me.user.name], ["web@example.test", "Web Person"]);
    assert.ok(!server.lines.join("\n").includes("long enough pass"));
  } finally {
    await server.stop();
    server.cleanup();
  }
});

test("the settings page asks for an address proof and shows the server's answer", { skip: !tools && "WebKitWebDriver, MiniBrowser or Xvfb missing", timeout: 120000 }, async () => {
  const server = await startServer();
  try {
    await withMiniBrowser(async (driver, By, until) => {
      await driver.get(`${server.url}/account/settings/`);
      await driver.wait(until.elementIsVisible(driver.findElement(By.id("send-proof"))), 10000);
      await driver.findElement(By.id("send-proof")).click();
      const problem = driver.findElement(By.id("problem"));
      await driver.wait(until.elementIsVisible(problem), 5000);
      assert.match(await problem.getText(), /e-mail address and current password first/);

      // This server sends no mail: the page says so in the server's words, and nothing else changes.
      await driver.findElement(By.id("email")).sendKeys("nobody@example.test");
      await driver.findElement(By.id("password")).sendKeys("long enough pass");
      await driver.findElement(By.id("send-proof")).click();
      await driver.wait(async () => /doesn't send mail/.test(await problem.getText()), 20000);
      assert.equal(await driver.findElement(By.id("done")).isDisplayed(), false);
      assert.equal(await driver.findElement(By.id("send-proof")).isEnabled(), true);
    });
  } finally {
    await server.stop();
    server.cleanup();
  }
});
