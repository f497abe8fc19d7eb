// The item view's own actions with a stand-in for the vault service's message channel: deleting
// (the dialog, the Delete key, Undo), the star, the copy shortcuts and the password history.
import assert from "node:assert/strict";
import { after, before, beforeEach, describe, it } from "node:test";
import { PANES, UNLOCKED_STATUS, fakeRuntime, flush, resetBody, settle } from "./ui-env.mjs";

globalThis.requestAnimationFrame = (fn) => setTimeout(fn, 0);

const { blankItem } = await import("../../web/src/lib/items.js");
const page = await import("../../web/src/vault/page.js");

const PERSONAL = { id: "p", kind: "personal", name: "Personal", open: true, canEdit: true, canManage: true, members: [] };
const VIEWER = { id: "v", kind: "shared", name: "Team", open: true, canEdit: false, canManage: false, members: [] };

function login(id, vault, title, extra = {}, more = {}) {
  const item = { ...blankItem("login"), title, ...more };
  Object.assign(item.login, extra);
  return { id, vault, revision: 3, item };
}

const HISTORY = [
  { password: "second-old", changedAt: "2026-03-04T10:00:00.000Z" },
  { password: "first-old", changedAt: "2025-01-02T10:00:00.000Z" },
  { password: "", changedAt: "2024-01-02T10:00:00.000Z" },
];
let entries;
let sent;

before(async () => {
  resetBody(PANES);
  ({ sent } = fakeRuntime((message) => {
    switch (message.type) {
      case "status":
        return UNLOCKED_STATUS;
      case "entries":
        return { entries };
      case "vaults":
        return { vaults: [PERSONAL, VIEWER], me: { id: "u" } };
      case "delete-item":
        entries = entries.filter((e) => e.id !== message.id);
        return {};
      case "restore-item":
        entries = [...entries, { ...login("r", "p", "Mail"), id: "restored" }];
        return { id: "restored" };
      case "save-item":
        entries = entries.map((e) => (e.id === message.entry.id ? { ...e, revision: 4, item: message.entry.item } : e));
        return { id: message.entry.id };
      case "totp":
        return { code: { code: "654321", remaining: 10, period: 30 } };
      case "sync":
      case "copy":
        return {};
      case "site-icons":
        return { icons: {}, missing: [] };
      default:
        return { error: "unknown" };
    }
  }));
  entries = [];
  await page.start();
});

// The code on show ticks every second until the pane changes.
after(() => page.stopCode());

beforeEach(async () => {
  entries = [
    login("m", "p", "Mail", { username: "ann", password: "now-secret", totp: "JBSWY3DPEHPK3PXP" }, { passwordHistory: HISTORY }),
    login("t", "v", "Team login", { username: "team", password: "team-pw" }),
  ];
  for (const dialog of document.querySelectorAll("dialog")) dialog.remove();
  await page.refresh();
  sent.length = 0;
});

const detail = () => document.getElementById("detail");
const row = (id) => document.querySelector(`.item-row[data-id="${id}"]`);
const key = (target, init) => target.dispatchEvent(new KeyboardEvent("keydown", { bubbles: true, cancelable: true, ...init }));
const types = () => sent.map((m) => m.type);
const dialogButtons = () => [...document.querySelectorAll("dialog.ask button")].map((b) => b.textContent);
const press = (label) => [...document.querySelectorAll("dialog.ask button")].find((b) => b.textContent === label).click();

describe("deleting", () => {
  it("the item view's Delete asks with Delete and Cancel; Cancel keeps the item", async () => {
    page.showItem("m");
    [...detail().querySelectorAll(".toolbar button")].find((b) => b.textContent === "Delete").click();
    await flush();
    assert.equal(document.querySelector("dialog.ask h2").textContent, "Delete Mail?");
    assert.equal(document.querySelector("dialog.ask p").textContent, "Everyone with access to Personal loses it too.");
    assert.deepEqual(dialogButtons(), ["Delete", "Cancel"]);
    assert.equal(document.activeElement.textContent, "Cancel", "Enter alone deletes nothing");
    press("Cancel");
    await settle(5);
    assert.ok(!types().includes("delete-item"));
    assert.equal(document.querySelectorAll("dialog").length, 0);
    assert.ok(row("m"));
  });

  it("the Delete key on a row deletes after asking, and Undo in the toast brings it back and shows it", async () => {
    row("m").focus();
    key(row("m"), { key: "Delete" });
    await flush();
    press("Delete");
    await settle(5);
    assert.deepEqual(sent.find((m) => m.type === "delete-item"), { type: "delete-item", id: "m" });
    assert.equal(row("m"), null);
    const toast = document.querySelector(".toast.with-action");
    assert.equal(toast.querySelector(".toast-text").textContent, "Deleted");
    assert.equal(toast.querySelector("button").textContent, "Undo");
    toast.querySelector("button").click();
    await settle(5);
    assert.deepEqual(sent.find((m) => m.type === "restore-item"), { type: "restore-item", id: "m" });
    assert.equal(detail().querySelector(".item-view").dataset.id, "restored");
    assert.equal(document.querySelector(".toast").textContent, "Restored");
  });

  it("Ctrl+Z takes a deletion back while the toast offers it; keys in a vault the person can't change do nothing", async () => {
    row("m").focus();
    key(row("m"), { key: "Delete" });
    await flush();
    press("Delete");
    await settle(5);
    key(document.body, { key: "z", ctrlKey: true });
    await settle(5);
    assert.ok(types().includes("restore-item"));

    row("t").focus();
    key(row("t"), { key: "Delete" });
    await flush();
    assert.equal(document.querySelectorAll("dialog").length, 0);
  });
});

describe("the item view", () => {
  it("shows the history's former passwords masked, newest first, with when they were replaced", async () => {
    page.showItem("m");
    const history = detail().querySelector("details.history");
    assert.equal(history.querySelector("summary").textContent, "Password history (2)");
    const rows = [...history.querySelectorAll(".detail-field")];
    assert.equal(rows.length, 2);
    assert.match(rows[0].querySelector(".label").textContent, /^Replaced .*2026/);
    assert.match(rows[1].querySelector(".label").textContent, /^Replaced .*2025/);
    assert.ok(!history.textContent.includes("second-old"), "masked until Show");
    rows[0].querySelector('button[aria-label="Show"]').click();
    assert.ok(history.textContent.includes("second-old"));
    rows[1].querySelector('button[aria-label="Copy former password"]').click();
    await flush();
    assert.deepEqual(sent.at(-1), { type: "copy", text: "first-old" });
  });

  it("a login without history shows none; the star saves the item with the favourite turned over", async () => {
    page.showItem("t");
    assert.equal(detail().querySelector("details.history"), null);
    assert.equal(detail().querySelector(".star"), null, "a vault the person can't change has no star button");
    page.showItem("m");
    const star = detail().querySelector("button.star");
    assert.equal(star.getAttribute("aria-pressed"), "false");
    assert.equal(star.title, "Add to favorites");
    star.click();
    await settle(5);
    const save = sent.find((m) => m.type === "save-item");
    assert.equal(save.entry.item.favorite, true);
    assert.equal(save.entry.revision, 3);
    assert.deepEqual(save.entry.item.passwordHistory, HISTORY, "the history goes along untouched");
    assert.equal(detail().querySelector("button.star").getAttribute("aria-pressed"), "true");
  });

  it("copy shortcuts act on the selected item, show in tooltips, and leave text boxes and selections alone", async () => {
    page.showItem("m");
    assert.equal(detail().querySelector('button[aria-label="Copy username"]').title, "Copy username (Ctrl+B)");
    assert.equal(detail().querySelector('button[aria-label="Copy password"]').title, "Copy password (Ctrl+C)");
    assert.equal(detail().querySelector('button[aria-label="Copy code"]').title, "Copy code (Ctrl+Shift+C)");
    const copies = () => sent.filter((m) => m.type === "copy").map((m) => m.text);
    key(document.body, { key: "b", ctrlKey: true });
    key(document.body, { key: "c", ctrlKey: true });
    key(document.body, { key: "C", ctrlKey: true, shiftKey: true });
    await settle(5);
    assert.deepEqual(copies(), ["ann", "now-secret", "654321"]);
    sent.length = 0;
    const search = document.getElementById("search");
    search.focus();
    const event = new KeyboardEvent("keydown", { bubbles: true, cancelable: true, key: "c", ctrlKey: true });
    search.dispatchEvent(event);
    await settle(5);
    assert.equal(event.defaultPrevented, false);
    assert.deepEqual(copies(), []);
  });
});
