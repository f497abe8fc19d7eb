// Our crypto module against an independent implementation: the vectors were
// written by tests/fixtures/crypto/vectors.py (python3-cryptography), and the
// same script is run live to open what this module produces.
import { test, describe } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { createHash } from "node:crypto";
import { readFileSync } from "node:fs";
import { fileURLToPath } from "node:url";

import * as c from "../../web/src/lib/crypto.js";

const fixtureDir = fileURLToPath(new URL("../fixtures/crypto/", import.meta.url));
const vectors = JSON.parse(readFileSync(fixtureDir + "vectors.json", "utf8"));
const subtle = globalThis.crypto.subtle;

// Runs requests through the python reference; every answer must come back
// without an error, so a failure there shows python's own message.
function python(requests) {
  const out = execFileSync("python3", [fixtureDir + "vectors.py", "check"], {
    input: JSON.stringify(requests),
    encoding: "utf8",
  });
  return JSON.parse(out);
}

const fromHex = (h) => Uint8Array.from(Buffer.from(h, "hex"));
const std = (bytes) => Buffer.from(bytes).toString("base64");

async function importHandoffKey(pkcs8B64) {
  return subtle.importKey("pkcs8", c.unb64(pkcs8B64), { name: "ECDH", namedCurve: "P-256" }, false, ["deriveBits"]);
}

describe("encodings", () => {
  test("unb64 accepts both alphabets, optional padding and white space", () => {
    const bytes = Uint8Array.from([0xfb, 0xff, 0xbf, 0x00, 0x10]);
    for (const text of ["+/+/ABA=", "+/+/ABA", "-_-_ABA=", "-_-_ABA", " +/+/\nABA=\r\n", "-_-_\tAB A"]) {
      assert.deepEqual(c.unb64(text), bytes, JSON.stringify(text));
    }
    assert.deepEqual(c.unb64(undefined), new Uint8Array(0));
    assert.deepEqual(c.unb64(null), new Uint8Array(0));
    assert.deepEqual(c.unb64(""), new Uint8Array(0));
    assert.equal(c.unb64("A".repeat(43)).length, 32);
  });

  test("unb64 rejects what forgiving base64 rejects", () => {
    for (const text of ["A", "AAAAA", "AB=C", "AB*C", "AB=", "A===", "ABC==", "é123", "AB%3D"]) {
      assert.throws(() => c.unb64(text), /base64/, JSON.stringify(text));
    }
  });

  test("b64 and b64url agree with Node's own encoder at every length", () => {
    for (const length of [0, 1, 2, 3, 4, 31, 32, 33, 0x8000 - 1, 0x8000, 0x8000 * 3 + 7]) {
      const bytes = c.random(length);
      assert.equal(c.b64(bytes), std(bytes));
      assert.equal(c.b64url(bytes), Buffer.from(bytes).toString("base64url"));
      assert.doesNotMatch(c.b64url(bytes), /[+/=]/);
      assert.deepEqual(c.unb64(c.b64(bytes)), bytes);
      assert.deepEqual(c.unb64(c.b64url(bytes)), bytes);
    }
  });

  test("hex, concat, random and uuid", () => {
    assert.equal(c.hex(Uint8Array.from([0, 9, 10, 255])), "00090aff");
    assert.deepEqual(c.concat(Uint8Array.of(1), new Uint8Array(0), Uint8Array.of(2, 3)), Uint8Array.of(1, 2, 3));
    const big = c.random(200000);
    assert.equal(big.length, 200000);
    assert.ok(big.subarray(150000).some((b) => b !== 0), "tail beyond one getRandomValues call is filled");
    const ids = new Set(Array.from({ length: 200 }, () => c.uuid()));
    assert.equal(ids.size, 200);
    for (const id of ids) assert.match(id, /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
  });

  test("normalEmail trims and lower-cases fully", () => {
    assert.equal(c.normalEmail("  Alice@Example.COM \n"), "alice@example.com");
    assert.equal(c.normalEmail("DÉNES@EXAMPLE.COM"), "dénes@example.com");
    assert.equal(c.normalEmail(undefined), "");
  });

  test("sha256 of text and of bytes", async () => {
    assert.equal(c.hex(await c.sha256("abc")), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    assert.equal(c.hex(await c.sha256(new TextEncoder().encode("é"))), createHash("sha256").update("é").digest("hex"));
  });
});

describe("key derivation matches the reference", () => {
  for (const v of vectors.hkdf) {
    test(`hkdfBits: ${v.name}`, async () => {
      const out = await c.hkdfBits(c.unb64(v.key), v.info, v.salt === null ? undefined : c.unb64(v.salt));
      assert.equal(c.b64(out), v.out);
    });
  }

  for (const v of vectors.passwordKeys) {
    test(`passwordKeys: ${v.name}`, async () => {
      const args = v.iterations === null ? [v.email, v.password] : [v.email, v.password, v.iterations];
      const { vault } = await c.passwordKeys(...args);
      assert.equal(c.b64(vault), v.vault);
    });
  }

  test("the reference agrees on which inputs name the same key", () => {
    const key = (name) => vectors.passwordKeys.find((v) => v.name === name).vault;
    assert.equal(key("lower-case username"), key("mixed-case username with spaces"));
    assert.equal(key("precomposed accent (NFC)"), key("combining accent (NFD)"));
    assert.equal(key("full-width digits"), key("plain digits"));
  });

  test("the same password under two usernames gives two keys", async () => {
    const a = await c.passwordKeys("a@example.com", "same", 1000);
    const b = await c.passwordKeys("b@example.com", "same", 1000);
    assert.notEqual(c.b64(a.vault), c.b64(b.vault));
  });
});

describe("identity keys", () => {
  for (const v of vectors.points) {
    test(`public point of seed ${v.name}`, async () => {
      const scalar = c.scalarForSeed(fromHex(v.seed));
      assert.equal(c.hex(scalar), v.scalar);
      const jwk = await c.jwkForScalar(scalar);
      assert.deepEqual(jwk, {
        kty: "EC",
        crv: "P-256",
        d: Buffer.from(v.scalar, "hex").toString("base64url"),
        x: Buffer.from(v.x, "hex").toString("base64url"),
        y: Buffer.from(v.y, "hex").toString("base64url"),
        ext: true,
      });
      const { d, ...publicJwk } = jwk;
      const key = await subtle.importKey("jwk", publicJwk, { name: "ECDSA", namedCurve: "P-256" }, true, ["verify"]);
      assert.equal(c.b64(await subtle.exportKey("spki", key)), v.spki);
    });
  }

  test("seed edges: zero gives 1 (the base point), n - 2 gives n - 1, nothing gives 0", async () => {
    const byName = Object.fromEntries(vectors.points.map((v) => [v.name, v]));
    assert.equal(byName.zero.scalar, "0".repeat(63) + "1");
    assert.equal(byName.zero.x, "6b17d1f2e12c4247f8bce6e563a440f277037d812deb33a0f4a13945d898c296");
    assert.equal(byName["n - 2"].scalar, byName["n - 1"].seed);
    // n - 1 wraps to 1: the scalar range is 1..n-1, never 0.
    assert.equal(byName["n - 1"].scalar, byName.zero.scalar);
    // 0, n and a scalar of the wrong length are not private keys.
    const n = Uint8Array.from(Buffer.from("ffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632551", "hex"));
    for (const bad of [new Uint8Array(32), n, new Uint8Array(31).fill(1), new Uint8Array(33).fill(1)]) {
      await assert.rejects(c.jwkForScalar(bad), RangeError);
    }
  });

  for (const v of vectors.identities) {
    test(`deriveIdentity: ${v.name}`, async () => {
      const id = await c.deriveIdentity(c.unb64(v.vault));
      assert.equal(id.ecdh, v.ecdh);
      assert.equal(id.sign, v.sign);
      assert.equal(c.unb64(id.ecdh).length, 91);
      assert.equal(await c.fingerprint(id), v.fingerprint);
      assert.match(v.fingerprint, /^([0-9a-f]{4} ){7}[0-9a-f]{4}$/);
    });
  }

  test("importIdentity reads what deriveIdentity writes; the keys stay locked in", async () => {
    const id = await c.deriveIdentity(c.random(32));
    const keys = await c.importIdentity(id.pkcs8);
    assert.equal(keys.ecdh.extractable, false);
    assert.equal(keys.sign.extractable, false);
    assert.deepEqual(keys.ecdh.usages, ["deriveBits"]);
    assert.deepEqual(keys.sign.usages, ["sign"]);
    const signature = await c.sign(keys.sign, "hello ✓");
    assert.equal(c.unb64(signature).length, 64);
    assert.equal(await c.verify(id.sign, "hello ✓", signature), true);
    assert.equal(await c.verify(id.sign, "hello", signature), false);
    assert.equal(await c.verify(id.ecdh, "hello ✓", signature), false, "signed by another key");
  });

  test("sameIdentity compares ecdh and sign only", () => {
    const a = { ecdh: "E", sign: "S", version: 1 };
    for (const [b, expected] of [
      [{ ecdh: "E", sign: "S", version: 9, pkcs8: {} }, true],
      [{ ecdh: "E", sign: "X" }, false],
      [{ ecdh: "X", sign: "S" }, false],
      [null, false],
      [undefined, false],
    ]) {
      assert.equal(c.sameIdentity(a, b), expected);
      assert.equal(c.sameIdentity(b, a), expected);
    }
  });

  test("signatures cross both ways with the reference", async () => {
    const alice = vectors.members.alice;
    const keys = await c.importIdentity(alice.pkcs8);
    const text = "zentra-pass/envelope/v1|é|1";
    const ours = await c.sign(keys.sign, text);
    const [theirs] = python([{ op: "verify", spki: alice.sign, text, signature: ours }]);
    assert.deepEqual(theirs, { ok: true });
    // And python's signature (inside the envelope fixture) verifies here.
    const env = vectors.envelope;
    const signed = c.envelopeSigned(env.vaultId, env.envelope);
    assert.equal(await c.verify(alice.sign, signed, env.envelope.signature), true);
  });

  test("deriveIdentity here equals the reference for a fresh key", async () => {
    const vault = c.random(32);
    const ours = await c.deriveIdentity(vault);
    const [theirs] = python([{ op: "identity", vault: c.b64(vault) }]);
    assert.equal(ours.ecdh, theirs.ecdh);
    assert.equal(ours.sign, theirs.sign);
    assert.equal(await c.fingerprint(ours), theirs.fingerprint);
  });

  test("verify gives false, never a failure, for bad input", async () => {
    const id = vectors.members.alice;
    const keys = await c.importIdentity(id.pkcs8);
    const good = await c.sign(keys.sign, "text");
    const raw = c.unb64(good);
    // Re-encode r and s as DER, the other common signature form (about 70 bytes).
    const int = (b) => {
      let i = 0;
      while (i < b.length - 1 && b[i] === 0) i++;
      const v = b.subarray(i);
      return v[0] & 0x80 ? [0x02, v.length + 1, 0, ...v] : [0x02, v.length, ...v];
    };
    const body = [...int(raw.subarray(0, 32)), ...int(raw.subarray(32))];
    const der = c.b64(Uint8Array.from([0x30, body.length, ...body]));
    for (const [name, spki, signature] of [
      ["DER signature", id.sign, der],
      ["signature not base64", id.sign, "not base64!"],
      ["63 bytes", id.sign, c.b64(raw.subarray(1))],
      ["zero signature", id.sign, c.b64(new Uint8Array(64))],
      ["key not base64", "***", good],
      ["key not a key", c.b64(c.random(91)), good],
      ["missing key", undefined, good],
      ["missing signature", id.sign, undefined],
    ]) {
      assert.equal(await c.verify(spki, "text", signature), false, name);
    }
    assert.equal(await c.verify(id.sign, "text", good), true);
  });

  test("verification keys are imported once per text, failures included", async (t) => {
    const calls = [];
    const original = subtle.importKey;
    t.after(() => (subtle.importKey = original));
    subtle.importKey = function (format, ...rest) {
      if (format === "spki") calls.push(rest[0]);
      return original.call(this, format, ...rest);
    };
    const id = await c.deriveIdentity(c.random(32));
    const keys = await c.importIdentity(id.pkcs8);
    const signature = await c.sign(keys.sign, "x");
    const results = await Promise.all([1, 2, 3].map(() => c.verify(id.sign, "x", signature)));
    assert.deepEqual(results, [true, true, true]);
    assert.equal(calls.length, 1, "concurrent verifications share one import");

    // 91 bytes that are not a P-256 point: the import fails and stays failed.
    const broken = c.b64(c.concat(c.unb64(id.sign).subarray(0, 27), new Uint8Array(64).fill(1)));
    assert.equal(await c.verify(broken, "x", signature), false);
    assert.equal(await c.verify(broken, "x", signature), false);
    assert.equal(calls.length, 2);
  });
});

describe("sealed blobs", () => {
  const b = vectors.blobs;
  const key = c.unb64(b.key);

  test("blobs sealed by the reference open here", async () => {
    assert.deepEqual(await c.open(key, c.itemAad(b.vaultId, b.keyVersion, b.itemId), b.itemBlob), b.item);
    assert.deepEqual(await c.open(key, c.metaAad(b.vaultId, b.keyVersion), b.metaBlob), b.meta);
  });

  test("associated data texts", () => {
    assert.equal(c.itemAad("v", 3, "i"), "zentra-pass/item/v1|v|3|i");
    assert.equal(c.metaAad("v", 3), "zentra-pass/vault-meta/v1|v|3");
  });

  test("a blob opens only where it belongs", async () => {
    const itemAad = c.itemAad(b.vaultId, b.keyVersion, b.itemId);
    for (const [name, k, aad, blob] of [
      ["another item id", key, c.itemAad(b.vaultId, b.keyVersion, c.uuid()), b.itemBlob],
      ["another vault id", key, c.itemAad(c.uuid(), b.keyVersion, b.itemId), b.itemBlob],
      ["another key version", key, c.itemAad(b.vaultId, b.keyVersion + 1, b.itemId), b.itemBlob],
      ["item blob as a vault name", key, c.metaAad(b.vaultId, b.keyVersion), b.itemBlob],
      ["vault name blob as an item", key, itemAad, b.metaBlob],
      ["another key", c.random(32), itemAad, b.itemBlob],
      ["not base64", key, itemAad, "%%%"],
      ["27 bytes", key, itemAad, c.b64(c.unb64(b.itemBlob).subarray(0, 27))],
      ["empty", key, itemAad, ""],
    ]) {
      await assert.rejects(c.open(k, aad, blob), name);
    }
  });

  test("changing any byte of a blob makes it fail", async () => {
    const aad = c.metaAad("v", 1);
    const blob = c.unb64(await c.seal(key, aad, { name: "n" }));
    const attempts = [];
    for (let i = 0; i < blob.length; i++) {
      const changed = blob.slice();
      changed[i] ^= 0x01;
      attempts.push(
        c.open(key, aad, c.b64(changed)).then(
          () => `byte ${i} still opened`,
          () => null,
        ),
      );
    }
    assert.deepEqual((await Promise.all(attempts)).filter(Boolean), []);
  });

  test("sealing twice gives two blobs; the layout is nonce, ciphertext, tag; the reference opens ours", async () => {
    const payload = { v: 1, title: "Café 🔐", notes: "line\nbreak", n: [1, 2.5, null], unicode: "\u2028" };
    const aad = c.itemAad(b.vaultId, 5, b.itemId);
    const one = await c.seal(key, aad, payload);
    const two = await c.seal(key, aad, payload);
    assert.notEqual(one, two);
    const compact = new TextEncoder().encode(JSON.stringify(payload));
    assert.equal(c.unb64(one).length, 12 + compact.length + 16);
    assert.deepEqual(await c.open(key, aad, two), payload);
    const answers = python([
      { op: "open", key: b.key, aad, blob: one },
      { op: "open", key: b.key, aad: c.itemAad(b.vaultId, 6, b.itemId), blob: one },
    ]);
    assert.deepEqual(answers[0], { payload });
    assert.match(answers[1].error, /InvalidTag/);
  });

  test("only JSON values can be sealed", async () => {
    for (const payload of [undefined, () => {}]) {
      await assert.rejects(c.seal(key, "a", payload), TypeError);
    }
    assert.equal(await c.open(key, "a", await c.seal(key, "a", null)), null);
  });

  test("plaintext that is not JSON fails; malformed UTF-8 reads as replacement characters", async () => {
    const aesKey = await subtle.importKey("raw", key, "AES-GCM", false, ["encrypt"]);
    const sealRaw = async (bytes) => {
      const iv = c.random(12);
      const ct = await subtle.encrypt({ name: "AES-GCM", iv, additionalData: new TextEncoder().encode("a") }, aesKey, bytes);
      return c.b64(c.concat(iv, new Uint8Array(ct)));
    };
    await assert.rejects(c.open(key, "a", await sealRaw(new TextEncoder().encode("{not json"))), SyntaxError);
    const badUtf8 = Uint8Array.from([0x22, 0xff, 0x41, 0x22]); // "\xffA"
    assert.equal(await c.open(key, "a", await sealRaw(badUtf8)), "\ufffdA");
  });
});

describe("envelopes", () => {
  const fx = vectors.envelope;
  const { alice, bob } = vectors.members;

  test("an envelope wrapped by the reference unwraps here", async () => {
    const bobKeys = await c.importIdentity(bob.pkcs8);
    const vaultKey = await c.unwrapEnvelope({
      envelope: fx.envelope,
      vaultId: fx.vaultId,
      me: 42, // a numeric user id reads the same as its text
      myEcdh: bobKeys.ecdh,
      wrapperSign: alice.sign,
    });
    assert.equal(c.b64(vaultKey), fx.vaultKey);
  });

  test("tampering with any signed field, or handing it to someone else, fails at the signature", async () => {
    const bobKeys = await c.importIdentity(bob.pkcs8);
    const env = fx.envelope;
    const flip = (b64text) => {
      const bytes = c.unb64(b64text);
      bytes[bytes.length - 1] ^= 1;
      return c.b64(bytes);
    };
    const cases = [
      ["version", { envelope: { ...env, version: env.version + 1 } }],
      ["recipient_identity_version", { envelope: { ...env, recipient_identity_version: 3 } }],
      ["wrapper", { envelope: { ...env, wrapper: "18" } }],
      ["wrapper_identity_version", { envelope: { ...env, wrapper_identity_version: 6 } }],
      ["epk", { envelope: { ...env, epk: flip(env.epk) } }],
      ["iv", { envelope: { ...env, iv: flip(env.iv) } }],
      ["wrapped", { envelope: { ...env, wrapped: flip(env.wrapped) } }],
      ["signature", { envelope: { ...env, signature: flip(env.signature) } }],
      ["missing signature", { envelope: { ...env, signature: undefined } }],
      ["vault id", { vaultId: c.uuid() }],
      ["another member", { me: "43" }],
      ["another wrapper's key", { wrapperSign: bob.sign }],
    ];
    for (const [name, change] of cases) {
      const args = { envelope: env, vaultId: fx.vaultId, me: "42", myEcdh: bobKeys.ecdh, wrapperSign: alice.sign, ...change };
      await assert.rejects(c.unwrapEnvelope(args), { message: "bad-envelope-signature" }, name);
    }
  });

  test("the recipient field itself is not trusted: the caller's own id is", async () => {
    const bobKeys = await c.importIdentity(bob.pkcs8);
    const key = await c.unwrapEnvelope({
      envelope: { ...fx.envelope, recipient: "anyone" },
      vaultId: fx.vaultId,
      me: "42",
      myEcdh: bobKeys.ecdh,
      wrapperSign: alice.sign,
    });
    assert.equal(c.b64(key), fx.vaultKey);
  });

  test("a correctly signed envelope under the wrong private key fails in decryption", async () => {
    const aliceKeys = await c.importIdentity(alice.pkcs8);
    await assert.rejects(
      c.unwrapEnvelope({ envelope: fx.envelope, vaultId: fx.vaultId, me: "42", myEcdh: aliceKeys.ecdh, wrapperSign: alice.sign }),
      (err) => err.message !== "bad-envelope-signature",
    );
  });

  test("an envelope wrapped here unwraps in the reference and here", async () => {
    const aliceKeys = await c.importIdentity(alice.pkcs8);
    const bobKeys = await c.importIdentity(bob.pkcs8);
    const vaultKey = c.newVaultKey();
    assert.equal(vaultKey.length, 32);
    const vaultId = c.uuid();
    const env = await c.wrapEnvelope({
      vaultKey,
      vaultId,
      version: 2,
      recipient: 42,
      recipientIdv: 1,
      recipientEcdh: bob.ecdh,
      wrapper: 17,
      wrapperIdv: 4,
      signKey: aliceKeys.sign,
    });
    assert.deepEqual(Object.keys(env), [
      "version",
      "recipient",
      "recipient_identity_version",
      "wrapper",
      "wrapper_identity_version",
      "epk",
      "iv",
      "wrapped",
      "signature",
    ]);
    assert.equal(env.recipient, "42");
    assert.equal(env.wrapper, "17");
    assert.equal(c.unb64(env.epk).length, 91);
    assert.equal(c.unb64(env.iv).length, 12);
    assert.equal(c.unb64(env.wrapped).length, 48);
    assert.equal(
      c.envelopeSigned(vaultId, env),
      c.envelopeSigned(vaultId, { ...env, recipient: 42, wrapper: 17 }),
      "numbers and their texts sign alike",
    );
    assert.equal(c.wrapInfo(vaultId, 2, 42, 1), `zentra-pass/wrap/v1|${vaultId}|2|42|1`);

    const [theirs] = python([{ op: "unwrap", envelope: env, vaultId, me: "42", pkcs8: bob.pkcs8.ecdh, wrapperSign: alice.sign }]);
    assert.deepEqual(theirs, { vaultKey: c.b64(vaultKey) });
    const ours = await c.unwrapEnvelope({ envelope: env, vaultId, me: 42, myEcdh: bobKeys.ecdh, wrapperSign: alice.sign });
    assert.deepEqual(ours, vaultKey);
  });

  test("a vault key is 32 bytes: other lengths are refused when sealing, opening, wrapping and unwrapping", async () => {
    const aliceKeys = await c.importIdentity(alice.pkcs8);
    const bobKeys = await c.importIdentity(bob.pkcs8);
    const vaultId = c.uuid();
    const good = c.random(32);
    const blob = await c.seal(good, "a", { ok: 1 });
    for (const length of [0, 16, 24, 31, 33, 64]) {
      const short = c.random(length);
      await assert.rejects(c.seal(short, "a", { secret: 1 }), RangeError, `seal with ${length} bytes`);
      await assert.rejects(c.open(short, "a", blob), RangeError, `open with ${length} bytes`);
      await assert.rejects(
        c.wrapEnvelope({ vaultKey: short, vaultId, version: 1, recipient: 42, recipientIdv: 1, recipientEcdh: bob.ecdh, wrapper: 17, wrapperIdv: 1, signKey: aliceKeys.sign }),
        RangeError,
        `wrap ${length} bytes`,
      );
      if (length === 0) continue;
      // A correctly signed envelope made by the reference that holds a key of another length.
      const [made] = python([{
        op: "wrap", vaultKey: c.b64(short), vaultId, version: 1, recipient: "42", recipientIdv: 1,
        recipientEcdh: bob.ecdh, wrapper: "17", wrapperIdv: 1, signPkcs8: alice.pkcs8.sign,
      }]);
      assert.ok(made.envelope, JSON.stringify(made));
      await assert.rejects(
        c.unwrapEnvelope({ envelope: made.envelope, vaultId, me: 42, myEcdh: bobKeys.ecdh, wrapperSign: alice.sign }),
        /A vault key is 32 bytes; this envelope holds \d+\./,
        `unwrap ${length} bytes`,
      );
    }
  });

  test("the ephemeral key of an envelope is not extractable", async (t) => {
    const made = [];
    const generate = subtle.generateKey.bind(subtle);
    t.mock.method(subtle, "generateKey", async (...args) => {
      const pair = await generate(...args);
      made.push(pair);
      return pair;
    });
    const aliceKeys = await c.importIdentity(alice.pkcs8);
    await c.wrapEnvelope({ vaultKey: c.random(32), vaultId: c.uuid(), version: 1, recipient: 1, recipientIdv: 1, recipientEcdh: bob.ecdh, wrapper: 2, wrapperIdv: 1, signKey: aliceKeys.sign });
    assert.equal(made.length, 1);
    assert.equal(made[0].privateKey.extractable, false);
  });

  test("signed text writes missing fields as empty", () => {
    assert.equal(c.envelopeSigned("v", { version: 1, recipient: "2" }), "zentra-pass/envelope/v1|v|1|2||||||");
  });
});

describe("sign-in handoff and PKCE", () => {
  const fx = vectors.handoff;

  test("values sealed by the reference open with handoffOpen, in either base64 alphabet", async () => {
    const key = await importHandoffKey(fx.pkcs8);
    for (const value of [fx.value, fx.valueStandardBase64]) {
      const opened = await c.handoffOpen(value, key);
      assert.equal(opened.email, fx.email);
      assert.equal(c.b64(opened.vault), fx.vault);
    }
  });

  test("a value fails with bad-handoff under another key, another username or the wrong shape", async () => {
    const key = await importHandoffKey(fx.pkcs8);
    const other = await c.handoffStart();
    const parts = fx.value.split(".");
    const mallory = fx.otherEmailValue.split(".");
    const flipLast = (text) => {
      const bytes = c.unb64(text);
      bytes[bytes.length - 1] ^= 1;
      return c.b64url(bytes);
    };
    for (const [name, value, k] of [
      ["another handoff key", fx.value, other.privateKey],
      ["username replaced", [c.b64url(new TextEncoder().encode("bob@example.com")), ...parts.slice(1)].join("."), key],
      ["sealed for another username, relabelled", [parts[0], ...mallory.slice(1)].join("."), key],
      ["ciphertext changed", [...parts.slice(0, 3), flipLast(parts[3])].join("."), key],
      ["three parts", parts.slice(0, 3).join("."), key],
      ["five parts", [...parts, "AA"].join("."), key],
      ["missing", undefined, key],
    ]) {
      await assert.rejects(c.handoffOpen(value, k), { message: "bad-handoff" }, name);
    }
  });

  test("handoffStart keeps its private key locked in; the reference seals to its public key", async () => {
    const { privateKey, vaultPk } = await c.handoffStart();
    assert.equal(privateKey.extractable, false);
    await assert.rejects(subtle.exportKey("pkcs8", privateKey));
    assert.match(vaultPk, /^[A-Za-z0-9_-]+$/);
    assert.equal(c.unb64(vaultPk).length, 91);
    const vault = c.random(32);
    const [{ value }] = python([{ op: "handoff", vaultPk, email: "Carol@Example.com ", vault: c.b64(vault) }]);
    const opened = await c.handoffOpen(value, privateKey);
    assert.equal(opened.email, "carol@example.com");
    assert.deepEqual(opened.vault, vault);
  });

  test("parseHandoffFragment", () => {
    for (const [hash, expected] of [
      ["", { vault: "", previous: "" }],
      [undefined, { vault: "", previous: "" }],
      ["#", { vault: "", previous: "" }],
      ["#vault=a.b.c.d", { vault: "a.b.c.d", previous: "" }],
      ["vault=a.b.c.d", { vault: "a.b.c.d", previous: "" }],
      ["#vault=v1&previous=p1&vault=v2", { vault: "v1", previous: "p1" }],
      ["#previous=x%2By%3D&vault=a+b", { vault: "a b", previous: "x+y=" }],
      ["#vault=a=b", { vault: "a=b", previous: "" }],
      ["#?vault=x", { vault: "", previous: "" }],
      ["#vault=%zz", { vault: "%zz", previous: "" }],
    ]) {
      assert.deepEqual(c.parseHandoffFragment(hash), expected, JSON.stringify(hash));
    }
  });

  test("PKCE verifiers are 64 base64url characters and the challenge is their S256 digest", async () => {
    const seen = new Set();
    for (let i = 0; i < 20; i++) {
      const { verifier, challenge } = await c.pkcePair();
      assert.match(verifier, /^[A-Za-z0-9_-]{64}$/);
      assert.match(challenge, /^[A-Za-z0-9_-]{43}$/);
      assert.equal(challenge, createHash("sha256").update(verifier).digest("base64url"));
      seen.add(verifier);
    }
    assert.equal(seen.size, 20);
  });
});

test("a vault key's bytes changed in place are used as they are now, not as first imported", async () => {
  const { seal, open, random } = await import("../../web/src/lib/crypto.js");
  const key = random(32);
  const first = await seal(key, "aad", { n: 1 });
  assert.deepEqual(await open(key, "aad", first), { n: 1 });
  const other = random(32);
  key.set(other);
  await assert.rejects(open(key, "aad", first));
  const second = await seal(key, "aad", { n: 2 });
  assert.deepEqual(await open(Uint8Array.from(other), "aad", second), { n: 2 });
  key.fill(0);
  await assert.rejects(open(key, "aad", second));
});
