// The desktop session and the real program: the screen savers and logind (stand-ins on private
// buses of this test, emitting the real signals) lock the vault and take back a copied password;
// copies carry the password-manager hint; starting at log-in from Settings and in the background;
// the window's class. Screenshots go to test-screenshots/.
import assert from "node:assert/strict";
import { execFileSync, spawn } from "node:child_process";
import { existsSync, mkdtempSync, readFileSync, rmSync } from "node:fs";
import { createServer } from "node:http";
import { tmpdir } from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { after, before, describe, it, test } from "node:test";
import { By } from "selenium-webdriver";
import { binary, invoke, launch, makeHome, until } from "./harness.mjs";
import { count, send, shot, signUp, startServer, text } from "./ui-helpers.mjs";

const here = path.dirname(fileURLToPath(import.meta.url));
const PASSWORD = "correct horse battery";
const SESSION_ID = "c42";

// Two private buses: one as the session bus, one given as DBUS_SYSTEM_BUS_ADDRESS for logind.
async function startBuses() {
  const dir = mkdtempSync(path.join(tmpdir(), "zentra-buses-"));
  const daemons = ["session", "system"].map((name) => {
    const socket = path.join(dir, name);
    const proc = spawn("dbus-daemon", ["--session", "--nofork", `--address=unix:path=${socket}`], { stdio: "ignore" });
    return { proc, socket, address: `unix:path=${socket}` };
  });
  await until(() => daemons.every((d) => existsSync(d.socket)), { what: "the private buses" });
  return {
    env: { DBUS_SESSION_BUS_ADDRESS: daemons[0].address, DBUS_SYSTEM_BUS_ADDRESS: daemons[1].address },
    stop() {
      for (const d of daemons) d.proc.kill();
      rmSync(dir, { recursive: true, force: true });
    },
  };
}

// The stand-in services (session-standin.py): one command a line, one answer a line.
async function startStandIn(env) {
  const proc = spawn(path.join(here, "session-standin.py"), [SESSION_ID], { env: { ...process.env, ...env }, stdio: ["pipe", "pipe", "inherit"] });
  const lines = [];
  let buffer = "";
  proc.stdout.setEncoding("utf8").on("data", (chunk) => {
    buffer += chunk;
    let at;
    while ((at = buffer.indexOf("\n")) >= 0) {
      lines.push(buffer.slice(0, at));
      buffer = buffer.slice(at + 1);
    }
  });
  await until(() => lines.includes("ready"), { what: "the stand-in services" });
  lines.length = 0;
  return {
    async emit(command) {
      proc.stdin.write(`${command}\n`);
      const line = await until(() => lines.shift(), { what: `the stand-in to emit ${command}` });
      assert.equal(line, "ok", `stand-in: ${line}`);
    },
    stop: () => proc.kill(),
  };
}

function xclip(...args) {
  try {
    return execFileSync("xclip", ["-o", "-selection", "clipboard", ...args], { encoding: "utf8", stdio: ["ignore", "pipe", "ignore"] });
  } catch {
    return "";
  }
}

const locked = (driver) => text(driver, "#detail h1").then((t) => t === "Zentra Pass is locked");

async function unlock(driver) {
  if (!(await locked(driver))) return;
  const reply = await send(driver, { type: "unlock-password", password: PASSWORD });
  assert.equal(reply.error, undefined, reply.message);
  await until(async () => !(await locked(driver)) && (await count(driver, "#side .nav")) > 0, { what: "the vault after unlocking" });
}

describe("the desktop session", { timeout: 600000 }, () => {
  let server, buses, standIn, home, app, driver;

  before(async () => {
    server = await startServer();
    buses = await startBuses();
    standIn = await startStandIn(buses.env);
    home = makeHome();
    app = await launch({ env: { ...home.env, ...buses.env, XDG_SESSION_ID: SESSION_ID } });
    driver = app.driver;
    await driver.manage().window().setRect({ width: 1280, height: 800 });
    await signUp(driver, server.url, { email: "session@example.test", password: PASSWORD });
  });

  after(async () => {
    await app?.quit();
    standIn?.stop();
    buses?.stop();
    await home?.remove();
    await server?.stop();
  });

  it("copies a secret with the password-manager hint beside the text targets", async () => {
    assert.deepEqual(await send(driver, { type: "copy", text: "hinted secret" }), {});
    const targets = xclip("-t", "TARGETS").split("\n");
    for (const target of ["x-kde-passwordManagerHint", "text/plain;charset=utf-8", "UTF8_STRING"]) {
      assert.ok(targets.includes(target), `${target} in ${targets.join(", ")}`);
    }
    assert.equal(xclip("-t", "x-kde-passwordManagerHint"), "secret");
    assert.equal(xclip(), "hinted secret");
    // The page itself reads it back as text, as it reads what other programs copied.
    assert.equal(await driver.executeAsyncScript("navigator.clipboard.readText().then(arguments[0], () => arguments[0](null))"), "hinted secret");
  });

  const signals = [
    { name: "the freedesktop screen saver turning on", command: "freedesktop" },
    { name: "GNOME's screen saver turning on", command: "gnome" },
    { name: "logind locking our session", command: "lock" },
    { name: "our session's LockedHint turning true", command: "hint" },
    { name: "the computer preparing for sleep", command: "sleep" },
  ];
  for (const { name, command } of signals) {
    it(`${name} locks the vault at once and takes back the copied password`, async () => {
      await unlock(driver);
      const secret = `password before ${command}`;
      await send(driver, { type: "copy", text: secret });
      assert.equal(xclip(), secret);
      await standIn.emit(command);
      await until(() => locked(driver), { timeout: 5000, what: "the lock screen" });
      await until(() => xclip() === "", { timeout: 5000, what: "the clipboard to be emptied" });
      await shot(driver, `session-locked-${command}`);
    });
  }

  it("ignores look-alike signals: another program on the screen saver's path, another session, the screen saver ending", async () => {
    await unlock(driver);
    await send(driver, { type: "copy", text: "still here" });
    for (const command of ["impostor", "lock c7", "hint c7", "freedesktop-off"]) await standIn.emit(command);
    await new Promise((r) => setTimeout(r, 1500));
    assert.equal(await locked(driver), false);
    assert.equal(xclip(), "still here");
  });

  it("Settings: turned off, the computer locking leaves the vault open; the log-in entry is on by default and follows its switch", async () => {
    await unlock(driver);
    await driver.executeScript("[...document.querySelectorAll('#side .nav')].find((e) => e.textContent.includes('Settings')).click()");
    await until(() => text(driver, "#detail h1").then((t) => t === "Settings"), { what: "the settings page" });
    const row = async (label) => {
      const box = await driver.findElement(By.css(`#detail .settings-page input[aria-label="${label}"]`));
      return { box, row: await box.findElement(By.xpath("ancestor::label")) };
    };
    const { box: lockBox, row: lockRow } = await row("Lock when your computer locks");
    const { box: startBox, row: startRow } = await row("Start Zentra Pass when you log in");
    assert.equal(await lockBox.isSelected(), true);
    const entry = path.join(home.env.XDG_CONFIG_HOME, "autostart", "zentra-pass.desktop");
    assert.equal(await startBox.isSelected(), true);
    assert.ok(existsSync(entry), "the first start wrote the log-in entry");
    assert.match(readFileSync(entry, "utf8"), /^Exec=.*zentra-pass --background$/m);
    await shot(driver, "session-settings");

    await lockRow.click();
    await until(() => text(driver, ".toast").then((t) => t === "Saved"), { what: "Saved" });
    assert.equal((await send(driver, { type: "settings" })).lockWhenComputerLocks, false);
    await standIn.emit("gnome");
    await new Promise((r) => setTimeout(r, 1500));
    assert.equal(await locked(driver), false, "the setting is off");
    await lockRow.click();
    await until(async () => (await send(driver, { type: "settings" })).lockWhenComputerLocks === true, { what: "the setting back on" });

    await startRow.click();
    await until(() => !existsSync(entry), { what: "the entry to be removed" });
    assert.equal(await startBox.isSelected(), false);
    await startRow.click();
    await until(() => existsSync(entry), { what: "the entry to be written again" });
    assert.equal(await startBox.isSelected(), true);
  });

  it("locking and signing out take back a copied password; the Lock button too", async () => {
    await unlock(driver);
    await send(driver, { type: "copy", text: "copied before Lock" });
    await driver.executeScript("[...document.querySelectorAll('#side .nav')].find((e) => e.textContent.includes('Lock')).click()");
    await until(() => locked(driver), { what: "the lock screen" });
    await until(() => xclip() === "", { timeout: 5000, what: "the clipboard to be emptied on lock" });

    await unlock(driver);
    await send(driver, { type: "copy", text: "copied before sign-out" });
    await send(driver, { type: "sign-out" });
    await until(() => xclip() === "", { timeout: 5000, what: "the clipboard to be emptied on sign-out" });
  });
});

// Xvfb alone has no window manager; these look at windows through X directly.
const xdotool = (...args) => {
  try {
    return execFileSync("xdotool", args, { encoding: "utf8", stdio: ["ignore", "pipe", "ignore"] }).trim();
  } catch {
    return "";
  }
};

test("started at log-in it shows no window until launched; the window's class is zentra-pass", async () => {
  const home = makeHome();
  const buses = await startBuses();
  const env = { ...process.env, ...home.env, ...buses.env };
  const resident = spawn(binary, ["--background"], { env, stdio: "ignore" });
  try {
    // It holds the single-instance name: a second start at log-in opens nothing either.
    await until(() => existsSync(path.join(home.env.XDG_DATA_HOME, "zentra.pass.desktop")), { what: "the program to start" });
    await new Promise((r) => setTimeout(r, 1500));
    assert.equal(resident.exitCode, null, "still running");
    assert.equal(xdotool("search", "--onlyvisible", "--pid", String(resident.pid)), "", "no window at start");
    const again = spawn(binary, ["--background"], { env, stdio: "ignore" });
    assert.equal(await new Promise((r) => again.once("exit", r)), 0);
    await new Promise((r) => setTimeout(r, 1000));
    assert.equal(xdotool("search", "--onlyvisible", "--pid", String(resident.pid)), "");

    // The person launches it: the running copy opens its window.
    const launchNow = spawn(binary, [], { env, stdio: "ignore" });
    assert.equal(await new Promise((r) => launchNow.once("exit", r)), 0, "the launch handed over");
    const window = await until(() => xdotool("search", "--onlyvisible", "--pid", String(resident.pid), "--name", "^Zentra Pass$"), {
      timeout: 20000,
      what: "the main window",
    });
    const wmClass = execFileSync("xprop", ["-id", window.split("\n")[0], "WM_CLASS"], { encoding: "utf8" });
    assert.equal(wmClass.trim(), 'WM_CLASS(STRING) = "zentra-pass", "zentra-pass"');
  } finally {
    resident.kill();
    await new Promise((r) => (resident.exitCode !== null ? r() : resident.once("exit", r)));
    buses.stop();
    await home.remove();
  }
});

test("closing the main window takes back a copied password, even while a sign-in window keeps the program running", async () => {
  // Closing a window as a person does (Alt+F4) needs a window manager.
  const wm = spawn("openbox", ["--sm-disable"], { stdio: "ignore" });
  const pages = createServer((req, res) => {
    res.writeHead(200, { "Content-Type": "text/html; charset=utf-8" });
    res.end("<!doctype html><title>Sign in</title><h1>Sign in</h1>");
  });
  await new Promise((r) => pages.listen(0, "127.0.0.1", r));
  const home = makeHome();
  let app;
  try {
    await new Promise((r) => setTimeout(r, 500));
    app = await launch({ env: home.env });
    const { driver } = app;
    await until(() => driver.executeScript("return document.readyState === 'complete' && typeof zentraHost === 'object'"), { what: "the page" });
    const main = await driver.getWindowHandle();
    const url = `http://127.0.0.1:${pages.address().port}/account/link/?state=kept`;
    assert.deepEqual(await invoke(driver, "link_start", { url }), { ok: true, value: null });
    await until(async () => (await driver.getAllWindowHandles()).find((h) => h !== main), { what: "the sign-in window" });
    assert.deepEqual(await send(driver, { type: "copy", text: "copied, then the window closed" }), {});
    assert.equal(xclip(), "copied, then the window closed");

    const mainWindow = xdotool("search", "--onlyvisible", "--name", "^Zentra Pass$");
    execFileSync("xdotool", ["windowactivate", "--sync", mainWindow, "key", "--clearmodifiers", "alt+F4"]);
    await until(async () => (await driver.getAllWindowHandles()).length === 1, { what: "the main window to close" });
    assert.ok(app.running(), "the sign-in window keeps the program running");
    await until(() => xclip() === "", { timeout: 5000, what: "the clipboard to be emptied" });
  } finally {
    await app?.quit();
    pages.close();
    await home.remove();
    wm.kill();
  }
});
