import { test } from "node:test";
import assert from "node:assert/strict";
import {
  MULTI_PART_SUFFIXES, exactHost, matchStrength, parseSaved, registrableDomain, urlMatches,
} from "../../web/src/lib/domains.js";

test("the suffix list has 217 distinct two- and three-label entries", () => {
  assert.equal(MULTI_PART_SUFFIXES.length, 217);
  assert.equal(new Set(MULTI_PART_SUFFIXES).size, 217);
  for (const s of MULTI_PART_SUFFIXES) assert.match(s, /^[a-z0-9-]+(\.[a-z0-9-]+){1,2}$/, s);
});

test("registrableDomain", () => {
  const cases = [
    ["gist.github.com", "github.com"],
    ["login.example.co.uk", "example.co.uk"],
    ["Login.Example.CO.UK", "example.co.uk"],
    ["user.github.io", "user.github.io"],
    ["a.user.github.io", "user.github.io"],
    ["a.b.up.railway.app", "b.up.railway.app"],
    ["b.railway.app", "b.railway.app"],
    ["up.railway.app", "up.railway.app"],
    ["co.uk", "co.uk"],
    ["github.io", "github.io"],
    ["bucket.s3.amazonaws.com", "bucket.s3.amazonaws.com"],
    ["example.com.", "example.com"],
    ["deep.sub.example.com", "example.com"],
    ["192.168.1.10", "192.168.1.10"],
    ["[::1]", "[::1]"],
    ["localhost", "localhost"],
    ["", ""],
  ];
  for (const [host, expected] of cases) assert.equal(registrableDomain(host), expected, host);
});

test("parseSaved puts https in front of bare names and refuses what does not parse", () => {
  assert.equal(parseSaved("github.com").href, "https://github.com/");
  assert.equal(parseSaved("  http://a.example:8080/x ").href, "http://a.example:8080/x");
  assert.equal(parseSaved("ftp://files.example").protocol, "ftp:");
  for (const bad of ["", "   ", "http://", "exa mple.com"]) assert.equal(parseSaved(bad), null, bad);
});

test("exactHost: IP addresses, localhost, single labels and .local names", () => {
  const cases = [
    ["http://192.168.1.10:8080", true], ["http://[::1]/", true], ["http://localhost:3000", true],
    ["http://intranet/", true], ["http://printer.local/", true], ["https://example.com", false],
  ];
  for (const [url, expected] of cases) assert.equal(exactHost(new URL(url)), expected, url);
});

test("matchStrength and urlMatches", () => {
  const cases = [
    ["example.com", "http://example.com", 0, "https login never offered on http"],
    ["example.com", "https://www.example.com", 1, "same site"],
    ["example.com", "https://example.com/login", 3, "same origin"],
    ["https://example.com:8443", "https://example.com/", 2, "same host, other port"],
    ["http://example.com", "https://example.com", 2, "http login on https page"],
    ["https://login.example.co.uk", "https://shop.example.co.uk", 1, "multi-part suffix"],
    ["https://other.co.uk", "https://example.co.uk", 0, "neighbours under co.uk"],
    ["https://alice.github.io", "https://bob.github.io", 0, "shared hosting"],
    ["http://192.168.1.10:8080", "http://192.168.1.10:8080/admin", 3, "IP with port"],
    ["http://192.168.1.10:8080", "http://192.168.1.10:8081/", 0, "IP, other port"],
    ["http://192.168.1.10", "http://192.168.1.11", 0, "other IP"],
    ["http://localhost:3000", "http://localhost:3001", 0, "localhost, other port"],
    ["http://localhost:3000", "http://LOCALHOST:3000/", 3, "case"],
    ["http://intranet", "http://intranet.example.com", 0, "single label"],
    ["example.com", "file:///home/ann/example.com", 0, "file page"],
    ["example.com", "chrome://settings", 0, "browser page"],
    ["example.com", "not a url", 0, "unparseable page"],
    ["", "https://example.com", 0, "empty saved"],
  ];
  for (const [saved, page, strength, name] of cases) {
    assert.equal(matchStrength(saved, page), strength, name);
    assert.equal(urlMatches(saved, page), strength > 0, name);
  }
});
