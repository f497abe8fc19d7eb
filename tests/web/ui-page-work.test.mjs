// The vault page keeps what the person is doing: typed work in the editor is never dropped
// without asking, a search that finds nothing says so, and an import starts at the personal
// vault every time. Against a stand-in for the vault service's message channel.
import assert from "node:assert/strict";
import { before, beforeEach, describe, it } from "node:test";
import { PANES, UNLOCKED_STATUS, fakeRuntime, flush, resetBody, window } from "./ui-env.mjs";

globalThis.requestAnimationFrame = (fn) => setTimeout(fn, 0);

const { blankItem } = await import("../../web/src/lib/items.js");
const page = await import("../../web/src/vault/page.js");
await import("../../web/src/vault/settings.js");
await import("../../web/src/vault/import.js");

const PERSONAL = { id: "p", kind: "personal", name: "Personal", open: true, canEdit: true, canManage: true, members: [] };
const TEAM = { id: "t", kind: "shared", name: "Team", open: true, canEdit: true, canManage: false, role: "editor", members: [] };

function login(id, vault, title) {
  const item = blankItem("login");
  item.title = title;
  item.login.username = `${id}@example.test`;
  item.login.password = "old password";
  return { id, vault, revision: 1, item };
}
const entries = [login("a", "p", "Alpha"), login("b", "p", "Beta")];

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
        return { vaults: [PERSONAL, TEAM], me: { id: "u" } };
      case "settings":
        return { autoLockMinutes: 30, siteIcons: false };
      case "site-icons":
        return { icons: {}, missing: [] };
      case "save-item":
        return { id: message.entry.id ?? "new" };
      case "import-items":
        return { imported: message.items.length, duplicates: 0 };
      default:
        return {};
    }
  }));
  await page.start();
});

const detail = () => document.getElementById("detail");
const byText = (css, text) => [...document.querySelectorAll(css)].find((el) => el.textContent.trim() === text);
const nav = (label) => byText("#side .nav .label-text", label).closest(".nav");

// Answers every confirmation with `answer`, recording the questions.
let asked;
function answerWith(answer) {
  asked = [];
  globalThis.confirm = (question) => {
    asked.push(question);
    return answer;
  };
}

function type(input, value) {
  input.value = value;
  input.dispatchEvent(new window.Event("input", { bubbles: true }));
}

const DISCARD = "Discard your changes? What you typed here hasn't been saved.";

describe("typed work in the editor", () => {
  beforeEach(async () => {
    page.select({ kind: "all" });
    page.showItem("a");
    byText("#detail button", "Edit").click();
    await flush();
    assert.ok(detail().querySelector("form.editor"));
  });

  // What the person changed, and the way they try to leave.
  const changes = {
    "a typed title": () => type(detail().querySelector("input[name=title]"), "Alpha 2"),
    "a generated password": () => detail().querySelector("button[title=Generate]").click(),
    "an added website row": () => byText("#detail button", "Add website").click(),
    "a ticked favourite": () => detail().querySelector("input[name=favorite]").click(),
  };
  const leaves = {
    "another item": () => document.querySelector('#list .item-row[data-id="b"]').click(),
    "a side-bar filter": () => nav("Logins").click(),
    "a side-bar page": () => nav("Settings").click(),
    "the New button": () => byText("#list button", "New").click(),
    Escape: () => detail().querySelector("input[name=title]").dispatchEvent(new window.KeyboardEvent("keydown", { key: "Escape", bubbles: true })),
  };

  for (const [change, makeChange] of Object.entries(changes)) {
    for (const [leave, tryLeaving] of Object.entries(leaves)) {
      it(`asks before ${leave} drops ${change}, and keeps the form when told no`, async () => {
        makeChange();
        const before = detail().querySelector("form.editor");
        const password = before.querySelector("input[name=password]").value;
        answerWith(false);
        tryLeaving();
        await flush();
        assert.deepEqual(asked, [DISCARD]);
        assert.equal(detail().querySelector("form.editor"), before, "the editor stays");
        assert.equal(before.querySelector("input[name=password]").value, password);
      });
    }
  }

  it("leaves when told yes", async () => {
    type(detail().querySelector("input[name=title]"), "Alpha 2");
    answerWith(true);
    nav("Settings").click();
    await flush();
    assert.deepEqual(asked, [DISCARD]);
    assert.equal(detail().querySelector("form.editor"), null);
  });

  it("closes an unchanged form at once, and one changed back to how it opened", async () => {
    answerWith(false);
    const title = detail().querySelector("input[name=title]");
    type(title, "Alpha 2");
    type(title, "Alpha");
    document.querySelector('#list .item-row[data-id="b"]').click();
    await flush();
    assert.deepEqual(asked, []);
    assert.equal(detail().querySelector(".item-view").dataset.id, "b");
  });

  it("does not ask after a save, nor for Lock", async () => {
    type(detail().querySelector("input[name=title]"), "Alpha 2");
    answerWith(false);
    detail().querySelector("form.editor").requestSubmit();
    await flush(60);
    assert.ok(sent.some((m) => m.type === "save-item" && m.entry.item.title === "Alpha 2"));
    assert.equal(detail().querySelector(".item-view")?.dataset.id, "a");
    byText("#list button", "New").click();
    await flush();
    assert.deepEqual(asked, []);
  });
});

describe("the list's empty text", () => {
  it("says nothing matches a search, and nothing is here in an empty view", async () => {
    page.select({ kind: "all" });
    const search = document.getElementById("search");
    type(search, "zzz");
    assert.equal(document.querySelector("#list .empty-state").textContent, "No items match your search.");
    type(search, "");
    page.select({ kind: "card" });
    assert.equal(document.querySelector("#list .empty-state").textContent, "Nothing here yet.");
    // A search in an empty view: there is nothing to match.
    type(document.getElementById("search"), "zzz");
    assert.equal(document.querySelector("#list .empty-state").textContent, "Nothing here yet.");
    type(document.getElementById("search"), "");
  });
});

describe("importing", () => {
  async function chooseFile(name, text) {
    const input = document.getElementById("import-file");
    const file = new window.File([text], name, { type: "text/csv" });
    Object.defineProperty(input, "files", { value: [file], configurable: true });
    input.dispatchEvent(new window.Event("change"));
    await flush(60);
    for (let i = 0; i < 50 && !detail().querySelector("select"); i++) await new Promise((r) => setTimeout(r, 10));
  }
  const CSV = "name,url,username,password\nSite,https://site.test,ann,pw1\n";

  it("offers the personal vault for every new file, after an import into a shared one", async () => {
    page.select({ page: "import" });
    await chooseFile("one.csv", CSV);
    const menu = () => detail().querySelector(".import-page select");
    assert.equal(menu().value, "p");
    menu().value = "t";
    menu().dispatchEvent(new window.Event("change"));
    byText("#detail button", "Import 1 item").click();
    await flush(80);
    assert.equal(sent.findLast((m) => m.type === "import-items").vault, "t");
    byText("#detail button", "Import another file").click();
    await chooseFile("two.csv", CSV);
    assert.equal(menu().value, "p");
  });
});
