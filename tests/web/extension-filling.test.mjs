// What the extension's menu offers on a page and why it refuses, over real entries and the
// vault's own address rules.
import { test } from "node:test";
import assert from "node:assert/strict";
import { REFUSALS, frameRefusal, looksLike, menuFor, saveOffer } from "../../extension/filling.js";
import { extensionIdOf, browserName } from "../../extension/session.js";

const login = (id, urls, username = "ann@example.com", extra = {}) => ({
  id,
  item: { type: "login", title: id, login: { username, password: `pw-${id}`, urls }, ...extra },
});

const entries = [
  login("site", ["https://example.com"]),
  login("exact", ["https://login.example.com/signin"]),
  login("plain", ["http://intranet.example.org"]),
  login("local", ["http://localhost:3000"]),
  { id: "note", item: { type: "note", name: "example.com", note: "" } },
];

test("menuFor: matching logins best first, no password in the menu", () => {
  const menu = menuFor(entries, "https://login.example.com/signin?next=/");
  assert.deepEqual(menu.logins.map((l) => l.id), ["exact", "site"]);
  assert.equal(menu.reason, "");
  for (const row of menu.logins) assert.deepEqual(Object.keys(row).sort(), ["id", "title", "totp", "username"]);
});

const refusals = [
  ["http page for an https login", "http://example.com/login", REFUSALS.insecure],
  ["look-alike by a digit", "https://examp1e.com/login", REFUSALS.lookAlike("examp1e.com", "example.com")],
  ["look-alike by rn for m", "https://www.exarnple.com/", REFUSALS.lookAlike("www.exarnple.com", "example.com")],
  ["look-alike by one letter", "https://exampel.com/", REFUSALS.lookAlike("exampel.com", "example.com")],
  ["not a web page", "file:///tmp/login.html", REFUSALS.page],
  ["another port on localhost", "http://localhost:3001/", ""],
  ["an unrelated site", "https://news.org/", ""],
];
for (const [name, page, reason] of refusals) {
  test(`menuFor offers nothing: ${name}`, () => {
    const menu = menuFor(entries, page);
    assert.deepEqual(menu.logins, []);
    assert.equal(menu.reason, reason);
  });
}

test("menuFor: a saved http login is offered on its https page, and exact hosts match by port", () => {
  assert.deepEqual(menuFor(entries, "https://intranet.example.org/").logins.map((l) => l.id), ["plain"]);
  assert.deepEqual(menuFor(entries, "http://localhost:3000/x").logins.map((l) => l.id), ["local"]);
});

test("looksLike: short names one edit apart are other words, not look-alikes", () => {
  assert.equal(looksLike("bbc.com", "bbb.com"), false);
  assert.equal(looksLike("example.com", "example.com"), false);
  assert.equal(looksLike("example.net", "example.com"), false);
  // "exаmple" with a Cyrillic а, and "exämple": shown like the saved name; another IDN is not.
  assert.equal(looksLike(new URL("https://ex\u0430mple.com").hostname, "example.com"), true);
  assert.equal(looksLike(new URL("https://ex\u00e4mple.com").hostname, "example.com"), true);
  assert.equal(looksLike(new URL("https://b\u00fccher.com").hostname, "example.com"), false);
});

const frames = [
  ["top frame", { frameId: 0, frameUrl: "https://a.example/x", topUrl: "https://a.example/x" }, null],
  ["same-origin frame", { frameId: 7, frameUrl: "https://a.example/f", topUrl: "https://a.example/x" }, null],
  ["same-site other origin", { frameId: 7, frameUrl: "https://login.a.example/f", topUrl: "https://a.example/x" }, REFUSALS.frame],
  ["other site", { frameId: 7, frameUrl: "https://evil.example/f", topUrl: "https://a.example/x" }, REFUSALS.frame],
  ["sandboxed (opaque) frame", { frameId: 7, frameUrl: "about:blank", topUrl: "https://a.example/x" }, REFUSALS.page],
  ["top unknown", { frameId: 7, frameUrl: "https://a.example/f", topUrl: "" }, REFUSALS.frame],
];
for (const [name, frame, expected] of frames) {
  test(`frameRefusal: ${name}`, () => assert.equal(frameRefusal(frame), expected));
}

test("saveOffer: save a new account, update a changed password, nothing when unchanged", () => {
  assert.deepEqual(saveOffer(entries, "https://example.com/", "bob@example.com", "s3cret"), { kind: "save" });
  assert.deepEqual(saveOffer(entries, "https://example.com/", "ANN@example.com ", "new"), { kind: "update", id: "site" });
  assert.equal(saveOffer(entries, "https://example.com/", "ann@example.com", "pw-site"), null);
  assert.equal(saveOffer(entries, "https://example.com/", "ann@example.com", ""), null);
});

test("the host names itself by its pages' address", () => {
  assert.equal(extensionIdOf("chrome-extension://daejghhamlnbgemboeajhacicnachpem/"), "daejghhamlnbgemboeajhacicnachpem");
  assert.equal(browserName("moz-extension://0b7c0bfa-5b8e-4c57-9a1e-0d1c2b3a4f5e/"), "Firefox");
  assert.equal(browserName("chrome-extension://daejghhamlnbgemboeajhacicnachpem/"), "Chromium");
});
