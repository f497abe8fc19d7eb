// Debian's Firefox ESR driven through WebDriver BiDi, which Firefox serves itself on
// --remote-debugging-port (Debian has no geckodriver). The extension is installed as a temporary
// add-on with BiDi's webExtension.install, as about:debugging would.
import { spawn } from "node:child_process";
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import WebSocket from "ws";
import { build, FIREFOX_ID } from "../../extension/build.mjs";
import { startServer } from "../server/harness.mjs";

export const FIREFOX_BIN = process.env.FIREFOX_BIN ?? "/usr/bin/firefox-esr";
// The installation's own id, fixed for the test through Firefox's preference so the server can be
// told it before the browser starts.
export const FIREFOX_UUID = "3f1c2a9e-5b7d-4e8f-9a0b-1c2d3e4f5a6b";
export const FF_ORIGIN = `moz-extension://${FIREFOX_UUID}`;

class Bidi {
  constructor(socket) {
    this.socket = socket;
    this.next = 0;
    this.waiting = new Map();
    socket.on("message", (data) => {
      const message = JSON.parse(data);
      const waiter = this.waiting.get(message.id);
      if (!waiter) return;
      this.waiting.delete(message.id);
      if (message.type === "error") waiter.reject(new Error(`${message.error}: ${message.message}`));
      else waiter.resolve(message.result);
    });
  }

  send(method, params = {}) {
    const id = ++this.next;
    return new Promise((resolve, reject) => {
      this.waiting.set(id, { resolve, reject });
      this.socket.send(JSON.stringify({ id, method, params }));
    });
  }

  // Runs `fn` (a function's source) in a browsing context with JSON arguments; gives its value.
  async call(context, fn, ...args) {
    const result = await this.send("script.callFunction", {
      functionDeclaration: fn,
      target: { context },
      arguments: args.map((value) => ({ type: "string", value: JSON.stringify(value) })),
      awaitPromise: true,
      resultOwnership: "none",
    });
    if (result.type === "exception") throw new Error(`in page: ${result.exceptionDetails.text}`);
    return fromRemote(result.result);
  }

  async tree() {
    return (await this.send("browsingContext.getTree", {})).contexts;
  }
}

function fromRemote(value) {
  if (!value) return undefined;
  switch (value.type) {
    case "undefined":
    case "null":
      return null;
    case "string":
    case "number":
    case "boolean":
      return value.value;
    case "array":
      return value.value.map(fromRemote);
    case "object":
      return Object.fromEntries(value.value.map(([k, v]) => [typeof k === "string" ? k : fromRemote(k), fromRemote(v)]));
    default:
      return value;
  }
}

async function freePort() {
  const { createServer } = await import("node:net");
  return new Promise((resolve) => {
    const s = createServer().listen(0, "127.0.0.1", () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

// `display`: a browser with a window on that display (see harness.mjs) instead of a headless one.
export async function startFirefox({ hosts, display }) {
  const dir = mkdtempSync(path.join(tmpdir(), "zentra-ff-"));
  const unpacked = path.join(dir, "firefox");
  build("firefox", unpacked);
  const server = await startServer({ args: ["--allow-extension", FIREFOX_UUID] });
  const profile = path.join(dir, "profile");
  mkdirSync(profile);
  const prefs = {
    "extensions.webextensions.uuids": JSON.stringify({ [FIREFOX_ID]: FIREFOX_UUID }),
    // The test sites' names are this computer.
    "network.dns.localDomains": hosts.join(","),
    "browser.shell.checkDefaultBrowser": false,
    "browser.startup.homepage_override.mstone": "ignore",
    "datareporting.policy.dataSubmissionEnabled": false,
    "toolkit.telemetry.reportingpolicy.firstRun": false,
    "app.update.disabledForTesting": true,
    "network.captive-portal-service.enabled": false,
    "network.connectivity-service.enabled": false,
    "browser.safebrowsing.update.enabled": false,
    "extensions.getAddons.cache.enabled": false,
    "dom.events.testing.asyncClipboard": true,
    // Errors of the extension's pages reach the test's log.
    "devtools.console.stdout.content": true,
    "devtools.console.stdout.chrome": true,
  };
  writeFileSync(path.join(profile, "user.js"), Object.entries(prefs).map(([k, v]) => `user_pref(${JSON.stringify(k)}, ${JSON.stringify(v)});`).join("\n"));
  const port = await freePort();
  const child = spawn(FIREFOX_BIN, [...(display ? [] : ["--headless"]), "--no-remote", "--profile", profile, `--remote-debugging-port=${port}`, "about:blank"], {
    stdio: ["ignore", "pipe", "pipe"],
    env: { ...(display?.env ?? process.env), MOZ_CRASHREPORTER_DISABLE: "1" },
  });
  let log = "";
  child.stderr.on("data", (d) => {
    log += d;
  });
  child.stdout.on("data", (d) => {
    log += d;
  });
  const socket = await (async () => {
    for (let i = 0; i < 150; i++) {
      if (log.includes("WebDriver BiDi listening")) break;
      await new Promise((r) => setTimeout(r, 100));
    }
    const ws = new WebSocket(`ws://127.0.0.1:${port}/session`);
    await new Promise((resolve, reject) => {
      ws.once("open", resolve);
      ws.once("error", (e) => reject(new Error(`Firefox's BiDi did not answer: ${e.message}\n${log}`)));
    });
    return ws;
  })();
  const bidi = new Bidi(socket);
  await bidi.send("session.new", { capabilities: {} });
  await bidi.send("webExtension.install", { extensionData: { type: "path", path: unpacked } });
  return {
    bidi,
    server,
    dir,
    log: () => log,
    async close() {
      await bidi.send("session.end").catch(() => {});
      socket.close();
      child.kill();
      await new Promise((r) => (child.exitCode !== null ? r() : child.once("exit", r)));
      await server.stop().catch(() => {});
      server.cleanup();
      rmSync(dir, { recursive: true, force: true });
    },
  };
}
