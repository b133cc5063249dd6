#!/usr/bin/env node
// Draws the application's logo and writes the bundle icons and the page's logo from it.
// Run again only when the design changes; the outputs are committed.
//   node scripts/make-icons.mjs
import { writeFileSync, mkdirSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";

import { encodePng } from "./png.mjs";

const root = join(dirname(fileURLToPath(import.meta.url)), "..");

// The logo: a rounded square in a green-to-teal gradient holding a white ring with a dot,
// drawn with 4x4 supersampling so the edges are smooth at every size.
function drawLogo(size) {
  const rgba = Buffer.alloc(size * size * 4);
  const ss = 4;
  for (let y = 0; y < size; y++) {
    for (let x = 0; x < size; x++) {
      let a = 0, r = 0, g = 0, b = 0;
      for (let sy = 0; sy < ss; sy++) {
        for (let sx = 0; sx < ss; sx++) {
          const u = (x + (sx + 0.5) / ss) / size;  // 0..1
          const v = (y + (sy + 0.5) / ss) / size;
          if (!insideRoundedSquare(u, v, 0.22)) continue;
          const t = (u + v) / 2;
          let cr = lerp(0x30, 0x0a, t), cg = lerp(0xd1, 0x84, t), cb = lerp(0x58, 0xff, t);
          const d = Math.hypot(u - 0.5, v - 0.5);
          if ((d > 0.2 && d < 0.3) || d < 0.07) { cr = 255; cg = 255; cb = 255; }
          r += cr; g += cg; b += cb; a += 1;
        }
      }
      const i = (y * size + x) * 4;
      if (a > 0) {
        rgba[i] = Math.round(r / a);
        rgba[i + 1] = Math.round(g / a);
        rgba[i + 2] = Math.round(b / a);
      }
      rgba[i + 3] = Math.round((255 * a) / (ss * ss));
    }
  }
  return rgba;
}

function insideRoundedSquare(u, v, radius) {
  const cx = Math.min(Math.max(u, radius), 1 - radius);
  const cy = Math.min(Math.max(v, radius), 1 - radius);
  return Math.hypot(u - cx, v - cy) <= radius;
}

function lerp(a, b, t) { return a + (b - a) * t; }

function png(size) {
  return encodePng(size, size, 4, drawLogo(size), { level: 9 });
}

// ICO and ICNS both accept PNG payloads, which keeps this script free of other encoders.
function ico(images) {
  const header = Buffer.alloc(6);
  header.writeUInt16LE(1, 2);
  header.writeUInt16LE(images.length, 4);
  let offset = 6 + 16 * images.length;
  const entries = images.map(({ size, data }) => {
    const e = Buffer.alloc(16);
    e[0] = size >= 256 ? 0 : size;
    e[1] = size >= 256 ? 0 : size;
    e.writeUInt16LE(1, 4);
    e.writeUInt16LE(32, 6);
    e.writeUInt32LE(data.length, 8);
    e.writeUInt32LE(offset, 12);
    offset += data.length;
    return e;
  });
  return Buffer.concat([header, ...entries, ...images.map((i) => i.data)]);
}

function icns(images) {
  const parts = images.map(({ type, data }) => {
    const h = Buffer.alloc(8);
    h.write(type, 0, "ascii");
    h.writeUInt32BE(data.length + 8, 4);
    return Buffer.concat([h, data]);
  });
  const body = Buffer.concat(parts);
  const h = Buffer.alloc(8);
  h.write("icns", 0, "ascii");
  h.writeUInt32BE(body.length + 8, 4);
  return Buffer.concat([h, body]);
}

const p32 = png(32), p128 = png(128), p256 = png(256);
const out = (rel, data) => {
  const path = join(root, rel);
  mkdirSync(dirname(path), { recursive: true });
  writeFileSync(path, data);
  console.log(`${rel}: ${data.length} bytes`);
};
out("icons/32x32.png", p32);
out("icons/128x128.png", p128);
out("icons/128x128@2x.png", p256);
out("icons/icon.ico", ico([{ size: 32, data: p32 }, { size: 128, data: p128 }, { size: 256, data: p256 }]));
out("icons/icon.icns", icns([{ type: "ic07", data: p128 }, { type: "ic08", data: p256 }]));
out("ui/public/logo.png", p256);
