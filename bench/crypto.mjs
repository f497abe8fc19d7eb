// The page's crypto in Node and in the program's own web view (WebKitGTK),
// beside the native limit: the same work in C with OpenSSL (bench/crypto-native.c;
// its opening is decryption only, with no JSON parsing). Run under Xvfb and a session bus:
//
//   xvfb-run -a -s "-screen 0 1600x1000x24" dbus-run-session -- node bench/crypto.mjs
import { execFileSync } from "node:child_process";
import { mkdtempSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { launch, makeHome, until } from "../tests/e2e/harness.mjs";

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "..");
const vectors = JSON.parse(readFileSync(path.join(root, "tests/fixtures/crypto/vectors.json"), "utf8"));

// Runs in Node and, sent as text, in the page: it must use only its arguments.
async function measure(c, v) {
  const ms = async (fn) => {
    const t = performance.now();
    await fn();
    return performance.now() - t;
  };
  const median = async (runs, fn) => {
    const xs = [];
    for (let i = 0; i < runs; i++) xs.push(await ms(fn));
    xs.sort((a, b) => a - b);
    return xs[Math.floor(runs / 2)];
  };
  const out = {};
  out.passwordKeys = await median(3, () => c.passwordKeys("someone@example.com", "correct horse battery staple"));
  out.deriveIdentity = await median(3, () => c.deriveIdentity(c.random(32)));
  const key = c.random(32);
  const item = { v: 1, type: "login", title: "Example", login: { username: "someone", password: "x".repeat(20) }, notes: "n".repeat(420) };
  const blobs = await Promise.all(Array.from({ length: 5000 }, (_, i) => c.seal(key, c.itemAad("v", 1, String(i)), item)));
  out.open5000 = await median(3, () => Promise.all(blobs.map((blob, i) => c.open(key, c.itemAad("v", 1, String(i)), blob))));
  const { alice, bob } = v.members;
  const ak = await c.importIdentity(alice.pkcs8);
  const bk = await c.importIdentity(bob.pkcs8);
  const envelopes = await Promise.all(Array.from({ length: 100 }, (_, i) =>
    c.wrapEnvelope({ vaultKey: c.newVaultKey(), vaultId: `v${i}`, version: 1, recipient: 42, recipientIdv: 1, recipientEcdh: bob.ecdh, wrapper: 17, wrapperIdv: 1, signKey: ak.sign })));
  out.unwrap100 = await median(3, () => Promise.all(envelopes.map((e, i) =>
    c.unwrapEnvelope({ envelope: e, vaultId: `v${i}`, me: 42, myEcdh: bk.ecdh, wrapperSign: alice.sign }))));
  return out;
}

// The native floor: bench/crypto-native.c, built here with the system's C compiler and OpenSSL.
function native() {
  const dir = mkdtempSync(path.join(tmpdir(), "zentra-crypto-"));
  try {
    const program = path.join(dir, "crypto-native");
    execFileSync("cc", ["-O2", "-o", program, path.join(root, "bench/crypto-native.c"), "-lcrypto"], { stdio: "inherit" });
    return JSON.parse(execFileSync(program, { encoding: "utf8" }));
  } catch (error) {
    console.error(`the native column needs cc and libssl-dev: ${error.message}`);
    return {};
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
}

const c = await import("../web/src/lib/crypto.js");
const node = await measure(c, vectors);
const home = makeHome();
const app = await launch({ env: home.env });
let webkit;
try {
  const { driver } = app;
  await until(() => driver.executeScript("return document.readyState === 'complete' && typeof zentraHost === 'object'"));
  await driver.manage().setTimeouts({ script: 300000 });
  webkit = await driver.executeAsyncScript(
    `const [v, done] = arguments; import("/src/lib/crypto.js").then((c) => (${measure})(c, v)).then(done, (e) => done({ error: String(e) }));`,
    vectors,
  );
} finally {
  await app.quit();
  await home.remove();
}
const nat = native();

const f = (x) => (Number.isFinite(x) ? `${x.toFixed(1)} ms` : "—");
console.log("medians of 3            Node        WebKitGTK   native (C, OpenSSL)");
for (const [name, label] of [["passwordKeys", "passwordKeys (PBKDF2 600k)"], ["deriveIdentity", "deriveIdentity"], ["open5000", "open 5,000 items"], ["unwrap100", "100 envelope unwraps"]]) {
  console.log(`${label.padEnd(26)} ${f(node[name]).padStart(10)} ${f(webkit[name]).padStart(11)} ${f(nat[name]).padStart(10)}`);
}
console.log(`goals: passwordKeys in WebKitGTK ≤ native PBKDF2 → ${webkit.passwordKeys <= nat.passwordKeys ? "met" : "NOT met"}; ` +
  `opening 5,000 items in WebKitGTK ≤ 60 ms → ${webkit.open5000 <= 60 ? "met" : "NOT met"}`);
