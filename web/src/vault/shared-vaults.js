// The shared-vault pages: the form that makes a shared vault, and one shared vault's page with
// its members, adding teammates, sharing again, renaming, a new key, leaving and deleting. The
// vault service does the key work; these pages send messages and show what comes back. The rules
// of who may do what are applied here only to draw the page; the service and server enforce
// their own.

import { h, icon, initial, rpc, toast } from "../ui/dom.js";
import { ROLE_LABELS } from "./helpers.js";
import { panes, refresh, registerPage, select, setDetail, state } from "./page.js";
import { pageError } from "./parts.js";

export const SEARCH_WAIT_MS = 200;

// ---------------------------------------------------------------------------------------------
// Who may do what

const isOwner = (vault) => vault.role === "owner";

export function isMe(member) {
  return !!state.me && member?.user?.id === state.me.id;
}

export function mayChangeRole(vault, member) {
  if (!vault.canManage || isMe(member)) return false;
  return !(vault.role === "manager" && member.role === "owner");
}

export function mayRemove(vault, member) {
  return mayChangeRole(vault, member);
}

export function rolesFor(vault, member) {
  const roles = ["manager", "editor", "viewer"];
  if (isOwner(vault) || member.role === "owner") roles.unshift("owner");
  return roles;
}

export function rolesToAdd(vault) {
  const roles = ["editor", "viewer", "manager"];
  if (isOwner(vault)) roles.push("owner");
  return roles;
}

// ---------------------------------------------------------------------------------------------
// A new shared vault

export function newVault() {
  state.filter = { kind: "new-vault" };
  state.selected = null;
  panes.list.replaceChildren();
  const organization = state.status?.organization?.name || "your organization";
  const error = pageError();
  const name = h("input", { class: "input", id: "new-vault-name", placeholder: "Engineering, Finance, Marketing…", autocomplete: "off" });
  const description = h("input", { class: "input", id: "new-vault-description", placeholder: "What it's for (optional)", autocomplete: "off" });
  const create = h("button", { class: "btn primary", type: "submit" }, "Create vault");
  const form = h(
    "form",
    {
      class: "wrap",
      onsubmit: async (event) => {
        event.preventDefault();
        const wanted = name.value.trim();
        if (wanted === "") {
          name.focus();
          return;
        }
        create.disabled = true;
        error.clear();
        try {
          const { id } = await rpc({ type: "create-vault", name: wanted, description: description.value.trim() });
          await refresh();
          select({ vault: id });
        } catch (failure) {
          error.show(failure.message);
          create.disabled = false;
        }
      },
    },
    h("div", { class: "detail-top" }, h("div", { class: "avatar" }, icon("users")), h("h1", {}, "New shared vault")),
    h(
      "p",
      { class: "muted" },
      `Share logins with teammates in ${organization}. Each person you add gets their own copy of the vault's key, wrapped to them; the server can't open it.`,
    ),
    error.box,
    h("div", { class: "labelled" }, h("label", { class: "label", for: name.id }, "Name"), name),
    h("div", { class: "labelled" }, h("label", { class: "label", for: description.id }, "Description"), description),
    h("div", { class: "toolbar" }, create),
  );
  setDetail(form);
  name.focus();
}

// ---------------------------------------------------------------------------------------------
// One shared vault

function vaultById(id) {
  return state.vaults.find((vault) => vault.id === id) ?? null;
}

// Refreshes the page's data and draws this vault's page again, or all items when it is gone.
async function redraw(id) {
  await refresh();
  const fresh = vaultById(id);
  if (fresh && state.filter.vault === id) vaultPage(fresh);
  else if (!fresh) select({ kind: "all" });
}

function roleMenu(vault, member, error) {
  const allowed = mayChangeRole(vault, member);
  const roles = rolesFor(vault, member);
  if (!roles.includes(member.role)) roles.unshift(member.role);
  const menu = h(
    "select",
    { "aria-label": `Role of ${member.user?.name || member.user?.email || "member"}`, disabled: !allowed },
    roles.map((role) => h("option", { value: role }, ROLE_LABELS[role] ?? role)),
  );
  menu.value = member.role;
  menu.addEventListener("change", async () => {
    menu.disabled = true;
    try {
      await rpc({ type: "set-role", id: vault.id, userId: member.user.id, role: menu.value });
      await redraw(vault.id);
      toast("Role changed");
    } catch (failure) {
      error.show(failure.message);
      // The side bar and list follow the server; this page keeps the message on show.
      try {
        await refresh();
      } catch {
        // the failure above is the one to show
      }
      menu.value = member.role;
      menu.disabled = false;
    }
  });
  return menu;
}

function memberRow(vault, member, error) {
  const user = member.user ?? {};
  const mine = isMe(member);
  let reshare = null;
  if (member.needs_reshare === true) {
    if (vault.canManage && vault.open) {
      reshare = h(
        "button",
        {
          class: "btn",
          type: "button",
          title: "They changed their Zentra password",
          onclick: async () => {
            if (!confirm(`${user.email} reset their Zentra password. Share this vault with their new key?`)) return;
            await act(error, async () => {
              await rpc({ type: "reshare", id: vault.id, member });
              await redraw(vault.id);
              toast("Shared again");
            });
          },
        },
        "Share again",
      );
    } else {
      reshare = h("span", { class: "pill warn" }, "Needs re-share");
    }
  }
  const remove = mayRemove(vault, member)
    ? h(
        "button",
        {
          class: "icon-btn",
          type: "button",
          title: "Remove",
          "aria-label": "Remove",
          onclick: async () => {
            if (!confirm(`Remove ${user.email} from ${vault.name}? Zentra Pass then moves the vault to a new key.`)) return;
            await act(error, async () => {
              await rpc({ type: "remove-member", id: vault.id, userId: user.id });
              await redraw(vault.id);
              toast("Removed");
            });
          },
        },
        icon("trash"),
      )
    : null;
  return h(
    "div",
    { class: "member", dataset: { user: user.id } },
    h("div", { class: "avatar soft" }, initial(user.name || user.email)),
    h("div", { class: "text" }, h("div", {}, (user.name || user.email || "") + (mine ? " (you)" : "")), h("div", { class: "faint" }, user.email ?? "")),
    reshare,
    roleMenu(vault, member, error),
    remove,
  );
}

async function act(error, work) {
  error.clear();
  try {
    await work();
  } catch (failure) {
    error.show(failure.message);
  }
}

function addPeople(vault, error) {
  const search = h("input", {
    class: "input",
    type: "search",
    placeholder: "Search teammates by name or email",
    "aria-label": "Search teammates by name or email",
    autocomplete: "off",
    style: "flex: 1 1 auto; min-width: 0",
  });
  const roles = rolesToAdd(vault);
  const roleToAdd = h(
    "select",
    { "aria-label": "Role", style: "flex: none; width: auto" },
    roles.map((role) => h("option", { value: role }, ROLE_LABELS[role])),
  );
  roleToAdd.value = "editor";
  const results = h("div", { class: "results" });
  let timer = null;
  let asked = 0;

  const show = (people) => {
    if (people.length === 0) {
      results.replaceChildren(
        h("p", { class: "faint" }, "No one else yet. Teammates appear here once they've opened Zentra Pass with your organization's Zentra account."),
      );
      return;
    }
    results.replaceChildren(
      ...people.map((person) => {
        const user = person.user ?? {};
        return h(
          "div",
          { class: "member", dataset: { user: user.id } },
          h("div", { class: "avatar soft" }, initial(user.name || user.email)),
          h("div", { class: "text" }, h("div", {}, user.name || user.email || ""), h("div", { class: "faint" }, user.email ?? "")),
          h(
            "button",
            {
              class: "btn",
              type: "button",
              onclick: (event) =>
                act(error, async () => {
                  event.currentTarget.disabled = true;
                  await rpc({ type: "add-member", id: vault.id, person, role: roleToAdd.value });
                  await redraw(vault.id);
                  toast(`${user.name || user.email} added`);
                }),
            },
            "Add",
          ),
        );
      }),
    );
  };

  const find = async (q) => {
    const mine = ++asked;
    try {
      const reply = await rpc({ type: "candidates", id: vault.id, q });
      // A slower answer to an older search must not replace a newer one.
      if (mine === asked) show(Array.isArray(reply.people) ? reply.people : []);
    } catch (failure) {
      if (mine === asked) error.show(failure.message);
    }
  };

  search.addEventListener("input", () => {
    if (timer !== null) clearTimeout(timer);
    timer = setTimeout(() => {
      timer = null;
      find(search.value);
    }, SEARCH_WAIT_MS);
  });
  find("");
  return [
    h("h2", {}, "Add people"),
    h("div", { class: "field-row" }, search, roleToAdd),
    h("div", { class: "panel candidates" }, results),
  ];
}

function nameSection(vault, error) {
  const name = h("input", { class: "input", id: "vault-name", value: vault.name ?? "", autocomplete: "off" });
  const description = h("input", { class: "input", id: "vault-description", value: vault.description ?? "", placeholder: "What it's for", autocomplete: "off" });
  const save = h("button", {
    class: "btn primary",
    type: "button",
    onclick: () =>
      act(error, async () => {
        // An emptied box keeps the vault's present name: a vault is never left nameless.
        const wanted = name.value.trim() || vault.name;
        await rpc({ type: "rename-vault", id: vault.id, name: wanted, description: description.value.trim() });
        await redraw(vault.id);
        toast("Saved");
      }),
  }, "Save name");
  const rotate = h("button", {
    class: "btn",
    type: "button",
    title: "Re-seal everything under a fresh key",
    onclick: async () => {
      if (!confirm("Move this vault to a new key now? Everyone keeps access; anyone who copied the old key loses it.")) return;
      await act(error, async () => {
        await rpc({ type: "rotate-vault", id: vault.id });
        await redraw(vault.id);
        toast("Vault moved to a new key");
      });
    },
  }, "Change key");
  return [
    h("h2", {}, "Name"),
    h("div", { class: "labelled" }, h("label", { class: "label", for: name.id }, "Name"), name),
    h("div", { class: "labelled" }, h("label", { class: "label", for: description.id }, "Description"), description),
    h("div", { class: "toolbar" }, save, rotate),
  ];
}

function endButton(vault, error) {
  const leaveOrDelete = async (type, question) => {
    if (!confirm(question)) return;
    await act(error, async () => {
      await rpc({ type, id: vault.id });
      await refresh();
      select({ kind: "all" });
    });
  };
  if (isOwner(vault)) {
    return h(
      "button",
      {
        class: "btn danger",
        type: "button",
        onclick: () => leaveOrDelete("delete-vault", `Delete ${vault.name} and everything in it, for everyone? This can't be undone.`),
      },
      icon("trash"),
      "Delete vault",
    );
  }
  return h(
    "button",
    { class: "btn danger", type: "button", onclick: () => leaveOrDelete("leave-vault", `Leave ${vault.name}?`) },
    "Leave vault",
  );
}

export function vaultPage(vault) {
  if (!vault) {
    select({ kind: "all" });
    return;
  }
  const error = pageError();
  const manages = vault.canManage === true && vault.open === true;
  const members = Array.isArray(vault.members) ? vault.members : [];
  setDetail(
    h(
      "div",
      { class: "wrap vault-page", dataset: { id: vault.id } },
      h(
        "div",
        { class: "detail-top" },
        h("div", { class: "avatar" }, icon("users")),
        h("h1", {}, vault.name),
        h("span", { class: "pill" }, ROLE_LABELS[vault.role] ?? vault.role),
      ),
      vault.open
        ? null
        : h(
            "div",
            { class: "notice warn" },
            "You changed your Zentra password and this vault's key was sealed to the old one. A manager or owner of the vault needs to share it with you again.",
          ),
      error.box,
      h("h2", {}, "People"),
      h("div", { class: "panel members" }, members.map((member) => memberRow(vault, member, error))),
      manages ? addPeople(vault, error) : null,
      manages ? nameSection(vault, error) : null,
      h("div", { class: "toolbar" }, endButton(vault, error)),
    ),
  );
}

registerPage("new-vault", () => newVault());
registerPage("vault", (id) => vaultPage(vaultById(id)));
