// The editor's password tools beside the password box: Generate with the options this device
// keeps (a password of a length and character sets, or a passphrase), the options themselves, and
// the strength meter with its word and colour.

import { LENGTH_RANGE, SEPARATORS, WORDS_RANGE, estimateBits, generateWith, generatorOptions, strength } from "../lib/generator.js";
import { h, icon, rpc, toast } from "../ui/dom.js";

const SEPARATOR_NAMES = { "-": "Hyphen ( - )", ".": "Period ( . )", _: "Underscore ( _ )", " ": "Space", ",": "Comma ( , )" };

// Stable ids: the panel is drawn again after each change and the focus goes back to its control.
function check(key, label, checked, onchange) {
  const box = h("input", { type: "checkbox", id: `gen-${key}`, checked });
  box.addEventListener("change", () => onchange(box.checked));
  return h("label", { class: "gen-check", for: box.id }, box, h("span", {}, label));
}

// The meter under the password box: a bar, and a word in the colour of its level.
export function strengthMeter(password) {
  const bar = h("span", { style: "width: 0%" });
  const word = h("span", { class: "strength-word", "aria-live": "polite" });
  const node = h("div", { class: "strength" }, h("div", { class: "meter", "aria-hidden": "true" }, bar), word);
  const update = () => {
    const bits = estimateBits(password.value);
    const level = strength(bits);
    bar.style.width = `${Math.min(bits / 128, 1) * 100}%`;
    node.dataset.level = level?.level ?? "none";
    word.textContent = level ? level.word : "";
  };
  update();
  password.addEventListener("input", update);
  return { node, update };
}

// `fill(text)` puts a generated password into the form. Gives the Generate and Options buttons
// and the options panel (closed until Options is pressed).
export function generatorTools(password, fill) {
  let options = generatorOptions(null);
  let lastGenerated = null;
  rpc({ type: "settings" })
    .then((settings) => {
      options = generatorOptions(settings?.generator);
      drawPanel();
    })
    .catch(() => {});

  const generateNow = () => {
    lastGenerated = generateWith(options);
    fill(lastGenerated);
  };
  const generate = h(
    "button",
    { class: "icon-btn", type: "button", title: "Generate", "aria-label": "Generate" },
    icon("dice"),
  );
  // At once, with what is known: the kept options arrive a moment after the editor opens.
  generate.addEventListener("click", generateNow);

  const panel = h("div", { class: "generator panel", role: "group", "aria-label": "Generator options", hidden: true });
  const toggle = h(
    "button",
    { class: "icon-btn", type: "button", title: "Generator options", "aria-label": "Generator options", "aria-expanded": "false" },
    icon("gear"),
  );
  toggle.addEventListener("click", () => {
    panel.hidden = !panel.hidden;
    toggle.setAttribute("aria-expanded", String(!panel.hidden));
    if (!panel.hidden) panel.querySelector("input, select")?.focus();
  });
  // Enter in the options must not save the item.
  panel.addEventListener("keydown", (event) => {
    if (event.key === "Enter" && event.target.tagName !== "BUTTON") event.preventDefault();
  });

  // A change is kept on this device and, while the box still holds what was generated, makes a
  // new one at once so the person sees its effect.
  const change = (delta) => {
    options = generatorOptions({ ...options, ...delta });
    rpc({ type: "update-settings", changes: { generator: options } }).catch((error) => toast(error.message));
    if (lastGenerated !== null && password.value === lastGenerated) generateNow();
    drawPanel();
  };

  function drawPanel() {
    const focusedId = panel.contains(document.activeElement) ? document.activeElement.id : null;
    const kind = (value, label) => {
      const radio = h("input", { type: "radio", name: "gen-kind", id: `gen-kind-${value}`, value, checked: options.kind === value });
      radio.addEventListener("change", () => radio.checked && change({ kind: value }));
      return h("label", { class: "gen-kind", for: radio.id, dataset: { kind: value } }, radio, h("span", {}, label));
    };
    const rows = [h("div", { class: "gen-kinds" }, kind("password", "Password"), kind("passphrase", "Passphrase"))];
    if (options.kind === "password") {
      const length = h("input", { type: "range", id: "gen-length", min: LENGTH_RANGE[0], max: LENGTH_RANGE[1], value: options.length });
      const shown = h("output", { for: "gen-length", class: "gen-value" }, String(options.length));
      length.addEventListener("input", () => (shown.textContent = length.value));
      length.addEventListener("change", () => change({ length: Number(length.value) }));
      rows.push(
        h("div", { class: "gen-row" }, h("label", { for: "gen-length" }, "Length"), length, shown),
        h(
          "div",
          { class: "gen-checks" },
          check("lower", "a–z", options.lower, (on) => change({ lower: on })),
          check("upper", "A–Z", options.upper, (on) => change({ upper: on })),
          check("digits", "0–9", options.digits, (on) => change({ digits: on })),
          check("symbols", "!#$%", options.symbols, (on) => change({ symbols: on })),
          check("look-alikes", "Avoid look-alikes (l I O 0 1)", !options.lookAlikes, (on) => change({ lookAlikes: !on })),
        ),
      );
    } else {
      const words = h("input", { type: "number", class: "input", id: "gen-words", min: WORDS_RANGE[0], max: WORDS_RANGE[1], value: options.words });
      words.addEventListener("change", () => change({ words: Number.parseInt(words.value, 10) }));
      const separator = h(
        "select",
        { class: "input", id: "gen-separator" },
        SEPARATORS.map((value) => h("option", { value, selected: value === options.separator }, SEPARATOR_NAMES[value])),
      );
      separator.addEventListener("change", () => change({ separator: separator.value }));
      rows.push(
        h(
          "div",
          { class: "gen-row" },
          h("label", { for: "gen-words" }, "Words"),
          words,
          h("label", { for: "gen-separator" }, "Separator"),
          separator,
        ),
        h(
          "div",
          { class: "gen-checks" },
          check("capitalize", "Capitalize", options.capitalize, (on) => change({ capitalize: on })),
          check("digit", "Add a digit", options.digit, (on) => change({ digit: on })),
        ),
      );
    }
    rows.push(h("p", { class: "faint gen-note" }, "Kept on this device for the next time you generate."));
    panel.replaceChildren(...rows);
    if (focusedId) document.getElementById(focusedId)?.focus();
  }
  drawPanel();
  return { generate, toggle, panel };
}
