// The real program updating itself as an AppImage-like install: a copy of the program
// inside a folder laid out like an AppImage runtime's mount (".mount_…" in the temporary
// directory), APPIMAGE pointing at the AppImage file, the update endpoint at a loopback
// HTTPS server serving a signed "new version". A manual check stages it, "Restart Now" in
// the native dialog replaces the file and starts the new one with the same arguments.
//
// Needs a test build of the program: configured with -DZENTRA_PACKAGE_KIND=AppImage and
// -DZENTRA_TESTING_UPDATE_KEY_OVERRIDE=ON, which lets the environment give the release
// key and the server's certificate (release builds cannot). Without one the test is
// skipped and says why.
import assert from "node:assert/strict";
import { chmodSync, copyFileSync, existsSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync, statSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { after, before, test } from "node:test";
import { findWindow, makeRelease, pressKey, startUpdateServer, startWindowManager } from "./updates-helpers.mjs";

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "../..");
const program = process.env.ZENTRA_PASS_BIN ?? path.join(root, "build/shell/zentra-pass");
const testBuild = existsSync(program) && readFileSync(program).includes("ZENTRA_TESTING_UPDATE_PUBKEY");
const skip = testBuild
  ? false
  : `${program} is not a test build (configure with -DZENTRA_PACKAGE_KIND=AppImage -DZENTRA_TESTING_UPDATE_KEY_OVERRIDE=ON)`;

const work = mkdtempSync(path.join(tmpdir(), "zentra-update-e2e-"));
const installDir = path.join(work, "install");
const appimage = path.join(installDir, "Zentra_Pass.AppImage");
const marker = path.join(work, "restarted.txt");
// The program believes APPIMAGE only when it runs from inside such a mount.
const mount = testBuild ? mkdtempSync(path.join(tmpdir(), ".mount_zentra-e2e-")) : null;
const mounted = mount && path.join(mount, "usr/bin/zentra-pass");

// The harness starts whatever ZENTRA_PASS_BIN names: here the copy inside the mount.
let harness;
if (testBuild) {
  mkdirSync(installDir);
  copyFileSync(program, appimage);
  chmodSync(appimage, 0o750);
  mkdirSync(path.dirname(mounted), { recursive: true });
  copyFileSync(program, mounted);
  chmodSync(mounted, 0o755);
  process.env.ZENTRA_PASS_BIN = mounted;
  harness = await import("./harness.mjs");
}

let app, home, server, release, wm;

before(async () => {
  if (skip) return;
  release = makeRelease(path.join(work, "release"), { version: "1.0.0-build.34", marker });
  server = await startUpdateServer(path.join(work, "server"), {
    bytes: release.bytes,
    manifest: (origin) => ({
      version: "v1.0.0-build.34",
      pub_date: "2026-01-01T00:00:00Z",
      url: `${origin}/dl/package`,
      signature: release.signature,
    }),
  });
  wm = startWindowManager();
  home = harness.makeHome();
  app = await harness.launch({
    env: {
      ...home.env,
      APPIMAGE: appimage,
      ZENTRA_UPDATES_URL: server.origin,
      ZENTRA_TESTING_UPDATE_PUBKEY: release.pubkey,
      ZENTRA_TESTING_UPDATE_CA_FILE: server.ca,
    },
  });
});

after(async () => {
  await app?.quit();
  await wm?.stop();
  await server?.close();
  await home?.remove();
  rmSync(work, { recursive: true, force: true });
  if (mount) rmSync(mount, { recursive: true, force: true });
});

test("a manual check stages the signed release; Restart Now replaces the AppImage and starts it", { skip, timeout: 60000 }, async () => {
  const { driver } = app;
  const { invoke, until } = harness;
  await until(() => driver.executeScript("return document.readyState === 'complete' && typeof zentraHost === 'object'"), {
    what: "the vault page to load",
  });

  assert.deepEqual(await invoke(driver, "check_for_updates"), { ok: true, value: null });
  const manifests = server.requests.filter((r) => r.path.startsWith("/api/updates/"));
  assert.equal(manifests.length, 1);
  assert.match(manifests[0].path, /^\/api\/updates\/zentra-pass\/linux\/[^/]+\/1\.0\.0-build\.33$/);
  assert.equal(manifests[0].query, "?build=33");
  assert.equal(server.requests.filter((r) => r.path === "/dl/package").length, 1);
  assert.ok(!existsSync(marker), "restarted before anyone answered");

  const dialog = await until(() => findWindow("Update ready"), { what: "the Update ready dialog" });
  // Return is the dialog's default button, "Restart Now".
  await until(
    () => {
      if (findWindow("Update ready")) pressKey(dialog, "Return");
      return existsSync(marker);
    },
    { timeout: 20000, interval: 250, what: "the new version to start" },
  );

  const started = readFileSync(marker, "utf8").split("\n").filter(Boolean);
  assert.equal(started[0], appimage, "the new process was not started from the AppImage");
  assert.equal(started[1], "--automation");
  assert.ok(started.some((a) => a.startsWith("--test-instance=")), `not the same arguments: ${started}`);
  assert.deepEqual(readFileSync(appimage), release.bytes);
  assert.equal(statSync(appimage).mode & 0o7777, 0o750);
  assert.deepEqual(readdirSync(installDir), ["Zentra_Pass.AppImage"], "the install left files behind");
});
