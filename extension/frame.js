// Our frame inside a web page: the login menu under a field, or the offer to save after a form was
// sent. It is an extension page, so the page around it cannot read what it shows; it asks the
// background worker with the ticket in its address, and the worker answers only this frame's tab.
import { el } from "./dom.js";

// `#MODE:TICKET`. A menu made ahead draws while hidden and asks again once placed in view; for the
// keyboard shortcut, the content script changes the fragment to have it fill the best match.
let [mode, ticket] = location.hash.slice(1).split(":");
let drawn = ""; // what the rows show now, to redraw only when it changed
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
  box.dataset.drawnAt = String(performance.timeOrigin + performance.now());
  noteShown();
  fit();
}

// When the person could first see the rows: drawn and inside the window, on the clock every frame
// shares (bench/extension.mjs reads it). A menu made ahead is drawn long before it is placed.
let visibleAt = 0;
function noteShown() {
  if (visibleAt && box.dataset.drawnAt && !box.dataset.shownAt) box.dataset.shownAt = String(Math.max(visibleAt, Number(box.dataset.drawnAt)));
}
new IntersectionObserver((seen) => {
  const last = seen.at(-1);
  if (!last.isIntersecting || visibleAt) return;
  visibleAt = performance.timeOrigin + last.time;
  noteShown();
  // Drawn while hidden: what it shows may have changed since.
  if (mode === "menu" && drawn) menu();
}).observe(box);

// The worker fills, and copies the verification code when that is on.
async function fill(login) {
  await ask({ type: "menu-fill", id: login.id });
  close();
}

async function menu() {
  const state = await ask({ type: "menu-state" });
  const now = JSON.stringify(state);
  if (mode !== "best" && now === drawn) return;
  drawn = now;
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

start();
addEventListener("hashchange", () => {
  const [nextMode, nextTicket] = location.hash.slice(1).split(":");
  // The ticket is this frame's for good; only a menu turns into the shortcut's fill.
  if (nextTicket !== ticket || mode !== "menu" || nextMode !== "best") return;
  mode = nextMode;
  menu();
});
// The vault locked, unlocked or changed: a menu drawn ahead shows what is true now.
chrome.runtime.onMessage.addListener((message) => {
  if (mode === "menu" && (message?.event === "data" || message?.event === "vault-state")) menu();
});
