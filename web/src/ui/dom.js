// The vault page's small toolkit: building elements, the icon set, talking to the vault service,
// toasts, the clipboard, the countdown ring and reading setup QR codes.
//
// Everything here builds nodes one by one and sets text as text. Nothing that came from a vault is
// ever parsed as markup; the icon drawings are built from this file's own static shapes.

const SVG = "http://www.w3.org/2000/svg";

export function h(tag, attrs = {}, ...children) {
  const el = document.createElement(tag);
  for (const [key, value] of Object.entries(attrs ?? {})) {
    if (value === null || value === undefined || value === false) continue;
    if (key === "class") {
      el.className = String(value);
    } else if (key.startsWith("on")) {
      // Only functions become listeners. A string here would be an inline script, which has no
      // place in this page (and the content policy would refuse it anyway).
      if (typeof value === "function") el.addEventListener(key.slice(2), value);
    } else if (key === "dataset") {
      for (const [name, data] of Object.entries(value)) {
        if (data !== null && data !== undefined) el.dataset[name] = String(data);
      }
    } else if (value === true) {
      el.setAttribute(key, "");
    } else {
      el.setAttribute(key, String(value));
    }
  }
  append(el, children);
  return el;
}

function append(el, children) {
  for (const child of children) {
    if (Array.isArray(child)) {
      for (const inner of child) appendOne(el, inner);
    } else {
      appendOne(el, child);
    }
  }
}

function appendOne(el, child) {
  if (child === null || child === undefined || child === false) return;
  el.append(typeof child === "object" && "nodeType" in child ? child : document.createTextNode(String(child)));
}

function svg(tag, attrs = {}, ...children) {
  const el = document.createElementNS(SVG, tag);
  for (const [key, value] of Object.entries(attrs)) el.setAttribute(key, String(value));
  for (const child of children) el.append(child);
  return el;
}

// The drawings, on a 24-unit grid. Each is a list of [shape, attributes].
const p = (d) => ["path", { d }];
const ICONS = {
  copy: [["rect", { x: 9, y: 9, width: 11, height: 11, rx: 2 }], p("M5 15H4.5A1.5 1.5 0 0 1 3 13.5V4.5A1.5 1.5 0 0 1 4.5 3h9A1.5 1.5 0 0 1 15 4.5V5")],
  eye: [p("M2 12s3.6-7 10-7 10 7 10 7-3.6 7-10 7S2 12 2 12Z"), ["circle", { cx: 12, cy: 12, r: 3 }]],
  eyeOff: [
    p("M2 12s3.6-7 10-7 10 7 10 7-3.6 7-10 7S2 12 2 12Z"),
    ["circle", { cx: 12, cy: 12, r: 3 }],
    p("M3 3l18 18"),
  ],
  lock: [["rect", { x: 4, y: 11, width: 16, height: 10, rx: 2 }], p("M8 11V7a4 4 0 0 1 8 0v4")],
  open: [p("M14 4h6v6"), p("M20 4l-9 9"), p("M18 14v4a2 2 0 0 1-2 2H6a2 2 0 0 1-2-2V8a2 2 0 0 1 2-2h4")],
  plus: [p("M12 5v14"), p("M5 12h14")],
  import: [p("M12 3v12"), p("M7 10l5 5 5-5"), p("M4 15v3a2 2 0 0 0 2 2h12a2 2 0 0 0 2-2v-3")],
  back: [p("M15 18l-6-6 6-6")],
  pencil: [p("M16.5 3.5a2.1 2.1 0 0 1 3 3L8 18l-4 1 1-4Z"), p("M14.5 5.5l3 3")],
  key: [["circle", { cx: 7.5, cy: 15.5, r: 4.5 }], p("M10.7 12.3L20 3"), p("M16 7l3 3"), p("M18 5l2 2")],
  dice: [
    ["rect", { x: 3, y: 3, width: 18, height: 18, rx: 4 }],
    ["circle", { cx: 8.5, cy: 8.5, r: 0.9 }],
    ["circle", { cx: 15.5, cy: 8.5, r: 0.9 }],
    ["circle", { cx: 8.5, cy: 15.5, r: 0.9 }],
    ["circle", { cx: 15.5, cy: 15.5, r: 0.9 }],
  ],
  refresh: [p("M20 11A8 8 0 0 0 5.6 6.4L3 9"), p("M3 4v5h5"), p("M4 13a8 8 0 0 0 14.4 4.6L21 15"), p("M21 20v-5h-5")],
  qr: [
    ["rect", { x: 3, y: 3, width: 7, height: 7, rx: 1 }],
    ["rect", { x: 14, y: 3, width: 7, height: 7, rx: 1 }],
    ["rect", { x: 3, y: 14, width: 7, height: 7, rx: 1 }],
    p("M14 14h3v3h-3z"),
    p("M20 14v.01"),
    p("M17 20h4"),
    p("M14 20v.01"),
  ],
  trash: [p("M4 7h16"), p("M10 3h4"), p("M6 7l1 13a1 1 0 0 0 1 1h8a1 1 0 0 0 1-1l1-13"), p("M10 11v6"), p("M14 11v6")],
  tag: [p("M3 12V4a1 1 0 0 1 1-1h8l9 9-9 9Z"), ["circle", { cx: 8, cy: 8, r: 1.5 }]],
  shield: [p("M12 3l8 3v5.5c0 4.6-3.3 8.4-8 9.5-4.7-1.1-8-4.9-8-9.5V6Z"), p("M8.5 12l2.5 2.5 4.5-5")],
  star: [p("M12 3l2.8 5.7 6.2.9-4.5 4.4 1.1 6.2L12 17.3 6.4 20.2l1.1-6.2L3 9.6l6.2-.9Z")],
  users: [
    ["circle", { cx: 9, cy: 8, r: 3.5 }],
    p("M2.5 20a6.5 6.5 0 0 1 13 0"),
    p("M15.5 4.6a3.5 3.5 0 0 1 0 6.8"),
    p("M18 14.2a6.5 6.5 0 0 1 3.5 5.8"),
  ],
  gear: [
    ["circle", { cx: 12, cy: 12, r: 3 }],
    p(
      "M19.4 15a1.7 1.7 0 0 0 .3 1.8l.1.1a2 2 0 1 1-2.8 2.8l-.1-.1a1.7 1.7 0 0 0-1.8-.3 1.7 1.7 0 0 0-1 1.5V21a2 2 0 1 1-4 0v-.1a1.7 1.7 0 0 0-1.1-1.5 1.7 1.7 0 0 0-1.8.3l-.1.1a2 2 0 1 1-2.8-2.8l.1-.1a1.7 1.7 0 0 0 .3-1.8 1.7 1.7 0 0 0-1.5-1H3a2 2 0 1 1 0-4h.1a1.7 1.7 0 0 0 1.5-1.1 1.7 1.7 0 0 0-.3-1.8l-.1-.1a2 2 0 1 1 2.8-2.8l.1.1a1.7 1.7 0 0 0 1.8.3H9a1.7 1.7 0 0 0 1-1.5V3a2 2 0 1 1 4 0v.1a1.7 1.7 0 0 0 1 1.5 1.7 1.7 0 0 0 1.8-.3l.1-.1a2 2 0 1 1 2.8 2.8l-.1.1a1.7 1.7 0 0 0-.3 1.8V9a1.7 1.7 0 0 0 1.5 1H21a2 2 0 1 1 0 4h-.1a1.7 1.7 0 0 0-1.5 1Z",
    ),
  ],
  card: [["rect", { x: 2.5, y: 5, width: 19, height: 14, rx: 2 }], p("M2.5 10h19"), p("M6 15h4")],
  person: [["circle", { cx: 12, cy: 8, r: 4 }], p("M4.5 21a7.5 7.5 0 0 1 15 0")],
  note: [p("M14 3H6a2 2 0 0 0-2 2v14a2 2 0 0 0 2 2h12a2 2 0 0 0 2-2V9Z"), p("M14 3v6h6"), p("M8 13h8"), p("M8 17h6")],
  globe: [["circle", { cx: 12, cy: 12, r: 9 }], p("M3 12h18"), p("M12 3a14 14 0 0 1 0 18a14 14 0 0 1 0-18Z")],
  devices: [
    ["rect", { x: 2, y: 4, width: 14, height: 10, rx: 1.5 }],
    p("M6 18h6"),
    p("M9 14v4"),
    ["rect", { x: 17, y: 9, width: 5, height: 11, rx: 1.2 }],
  ],
  sparkle: [
    p("M10 3l1.6 4.9L16.5 9.5l-4.9 1.6L10 16l-1.6-4.9L3.5 9.5l4.9-1.6Z"),
    p("M18 14l.8 2.2 2.2.8-2.2.8L18 20l-.8-2.2-2.2-.8 2.2-.8Z"),
  ],
};

export const ICON_NAMES = Object.freeze(Object.keys(ICONS));

export function icon(name) {
  const drawing = svg("svg", {
    viewBox: "0 0 24 24",
    fill: "none",
    stroke: "currentColor",
    "stroke-width": "1.8",
    "stroke-linecap": "round",
    "stroke-linejoin": "round",
    "aria-hidden": "true",
    focusable: "false",
  });
  const shapes = Object.hasOwn(ICONS, name) ? ICONS[name] : [];
  for (const [tag, attrs] of shapes) drawing.append(svg(tag, attrs));
  return h("span", { class: "icon", dataset: { icon: name } }, drawing);
}

export function aiMark() {
  const mark = icon("sparkle");
  mark.classList.add("ai-mark");
  return mark;
}

export const NOT_RESPONDING = "Zentra Pass isn't responding. Reopen it.";
export const DIDNT_WORK = "That didn't work.";

export function rpc(message) {
  return new Promise((resolve, reject) => {
    const runtime = globalThis.chrome?.runtime;
    if (!runtime || typeof runtime.sendMessage !== "function") {
      reject(new Error(NOT_RESPONDING));
      return;
    }
    try {
      runtime.sendMessage(message, (reply) => {
        if (runtime.lastError) {
          reject(new Error(NOT_RESPONDING));
          return;
        }
        if (reply && reply.error) {
          const error = new Error(reply.message || DIDNT_WORK);
          error.code = reply.error;
          if (reply.details !== undefined) error.details = reply.details;
          reject(error);
          return;
        }
        resolve(reply ?? {});
      });
    } catch {
      reject(new Error(NOT_RESPONDING));
    }
  });
}

export const TOAST_MS = 1800;

// The control the person used last, by pointer; the keyboard's is the focused element.
let pointed = null;
globalThis.document?.addEventListener?.(
  "pointerdown",
  (event) => {
    pointed = event.target?.closest?.("button, a, input, select, textarea, label, [role=button]") ?? event.target;
  },
  true,
);

function overlaps(a, b) {
  return a.width > 0 && b.width > 0 && a.left < b.right && b.left < a.right && a.top < b.bottom && b.top < a.bottom;
}

// A toast sits at the bottom of the window unless that would cover the control just used (the
// Save of a form's bottom bar, say, or the button that copied): then it goes to the top.
export function placeToast(el) {
  el.classList.remove("top");
  const box = el.getBoundingClientRect();
  const used = [document.activeElement, pointed].filter((node) => node?.isConnected && node !== document.body && typeof node.getBoundingClientRect === "function");
  if (used.some((node) => overlaps(box, node.getBoundingClientRect()))) el.classList.add("top");
}

function showToast(el, ms) {
  for (const old of document.querySelectorAll(".toast")) old.remove();
  document.body.append(el);
  placeToast(el);
  setTimeout(() => el.remove(), ms);
  return el;
}

export function toast(text) {
  return showToast(h("div", { class: "toast", role: "status" }, text), TOAST_MS);
}

// A toast with one button (an "Undo"), shown for `ms`; the button runs `action` once and closes it.
export function toastAction(text, label, action, ms) {
  const button = h("button", { class: "toast-action", type: "button" }, label);
  const el = h("div", { class: "toast with-action", role: "status" }, h("span", { class: "toast-text" }, text), button);
  button.addEventListener("click", () => {
    el.remove();
    action();
  });
  return showToast(el, ms);
}

// A copied secret must not stay on the clipboard: after this long it is cleared, unless the person
// has copied something else since.
export const CLIPBOARD_CLEAR_MS = 90000;

function clearLater(text) {
  setTimeout(async () => {
    try {
      if ((await navigator.clipboard.readText()) === text) await navigator.clipboard.writeText("");
    } catch {
      // Nothing to do: the clipboard can't be read, or it is busy; either way it isn't ours to change.
    }
  }, CLIPBOARD_CLEAR_MS);
}

export async function copyText(text, label = "Copied") {
  const value = String(text ?? "");
  try {
    // The host copies it its own way (the desktop marks it as a secret for clipboard histories)
    // and clears it again, at the latest when the vault locks.
    await rpc({ type: "copy", text: value });
  } catch (error) {
    try {
      await navigator.clipboard.writeText(value);
      clearLater(value);
    } catch {
      toast(error.message);
      return;
    }
  }
  toast(label);
}

export function countdownRing(remaining, period) {
  const length = (2 * Math.PI * 9 * remaining) / period;
  const colour = remaining <= 5 ? "var(--danger)" : "var(--text)";
  return svg(
    "svg",
    { viewBox: "0 0 24 24", class: "ring", "aria-hidden": "true" },
    svg("circle", { cx: 12, cy: 12, r: 9, fill: "none", "stroke-width": 3, style: "stroke: var(--bg-inset)" }),
    svg("circle", {
      cx: 12,
      cy: 12,
      r: 9,
      fill: "none",
      "stroke-width": 3,
      style: `stroke: ${colour}`,
      "stroke-dasharray": `${length} 999`,
      transform: "rotate(-90 12 12)",
      class: "ring-arc",
    }),
  );
}

// The first character a person sees in `text`: a whole grapheme, so an emoji, a flag or a letter
// with a combining accent is never cut in half.
const graphemes = typeof Intl.Segmenter === "function" ? new Intl.Segmenter(undefined, { granularity: "grapheme" }) : null;

export function initial(text) {
  const trimmed = String(text ?? "").trim();
  if (trimmed === "") return "?";
  const first = graphemes ? graphemes.segment(trimmed)[Symbol.iterator]().next().value.segment : [...trimmed][0];
  // "ß" would become "SS": a capital that is more than one character is left as it was.
  const upper = first.toUpperCase();
  return [...upper].length === [...first].length ? upper : first;
}

// Whether an avatar's character is a symbol (an emoji, say) rather than a letter or digit: a
// symbol is drawn on a soft ground, where its own colours show.
export function isSymbol(character) {
  return !/^[\p{L}\p{N}]/u.test(character);
}

const SETUP_SCHEME = /^(apple-)?otpauth(-migration)?:/i;

// A data URL is decoded here rather than fetched: the page's content policy keeps fetch to its own
// origin and the server.
function dataUrlBlob(url) {
  const match = /^data:([^,]*?)(;base64)?,(.*)$/s.exec(url);
  if (!match) throw new TypeError("That isn't an image.");
  const [, type, base64, body] = match;
  let bytes;
  if (base64) {
    const raw = atob(body);
    bytes = new Uint8Array(raw.length);
    for (let i = 0; i < raw.length; i++) bytes[i] = raw.charCodeAt(i);
  } else {
    bytes = new TextEncoder().encode(decodeURIComponent(body));
  }
  return new Blob([bytes], { type: type || "application/octet-stream" });
}

// Pixels from the image, shrunk so its longer side is at most QR_MAX_SIDE: a photo or a
// full-screen screenshot still decodes in a moment, and a setup code stays far above the size a
// reader needs.
const QR_MAX_SIDE = 1600;

function pixelsOf(bitmap) {
  const scale = Math.min(1, QR_MAX_SIDE / Math.max(bitmap.width, bitmap.height, 1));
  const width = Math.max(1, Math.round(bitmap.width * scale));
  const height = Math.max(1, Math.round(bitmap.height * scale));
  const canvas =
    typeof OffscreenCanvas === "function" ? new OffscreenCanvas(width, height) : Object.assign(document.createElement("canvas"), { width, height });
  const context = canvas.getContext("2d", { willReadFrequently: true });
  // A transparent picture (a QR drawn on nothing) reads as dark on white, as it looks on screen.
  context.fillStyle = "#ffffff";
  context.fillRect(0, 0, width, height);
  context.drawImage(bitmap, 0, 0, width, height);
  return context.getImageData(0, 0, width, height);
}

// The text of the QR code in RGBA pixels ({data, width, height}), or "" when there is none. The
// decoder is loaded the first time it is needed.
export async function qrFromPixels({ data, width, height }) {
  const { jsQR } = await import("../vendor/jsqr/jsqr.js");
  const found = jsQR(data instanceof Uint8ClampedArray ? data : new Uint8ClampedArray(data), width, height, {
    inversionAttempts: "attemptBoth",
  });
  return found ? String(found.data ?? "") : "";
}

export async function readQr(source) {
  const blob = typeof source === "string" ? dataUrlBlob(source) : source;
  const bitmap = await createImageBitmap(blob);
  const Detector = globalThis.BarcodeDetector;
  if (typeof Detector !== "function") {
    // WebKitGTK builds without the barcode detector: decode in the page. This reader finds one
    // code per image.
    return qrFromPixels(pixelsOf(bitmap));
  }
  const codes = await new Detector({ formats: ["qr_code"] }).detect(bitmap);
  const texts = codes.map((code) => String(code.rawValue ?? ""));
  return texts.find((text) => SETUP_SCHEME.test(text)) ?? texts[0] ?? "";
}
