// The public point of a P-256 scalar, worked out in script for platforms that will not import a
// private key without it, against the platform's own answer here.
import { test } from "node:test";
import assert from "node:assert/strict";
import { webcrypto } from "node:crypto";
import { jwkForScalar, p256PublicPoint } from "../../web/src/lib/crypto.js";

const N = 0xffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632551n;
const bytes = (big) => Uint8Array.from(big.toString(16).padStart(64, "0").match(/../g), (h) => parseInt(h, 16));

test("the public point matches the platform's for edge and random scalars", async () => {
  const scalars = [1n, 2n, 3n, N - 1n, N - 2n, 2n ** 255n, 2n ** 128n + 1n];
  for (let i = 0; i < 8; i++) scalars.push((BigInt(`0x${Buffer.from(webcrypto.getRandomValues(new Uint8Array(32))).toString("hex")}`) % (N - 1n)) + 1n);
  for (const d of scalars) {
    const { x, y } = await jwkForScalar(bytes(d));
    assert.deepEqual(p256PublicPoint(bytes(d)), { x, y }, `d = ${d.toString(16)}`);
  }
});

test("a scalar outside 1..n-1 is refused", () => {
  for (const d of [0n, N]) assert.throws(() => p256PublicPoint(bytes(d)), RangeError);
});
