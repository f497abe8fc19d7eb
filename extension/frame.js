// Our frame inside a web page: the login menu under a field, or the offer to save after a form was
// sent. It is an extension page, so the page around it cannot read what it shows; it asks the
// background worker with the ticket in its address, and the worker answers only this frame's tab.
import { el } from "./dom.js";

// `#idle`: loaded ahead; the content script names the menu's ticket by changing the fragment.
let [mode, ticket] = location.hash.slice(1).split(":");
const box = document.getElementById("box");

function ask(message) {
  return new Promise((resolve) => {
    chrome.runtime.sendMessage({ ...message, ticket }, (reply) => {
      resolve(chrome.runtime.lastError || !reply ? { error: "failed" } : reply);
    });
  });
}

// Closing and sizing go to the content script through the worker, never through the page's own
// window messages, which the page could read.
function close() {
  ask({ type: "frame-ui", what: "close" });
}

function fit() {
  ask({ type: "frame-ui", what: "size", height: Math.ceil(box.getBoundingClientRect().height) + 2 });
}

function head() {
  return el("div", { class: "head" }, el("img", { src: "../web/icons/mark.svg", alt: "" }), "Zentra Pass");
}

function show(...nodes) {
  box.replaceChildren(head(), ...nodes);
  // When the rows were drawn, on the clock every frame shares (bench/extension.mjs reads it).
  box.dataset.shownAt = String(performance.timeOrigin + performance.now());
  fit();
}

// The worker fills, and copies the verification code when that is on.
async function fill(login) {
  await ask({ type: "menu-fill", id: login.id });
  close();
}

async function menu() {
  const state = await ask({ type: "menu-state" });
  if (state.off) return close();
  if (state.error) return show(el("div", { class: "note" }, state.message ?? "This menu is out of date. Click the field again."));
  if (state.locked) {
    return show(
      el("button", { class: "row", id: "unlock", onclick: async () => { await ask({ type: "unlock" }); close(); } },
        el("div", { class: "title" }, "Unlock Zentra Pass")),
    );
  }
  if (state.reason) return show(el("div", { class: "note warn", id: "reason" }, state.reason));
  if (!state.logins.length) return show(el("div", { class: "note" }, "No logins for this site."));
  if (mode === "best") {
    // The shortcut: the first row is the best match.
    fill(state.logins[0]);
    return show(el("div", { class: "note" }, `Filling ${state.logins[0].title || "Login"}…`));
  }
  const rows = state.logins.map((login) =>
    el(
      "button",
      {
        class: "row login",
        "data-id": login.id,
        onclick: () => fill(login),
      },
      el("div", { class: "title" }, login.title || "Login"),
      el("div", { class: "sub" }, login.username),
    ),
  );
  show(...rows);
}

async function offer() {
  const state = await ask({ type: "offer-state" });
  if (state.error) return close();
  const update = state.kind === "update";
  const answer = (value) => async () => {
    await ask({ type: "offer-answer", answer: value });
    close();
  };
  show(
    el("div", { class: "note", id: "offer" }, update ? `Update the password for ${state.username} on ${state.site}?` : `Save the login for ${state.username || "this account"} on ${state.site}?`),
    el(
      "div",
      { class: "actions" },
      el("button", { class: "btn primary", id: "save", onclick: answer("save") }, update ? "Update password" : "Save"),
      el("button", { class: "btn", id: "never", onclick: answer("never") }, "Never for this site"),
      el("button", { class: "btn", id: "dismiss", onclick: answer("dismiss") }, "Not now"),
    ),
  );
}

document.addEventListener("keydown", (event) => {
  if (event.key === "Escape") close();
});
function start() {
  if (mode === "menu" || mode === "best") menu();
  else if (mode === "save") offer();
}

if (mode === "idle") {
  addEventListener("hashchange", function named() {
    [mode, ticket] = location.hash.slice(1).split(":");
    if (mode === "idle") return;
    removeEventListener("hashchange", named);
    start();
  });
} else {
  start();
}
