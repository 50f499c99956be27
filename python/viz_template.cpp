// The visualisation page template. Three placeholders: the data block (the
// right-hand side of `const D`), the title (inside the title element) and the
// element that provides Three.js (the pinned address, or the library inline). Non-ASCII
// text in the script is written as \u escapes so the source stays ASCII.
//
// The page never writes a label or category as HTML: every such text goes through
// textContent. Without Three.js (offline with the address form, blocked, digest
// mismatch) the page says so instead of showing an empty canvas. Top-level `let` /
// `const` bindings (D, camera, cloud, ...) are global lexical bindings, visible to a
// debugger or test driver.
#include "viz_page.h"

namespace korvalen::py::viz {
namespace {

// ---- piece 1: document head and styles ----------------------------------------------------
constexpr std::string_view kHead = R"page(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>__KORVALEN_TITLE__</title>
<style>
html, body { margin: 0; padding: 0; width: 100%; height: 100%; overflow: hidden; background: #1a1a2e; color: #e0e0e0;
  font-family: system-ui, -apple-system, "Segoe UI", Roboto, "Helvetica Neue", Arial, sans-serif; }
canvas { display: block; position: fixed; top: 0; left: 0; cursor: grab; }
.panel { position: fixed; z-index: 10; box-sizing: border-box; padding: 12px 14px; font-size: 13px; line-height: 1.45;
  background: rgba(26,26,46,0.92); border: 1px solid rgba(255,255,255,0.12); border-radius: 10px;
  backdrop-filter: blur(8px); -webkit-backdrop-filter: blur(8px); }
.panel h2 { margin: 0 0 8px; font-size: 12px; font-weight: 600; letter-spacing: 0.08em; text-transform: uppercase; color: #9aa4c7; }
#legend { top: 12px; left: 12px; min-width: 180px; max-width: 300px; max-height: 50vh; overflow-y: auto; }
.legend-hint { position: sticky; bottom: -12px; margin: 6px -14px -12px; padding: 4px 14px 6px; font-size: 11px;
  color: #9aa4c7; background: rgba(26,26,46,0.97); border-top: 1px solid rgba(255,255,255,0.08); }
.legend-row { display: flex; align-items: center; gap: 8px; padding: 2px 4px; border-radius: 4px; cursor: pointer; user-select: none; }
.legend-row:hover { background: rgba(255,255,255,0.06); }
.legend-row.off { opacity: 0.25; }
.dot { flex: none; width: 10px; height: 10px; border-radius: 50%; }
.legend-name { flex: 1; overflow: hidden; text-overflow: ellipsis; white-space: nowrap; }
.legend-count { color: #8a90a8; font-variant-numeric: tabular-nums; }
#info { top: 12px; right: 12px; width: 320px; max-height: calc(100vh - 100px); overflow-y: auto; display: none; }
#info-label { font-size: 15px; font-weight: 600; margin-bottom: 6px; word-break: break-word; }
.tag { display: inline-block; padding: 1px 8px; margin-bottom: 8px; border-radius: 10px; font-size: 12px; word-break: break-word; }
.coords { margin-bottom: 10px; color: #b8bdd3; font-size: 12px; font-family: ui-monospace, SFMono-Regular, Menlo, Consolas, monospace; }
.neighbor { display: flex; justify-content: space-between; gap: 8px; padding: 3px 4px; border-radius: 4px; cursor: pointer; }
.neighbor:hover { background: rgba(255,255,255,0.08); }
.neighbor-label { overflow: hidden; text-overflow: ellipsis; white-space: nowrap; }
.neighbor-dist { flex: none; color: #8a90a8; font-family: ui-monospace, SFMono-Regular, Menlo, Consolas, monospace; }
#stats { bottom: 12px; left: 12px; min-width: 230px; }
.stat-row { display: flex; justify-content: space-between; gap: 16px; }
.stat-name { color: #9aa4c7; }
.stat-value { font-variant-numeric: tabular-nums; font-family: ui-monospace, SFMono-Regular, Menlo, Consolas, monospace; }
#search { bottom: 12px; right: 12px; padding: 10px; }
#search-input { width: 220px; padding: 6px 10px; border-radius: 6px; border: 1px solid rgba(255,255,255,0.18);
  background: rgba(255,255,255,0.06); color: #e0e0e0; font: inherit; outline: none; }
#search-input:focus { border-color: rgba(79,195,247,0.7); }
#search-count { margin-top: 6px; font-size: 12px; color: #9aa4c7; min-height: 1em; }
#search-count:empty { display: none; }
#tooltip { position: fixed; z-index: 20; display: none; pointer-events: none; max-width: 360px; padding: 6px 9px;
  border-radius: 6px; background: rgba(16,16,32,0.95); border: 1px solid rgba(255,255,255,0.15);
  font-size: 12px; line-height: 1.4; word-break: break-word; }
#notice { top: 50%; left: 50%; transform: translate(-50%, -50%); max-width: 460px; z-index: 30; font-size: 14px;
  text-align: center; border-color: rgba(255,138,101,0.6); }
</style>
</head>
)page";

// ---- piece 2: markup, library, data in both forms ----------------------------------------
constexpr std::string_view kBodyAndData = R"page(<body>
<div id="legend" class="panel"><h2>Categories</h2><div id="legend-rows"></div></div>
<div id="info" class="panel"></div>
<div id="stats" class="panel"><h2>Stats</h2><div id="stats-rows"></div></div>
<div id="search" class="panel"><input id="search-input" type="text" placeholder="Search labels..." autocomplete="off" spellcheck="false"><div id="search-count"></div></div>
<div id="tooltip"></div>
<div id="notice" class="panel" style="display: none"></div>
<!--__KORVALEN_LIBRARY__-->
<script>
"use strict";
const D = /*__KORVALEN_DATA__*/;

const PALETTE = ["#4fc3f7", "#ff8a65", "#81c784", "#ba68c8", "#fff176", "#f06292", "#4dd0e1", "#a1887f",
                 "#90a4ae", "#aed581", "#7986cb", "#ffb74d", "#e57373", "#64b5f6", "#dce775", "#9575cd"];
const COMPACT = D !== null && typeof D === "object" && D.compact === 1;
const POINTS = (!COMPACT && D && Array.isArray(D.points)) ? D.points : [];
const EVR = (D && typeof D.evr === "number") ? D.evr : NaN;
// What the ratio measures for the projection that placed the points.
const MEASURE = (D && typeof D.measure === "string" && D.measure !== "") ? D.measure : "PCA variance";

// Coordinates as numbers (null, written for a non-finite value, reads as NaN).
function num(v) { return typeof v === "number" ? v : NaN; }
function fmt(v, digits) { return Number.isFinite(v) ? v.toFixed(digits) : "NaN"; }
function text(v) { return v === undefined || v === null ? "" : String(v); }

// The compact form's typed arrays: base64 of little-endian values.
function bytesOf(b64) {
  const s = atob(typeof b64 === "string" ? b64 : "");
  const out = new Uint8Array(s.length);
  for (let i = 0; i < s.length; i++) out[i] = s.charCodeAt(i);
  return out;
}
const LITTLE_ENDIAN = new Uint8Array(new Uint32Array([1]).buffer)[0] === 1;
function floatsOf(bytes, count) {
  if (LITTLE_ENDIAN) return new Float32Array(bytes.buffer, 0, count);
  const view = new DataView(bytes.buffer), out = new Float32Array(count);
  for (let k = 0; k < count; k++) out[k] = view.getFloat32(4 * k, true);
  return out;
}
function indexAt(bytes, width, i) {
  if (width === 1) return bytes[i];
  if (width === 2) return bytes[2 * i] | (bytes[2 * i + 1] << 8);
  return (bytes[4 * i] | (bytes[4 * i + 1] << 8) | (bytes[4 * i + 2] << 16) | (bytes[4 * i + 3] << 24)) >>> 0;
}

// Per point: position, spherical triple, category (index into TABLE), label.
let N = 0, TABLE = [], LABELS = [], PX, PY, PZ, PR, PTHETA, PPHI, TABLE_INDEX;
if (COMPACT) {
  const xyz = bytesOf(D.xyz), cats = bytesOf(D.cat);
  const width = D.catBytes === 2 || D.catBytes === 4 ? D.catBytes : 1;
  TABLE = Array.isArray(D.categories) ? D.categories.map(text) : [];
  LABELS = Array.isArray(D.labels) ? D.labels : [];
  N = Math.min(Number(D.n) >>> 0, Math.floor(xyz.length / 12), Math.floor(cats.length / width));
  const f = floatsOf(xyz, 3 * N);
  PX = new Float64Array(N); PY = new Float64Array(N); PZ = new Float64Array(N);
  PR = new Float64Array(N); PTHETA = new Float64Array(N); PPHI = new Float64Array(N);
  TABLE_INDEX = new Uint32Array(N);
  let unknown = -1;  // an index past the table reads as the category ""
  for (let i = 0; i < N; i++) {
    const x = f[3 * i], y = f[3 * i + 1], z = f[3 * i + 2];
    PX[i] = x; PY[i] = y; PZ[i] = z;
    // As the library converts: r = |p|; θ = atan2(y, x) in [0, 2π); φ = acos(z / r); all 0 at the origin.
    const r = Math.hypot(x, y, z);
    PR[i] = r;
    if (r < 1e-10) { PTHETA[i] = 0; PPHI[i] = 0; }
    else {
      let t = Math.atan2(y, x);
      if (t < 0) t += 2 * Math.PI;
      PTHETA[i] = t >= 2 * Math.PI ? 0 : t;
      PPHI[i] = Math.acos(Math.min(1, Math.max(-1, z / r)));
    }
    let k = indexAt(cats, width, i);
    if (k >= TABLE.length) { if (unknown < 0) { unknown = TABLE.length; TABLE.push(""); } k = unknown; }
    TABLE_INDEX[i] = k;
  }
} else {
  N = POINTS.length;
  PX = new Float64Array(N); PY = new Float64Array(N); PZ = new Float64Array(N);
  PR = new Float64Array(N); PTHETA = new Float64Array(N); PPHI = new Float64Array(N);
  TABLE_INDEX = new Uint32Array(N);
  LABELS = new Array(N);
  const seen = new Map();
  for (let i = 0; i < N; i++) {
    const p = POINTS[i] || {};
    PX[i] = num(p.x); PY[i] = num(p.y); PZ[i] = num(p.z);
    PR[i] = num(p.r); PTHETA[i] = num(p.theta); PPHI[i] = num(p.phi);
    const c = text(p.cat);
    let k = seen.get(c);
    if (k === undefined) { k = TABLE.length; seen.set(c, k); TABLE.push(c); }
    TABLE_INDEX[i] = k;
    LABELS[i] = p.label;
  }
}
const DRAWABLE = new Uint8Array(N);
for (let i = 0; i < N; i++)
  DRAWABLE[i] = Number.isFinite(PX[i]) && Number.isFinite(PY[i]) && Number.isFinite(PZ[i]) ? 1 : 0;
function labelText(i) { return i < LABELS.length ? text(LABELS[i]) : ""; }
function labelOf(i) { const s = labelText(i); return s !== "" ? s : "Point " + i; }
// Lower-case labels for search, made on the first search.
let LABEL_LOWER = null;
)page";

// ---- piece 3: colours, legend and stats ----------------------------------------------------
constexpr std::string_view kColoursAndPanels = R"page(
// Categories in UTF-16 code-unit order; CATI[i] is point i's place in that order.
const CATEGORIES = Array.from(new Set(TABLE)).sort();
const CATI = new Uint32Array(N);
{
  const rank = new Map();
  CATEGORIES.forEach((c, k) => rank.set(c, k));
  const of = TABLE.map((c) => rank.get(c));
  for (let i = 0; i < N; i++) CATI[i] = of[TABLE_INDEX[i]];
}
function catOf(i) { return CATEGORIES[CATI[i]]; }

// CIELAB (D65) of an sRGB colour "#rrggbb", and the sRGB colour of a CIELAB triple
// (null when outside the sRGB gamut).
function labOf(hex) {
  const lin = [1, 3, 5].map((k) => {
    const c = parseInt(hex.slice(k, k + 2), 16) / 255;
    return c <= 0.04045 ? c / 12.92 : Math.pow((c + 0.055) / 1.055, 2.4);
  });
  const f = (t) => t > 216 / 24389 ? Math.cbrt(t) : t * 841 / 108 + 4 / 29;
  const x = f((0.4124564 * lin[0] + 0.3575761 * lin[1] + 0.1804375 * lin[2]) / 0.95047);
  const y = f(0.2126729 * lin[0] + 0.7151522 * lin[1] + 0.0721750 * lin[2]);
  const z = f((0.0193339 * lin[0] + 0.1191920 * lin[1] + 0.9503041 * lin[2]) / 1.08883);
  return [116 * y - 16, 500 * (x - y), 200 * (y - z)];
}
function hexOfLab(L, a, b) {
  const fy = (L + 16) / 116, fx = fy + a / 500, fz = fy - b / 200;
  const g = (t) => t > 6 / 29 ? t * t * t : 108 / 841 * (t - 4 / 29);
  const X = 0.95047 * g(fx), Y = g(fy), Z = 1.08883 * g(fz);
  const lin = [3.2404542 * X - 1.5371385 * Y - 0.4985314 * Z, -0.9692660 * X + 1.8760108 * Y + 0.0415560 * Z,
               0.0556434 * X - 0.2040259 * Y + 1.0572252 * Z];
  let hex = "#";
  for (const c of lin) {
    if (!(c >= -1e-9 && c <= 1 + 1e-9)) return null;
    const v = Math.min(1, Math.max(0, c));
    const s = v <= 0.0031308 ? 12.92 * v : 1.055 * Math.pow(v, 1 / 2.4) - 0.055;
    hex += Math.round(s * 255).toString(16).padStart(2, "0");
  }
  return hex;
}
const MAX_GENERATED = 1024;
// The palette for the first 16 categories; each further one gets, from a grid of
// light, saturated sRGB colours (readable on the dark background), the colour
// farthest in CIELAB from every colour already given (ties to the first in grid
// order). Deterministic; past MAX_GENERATED the generated colours repeat.
function categoryColours(count) {
  const colours = PALETTE.slice(0, Math.min(count, PALETTE.length));
  const extra = Math.min(count, PALETTE.length + MAX_GENERATED) - colours.length;
  if (extra > 0) {
    const hues = Math.max(36, Math.ceil(extra / 4));
    const grid = [], labs = [];
    [52, 64, 76, 88].forEach((L, row) => {
      for (const C of [30, 48, 66, 84])
        for (let h = 0; h < hues; h++) {
          const angle = 2 * Math.PI * (h + row / 4) / hues;
          const hex = hexOfLab(L, C * Math.cos(angle), C * Math.sin(angle));
          if (hex !== null) { grid.push(hex); labs.push(...labOf(hex)); }
        }
    });
    // gap[k]: squared distance from candidate k to the nearest colour given so far.
    const gap = new Float64Array(grid.length).fill(Infinity);
    const taken = (L, a, b) => {
      for (let k = 0; k < grid.length; k++) {
        const dL = labs[3 * k] - L, da = labs[3 * k + 1] - a, db = labs[3 * k + 2] - b;
        const d = dL * dL + da * da + db * db;
        if (d < gap[k]) gap[k] = d;
      }
    };
    for (const hex of colours) taken(...labOf(hex));
    for (let n = 0; n < extra; n++) {
      let best = 0;
      for (let k = 1; k < grid.length; k++) if (gap[k] > gap[best]) best = k;
      colours.push(grid[best]);
      taken(labs[3 * best], labs[3 * best + 1], labs[3 * best + 2]);
    }
  }
  const first = colours.length;
  for (let k = first; k < count; k++) colours.push(colours[PALETTE.length + (k - first) % MAX_GENERATED]);
  return colours;
}
const COLORS = categoryColours(CATEGORIES.length);
const COUNT = new Array(CATEGORIES.length).fill(0);
const VISIBLE = new Uint8Array(CATEGORIES.length).fill(1);
for (let i = 0; i < N; i++) COUNT[CATI[i]]++;
function shown(i) { return DRAWABLE[i] === 1 && VISIBLE[CATI[i]] === 1; }

function el(tag, className, content) {
  const e = document.createElement(tag);
  if (className) e.className = className;
  if (content !== undefined) e.textContent = content;
  return e;
}

const legend = document.getElementById("legend");
const legendRows = document.getElementById("legend-rows");
const LEGEND_ROW = [];
CATEGORIES.forEach((c, k) => {
  const row = el("div", "legend-row");
  const dot = el("span", "dot");
  dot.style.background = COLORS[k];
  row.append(dot, el("span", "legend-name", c), el("span", "legend-count", COUNT[k].toLocaleString()));
  row.title = c;
  row.addEventListener("click", () => toggleCategory(k));
  legendRows.appendChild(row);
  LEGEND_ROW.push(row);
});
// A legend taller than its panel says that it scrolls.
if (legend.scrollHeight > legend.clientHeight + 1)
  legend.appendChild(el("div", "legend-hint", CATEGORIES.length.toLocaleString() + " categories: scroll for more"));

function range(values) {
  let lo = Infinity, hi = -Infinity;
  for (let i = 0; i < values.length; i++) {
    const v = values[i];
    if (Number.isFinite(v)) { if (v < lo) lo = v; if (v > hi) hi = v; }
  }
  return lo <= hi ? "[" + lo.toFixed(3) + ", " + hi.toFixed(3) + "]" : "[]";
}
const statsRows = document.getElementById("stats-rows");
for (const [name, value] of [
  ["Points", N.toLocaleString()],
  ["Categories", String(CATEGORIES.length)],
  [MEASURE, fmt(EVR * 100, 1) + "%"],
  ["r range", range(PR)],
  ["\u03b8 range", range(PTHETA)],
  ["\u03c6 range", range(PPHI)],
]) {
  const row = el("div", "stat-row");
  row.append(el("span", "stat-name", name), el("span", "stat-value", value));
  statsRows.appendChild(row);
}
)page";

// ---- piece 4: scene, camera fitted to the data ---------------------------------------------
constexpr std::string_view kScene = R"page(
const tooltip = document.getElementById("tooltip");
const info = document.getElementById("info");
const notice = document.getElementById("notice");
const searchInput = document.getElementById("search-input");
const searchCount = document.getElementById("search-count");
function showNotice(message) { notice.textContent = message; notice.style.display = "block"; }

// The data's radius: the largest distance of a drawable point from the origin (1
// when there is none). The reference sphere has this radius, the camera starts where
// the whole sphere fits in the window, and point sizes, zoom limits and clipping
// planes scale with it.
let RADIUS = 0;
for (let i = 0; i < N; i++) if (DRAWABLE[i]) RADIUS = Math.max(RADIUS, Math.hypot(PX[i], PY[i], PZ[i]));
if (!(RADIUS > 1e-12) || !Number.isFinite(RADIUS)) RADIUS = 1;
// Points shrink with their number so that large corpora show structure instead of
// a solid ball: full size up to 500 points, then by the cube root of the count.
const SIZE_SCALE = Math.min(1, Math.cbrt(500 / Math.max(N, 1)));
const SIZE_NORMAL = 4.0 * SIZE_SCALE, SIZE_FOCUS = 6.0 * SIZE_SCALE, SIZE_DIM = 2.0 * SIZE_SCALE, DIM = 0.3;
// Smallest drawn point in CSS pixels: ordinary points, and highlighted ones (search
// hits, the selection), which are drawn again on top of everything.
const MIN_POINT_PX = 2.0, MIN_HIGHLIGHT_PX = 7.0;
const FOV = 55;
const orbit = { theta: 0, phi: Math.PI / 2, radius: 2.2 * RADIUS };
let renderer = null, scene = null, camera = null, cloud = null, highlight = null, links = null, sphere = null;
let colors = null, sizes = null, baseColors = null;
let selected = -1;
let firstFrameAt = null;

// A point of size s is a disc s / 100 × RADIUS scene units wide (never narrower than
// uMinSize pixels; size 0 is not drawn at all). uScale turns scene units at unit depth into drawing-buffer
// pixels, so the discs keep their size at any window size and pixel ratio.
const VERTEX_SHADER = [
  "uniform float uScale;",
  "uniform float uMinSize;",
  "attribute float size;",
  "attribute vec3 customColor;",
  "varying vec3 vColor;",
  "void main() {",
  "  vColor = customColor;",
  "  if (size <= 0.0) { gl_PointSize = 0.0; gl_Position = vec4(2.0, 2.0, 2.0, 1.0); return; }",
  "  vec4 mv = modelViewMatrix * vec4(position, 1.0);",
  "  gl_PointSize = max(0.01 * size * uScale / -mv.z, uMinSize);",
  "  gl_Position = projectionMatrix * mv;",
  "}"].join("\n");
const FRAGMENT_SHADER = [
  "uniform float uOpacity;",
  "varying vec3 vColor;",
  "void main() {",
  "  float d = length(gl_PointCoord - vec2(0.5));",
  "  if (d > 0.5) discard;",
  "  gl_FragColor = vec4(vColor, smoothstep(0.5, 0.3, d) * uOpacity);",
  "}"].join("\n");

// The camera distance at which a sphere of the data's radius fits the narrower
// side of the window with a margin.
function fittedDistance() {
  const half = THREE.MathUtils.degToRad(FOV / 2);
  const aspect = window.innerWidth / Math.max(window.innerHeight, 1);
  const narrow = Math.min(half, Math.atan(Math.tan(half) * aspect));
  return 1.12 * RADIUS / Math.sin(narrow);
}

function placeCamera() {
  const s = Math.sin(orbit.phi);
  camera.position.set(orbit.radius * s * Math.sin(orbit.theta), orbit.radius * Math.cos(orbit.phi),
                      orbit.radius * s * Math.cos(orbit.theta));
  camera.lookAt(0, 0, 0);
  camera.updateMatrixWorld();
  viewChanged();
}

function rotate(dx, dy) {
  orbit.theta -= 0.005 * dx;
  orbit.phi = Math.min(Math.PI - 0.01, Math.max(0.01, orbit.phi - 0.005 * dy));
  placeCamera();
}

function pixelRatio() { return renderer.getPixelRatio(); }

function fitPointScale() {
  const height = renderer.getDrawingBufferSize(new THREE.Vector2()).y;
  const scale = RADIUS * height / (2 * Math.tan(THREE.MathUtils.degToRad(camera.fov / 2)));
  cloud.material.uniforms.uScale.value = scale;
  highlight.material.uniforms.uScale.value = scale;
  cloud.material.uniforms.uMinSize.value = MIN_POINT_PX * pixelRatio();
  highlight.material.uniforms.uMinSize.value = MIN_HIGHLIGHT_PX * pixelRatio();
}

function pointMaterial(onTop) {
  return new THREE.ShaderMaterial({
    uniforms: { uOpacity: { value: 1.0 }, uScale: { value: 1.0 }, uMinSize: { value: 1.0 } },
    vertexShader: VERTEX_SHADER,
    fragmentShader: FRAGMENT_SHADER,
    transparent: true,
    depthWrite: false,
    depthTest: !onTop,
  });
}

function buildScene() {
  renderer = new THREE.WebGLRenderer({ antialias: true });
  renderer.setPixelRatio(Math.min(window.devicePixelRatio || 1, 2));
  renderer.setSize(window.innerWidth, window.innerHeight);
  document.body.prepend(renderer.domElement);

  scene = new THREE.Scene();
  scene.background = new THREE.Color(0x1a1a2e);
  camera = new THREE.PerspectiveCamera(FOV, window.innerWidth / window.innerHeight, 0.01 * RADIUS, 100 * RADIUS);
  orbit.radius = fittedDistance();
  scene.add(new THREE.AmbientLight(0x404060, 2));
  const sun = new THREE.DirectionalLight(0xffffff, 0.6);
  sun.position.set(3 * RADIUS, 5 * RADIUS, 4 * RADIUS);
  scene.add(sun);
  sphere = new THREE.Mesh(new THREE.IcosahedronGeometry(RADIUS, 3),
    new THREE.MeshBasicMaterial({ color: 0x334466, wireframe: true, transparent: true, opacity: 0.06, depthWrite: false }));
  scene.add(sphere);

  const positions = new Float32Array(3 * N);
  colors = new Float32Array(3 * N);
  baseColors = new Float32Array(3 * N);
  sizes = new Float32Array(N);
  const rgb = COLORS.map((c) => new THREE.Color(c));
  for (let i = 0; i < N; i++) {
    // A point without finite coordinates sits at the origin and is never drawn.
    if (DRAWABLE[i]) { positions[3 * i] = PX[i]; positions[3 * i + 1] = PY[i]; positions[3 * i + 2] = PZ[i]; }
    const col = rgb[CATI[i]];
    baseColors[3 * i] = col.r; baseColors[3 * i + 1] = col.g; baseColors[3 * i + 2] = col.b;
  }
  const geometry = new THREE.BufferGeometry();
  geometry.setAttribute("position", new THREE.BufferAttribute(positions, 3));
  geometry.setAttribute("customColor", new THREE.BufferAttribute(colors, 3));
  geometry.setAttribute("size", new THREE.BufferAttribute(sizes, 1));
  cloud = new THREE.Points(geometry, pointMaterial(false));
  scene.add(cloud);
  // Highlighted points (search hits, the selection and its neighbours), drawn last
  // and without depth test so nothing hides them.
  highlight = new THREE.Points(new THREE.BufferGeometry(), pointMaterial(true));
  highlight.renderOrder = 1;
  highlight.visible = false;
  scene.add(highlight);
  placeCamera();
  fitPointScale();
  resetPoints();
}

// Draws the points `which` (indices) on top, at the focus size in full colour.
function setHighlight(which) {
  const n = which.length;
  const positions = new Float32Array(3 * n), cols = new Float32Array(3 * n), size = new Float32Array(n);
  which.forEach((i, k) => {
    positions[3 * k] = PX[i]; positions[3 * k + 1] = PY[i]; positions[3 * k + 2] = PZ[i];
    cols[3 * k] = baseColors[3 * i]; cols[3 * k + 1] = baseColors[3 * i + 1]; cols[3 * k + 2] = baseColors[3 * i + 2];
    size[k] = SIZE_FOCUS;
  });
  const geometry = new THREE.BufferGeometry();
  geometry.setAttribute("position", new THREE.BufferAttribute(positions, 3));
  geometry.setAttribute("customColor", new THREE.BufferAttribute(cols, 3));
  geometry.setAttribute("size", new THREE.BufferAttribute(size, 1));
  highlight.geometry.dispose();
  highlight.geometry = geometry;
  highlight.visible = n > 0;
  requestRender();
}

// The scene is drawn when something changed, at most once per animation frame.
let renderPending = false;
function requestRender() {
  if (renderPending || !renderer) return;
  renderPending = true;
  requestAnimationFrame(() => {
    renderPending = false;
    renderer.render(scene, camera);
    if (firstFrameAt === null) firstFrameAt = performance.now();
  });
}
)page";

// ---- piece 5: picking through a screen grid, hover -------------------------------------------
constexpr std::string_view kPicking = R"page(
// Hover and click look points up in a grid of screen cells instead of testing every
// point: the shown points are projected once per view (camera, window size,
// visibility), then a pick reads only the cells around the cursor. A point is hit
// when the cursor lies within its drawn disc (at least MIN_HIT_PX wide); among hits
// the one nearest the camera wins, as with a ray.
const CELL_PX = 16, MIN_HIT_PX = 4, MAX_HIT_PX = 64;
const grid = { dirty: true, cols: 0, rows: 0, left: 0, top: 0, start: null, items: null, sx: null, sy: null,
               depth: null, reach: 0, discAtUnitDepth: 0 };
function viewChanged() { grid.dirty = true; requestRender(); }

function buildGrid() {
  const rect = renderer.domElement.getBoundingClientRect();
  const w = Math.max(rect.width, 1), h = Math.max(rect.height, 1);
  const cols = Math.ceil(w / CELL_PX), rows = Math.ceil(h / CELL_PX);
  const m = new THREE.Matrix4().multiplyMatrices(camera.projectionMatrix, camera.matrixWorldInverse).elements;
  if (grid.sx === null || grid.sx.length !== N) {
    grid.sx = new Float32Array(N); grid.sy = new Float32Array(N); grid.depth = new Float32Array(N);
    grid.items = new Int32Array(N);
  }
  const cell = new Int32Array(N), start = new Int32Array(cols * rows + 1);
  const near = camera.near;
  for (let i = 0; i < N; i++) {
    cell[i] = -1;
    if (!shown(i)) continue;
    const x = PX[i], y = PY[i], z = PZ[i];
    const cw = m[3] * x + m[7] * y + m[11] * z + m[15];
    if (!(cw > near)) continue;  // behind the camera
    const px = (m[0] * x + m[4] * y + m[8] * z + m[12]) / cw, py = (m[1] * x + m[5] * y + m[9] * z + m[13]) / cw;
    const sx = (px + 1) / 2 * w, sy = (1 - py) / 2 * h;
    const c = Math.floor(sx / CELL_PX), r = Math.floor(sy / CELL_PX);
    if (c < 0 || c >= cols || r < 0 || r >= rows) continue;
    grid.sx[i] = sx; grid.sy[i] = sy; grid.depth[i] = cw;
    cell[i] = r * cols + c;
    start[cell[i] + 1]++;
  }
  for (let k = 0; k < cols * rows; k++) start[k + 1] += start[k];
  const fill = start.slice(0, cols * rows);
  let nearest = Infinity;
  for (let i = 0; i < N; i++) {
    if (cell[i] < 0) continue;
    grid.items[fill[cell[i]]++] = i;
    if (grid.depth[i] < nearest) nearest = grid.depth[i];
  }
  // The radius in CSS pixels of a normal point's disc is discAtUnitDepth / depth.
  grid.discAtUnitDepth = 0.005 * SIZE_NORMAL * cloud.material.uniforms.uScale.value / pixelRatio();
  grid.reach = Math.min(MAX_HIT_PX, Math.max(MIN_HIT_PX, grid.discAtUnitDepth / nearest));
  Object.assign(grid, { dirty: false, cols: cols, rows: rows, left: rect.left, top: rect.top, start: start });
}

// The shown point under (clientX, clientY), or -1.
function pick(clientX, clientY) {
  if (!cloud) return -1;
  if (grid.dirty) buildGrid();
  const x = clientX - grid.left, y = clientY - grid.top, reach = grid.reach;
  const c0 = Math.max(0, Math.floor((x - reach) / CELL_PX)), c1 = Math.min(grid.cols - 1, Math.floor((x + reach) / CELL_PX));
  const r0 = Math.max(0, Math.floor((y - reach) / CELL_PX)), r1 = Math.min(grid.rows - 1, Math.floor((y + reach) / CELL_PX));
  let best = -1, bestDepth = Infinity;
  for (let r = r0; r <= r1; r++)
    for (let c = c0; c <= c1; c++) {
      const k = r * grid.cols + c;
      for (let s = grid.start[k]; s < grid.start[k + 1]; s++) {
        const i = grid.items[s], depth = grid.depth[i];
        const hit = Math.min(MAX_HIT_PX, Math.max(MIN_HIT_PX, grid.discAtUnitDepth / depth));
        const dx = grid.sx[i] - x, dy = grid.sy[i] - y;
        if (dx * dx + dy * dy > hit * hit) continue;
        if (depth < bestDepth || (depth === bestDepth && i < best)) { best = i; bestDepth = depth; }
      }
    }
  return best;
}

function hideTooltip() { tooltip.style.display = "none"; }

function hover(clientX, clientY) {
  const i = pick(clientX, clientY);
  renderer.domElement.style.cursor = i < 0 ? "grab" : "pointer";
  if (i < 0) { hideTooltip(); return; }
  const head = el("strong", "", labelOf(i));
  tooltip.replaceChildren(head, el("div", "", "Category: " + catOf(i)),
    el("div", "", "\u03b8=" + fmt(PTHETA[i], 3) + " \u03c6=" + fmt(PPHI[i], 3) + " r=" + fmt(PR[i], 3)));
  tooltip.style.left = (clientX + 12) + "px";
  tooltip.style.top = (clientY + 12) + "px";
  tooltip.style.display = "block";
}
)page";

// ---- piece 6: selection, legend toggling, search, input events, start ----------------------
constexpr std::string_view kInteraction = R"page(
function setPoint(i, size, factor) {
  sizes[i] = size;
  colors[3 * i] = baseColors[3 * i] * factor;
  colors[3 * i + 1] = baseColors[3 * i + 1] * factor;
  colors[3 * i + 2] = baseColors[3 * i + 2] * factor;
}
function commit(opacity) {
  cloud.geometry.attributes.size.needsUpdate = true;
  cloud.geometry.attributes.customColor.needsUpdate = true;
  cloud.material.uniforms.uOpacity.value = opacity;
  requestRender();
}
function resetPoints() {
  if (!cloud) return;
  for (let i = 0; i < N; i++) setPoint(i, shown(i) ? SIZE_NORMAL : 0.0, 1.0);
  commit(1.0);
  setHighlight([]);
  searchCount.textContent = "";
}
function clearSelection() {
  selected = -1;
  if (links) { scene.remove(links); links.geometry.dispose(); links.material.dispose(); links = null; }
  info.style.display = "none";
  info.replaceChildren();
}
function deselect() { clearSelection(); resetPoints(); }

// Unit directions of the points, from their spherical angles (made on the first
// selection).
let UX = null, UY = null, UZ = null;
function directions() {
  if (UX !== null) return;
  UX = new Float64Array(N); UY = new Float64Array(N); UZ = new Float64Array(N);
  for (let i = 0; i < N; i++) {
    const s = Math.sin(PPHI[i]);
    UX[i] = s * Math.cos(PTHETA[i]); UY[i] = s * Math.sin(PTHETA[i]); UZ[i] = Math.cos(PPHI[i]);
  }
}
// The arc angle in radians (0 to π) between the directions of points i and j, as the
// library's distances: atan2(|a × b|, a · b), accurate for near and far pairs alike.
function arc(i, j) {
  const cx = UY[i] * UZ[j] - UZ[i] * UY[j], cy = UZ[i] * UX[j] - UX[i] * UZ[j], cz = UX[i] * UY[j] - UY[i] * UX[j];
  return Math.atan2(Math.sqrt(cx * cx + cy * cy + cz * cz), UX[i] * UX[j] + UY[i] * UY[j] + UZ[i] * UZ[j]);
}

// The 5 nearest other visible points by arc angle, nearest first (ties in index order).
function neighbours(i) {
  directions();
  const best = [];
  for (let j = 0; j < N; j++) {
    if (j === i || !shown(j)) continue;
    const d = arc(i, j);
    if (!(d === d)) continue;
    if (best.length === 5 && d >= best[4][0]) continue;
    let k = best.length;
    while (k > 0 && best[k - 1][0] > d) k--;
    best.splice(k, 0, [d, j]);
    if (best.length > 5) best.pop();
  }
  return best;
}

function coordText(i, digits) {
  return "\u03b8=" + fmt(PTHETA[i], digits) + " \u03c6=" + fmt(PPHI[i], digits) + " r=" + fmt(PR[i], digits);
}

function select(i) {
  if (!cloud || !shown(i)) return;
  clearSelection();
  selected = i;
  const near = neighbours(i);
  for (let k = 0; k < N; k++) setPoint(k, shown(k) ? SIZE_DIM : 0.0, shown(k) ? DIM : 1.0);
  setPoint(i, SIZE_FOCUS, 1.0);
  const ends = [];
  for (const [, j] of near) {
    setPoint(j, SIZE_FOCUS, 1.0);
    ends.push(PX[i], PY[i], PZ[i], PX[j], PY[j], PZ[j]);
  }
  commit(0.4);
  setHighlight([i, ...near.map(([, j]) => j)]);
  searchCount.textContent = "";
  const lineGeometry = new THREE.BufferGeometry();
  lineGeometry.setAttribute("position", new THREE.BufferAttribute(new Float32Array(ends), 3));
  links = new THREE.LineSegments(lineGeometry,
    new THREE.LineBasicMaterial({ color: 0xffffff, transparent: true, opacity: 0.3 }));
  scene.add(links);

  const color = COLORS[CATI[i]];
  const tag = el("span", "tag", catOf(i));
  tag.style.color = color;
  tag.style.background = color + "33";
  const title = el("div", "", labelOf(i));
  title.id = "info-label";
  const heading = el("h2", "", "Nearest neighbors");
  heading.style.marginTop = "4px";
  info.replaceChildren(title, tag, el("div", "coords", coordText(i, 4)), heading);
  for (const [d, j] of near) {
    const row = el("div", "neighbor");
    row.append(el("span", "neighbor-label", labelOf(j)), el("span", "neighbor-dist", d.toFixed(4) + " rad"));
    row.addEventListener("click", () => select(j));
    info.appendChild(row);
  }
  info.style.display = "block";
}

function toggleCategory(k) {
  VISIBLE[k] = VISIBLE[k] ? 0 : 1;
  LEGEND_ROW[k].classList.toggle("off", !VISIBLE[k]);
  hideTooltip();
  viewChanged();
  deselect();
  if (searchInput.value !== "") search(searchInput.value);
}

function search(query) {
  if (!cloud) return;
  if (query === "") { deselect(); return; }
  clearSelection();
  if (LABEL_LOWER === null) {
    LABEL_LOWER = new Array(N);
    for (let i = 0; i < N; i++) LABEL_LOWER[i] = labelText(i).toLowerCase();
  }
  const q = query.toLowerCase(), hits = [];
  for (let i = 0; i < N; i++) {
    if (!shown(i)) setPoint(i, 0.0, 1.0);
    else if (LABEL_LOWER[i].includes(q)) { setPoint(i, SIZE_FOCUS, 1.0); hits.push(i); }
    else setPoint(i, SIZE_DIM, DIM);
  }
  commit(0.5);
  setHighlight(hits);
  searchCount.textContent = hits.length === 1 ? "1 match" : hits.length.toLocaleString() + " matches";
}
searchInput.addEventListener("input", () => search(searchInput.value));

function listen() {
  const canvas = renderer.domElement;
  let drag = null;
  const start = (x, y) => { drag = { x: x, y: y, moved: 0 }; hideTooltip(); };
  const move = (x, y) => {
    const dx = x - drag.x, dy = y - drag.y;
    drag.x = x; drag.y = y;
    drag.moved += Math.abs(dx) + Math.abs(dy);
    if (dx !== 0 || dy !== 0) rotate(dx, dy);
  };
  // A press that moved at most a few pixels is a click: select or deselect.
  const end = (x, y) => {
    const click = drag.moved <= 4;
    drag = null;
    if (!click) return;
    const i = pick(x, y);
    if (i >= 0) select(i); else deselect();
  };
  canvas.addEventListener("mousedown", (e) => {
    if (e.button !== 0) return;
    start(e.clientX, e.clientY);
    canvas.style.cursor = "grabbing";
  });
  window.addEventListener("mousemove", (e) => {
    if (drag) { move(e.clientX, e.clientY); return; }
    if (e.target === canvas) hover(e.clientX, e.clientY); else hideTooltip();
  });
  window.addEventListener("mouseup", (e) => {
    if (!drag) return;
    end(e.clientX, e.clientY);
    if (e.target === canvas) hover(e.clientX, e.clientY);
  });
  canvas.addEventListener("mouseleave", () => { if (!drag) hideTooltip(); });
  canvas.addEventListener("wheel", (e) => {
    e.preventDefault();
    orbit.radius = Math.min(10 * RADIUS, Math.max(0.5 * RADIUS, orbit.radius + 0.002 * RADIUS * e.deltaY));
    placeCamera();
  }, { passive: false });
  canvas.addEventListener("touchstart", (e) => {
    if (e.touches.length !== 1) { drag = null; return; }
    e.preventDefault();
    start(e.touches[0].clientX, e.touches[0].clientY);
  }, { passive: false });
  canvas.addEventListener("touchmove", (e) => {
    if (!drag || e.touches.length !== 1) return;
    e.preventDefault();
    move(e.touches[0].clientX, e.touches[0].clientY);
  }, { passive: false });
  canvas.addEventListener("touchend", (e) => {
    if (!drag) return;
    const t = e.changedTouches[0];
    end(t.clientX, t.clientY);
  });
  window.addEventListener("resize", () => {
    camera.aspect = window.innerWidth / window.innerHeight;
    camera.updateProjectionMatrix();
    renderer.setSize(window.innerWidth, window.innerHeight);
    fitPointScale();
    viewChanged();
  });
}

if (typeof THREE === "undefined") {
  showNotice("The 3-D view needs Three.js r128, which could not be loaded " +
             "(offline, blocked, or not the expected file). The legend and stats still work.");
} else {
  try {
    buildScene();
    listen();
    requestRender();
  } catch (e) {
    showNotice("The 3-D view could not start: " + (e && e.message ? e.message : String(e)));
  }
}
</script>
</body>
</html>
)page";

// Tests one piece against a bound of 16000 bytes, a little under the 16 KiB mentioned beside
// kTemplate, so a piece that passes keeps some margin. The function is constexpr so the
// static_assert below can call it at compile time. The size is that of the string_view, which
// leaves out the terminating null of the raw literal.
constexpr bool fits_every_compiler(std::string_view piece) { return piece.size() < 16000; }
// Fails the build, with the message below, as soon as any piece grows past the bound. Each piece
// is named here by hand, so a new piece added to kTemplate must also be added to this list, or it
// will go unchecked. When a piece fails, it should be cut between two lines. render_html scans
// each piece on its own, so a placeholder split across two pieces would be copied literally and
// never replaced.
static_assert(fits_every_compiler(kHead) && fits_every_compiler(kBodyAndData) && fits_every_compiler(kColoursAndPanels) &&
                  fits_every_compiler(kScene) && fits_every_compiler(kPicking) && fits_every_compiler(kInteraction),
              "split the page template further: a piece is near the string-literal limit");

}  // namespace

// Three.js r128 (MIT), pinned by address and digest.
const std::string_view kLibraryDigest = "CI3ELBVUz9XQO+97x6nwMDPosPR5XvsxW2ua7N1Xeygeh1IxtgqtCkGfQY9WWdHu";
// The element that loads Three.js from the pinned remote copy. The integrity attribute carries the
// "sha384-" prefix followed by the same base64 digest as kLibraryDigest, so the two must always
// change together. If the fetched file does not match, the browser does not run it. THREE then
// stays undefined, and the script's final branch shows the notice in place of the 3-D view.
// crossorigin="anonymous" makes the cross-origin fetch use CORS, which the browser's integrity
// check requires. referrerpolicy="no-referrer" keeps the page's own address out of the request.
const std::string_view kLibraryCdnElement =
    "<script src=\"https://cdnjs.cloudflare.com/ajax/libs/three.js/r128/three.min.js\"\n"
    "  integrity=\"sha384-CI3ELBVUz9XQO+97x6nwMDPosPR5XvsxW2ua7N1Xeygeh1IxtgqtCkGfQY9WWdHu\"\n"
    "  crossorigin=\"anonymous\" referrerpolicy=\"no-referrer\"></script>";

// The order here is the order of the page, and render_html walks these pieces one by one. kHead
// holds the title placeholder. kBodyAndData holds the data placeholder and opens the single script
// element, which kInteraction closes. The later pieces all run in that one script. Their top-level
// let/const bindings (N, TABLE, CATI, COLORS, ...) are read at top level by the pieces after them,
// so moving a piece before the one that declares what it reads would throw at load. Function
// declarations are hoisted, though. That is why buildScene can call resetPoints, which is defined
// further down.
const std::array<std::string_view, kTemplatePieces> kTemplate = {kHead,  kBodyAndData, kColoursAndPanels,
                                                                 kScene, kPicking,     kInteraction};

}  // namespace korvalen::py::viz
