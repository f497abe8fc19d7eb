// The sign-in and lock screens with a stand-in for the vault service's message channel: the
// server is checked before a sign-in window opens, a saved server clears the old error, and the
// password box and then the search box take the focus.
import assert from "node:assert/strict";
import { before, beforeEach, describe, it } from "node:test";
import { PANES, fakeRuntime, flush, resetBody, window } from "./ui-env.mjs";

globalThis.requestAnimationFrame = (fn) => setTimeout(fn, 0);

const page = await import("../../web/src/vault/page.js");

const SERVER = "http://127.0.0.1:8787";
let status;
let sent;
let reachable;
let fetched;

before(async () => {
  resetBody(PANES);
  globalThis.fetch = async (url, init) => {
    fetched.push({ url, mode: init?.mode });
    if (!reachable) throw new TypeError("Could not connect to the server.");
    return { type: "opaque" };
  };
  ({ sent } = fakeRuntime((message) => {
    switch (message.type) {
      case "status":
        return status;
      case "set-server":
        if (!/^https?:\/\//.test(message.server)) return { error: "bad-server", message: `Enter the server's address, like ${SERVER}.` };
        status = { ...status, server: message.server };
        return status;
      case "unlock-password":
        if (message.password !== "right") return { error: "wrong-password", message: "That isn't your Zentra password." };
        status = { ...status, locked: false };
        return status;
      case "entries":
        return { entries: [] };
      case "vaults":
        return { vaults: [], me: null };
      default:
        return {};
    }
  }));
});

beforeEach(() => {
  sent.length = 0;
  fetched = [];
});

const detail = () => document.getElementById("detail");
const byText = (css, text) => [...document.querySelectorAll(css)].find((el) => el.textContent.trim() === text);
async function settled() {
  for (let i = 0; i < 5; i++) {
    await flush(40);
    await new Promise((r) => setTimeout(r, 0));
  }
}

describe("the sign-in screen", () => {
  before(async () => {
    status = { signedIn: false, locked: true, needsPrevious: false, server: SERVER, platform: "desktop" };
    await page.start();
  });

  for (const button of ["Sign in with Zentra", "Create a Zentra account"]) {
    it(`"${button}" with no server answering says so, opens the Server section and opens no window`, async () => {
      reachable = false;
      page.lockedPage();
      byText("#detail button", button).click();
      await settled();
      assert.deepEqual(fetched, [{ url: `${SERVER}/account/link/`, mode: "no-cors" }]);
      assert.equal(
        detail().querySelector('.error[role="alert"]')?.textContent,
        `Zentra Pass can't reach its server at ${SERVER}. Check the address under Server, or your connection.`,
      );
      assert.equal(detail().querySelector("details.server").open, true);
      assert.equal(document.activeElement, document.getElementById("server-address"));
      assert.deepEqual(sent.map((m) => m.type), []);
    });
  }

  it("starts the sign-in once the server answers", async () => {
    reachable = true;
    page.lockedPage();
    byText("#detail button", "Sign in with Zentra").click();
    await settled();
    assert.deepEqual(sent.map((m) => m.type), ["sign-in"]);
    assert.equal(detail().querySelector(".error"), null);
  });

  it("drops the old error once a server is saved, and keeps a refused address's error", async () => {
    page.lockedPage(new Error("Zentra Pass can't reach its server."), { serverOpen: true });
    const address = document.getElementById("server-address");
    address.value = "not an address";
    byText("#detail details.server button", "Save").click();
    await settled();
    assert.match(detail().querySelector(".error").textContent, /Enter the server's address/);
    assert.equal(detail().querySelector("details.server").open, true);

    document.getElementById("server-address").value = "http://127.0.0.1:9999";
    byText("#detail details.server button", "Save").click();
    await settled();
    assert.equal(detail().querySelector(".error"), null);
    assert.equal(document.getElementById("server-address").value, "http://127.0.0.1:9999");
    assert.equal(document.querySelector(".toast")?.textContent, "Server saved");
  });
});

describe("the lock screen", () => {
  it("focuses the password box, again after a wrong password, then the search box", async () => {
    status = { signedIn: true, locked: true, needsPrevious: false, email: "ann@example.test", server: SERVER, platform: "desktop", hello: { available: false, on: false } };
    await page.load();
    const box = () => detail().querySelector('form input[type="password"]');
    assert.equal(document.activeElement, box());
    box().value = "wrong";
    detail().querySelector("form").requestSubmit();
    await settled();
    assert.ok(detail().querySelector('.error[role="alert"]'));
    assert.equal(document.activeElement, box());
    box().value = "right";
    detail().querySelector("form").requestSubmit();
    await settled();
    assert.equal(document.activeElement, document.getElementById("search"));
  });

  it("focuses the previous-password box", async () => {
    status = { signedIn: true, locked: true, needsPrevious: true, email: "ann@example.test", server: SERVER, platform: "desktop" };
    await page.load();
    assert.equal(document.activeElement?.getAttribute("placeholder"), "Previous Zentra password");
  });
});
