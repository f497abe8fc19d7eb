// Keeping the open vault current: when a sync brings what changed elsewhere (a teammate's item, a
// new role, a vault shared or taken away, the organization's sharing right), the side bar, the list
// and the item on show are drawn again where they are. Scroll positions, the selection, the search
// box and an open editor's typed text stay; an editor whose item changed elsewhere says so.

import { h, rpc, toast } from "../ui/dom.js";
import { canEditVault, drawList, drawSide, emptyDetail, entryById, load, panes, showItem, state, unlocked } from "./page.js";

export const CHANGED_ELSEWHERE = "This item changed on another device while you were editing. What you typed is still here.";
export const REMOVED_ELSEWHERE = "This item was removed on another device. What you typed is still here.";
export const NO_LONGER_EDITABLE = "You can no longer change this vault. What you typed is still here.";

const same = (a, b) => JSON.stringify(a) === JSON.stringify(b);

let running = null;
let again = false;

// Refreshes in place; a request while one runs makes it run once more when done.
export function refreshInPlace() {
  if (running) {
    again = true;
    return running;
  }
  running = (async () => {
    try {
      do {
        again = false;
        await refreshOnce();
      } while (again);
    } catch (error) {
      // Locked or signed out underneath: the page's own loading shows the right screen.
      if (error?.code === "locked" || error?.code === "signed-out") await load().catch(() => {});
    } finally {
      running = null;
    }
  })();
  return running;
}

export async function syncNow() {
  try {
    await rpc({ type: "sync" });
    await refreshInPlace();
    toast("Up to date");
  } catch (error) {
    toast(error.message);
  }
}

const nextFrame = () => new Promise((resolve) => requestAnimationFrame(() => setTimeout(resolve, 0)));

async function refreshOnce() {
  if (!unlocked()) return;
  const [status, entries, vaults] = await Promise.all([
    rpc({ type: "status" }),
    rpc({ type: "entries" }),
    rpc({ type: "vaults" }),
  ]);
  if (!status.signedIn || status.locked || status.needsPrevious) {
    await load();
    return;
  }
  const wasPartial = state.partial;
  const before = { entries: new Map(state.entries.map((e) => [e.id, e])), vaults: state.vaults };
  state.status = status;
  state.entries = Array.isArray(entries.entries) ? entries.entries : [];
  state.partial = false;
  state.vaults = Array.isArray(vaults.vaults) ? vaults.vaults : [];
  state.me = vaults.me ?? null;

  // A vault the list was showing that is gone: show everything instead.
  if (state.filter.vault !== undefined && !state.vaults.some((v) => v.id === state.filter.vault)) {
    state.filter = { kind: "all" };
  }

  const side = panes.side.scrollTop;
  drawSide();
  panes.side.scrollTop = side;

  // The first drawing with the whole items (just after unlocking) gives a frame between the side
  // bar and the list: each is drawn over thousands of entries, and both at once hold the frame.
  if (wasPartial && !state.filter.page) {
    await nextFrame();
    if (!unlocked()) return;
  }
  if (!state.filter.page) {
    // The search box is made anew with the list: keep its focus and caret.
    const search = document.activeElement?.id === "search" ? document.activeElement : null;
    const caret = search ? [search.selectionStart, search.selectionEnd] : null;
    drawList();
    if (search) {
      const fresh = document.getElementById("search");
      fresh?.focus({ preventScroll: true });
      if (fresh && caret) fresh.setSelectionRange(caret[0], caret[1]);
    }
  }
  detailInPlace(before);
}

function detailInPlace(before) {
  const detail = panes.detail;
  const editor = detail.querySelector("form.editor");
  if (editor) {
    noteOnEditor(editor, before);
    return;
  }
  const view = detail.querySelector(".item-view");
  if (!view) return;
  const id = view.dataset.id;
  const now = entryById(id);
  if (!now) {
    if (state.selected === id) state.selected = null;
    emptyDetail();
    return;
  }
  const was = before.entries.get(id);
  const vaultOf = (list) => list.find((v) => v.id === now.vault);
  if (same(was, now) && same(vaultOf(before.vaults), vaultOf(state.vaults))) return;
  const scroll = detail.scrollTop;
  showItem(id);
  detail.scrollTop = scroll;
}

// The editor keeps its form; it only learns what happened to the item it edits.
function noteOnEditor(editor, before) {
  const heading = editor.querySelector("h1");
  const editing = heading && heading.textContent.startsWith("Edit ") ? state.selected : null;
  if (editing === null) return;
  const was = before.entries.get(editing);
  const now = entryById(editing);
  let text = null;
  if (!now) text = REMOVED_ELSEWHERE;
  else if (!canEditVault(now.vault)) text = NO_LONGER_EDITABLE;
  else if (was && now.revision !== was.revision) text = CHANGED_ELSEWHERE;
  if (!text) return;
  let note = editor.querySelector(".changed-elsewhere");
  if (!note) {
    note = h("div", { class: "error changed-elsewhere", role: "status" });
    heading.after(note);
  }
  note.textContent = text;
}
