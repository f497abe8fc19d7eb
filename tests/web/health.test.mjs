// Password health over a small fixture vault: exactly the weak, reused and old logins.
import { test } from "node:test";
import assert from "node:assert/strict";
import { passwordHealth, passwordSetAt } from "../../web/src/lib/health.js";

const AT = Date.parse("2026-12-16T00:00:00.000Z");
const login = (id, password, extra = {}) => ({
  id,
  vault: "p",
  item: { type: "login", title: id, createdAt: "2026-06-01T00:00:00.000Z", login: { username: "", password, urls: [] }, ...extra },
});
const FIXTURE = [
  login("weak-short", "abc123"),
  login("weak-repeated", "aaaaaaaaaaaaaaaaaaaa"),
  login("mail", "Blue-Otter-Lantern-42"),
  login("bank", "Blue-Otter-Lantern-42"),
  login("shop", "Blue-Otter-Lantern-42"),
  login("weak-twin-a", "hunter2"),
  login("weak-twin-b", "hunter2"),
  login("old-history", "Quartz!Meadow#Harbor9", { passwordHistory: [{ password: "was", changedAt: "2025-11-01T00:00:00.000Z" }] }),
  login("recent-history", "Pebble%Canyon&Walrus7", {
    createdAt: "2019-01-01T00:00:00.000Z",
    passwordHistory: [{ password: "was", changedAt: "2026-10-01T00:00:00.000Z" }, { password: "older", changedAt: "2020-01-01T00:00:00.000Z" }],
  }),
  login("old-created", "Glacier^Dolphin*Amber3", { createdAt: "2024-02-02T00:00:00.000Z" }),
  login("healthy", "Zephyr~Lotus=Granite8"),
  login("empty", ""),
  { id: "note", vault: "p", item: { type: "note", title: "abc", notes: "abc123", createdAt: "2010-01-01T00:00:00.000Z" } },
  { id: "card", vault: "p", item: { type: "card", title: "Card", card: { cvv: "123" }, createdAt: "2010-01-01T00:00:00.000Z" } },
];
const ids = (list) => list.map((entry) => entry.id).sort();

test("the fixture vault's weak, reused and old logins, exactly", () => {
  const health = passwordHealth(FIXTURE, AT);
  assert.deepEqual(ids(health.weak), ["weak-repeated", "weak-short", "weak-twin-a", "weak-twin-b"]);
  assert.deepEqual(health.reused.map(ids).sort(), [["bank", "mail", "shop"], ["weak-twin-a", "weak-twin-b"]]);
  assert.deepEqual(ids(health.old), ["old-created", "old-history"]);
  assert.equal(health.count, 9);
  assert.deepEqual(passwordHealth([], AT), { weak: [], reused: [], old: [], count: 0 });
});

test("when a password was set: the newest history date, else the creation, else unknown", () => {
  const cases = [
    ["newest of the history, whatever its order", { createdAt: "2019-01-01T00:00:00.000Z", passwordHistory: [{ changedAt: "2020-01-01T00:00:00.000Z" }, { changedAt: "2026-01-01T00:00:00.000Z" }] }, "2026-01-01T00:00:00.000Z"],
    ["no history", { createdAt: "2024-02-02T00:00:00.000Z" }, "2024-02-02T00:00:00.000Z"],
    ["history without a usable date", { createdAt: "2024-02-02T00:00:00.000Z", passwordHistory: [{ changedAt: "soon" }, null] }, "2024-02-02T00:00:00.000Z"],
    ["nothing to go on", { passwordHistory: "none" }, null],
  ];
  for (const [name, item, expected] of cases) assert.equal(passwordSetAt(item), expected === null ? null : Date.parse(expected), name);
});
