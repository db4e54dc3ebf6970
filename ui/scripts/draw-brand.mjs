// Draws the three brand images (mark and the two wordmark logos) as SVG and renders
// them to transparent PNG files in public/ with the system Chromium. Run by hand when
// the artwork changes: `node scripts/draw-brand.mjs`.
import { writeFileSync } from "node:fs";
import { join, dirname } from "node:path";
import { fileURLToPath } from "node:url";
import { launchChromium } from "../tests/browser/chromium.mjs";

const here = dirname(fileURLToPath(import.meta.url));
const out = join(here, "..", "public");

// Two interlocking curved arrows on a 240 x 251 canvas.
function mark(size = 1) {
  return `
  <defs>
    <linearGradient id="g" x1="0" y1="0" x2="1" y2="1">
      <stop offset="0" stop-color="#2fd8ff"/>
      <stop offset="0.5" stop-color="#1a8cff"/>
      <stop offset="1" stop-color="#0a3fd0"/>
    </linearGradient>
  </defs>
  <g transform="scale(${size})" fill="none" stroke="url(#g)" stroke-width="26" stroke-linecap="round">
    <path d="M 52 150 A 76 76 0 0 1 168 62"/>
    <path d="M 188 101 A 76 76 0 0 1 72 189"/>
  </g>
  <g transform="scale(${size})" fill="url(#g)">
    <path d="M 150 34 L 206 60 L 160 98 Z"/>
    <path d="M 90 217 L 34 191 L 80 153 Z"/>
  </g>`;
}

const images = [
  { file: "brand-mark.png", width: 240, height: 251,
    svg: `<svg xmlns="http://www.w3.org/2000/svg" width="240" height="251" viewBox="0 0 240 251">${mark()}</svg>` },
  // The role under the name is the page's text (.brand-logo-role), in the window's language.
  ...[["brand-logo-dark.png", "#ffffff"], ["brand-logo-light.png", "#0e1153"]].map(
    ([file, word]) => ({
      file, width: 420, height: 117,
      svg: `<svg xmlns="http://www.w3.org/2000/svg" width="420" height="117" viewBox="0 0 420 117">
        <g transform="translate(4 2)">${mark(112 / 251)}</g>
        <text x="122" y="66" font-family="DejaVu Sans, Arial, sans-serif" font-weight="700"
              font-size="54" letter-spacing="-1" fill="${word}">Velmarot</text>
      </svg>`,
    })),
];

const browser = await launchChromium();
try {
  const page = await browser.context.newPage();
  for (const img of images) {
    await page.setViewportSize({ width: img.width, height: img.height });
    await page.setContent(
      `<html><body style="margin:0;background:transparent">${img.svg}</body></html>`);
    const png = await page.screenshot({ omitBackground: true,
      clip: { x: 0, y: 0, width: img.width, height: img.height } });
    writeFileSync(join(out, img.file), png);
  }
} finally {
  await browser.close();
}
