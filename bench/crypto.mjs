// The page's crypto in Node and in the program's own web view (WebKitGTK),
// beside the native limit measured the same way (python3: hashlib PBKDF2 and
// cryptography's AES-GCM). Run under Xvfb and a session bus:
//
//   xvfb-run -a -s "-screen 0 1600x1000x24" dbus-run-session -- node bench/crypto.mjs
import { execFileSync } from "node:child_process";
import { readFileSync } from "node:fs";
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

function native() {
  const script = `
import hashlib, os, time, json
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
def median(fn, runs=3):
    xs = []
    for _ in range(runs):
        t = time.perf_counter(); fn(); xs.append((time.perf_counter() - t) * 1000)
    return sorted(xs)[runs // 2]
out = {"passwordKeys": median(lambda: hashlib.pbkdf2_hmac("sha256", b"correct horse battery staple", b"someone@example.com", 600000))}
key = AESGCM(os.urandom(32)); item = json.dumps({"v": 1, "type": "login", "notes": "n" * 420}).encode()
blobs = [(os.urandom(12), str(i).encode()) for i in range(5000)]
blobs = [(n, aad, key.encrypt(n, item, aad)) for n, aad in blobs]
out["open5000"] = median(lambda: [json.loads(key.decrypt(n, ct, aad)) for n, aad, ct in blobs])
print(json.dumps(out))`;
  for (const python of ["/usr/bin/python3", "python3"]) {
    try {
      return JSON.parse(execFileSync(python, ["-c", script], { encoding: "utf8" }));
    } catch {}
  }
  return {};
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
console.log("medians of 3            Node        WebKitGTK   native");
for (const [name, label] of [["passwordKeys", "passwordKeys (PBKDF2 600k)"], ["deriveIdentity", "deriveIdentity"], ["open5000", "open 5,000 items"], ["unwrap100", "100 envelope unwraps"]]) {
  console.log(`${label.padEnd(26)} ${f(node[name]).padStart(10)} ${f(webkit[name]).padStart(11)} ${f(nat[name]).padStart(10)}`);
}
console.log(`goals: passwordKeys in WebKitGTK ≤ native PBKDF2 → ${webkit.passwordKeys <= nat.passwordKeys ? "met" : "NOT met"}; ` +
  `opening 5,000 items in WebKitGTK < 120 ms → ${webkit.open5000 < 120 ? "met" : "NOT met"}`);
