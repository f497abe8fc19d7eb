// Pure helpers of the vault page: labels, which entries a side-bar choice shows, the address
// fragment, and small formatting rules. Nothing here touches the document.

import { judgeAhead, passwordHealth } from "../lib/health.js";
import { search, searchAhead, sortEntries } from "../lib/items.js";

export const KIND_LABELS = Object.freeze({ login: "Login", card: "Card", identity: "Identity", note: "Secure note" });
export const ROLE_LABELS = Object.freeze({ owner: "Owner", manager: "Manager", editor: "Editor", viewer: "Viewer" });

// The side bar's kinds: filter kind, label, icon, and which items it holds.
export const SIDE_KINDS = Object.freeze([
  { kind: "all", label: "All items", icon: "key" },
  { kind: "favorites", label: "Favorites", icon: "star" },
  { kind: "login", label: "Logins", icon: "globe" },
  { kind: "card", label: "Cards", icon: "card" },
  { kind: "identity", label: "Identities", icon: "person" },
  { kind: "note", label: "Secure notes", icon: "note" },
]);

export function inFilter(entry, filter) {
  if (filter.vault !== undefined) return entry.vault === filter.vault;
  if (filter.tag !== undefined) return Array.isArray(entry.item?.tags) && entry.item.tags.includes(filter.tag);
  if (filter.kind === "all") return true;
  if (filter.kind === "favorites") return entry.item?.favorite === true;
  return entry.item?.type === filter.kind;
}

export function filtered(entries, filter, query) {
  return sortEntries(search(entries.filter((entry) => inFilter(entry, filter)), query));
}

// The counts the side bar shows, all from one pass: they are what each choice holds with no search.
export function sideCounts(entries) {
  const kinds = { all: 0, favorites: 0, login: 0, card: 0, identity: 0, note: 0 };
  const vaults = new Map();
  const tags = new Map();
  for (const entry of entries) {
    // A tag counts once per item, however often an import repeated it.
    for (const tag of new Set(Array.isArray(entry.item?.tags) ? entry.item.tags : [])) {
      if (typeof tag === "string" && tag.trim() !== "") tags.set(tag, (tags.get(tag) ?? 0) + 1);
    }
    kinds.all++;
    if (entry.item?.favorite === true) kinds.favorites++;
    const type = entry.item?.type;
    if (Object.hasOwn(kinds, type) && type !== "all" && type !== "favorites") kinds[type]++;
    vaults.set(entry.vault, (vaults.get(entry.vault) ?? 0) + 1);
  }
  return { kinds, vaults, tags };
}

// "#new&totp=…" and "#new" read as "new=1&…"; the rest is read as query parameters.
export function parseFragment(hash) {
  let text = String(hash ?? "").replace(/^#/, "");
  if (text.startsWith("new")) {
    const rest = text.slice(3);
    if (rest === "" || rest.startsWith("&")) text = "new=1&" + rest.replace(/^&/, "");
  }
  const params = new URLSearchParams(text);
  for (const page of ["settings", "devices", "import"]) if (params.has(page)) return { page };
  if (params.has("item")) return { item: params.get("item") };
  if (params.has("edit")) return { edit: params.get("edit") };
  if (params.has("new")) return { new: true, totp: params.get("totp") ?? "", url: params.get("url") ?? "" };
  return {};
}

// Six digits read more easily in two groups of three; other lengths stay whole.
export function splitCode(code) {
  const text = String(code ?? "");
  return /^\d{6}$/.test(text) ? `${text.slice(0, 3)} ${text.slice(3)}` : text;
}

export function websiteHref(address) {
  const text = String(address ?? "");
  return text.includes("://") ? text : "https://" + text;
}

export function needsReshare(vault) {
  return Array.isArray(vault?.members) && vault.members.some((member) => member?.needs_reshare === true);
}

export function vaultNameIn(vaults, id) {
  return vaults.find((vault) => vault.id === id)?.name ?? "Vault";
}

// Password health of the entries; the side bar asks on every drawing, so the answer holds until
// the entries change.
let healthKnown = null;
export function healthOf(entries) {
  if (healthKnown?.entries !== entries) healthKnown = { entries, health: passwordHealth(entries) };
  return healthKnown.health;
}

export function forgetHealth() {
  healthKnown = null;
}

// Does ahead of time, a few milliseconds at a time with the event loop free in between, what
// drawing and searching `entries` would otherwise do all at once: each item's search text and
// password judgement.
const AHEAD_MS = 6;
export async function prepareAhead(entries, pause = () => new Promise((resolve) => setTimeout(resolve, 0))) {
  let i = 0;
  while (i < entries.length) {
    const until = performance.now() + AHEAD_MS;
    for (; i < entries.length && performance.now() < until; i++) {
      searchAhead(entries[i].item);
      judgeAhead(entries[i].item);
    }
    if (i < entries.length) await pause();
  }
}

// The editor's tags box: names separated by commas, trimmed, each once, in the order typed.
export function parseTags(text) {
  const out = [];
  for (const part of String(text ?? "").split(",")) {
    const tag = part.trim();
    if (tag !== "" && !out.includes(tag)) out.push(tag);
  }
  return out;
}

// Tag names for the side bar, in the person's collation.
export function sortedTags(counts) {
  const collator = new Intl.Collator(undefined, { sensitivity: "base" });
  return [...counts.entries()].sort((a, b) => collator.compare(a[0], b[0]));
}
