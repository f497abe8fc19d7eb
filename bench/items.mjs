#!/usr/bin/env node
// Prints how long the item tools take on a large vault: importing a 10,000-row CSV, searching and
// sorting 5,000 entries per keystroke, and finding a page's logins among 5,000 entries.
//   node bench/items.mjs
import { parseImport } from "../web/src/lib/importers.js";
import { loginsFor, normalize, search, sortEntries } from "../web/src/lib/items.js";

const words = ["alpha", "bravo", "charlie", "delta", "echo", "foxtrot", "golf", "hotel", "india", "juliet", "kilo", "lima"];
const pick = (i, n = 1) => Array.from({ length: n }, (_, k) => words[(i * 7 + k * 3) % words.length]).join(" ");

function median(times) {
  const sorted = [...times].sort((a, b) => a - b);
  return sorted[Math.floor(sorted.length / 2)];
}

function time(fn, runs) {
  const times = [];
  // The fastest run is printed too: on a busy machine it is the best guess at the cost itself.
  let result;
  for (let i = 0; i < runs; i++) {
    const start = performance.now();
    result = fn();
    times.push(performance.now() - start);
  }
  return { median: median(times), min: Math.min(...times), max: Math.max(...times), result };
}

// A Bitwarden-shaped CSV of 10,000 rows with quoted notes, several addresses and codes.
const header = "folder,favorite,type,name,notes,fields,reprompt,login_uri,login_username,login_password,login_totp";
const rows = [header];
for (let i = 0; i < 10000; i++) {
  const notes = `"${pick(i)}, ""quoted""\n${pick(i + 2)}"`;
  const uris = `"https://www.site${i}.example/login,app.site${i}.example"`;
  rows.push(`Folder ${i % 20},${i % 9 === 0 ? 1 : ""},login,${pick(i, 2)} ${i},${notes},,0,${uris},user${i}@mail.example,P@ss-${i}-${pick(i)},${i % 4 === 0 ? "JBSWY3DPEHPK3PXP" : ""}`);
}
const csv = rows.join("\r\n") + "\r\n";
parseImport(csv); // warm up
const imported = time(() => parseImport(csv), 10);
console.log(`parseImport, ${imported.result.items.length} rows, ${(csv.length / 1e6).toFixed(2)} MB: median ${imported.median.toFixed(1)} ms, best ${imported.min.toFixed(1)} ms, worst ${imported.max.toFixed(1)} ms (goal < 200 ms)`);

const entries = imported.result.items.slice(0, 5000).map((item, i) =>
  ({ id: `id-${i}`, item: normalize({ ...item, title: i % 3 === 0 ? "" : item.title, favorite: i % 11 === 0 }) }),
);

// Each keystroke of "charlie d" searches the whole list and sorts what matched.
const query = "charlie d";
const keystrokes = [];
for (let n = 1; n <= query.length; n++) keystrokes.push(query.slice(0, n));
for (const q of keystrokes) sortEntries(search(entries, q)); // warm up
const perKey = [];
for (let round = 0; round < 5; round++) {
  for (const q of keystrokes) perKey.push(time(() => sortEntries(search(entries, q)), 3).median);
}
console.log(`search + sortEntries, ${entries.length} entries, per keystroke: median ${median(perKey).toFixed(2)} ms, worst ${Math.max(...perKey).toFixed(2)} ms (goal < 10 ms)`);
const all = time(() => sortEntries(search(entries, "")), 20);
console.log(`sortEntries of all ${entries.length} entries (empty query): median ${all.median.toFixed(2)} ms`);

loginsFor(entries, "https://app.site42.example/x");
const pages = Array.from({ length: 20 }, (_, i) => `https://app.site${i * 97}.example/account`);
const perPage = pages.map((page) => time(() => loginsFor(entries, page), 5).median);
const fresh = time(() => loginsFor(entries, "https://nowhere.example/"), 10);
console.log(`loginsFor, ${entries.length} entries: median ${median(perPage).toFixed(2)} ms, worst ${Math.max(...perPage).toFixed(2)} ms; page with no logins ${fresh.median.toFixed(2)} ms`);
