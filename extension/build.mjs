// Builds the extension's unpacked folders and zips, one per browser, from web/ and extension/:
//   node extension/build.mjs OUT_DIR
// The folders mirror the repository (web/…, extension/…), so every module imports the vault's
// own modules by the same relative paths in the repository, in tests and in the browser.

import { execFileSync } from "node:child_process";
import { cpSync, mkdirSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "..");
const out = path.resolve(process.argv[2] ?? path.join(root, "build/extension"));
const { version } = JSON.parse(readFileSync(path.join(root, "package.json"), "utf8"));

// The public half of the key that fixes the Chromium build's id (daejghhamlnbgemboeajhacicnachpem),
// so the account page can send the browser back to it. Only the public key is needed to load
// the folder unpacked; the store signs published builds with its own key.
export const CHROMIUM_KEY = readFileSync(path.join(root, "extension/chromium-key.pub"), "utf8").trim();
export const FIREFOX_ID = "zentra-pass@zentra.example";

// The same policy as the app's page: our own scripts only, no eval, connections to https servers
// and to a server on this computer.
const CSP =
  "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data: blob:; " +
  "connect-src 'self' https: http://localhost:* http://127.0.0.1:*; object-src 'none'; base-uri 'none'";

function manifest(browser) {
  const m = {
    manifest_version: 3,
    name: "Zentra Pass",
    version: version.replace(/-.*$/, ""),
    description: "Fills your Zentra Pass logins into sign-in forms.",
    icons: { 16: "web/icons/icon-16.png", 32: "web/icons/icon-32.png", 48: "web/icons/icon-48.png", 128: "web/icons/icon-128.png" },
    action: { default_title: "Zentra Pass", default_popup: "web/src/vault/vault.html?popup", default_icon: { 16: "web/icons/icon-16.png", 32: "web/icons/icon-32.png" } },
    permissions: ["storage", "tabs", "alarms", "idle", "clipboardWrite"],
    content_scripts: [{ matches: ["http://*/*", "https://*/*"], js: ["extension/content.js"], all_frames: true, run_at: "document_end" }],
    // Our frame is drawn inside pages, and the account page sends the browser back to our sign-in
    // page; both must be reachable from web pages. Neither holds anything until the worker,
    // which checks who asks, answers it.
    web_accessible_resources: [
      { resources: ["extension/frame.html", "extension/frame.js", "extension/dom.js", "extension/frame.css", "extension/auth.html", "web/icons/mark.svg"], matches: ["http://*/*", "https://*/*"] },
    ],
    commands: { "fill-best": { suggested_key: { default: "Alt+Shift+L" }, description: "Fill the best matching login into the field you are in" } },
    content_security_policy: { extension_pages: CSP },
  };
  if (browser === "chromium") {
    m.key = CHROMIUM_KEY;
    m.background = { service_worker: "extension/background.js", type: "module" };
    m.minimum_chrome_version = "120";
    // A hidden page of ours to copy a verification code after a fill (the worker has no clipboard).
    m.permissions.push("offscreen");
  } else {
    m.background = { scripts: ["extension/background.js"], type: "module" };
    m.browser_specific_settings = { gecko: { id: FIREFOX_ID, strict_min_version: "128.0" } };
  }
  return m;
}

const HOST_TAG = '<script type="module" src="../../host.js"></script>';
const PAGE_TAG = '<script type="module" src="../../../extension/page.js"></script>';

export function build(browser, dir) {
  rmSync(dir, { recursive: true, force: true });
  mkdirSync(dir, { recursive: true });
  cpSync(path.join(root, "web"), path.join(dir, "web"), { recursive: true });
  mkdirSync(path.join(dir, "extension"));
  for (const name of ["background.js", "session.js", "filling.js", "page.js", "content.js", "auth.html", "auth.js", "frame.html", "frame.js", "dom.js", "frame.css", "popup.css", "offscreen.html", "offscreen.js", "README.md"]) {
    cpSync(path.join(root, "extension", name), path.join(dir, "extension", name));
  }
  // The vault page loads the extension's page side instead of the desktop host.
  const pagePath = path.join(dir, "web/src/vault/vault.html");
  const html = readFileSync(pagePath, "utf8");
  if (!html.includes(HOST_TAG)) throw new Error(`${pagePath}: the host script tag changed; update extension/build.mjs`);
  writeFileSync(pagePath, html.replace(HOST_TAG, PAGE_TAG));
  writeFileSync(path.join(dir, "manifest.json"), `${JSON.stringify(manifest(browser), null, 2)}\n`);
}

if (process.argv[1] === fileURLToPath(import.meta.url)) {
  for (const browser of ["chromium", "firefox"]) {
    const dir = path.join(out, browser);
    build(browser, dir);
    const zip = path.join(out, `zentra-pass-${browser}.zip`);
    rmSync(zip, { force: true });
    execFileSync("zip", ["-q", "-r", "-X", zip, "."], { cwd: dir });
    console.log(`${dir}\n${zip}`);
  }
}
