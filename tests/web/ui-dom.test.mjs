import assert from "node:assert/strict";
import { afterEach, describe, it, mock } from "node:test";
import { clipboard, fakeRuntime, flush, resetBody } from "./ui-env.mjs";
import {
  CLIPBOARD_CLEAR_MS,
  ICON_NAMES,
  TOAST_MS,
  aiMark,
  copyText,
  countdownRing,
  h,
  icon,
  initial,
  isSymbol,
  readQr,
  rpc,
  toast,
} from "../../web/src/ui/dom.js";

describe("h", () => {
  it("applies the attribute rules", () => {
    const el = h("input", {
      class: "input wide",
      value: "typed",
      checked: true,
      disabled: false,
      title: null,
      placeholder: undefined,
      maxlength: 4,
      dataset: { id: "x1", letter: "A" },
    });
    assert.equal(el.className, "input wide");
    assert.equal(el.getAttribute("value"), "typed");
    assert.equal(el.value, "typed");
    assert.equal(el.getAttribute("checked"), "");
    assert.equal(el.hasAttribute("disabled"), false);
    assert.equal(el.hasAttribute("title"), false);
    assert.equal(el.hasAttribute("placeholder"), false);
    assert.equal(el.getAttribute("maxlength"), "4");
    assert.equal(el.dataset.id, "x1");
    assert.equal(el.dataset.letter, "A");
  });

  it("adds function listeners and never turns text into a handler", () => {
    let clicks = 0;
    const button = h("button", { onclick: () => clicks++, onmouseover: "alert(1)" });
    button.click();
    assert.equal(clicks, 1);
    assert.equal(button.hasAttribute("onclick"), false);
    assert.equal(button.hasAttribute("onmouseover"), false);
  });

  it("flattens children one level, drops null and false, and keeps markup as text", () => {
    const inner = h("b", {}, "bold");
    const el = h("p", {}, "a", ["b", null, ["c"], inner], null, false, 0, "<img src=x onerror=alert(1)>");
    assert.equal(el.childNodes.length, 6);
    assert.equal(el.querySelector("img"), null);
    assert.equal(el.querySelector("b"), inner);
    assert.equal(el.textContent, "abcbold0<img src=x onerror=alert(1)>");
  });
});

describe("icon", () => {
  it("draws every named icon on the 24-unit grid and nothing for an unknown name", () => {
    for (const name of ICON_NAMES) {
      const svg = icon(name).querySelector("svg");
      assert.equal(svg.getAttribute("viewBox"), "0 0 24 24", name);
      assert.equal(svg.getAttribute("fill"), "none");
      assert.equal(svg.getAttribute("stroke"), "currentColor");
      assert.equal(svg.getAttribute("stroke-width"), "1.8");
      assert.equal(svg.getAttribute("aria-hidden"), "true");
      assert.ok(svg.childNodes.length > 0, `${name} has a drawing`);
    }
    assert.equal(icon("nope").querySelector("svg").childNodes.length, 0);
    assert.deepEqual(
      ICON_NAMES.toSorted(),
      ["back", "card", "copy", "devices", "dice", "eye", "eyeOff", "gear", "globe", "import", "key", "lock", "note",
        "open", "pencil", "person", "plus", "qr", "refresh", "shield", "sparkle", "star", "tag", "trash", "users"],
    );
    assert.ok(aiMark().classList.contains("ai-mark"));
  });
});

describe("rpc", () => {
  const cases = [
    { name: "success", reply: { entries: [] }, resolves: { entries: [] } },
    { name: "no reply at all", reply: undefined, resolves: {} },
    { name: "failure with message", reply: { error: "locked", message: "Zentra Pass is locked." }, rejects: { message: "Zentra Pass is locked.", code: "locked" } },
    {
      name: "failure with empty message and details",
      reply: { error: "conflict", message: "", details: { revision: 4 } },
      rejects: { message: "That didn't work.", code: "conflict", details: { revision: 4 } },
    },
    { name: "unknown type", reply: { error: "unknown" }, rejects: { message: "That didn't work.", code: "unknown" } },
  ];
  for (const c of cases) {
    it(c.name, async () => {
      const { sent } = fakeRuntime(() => c.reply);
      const result = rpc({ type: "x", a: 1 });
      if (c.resolves) assert.deepEqual(await result, c.resolves);
      else {
        const error = await result.then(() => assert.fail("resolved"), (e) => e);
        assert.equal(error.message, c.rejects.message);
        assert.equal(error.code, c.rejects.code);
        assert.deepEqual(error.details, c.rejects.details);
      }
      assert.deepEqual(sent, [{ type: "x", a: 1 }]);
    });
  }

  it("rejects when the channel itself reports an error or is missing", async () => {
    const { runtime } = fakeRuntime(() => ({ ok: true }));
    runtime.sendMessage = (message, callback) => {
      runtime.lastError = { message: "port closed" };
      callback(undefined);
    };
    await assert.rejects(rpc({ type: "status" }), { message: "Zentra Pass isn't responding. Reopen it." });
    delete globalThis.chrome;
    await assert.rejects(rpc({ type: "status" }), { message: "Zentra Pass isn't responding. Reopen it." });
  });
});

describe("toast", () => {
  afterEach(() => mock.timers.reset());
  it("shows one at a time and goes away by itself", () => {
    resetBody();
    mock.timers.enable({ apis: ["setTimeout"] });
    toast("First");
    mock.timers.tick(1000);
    const second = toast("Second");
    const shown = document.querySelectorAll(".toast");
    assert.equal(shown.length, 1);
    assert.equal(shown[0].textContent, "Second");
    assert.equal(second.getAttribute("role"), "status");
    mock.timers.tick(TOAST_MS - 1);
    assert.equal(document.querySelectorAll(".toast").length, 1);
    mock.timers.tick(1);
    assert.equal(document.querySelectorAll(".toast").length, 0);
  });

  // A 1000 x 800 window: the toast's place at the bottom is x 450-550, y 740-786.
  const rect = (left, top, width, height) => ({ left, top, width, height, right: left + width, bottom: top + height });
  const BOTTOM = rect(450, 740, 100, 46);
  const placements = [
    { name: "a focused Save under the toast's place", control: rect(420, 750, 80, 34), by: "focus", top: true },
    { name: "a button just pressed there, focus elsewhere", control: rect(500, 760, 40, 30), by: "pointer", top: true },
    { name: "a focused control beside it", control: rect(560, 750, 80, 34), by: "focus", top: false },
    { name: "a focused control at the top", control: rect(450, 10, 100, 30), by: "focus", top: false },
    { name: "a control no longer laid out", control: rect(0, 0, 0, 0), by: "focus", top: false },
  ];
  for (const c of placements) {
    it(`keeps clear of the control just used: ${c.name}`, () => {
      resetBody();
      mock.timers.enable({ apis: ["setTimeout"] });
      const control = h("button", { type: "button" }, "Save");
      const other = h("input", { class: "input" });
      document.body.append(control, other);
      control.getBoundingClientRect = () => c.control;
      other.getBoundingClientRect = () => rect(0, 0, 200, 30);
      const bounds = Object.getOwnPropertyDescriptor(window.HTMLElement.prototype, "getBoundingClientRect") ?? null;
      window.HTMLElement.prototype.getBoundingClientRect = function () {
        return this.classList.contains("toast") ? BOTTOM : rect(0, 0, 0, 0);
      };
      try {
        if (c.by === "focus") control.focus();
        else {
          other.focus();
          control.dispatchEvent(new window.Event("pointerdown", { bubbles: true }));
        }
        const shown = toast("Copied");
        assert.equal(shown.classList.contains("top"), c.top);
      } finally {
        if (bounds) Object.defineProperty(window.HTMLElement.prototype, "getBoundingClientRect", bounds);
        else delete window.HTMLElement.prototype.getBoundingClientRect;
        document.dispatchEvent(new window.Event("pointerdown"));
      }
    });
  }
});

describe("copyText", () => {
  afterEach(() => {
    mock.timers.reset();
    clipboard.fail = false;
  });

  it("asks the host to copy first: the host marks it a secret and clears it itself", async () => {
    resetBody();
    const { sent } = fakeRuntime(() => ({}));
    mock.timers.enable({ apis: ["setTimeout"] });
    await copyText("s3cret", "Password copied");
    assert.deepEqual(sent, [{ type: "copy", text: "s3cret" }]);
    assert.equal(clipboard.text, "", "the page's own clipboard is left to the host");
    assert.equal(document.querySelector(".toast").textContent, "Password copied");
    mock.timers.tick(CLIPBOARD_CLEAR_MS);
    await flush();
    assert.equal(clipboard.text, "");
  });

  it("copies itself when the host can't, and clears the clipboard later, unless something else was copied since", async () => {
    resetBody();
    fakeRuntime(() => ({ error: "unknown" }));
    mock.timers.enable({ apis: ["setTimeout"] });
    await copyText("s3cret", "Password copied");
    assert.equal(clipboard.text, "s3cret");
    assert.equal(document.querySelector(".toast").textContent, "Password copied");
    mock.timers.tick(CLIPBOARD_CLEAR_MS - 1);
    await flush();
    assert.equal(clipboard.text, "s3cret");
    mock.timers.tick(1);
    await flush();
    assert.equal(clipboard.text, "");

    await copyText("first");
    clipboard.text = "the person's own text";
    mock.timers.tick(CLIPBOARD_CLEAR_MS);
    await flush();
    assert.equal(clipboard.text, "the person's own text");
    assert.equal(CLIPBOARD_CLEAR_MS, 90000);
  });

  it("shows the host's failure instead of the label when neither can copy", async () => {
    resetBody();
    clipboard.fail = true;
    const { sent } = fakeRuntime(() => ({ error: "unknown" }));
    await copyText("123456", "Code copied");
    assert.deepEqual(sent, [{ type: "copy", text: "123456" }]);
    assert.equal(document.querySelector(".toast").textContent, "That didn't work.");
  });
});

describe("countdownRing", () => {
  const arcOf = (ring) => ring.querySelector(".ring-arc");
  const cases = [
    { remaining: 5, period: 30, colour: "var(--danger)", dash: (2 * Math.PI * 9 * 5) / 30 },
    { remaining: 6, period: 30, colour: "var(--text)", dash: (2 * Math.PI * 9 * 6) / 30 },
    { remaining: 30, period: 30, colour: "var(--text)", dash: 2 * Math.PI * 9 },
    { remaining: 1, period: 60, colour: "var(--danger)", dash: (2 * Math.PI * 9) / 60 },
  ];
  for (const c of cases) {
    it(`${c.remaining} of ${c.period}`, () => {
      const ring = countdownRing(c.remaining, c.period);
      assert.equal(ring.getAttribute("class"), "ring");
      assert.equal(ring.getAttribute("viewBox"), "0 0 24 24");
      const arc = arcOf(ring);
      assert.match(arc.getAttribute("style"), new RegExp(c.colour.replace(/[()]/g, "\\$&")));
      const [dash, gap] = arc.getAttribute("stroke-dasharray").split(" ").map(Number);
      assert.ok(Math.abs(dash - c.dash) < 1e-9);
      assert.equal(gap, 999);
      assert.equal(arc.getAttribute("transform"), "rotate(-90 12 12)");
    });
  }
});

describe("initial", () => {
  const cases = [
    ["", "?"],
    ["   ", "?"],
    [undefined, "?"],
    [null, "?"],
    [" ann", "A"],
    ["élan", "É"],
    ["1password", "1"],
    // Whole graphemes, never half a surrogate pair or a letter without its accent.
    ["😀 smile", "😀"],
    ["👩‍💻 dev team", "👩‍💻"],
    ["🇫🇷 Paris", "🇫🇷"],
    ["e\u0301lan", "E\u0301"],
    ["ßtraße", "ß"],
    ["שלום", "ש"],
  ];
  for (const [text, expected] of cases) {
    it(JSON.stringify(text), () => assert.equal(initial(text), expected));
  }
  it("tells symbols from letters and digits", () => {
    assert.deepEqual(["😀", "🇫🇷", "★", "A", "É", "ש", "1"].map(isSymbol), [true, true, true, false, false, false, false]);
  });
});

describe("readQr", () => {
  afterEach(() => {
    delete globalThis.BarcodeDetector;
    delete globalThis.createImageBitmap;
  });

  // Without a detector the page decodes the picture itself (ui-qr.test.mjs); a picture that is
  // no image still rejects.
  it("without a barcode detector, rejects a picture that can't be decoded", async () => {
    globalThis.createImageBitmap = async () => {
      throw new DOMException("The source image could not be decoded.", "InvalidStateError");
    };
    await assert.rejects(readQr("data:image/png;base64,AAAA"), /could not be decoded/);
  });

  // WebKitGTK has no barcode detector, so the choice among codes is checked with a stand-in for one.
  const png = "data:image/png;base64," + Buffer.from("picture").toString("base64");
  const cases = [
    { codes: ["https://example.com", "otpauth://totp/A?secret=JBSWY3DP"], expected: "otpauth://totp/A?secret=JBSWY3DP" },
    { codes: ["https://example.com", "OTPAUTH-MIGRATION://offline?data=x"], expected: "OTPAUTH-MIGRATION://offline?data=x" },
    { codes: ["apple-otpauth://totp/A?secret=X", "otpauth://totp/B"], expected: "apple-otpauth://totp/A?secret=X" },
    { codes: ["https://example.com", "hello"], expected: "https://example.com" },
    { codes: [], expected: "" },
  ];
  for (const c of cases) {
    it(`picks ${JSON.stringify(c.expected)} of ${c.codes.length} codes`, async () => {
      let seen;
      globalThis.createImageBitmap = async (blob) => {
        seen = new Uint8Array(await blob.arrayBuffer());
        return { bitmap: true };
      };
      globalThis.BarcodeDetector = class {
        constructor(options) {
          assert.deepEqual(options, { formats: ["qr_code"] });
        }
        async detect() {
          return c.codes.map((rawValue) => ({ rawValue }));
        }
      };
      assert.equal(await readQr(png), c.expected);
      assert.equal(Buffer.from(seen).toString(), "picture");
    });
  }

  it("rejects an image that can't be decoded", async () => {
    globalThis.BarcodeDetector = class {
      async detect() {
        return [];
      }
    };
    globalThis.createImageBitmap = async () => {
      throw new Error("InvalidStateError");
    };
    await assert.rejects(readQr(png));
  });
});
