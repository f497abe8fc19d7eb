// Pieces of the self-update test: a release signed with a key made for the run, an HTTPS
// update server on loopback with a certificate made for the run, and answering the
// program's native dialogs with xdotool.
import { execFileSync, spawn } from "node:child_process";
import { chmodSync, mkdirSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { createServer } from "node:https";
import path from "node:path";

// A "new version" that only records how it was started: its own path and arguments, one
// a line, into `marker`. It is a real AppImage-shaped file (a static ELF program carrying
// the AppImage type-2 marker), since nothing else may replace an AppImage. Signed with a
// throwaway minisign key whose secret half is removed as soon as the signature exists;
// `pubkey` is the base64 of the public-key file, the form the program's release key takes.
export function makeRelease(dir, { version, marker }) {
  mkdirSync(dir, { recursive: true });
  const pkg = path.join(dir, "Zentra_Pass-new.AppImage");
  const source = path.join(dir, "new-version.c");
  writeFileSync(
    source,
    `#include <stdio.h>
int main(int argc, char** argv) {
  FILE* f = fopen(${JSON.stringify(marker)}, "w");
  if (!f) return 1;
  for (int i = 0; i < argc; i++) fprintf(f, "%s\\n", argv[i]);
  return fclose(f) != 0;
}
`,
  );
  execFileSync("cc", ["-O2", "-static", "-o", pkg, source]);
  const bytes = readFileSync(pkg);
  bytes[8] = 0x41; // "A"
  bytes[9] = 0x49; // "I"
  bytes[10] = 2; // type 2
  writeFileSync(pkg, bytes);
  const pub = path.join(dir, "release.pub");
  const secret = path.join(dir, "release.key");
  try {
    execFileSync("minisign", ["-G", "-W", "-f", "-p", pub, "-s", secret], { stdio: "ignore" });
    execFileSync(
      "minisign",
      ["-S", "-s", secret, "-m", pkg, "-x", `${pkg}.minisig`, "-t", `timestamp:1700000000\tfile:${path.basename(pkg)}\tversion:${version}`],
      { stdio: "ignore" },
    );
  } finally {
    rmSync(secret, { force: true });
  }
  return {
    bytes: readFileSync(pkg),
    signature: readFileSync(`${pkg}.minisig`).toString("base64"),
    pubkey: readFileSync(pub).toString("base64"),
  };
}

// An HTTPS server on 127.0.0.1 answering every update-endpoint request with `manifest`
// (given the server's origin) and /dl/package with `bytes`. `ca` is the certificate file
// a client must trust to reach it.
export async function startUpdateServer(dir, { manifest, bytes }) {
  mkdirSync(dir, { recursive: true });
  const key = path.join(dir, "key.pem");
  const ca = path.join(dir, "cert.pem");
  execFileSync(
    "openssl",
    ["req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-days", "2",
     "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1", "-keyout", key, "-out", ca],
    { stdio: "ignore" },
  );
  const requests = [];
  let origin;
  const server = createServer({ key: readFileSync(key), cert: readFileSync(ca) }, (req, res) => {
    const url = new URL(req.url, origin);
    requests.push({ path: url.pathname, query: url.search, headers: req.headers });
    if (url.pathname.startsWith("/api/updates/")) {
      res.writeHead(200, { "Content-Type": "application/json" });
      return res.end(JSON.stringify(manifest(origin)));
    }
    if (url.pathname === "/dl/package") {
      res.writeHead(200, { "Content-Type": "application/octet-stream" });
      return res.end(bytes);
    }
    res.writeHead(404);
    res.end();
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  origin = `https://127.0.0.1:${server.address().port}`;
  return { origin, ca, requests, close: () => new Promise((r) => server.close(r)) };
}

export function writeExecutable(file, bytes, mode) {
  writeFileSync(file, bytes);
  chmodSync(file, mode);
}

function xdotool(...args) {
  return execFileSync("xdotool", args, { encoding: "utf8", stdio: ["ignore", "pipe", "ignore"] }).trim();
}

// The X window with exactly this title, or null.
export function findWindow(title) {
  try {
    const ids = xdotool("search", "--name", `^${title}$`).split("\n").filter(Boolean);
    return ids.at(-1) ?? null;
  } catch {
    return null;  // xdotool ends with status 1 when nothing matches
  }
}

// Focuses the window and presses a key on it, as a person would.
export function pressKey(id, key) {
  xdotool("windowactivate", "--sync", id);
  xdotool("key", "--clearmodifiers", key);
}

// A window manager, so that windows can be focused; none is needed when one runs already.
export function startWindowManager() {
  const child = spawn("openbox", [], { stdio: "ignore" });
  child.on("error", () => {});
  return {
    stop: () =>
      new Promise((resolve) => {
        if (child.exitCode !== null || child.signalCode !== null) return resolve();
        child.once("exit", resolve);
        child.kill();
      }),
  };
}
