// The shared-vault pages against a stand-in message channel: who sees which controls, the
// teammate search's wait, and the name rules of creating and renaming.
import assert from "node:assert/strict";
import { before, beforeEach, describe, it } from "node:test";
import { PANES, fakeRuntime, flush, resetBody, settle } from "./ui-env.mjs";

globalThis.requestAnimationFrame = (fn) => setTimeout(fn, 0);
globalThis.confirm = () => true;

const page = await import("../../web/src/vault/page.js");
const { newVault, vaultPage } = await import("../../web/src/vault/shared-vaults.js");

const person = (id, role, extra = {}) => ({ user: { id, name: id.toUpperCase(), email: `${id}@acme.test` }, role, identity: { version: 1 }, ...extra });
const PERSONAL = { id: "p", kind: "personal", name: "Personal", role: "owner", open: true, canEdit: true, canManage: true, members: [] };
function shared(role, members, extra = {}) {
  return {
    id: "s",
    kind: "shared",
    name: "Team",
    description: "",
    role,
    open: true,
    canEdit: role !== "viewer",
    canManage: role === "owner" || role === "manager",
    members,
    ...extra,
  };
}

let vaults = [PERSONAL];
let sent;

before(async () => {
  resetBody(PANES);
  ({ sent } = fakeRuntime((message) => {
    switch (message.type) {
      case "status":
        return { signedIn: true, locked: false, needsPrevious: false, platform: "desktop", organization: { name: "Acme", can_share: true } };
      case "entries":
        return { entries: [] };
      case "vaults":
        return { vaults, me: { id: "me" } };
      case "candidates":
        return { people: [] };
      case "create-vault":
        return { id: "s" };
      default:
        return {};
    }
  }));
  await page.start();
});

beforeEach(() => {
  sent.length = 0;
});

const detail = () => document.getElementById("detail");
const row = (id) => detail().querySelector(`.members .member[data-user="${id}"]`);
const roleOptions = (id) => [...row(id).querySelector("select").options].map((o) => o.textContent);
const buttonTexts = () => [...detail().querySelectorAll(".toolbar button")].map((b) => b.textContent.trim());
const types = () => sent.map((m) => m.type);

describe("a shared vault's page follows who may do what", () => {
  it("a manager: Owner only on the owner's row, which is locked and has no remove; own row locked; may leave", async () => {
    const vault = shared("manager", [person("o", "owner"), person("me", "manager"), person("e", "editor")]);
    vaultPage(vault);
    await flush();
    assert.deepEqual(roleOptions("o"), ["Owner", "Manager", "Editor", "Viewer"]);
    assert.equal(row("o").querySelector("select").disabled, true);
    assert.equal(row("o").querySelector('button[title="Remove"]'), null);
    assert.equal(row("me").querySelector("select").disabled, true);
    assert.equal(row("me").querySelector('button[title="Remove"]'), null);
    assert.match(row("me").textContent, /ME \(you\)/);
    assert.deepEqual(roleOptions("e"), ["Manager", "Editor", "Viewer"]);
    assert.equal(row("e").querySelector("select").disabled, false);
    assert.ok(row("e").querySelector('button[title="Remove"]'));
    assert.ok(buttonTexts().includes("Leave vault"));
    assert.ok(!buttonTexts().includes("Delete vault"));
    // The roles to add with: no Owner for a manager, Editor chosen.
    const addRole = detail().querySelector('select[aria-label="Role"]');
    assert.deepEqual([...addRole.options].map((o) => o.textContent), ["Editor", "Viewer", "Manager"]);
    assert.equal(addRole.value, "editor");
  });

  it("the owner may offer Owner and remove anyone but themself, and deletes instead of leaving", async () => {
    vaultPage(shared("owner", [person("me", "owner"), person("e", "editor", { needs_reshare: true })]));
    await flush();
    assert.deepEqual(roleOptions("e"), ["Owner", "Manager", "Editor", "Viewer"]);
    assert.ok(row("e").querySelector('button[title="Remove"]'));
    assert.equal(row("e").querySelector('button[title="They changed their Zentra password"]').textContent, "Share again");
    assert.deepEqual(buttonTexts().filter((t) => /vault$/.test(t)), ["Delete vault"]);
    assert.ok([...detail().querySelectorAll('select[aria-label="Role"] option')].some((o) => o.textContent === "Owner"));
  });

  it("a viewer, or anyone without the key, sees members read-only and none of the keyed sections", async () => {
    for (const vault of [
      shared("viewer", [person("o", "owner"), person("me", "viewer", { needs_reshare: true })]),
      shared("manager", [person("o", "owner"), person("me", "manager"), person("e", "editor", { needs_reshare: true })], { open: false }),
    ]) {
      vaultPage(vault);
      await flush();
      assert.equal(detail().querySelector('input[type="search"]'), null, vault.role);
      assert.equal(detail().querySelector("#vault-name"), null);
      assert.ok(!buttonTexts().includes("Share again"));
      assert.equal(detail().querySelectorAll(".pill.warn").length, 1);
      assert.equal(!!detail().querySelector(".notice.warn"), vault.open === false);
      assert.ok(buttonTexts().includes("Leave vault"));
    }
  });
});

describe("the shared-vault actions", () => {
  it("searches once, 200 ms after the last keystroke", async () => {
    vaultPage(shared("owner", [person("me", "owner")]));
    await flush();
    assert.deepEqual(sent.filter((m) => m.type === "candidates").map((m) => m.q), [""]);
    sent.length = 0;
    const search = detail().querySelector('input[type="search"]');
    for (const text of ["a", "an", "ann"]) {
      search.value = text;
      search.dispatchEvent(new Event("input"));
      await settle(60);
    }
    await settle(100);
    assert.equal(sent.length, 0, "nothing before the wait is over");
    await settle(80);
    assert.deepEqual(sent, [{ type: "candidates", id: "s", q: "ann" }]);
    await flush();
    assert.match(detail().querySelector(".candidates").textContent, /^No one else yet\./);
  });

  it("an emptied name keeps the vault's present name", async () => {
    vaultPage(shared("owner", [person("me", "owner")], { name: "Team", description: "old" }));
    await flush();
    detail().querySelector("#vault-name").value = "   ";
    detail().querySelector("#vault-description").value = " new ";
    [...detail().querySelectorAll("button")].find((b) => b.textContent === "Save name").click();
    await flush();
    assert.deepEqual(sent.find((m) => m.type === "rename-vault"), { type: "rename-vault", id: "s", name: "Team", description: "new" });
  });

  it("a new vault named with spaces alone sends nothing; a real name is trimmed and sent", async () => {
    newVault();
    await flush();
    assert.equal(document.activeElement?.id, "new-vault-name");
    assert.match(detail().textContent, /teammates in Acme\./);
    const form = detail().querySelector("form");
    detail().querySelector("#new-vault-name").value = "   ";
    form.requestSubmit();
    await flush();
    assert.deepEqual(types(), []);
    vaults = [PERSONAL, shared("owner", [person("me", "owner")])];
    detail().querySelector("#new-vault-name").value = "  Finance ";
    form.requestSubmit();
    await flush(60);
    assert.deepEqual(sent[0], { type: "create-vault", name: "Finance", description: "" });
    await settle(10);
    assert.equal(detail().querySelector(".vault-page")?.dataset.id, "s");
  });
});
