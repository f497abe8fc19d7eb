// Starts the real program under WebKitWebDriver and hands back a selenium
// driver for its main window. Each test gets its own XDG folders, so page
// storage and the single-instance name never leak between tests.
import { execFileSync, spawn } from "node:child_process";
import { randomUUID } from "node:crypto";
import { mkdtempSync, rmSync } from "node:fs";
import { createServer } from "node:net";
import { tmpdir } from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { Builder } from "selenium-webdriver";

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "../..");
export const binary = process.env.ZENTRA_PASS_BIN ?? path.join(root, "build/shell/zentra-pass");

export function freePort() {
  return new Promise((resolve, reject) => {
    const server = createServer();
    server.once("error", reject);
    server.listen(0, "127.0.0.1", () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

async function waitForDriver(port, child, deadline = Date.now() + 20000) {
  while (Date.now() < deadline) {
    if (child.exitCode !== null) throw new Error(`WebKitWebDriver ended with ${child.exitCode}`);
    try {
      const res = await fetch(`http://127.0.0.1:${port}/status`);
      if (res.ok) return;
    } catch {}
    await new Promise((r) => setTimeout(r, 100));
  }
  throw new Error("WebKitWebDriver did not start");
}

export function makeHome() {
  const home = mkdtempSync(path.join(tmpdir(), "zentra-e2e-"));
  return {
    home,
    env: {
      XDG_DATA_HOME: path.join(home, "data"),
      XDG_CACHE_HOME: path.join(home, "cache"),
      XDG_CONFIG_HOME: path.join(home, "config"),
    },
    // The program's web processes may still be writing caches as they end:
    // try for a while, then leave the temporary folder to the system.
    remove: async () => {
      for (let attempt = 0; attempt < 50; attempt++) {
        try {
          return rmSync(home, { recursive: true, force: true });
        } catch {
          await new Promise((r) => setTimeout(r, 200));
        }
      }
    },
  };
}

// Launches the app; `env` is added to the program's environment (through the
// driver, which passes its own environment on).
export async function launch({ env = {}, args = [], program = binary } = {}) {
  const port = await freePort();
  const driverProcess = spawn("WebKitWebDriver", [`--port=${port}`], {
    env: { ...process.env, ...env },
    stdio: ["ignore", process.env.ZENTRA_E2E_VERBOSE ? "inherit" : "ignore", "pipe"],
  });
  let driverLog = "";
  driverProcess.stderr.on("data", (d) => {
    driverLog += d;
    if (process.env.ZENTRA_E2E_VERBOSE) process.stderr.write(d);
  });
  await waitForDriver(port, driverProcess);
  // A tag on the command line finds this run's processes again at the end.
  const tag = `--test-instance=${randomUUID()}`;
  const capabilities = {
    browserName: "Zentra Pass",
    "webkitgtk:browserOptions": { binary: program, args: ["--automation", tag, ...args] },
  };
  let driver;
  try {
    driver = await new Builder().usingServer(`http://127.0.0.1:${port}`).withCapabilities(capabilities).build();
  } catch (error) {
    driverProcess.kill();
    throw new Error(`${error.message}\n${driverLog}`);
  }
  return {
    driver,
    // The argument that marks this run's program on its command line.
    tag,
    // What the driver and the program wrote to standard error so far.
    log: () => driverLog,
    // Whether the program of this run still has a process.
    running: () => running(tag),
    async quit() {
      // Ending the session can hang when the page left a dialog open; the
      // processes are ended below either way.
      await Promise.race([driver.quit().catch(() => {}), new Promise((r) => setTimeout(r, 10000))]);
      driverProcess.kill();
      await new Promise((r) => (driverProcess.exitCode !== null ? r() : driverProcess.once("exit", r)));
      await until(() => !running(tag), { timeout: 10000, what: "the program to end" }).catch(() => {
        try {
          execFileSync("pkill", ["-KILL", "-f", "--", tag]);
        } catch {}
      });
    },
  };
}

function running(tag) {
  try {
    execFileSync("pgrep", ["-f", "--", tag], { stdio: "ignore" });
    return true;
  } catch {
    return false;
  }
}

// Waits until `fn` gives a truthy value.
export async function until(fn, { timeout = 10000, interval = 50, what = "condition" } = {}) {
  const deadline = Date.now() + timeout;
  let last;
  while (Date.now() < deadline) {
    try {
      last = await fn();
      if (last) return last;
    } catch (error) {
      last = error;
    }
    await new Promise((r) => setTimeout(r, interval));
  }
  throw new Error(`timed out waiting for ${what} (last: ${last})`);
}

// Calls the host bridge from the page and reports {ok, value} or {ok:false, error}.
export function invoke(driver, command, args = {}) {
  return driver.executeAsyncScript(
    `const [command, args, done] = arguments;
     window.zentraHost.invoke(command, args).then(
       (value) => done({ ok: true, value }),
       (error) => done({ ok: false, error, type: typeof error }));`,
    command,
    args,
  );
}
