// Pieces of the extension host that need no browser to test.

// chrome.storage.session as a store backend (the shape the vault service's areas expect).
export class SessionBackend {
  constructor(area) {
    this.area = area;
  }

  async get(key) {
    return this.area.get(key);
  }

  async set(values) {
    await this.area.set(values);
  }

  async remove(keys) {
    await this.area.remove(keys);
  }

  async clear() {
    await this.area.clear();
  }
}

// Firefox gives its extension pages moz-extension: addresses.
export function browserName(base = globalThis.chrome?.runtime?.getURL?.("/") ?? "") {
  return String(base).startsWith("moz-extension:") ? "Firefox" : "Chromium";
}

// What the account page must send the browser back to: the host of our pages' addresses (the
// extension id in Chromium, this installation's own id in Firefox).
export function extensionIdOf(base) {
  try {
    return new URL(base).host;
  } catch {
    return "";
  }
}
