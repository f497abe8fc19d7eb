// The page just after unlocking, while it holds only the list's cut-down entries: the list is drawn
// from them at once, and what needs a whole item (its view, the editor, password health) waits for
// the whole items rather than showing or saving a cut-down one.
import assert from "node:assert/strict";
import { before, describe, it } from "node:test";
import { PANES, UNLOCKED_STATUS, fakeRuntime, resetBody, settle } from "./ui-env.mjs";

globalThis.requestAnimationFrame = (fn) => setTimeout(fn, 0);

const { blankItem } = await import("../../web/src/lib/items.js");
const page = await import("../../web/src/vault/page.js");
const { editItem } = await import("../../web/src/vault/editor.js");

const PERSONAL = { id: "p", kind: "personal", name: "Personal", open: true, canEdit: true, canManage: true, members: [] };

function whole(id, title, password) {
  const item = blankItem("login");
  item.title = title;
  Object.assign(item.login, { username: `${id}-user`, password, urls: [`https://${id}.example`] });
  return { id, vault: "p", revision: 1, item, updatedBy: "Ann" };
}
const WHOLE = [whole("a", "Alpha", "a-secret"), whole("b", "Bravo", "b-secret"), whole("c", "Charlie", "c-secret")];
const LISTED = WHOLE.map((e) => ({
  ...e,
  partial: true,
  item: { type: "login", title: e.item.title, favorite: false, tags: [], fields: [], login: { username: e.item.login.username, urls: e.item.login.urls } },
}));

// The whole items are held back until the test lets them through.
let release;
let held;
function holdWhole() {
  held = new Promise((resolve) => (release = resolve));
}

let sent;
before(async () => {
  holdWhole();
  resetBody(PANES);
  ({ sent } = fakeRuntime(async (message) => {
    switch (message.type) {
      case "status":
        return UNLOCKED_STATUS;
      case "entries":
        if (message.list) return { entries: LISTED };
        await held;
        return { entries: WHOLE };
      case "vaults":
        return { vaults: [PERSONAL], me: { id: "u" } };
      case "site-icons":
        return { icons: {}, missing: [] };
      default:
        return {};
    }
  }));
  await page.start();
});

const detail = () => document.getElementById("detail");
// Waits (up to a generous limit) for what the page does once the whole items are in, however slow
// the machine is today.
async function eventually(check) {
  for (const end = Date.now() + 10000; !check() && Date.now() < end; ) await settle(5);
}
const titles = () => [...document.querySelectorAll("#list .item-row .title")].map((n) => n.textContent);

describe("before the whole items are in", () => {
  it("draws the list from the cut-down entries, shows an item only once it is whole, then searches every field", async () => {
    await settle(10);
    assert.ok(sent.some((m) => m.type === "entries" && m.list === true), "the list's entries are asked for first");
    assert.deepEqual(titles(), ["Alpha", "Bravo", "Charlie"]);
    assert.equal(page.state.partial, true);
    assert.equal(document.querySelector("#side .count.warn"), null, "no health count from cut-down items");

    page.showItem("b");
    await settle(10);
    assert.equal(detail().querySelector(".item-view"), null, "no view of a cut-down item");

    const rows = [...document.querySelectorAll("#list .item-row")];
    release();
    await eventually(() => detail().querySelector(".item-view")?.dataset.id === "b");
    assert.equal(page.state.partial, false);
    assert.deepEqual([...document.querySelectorAll("#list .item-row")], rows, "the rows drawn from the list's entries stay: they show the same");
    assert.equal(detail().querySelector(".item-view")?.dataset.id, "b", "the view follows once the item is whole");
    assert.match(detail().textContent, /b-user/);
    assert.ok(page.entryById("b").item.login.password === "b-secret");
  });

  it("fills the editor from the whole item when asked with a cut-down one", async () => {
    holdWhole();
    await page.load();
    await settle(10);
    assert.equal(page.state.partial, true);
    editItem(page.entryById("c"));
    await settle(10);
    assert.equal(detail().querySelector("form.editor"), null, "no form from a cut-down item");
    release();
    await eventually(() => detail().querySelector("form.editor input[name=password]") !== null);
    assert.equal(detail().querySelector("form.editor input[name=password]")?.value, "c-secret");
  });
});
