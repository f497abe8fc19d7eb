// The page kept current: a change of the cache that a background sync announces redraws the side
// bar, the list and the item view in place, and leaves an open editor's typed text alone.
import assert from "node:assert/strict";
import { before, beforeEach, describe, it } from "node:test";
import { PANES, fakeRuntime, flush, resetBody, settle } from "./ui-env.mjs";

globalThis.requestAnimationFrame = (fn) => setTimeout(fn, 0);

const { blankItem } = await import("../../web/src/lib/items.js");
const page = await import("../../web/src/vault/page.js");
const live = await import("../../web/src/vault/live.js");

const PERSONAL = { id: "p", kind: "personal", name: "Personal", open: true, canEdit: true, canManage: true, members: [] };
const TEAM = { id: "t", kind: "shared", name: "Team", open: true, canEdit: true, canManage: false, members: [] };

function login(id, vault, title, revision = 1) {
  const item = blankItem("login");
  item.title = title;
  item.login.username = `${id}@example.test`;
  return { id, vault, revision, item, updatedBy: "Ann" };
}

// What the service answers now; a test changes it as another device would.
let server;
let listeners;
let sent;

function announce() {
  for (const listener of listeners) listener({ cache: {} }, "local");
}

async function settled() {
  await flush(50);
  await settle(5);
  await flush(50);
}

before(async () => {
  resetBody(PANES);
  ({ listeners, sent } = fakeRuntime((message) => {
    switch (message.type) {
      case "status":
        return { signedIn: server.signedIn, locked: server.locked, needsPrevious: false, email: "ann@example.test", platform: "desktop", hello: { available: false, on: false } };
      case "entries":
        return server.locked ? { error: "locked", message: "Zentra Pass is locked." } : { entries: server.entries };
      case "vaults":
        return { vaults: server.vaults, me: { id: "u" } };
      case "sync":
        return {};
      case "site-icons":
        return { icons: {}, missing: [] };
      default:
        return { error: "unknown" };
    }
  }));
  server = { signedIn: true, locked: false, entries: [], vaults: [PERSONAL] };
  await page.start();
});

beforeEach(async () => {
  const many = Array.from({ length: 60 }, (_, i) => login(`n${String(i).padStart(2, "0")}`, "p", `Note ${String(i).padStart(2, "0")}`));
  server = { signedIn: true, locked: false, entries: [login("a", "t", "Alpha"), ...many], vaults: [PERSONAL, TEAM] };
  location.hash = "";
  page.state.filter = { kind: "all" };
  page.state.query = "";
  page.state.selected = null;
  await page.load();
  await settled();
});

const detail = () => document.getElementById("detail");
const titles = () => [...document.querySelectorAll("#list .item-row .title")].map((n) => n.textContent);

describe("a sync that brought changes from elsewhere", () => {
  it("adds a teammate's item to the list and keeps its scroll, the selection and the item on show", async () => {
    page.showItem("n30");
    const body = document.querySelector("#list .list-body");
    body.scrollTop = 700;
    server.entries = [...server.entries, login("b", "t", "Bravo from Bo")];
    announce();
    await settled();
    assert.ok(titles().includes("Bravo from Bo"));
    assert.equal(document.querySelector("#list .list-body").scrollTop, 700);
    assert.ok(document.querySelector('#list .item-row.active[data-id="n30"]'));
    assert.equal(detail().querySelector(".item-view").dataset.id, "n30");
    assert.ok(!sent.some((m) => m.type === "sync"), "an announced change is drawn without another sync");
  });

  it("a changed role takes the Edit button away from the item on show; a removed item closes", async () => {
    page.showItem("a");
    assert.ok([...detail().querySelectorAll("button")].some((b) => b.textContent.includes("Edit")));
    server.vaults = [PERSONAL, { ...TEAM, canEdit: false }];
    announce();
    await settled();
    assert.ok(![...detail().querySelectorAll("button")].some((b) => b.textContent.includes("Edit")));
    assert.match(detail().textContent, /You can view this vault but not change it\./);

    server.entries = server.entries.filter((e) => e.id !== "a");
    announce();
    await settled();
    assert.equal(detail().querySelector(".item-view"), null);
    assert.ok(!titles().includes("Alpha"));
  });

  it("a vault taken away leaves its filter for all items", async () => {
    page.select({ vault: "t" });
    server.vaults = [PERSONAL];
    server.entries = server.entries.filter((e) => e.vault !== "t");
    announce();
    await settled();
    assert.deepEqual(page.state.filter, { kind: "all" });
    assert.ok(![...document.querySelectorAll("#side .nav")].some((n) => n.textContent.includes("Team")));
  });

  it("an open editor keeps what was typed, and says so when its item changed elsewhere", async () => {
    page.showItem("a");
    [...detail().querySelectorAll("button")].find((b) => b.textContent.includes("Edit")).click();
    await settled();
    const title = detail().querySelector('input[name="title"]');
    title.value = "Alpha, my version";
    // Another item changes: nothing to say.
    server.entries = server.entries.map((e) => (e.id === "n01" ? { ...e, revision: 2 } : e));
    announce();
    await settled();
    assert.equal(detail().querySelector('input[name="title"]'), title);
    assert.equal(detail().querySelector(".changed-elsewhere"), null);
    // Its own item changes.
    server.entries = server.entries.map((e) => (e.id === "a" ? { ...login("a", "t", "Alpha, theirs"), revision: 2 } : e));
    announce();
    await settled();
    assert.equal(detail().querySelector('input[name="title"]'), title);
    assert.equal(title.value, "Alpha, my version");
    assert.equal(detail().querySelector(".changed-elsewhere").textContent, live.CHANGED_ELSEWHERE);
  });

  it("the search box keeps its focus and text", async () => {
    const search = document.getElementById("search");
    search.focus();
    search.value = "note 1";
    search.dispatchEvent(new Event("input"));
    page.state.query = "note 1";
    server.entries = [...server.entries, login("c", "p", "Note 1000")];
    announce();
    await settled();
    const fresh = document.getElementById("search");
    assert.equal(document.activeElement, fresh);
    assert.equal(fresh.value, "note 1");
    assert.ok(titles().includes("Note 1000"));
  });

  it("a device signed out underneath shows the sign-in screen", async () => {
    server.signedIn = false;
    server.locked = true;
    announce();
    await settled();
    assert.match(detail().textContent, /Sign in to Zentra Pass/);
    server.signedIn = true;
    server.locked = false;
  });
});

describe("Sync now", () => {
  it("is in the side bar, syncs, and redraws in place", async () => {
    const button = [...document.querySelectorAll("#side .nav")].find((n) => n.textContent.includes("Sync now"));
    assert.ok(button);
    assert.equal(button.getAttribute("title"), "Sync now");
    server.entries = [...server.entries, login("d", "p", "Delta")];
    const before = sent.length;
    button.click();
    await settled();
    assert.ok(sent.slice(before).some((m) => m.type === "sync"));
    assert.ok(titles().includes("Delta"));
  });
});
