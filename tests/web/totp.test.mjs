import { test } from "node:test";
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import fc from "fast-check";
import {
  base32Decode, hotp, normalSecret, otpauthUri, parseOtpauth, totp, totpFromInput,
} from "../../web/src/lib/totp.js";

const ascii = (s) => new TextEncoder().encode(s);
const b32 = (bytes) => {
  const A = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
  let bits = "";
  for (const b of bytes) bits += b.toString(2).padStart(8, "0");
  while (bits.length % 5) bits += "0";
  let out = "";
  for (let i = 0; i < bits.length; i += 5) out += A[parseInt(bits.slice(i, i + 5), 2)];
  return out;
};

test("HOTP: RFC 4226 Appendix D test values", async () => {
  const key = ascii("12345678901234567890");
  const expected = ["755224", "287082", "359152", "969429", "338314", "254676", "287922", "162583", "399871", "520489"];
  for (let counter = 0; counter < expected.length; counter++) {
    assert.equal(await hotp(key, counter), expected[counter], `counter ${counter}`);
  }
});

test("TOTP: RFC 6238 Appendix B test values, all three algorithms, 8 digits", async () => {
  const secrets = {
    SHA1: b32(ascii("12345678901234567890")),
    SHA256: b32(ascii("12345678901234567890123456789012")),
    SHA512: b32(ascii("1234567890123456789012345678901234567890123456789012345678901234")),
  };
  const table = [
    [59, "94287082", "46119246", "90693936"],
    [1111111109, "07081804", "68084774", "25091201"],
    [1111111111, "14050471", "67062674", "99943326"],
    [1234567890, "89005924", "91819424", "93441116"],
    [2000000000, "69279037", "90698825", "38618901"],
    [20000000000, "65353130", "77737706", "47863826"],
  ];
  for (const [at, ...codes] of table) {
    for (const [i, algorithm] of ["SHA1", "SHA256", "SHA512"].entries()) {
      const result = await totp({ secret: secrets[algorithm], algorithm, digits: 8, period: 30 }, at);
      assert.equal(result.code, codes[i], `${algorithm} at ${at}`);
    }
  }
});

test("TOTP agrees with oathtool on random secrets, times, algorithms, digits and periods", async () => {
  const { rows } = JSON.parse(readFileSync(new URL("../fixtures/totp/oathtool-table.json", import.meta.url)));
  assert.ok(rows.length >= 40);
  for (const row of rows) {
    // A fraction of a second must not change the code.
    const result = await totp(row, row.at + 0.75);
    assert.equal(result.code, row.code, JSON.stringify(row));
    assert.equal(result.code.length, row.digits);
  }
});

test("remaining counts down to 1 and equals the period on a boundary", async () => {
  const config = { secret: "JBSWY3DPEHPK3PXP", period: 30 };
  assert.equal((await totp(config, 60)).remaining, 30);
  assert.equal((await totp(config, 89)).remaining, 1);
  assert.equal((await totp(config, 89.999)).remaining, 1);
  const defaults = await totp({ secret: "JBSWY3DPEHPK3PXP" }, 61);
  assert.deepEqual([defaults.period, defaults.remaining, defaults.code.length], [30, 29, 6]);
});

test("totp fails with bad-secret for a secret that does not decode", async () => {
  await assert.rejects(totp({ secret: "not base32!" }, 0), { code: "bad-secret" });
  await assert.rejects(totp({ secret: "" }, 0), { code: "bad-secret" });
});

test("base32Decode cleans what people type and refuses what is not base32", () => {
  const expected = [0x48, 0x65, 0x6c, 0x6c, 0x6f, 0x21, 0xde, 0xad, 0xbe, 0xef]; // "Hello!" and DEADBEEF
  for (const input of ["JBSWY3DPEHPK3PXP", "jbswy3dpehpk3pxp", "JBSW Y3DP-EHPK 3PXP", "JBSWY3DPEHPK3PXP====", "\tJBSWY3DPEHPK3PXP\n"]) {
    assert.deepEqual([...base32Decode(input)], expected, input);
  }
  for (const bad of ["", "   ", "JBSW1Y3D", "JBSW8Y3D", "JBSW=Y3D", "====", null]) {
    assert.equal(base32Decode(bad), null, String(bad));
  }
  assert.equal(normalSecret(" ab-cd =="), "ABCD");
});

test("base32Decode round-trips with an independent encoder (property)", () => {
  fc.assert(
    fc.property(fc.uint8Array({ minLength: 1, maxLength: 80 }), (bytes) => {
      assert.deepEqual([...base32Decode(b32(bytes))], [...bytes]);
      assert.deepEqual([...base32Decode(b32(bytes).toLowerCase())], [...bytes]);
    }),
  );
});

test("parseOtpauth reads labels, issuers and parameters", () => {
  const S = "JBSWY3DPEHPK3PXP";
  const cases = [
    ["label issuer, no parameter", `otpauth://totp/Example:ann?secret=${S}`, { issuer: "Example", account: "ann" }],
    ["parameter wins", `otpauth://totp/Example:ann?secret=${S}&issuer=Other`, { issuer: "Other", account: "ann" }],
    ["encoded label", `otpauth://totp/ACME%20Co%3A%20ann%40x.org?secret=${S}`, { issuer: "ACME Co", account: "ann@x.org" }],
    ["no label", `otpauth://totp/?secret=${S}`, { issuer: "", account: "" }],
    ["apple scheme, upper type", `apple-otpauth://TOTP/a?secret=${S}`, { account: "a" }],
    ["lower-case algorithm", `otpauth://totp/a?secret=${S}&algorithm=sha256&digits=8&period=60`, { algorithm: "SHA256", digits: 8, period: 60 }],
    ["secret cleaned", `otpauth://totp/a?secret=jbsw%20y3dp-ehpk3pxp%3D%3D`, { secret: S }],
  ];
  for (const [name, uri, expected] of cases) {
    const config = parseOtpauth(uri);
    assert.ok(config, name);
    assert.deepEqual({ ...config, ...expected }, config, name);
  }
  assert.deepEqual(parseOtpauth(`otpauth://totp/x?secret=${S}`), {
    secret: S, issuer: "", account: "x", algorithm: "SHA1", digits: 6, period: 30,
  });
});

test("parseOtpauth refuses what is not a usable TOTP set-up", () => {
  const S = "JBSWY3DPEHPK3PXP";
  for (const uri of [
    `otpauth://hotp/a?secret=${S}&counter=1`,
    `otpauth://totp/a?secret=${S}&digits=9`,
    `otpauth://totp/a?secret=${S}&digits=5`,
    `otpauth://totp/a?secret=${S}&period=0`,
    `otpauth://totp/a?secret=${S}&period=301`,
    `otpauth://totp/a?secret=${S}&algorithm=MD5`,
    `otpauth://totp/a?secret=AB1C`,
    `otpauth://totp/a`,
    `otpauth://totp/%E0%A4%A?secret=${S}`,
    `https://totp/a?secret=${S}`,
    "not a uri",
    "",
  ]) {
    assert.equal(parseOtpauth(uri), null, uri);
  }
});

test("totpFromInput takes a URI or a bare secret however it was typed", () => {
  const upper = totpFromInput("JBSWY3DPEHPK3PXP");
  assert.deepEqual(totpFromInput("  jbsw y3dp ehpk 3pxp "), upper);
  assert.equal(totpFromInput("OTPAUTH://totp/a?secret=JBSWY3DPEHPK3PXP").account, "a");
  for (const bad of ["", "  ", "123456", "hello!", "otpauth://hotp/a?secret=JBSWY3DP"]) assert.equal(totpFromInput(bad), null, bad);
});

test("otpauthUri writes only what differs from the defaults and reads back", () => {
  const base = { secret: "JBSWY3DPEHPK3PXP", issuer: "ACME Co", account: "ann@x.org", algorithm: "SHA1", digits: 6, period: 30 };
  assert.equal(otpauthUri(base), "otpauth://totp/ACME%20Co%3Aann%40x.org?secret=JBSWY3DPEHPK3PXP&issuer=ACME+Co");
  assert.equal(otpauthUri({ ...base, issuer: "", account: "" }), "otpauth://totp/Zentra%20Pass?secret=JBSWY3DPEHPK3PXP");
  assert.equal(otpauthUri({ ...base, account: "" }), "otpauth://totp/ACME%20Co%3A?secret=JBSWY3DPEHPK3PXP&issuer=ACME+Co");
  const full = { ...base, algorithm: "SHA512", digits: 8, period: 60 };
  assert.equal(otpauthUri(full).endsWith("&algorithm=SHA512&digits=8&period=60"), true);
  assert.deepEqual(parseOtpauth(otpauthUri(full)), full);
});

test("otpauthUri writes a lone surrogate as U+FFFD instead of failing", () => {
  const base = { secret: "JBSWY3DPEHPK3PXP", algorithm: "SHA1", digits: 6, period: 30 };
  for (const [name, issuer, account, label] of [
    ["high alone in the account", "", "ann\uD83D", "ann%EF%BF%BD"],
    ["low alone in the issuer", "A\uDC00", "ann", "A%EF%BF%BD%3Aann"],
    ["a whole pair stays", "", "\uD83D\uDD10", "%F0%9F%94%90"],
  ]) {
    assert.equal(otpauthUri({ ...base, issuer, account }).split("?")[0], `otpauth://totp/${label}`, name);
  }
});
