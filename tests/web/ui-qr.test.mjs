// Reading a setup QR code where the web view has no barcode detector (WebKitGTK here): the page's
// own decoder against codes made by qrencode, and the checked-in copy of that decoder.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { mkdtempSync, readFileSync, cpSync, mkdirSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { afterEach, describe, it } from "node:test";
import { qrFromPixels, readQr } from "../../web/src/ui/dom.js";
import { totpFromInput } from "../../web/src/lib/totp.js";
import { qrPixels, servePixels, stripes } from "./qr-pixels.mjs";

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "../..");
const SETUP = "otpauth://totp/Example:ann@example.com?secret=JBSWY3DPEHPK3PXP&issuer=Example";

describe("the page's QR decoder", () => {
  const cases = [
    { name: "a setup code", text: SETUP, options: {} },
    { name: "a setup code drawn light on dark (a dark-theme screenshot)", text: SETUP, options: { inverted: true } },
    { name: "a setup code with a narrow quiet zone and small modules", text: SETUP, options: { scale: 2, margin: 1 } },
    { name: "a web address", text: "https://example.com/enroll?token=1", options: {} },
    { name: "text outside ASCII", text: "otpauth://totp/Caf%C3%A9?secret=JBSWY3DP&issuer=Caf%C3%A9", options: { scale: 3 } },
  ];
  for (const c of cases) {
    it(`reads ${c.name}`, async () => {
      assert.equal(await qrFromPixels(qrPixels(c.text, c.options)), c.text);
    });
  }

  it("gives an empty text for a picture without a code", async () => {
    assert.equal(await qrFromPixels(stripes()), "");
  });
});

describe("readQr without a barcode detector", () => {
  let restore = () => {};
  afterEach(() => restore());

  it("reads the picture in the page, and what it reads is a set-up the editor accepts", async () => {
    assert.equal(typeof globalThis.BarcodeDetector, "undefined");
    restore = servePixels(qrPixels(SETUP));
    const text = await readQr(new Blob(["a picture"], { type: "image/png" }));
    assert.equal(text, SETUP);
    assert.equal(totpFromInput(text).secret, "JBSWY3DPEHPK3PXP");
  });

  it("gives an empty text for a picture without a code", async () => {
    restore = servePixels(stripes());
    assert.equal(await readQr("data:image/png;base64,AAAA"), "");
  });
});

describe("the checked-in decoder", () => {
  it("is what scripts/vendor-jsqr makes from the installed jsqr package", () => {
    // Made again in a copy of the tree's layout, then compared byte for byte.
    const copy = mkdtempSync(path.join(tmpdir(), "zentra-vendor-"));
    mkdirSync(path.join(copy, "scripts"));
    cpSync(path.join(root, "scripts/vendor-jsqr"), path.join(copy, "scripts/vendor-jsqr"));
    cpSync(path.join(root, "node_modules/jsqr"), path.join(copy, "node_modules/jsqr"), { recursive: true });
    execFileSync("bash", [path.join(copy, "scripts/vendor-jsqr")]);
    for (const file of ["jsqr.js", "LICENSE"]) {
      const made = readFileSync(path.join(copy, "web/src/vendor/jsqr", file));
      const kept = readFileSync(path.join(root, "web/src/vendor/jsqr", file));
      assert.ok(made.equals(kept), `web/src/vendor/jsqr/${file} differs from what scripts/vendor-jsqr makes: run it`);
    }
  });
});
