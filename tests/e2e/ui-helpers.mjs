// Helpers of the vault window's real-app tests: the real server, signing up through the sign-in
// window, asking the page's own message channel, and screenshots.
import { execFileSync, spawn } from "node:child_process";
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { By } from "selenium-webdriver";
import { binary, until } from "./harness.mjs";

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "../..");
export const screenshots = path.join(root, "test-screenshots");
const serverBinary = process.env.ZENTRA_SERVER_BIN ?? path.join(path.dirname(binary), "../server/zentra-pass-server");

export async function startServer() {
  const dir = mkdtempSync(path.join(tmpdir(), "zentra-ui-server-"));
  const data = path.join(dir, "server.db");
  const proc = spawn(serverBinary, ["--listen", "127.0.0.1:0", "--data", data, "--no-icon-fetch"], {
    stdio: ["ignore", "pipe", "pipe"],
  });
  let log = "";
  const url = await new Promise((resolve, reject) => {
    proc.stdout.setEncoding("utf8").on("data", (chunk) => {
      log += chunk;
      const m = /listening on (http:\/\/127\.0\.0\.1:\d+)\//.exec(log);
      if (m) resolve(m[1]);
    });
    proc.stderr.setEncoding("utf8").on("data", (chunk) => (log += chunk));
    proc.on("exit", (code) => reject(new Error(`server exited (${code}): ${log}`)));
    setTimeout(() => reject(new Error("server did not start")), 10000);
  });
  const exited = new Promise((resolve) => proc.on("exit", resolve));
  return {
    url,
    admin: (...args) => execFileSync(serverBinary, ["--data", data, "admin", ...args], { encoding: "utf8" }),
    async stop() {
      proc.kill("SIGTERM");
      await exited;
      rmSync(dir, { recursive: true, force: true });
    },
  };
}

export async function shot(driver, name) {
  mkdirSync(screenshots, { recursive: true });
  // Let the view paint what the page just drew.
  await driver.executeAsyncScript("const done = arguments[0]; requestAnimationFrame(() => requestAnimationFrame(() => setTimeout(done, 300)))");
  writeFileSync(path.join(screenshots, `${name}.png`), Buffer.from(await driver.takeScreenshot(), "base64"));
}

// Sends one page message through the page's own channel and gives the reply. A window that has
// just opened may not have run its modules yet, so the channel is waited for first.
export function send(driver, message) {
  return driver.executeAsyncScript(
    `const [message, done] = arguments;
     const start = Date.now();
     (function ask() {
       if (globalThis.chrome?.runtime?.sendMessage) chrome.runtime.sendMessage(message, (reply) => done(reply ?? null));
       else if (Date.now() - start > 10000) done({ error: "no-channel", message: "the page never opened its channel" });
       else setTimeout(ask, 50);
     })();`,
    message,
  );
}

export const text = (driver, css) => driver.executeScript("return document.querySelector(arguments[0])?.textContent ?? null", css);
export const count = (driver, css) => driver.executeScript("return document.querySelectorAll(arguments[0]).length", css);
export const click = async (driver, css) => (await driver.findElement(By.css(css))).click();

// Clicks the element matching `css` whose text is `label`; on failure leaves a screenshot named
// after what it looked for.
export async function clickText(driver, css, label) {
  const find = () =>
    until(
      () =>
        driver.executeScript(
          "return [...document.querySelectorAll(arguments[0])].find((el) => el.textContent.trim() === arguments[1]) ?? null",
          css,
          label,
        ),
      { what: `${css} "${label}"` },
    );
  try {
    for (let attempt = 0; ; attempt++) {
      const found = await find();
      try {
        await driver.executeScript("arguments[0].scrollIntoView({block: 'nearest'})", found);
        await found.click();
        return;
      } catch (error) {
        if (error.name === "ElementClickInterceptedError") {
          // A toast sits over the bottom of the window for a moment; click once it has gone.
          await until(() => count(driver, ".toast").then((n) => n === 0), { what: "the toast to go" });
        } else if (!/not found|stale/i.test(`${error.name} ${error.message}`) || attempt > 5) {
          // Anything but a redraw under our feet (the list is drawn again as data arrives) is real.
          throw error;
        }
      }
    }
  } catch (error) {
    await shot(driver, `failed-${label.replace(/[^a-z0-9]+/gi, "-")}`).catch(() => {});
    throw error;
  }
}

// The sign-in screen's "Create a Zentra account" through the sign-in window, against `serverUrl`.
export async function signUp(driver, serverUrl, { email, password, name = "Test Person" }) {
  const main = await driver.getWindowHandle();
  await until(() => text(driver, "#detail h1").then((t) => t === "Sign in to Zentra Pass"), { what: "the sign-in screen" });
  await click(driver, "#detail details.server summary");
  const server = await driver.findElement(By.css("#server-address"));
  await server.clear();
  await server.sendKeys(serverUrl);
  await clickText(driver, "#detail details.server button", "Save");
  await until(() => text(driver, ".toast").then((t) => t === "Server saved"), { what: "Server saved" });
  await clickText(driver, "#detail button", "Create a Zentra account");
  const window = await until(
    async () => (await driver.getAllWindowHandles()).find((handle) => handle !== main),
    { timeout: 20000, what: "the sign-in window" },
  );
  await driver.switchTo().window(window);
  await until(() => driver.findElement(By.id("form")).then((el) => el.isDisplayed()), { timeout: 20000, what: "the account form" });
  await driver.findElement(By.id("name")).sendKeys(name);
  await driver.findElement(By.id("email")).sendKeys(email);
  await driver.findElement(By.id("password")).sendKeys(password);
  await driver.findElement(By.id("confirm")).sendKeys(password);
  await driver.findElement(By.id("submit")).click();
  await driver.switchTo().window(main);
  await until(() => count(driver, "#side .nav").then((n) => n > 0), { timeout: 30000, what: "the vault after signing up" });
}

// Organisations admit people by the administrator's word; the page learns of it at its next sync,
// which the person can ask for with "Sync now".
export async function joinOrganization(driver, server, email, org = "Acme") {
  server.admin("add-to-org", email, org);
  await clickText(driver, "#side .nav .label-text", "Sync now");
  await until(() => text(driver, ".toast").then((t) => t === "Up to date"), { what: "the sync after joining" });
}

// Redraws the page from the service, as after unlocking.
export function refreshPage(driver) {
  return driver.executeAsyncScript(
    `const done = arguments[0];
     import("/src/vault/page.js").then((page) => page.refresh()).then(() => done(true), (error) => done(String(error)));`,
  );
}
