// The square beside an item: its title's letter, or its website's icon once the vault service has
// one. Icons are decoration, so nothing here ever reports a failure: the letter simply stays.

import { iconDomain } from "../lib/icons.js";
import { h, initial, isSymbol, rpc } from "./dom.js";

// The page's copy: site to data URL, or null for a site known to have no icon.
const known = new Map();
// Sites being asked for now, so overlapping loads never ask twice.
const asking = new Set();

// How long to wait before asking again for sites the server is still fetching: 3, 6 then 9 s.
export const WAIT_MS = 3000;
export const MAX_WAITS = 3;

function showIcon(square, url) {
  const img = h("img", { src: url, alt: "", draggable: "false" });
  img.addEventListener(
    "error",
    () => {
      square.classList.remove("site");
      square.replaceChildren(square.dataset.letter ?? "");
    },
    { once: true },
  );
  square.classList.add("site");
  square.replaceChildren(img);
}

// Records are values (a change makes a new one), so an item's site is worked out once; lists are
// drawn again on every keystroke.
const sites = new WeakMap();
function siteOf(item) {
  if (item === null || typeof item !== "object") return "";
  let site = sites.get(item);
  if (site === undefined) {
    site = iconDomain(item);
    sites.set(item, site);
  }
  return site;
}

export function itemAvatar(item, title) {
  const letter = initial(title);
  const site = siteOf(item);
  const square = h("span", { class: isSymbol(letter) && letter !== "?" ? "avatar symbol" : "avatar", dataset: site ? { site, letter } : null }, letter);
  const url = site ? known.get(site) : null;
  if (url) showIcon(square, url);
  return square;
}

function paint() {
  for (const square of document.querySelectorAll(".avatar[data-site]")) {
    if (square.classList.contains("site")) continue;
    const url = known.get(square.dataset.site);
    if (url) showIcon(square, url);
  }
}

const pause = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// Working out the sites of thousands of items takes a while: a few milliseconds at a time, with the
// event loop free between.
const SITES_MS = 5;

export async function loadSiteIcons(items) {
  const wanted = [];
  const seen = new Set();
  let until = performance.now() + SITES_MS;
  for (const item of items) {
    if (performance.now() >= until) {
      await pause(0);
      until = performance.now() + SITES_MS;
    }
    const site = siteOf(item);
    if (!site || seen.has(site) || known.has(site) || asking.has(site)) continue;
    seen.add(site);
    wanted.push(site);
    // Taken at once: a load starting meanwhile does not ask for it too.
    asking.add(site);
  }
  if (wanted.length === 0) return;
  try {
    let sites = wanted;
    let waits = 0;
    while (sites.length > 0) {
      const reply = await rpc({ type: "site-icons", domains: sites });
      const icons = reply.icons ?? {};
      for (const site of Object.keys(icons)) {
        // Only pictures are ever shown; anything else counts as "no icon".
        const value = icons[site];
        known.set(site, typeof value === "string" && value.startsWith("data:image/") ? value : null);
      }
      paint();
      const missing = Array.isArray(reply.missing) ? reply.missing : [];
      if (missing.length === sites.length) {
        waits++;
        if (waits > MAX_WAITS) break;
        await pause(WAIT_MS * waits);
      }
      sites = missing;
    }
  } catch {
    // The letters stay; the next load asks again.
  } finally {
    for (const site of wanted) asking.delete(site);
  }
}

export function clearSiteIcons() {
  known.clear();
  for (const square of document.querySelectorAll(".avatar.site")) {
    square.classList.remove("site");
    square.replaceChildren(square.dataset.letter ?? "");
  }
}
