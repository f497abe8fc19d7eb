// What the menu offers on a page, and why it offers nothing: pure functions over the decrypted
// entries and the addresses the browser reported for the frame, so they can be tested alone.

import { pageTarget, parseSaved, registrableDomain } from "../web/src/lib/domains.js";
import { displayTitle, hasTotp, loginsFor } from "../web/src/lib/items.js";

export const REFUSALS = Object.freeze({
  frame: "This form is in a frame from another site, so Zentra Pass won't fill it.",
  insecure: "This page isn't secure (http). Your logins for this site are saved for https, so Zentra Pass won't fill them here.",
  lookAlike: (host, saved) => `This site (${host}) only looks like ${saved}, where your login is saved. Zentra Pass won't fill it.`,
  page: "Zentra Pass fills only web pages (http and https).",
});

function originOf(address) {
  try {
    return new URL(address).origin;
  } catch {
    return "";
  }
}

// A frame is filled only when it is the top frame or has the top frame's origin: a frame from
// another origin could be anyone's, placed to collect what we fill.
export function frameRefusal({ frameId, frameUrl, topUrl }) {
  const frame = originOf(frameUrl);
  if (!frame || frame === "null") return REFUSALS.page;
  if (frameId === 0) return null;
  return frame === originOf(topUrl) ? null : REFUSALS.frame;
}

export function summary(entry) {
  const item = entry.item ?? {};
  return { id: entry.id, title: displayTitle(item), username: String(item.login?.username ?? ""), totp: hasTotp(item) };
}

// Letters that are easily taken for others in an address bar, mapped to one reading.
const CONFUSABLE = [
  [/rn/g, "m"],
  [/vv/g, "w"],
  [/[0]/g, "o"],
  [/[1i|]/g, "l"],
  [/[5]/g, "s"],
  [/-/g, ""],
];

function skeleton(text) {
  let out = text.toLowerCase();
  for (const [from, to] of CONFUSABLE) out = out.replace(from, to);
  return out;
}

// Edits (insert, delete, change, swap of neighbours) between two short texts.
function distance(a, b) {
  const rows = Array.from({ length: a.length + 1 }, (_, i) => [i, ...Array(b.length).fill(0)]);
  for (let j = 1; j <= b.length; j++) rows[0][j] = j;
  for (let i = 1; i <= a.length; i++) {
    for (let j = 1; j <= b.length; j++) {
      const cost = a[i - 1] === b[j - 1] ? 0 : 1;
      rows[i][j] = Math.min(rows[i - 1][j] + 1, rows[i][j - 1] + 1, rows[i - 1][j - 1] + cost);
      if (i > 1 && j > 1 && a[i - 1] === b[j - 2] && a[i - 2] === b[j - 1]) rows[i][j] = Math.min(rows[i][j], rows[i - 2][j - 2] + 1);
    }
  }
  return rows[a.length][b.length];
}

// Decodes one Punycode label (the part after "xn--"); null when it is not valid Punycode.
function punyDecode(input) {
  const base = 36;
  let n = 128;
  let i = 0;
  let bias = 72;
  const cut = input.lastIndexOf("-");
  const out = cut > 0 ? [...input.slice(0, cut)].map((c) => c.codePointAt(0)) : [];
  const digit = (c) => (c >= 48 && c < 58 ? c - 22 : c >= 97 && c < 123 ? c - 97 : c >= 65 && c < 91 ? c - 65 : base);
  for (let pos = cut > 0 ? cut + 1 : 0; pos < input.length; ) {
    const old = i;
    for (let w = 1, k = base; ; k += base) {
      if (pos >= input.length) return null;
      const d = digit(input.charCodeAt(pos++));
      if (d >= base) return null;
      i += d * w;
      const t = k <= bias ? 1 : k >= bias + 26 ? 26 : k - bias;
      if (d < t) break;
      w *= base - t;
    }
    const len = out.length + 1;
    let delta = old === 0 ? Math.floor((i - old) / 700) : (i - old) >> 1;
    delta += Math.floor(delta / len);
    let k = 0;
    for (; delta > 455; k += base) delta = Math.floor(delta / 35);
    bias = k + Math.floor((36 * delta) / (delta + 38));
    n += Math.floor(i / len);
    i %= len;
    out.splice(i++, 0, n);
  }
  return String.fromCodePoint(...out);
}

// The Latin letters an internationalised name is drawn to look like: accents dropped and the
// Cyrillic and Greek letters that are drawn like Latin ones read as those.
const LIKE_LATIN = { "а": "a", "е": "e", "о": "o", "р": "p", "с": "c", "у": "y", "х": "x", "і": "i", "ј": "j", "ѕ": "s", "ԁ": "d", "ο": "o", "α": "a", "ν": "v", "κ": "k", "ι": "i" };
function latin(text) {
  if (text === null) return null;
  return [...text.normalize("NFD").replace(/\p{M}/gu, "")].map((c) => LIKE_LATIN[c] ?? c).join("").toLowerCase();
}

// A site that merely resembles one a login is saved for: same reading once confusable letters
// are folded, one edit away on a name long enough that one edit is not a different word, or an
// internationalised name whose letters are only shown to look like another site's.
export function looksLike(pageSite, savedSite) {
  if (!pageSite || !savedSite || pageSite === savedSite) return false;
  if (skeleton(pageSite) === skeleton(savedSite)) return true;
  const [pageName] = pageSite.split(".");
  const [savedName] = savedSite.split(".");
  if (pageName.startsWith("xn--") && pageSite.slice(pageName.length) === savedSite.slice(savedName.length)) {
    const shown = latin(punyDecode(pageName.slice(4)));
    if (shown !== null && (shown === savedName || skeleton(shown) === skeleton(savedName))) return true;
  }
  return (
    savedName.length >= 5 &&
    Math.abs(pageName.length - savedName.length) <= 1 &&
    pageSite.slice(pageName.length) === savedSite.slice(savedName.length) &&
    distance(pageName, savedName) === 1
  );
}

// The logins by the site of each saved address, built once per list of entries (the vault service
// hands out a new list after every change): a click looks only at its own site's logins, not at
// every item. A saved address matches a page only on the page's site (or, for hosts matched
// exactly, on the same host, which has the same site), so the bucket holds every possible match.
const indexes = new WeakMap();

export function siteIndex(entries) {
  let index = indexes.get(entries);
  if (index) return index;
  index = new Map();
  for (const entry of entries) {
    if (entry.item?.type !== "login") continue;
    for (const url of entry.item.login?.urls ?? []) {
      const parsed = parseSaved(url);
      if (!parsed) continue;
      const site = registrableDomain(parsed.hostname);
      const bucket = index.get(site);
      if (!bucket) index.set(site, [entry]);
      else if (bucket.at(-1) !== entry) bucket.push(entry);
    }
  }
  indexes.set(entries, index);
  return index;
}

function candidates(entries, target) {
  return siteIndex(entries).get(target.site) ?? [];
}

// The menu for a page: the matching logins, best first, or the reason it offers none.
export function menuFor(entries, pageUrl) {
  const target = pageTarget(pageUrl);
  if (!target) return { logins: [], reason: REFUSALS.page };
  const here = candidates(entries, target);
  const logins = loginsFor(here, pageUrl).map(summary);
  if (logins.length) return { logins, reason: "" };
  const page = new URL(pageUrl);
  if (page.protocol === "http:") {
    const secure = new URL(pageUrl);
    secure.protocol = "https:";
    if (loginsFor(here, secure.href).length) return { logins: [], reason: REFUSALS.insecure };
  }
  const site = registrableDomain(page.hostname);
  for (const saved of siteIndex(entries).keys()) {
    if (looksLike(site, saved)) return { logins: [], reason: REFUSALS.lookAlike(page.hostname, saved) };
  }
  return { logins: [], reason: "" };
}

// After a form with a password was sent: save a new login, update the one with this username,
// or nothing when the vault already has exactly this.
export function saveOffer(entries, pageUrl, username, password) {
  if (!password) return null;
  const name = String(username ?? "").trim().toLowerCase();
  const target = pageTarget(pageUrl);
  const here = target ? loginsFor(candidates(entries, target), pageUrl) : [];
  const same = here.find((entry) => String(entry.item.login?.username ?? "").trim().toLowerCase() === name);
  if (!same) return { kind: "save" };
  if (same.item.login?.password === password) return null;
  return { kind: "update", id: same.id };
}
