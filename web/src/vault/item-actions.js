// What people do to the item they are looking at without opening the editor: delete it (from the
// item view, the editor or the Delete key in the list) with a chance to take it back, star it,
// copy its username, password or code with a shortcut, and look through its former passwords.

import { displayTitle, hasTotp } from "../lib/items.js";
import { copyText, h, icon, rpc, toast, toastAction } from "../ui/dom.js";
import { emptyDetail, entryById, refresh, showItem, state, vaultName } from "./page.js";

// How long the toast offers "Undo" after a deletion.
export const UNDO_MS = 10000;

// Shortcuts on the selected item. Ctrl+C copies the password only when nothing is selected and no
// text box has the focus, so copying text on the page works as everywhere else.
export const SHORTCUTS = Object.freeze({ username: "Ctrl+B", password: "Ctrl+C", code: "Ctrl+Shift+C" });

// A question in the window whose buttons say what they do. Gives true for the action, false for
// Cancel, Escape or a click beside it. Cancel has the focus: Enter alone deletes nothing.
export function ask({ title, text, action, danger = true }) {
  return new Promise((resolve) => {
    const cancel = h("button", { class: "btn", type: "button", value: "cancel" }, "Cancel");
    const confirmButton = h("button", { class: danger ? "btn danger" : "btn primary", type: "button", value: "yes" }, action);
    const dialog = h(
      "dialog",
      { class: "ask", "aria-labelledby": "ask-title", "aria-describedby": "ask-text" },
      h("h2", { id: "ask-title" }, title),
      h("p", { id: "ask-text" }, text),
      h("div", { class: "toolbar" }, confirmButton, cancel),
    );
    let answer = false;
    const finish = (value) => {
      answer = value;
      dialog.close();
    };
    confirmButton.addEventListener("click", () => finish(true));
    cancel.addEventListener("click", () => finish(false));
    // A click on the backdrop lands on the dialog element itself.
    dialog.addEventListener("click", (event) => {
      if (event.target === dialog) finish(false);
    });
    dialog.addEventListener("close", () => {
      dialog.remove();
      resolve(answer);
    });
    document.body.append(dialog);
    dialog.showModal();
    cancel.focus();
  });
}

// Asks, deletes, and offers "Undo" for a while; Undo brings the item back as it was, history and
// all, and shows it. Gives true when the item was deleted.
export async function deleteEntry(entry) {
  const name = displayTitle(entry.item);
  const yes = await ask({
    title: `Delete ${name}?`,
    text: `Everyone with access to ${vaultName(entry.vault)} loses it too.`,
    action: "Delete",
  });
  if (!yes) return false;
  try {
    await rpc({ type: "delete-item", id: entry.id });
  } catch (error) {
    toast(error.message);
    return false;
  }
  if (state.selected === entry.id) state.selected = null;
  await refresh().catch(() => {});
  emptyDetail();
  toastAction("Deleted", "Undo", () => undoDelete(entry.id), UNDO_MS);
  return true;
}

let undoing = false;
async function undoDelete(id) {
  if (undoing) return;
  undoing = true;
  try {
    const reply = await rpc({ type: "restore-item", id });
    await refresh().catch(() => {});
    showItem(reply.id);
    toast("Restored");
  } catch (error) {
    toast(error.message);
  } finally {
    undoing = false;
  }
}

// The star in the item view: saved at once, like any other change to the item.
export function favoriteButton(entry, editable) {
  const on = entry.item.favorite === true;
  if (!editable) return on ? icon("star") : null;
  const label = on ? "Remove from favorites" : "Add to favorites";
  const button = h(
    "button",
    { class: on ? "icon-btn star on" : "icon-btn star", type: "button", title: label, "aria-label": label, "aria-pressed": on ? "true" : "false" },
    icon("star"),
  );
  button.addEventListener("click", async () => {
    button.disabled = true;
    try {
      await rpc({ type: "save-item", entry: { id: entry.id, vault: entry.vault, revision: entry.revision, item: { ...entry.item, favorite: !on } } });
      await refresh();
      showItem(entry.id);
      document.querySelector("#detail .star")?.focus();
    } catch (error) {
      button.disabled = false;
      toast(error.message);
      if (error.code === "conflict") refresh().then(() => showItem(entry.id)).catch(() => {});
    }
  });
  return button;
}

const dateFormat = new Intl.DateTimeFormat(undefined, { dateStyle: "medium", timeStyle: "short" });
export function replacedOn(changedAt) {
  const when = new Date(changedAt);
  return Number.isNaN(when.getTime()) ? "Replaced" : `Replaced ${dateFormat.format(when)}`;
}

// "Password history (n)": closed at first; each former password masked, with Show and Copy and
// when it was replaced.
export function passwordHistory(item, fieldRow) {
  const history = Array.isArray(item.passwordHistory) ? item.passwordHistory.filter((entry) => typeof entry?.password === "string" && entry.password !== "") : [];
  if (history.length === 0) return null;
  return h(
    "details",
    { class: "detail-field history" },
    h("summary", {}, `Password history (${history.length})`),
    history.map((entry) => fieldRow(replacedOn(entry.changedAt), entry.password, { secret: true, copyLabel: "former password", copied: "Password copied" })),
  );
}

function typing(target) {
  return !!target?.closest?.("input, textarea, select, [contenteditable='true']");
}

// The page's key handler passes each key here first; true when it was ours.
export function itemKey(event) {
  const target = event.target;
  if (event.key === "Delete" && !event.ctrlKey && !event.altKey && !event.metaKey && !event.shiftKey) {
    const row = target?.closest?.(".item-row");
    const entry = row ? entryById(row.dataset.id) : null;
    if (!entry || !editableVault(entry.vault)) return false;
    event.preventDefault();
    deleteEntry(entry).then((done) => {
      if (!done) document.querySelector(`.item-row[data-id="${CSS.escape(entry.id)}"]`)?.focus();
    });
    return true;
  }
  const ctrl = event.ctrlKey && !event.altKey && !event.metaKey;
  // Ctrl+Z while the toast offers "Undo" takes the deletion back.
  if (ctrl && event.key.toLowerCase() === "z" && !event.shiftKey && !typing(target)) {
    const undo = document.querySelector(".toast.with-action .toast-action");
    if (!undo) return false;
    event.preventDefault();
    undo.click();
    return true;
  }
  if (!ctrl || state.selected === null || typing(target) || target?.closest?.("dialog")) return false;
  const entry = entryById(state.selected);
  if (!entry || entry.item.type !== "login") return false;
  const key = event.key.toLowerCase();
  const login = entry.item.login ?? {};
  if (key === "b" && !event.shiftKey) {
    event.preventDefault();
    if (login.username) copyText(login.username, "Username copied");
    return true;
  }
  if (key === "c" && !event.shiftKey) {
    // Text the person selected is copied as usual.
    if (String(document.getSelection?.() ?? "") !== "") return false;
    event.preventDefault();
    if (login.password) copyText(login.password, "Password copied");
    return true;
  }
  if (key === "c" && event.shiftKey) {
    event.preventDefault();
    if (hasTotp(entry.item)) {
      rpc({ type: "totp", id: entry.id })
        .then((reply) => reply.code && copyText(String(reply.code.code), "Code copied"))
        .catch((error) => toast(error.message));
    }
    return true;
  }
  return false;
}

function editableVault(id) {
  const vault = state.vaults.find((v) => v.id === id);
  return !!vault && vault.open !== false && vault.canEdit === true;
}
