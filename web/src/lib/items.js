// The item record (format version 1) and the pure functions that complete, name, search, sort and
// match it. Nothing here touches storage or the network; the clock is the only outside input.

import { pageTarget, strengthAgainst } from "./domains.js";
import { parseOtpauth } from "./totp.js";

export const TYPES = Object.freeze(["login", "card", "identity", "note"]);

const SECTION_DEFAULTS = {
  login: () => ({ username: "", password: "", urls: [], totp: "", passkeys: [] }),
  card: () => ({ cardholder: "", number: "", expMonth: "", expYear: "", cvv: "", brand: "" }),
  identity: () => ({
    firstName: "", middleName: "", lastName: "", email: "", phone: "", company: "",
    address1: "", address2: "", city: "", state: "", postalCode: "", country: "",
  }),
};

const HISTORY_LIMIT = 10;
const SUBTITLE_LIMIT = 80;

export function now() {
  return new Date().toISOString();
}

export function blankItem(type = "login") {
  return blankItemAt(type, now());
}

// The same, stamped with a given time: an import stamps all its records with one moment.
export function blankItemAt(type, stamp) {
  const item = {
    v: 1,
    type,
    title: "",
    favorite: false,
    notes: "",
    tags: [],
    fields: [],
    createdAt: stamp,
    updatedAt: stamp,
  };
  if (Object.hasOwn(SECTION_DEFAULTS, type)) item[type] = SECTION_DEFAULTS[type]();
  return item;
}

function isObject(value) {
  return value !== null && typeof value === "object" && !Array.isArray(value);
}

// Object.assign sets each key, so a "__proto__" key (JSON.parse makes it an own key) would
// replace the target's prototype instead of being copied: define every key as plain data.
function assignOwn(target, source) {
  for (const key of Object.keys(source)) {
    Object.defineProperty(target, key, { value: source[key], writable: true, enumerable: true, configurable: true });
  }
  return target;
}

export function normalize(item) {
  if (!isObject(item)) return blankItem("note");
  const known = TYPES.includes(item.type);
  const out = assignOwn(blankItem(known ? item.type : "note"), item);
  if (known && item.type !== "note") {
    const section = item.type;
    out[section] = assignOwn(SECTION_DEFAULTS[section](), isObject(item[section]) ? item[section] : {});
  }
  if (isObject(out.login)) {
    // Copy before cleaning: the caller's record must not change under it.
    const login = out.login === item.login ? { ...out.login } : out.login;
    login.urls = Array.isArray(login.urls) ? login.urls.filter(Boolean) : [];
    if (!Array.isArray(login.passkeys)) login.passkeys = [];
    out.login = login;
  }
  if (!Array.isArray(out.fields)) out.fields = [];
  if (!Array.isArray(out.tags)) out.tags = [];
  return out;
}

const CARD_RULES = [
  [/^4/, "Visa"],
  [/^(5[1-5]|22[2-9]|2[3-6]\d|27[01]|2720)/, "Mastercard"],
  [/^3[47]/, "American Express"],
  [/^(6011|65|64[4-9])/, "Discover"],
  [/^(352[89]|35[3-8])/, "JCB"],
  [/^(30[0-5]|36|38)/, "Diners Club"],
  [/^62/, "UnionPay"],
];

function digitsOf(value) {
  return String(value ?? "").replace(/\D+/g, "");
}

export function cardBrand(number) {
  const digits = digitsOf(number);
  for (const [prefix, brand] of CARD_RULES) if (prefix.test(digits)) return brand;
  return "";
}

export function luhnValid(number) {
  const digits = digitsOf(number);
  if (digits.length < 12) return false;
  let sum = 0;
  for (let i = digits.length - 1, double = false; i >= 0; i--, double = !double) {
    let d = digits.charCodeAt(i) - 48;
    if (double) {
      d *= 2;
      if (d > 9) d -= 9;
    }
    sum += d;
  }
  return sum % 10 === 0;
}

// Titles and search texts need the host of an address for every item on every keystroke; parsing
// is the costly part, so hosts are remembered by address text.
const hostCache = new Map();
const HOST_CACHE_LIMIT = 20000;

function hostOf(address) {
  const text = typeof address === "string" ? address : String(address ?? "");
  let host = hostCache.get(text);
  if (host !== undefined) return host;
  try {
    host = new URL(/^[a-z]+:\/\//i.test(text) ? text : "https://" + text).hostname.replace(/^www\./, "");
  } catch {
    host = "";
  }
  if (hostCache.size >= HOST_CACHE_LIMIT) hostCache.clear();
  hostCache.set(text, host);
  return host;
}

function firstUrl(login) {
  return Array.isArray(login?.urls) && login.urls.length > 0 ? login.urls[0] : "";
}

export function displayTitle(item) {
  if (item?.title) return item.title;
  switch (item?.type) {
    case "login": {
      const login = item.login ?? {};
      const url = firstUrl(login);
      return (url && hostOf(url)) || login.username || "Login";
    }
    case "card":
      return item.card?.brand || cardBrand(item.card?.number) || "Card";
    case "identity": {
      const name = [item.identity?.firstName, item.identity?.lastName].filter(Boolean).join(" ");
      return name || "Identity";
    }
    default:
      return "Note";
  }
}

export function subtitle(item) {
  switch (item?.type) {
    case "login": {
      const login = item.login ?? {};
      if (login.username) return login.username;
      const url = firstUrl(login);
      return url ? hostOf(url) : "";
    }
    case "card": {
      const card = item.card ?? {};
      const digits = digitsOf(card.number);
      const expiry = card.expMonth && card.expYear ? `${card.expMonth}/${String(card.expYear).slice(-2)}` : "";
      if (digits) return `\u2022\u2022\u2022\u2022 ${digits.slice(-4)}` + (expiry ? ` \u00b7 ${expiry}` : "");
      return expiry;
    }
    case "identity":
      return item.identity?.email || item.identity?.address1 || "";
    default: {
      const notes = String(item?.notes ?? "");
      return notes.split(/\r\n|\r|\n/, 1)[0].slice(0, SUBTITLE_LIMIT);
    }
  }
}

export function parseOtpauthLoose(value) {
  if (!value) return null;
  const text = String(value);
  if (/^(apple-)?otpauth:/i.test(text)) return parseOtpauth(text);
  const secret = text.replace(/[\s-]+/g, "").toUpperCase();
  if (!/^[A-Z2-7]+=*$/.test(secret)) return null;
  return { secret, issuer: "", account: "", algorithm: "SHA1", digits: 6, period: 30 };
}

export function hasTotp(item) {
  return item?.type === "login" && !!item.login?.totp && parseOtpauthLoose(item.login.totp) !== null;
}

const collator = new Intl.Collator();

function byTitle(a, b) {
  return collator.compare(a.title, b.title);
}

export function loginsFor(entries, pageUrl) {
  const target = pageTarget(pageUrl);
  if (!target) return [];
  const found = [];
  for (const entry of entries) {
    const item = entry.item;
    if (item?.type !== "login") continue;
    let strength = 0;
    for (const url of item.login?.urls ?? []) {
      const s = strengthAgainst(url, target);
      if (s > strength) strength = s;
      if (strength === 3) break;
    }
    if (strength > 0) {
      found.push({ entry, strength, favorite: item.favorite === true, title: displayTitle(item), order: found.length });
    }
  }
  found.sort(
    (a, b) => b.strength - a.strength || b.favorite - a.favorite || byTitle(a, b) || a.order - b.order,
  );
  return found.map((f) => f.entry);
}

// Records are values: the vault service hands out new objects after every change and never edits
// one in place. So each record's search text is built once, not on every keystroke.
const searchTexts = new WeakMap();

// Works out an item's search text ahead of time, so the first search after items arrive does not.
export function searchAhead(item) {
  if (item !== null && typeof item === "object") searchTextOf(item);
}

function searchTextOf(item) {
  let text = searchTexts.get(item);
  if (text === undefined) {
    text = searchText(item);
    searchTexts.set(item, text);
  }
  return text;
}

// Every text a person might search by: titles, user names and addresses, notes, tags, the card
// holder, each identity field, and custom fields' names and values (a hidden field's value stays
// out, like the passwords and card numbers).
const IDENTITY_SEARCHED = [
  "title", "firstName", "middleName", "lastName", "company", "email", "phone", "username",
  "address1", "address2", "address3", "city", "state", "postalCode", "country",
];

function searchText(item) {
  const parts = [displayTitle(item), subtitle(item), item.notes];
  if (Array.isArray(item.tags)) parts.push(...item.tags);
  const login = item.login;
  if (login) {
    if (Array.isArray(login.urls)) parts.push(...login.urls);
    parts.push(login.username);
  }
  parts.push(item.card?.cardholder, item.card?.brand);
  const identity = item.identity;
  if (identity !== null && typeof identity === "object") {
    for (const name of IDENTITY_SEARCHED) parts.push(identity[name]);
  }
  if (Array.isArray(item.fields)) {
    for (const field of item.fields) {
      if (field === null || typeof field !== "object") continue;
      parts.push(field.name);
      if (field.hidden !== true) parts.push(field.value);
    }
  }
  let text = "";
  for (const part of parts) {
    if (part === undefined || part === null || part === "" || typeof part === "object") continue;
    text += (text ? " " : "") + part;
  }
  return text.toLowerCase();
}

export function search(entries, query) {
  const words = String(query ?? "").trim().toLowerCase().split(/\s+/).filter(Boolean);
  if (words.length === 0) return entries;
  return entries.filter((entry) => {
    const item = entry.item;
    const text = item !== null && typeof item === "object" ? searchTextOf(item) : "";
    return words.every((word) => text.includes(word));
  });
}

// Locale collation is the slow part of sorting, and a list is sorted again on every keystroke of
// a search and after every save. So titles are ranked once with the collator, and later sorts
// compare those ranks: a record keeps the rank of the title it was ranked under, a record seen for
// the first time with a title ranked before takes that title's rank, and a few new titles are
// placed among the ranked ones by a binary search (a rank between its neighbours'). Many new
// titles, or no room left between two ranks, rank everything again. All ranks in one sort come
// from one ranking. forgetTitleRanks() drops the titles kept for this (on locking).
const titleRanks = new WeakMap();
let ranking = 0;
// The current ranking's titles in collation order with their ranks, and each title's rank.
let ordered = [];
let rankByTitle = new Map();

export function forgetTitleRanks() {
  ranking++;
  ordered = [];
  rankByTitle = new Map();
}

// Drops every text of the items this module keeps to go faster (titles' ranks, addresses' hosts):
// nothing of the vault stays here while it is locked.
export function forgetItemTexts() {
  forgetTitleRanks();
  hostCache.clear();
}

function rankTitles(keyed) {
  ranking++;
  const byTitle = [...keyed].sort((a, b) => collator.compare(a.title, b.title));
  ordered = [];
  rankByTitle = new Map();
  let rank = 0;
  for (let i = 0; i < byTitle.length; i++) {
    if (i > 0 && collator.compare(byTitle[i - 1].title, byTitle[i].title) !== 0) rank++;
    byTitle[i].rank = rank;
    const title = byTitle[i].title;
    if (!rankByTitle.has(title)) {
      rankByTitle.set(title, rank);
      ordered.push({ title, rank });
    }
    keep(byTitle[i].entry.item, title, rank);
  }
}

function keep(item, title, rank) {
  if (item !== null && typeof item === "object") titleRanks.set(item, { ranking, title, rank });
}

// The rank of a title not ranked yet, placed among the ranked ones; null when there is no room.
function placeTitle(title) {
  let lo = 0;
  let hi = ordered.length;
  while (lo < hi) {
    const mid = (lo + hi) >> 1;
    const order = collator.compare(title, ordered[mid].title);
    if (order === 0) return ordered[mid].rank;
    if (order < 0) hi = mid;
    else lo = mid + 1;
  }
  const below = lo > 0 ? ordered[lo - 1].rank : (ordered[0]?.rank ?? 0) - 1;
  const above = lo < ordered.length ? ordered[lo].rank : below + 2;
  const rank = (below + above) / 2;
  if (!(rank > below && rank < above)) return null;
  ordered.splice(lo, 0, { title, rank });
  rankByTitle.set(title, rank);
  return rank;
}

// Titles new to the ranking placed one by one beyond this many re-rank the whole list instead.
const PLACED_AT_MOST = 64;

export function sortEntries(entries) {
  const unknown = [];
  const keyed = entries.map((entry, order) => {
    const title = displayTitle(entry.item);
    const item = entry.item;
    const known = item !== null && typeof item === "object" ? titleRanks.get(item) : undefined;
    let rank = known !== undefined && known.ranking === ranking && known.title === title ? known.rank : rankByTitle.get(title);
    const k = { entry, order, favorite: item?.favorite === true, title, rank: rank ?? 0 };
    if (rank === undefined) unknown.push(k);
    else if (known?.ranking !== ranking || known.title !== title) keep(item, title, rank);
    return k;
  });
  let ranked = unknown.length === 0;
  if (!ranked && unknown.length <= PLACED_AT_MOST && ordered.length > 0) {
    ranked = true;
    for (const k of unknown) {
      const rank = rankByTitle.get(k.title) ?? placeTitle(k.title);
      if (rank === null) {
        ranked = false;
        break;
      }
      k.rank = rank;
      keep(k.entry.item, k.title, rank);
    }
  }
  if (!ranked) rankTitles(keyed);
  keyed.sort((a, b) => b.favorite - a.favorite || a.rank - b.rank || a.order - b.order);
  return keyed.map((k) => k.entry);
}

export function siteFirst(entries, pageUrl, query = "") {
  const here = search(loginsFor(entries, pageUrl), query);
  const ids = new Set(here.map((entry) => entry.id));
  const rest = sortEntries(search(entries, query)).filter((entry) => !ids.has(entry.id));
  return { here, rest };
}

export function withPasswordChange(item, newPassword) {
  const out = normalize(item);
  const login = { ...out.login };
  const old = login.password;
  if (old && old !== newPassword) {
    const history = Array.isArray(out.passwordHistory) ? out.passwordHistory : [];
    out.passwordHistory = [{ password: old, changedAt: now() }, ...history].slice(0, HISTORY_LIMIT);
  }
  login.password = newPassword;
  out.login = login;
  out.updatedAt = now();
  return out;
}
