// QR pictures for the reader's tests, drawn by qrencode (the reference encoder) and turned into
// RGBA pixels here, so the tests need no image decoder.
import { execFileSync } from "node:child_process";

// The RGBA pixels of a QR code of `text`: `scale` pixels per module, dark on light (or light on
// dark with `inverted`), with a quiet zone of `margin` modules.
export function qrPixels(text, { scale = 4, margin = 4, inverted = false } = {}) {
  const art = execFileSync("qrencode", ["-t", "ASCII", "-m", String(margin), "-o", "-", text], { encoding: "utf8" });
  const rows = art.split("\n").filter((line) => line.length > 0);
  const modules = rows.map((line) => {
    const cells = [];
    for (let i = 0; i < line.length; i += 2) cells.push(line[i] === "#");
    return cells;
  });
  const size = Math.max(...modules.map((row) => row.length));
  return paint(size * scale, modules.length * scale, (x, y) => modules[Math.floor(y / scale)][Math.floor(x / scale)] === true, inverted);
}

// A picture with no code in it: soft stripes.
export function stripes(width = 120, height = 90) {
  return paint(width, height, (x) => x % 16 < 8, false);
}

function paint(width, height, dark, inverted) {
  const data = new Uint8ClampedArray(width * height * 4);
  for (let y = 0; y < height; y++) {
    for (let x = 0; x < width; x++) {
      const on = dark(x, y) !== inverted;
      const v = on ? 20 : 240;
      data.set([v, v, v, 255], (y * width + x) * 4);
    }
  }
  return { data, width, height };
}

// Stands in for the page's image decoding (createImageBitmap and a canvas), handing the reader
// these pixels for any picture; gives a function that takes the stand-ins away again.
export function servePixels(pixels) {
  const saved = { createImageBitmap: globalThis.createImageBitmap, OffscreenCanvas: globalThis.OffscreenCanvas };
  globalThis.createImageBitmap = async () => ({ width: pixels.width, height: pixels.height });
  globalThis.OffscreenCanvas = class {
    constructor(width, height) {
      this.width = width;
      this.height = height;
    }
    getContext() {
      const canvas = this;
      return {
        fillRect() {},
        drawImage() {},
        getImageData(x, y, width, height) {
          if (width !== pixels.width || height !== pixels.height || canvas.width !== width) throw new Error(`scaled to ${width}x${height}`);
          return { data: pixels.data, width, height };
        },
      };
    }
  };
  return () => Object.assign(globalThis, saved);
}
