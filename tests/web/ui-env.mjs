// A DOM for the page modules under node --test: happy-dom's window, with the globals the page
// modules read put on the global object. Import this before any page module.
import { Window } from "happy-dom";

export const window = new Window({ url: "zentra://localhost/src/vault/vault.html", width: 1400, height: 900 });

for (const name of ["document", "location", "CSS", "Node", "HTMLElement", "Event", "KeyboardEvent", "MouseEvent", "MutationObserver", "confirm", "getComputedStyle"]) {
  Object.defineProperty(globalThis, name, { value: window[name], configurable: true, writable: true });
}
Object.defineProperty(globalThis, "window", { value: window, configurable: true, writable: true });
Object.defineProperty(globalThis, "navigator", { value: window.navigator, configurable: true, writable: true });

// The clipboard the page writes to: a plain holder whose failures a test can switch on.
export const clipboard = {
  text: "",
  fail: false,
  async writeText(text) {
    if (this.fail) throw new Error("NotAllowedError");
    this.text = text;
  },
  async readText() {
    if (this.fail) throw new Error("NotAllowedError");
    return this.text;
  },
};
Object.defineProperty(window.navigator, "clipboard", { value: clipboard, configurable: true });

// Installs a chrome.runtime whose sendMessage answers with `answer(message)` (a reply record,
// a promise of one, or undefined), and records every message sent.
export function fakeRuntime(answer) {
  const sent = [];
  const runtime = {
    lastError: undefined,
    sendMessage(message, callback) {
      sent.push(message);
      Promise.resolve()
        .then(() => answer(message))
        .then((reply) => callback?.(reply));
    },
  };
  const listeners = [];
  globalThis.chrome = { runtime, storage: { onChanged: { addListener: (fn) => listeners.push(fn) } } };
  return { sent, runtime, listeners };
}

export function settle(ms = 0) {
  return new Promise((resolve) => setTimeout(resolve, ms));
}

// Waits for what the page does on its own time (timers, slices of background work), however busy
// the machine is.
export async function until(check, { timeout = 10000, what = "the page" } = {}) {
  const end = Date.now() + timeout;
  while (!check()) {
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await settle(5);
  }
}

export function resetBody(html = "") {
  document.body.innerHTML = html;
}

// Lets pending promise callbacks run, without timers (which a test may have mocked).
export async function flush(rounds = 20) {
  for (let i = 0; i < rounds; i++) await Promise.resolve();
}

// The vault page's three panes, as vault.html lays them out.
export const PANES = '<aside id="side"></aside><section id="list"></section><section id="detail"></section>';

// The status of a device signed in and unlocked on the desktop.
export const UNLOCKED_STATUS = { signedIn: true, locked: false, needsPrevious: false, email: "ann@example.test", platform: "desktop", hello: { available: false, on: false } };
