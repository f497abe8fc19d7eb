// Makes cases.json, the expected results of the shell's URL parser, from Node's own
// WHATWG URL implementation: for every input in inputs.json, what `new URL(input)`
// gives, or null when it throws.
//
//   node tests/shell/url/make_cases.mjs [inputs.json] [cases.json]

import { readFileSync, writeFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";

const here = dirname(fileURLToPath(import.meta.url));

// The URL object hides whether a host, query or fragment is absent or empty; the
// serialisation does not, so those are read from `href`.
export function expected(input) {
  let url;
  try {
    url = new URL(input);
  } catch {
    return null;
  }
  const href = url.href;
  const scheme = url.protocol.slice(0, -1);
  const hasHost = href.slice(url.protocol.length).startsWith("//");
  // '#' and '?' are always escaped before the fragment and query begin, so the first
  // of each is the delimiter.
  const hash = href.indexOf("#");
  const beforeHash = hash < 0 ? href : href.slice(0, hash);
  const mark = beforeHash.indexOf("?");
  return {
    href,
    scheme,
    username: url.username,
    password: url.password,
    host: hasHost ? url.hostname : null,
    port: url.port === "" ? null : Number(url.port),
    path: url.pathname,
    query: mark < 0 ? null : beforeHash.slice(mark + 1),
    fragment: hash < 0 ? null : href.slice(hash + 1),
  };
}

// An input is text, or {hex} for bytes that are not valid UTF-8: those are decoded the
// way a browser decodes bytes (each bad sequence becomes U+FFFD) before parsing.
export function makeCases(groups) {
  const decoder = new TextDecoder("utf-8");
  return Object.entries(groups).map(([group, inputs]) => ({
    group,
    cases: inputs.map((input) =>
      typeof input === "string"
        ? { input, expected: expected(input) }
        : { input_hex: input.hex, expected: expected(decoder.decode(Buffer.from(input.hex, "hex"))) },
    ),
  }));
}

if (process.argv[1] === fileURLToPath(import.meta.url)) {
  const inputsPath = process.argv[2] ?? join(here, "inputs.json");
  const casesPath = process.argv[3] ?? join(here, "cases.json");
  const groups = JSON.parse(readFileSync(inputsPath, "utf8"));
  const out = {
    source: `node ${process.versions.node} (ada ${process.versions.ada}, ICU ${process.versions.icu})`,
    groups: makeCases(groups),
  };
  writeFileSync(casesPath, JSON.stringify(out, null, 1) + "\n");
  const total = out.groups.reduce((n, g) => n + g.cases.length, 0);
  const failures = out.groups.reduce((n, g) => n + g.cases.filter((c) => c.expected === null).length, 0);
  console.log(`${casesPath}: ${total} cases, ${failures} that do not parse`);
}
