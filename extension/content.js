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

  let shown = null; // { ticket, host, frame, field, height }
  // The menu made ahead: our frame, with a ticket of its own, asks for this page's logins and draws
  // them while hidden, as soon as the page shows a sign-in field (or the pointer rests on one, or
  // it takes the focus), so a click only has to place it. It holds titles and usernames only, in a
  // frame the page cannot read; a login's password still travels only when the person chooses it.
  let spare = null; // { ticket, host, frame, height, href, at }
  let menuOff = false; // the worker said the menu is off: ask again only on a click
  const SPARE_MS = 5 * 60000;

  const newTicket = () => [...crypto.getRandomValues(new Uint8Array(16))].map((b) => b.toString(16).padStart(2, "0")).join("");

  function closeFrame() {
    shown?.host.remove();
    shown = null;
  }

  function dropSpare() {
    spare?.host.remove();
    spare = null;
  }

  function makeFrame(src) {
    const host = document.createElement("zentra-pass-frame");
    // Closed: the page gets no handle on what is inside, and the frame is an extension page the
    // page cannot read anyway.
    const root = host.attachShadow({ mode: "closed" });
    const frame = document.createElement("iframe");
    frame.src = src;
    // Hidden and out of the window until placed; `visibility` keeps the page from clicking it.
    frame.style.cssText = `position:fixed;top:0;left:-10000px;visibility:hidden;pointer-events:none;width:${MENU_WIDTH}px;height:60px;border:0;z-index:2147483647;background:transparent;color-scheme:light;`;
    root.append(frame);
    document.documentElement.append(host);
    return { host, frame };
  }

  function prepare(field) {
    if (spare || shown || menuOff) return;
    const ticket = newTicket();
    const asked = ask({ type: "menu-open", field: kindOf(field), ticket });
    spare = { ticket, ...makeFrame(chrome.runtime.getURL(`extension/frame.html#menu:${ticket}`)), height: 0, href: location.href, at: Date.now() };
    asked.then((reply) => {
      if (reply?.ticket === ticket) return;
      if (reply?.off) menuOff = true;
      if (spare?.ticket === ticket) dropSpare();
    });
  }

  function showFrame(mode, ticket, field, made = null) {
    closeFrame();
    const { host, frame } = made ?? makeFrame(chrome.runtime.getURL(`extension/frame.html#${mode}:${ticket}`));
    shown = { ticket, host, frame, field, height: made?.height ?? 0 };
    place();
  }

  // The menu made ahead, when it still fits the page: made for this address, and recent enough
  // that its ticket is still good. One still loading is shown as it arrives.
  function takeSpare() {
    const usable = spare?.href === location.href && Date.now() - spare.at < SPARE_MS ? spare : null;
    if (!usable) dropSpare();
    spare = null;
    return usable;
  }

  // The field's labels as drawn: its <label>s and what aria-labelledby names.
  function labelRects(field) {
    const named = (field.getAttribute("aria-labelledby") ?? "").split(/\s+/).filter(Boolean).map((id) => field.ownerDocument.getElementById(id));
    return [...(field.labels ?? []), ...named].filter(Boolean).map((el) => el.getBoundingClientRect()).filter((r) => r.width && r.height);
  }

  // Under the field, where a person looks for it; above only when the window has no room below,
  // and then above the field's label too, so it hides neither; beside the field when neither fits.
  function place() {
    const { frame, field } = shown;
    const height = shown.height || 60;
    let top = 12;
    let left = Math.max(4, innerWidth - MENU_WIDTH - 16);
    if (field) {
      const rect = field.getBoundingClientRect();
      left = Math.max(4, Math.min(rect.left, innerWidth - MENU_WIDTH - 4));
      const labelTop = Math.min(rect.top, ...labelRects(field).filter((r) => r.bottom <= rect.bottom).map((r) => r.top));
      const below = rect.bottom + 4;
      const above = labelTop - 4 - height;
      if (below + height <= innerHeight) top = below;
      else if (above >= 0) top = above;
      else if (rect.right + 4 + MENU_WIDTH <= innerWidth) [top, left] = [Math.max(0, Math.min(rect.top, innerHeight - height)), rect.right + 4];
      else top = below;
    }
    Object.assign(frame.style, { height: `${height}px`, top: `${top}px`, left: `${left}px`, visibility: "visible", pointerEvents: "auto" });
  }

  const signInField = (el) => fillable(el) && !["", "new-password"].includes(kindOf(el));

  // A sign-in form on the page: a password field, or a field marked as a sign-in one.
  function signInForm() {
    const field = inputsIn(document).find((f) => f.type === "password" || /username|one-time-code|current-password/i.test(f.getAttribute("autocomplete") ?? ""));
    return field && signInField(field) ? field : null;
  }

  // Forms that scripts draw after the page loaded (most sign-in pages now) are looked for while
  // the pointer moves over the page, at most once a second, so their menu is made before the
  // pointer reaches a field.
  let lookedAt = 0;
  function lookForForm() {
    if (spare || shown || menuOff || Date.now() - lookedAt < 1000) return;
    lookedAt = Date.now();
    const field = signInForm();
    if (field) prepare(field);
  }

  for (const type of ["pointerover", "focusin"]) {
    document.addEventListener(type, (event) => {
      const field = event.composedPath()[0];
      if (signInField(field)) prepare(field);
      else lookForForm();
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
    const ahead = takeSpare();
    if (ahead) {
      showFrame("menu", ahead.ticket, field, ahead);
      // Placed in view, a menu drawn ahead asks again for what it shows (the vault may have
      // changed since); the shortcut has it fill the best match instead.
      if (best) ahead.frame.src = chrome.runtime.getURL(`extension/frame.html#best:${ahead.ticket}`);
      return;
    }
    // Our frame starts loading at once, with a ticket the worker makes while it loads.
    const ticket = newTicket();
    const asked = ask({ type: "menu-open", field: kind, ticket });
    showFrame(best ? "best" : "menu", ticket, field);
    const reply = await asked;
    if (reply?.ticket === ticket) menuOff = false;
    else if (shown?.ticket === ticket) closeFrame();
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
      if (spare?.ticket === message.ticket) {
        if (message.what === "close") dropSpare();
        else spare.height = message.height;
        return false;
      }
      if (!shown || shown.ticket !== message.ticket) return false;
      if (message.what === "close") closeFrame();
      else {
        shown.height = message.height;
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
    if (window !== top || !ticket || shown?.ticket === ticket) return;
    dropSpare();
    showFrame("save", ticket, null);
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

  // A page that shows a sign-in form has its menu made ahead.
  const shownForm = signInForm();
  if (shownForm) prepare(shownForm);

  // A page that went on after the form was sent asks whether an offer is waiting.
  if (window === top) {
    ask({ type: "offer-pending" }).then((reply) => showOffer(reply?.ticket));
  }
})();
