// The vault page's shell: its state, loading and refreshing, the sign-in and lock screens, the
// side bar, the item list with its search, the read-only item view and routing by the address
// fragment. The editor lives in editor.js; other pages plug in through registerPage.

import { iconDomain } from "../lib/icons.js";
import { displayTitle, forgetItemTexts, hasTotp, search as searchEntries, subtitle } from "../lib/items.js";
import { copyText, countdownRing, h, icon, rpc, toast } from "../ui/dom.js";
import { itemAvatar, loadSiteIcons } from "../ui/site-icons.js";
import { editItem } from "./editor.js";
import { SHORTCUTS, deleteEntry, favoriteButton, itemKey, passwordHistory } from "./item-actions.js";
import { refreshInPlace, syncNow } from "./live.js";
import {
  KIND_LABELS,
  SIDE_KINDS,
  filtered,
  forgetHealth,
  healthOf,
  needsReshare,
  parseFragment,
  prepareAhead,
  sideCounts,
  sortedTags,
  splitCode,
  vaultNameIn,
  websiteHref,
} from "./helpers.js";

export const state = {
  status: null,
  entries: [],
  // True while the entries are the list's cut-down ones (just after unlocking): the whole items
  // follow a moment later, and whatever needs them waits for wholeEntries().
  partial: false,
  vaults: [],
  me: null,
  filter: { kind: "all" },
  query: "",
  selected: null,
  askedOnOpen: false,
  deviceAvailable: false,
};

export const panes = {
  get side() {
    return document.getElementById("side");
  },
  get list() {
    return document.getElementById("list");
  },
  get detail() {
    return document.getElementById("detail");
  },
};

const asset = (path) => new URL(path, import.meta.url).href;

// Pages drawn by other modules (settings, devices, import, a shared vault's page, the new-vault
// form). Until one registers, its choice shows the empty detail.
const pages = new Map();
export function registerPage(name, draw) {
  pages.set(name, draw);
}

// The verification code on show ticks on this timer; whatever takes the detail pane stops it.
let codeTimer = null;
export function stopCode() {
  if (codeTimer !== null) clearInterval(codeTimer);
  codeTimer = null;
}

// Typed work in the detail pane (the editor) registers a check here; whatever the person does to
// leave it (another item, the side bar, New, Escape, the address) asks first while the check
// says there are changes. Drawing anything else into the pane drops the check.
let unsaved = null;
export function guardUnsaved(check) {
  unsaved = check;
}

export function mayLeave() {
  if (!unsaved || !unsaved()) return true;
  if (!confirm("Discard your changes? What you typed here hasn't been saved.")) return false;
  unsaved = null;
  return true;
}

export function setDetail(...nodes) {
  stopCode();
  unsaved = null;
  panes.detail.replaceChildren(...nodes);
  panes.detail.scrollTop = 0;
}

export function errorBox(message) {
  return h("div", { class: "error", role: "alert" }, message);
}

export function mark(size) {
  return h("img", { class: "mark", src: asset("../../icons/mark.svg"), alt: "", width: size, height: size });
}

// ---------------------------------------------------------------------------------------------
// Loading

function isOpen(status) {
  return !!status && status.signedIn && !status.locked && !status.needsPrevious;
}

// `list`: the list's entries first (on unlocking), the whole items following in the background.
async function fetchData({ list = false } = {}) {
  const [entries, vaults] = await Promise.all([rpc({ type: "entries", list }), rpc({ type: "vaults" })]);
  state.entries = Array.isArray(entries.entries) ? entries.entries : [];
  state.partial = state.entries.some((entry) => entry.partial === true);
  state.vaults = Array.isArray(vaults.vaults) ? vaults.vaults : [];
  state.me = vaults.me ?? null;
}

function drawOpen() {
  drawSide();
  drawList();
  // Asked for once the rows are painted: working out thousands of items' sites is not in the way
  // of the first screen.
  const entries = state.entries;
  requestAnimationFrame(() =>
    setTimeout(() => {
      if (unlocked()) loadSiteIcons(entries.map((entry) => entry.item));
    }, 0),
  );
}

export async function load() {
  state.status = await rpc({ type: "status" });
  if (!isOpen(state.status)) {
    lockedPage();
    return;
  }
  try {
    await fetchData({ list: true });
  } catch (error) {
    if (error.code === "locked") {
      state.status = { ...state.status, locked: true };
      lockedPage();
      return;
    }
    throw error;
  }
  state.askedOnOpen = true;
  drawOpen();
  wholeEntries().catch(() => {});
}

// Resolves once the page holds whole items: the service opens them in the background after the
// list was drawn from its index, and the page draws them in place (searches then reach notes and
// every field too).
let filling = null;
export function wholeEntries() {
  if (!state.partial) return Promise.resolve();
  if (!filling) {
    filling = (async () => {
      try {
        const reply = await rpc({ type: "entries" });
        const entries = Array.isArray(reply.entries) ? reply.entries : [];
        await prepareAhead(entries);
        // The side bar's Password health count, in a task of its own rather than in the redraw.
        healthOf(entries);
        await new Promise((resolve) => setTimeout(resolve, 0));
        if (state.partial) await refreshInPlace();
      } finally {
        filling = null;
      }
    })();
  }
  return filling;
}

// Syncs, then draws what the service holds. After a change of its own the service has synced
// already: `{ sync: false }` saves a second round trip.
export async function refresh({ sync = true } = {}) {
  if (sync) {
    try {
      await rpc({ type: "sync" });
    } catch {
      // Offline or refused: show what we have.
    }
  }
  await fetchData();
  drawOpen();
}

export function unlocked() {
  return isOpen(state.status);
}

// After unlocking, typing goes to the search box unless what was routed to took the focus.
function focusSearch() {
  const focused = document.activeElement;
  if (focused && focused !== document.body && focused.isConnected) return;
  document.getElementById("search")?.focus();
}

async function loadAndRoute() {
  await load();
  if (unlocked()) {
    await route();
    focusSearch();
  }
}

async function reload() {
  try {
    await loadAndRoute();
  } catch (error) {
    setDetail(errorBox(error.message));
  }
}

export async function start() {
  const changes = globalThis.chrome?.storage?.onChanged;
  if (changes) {
    changes.addListener((change, area) => {
      // A sync brought changes made elsewhere: draw them where they are.
      if (area === "local" && change?.cache) {
        if (unlocked()) refreshInPlace();
        return;
      }
      const keys = change?.keys;
      if (area !== "session" || !keys) return;
      if (keys.oldValue === undefined || keys.newValue === undefined) reload();
    });
  }
  window.addEventListener("hashchange", () => {
    if (unlocked() && mayLeave()) route().catch((error) => setDetail(errorBox(error.message)));
  });
  document.addEventListener("keydown", onKey);
  watchListPane();
  await reload();
  // The first screen is drawn: start-up timing (bench/startup) waits for this mark.
  performance.mark("zentra-ready");
}

// Screens without a list (locked, settings, devices, import) give the list's column to the detail
// pane. Whoever empties or fills the list pane, the window's layout follows; a class rather than
// :has(:empty), whose restyling WebKit misses when the pane fills again.
function watchListPane() {
  const pane = panes.list;
  const app = pane?.parentElement;
  if (!app) return;
  const follow = () => app.classList.toggle("no-list", pane.childElementCount === 0);
  new MutationObserver(follow).observe(pane, { childList: true });
  follow();
}

// ---------------------------------------------------------------------------------------------
// Routing

export async function route() {
  const target = parseFragment(location.hash);
  if (target.page) return select({ page: target.page });
  if (target.item !== undefined) return showItem(target.item);
  if (target.edit !== undefined) return editLinked(target.edit);
  if (target.new) return editItem(null, { totp: target.totp, url: target.url });
  emptyDetail();
}

export function emptyDetail() {
  setDetail(h("div", { class: "empty-state" }, mark(40), h("p", {}, "Choose an item, or make a new one.")));
}

// ---------------------------------------------------------------------------------------------
// Sign-in and lock screens

export function computerUnlock(status) {
  if (status?.platform === "desktop") {
    if (!status.hello?.available) return null;
    return {
      name: "Windows Hello",
      hint:
        "Your face, fingerprint or PIN unlocks Zentra Pass on this computer. Your keys are kept on it, sealed so only Windows Hello opens them; your Zentra password still works.",
      on: status.hello.on === true,
      offer: false,
      problem: null,
      canceled: "hello-canceled",
      explain: (error) => error?.message ?? "",
      unlock: () => rpc({ type: "hello-unlock" }),
      turnOn: () => rpc({ type: "hello-on" }),
      turnOff: () => rpc({ type: "hello-off" }),
    };
  }
  // Hosts that unlock with a passkey describe it through the device-unlock module, which this
  // program doesn't carry; nothing is offered.
  return null;
}

export async function setUpAfterUnlock() {
  const unlock = computerUnlock(state.status);
  if (!unlock || !unlock.offer) return;
  try {
    toast(`Confirm to unlock with ${unlock.name} next time`);
    await unlock.turnOn();
    state.status = await rpc({ type: "status" });
    toast(`${unlock.name} unlocks Zentra Pass`);
  } catch (error) {
    const text = unlock.explain(error);
    if (text) toast(text);
  }
}

export function brand() {
  return h(
    "div",
    { class: "brand" },
    h("img", { class: "mark", src: asset("../../icons/logo.svg"), alt: "", width: 22, height: 22 }),
    h("span", { class: "label-text" }, "Zentra Pass"),
  );
}

function passwordForm({ placeholder, type, button, autocomplete }) {
  const field = h("input", {
    class: "input",
    type: "password",
    placeholder,
    "aria-label": placeholder,
    autocomplete,
  });
  const submit = h("button", { class: "btn primary block", type: "submit", style: "margin-top: 8px" }, button);
  const form = h("form", {
    onsubmit: async (event) => {
      event.preventDefault();
      const password = field.value;
      if (password === "") return;
      submit.disabled = true;
      submit.textContent = "Working…";
      try {
        await rpc({ type, password });
      } catch (error) {
        if (error.code === "needs-previous") {
          state.status = { ...state.status, needsPrevious: true };
          lockedPage();
          return;
        }
        lockedPage(error);
        if (error.code === "needs-zentra") rpc({ type: "unlock-zentra" }).catch(() => {});
        return;
      }
      try {
        await loadAndRoute();
        await setUpAfterUnlock();
      } catch (error) {
        setDetail(errorBox(error.message));
      }
    },
  }, field, submit);
  return { form, field };
}

// Whether anything answers at the server's address. The sign-in window would otherwise open on
// WebKit's own "Could not connect" page. Any answer counts, so the request needs no CORS.
const SERVER_CHECK_MS = 8000;
export async function serverAnswers(server) {
  const controller = new AbortController();
  const timer = setTimeout(() => controller.abort(), SERVER_CHECK_MS);
  try {
    await fetch(`${server}/account/link/`, { mode: "no-cors", cache: "no-store", credentials: "omit", signal: controller.signal });
    return true;
  } catch {
    return false;
  } finally {
    clearTimeout(timer);
  }
}

// Opens the account service's window for `type` once the server answers; `failed` draws the
// screen again with what went wrong.
async function startZentra(type, button, failed, unreachable) {
  button.disabled = true;
  try {
    if (!(await serverAnswers(state.status?.server ?? ""))) {
      failed(unreachable, { serverOpen: true });
      return;
    }
    await rpc({ type });
  } catch (e) {
    failed(e);
    return;
  } finally {
    button.disabled = false;
  }
}

function signInScreen(error, { serverOpen = false } = {}) {
  const again = (e, options) => lockedPage(e, options);
  const unreachable = () =>
    new Error(`Zentra Pass can't reach its server at ${state.status?.server ?? ""}. Check the address under Server, or your connection.`);
  const send = (type) => (event) => startZentra(type, event.currentTarget, again, unreachable());
  const parts = [
    h("h1", {}, "Sign in to Zentra Pass"),
    h(
      "p",
      {},
      "Your vault is encrypted with your Zentra password, on this device. Sign in with your Zentra account, or create one to start.",
    ),
    error ? errorBox(error.message) : null,
    h("button", { class: "btn primary block", type: "button", onclick: send("sign-in") }, "Sign in with Zentra"),
    h("div", { style: "height: 8px" }),
    h("button", { class: "btn block", type: "button", onclick: send("sign-up") }, "Create a Zentra account"),
  ];
  if (state.status?.platform !== "web") {
    const server = h("input", {
      class: "input",
      id: "server-address",
      value: state.status?.server ?? "",
      autocomplete: "off",
      spellcheck: "false",
    });
    const save = async () => {
      try {
        state.status = await rpc({ type: "set-server", server: server.value });
      } catch (e) {
        again(e, { serverOpen: true });
        return;
      }
      // A new address: what went wrong with the old one no longer holds.
      lockedPage(undefined, { serverOpen: true });
      toast("Server saved");
    };
    parts.push(
      h(
        "details",
        { class: "faint server", style: "margin-top: 16px; text-align: left", open: serverOpen },
        h("summary", {}, "Server"),
        h("label", { class: "label", for: "server-address" }, "Server"),
        h("div", { class: "field-row" }, server, h("button", { class: "btn", type: "button", onclick: save }, "Save")),
      ),
    );
  }
  return parts;
}

function previousScreen(error) {
  const { form } = passwordForm({
    placeholder: "Previous Zentra password",
    type: "previous-password",
    button: "Move my vault",
    autocomplete: "off",
  });
  const startOver = async () => {
    if (!confirm("Start over? Items in your personal vault will be lost for good.")) return;
    try {
      await rpc({ type: "start-over" });
      await loadAndRoute();
    } catch (e) {
      lockedPage(e);
    }
  };
  return [
    h("h1", {}, "Your Zentra password changed"),
    h(
      "p",
      {},
      "Your vault is still sealed to your previous Zentra password. Enter it once and Zentra Pass moves everything over to the new one.",
    ),
    error ? errorBox(error.message) : null,
    form,
    h("div", { class: "divider" }, "forgot it?"),
    h(
      "p",
      { class: "faint" },
      "Starting over keeps your shared vaults (a teammate shares them again) but your personal items can't be recovered.",
    ),
    h("button", { class: "btn danger block", type: "button", onclick: startOver }, "Start over"),
  ];
}

function lockScreen(error) {
  const unlock = computerUnlock(state.status);
  const platform = unlock && unlock.on ? unlock : null;
  const { form } = passwordForm({
    placeholder: "Zentra password",
    type: "unlock-password",
    button: "Unlock",
    autocomplete: "current-password",
  });
  let platformButton = null;
  if (platform) {
    platformButton = h("button", { class: "btn primary block", type: "button" }, `Unlock with ${platform.name}`);
    platformButton.addEventListener("click", () => runPlatformUnlock(platform, platformButton));
  }
  const zentra = h(
    "button",
    {
      class: platform ? "btn block" : "btn primary block",
      type: "button",
      onclick: (event) =>
        startZentra("unlock-zentra", event.currentTarget, (e) => lockedPage(e), new Error("Zentra Pass can't reach its server. Check your connection.")),
    },
    "Unlock with Zentra",
  );
  const parts = [
    h("h1", {}, "Zentra Pass is locked"),
    h("p", {}, state.status?.email ?? ""),
    error ? errorBox(error.message) : null,
    platformButton,
    platformButton ? h("div", { style: "height: 8px" }) : null,
    zentra,
    h("div", { class: "divider" }, "or"),
    form,
  ];
  const askNow = platform && !error && !state.askedOnOpen;
  state.askedOnOpen = true;
  if (askNow) queueMicrotask(() => runPlatformUnlock(platform, platformButton));
  return parts;
}

async function runPlatformUnlock(platform, button) {
  button.disabled = true;
  button.textContent = `Waiting for ${platform.name}…`;
  try {
    await platform.unlock();
    await loadAndRoute();
  } catch (error) {
    if (error.code === platform.canceled) {
      lockedPage();
      return;
    }
    try {
      state.status = await rpc({ type: "status" });
    } catch {
      // Keep the status we had.
    }
    lockedPage(new Error(platform.explain(error)));
  }
}

export function lockedPage(error, { serverOpen = false } = {}) {
  stopCode();
  panes.side.replaceChildren(brand());
  panes.list.replaceChildren();
  // Nothing of the vault stays in the page behind these screens: the items, what was drawn of
  // them and what was worked out from them.
  state.entries = [];
  state.partial = false;
  state.vaults = [];
  list = null;
  listShown = null;
  rowsShown = null;
  sortedRows = null;
  forgetItemTexts();
  forgetHealth();
  scrolls.clear();
  let contents;
  if (!state.status?.signedIn) contents = signInScreen(error, { serverOpen });
  else if (state.status.needsPrevious) contents = previousScreen(error);
  else contents = lockScreen(error);
  setDetail(h("div", { class: "entrance" }, mark(48), contents));
  // The lock screens are typed into: the password box takes the focus, again after a refusal.
  // The server's address does when the sign-in screen opened its section to have it corrected.
  if (serverOpen) document.getElementById("server-address")?.focus();
  else panes.detail.querySelector(".entrance form input")?.focus();
}

// ---------------------------------------------------------------------------------------------
// Side bar

// The label doubles as the tooltip: in a narrow window the side bar shows only the icons.
function navEntry({ label, iconName, active, end, onclick, guard = true }) {
  const go = guard ? (event) => mayLeave() && onclick(event) : onclick;
  return h(
    "button",
    { class: active ? "nav active" : "nav", type: "button", onclick: go, title: label, "aria-current": active ? "page" : null },
    icon(iconName),
    // Vault and tag names are the person's own words, in any script.
    h("span", { class: "label-text", dir: "auto" }, label),
    end,
  );
}

export function drawSide() {
  const { kinds, vaults, tags } = sideCounts(state.entries);
  const filter = state.filter;
  const items = [brand()];
  for (const kind of SIDE_KINDS) {
    items.push(
      navEntry({
        label: kind.label,
        iconName: kind.icon,
        active: filter.kind === kind.kind,
        end: h("span", { class: "count" }, kinds[kind.kind]),
        onclick: () => select({ kind: kind.kind }),
      }),
    );
  }
  items.push(h("div", { class: "section-title" }, "Vaults"));
  for (const vault of state.vaults) {
    let end;
    if (!vault.open) {
      end = h("span", { class: "pill warn", title: "Waiting for a teammate to share this vault with you again" }, "Locked");
    } else if (vault.canManage && needsReshare(vault)) {
      end = h("span", { class: "pill warn" }, "Action");
    } else {
      end = h("span", { class: "count" }, vaults.get(vault.id) ?? 0);
    }
    items.push(
      navEntry({
        label: vault.name,
        iconName: vault.kind === "personal" ? "lock" : "users",
        active: filter.vault === vault.id,
        end,
        onclick: () => select({ vault: vault.id }),
      }),
    );
  }
  // Tags the items carry (from imports or the editor), each a filter of the list.
  if (tags.size > 0) {
    items.push(h("div", { class: "section-title" }, "Tags"));
    for (const [tag, n] of sortedTags(tags)) {
      items.push(
        navEntry({ label: tag, iconName: "tag", active: filter.tag === tag, end: h("span", { class: "count" }, n), onclick: () => select({ tag }) }),
      );
    }
  }
  if (state.status?.organization?.can_share) {
    items.push(
      navEntry({ label: "New shared vault", iconName: "plus", active: false, onclick: () => select({ kind: "new-vault" }) }),
    );
  }
  items.push(h("div", { class: "grow" }));
  // Password health shows a count only when there is something to look at (and the passwords are
  // there to look at).
  const findings = state.partial ? 0 : healthOf(state.entries).count;
  items.push(
    navEntry({
      label: "Password health",
      iconName: "shield",
      active: filter.page === "health",
      end: findings > 0 ? h("span", { class: "count warn", title: `${findings} ${findings === 1 ? "login needs" : "logins need"} a look` }, findings) : null,
      onclick: () => select({ page: "health" }),
    }),
  );
  for (const [page, label, iconName] of [
    ["import", "Import", "import"],
    ["devices", "Devices", "devices"],
    ["settings", "Settings", "gear"],
  ]) {
    items.push(navEntry({ label, iconName, active: filter.page === page, onclick: () => select({ page }) }));
  }
  // Syncing and locking leave the pane as it is: neither asks about typed work (locking is what
  // someone leaving the computer reaches for).
  items.push(navEntry({ label: "Sync now", iconName: "refresh", active: false, onclick: syncNow, guard: false }));
  items.push(navEntry({ label: "Lock", iconName: "lock", active: false, onclick: lockNow, guard: false }));
  panes.side.replaceChildren(...items);
}

export async function lockNow() {
  try {
    await rpc({ type: "lock" });
    await load();
  } catch (error) {
    toast(error.message);
  }
}

export function select(filter) {
  state.filter = filter;
  state.selected = null;
  drawSide();
  if (filter.page) {
    const body = panes.list.querySelector(".list-body");
    if (body && listShown !== null && rowsShown?.query === "") scrolls.set(listShown, body.scrollTop);
    panes.list.replaceChildren();
    listShown = null;
    list = null;
    showPage(filter.page);
    return;
  }
  drawList();
  const vault = filter.vault !== undefined ? state.vaults.find((v) => v.id === filter.vault) : null;
  if (vault && vault.kind === "shared") showPage("vault", vault.id);
  else if (filter.kind === "new-vault") showPage("new-vault");
  else emptyDetail();
}

let pageAsked = 0;
function showPage(name, ...args) {
  const draw = pages.get(name);
  if (draw) {
    stopCode();
    const asked = ++pageAsked;
    if (!state.partial) {
      draw(...args);
      return;
    }
    // Pages read whole items (health, import, export): drawn once they are here, unless the
    // person went elsewhere meanwhile.
    setDetail();
    wholeEntries().then(
      () => asked === pageAsked && draw(...args),
      () => {},
    );
  } else {
    emptyDetail();
  }
}

export function vaultName(id) {
  return vaultNameIn(state.vaults, id);
}

// ---------------------------------------------------------------------------------------------
// The list

// The list is windowed: every row has the same height, the rows' box is as tall as all of them,
// and only the rows near the viewport exist (plus the focused one, so focus never drops). Screen
// readers learn each row's place from aria-rowcount and aria-rowindex.
export const ROW_HEIGHT = 46;
// Rows drawn beyond each edge of the viewport, and the height assumed before layout.
const OVERSCAN = 20;
const FALLBACK_VIEW = 900;

// What the list was last drawn for (the filter as JSON, the entries and the query), and the one
// list on show: its scrolling body, the rows' box, the filtered entries and the row nodes that
// exist, by entry id.
let listShown = null;
let rowsShown = null;
let list = null;
// The current filter's entries in the list's order, with no search: a search keeps that order, so
// a keystroke only filters them.
let sortedRows = null;
// Where each filter was scrolled to, kept while its rows are the same.
const scrolls = new Map();

// The entries the list shows, in its order: what other parts of the page act on (the item under
// the keyboard, a count).
export function listedEntries() {
  return list ? list.rows : [];
}

export function rowFor(entry, index) {
  const item = entry.item;
  const title = displayTitle(item);
  const active = entry.id === state.selected;
  return h(
    "div",
    {
      class: active ? "item-row active" : "item-row",
      role: "row",
      tabindex: "0",
      "aria-rowindex": String(index + 1),
      "aria-selected": active ? "true" : "false",
      style: `top: ${index * ROW_HEIGHT}px`,
      dataset: { id: entry.id, index },
    },
    itemAvatar(item, title),
    h("div", { class: "text", role: "gridcell" }, h("div", { class: "title", dir: "auto" }, title), h("div", { class: "sub", dir: "auto" }, subtitle(item))),
  );
}

// The list's visible height, read once per size of the window.
let viewSeen = null;
function viewHeight(body) {
  if (viewSeen?.body !== body || !viewSeen.height) viewSeen = { body, height: body.clientHeight };
  return viewSeen.height || FALLBACK_VIEW;
}

// Makes the rows between the viewport's edges (and the overscan) exist, keeping the nodes of rows
// already there untouched so a focused row keeps its focus.
function drawWindow() {
  if (!list || !list.body.isConnected) return;
  const { body, box, rows, nodes } = list;
  // Where the rows' box starts does not change while scrolling: read once per list, so a scroll
  // asks the layout for its position alone.
  if (list.boxTop === undefined) list.boxTop = box.offsetTop;
  const top = Math.max(0, body.scrollTop - list.boxTop);
  const first = Math.max(0, Math.floor(top / ROW_HEIGHT) - OVERSCAN);
  const last = Math.min(rows.length, Math.ceil((top + viewHeight(body)) / ROW_HEIGHT) + OVERSCAN);
  const focused = document.activeElement?.parentNode === box ? document.activeElement.dataset.id : undefined;
  const wanted = [];
  const keep = new Set();
  const add = (index) => {
    const entry = rows[index];
    let node = nodes.get(entry.id);
    if (!node) {
      node = rowFor(entry, index);
      nodes.set(entry.id, node);
    }
    keep.add(entry.id);
    wanted.push(node);
  };
  const pinned = focused !== undefined ? list.index.get(focused) : undefined;
  if (pinned !== undefined && pinned < first) add(pinned);
  for (let i = first; i < last; i++) add(i);
  if (pinned !== undefined && pinned >= last) add(pinned);
  for (const [id, node] of nodes) {
    if (keep.has(id)) continue;
    node.remove();
    nodes.delete(id);
  }
  // What stays is in order already: new rows go in between.
  let cursor = box.firstElementChild;
  for (const node of wanted) {
    if (node === cursor) cursor = cursor.nextElementSibling;
    else box.insertBefore(node, cursor);
  }
}

// Draws the rows of the current filter and search into `body`, scrolled to `scroll`. With `reuse`
// (the list drawn before in the same body), rows whose entry is unchanged stay, moved if their
// place changed: after a save, a sync or a keystroke only the rows that changed are made.
function fillRows(body, { scroll = 0, reuse = null } = {}) {
  const key = JSON.stringify(state.filter);
  if (sortedRows?.entries !== state.entries || sortedRows.key !== key) {
    const carried = sortedRows?.key === key ? carriedOver(sortedRows, state.entries) : null;
    sortedRows = { entries: state.entries, key, rows: carried ?? filtered(state.entries, state.filter, "") };
  }
  const rows = state.query.trim() === "" ? sortedRows.rows : searchEntries(sortedRows.rows, state.query);
  rowsShown = { entries: state.entries, query: state.query };
  body.setAttribute("aria-rowcount", String(rows.length));
  if (rows.length === 0) {
    list = null;
    const searching = state.query.trim() !== "" && sortedRows.rows.length > 0;
    body.replaceChildren(h("div", { class: "empty-state" }, searching ? "No items match your search." : "Nothing here yet."));
    return;
  }
  const index = new Map();
  rows.forEach((entry, i) => index.set(entry.id, i));
  const nodes = new Map();
  let box;
  if (reuse && reuse.body === body && reuse.box.parentNode === body) {
    box = reuse.box;
    box.style.height = `${rows.length * ROW_HEIGHT}px`;
    for (const [id, node] of reuse.nodes) {
      const at = index.get(id);
      const was = reuse.index.get(id);
      if (at !== undefined && sameRow(rows[at], reuse.rows[was])) {
        // The same row at another place (a search narrowed the list above it): moved, not made again.
        if (at !== was) placeRow(node, at);
        nodes.set(id, node);
      } else node.remove();
    }
    list = { body, box, rows, index, nodes };
  } else {
    box = h("div", { class: "list-rows", role: "rowgroup", style: `height: ${rows.length * ROW_HEIGHT}px` });
    list = { body, box, rows, index, nodes };
    body.replaceChildren(box);
  }
  body.scrollTop = scroll;
  drawWindow();
}

// The rows of a list drawn from the list's entries, with the whole items in their place, when the
// whole items are the same revisions of the same items (what decides a row's place, its title,
// kind, vault, tags and favourite, comes from that revision): kept in order rather than sorted
// again. Anything else (an item added, removed or changed meanwhile) gives null.
function carriedOver(before, entries) {
  if (before.entries.length !== entries.length) return null;
  const byId = new Map();
  for (const entry of entries) {
    if (entry.partial === true) return null;
    byId.set(entry.id, entry);
  }
  for (const was of before.entries) {
    const now = byId.get(was.id);
    if (was.partial !== true || !now || now.revision !== was.revision || now.vault !== was.vault || now.keyVersion !== was.keyVersion) return null;
  }
  return before.rows.map((was) => byId.get(was.id));
}

function placeRow(node, index) {
  node.style.top = `${index * ROW_HEIGHT}px`;
  node.setAttribute("aria-rowindex", String(index + 1));
  node.dataset.index = String(index);
}

// Whether a row drawn for `before` shows `now` as it is: the same entry, or the whole item of a
// list entry it was drawn from (what a row shows, a list entry has).
function sameRow(now, before) {
  if (now === before) return true;
  if (now.id !== before.id || before.partial !== true || now.partial === true) return false;
  return (
    displayTitle(now.item) === displayTitle(before.item) &&
    subtitle(now.item) === subtitle(before.item) &&
    iconDomain(now.item) === iconDomain(before.item)
  );
}

// Moves the focus to row `index`, scrolling only as far as it takes to show it whole.
function focusRow(index) {
  if (!list) return;
  const i = Math.max(0, Math.min(list.rows.length - 1, index));
  const { body, box } = list;
  const top = box.offsetTop + i * ROW_HEIGHT;
  const view = viewHeight(body);
  if (top < body.scrollTop) body.scrollTop = top;
  else if (top + ROW_HEIGHT > body.scrollTop + view) body.scrollTop = top + ROW_HEIGHT - view;
  drawWindow();
  list.nodes.get(list.rows[i].id)?.focus({ preventScroll: true });
}

function onRowEvent(event) {
  const row = event.target.closest?.(".item-row");
  if (!row || !list) return;
  if (event.type === "keydown") {
    const at = list.index.get(row.dataset.id) ?? 0;
    const page = Math.max(1, Math.floor(viewHeight(list.body) / ROW_HEIGHT) - 1);
    const moves = { ArrowDown: at + 1, ArrowUp: at - 1, PageDown: at + page, PageUp: at - page, Home: 0, End: list.rows.length - 1 };
    if (event.key === "Enter") {
      event.preventDefault();
      if (mayLeave()) showItem(row.dataset.id);
    } else if (Object.hasOwn(moves, event.key)) {
      event.preventDefault();
      focusRow(moves[event.key]);
    }
    return;
  }
  if (mayLeave()) showItem(row.dataset.id);
}

function markSelection() {
  if (!list) return;
  for (const node of list.box.querySelectorAll(".item-row.active")) {
    node.classList.remove("active");
    node.setAttribute("aria-selected", "false");
  }
  const node = state.selected !== null ? list.nodes.get(state.selected) : undefined;
  node?.classList.add("active");
  node?.setAttribute("aria-selected", "true");
}

export function drawList() {
  if (state.filter.page) return;
  const key = JSON.stringify(state.filter);
  const pane = panes.list;
  const oldBody = pane.querySelector(".list-body");
  const same = listShown === key && oldBody !== null;
  if (same && rowsShown?.entries === state.entries && rowsShown.query === state.query) {
    // Only the selection changed: mark the rows, keep everything else as it is.
    markSelection();
    return;
  }
  if (same && rowsShown?.query === state.query && list?.body === oldBody) {
    // The entries changed under the same filter and search (a save, a sync): the search box and
    // the rows that did not change stay, and so does the focus unless its row changed.
    const focused = oldBody.contains(document.activeElement) ? document.activeElement.dataset?.id : undefined;
    const before = focused !== undefined ? list.nodes.get(focused) : undefined;
    fillRows(oldBody, { scroll: oldBody.scrollTop, reuse: list });
    markSelection();
    if (focused !== undefined && list && list.nodes.get(focused) !== before) {
      const at = list.index.get(focused);
      if (at !== undefined) focusRow(at);
    }
    return;
  }
  if (oldBody !== null && listShown !== null && rowsShown?.query === "") scrolls.set(listShown, oldBody.scrollTop);
  let scroll = 0;
  if (same) scroll = oldBody.scrollTop;
  else if (state.query === "") scroll = scrolls.get(key) ?? 0;
  const focusedId = same && oldBody.contains(document.activeElement) ? document.activeElement.dataset?.id : undefined;

  const search = h("input", {
    class: "input",
    type: "search",
    placeholder: "Search",
    "aria-label": "Search",
    id: "search",
    value: state.query,
    autocomplete: "off",
  });
  const body = h("div", { class: "list-body", role: "grid", "aria-label": "Items", onclick: onRowEvent, onkeydown: onRowEvent });
  body.addEventListener("scroll", drawWindow, { passive: true });
  search.addEventListener("input", () => {
    state.query = search.value;
    // Rows of entries still listed are kept (moved where they now go).
    fillRows(body, { reuse: list });
  });
  const head = h(
    "div",
    { class: "list-head" },
    search,
    h("button", { class: "btn primary", type: "button", onclick: () => mayLeave() && editItem(null, {}) }, icon("plus"), "New"),
  );
  pane.replaceChildren(head, body);
  listShown = key;
  fillRows(body, { scroll });
  if (focusedId !== undefined && list) {
    const at = list.index.get(focusedId);
    if (at !== undefined) focusRow(at);
  }
}

window.addEventListener?.("resize", () => {
  viewSeen = null;
  if (list) list.boxTop = undefined;
  drawWindow();
});

// ---------------------------------------------------------------------------------------------
// The item view

const BULLETS = "\u2022".repeat(12);

export function fieldRow(label, value, { secret = false, mono = false, copyLabel = label.toLowerCase(), copied = `${label} copied`, shortcut = null } = {}) {
  if (value === undefined || value === null || value === "") return null;
  const text = String(value);
  const shown = h("span", { class: secret || mono ? "grow mono" : "grow", dir: "auto" }, secret ? BULLETS : text);
  const buttons = [];
  if (secret) {
    let visible = false;
    const toggle = h("button", { class: "icon-btn", type: "button", title: "Show", "aria-label": "Show" }, icon("eye"));
    toggle.addEventListener("click", () => {
      visible = !visible;
      shown.textContent = visible ? text : BULLETS;
      toggle.replaceChildren(icon(visible ? "eyeOff" : "eye"));
    });
    buttons.push(toggle);
  }
  const copyTitle = `Copy ${copyLabel}`;
  buttons.push(
    h(
      "button",
      {
        class: "icon-btn",
        type: "button",
        title: shortcut ? `${copyTitle} (${shortcut})` : copyTitle,
        "aria-label": copyTitle,
        "aria-keyshortcuts": shortcut ? shortcut.replace("Ctrl", "Control") : null,
        onclick: () => copyText(text, copied),
      },
      icon("copy"),
    ),
  );
  return h("div", { class: "detail-field" }, h("div", { class: "label" }, label), h("div", { class: "value" }, shown, ...buttons));
}

function linkField(address) {
  const href = websiteHref(address);
  // Only web addresses become links: anything else saved here is shown as text.
  const web = /^https?:\/\//i.test(href);
  const value = web ? h("a", { href, target: "_blank", rel: "noreferrer noopener" }, address) : String(address);
  return h(
    "div",
    { class: "detail-field" },
    h("div", { class: "label" }, "Website"),
    h("div", { class: "value" }, h("span", { class: "grow" }, value)),
  );
}

function plainField(label, text) {
  return h("div", { class: "detail-field" }, h("div", { class: "label" }, label), h("div", { class: "value" }, h("span", { class: "grow", dir: "auto" }, text)));
}

function codeField(entry) {
  const code = h("span", { class: "code" });
  const ring = h("span", { class: "ring-holder", style: "display: inline-grid" });
  let current = "";
  const copy = h(
    "button",
    {
      class: "icon-btn hidden",
      type: "button",
      title: `Copy code (${SHORTCUTS.code})`,
      "aria-label": "Copy code",
      "aria-keyshortcuts": SHORTCUTS.code.replace("Ctrl", "Control"),
      onclick: () => copyText(current, "Code copied"),
    },
    icon("copy"),
  );
  const field = h(
    "div",
    { class: "detail-field totp" },
    h("div", { class: "label" }, "Verification code"),
    h("div", { class: "value" }, code, ring, h("span", { class: "grow" }), copy),
  );
  const tick = async () => {
    let reply;
    try {
      reply = await rpc({ type: "totp", id: entry.id });
    } catch {
      return;
    }
    const value = reply.code;
    if (!value || !field.isConnected) return;
    current = String(value.code);
    code.textContent = splitCode(current);
    ring.replaceChildren(countdownRing(value.remaining, value.period));
    // The ring shows the time left at a glance; the pointer over it gets it in words.
    ring.title = value.remaining === 1 ? "1 second left" : `${value.remaining} seconds left`;
    copy.classList.remove("hidden");
  };
  return { field, tick };
}

function loginFields(entry) {
  const login = entry.item.login ?? {};
  const out = [
    fieldRow("Username", login.username, { shortcut: SHORTCUTS.username }),
    fieldRow("Password", login.password, { secret: true, shortcut: SHORTCUTS.password }),
    passwordHistory(entry.item, fieldRow),
  ];
  let tick = null;
  if (hasTotp(entry.item)) {
    const code = codeField(entry);
    out.push(code.field);
    tick = code.tick;
  }
  for (const url of login.urls ?? []) out.push(linkField(url));
  for (const passkey of login.passkeys ?? []) {
    out.push(plainField("Passkey", `${passkey?.userName || passkey?.userDisplayName || "Passkey"} \u00b7 ${passkey?.rpId ?? ""}`));
  }
  return { fields: out, tick };
}

function cardFields(item) {
  const card = item.card ?? {};
  return [
    fieldRow("Cardholder", card.cardholder),
    fieldRow("Number", card.number, { secret: true }),
    card.expMonth && card.expYear ? fieldRow("Expires", `${card.expMonth}/${card.expYear}`) : null,
    fieldRow("Security code", card.cvv, { secret: true }),
  ];
}

function identityFields(item) {
  const id = item.identity ?? {};
  const join = (parts, glue) => parts.filter(Boolean).join(glue);
  return [
    fieldRow("Name", join([id.firstName, id.middleName, id.lastName], " ")),
    fieldRow("Email", id.email),
    fieldRow("Phone", id.phone),
    fieldRow("Company", id.company),
    fieldRow("Address", join([id.address1, id.address2], ", ")),
    fieldRow("City", join([id.city, id.state, id.postalCode], " ")),
    fieldRow("Country", id.country),
  ];
}

export function entryById(id) {
  return state.entries.find((entry) => entry.id === id);
}

export function canEditVault(id) {
  const vault = state.vaults.find((v) => v.id === id);
  return !!vault && vault.open !== false && vault.canEdit === true;
}

export function showItem(id) {
  stopCode();
  const entry = entryById(id);
  if (!entry) return;
  if (entry.partial) {
    // Opened in a moment: the view follows unless another choice was made meanwhile.
    const asked = ++pageAsked;
    wholeEntries().then(
      () => asked === pageAsked && !entryById(id)?.partial && showItem(id),
      () => {},
    );
    return;
  }
  ++pageAsked;
  state.selected = id;
  drawList();
  const item = entry.item;
  let fields = [];
  let tick = null;
  if (item.type === "login") ({ fields, tick } = loginFields(entry));
  else if (item.type === "card") fields = cardFields(item);
  else if (item.type === "identity") fields = identityFields(item);
  for (const custom of Array.isArray(item.fields) ? item.fields : []) {
    fields.push(fieldRow(custom?.name || "Field", custom?.value, { secret: custom?.hidden === true }));
  }
  const tagNames = Array.isArray(item.tags) ? item.tags.filter((tag) => typeof tag === "string" && tag !== "") : [];
  if (tagNames.length > 0) {
    fields.push(
      h("div", { class: "detail-field tags" }, h("div", { class: "label" }, "Tags"), h("div", { class: "value" }, tagNames.map((tag) => h("span", { class: "pill", dir: "auto" }, tag)))),
    );
  }
  const notes = fieldRow("Notes", item.notes);
  if (notes) {
    notes.querySelector(".grow").style.whiteSpace = "pre-wrap";
    fields.push(notes);
  }
  fields = fields.filter(Boolean);

  const title = displayTitle(item);
  const editable = canEditVault(entry.vault);
  const where = `${KIND_LABELS[item.type] ?? "Item"} in ${vaultName(entry.vault)}` + (entry.updatedBy ? ` \u00b7 last changed by ${entry.updatedBy}` : "");
  setDetail(
    h(
      "div",
      { class: "wrap item-view", dataset: { id: entry.id } },
      h("div", { class: "detail-top" }, itemAvatar(item, title), h("h1", { dir: "auto" }, title), favoriteButton(entry, editable)),
      fields.length > 0 ? h("div", { class: "panel" }, fields) : h("p", { class: "muted" }, "No details yet."),
      h("p", { class: "faint" }, where),
      editable
        ? h(
            "div",
            { class: "toolbar" },
            h("button", { class: "btn primary", type: "button", onclick: () => editItem(entry) }, icon("pencil"), "Edit"),
            h("button", { class: "btn danger", type: "button", onclick: () => deleteEntry(entry) }, icon("trash"), "Delete"),
          )
        : h("p", { class: "faint" }, "You can view this vault but not change it."),
    ),
  );
  if (tick) {
    tick();
    codeTimer = setInterval(tick, 1000);
  }
}

export async function editLinked(id) {
  await wholeEntries().catch(() => {});
  showItem(id);
  const entry = entryById(id);
  if (entry && canEditVault(entry.vault)) editItem(entry);
}

// ---------------------------------------------------------------------------------------------
// Keyboard

function onKey(event) {
  if (!unlocked()) return;
  if (itemKey(event)) return;
  const ctrl = event.ctrlKey && !event.altKey && !event.metaKey;
  const key = event.key.toLowerCase();
  if (ctrl && key === "f") {
    const search = document.getElementById("search");
    if (search) {
      event.preventDefault();
      search.focus();
      search.select();
    }
  } else if (ctrl && key === "n") {
    event.preventDefault();
    if (mayLeave()) editItem(null, {});
  } else if (ctrl && key === "l") {
    event.preventDefault();
    lockNow();
  }
}
