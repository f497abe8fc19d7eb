// Which saved addresses belong on which page, and what "the site" of an address is.
//
// A compact list of multi-part suffixes stands in for the full Public Suffix List: it covers the
// country second levels people actually meet, plus shared-hosting domains where every subdomain
// belongs to someone else and so must count as a site of its own.

const COUNTRY_SUFFIXES = [
  "co.uk", "org.uk", "ac.uk", "gov.uk", "ltd.uk", "plc.uk", "me.uk", "net.uk", "nhs.uk", "sch.uk",
  "com.au", "net.au", "org.au", "edu.au", "gov.au", "asn.au", "id.au",
  "co.nz", "net.nz", "org.nz", "govt.nz", "ac.nz",
  "co.jp", "ne.jp", "or.jp", "ac.jp", "go.jp", "gr.jp",
  "co.kr", "or.kr", "ne.kr", "go.kr", "ac.kr",
  "com.br", "net.br", "org.br", "gov.br", "edu.br",
  "com.mx", "org.mx", "gob.mx", "edu.mx",
  "com.ar", "com.co", "com.pe", "com.ve", "com.uy", "com.ec", "cl.cl",
  "co.in", "net.in", "org.in", "gov.in", "ac.in", "firm.in", "gen.in", "ind.in",
  "com.cn", "net.cn", "org.cn", "gov.cn", "edu.cn",
  "com.hk", "org.hk", "net.hk", "edu.hk", "gov.hk",
  "com.tw", "org.tw", "net.tw", "edu.tw", "gov.tw",
  "com.sg", "org.sg", "net.sg", "edu.sg", "gov.sg",
  "com.my", "org.my", "net.my", "edu.my", "gov.my",
  "co.id", "or.id", "go.id", "ac.id", "web.id",
  "co.th", "or.th", "go.th", "ac.th", "in.th",
  "com.ph", "org.ph", "net.ph", "gov.ph", "edu.ph",
  "com.vn", "net.vn", "org.vn", "gov.vn", "edu.vn",
  "co.za", "org.za", "gov.za", "ac.za", "net.za", "web.za",
  "com.ng", "org.ng", "gov.ng", "edu.ng",
  "co.ke", "or.ke", "go.ke", "ac.ke",
  "com.eg", "org.eg", "gov.eg", "edu.eg",
  "com.tr", "org.tr", "net.tr", "gov.tr", "edu.tr", "gen.tr",
  "co.il", "org.il", "net.il", "ac.il", "gov.il",
  "com.sa", "org.sa", "gov.sa", "edu.sa",
  "co.ae", "gov.ae", "ac.ae",
  "com.pk", "org.pk", "gov.pk", "edu.pk",
  "com.ua", "org.ua", "net.ua", "gov.ua", "in.ua",
  "com.pl", "net.pl", "org.pl", "gov.pl",
  "co.at", "or.at", "gv.at", "ac.at",
  "com.es", "org.es", "nom.es", "gob.es", "edu.es",
  "com.pt", "org.pt", "gov.pt", "edu.pt",
  "com.gr", "org.gr", "gov.gr", "edu.gr",
  "co.hu", "org.hu", "gov.hu",
  "com.ru", "org.ru", "net.ru", "msk.ru", "spb.ru",
  "co.it", "gov.it", "edu.it",
  "com.be", "co.no", "priv.no", "com.se", "org.se", "co.dk", "com.fi",
];

// Each subdomain of these is a stranger's site: alice.github.io must never see bob.github.io's logins.
const SHARED_HOSTING = [
  "github.io", "gitlab.io", "herokuapp.com", "netlify.app", "vercel.app", "pages.dev", "workers.dev",
  "web.app", "firebaseapp.com", "appspot.com", "azurewebsites.net", "cloudfront.net", "amplifyapp.com",
  "onrender.com", "fly.dev", "railway.app", "up.railway.app", "glitch.me", "repl.co", "replit.app",
  "blogspot.com", "wordpress.com", "wixsite.com", "squarespace.com", "myshopify.com", "webflow.io",
  "s3.amazonaws.com", "elasticbeanstalk.com", "ngrok.io", "ngrok-free.app", "trycloudflare.com",
];

export const MULTI_PART_SUFFIXES = Object.freeze([...COUNTRY_SUFFIXES, ...SHARED_HOSTING]);
const SUFFIX_SET = new Set(MULTI_PART_SUFFIXES);

const IPV4 = /^\d{1,3}\.\d{1,3}\.\d{1,3}\.\d{1,3}$/;
const SCHEME = /^[a-z][a-z0-9+.-]*:\/\//i;

function isIpAddress(host) {
  return IPV4.test(host) || host.includes(":") || host.startsWith("[");
}

export function registrableDomain(hostname) {
  let name = String(hostname ?? "").toLowerCase();
  if (name.endsWith(".")) name = name.slice(0, -1);
  if (name === "" || isIpAddress(name)) return name;
  const labels = name.split(".");
  if (labels.length === 1) return name;
  // Longest listed suffix wins (a.b.up.railway.app is b.up.railway.app, not up.railway.app).
  for (let n = Math.min(4, labels.length - 1); n >= 2; n--) {
    const suffix = labels.slice(-n).join(".");
    if (SUFFIX_SET.has(suffix)) return labels.slice(-(n + 1)).join(".");
  }
  return labels.slice(-2).join(".");
}

// Saved addresses are matched often (every page a login might belong on, across thousands of
// logins), so what matching needs from each one is worked out once per address text.
const savedCache = new Map();
const SAVED_CACHE_LIMIT = 20000;

function savedInfo(value) {
  const key = typeof value === "string" ? value : String(value ?? "");
  let info = savedCache.get(key);
  if (info !== undefined) return info;
  const url = parseSavedUncached(key);
  info = url && {
    https: url.protocol === "https:",
    host: url.host.toLowerCase(),
    hostname: url.hostname,
    exact: exactHost(url),
    site: registrableDomain(url.hostname),
    origin: url.origin,
  };
  if (savedCache.size >= SAVED_CACHE_LIMIT) savedCache.clear();
  savedCache.set(key, info);
  return info;
}

function parseSavedUncached(value) {
  const text = value.trim();
  if (text === "") return null;
  try {
    return new URL(SCHEME.test(text) ? text : "https://" + text);
  } catch {
    return null;
  }
}

export function parseSaved(value) {
  return parseSavedUncached(typeof value === "string" ? value : String(value ?? ""));
}

export function exactHost(url) {
  const host = url.hostname.toLowerCase();
  return isIpAddress(host) || host === "localhost" || !host.includes(".") || host.endsWith(".local");
}

function parsePage(page) {
  if (page instanceof URL) return page;
  try {
    return new URL(String(page ?? ""));
  } catch {
    return null;
  }
}

// The page side of a match, worked out once per page rather than once per saved address.
export function pageTarget(page) {
  const url = parsePage(page);
  if (!url || (url.protocol !== "http:" && url.protocol !== "https:")) return null;
  return {
    url,
    https: url.protocol === "https:",
    host: url.host.toLowerCase(),
    hostname: url.hostname,
    exact: exactHost(url),
    site: registrableDomain(url.hostname),
    origin: url.origin,
  };
}

export function strengthAgainst(saved, target) {
  if (!target) return 0;
  const info = savedInfo(saved);
  if (!info) return 0;
  // A login kept for https must never be typed into a plain-http page.
  if (info.https && !target.https) return 0;
  if (target.exact || info.exact) {
    if (info.host !== target.host) return 0;
  } else if (info.site !== target.site) {
    return 0;
  }
  if (info.origin === target.origin) return 3;
  if (info.hostname === target.hostname) return 2;
  return 1;
}

export function urlMatches(saved, page) {
  return strengthAgainst(saved, pageTarget(page)) > 0;
}

export function matchStrength(saved, page) {
  return strengthAgainst(saved, pageTarget(page));
}
