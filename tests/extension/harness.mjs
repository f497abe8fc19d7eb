// Debian's Chromium, driven by chromedriver, with the extension built fresh and loaded unpacked,
// against the real server on a loopback port. Every *.test host resolves to 127.0.0.1, so the
// test sites can have names of their own.
import { spawn, execFileSync } from "node:child_process";
import { mkdtempSync, rmSync, mkdirSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { Builder, By, Key, until } from "selenium-webdriver";
import chrome from "selenium-webdriver/chrome.js";
import { build } from "../../extension/build.mjs";
import { startServer } from "../server/harness.mjs";

export { By, Key, until };
export const EXTENSION_ID = "daejghhamlnbgemboeajhacicnachpem";
export const ORIGIN = `chrome-extension://${EXTENSION_ID}`;
export const VAULT_PAGE = `${ORIGIN}/web/src/vault/vault.html`;
const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "../..");
export const SHOTS = path.join(root, "test-screenshots");

// An X server of our own, for a browser with a real window: a headless one never has the
// keyboard, and never reports the computer idle or locked. `key` and `xset` act on it as a
// person's keyboard and screen saver would.
export async function startDisplay() {
  const server = spawn("Xvfb", ["-displayfd", "1", "-screen", "0", "1280x1000x24", "-nolisten", "tcp"], { stdio: ["ignore", "pipe", "inherit"] });
  const number = await new Promise((resolve, reject) => {
    server.stdout.once("data", (data) => resolve(String(data).trim()));
    server.once("exit", (code) => reject(new Error(`Xvfb exited with ${code}`)));
  });
  const env = { ...process.env, DISPLAY: `:${number}` };
  return {
    env,
    xdotool: (...args) => execFileSync("xdotool", args, { env }).toString(),
    xset: (...args) => execFileSync("xset", args, { env }).toString(),
    close: () => server.kill(),
  };
}

// `display`: a browser with a window on that display instead of a headless one.
export async function startBrowser({ display } = {}) {
  const dir = mkdtempSync(path.join(tmpdir(), "zentra-ext-"));
  const unpacked = path.join(dir, "chromium");
  build("chromium", unpacked);
  const server = await startServer({ args: ["--allow-extension", EXTENSION_ID] });
  const options = new chrome.Options()
    .setChromeBinaryPath(process.env.CHROMIUM_BIN ?? "/usr/bin/chromium")
    .addArguments(
      `--load-extension=${unpacked}`,
      `--disable-extensions-except=${unpacked}`,
      `--user-data-dir=${path.join(dir, "profile")}`,
      "--host-resolver-rules=MAP *.test 127.0.0.1",
      "--window-size=1200,900",
      "--disable-background-networking",
      "--disable-component-update",
      "--no-first-run",
      "--disable-sync",
      "--disable-quic",
      "--disable-dev-shm-usage",
    );
  if (display) options.addArguments("--ozone-platform=x11", "--window-position=0,0");
  else options.addArguments("--headless=new");
  if (process.getuid?.() === 0) options.addArguments("--no-sandbox");
  const service = new chrome.ServiceBuilder(process.env.CHROMEDRIVER_BIN ?? "/usr/bin/chromedriver");
  if (display) service.setEnvironment(display.env);
  const driver = await new Builder().forBrowser("chrome").setChromeOptions(options).setChromeService(service).build();
  return {
    driver,
    server,
    dir,
    async close() {
      await driver.quit().catch(() => {});
      await server.stop().catch(() => {});
      server.cleanup();
      rmSync(dir, { recursive: true, force: true });
    },
  };
}

// Sends a page message from the vault page open in the current tab, as its screens do.
export async function rpc(driver, message) {
  const reply = await driver.executeAsyncScript(
    "const done = arguments[arguments.length - 1]; chrome.runtime.sendMessage(arguments[0], (r) => done(r ?? null));",
    message,
  );
  if (reply?.error) throw Object.assign(new Error(reply.message ?? reply.error), { code: reply.error });
  return reply;
}

export async function screenshot(driver, name) {
  mkdirSync(SHOTS, { recursive: true });
  const file = path.join(SHOTS, `${name}.png`);
  writeFileSync(file, Buffer.from(await driver.takeScreenshot(), "base64"));
  return file;
}

export async function waitFor(fn, { timeout = 10000, what = "condition" } = {}) {
  const end = Date.now() + timeout;
  for (;;) {
    const value = await fn().catch(() => null);
    if (value) return value;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 100));
  }
}

// Signs the extension in as a new account through the account page, from the vault page open in
// the current tab, and comes back to that tab.
export async function signUpThroughAccountPage(driver, serverUrl, { name, email, password }) {
  const vaultTab = await driver.getWindowHandle();
  await rpc(driver, { type: "set-server", server: serverUrl });
  await driver.navigate().refresh();
  const create = await waitFor(async () => (await driver.findElements(By.xpath("//button[text()='Create a Zentra account']")))[0]);
  const before = await driver.getAllWindowHandles();
  await create.click();
  const account = await waitFor(async () => (await driver.getAllWindowHandles()).find((h) => !before.includes(h)), { what: "the account page" });
  await driver.switchTo().window(account);
  const address = await driver.getCurrentUrl();
  await waitFor(async () => driver.findElement(By.id("email")).isDisplayed());
  await driver.findElement(By.id("name")).sendKeys(name);
  await driver.findElement(By.id("email")).sendKeys(email);
  await driver.findElement(By.id("password")).sendKeys(password);
  await driver.findElement(By.id("confirm")).sendKeys(password);
  await driver.findElement(By.id("submit")).click();
  await waitFor(async () => (await driver.getCurrentUrl()).startsWith(`${ORIGIN}/extension/auth.html`), { timeout: 30000, what: "the return to the extension" });
  await waitFor(async () => (await driver.findElement(By.css("body")).getAttribute("data-done")) === "true", { timeout: 30000, what: "auth-callback" }).catch(async (error) => {
    error.message += `: ${await driver.findElement(By.css("body")).getText()}`;
    throw error;
  });
  const returned = await driver.getCurrentUrl();
  await driver.close();
  await driver.switchTo().window(vaultTab);
  return { address, returned };
}
