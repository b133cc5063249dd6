// Three screens of a small sign-up flow as the Figma plugin exports them: real PNG
// screenshots (drawn here, RGB, 390 x 844), layer trees with interactive elements, and the
// connections between the screens.

import { encodePng } from "../../scripts/png.mjs";

// A PNG of `width` x `height` filled with `background`, with `boxes` ({x, y, w, h, color})
// painted over it in order.
export function png(width, height, background, boxes) {
  const pixels = Buffer.alloc(width * height * 3);
  for (let y = 0; y < height; y++) {
    for (let x = 0; x < width; x++) {
      let color = background;
      for (const box of boxes) {
        if (x >= box.x && x < box.x + box.w && y >= box.y && y < box.y + box.h) color = box.color;
      }
      pixels.set(color, (y * width + x) * 3);
    }
  }
  return encodePng(width, height, 3, pixels);
}

const W = 390;
const H = 844;
const ink = [24, 24, 27];
const field = [244, 244, 245];
const line = [212, 212, 216];

// Each screen: its background, what is drawn on it, and its interactive layers (which get
// the numbered markers), at the frame's own offset on the page.
const screens = [
  {
    id: "1:1", name: "Welcome", x: 0, background: [255, 255, 255],
    boxes: [{ x: 24, y: 120, w: 342, h: 220, color: [220, 232, 255] }, { x: 24, y: 380, w: 260, h: 28, color: ink }, { x: 24, y: 720, w: 342, h: 52, color: [37, 99, 235] }],
    layers: [
      { name: "Hero", type: "RECTANGLE", bounds: { x: 24, y: 120 } },
      { name: "Headline", type: "TEXT", textContent: "Plan trips together", bounds: { x: 24, y: 380 } },
      { name: "Get started", type: "INSTANCE", componentName: "Button/Primary", isInteractive: true, interactionTarget: "Sign up", bounds: { x: 24, y: 720 } },
    ],
  },
  {
    id: "1:2", name: "Sign up", x: 500, background: [250, 250, 250],
    boxes: [{ x: 24, y: 200, w: 342, h: 48, color: field }, { x: 24, y: 270, w: 342, h: 48, color: field }, { x: 24, y: 330, w: 342, h: 2, color: line }, { x: 24, y: 720, w: 342, h: 52, color: ink }],
    layers: [
      { name: "Form", type: "FRAME", children: [
        { name: "Email", type: "INSTANCE", componentName: "Input/Text", isInteractive: true, bounds: { x: 524, y: 200 } },
        { name: "Password", type: "INSTANCE", componentName: "Input/Password", isInteractive: true, bounds: { x: 524, y: 270 } },
      ] },
      { name: "Create account", type: "INSTANCE", componentName: "Button/Primary", isInteractive: true, interactionTarget: "Home", bounds: { x: 524, y: 720 } },
    ],
  },
  {
    id: "1:3", name: "Home", x: 1000, background: [255, 255, 255],
    boxes: [{ x: 0, y: 0, w: 390, h: 96, color: [37, 99, 235] }, { x: 24, y: 140, w: 342, h: 120, color: field }, { x: 24, y: 280, w: 342, h: 120, color: field }, { x: 0, y: 780, w: 390, h: 64, color: line }],
    layers: [
      { name: "Trips", type: "FRAME", children: [
        { name: "Trip card", type: "INSTANCE", componentName: "Card/Trip", isInteractive: true, bounds: { x: 1024, y: 140 } },
        { name: "Trip card", type: "INSTANCE", componentName: "Card/Trip", isInteractive: true, bounds: { x: 1024, y: 280 } },
      ] },
      { name: "Tab bar", type: "INSTANCE", componentName: "Nav/Tabs", isInteractive: true, bounds: { x: 1000, y: 780 } },
    ],
  },
];

// The body of POST /import: the three screens with their screenshots as data URLs.
export function importBody() {
  return {
    metadata: { appType: "mobile" },
    figma: { fileKey: "real-tools", pageId: "0:1", pageName: "Sign up" },
    frames: screens.map((s) => ({
      id: s.id,
      name: s.name,
      width: W,
      height: H,
      bounds: { x: s.x, y: 0 },
      imageData: "data:image/png;base64," + png(W, H, s.background, s.boxes).toString("base64"),
      layers: s.layers,
    })),
    connections: [
      { sourceFrameId: "1:1", targetFrameId: "1:2", sourceLayerName: "Get started" },
      { sourceFrameId: "1:2", targetFrameId: "1:3", sourceLayerName: "Create account" },
    ],
  };
}
