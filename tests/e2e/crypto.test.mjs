// The crypto module inside the program's own web view (the engine that ships,
// on the app's own origin): the reference vectors made with python3-cryptography,
// both directions of blobs, envelopes and the handoff, and the failures.
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { test } from "node:test";
import { launch, makeHome, until } from "./harness.mjs";
import { inPage } from "../fixtures/crypto/in-page.mjs";

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "../..");

test("the crypto module passes its reference checks in the program's web view", { timeout: 180000 }, async () => {
  const vectors = JSON.parse(readFileSync(path.join(root, "tests/fixtures/crypto/vectors.json"), "utf8"));
  const home = makeHome();
  const app = await launch({ env: home.env });
  try {
    const { driver } = app;
    await until(() => driver.executeScript("return document.readyState === 'complete' && typeof zentraHost === 'object'"));
    await driver.manage().setTimeouts({ script: 150000 });
    const results = await driver.executeAsyncScript(
      `(${inPage})(arguments[0], arguments[1], arguments[arguments.length - 1]);`,
      "/src/lib/crypto.js",
      vectors,
    );
    const failures = results.filter(([, outcome]) => String(outcome).startsWith("FAIL"));
    assert.deepEqual(failures, []);
    assert.ok(results.filter(([, outcome]) => outcome === "ok").length >= 20, JSON.stringify(results));
    for (const [name, outcome] of results) if (typeof outcome === "number") console.log(`${name}: ${outcome}`);
  } finally {
    await app.quit();
    await home.remove();
  }
});
