// What the extension's worker does between a click on a field and the menu's list: matching a
// page against the logins (`menuFor`), with 5,000 items. Prints the time to build the index by site
// (once per list of entries, which the worker does after an unlock or a sync), then the median and
// worst of 200 clicks on each page.
//   node bench/extension-menu.mjs
// The browser's own part (messages, our frame loading and drawing) is not in this figure.
import { performance } from "node:perf_hooks";
import { menuFor, siteIndex } from "../extension/filling.js";

const N = 5000;
const entries = Array.from({ length: N }, (_, i) => ({
  id: `id-${i}`,
  item: {
    type: i % 10 === 9 ? "note" : "login",
    title: `Site ${i}`,
    login: { username: `user${i}@example.com`, password: `pw-${i}`, urls: [`https://app${i % 1500}.site${i}.example.com/login`] },
  },
}));
entries.push({ id: "hit", item: { type: "login", title: "Shop", login: { username: "ann", password: "x", urls: ["https://shop.example.org"] } } });

const built = performance.now();
siteIndex(entries);
console.log(`index by site of ${N} items: ${(performance.now() - built).toFixed(1)} ms`);

const pages = ["https://shop.example.org/signin", "https://nowhere.example.net/", "http://shop.example.org/"];
for (const page of pages) {
  const times = [];
  for (let run = 0; run < 200; run++) {
    const start = performance.now();
    menuFor(entries, page);
    times.push(performance.now() - start);
  }
  times.sort((a, b) => a - b);
  console.log(`${page}: ${N} items, median ${times[100].toFixed(2)} ms, worst ${times[199].toFixed(2)} ms`);
}
