import { test } from "node:test";
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import fc from "fast-check";
import {
  GENERATOR_DEFAULTS, WORD_COUNT, estimateBits, generatePassphrase, generatePassword, generateWith, generatorOptions, randomIndex, strength,
} from "../../web/src/lib/generator.js";

const SETS = {
  lower: /[abcdefghijkmnopqrstuvwxyz]/,
  upper: /[ABCDEFGHJKLMNPQRSTUVWXYZ]/,
  digits: /[23456789]/,
  symbols: /[!#$%&*+\-=?@^_~]/,
};

test("generated passwords hold every chosen set and no confusable character (property)", () => {
  fc.assert(
    fc.property(
      fc.record({ length: fc.integer({ min: 0, max: 64 }), lower: fc.boolean(), upper: fc.boolean(), digits: fc.boolean(), symbols: fc.boolean() }),
      (options) => {
        const password = generatePassword(options);
        const chosen = Object.keys(SETS).filter((k) => options[k]);
        const sets = chosen.length ? chosen : ["lower"];
        assert.equal(password.length, Math.max(options.length, sets.length));
        assert.doesNotMatch(password, /[lIO01]/);
        for (const name of sets) assert.match(password, SETS[name], name);
        for (const ch of password) assert.ok(sets.some((name) => SETS[name].test(ch)), `${ch} from an unchosen set`);
      },
    ),
    { numRuns: 500 },
  );
});

test("generatePassword edge cases", () => {
  assert.match(generatePassword({ lower: false, upper: false, digits: false, symbols: false }), /^[a-z]{20}$/);
  assert.equal(generatePassword({ length: 2 }).length, 4);
  assert.equal(generatePassword().length, 20);
  // The guaranteed characters do not stay at the front: over many draws the first
  // character of a lower+digits password is usually a letter, but not always.
  const firsts = new Set();
  for (let i = 0; i < 200; i++) firsts.add(/\d/.test(generatePassword({ length: 2, upper: false, symbols: false })[0]));
  assert.deepEqual([...firsts].sort(), [false, true]);
});

test("randomIndex rejects the biased top of the range and never reaches n (property)", () => {
  fc.assert(
    fc.property(fc.integer({ min: 1, max: 2 ** 32 }), fc.array(fc.integer({ min: 0, max: 2 ** 32 - 1 }), { minLength: 1, maxLength: 5 }), (n, values) => {
      const limit = Math.floor(2 ** 32 / n) * n;
      // Feed draws that all sit in the rejected zone first, then the arbitrary values, then 0.
      const queue = [...values.map((v) => limit + (v % Math.max(1, 2 ** 32 - limit))).filter((v) => v < 2 ** 32), ...values, 0];
      const expected = queue.find((v) => v < limit) % n;
      let i = 0;
      const index = randomIndex(n, () => queue[i++]);
      assert.ok(index >= 0 && index < n);
      assert.equal(index, expected);
    }),
  );
  assert.equal(randomIndex(1), 0);
  for (let i = 0; i < 1000; i++) assert.ok(randomIndex(3) < 3);
});

test("passphrases: five words from the list, hyphens, one digit at the end of one word", () => {
  for (let i = 0; i < 50; i++) {
    const phrase = generatePassphrase();
    const words = phrase.split("-");
    assert.equal(words.length, 5, phrase);
    assert.equal(phrase.replace(/\D/g, "").length, 1, phrase);
    assert.equal(words.filter((w) => /^[a-z]{3,8}\d$/.test(w)).length, 1, phrase);
    assert.ok(words.every((w) => /^[a-z]{3,8}\d?$/.test(w)), phrase);
  }
  assert.match(generatePassphrase({ words: 3, separator: " " }), /^[a-z]+\d? [a-z]+\d? [a-z]+\d?$/);
});

test("the word list: 304 distinct plain words of 3 to 8 letters in alphabetical order", () => {
  assert.equal(WORD_COUNT, 304);
  const source = readFileSync(new URL("../../web/src/lib/generator.js", import.meta.url), "utf8");
  const words = /const WORDS = `([^`]*)`/.exec(source)[1].trim().split(/\s+/);
  assert.equal(words.length, 304);
  assert.equal(new Set(words).size, 304);
  assert.deepEqual([...words].sort(), words);
  for (const w of words) assert.match(w, /^[a-z]{3,8}$/);
  for (const w of ["acorn", "bamboo", "canyon", "dolphin", "glacier", "lantern", "meadow", "pebble", "quartz", "walrus", "zephyr"]) {
    assert.ok(words.includes(w), w);
  }
});

test("estimateBits", () => {
  const cases = [
    ["", 0], ["aaaaaaaa", 9], ["a", 5], ["abcd", 19], ["Ab1!", 26], ["é", 5],
    ["correct horse", Math.round(Math.log2(59) * 13)],
  ];
  for (const [password, bits] of cases) assert.equal(estimateBits(password), bits, password);
  assert.ok(estimateBits(generatePassword()) >= 128);
});

test("look-alikes come back only when asked for, and only in the chosen sets", () => {
  const seen = new Set();
  for (let i = 0; i < 300; i++) for (const c of generatePassword({ length: 64, symbols: false, lookAlikes: true })) seen.add(c);
  for (const c of "lIO01") assert.ok(seen.has(c), `${c} appears`);
  for (let i = 0; i < 100; i++) assert.match(generatePassword({ length: 64, upper: false, digits: false, symbols: false, lookAlikes: true }), /^[a-z]+$/);
});

test("passphrase options: capitals, no digit, another separator", () => {
  for (let i = 0; i < 50; i++) {
    const phrase = generatePassphrase({ words: 4, separator: ".", capitalize: true, digit: false });
    const words = phrase.split(".");
    assert.equal(words.length, 4);
    for (const word of words) assert.match(word, /^[A-Z][a-z]{2,7}$/);
  }
});

test("stored generator options: out of range, wrong types and unknown separators take the defaults", () => {
  const cases = [
    ["nothing stored", undefined, {}],
    ["too short", { length: 3 }, { length: 8 }],
    ["too long", { length: 4096 }, { length: 128 }],
    ["not a whole number", { length: "12", words: 2.5 }, {}],
    ["few words", { kind: "passphrase", words: 1 }, { kind: "passphrase", words: 3 }],
    ["sets switched", { symbols: false, lookAlikes: true, digits: "no" }, { symbols: false, lookAlikes: true }],
    ["a separator of our list", { separator: " " }, { separator: " " }],
    ["a separator of its own", { separator: "<b>" }, {}],
    ["an unknown kind", { kind: "pin" }, {}],
  ];
  for (const [name, stored, changed] of cases) {
    assert.deepEqual(generatorOptions(stored), { ...GENERATOR_DEFAULTS, ...changed }, name);
  }
  assert.match(generateWith({ kind: "passphrase", words: 3, separator: "_" }), /^[a-z0-9]+_[a-z0-9]+_[a-z0-9]+$/);
  assert.equal(generateWith({ length: 9 }).length, 9);
});

test("the strength word for the meter", () => {
  const cases = [
    ["", null],
    ["aaaaaaaa", "Weak"],
    ["k7#pQ2", "Weak"],
    ["correcthorse", "Fair"],
    ["Tr0ub4dor&3x!", "Strong"],
    [generatePassword(), "Very strong"],
    [generatePassphrase(), "Very strong"],
  ];
  for (const [password, word] of cases) assert.equal(strength(estimateBits(password))?.word ?? null, word, password);
});
