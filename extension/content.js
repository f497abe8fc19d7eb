// Filling, in every frame of every web page. It finds sign-in fields when the person clicks one,
// asks the worker for a menu ticket and draws our own frame (an extension page, in a closed shadow
// root) under the field. It never holds a login until the person chose one in that frame, and then
// writes it only into the form of the field they clicked. After a form with a password is sent it
// tells the worker, which may ask our frame to offer saving.
(() => {
  if (globalThis.__zentraPassFilling) return;
  globalThis.__zentraPassFilling = true;

  const USERNAME = /user|login|email|e-mail|account|ident|nick/i;
  const CODE = /one.?time|otp|totp|2fa|mfa|verif|token|passcode|auth.?code|security.?code|^code$/i;
  const MENU_WIDTH = 300;

  const fillable = (el) =>
    el instanceof HTMLInputElement && !el.disabled && !el.readOnly && el.type !== "hidden" && el.getClientRects().length > 0;

  const hints = (el) => [el.name, el.id, el.getAttribute("autocomplete"), el.getAttribute("placeholder"), el.getAttribute("aria-label")].join(" ");

  function scopeOf(el) {
    return el.form ?? el.closest("form") ?? el.ownerDocument;
  }

  function inputsIn(scope) {
    return [...scope.querySelectorAll("input")].filter(fillable);
  }

  // What a field is for: "password" (current), "new-password", "username", "code", or "".
  function kindOf(el) {
    if (!(el instanceof HTMLInputElement)) return "";
    const auto = (el.getAttribute("autocomplete") ?? "").toLowerCase();
    if (el.type === "password") {
      if (auto.includes("new-password")) return "new-password";
      if (auto.includes("current-password")) return "password";
      // In a form with several password fields the later ones are the new password and its repeat.
      const all = inputsIn(scopeOf(el)).filter((f) => f.type === "password");
      return all.length > 1 && all.indexOf(el) > 0 ? "new-password" : "password";
    }
    if (!["text", "email", "tel", "number", ""].includes(el.type)) return "";
    if (auto.includes("one-time-code") || (CODE.test(hints(el)) && !USERNAME.test(hints(el)))) return "code";
    if (auto.includes("username") || auto.includes("email") || el.type === "email" || USERNAME.test(hints(el))) return "username";
    // The text field just before a password field names the account.
    const fields = inputsIn(scopeOf(el));
    const next = fields[fields.indexOf(el) + 1];
    return next?.type === "password" ? "username" : "";
  }

  function fieldsNear(el) {
    const fields = inputsIn(scopeOf(el));
    const of = (kind) => fields.find((f) => kindOf(f) === kind) ?? null;
    return { username: of("username"), password: of("password") ?? of("new-password"), code: of("code") };
  }

  // Sets a value the way typing would, through the element's own value setter so frameworks
  // that watch it see the change, then the events they listen for. Never submits.
  function put(el, value) {
    if (!el || value === "") return false;
    el.focus();
    const setter = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value").set;
    setter.call(el, value);
    el.dispatchEvent(new Event("input", { bubbles: true }));
    el.dispatchEvent(new Event("change", { bubbles: true }));
    return true;
  }

  // Fills the form of `field` with a chosen login; gives whether a one-time-code field took the code.
  function fillAround(field, { username, password, code }) {
    const near = fieldsNear(field);
    const kind = kindOf(field);
    if (kind === "code") return put(field, code);
    put(near.username ?? (kind === "username" ? field : null), username);
    put(near.password, password);
    const codeFilled = near.code ? put(near.code, code) : false;
    (kind === "password" ? near.password : field)?.focus();
    return codeFilled;
  }

  // ---------------------------------------------------------------- our frame

  let shown = null; // { ticket, host, frame, field }
  // Our frame, loaded ahead while the pointer rests on a sign-in field (or it is focused), so a
  // click only names the ticket in its address: a change of the fragment, not a new page.
  let spare = null; // { host, frame }

  function closeFrame() {
    shown?.host.remove();
    shown = null;
  }

  function makeFrame(src) {
    const host = document.createElement("zentra-pass-frame");
    // Closed: the page gets no handle on what is inside, and the frame is an extension page the
    // page cannot read anyway.
    const root = host.attachShadow({ mode: "closed" });
    const frame = document.createElement("iframe");
    frame.src = src;
    frame.style.cssText = `display:none;position:fixed;width:${MENU_WIDTH}px;height:60px;border:0;z-index:2147483647;background:transparent;color-scheme:light;`;
    root.append(frame);
    document.documentElement.append(host);
    return { host, frame };
  }

  function prepare() {
    if (spare || shown) return;
    const made = makeFrame(chrome.runtime.getURL("extension/frame.html#idle"));
    // Only a frame whose page has loaded (and so listens for its fragment) is used ahead.
    made.frame.addEventListener("load", () => (made.ready = true), { once: true });
    spare = made;
  }

  function showFrame(mode, ticket, field) {
    closeFrame();
    const src = chrome.runtime.getURL(`extension/frame.html#${mode}:${ticket}`);
    const ahead = spare;
    spare = null;
    const { host, frame } = ahead ?? makeFrame(src);
    // A frame loaded ahead is told its ticket by the fragment, once its page listens for it.
    if (ahead?.ready) frame.src = src;
    else if (ahead) frame.addEventListener("load", () => (frame.src = src), { once: true });
    shown = { ticket, host, frame, field };
    place();
  }

  const overlaps = (a, b) => a.left < b.right && b.left < a.right && a.top < b.bottom && b.top < a.bottom;

  // Under the field, unless that covers another field of its form (the password under the
  // username, say): then above it, or beside it, where the menu covers none and fits the window.
  function place() {
    const { frame, field } = shown;
    const height = frame.offsetHeight || 60;
    let top = 12;
    let left = Math.max(4, innerWidth - MENU_WIDTH - 16);
    if (field) {
      const rect = field.getBoundingClientRect();
      left = Math.max(4, Math.min(rect.left, innerWidth - MENU_WIDTH - 4));
      const others = inputsIn(scopeOf(field)).filter((f) => f !== field).map((f) => f.getBoundingClientRect());
      const at = (t, l) => ({ top: t, left: l, bottom: t + height, right: l + MENU_WIDTH });
      const spots = [at(rect.bottom + 4, left), at(rect.top - 4 - height, left), at(rect.top, rect.right + 4)];
      const free = spots.find((s) => s.top >= 0 && s.bottom <= innerHeight && s.right <= innerWidth && !others.some((o) => overlaps(s, o)));
      ({ top, left } = free ?? spots[0]);
    }
    Object.assign(frame.style, { display: "block", top: `${top}px`, left: `${left}px` });
  }

  const signInField = (el) => fillable(el) && !["", "new-password"].includes(kindOf(el));
  for (const type of ["pointerover", "focusin"]) {
    document.addEventListener(type, (event) => {
      if (signInField(event.composedPath()[0])) prepare();
    }, true);
  }

  function ask(message) {
    return chrome.runtime.sendMessage(message).catch(() => null);
  }

  // `best`: the keyboard shortcut, which fills the best match without a second choice; it goes
  // through our frame all the same, so every check of a chosen login applies.
  async function openMenu(field, { best = false } = {}) {
    const kind = kindOf(field);
    if (!kind || kind === "new-password") return;
    if (shown?.field === field && !best) return;
    // Our frame starts loading at once, with a ticket the worker makes while it loads.
    const ticket = [...crypto.getRandomValues(new Uint8Array(16))].map((b) => b.toString(16).padStart(2, "0")).join("");
    const asked = ask({ type: "menu-open", field: kind, ticket });
    showFrame(best ? "best" : "menu", ticket, field);
    const reply = await asked;
    if (reply?.ticket !== ticket && shown?.ticket === ticket) closeFrame();
  }

  document.addEventListener(
    "click",
    (event) => {
      const target = event.composedPath()[0];
      if (shown && target === shown.host) return;
      if (fillable(target)) openMenu(target);
      else if (shown?.field) closeFrame();
    },
    true,
  );
  document.addEventListener("keydown", (event) => {
    if (event.key === "Escape" && shown?.field) closeFrame();
  }, true);

  // ---------------------------------------------------------------- messages from the worker

  chrome.runtime.onMessage.addListener((message, sender, reply) => {
    if (sender.id !== chrome.runtime.id || sender.tab) return false;
    if (message?.type === "frame-ui") {
      if (!shown || shown.ticket !== message.ticket) return false;
      if (message.what === "close") closeFrame();
      else {
        shown.frame.style.height = `${message.height}px`;
        place();
      }
      return false;
    }
    if (message?.type === "fill") {
      // Only the menu this document opened, for the address it still shows.
      if (!shown || shown.ticket !== message.ticket || !shown.field || location.origin !== new URL(message.url).origin) {
        reply({ ok: false });
        return false;
      }
      const codeFilled = fillAround(shown.field, message);
      closeFrame();
      reply({ ok: true, codeFilled });
      return false;
    }
    if (message?.type === "fill-page") {
      // From the toolbar popup: the field the person is in, else the page's first sign-in field.
      if (window !== top || location.origin !== new URL(message.url).origin) {
        reply({ ok: false });
        return false;
      }
      const active = document.activeElement;
      const field =
        fillable(active) && kindOf(active) && kindOf(active) !== "new-password"
          ? active
          : inputsIn(document).find((f) => kindOf(f) === "password") ?? inputsIn(document).find((f) => ["username", "code"].includes(kindOf(f)));
      if (!field) {
        reply({ ok: false });
        return false;
      }
      reply({ ok: true, codeFilled: fillAround(field, message) });
      return false;
    }
    if (message?.type === "offer") {
      showOffer(message.ticket);
      return false;
    }
    if (message?.type === "fill-best") {
      // Every frame of the tab hears it; the one the person is typing in answers.
      const field = document.activeElement;
      if (document.hasFocus() && fillable(field)) openMenu(field, { best: true });
      return false;
    }
    return false;
  });

  // ---------------------------------------------------------------- saving

  // The username typed on an earlier step of a form that asks for it first.
  let lastUsername = "";
  document.addEventListener("change", (event) => {
    const el = event.target;
    if (fillable(el) && kindOf(el) === "username" && el.value) lastUsername = el.value;
  }, true);

  let lastSent = "";
  async function formSent(scope) {
    const fields = inputsIn(scope);
    const passwords = fields.filter((f) => f.type === "password" && f.value);
    if (!passwords.length) return;
    const fresh = passwords.find((f) => kindOf(f) === "new-password");
    const password = (fresh ?? passwords[0]).value;
    const username = fields.find((f) => kindOf(f) === "username" && f.value)?.value ?? lastUsername;
    if (lastSent === `${username}\n${password}`) return;
    lastSent = `${username}\n${password}`;
    await ask({ type: "form-sent", username, password });
  }

  function showOffer(ticket) {
    if (window === top && ticket && shown?.ticket !== ticket) showFrame("save", ticket, null);
  }

  document.addEventListener("submit", (event) => formSent(event.target), true);
  // Forms sent by script: a click on a button of a form holding a password.
  document.addEventListener(
    "click",
    (event) => {
      const button = event.composedPath()[0]?.closest?.("button, input[type=submit], [role=button]");
      if (button) formSent(scopeOf(button));
    },
    true,
  );

  // A page that went on after the form was sent asks whether an offer is waiting.
  if (window === top) {
    ask({ type: "offer-pending" }).then((reply) => showOffer(reply?.ticket));
  }
})();
