// The visualisation page template. Two placeholders: the data block (the right-hand
// side of `const D`) and the title (inside the title element). Non-ASCII text in the
// script is written as \u escapes so the source stays ASCII.
//
// The page never writes a label or category as HTML: every such text goes through
// textContent. Three.js r128 comes from one pinned address with its sha384 digest;
// without it (offline, blocked, digest mismatch) the page says so instead of
// showing an empty canvas. Top-level `let` / `const` bindings (D, camera, cloud,
// ...) are global lexical bindings, visible to a debugger or test driver.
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
#tooltip { position: fixed; z-index: 20; display: none; pointer-events: none; max-width: 360px; padding: 6px 9px;
  border-radius: 6px; background: rgba(16,16,32,0.95); border: 1px solid rgba(255,255,255,0.15);
  font-size: 12px; line-height: 1.4; word-break: break-word; }
#notice { top: 50%; left: 50%; transform: translate(-50%, -50%); max-width: 460px; z-index: 30; font-size: 14px;
  text-align: center; border-color: rgba(255,138,101,0.6); }
</style>
</head>
)page";

// ---- piece 2: markup, data, palette, legend and stats -------------------------------------
constexpr std::string_view kBodyAndPanels = R"page(<body>
<div id="legend" class="panel"><h2>Categories</h2><div id="legend-rows"></div></div>
<div id="info" class="panel"></div>
<div id="stats" class="panel"><h2>Stats</h2><div id="stats-rows"></div></div>
<div id="search" class="panel"><input id="search-input" type="text" placeholder="Search labels..." autocomplete="off" spellcheck="false"></div>
<div id="tooltip"></div>
<div id="notice" class="panel" style="display: none"></div>
<script src="https://cdnjs.cloudflare.com/ajax/libs/three.js/r128/three.min.js"
  integrity="sha384-CI3ELBVUz9XQO+97x6nwMDPosPR5XvsxW2ua7N1Xeygeh1IxtgqtCkGfQY9WWdHu"
  crossorigin="anonymous" referrerpolicy="no-referrer"></script>
<script>
"use strict";
const D = /*__KORVALEN_DATA__*/;

const PALETTE = ["#4fc3f7", "#ff8a65", "#81c784", "#ba68c8", "#fff176", "#f06292", "#4dd0e1", "#a1887f",
                 "#90a4ae", "#aed581", "#7986cb", "#ffb74d", "#e57373", "#64b5f6", "#dce775", "#9575cd"];
const POINTS = (D && Array.isArray(D.points)) ? D.points : [];
const N = POINTS.length;
const EVR = (D && typeof D.evr === "number") ? D.evr : NaN;

// Coordinates as numbers (null, written for a non-finite value, reads as NaN).
function num(v) { return typeof v === "number" ? v : NaN; }
function fmt(v, digits) { return Number.isFinite(v) ? v.toFixed(digits) : "NaN"; }
const PX = new Float64Array(N), PY = new Float64Array(N), PZ = new Float64Array(N);
const PR = new Float64Array(N), PTHETA = new Float64Array(N), PPHI = new Float64Array(N);
const CAT = new Array(N), LABEL = new Array(N), LABEL_LOWER = new Array(N);
const DRAWABLE = new Uint8Array(N);
for (let i = 0; i < N; i++) {
  const p = POINTS[i] || {};
  PX[i] = num(p.x); PY[i] = num(p.y); PZ[i] = num(p.z);
  PR[i] = num(p.r); PTHETA[i] = num(p.theta); PPHI[i] = num(p.phi);
  CAT[i] = String(p.cat === undefined || p.cat === null ? "" : p.cat);
  LABEL[i] = String(p.label === undefined || p.label === null ? "" : p.label);
  LABEL_LOWER[i] = LABEL[i].toLowerCase();
  DRAWABLE[i] = Number.isFinite(PX[i]) && Number.isFinite(PY[i]) && Number.isFinite(PZ[i]) ? 1 : 0;
}
function labelOf(i) { return LABEL[i] !== "" ? LABEL[i] : "Point " + i; }

// Categories in UTF-16 code-unit order, colours from the palette in that order.
const CATEGORIES = Array.from(new Set(CAT)).sort();
const COLOR = new Map(), COUNT = new Map(), VISIBLE = new Map();
CATEGORIES.forEach((c, k) => { COLOR.set(c, PALETTE[k % PALETTE.length]); COUNT.set(c, 0); VISIBLE.set(c, true); });
for (let i = 0; i < N; i++) COUNT.set(CAT[i], COUNT.get(CAT[i]) + 1);
function shown(i) { return DRAWABLE[i] === 1 && VISIBLE.get(CAT[i]) === true; }

function el(tag, className, text) {
  const e = document.createElement(tag);
  if (className) e.className = className;
  if (text !== undefined) e.textContent = text;
  return e;
}

const legendRows = document.getElementById("legend-rows");
const LEGEND_ROW = new Map();
for (const c of CATEGORIES) {
  const row = el("div", "legend-row");
  const dot = el("span", "dot");
  dot.style.background = COLOR.get(c);
  row.append(dot, el("span", "legend-name", c), el("span", "legend-count", COUNT.get(c).toLocaleString()));
  row.title = c;
  row.addEventListener("click", () => toggleCategory(c));
  legendRows.appendChild(row);
  LEGEND_ROW.set(c, row);
}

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
  ["PCA variance", fmt(EVR * 100, 1) + "%"],
  ["r range", range(PR)],
  ["\u03b8 range", range(PTHETA)],
  ["\u03c6 range", range(PPHI)],
]) {
  const row = el("div", "stat-row");
  row.append(el("span", "stat-name", name), el("span", "stat-value", value));
  statsRows.appendChild(row);
}
)page";

// ---- piece 3: scene, camera orbit, hover ---------------------------------------------------
constexpr std::string_view kScene = R"page(
const tooltip = document.getElementById("tooltip");
const info = document.getElementById("info");
const notice = document.getElementById("notice");
const searchInput = document.getElementById("search-input");
function showNotice(text) { notice.textContent = text; notice.style.display = "block"; }

const SIZE_NORMAL = 4.0, SIZE_FOCUS = 6.0, SIZE_DIM = 2.0, DIM = 0.3;
const orbit = { theta: 0, phi: Math.PI / 2, radius: 2.2 };
let renderer = null, scene = null, camera = null, cloud = null, links = null, raycaster = null;
let colors = null, sizes = null, baseColors = null;
let selected = -1;

// A point of size s is a disc s / 100 scene units wide: a normal point (4.0) has the
// radius of the hover threshold, 0.02. uScale turns scene units at unit depth into
// drawing-buffer pixels, so the discs keep that size at any window size and pixel ratio.
const VERTEX_SHADER = [
  "uniform float uScale;",
  "attribute float size;",
  "attribute vec3 customColor;",
  "varying vec3 vColor;",
  "void main() {",
  "  vColor = customColor;",
  "  vec4 mv = modelViewMatrix * vec4(position, 1.0);",
  "  gl_PointSize = 0.01 * size * uScale / -mv.z;",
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

function placeCamera() {
  const s = Math.sin(orbit.phi);
  camera.position.set(orbit.radius * s * Math.sin(orbit.theta), orbit.radius * Math.cos(orbit.phi),
                      orbit.radius * s * Math.cos(orbit.theta));
  camera.lookAt(0, 0, 0);
}

function rotate(dx, dy) {
  orbit.theta -= 0.005 * dx;
  orbit.phi = Math.min(Math.PI - 0.01, Math.max(0.01, orbit.phi - 0.005 * dy));
  placeCamera();
}

function fitPointScale() {
  const height = renderer.getDrawingBufferSize(new THREE.Vector2()).y;
  cloud.material.uniforms.uScale.value = height / (2 * Math.tan(THREE.MathUtils.degToRad(camera.fov / 2)));
}

function buildScene() {
  renderer = new THREE.WebGLRenderer({ antialias: true });
  renderer.setPixelRatio(Math.min(window.devicePixelRatio || 1, 2));
  renderer.setSize(window.innerWidth, window.innerHeight);
  document.body.prepend(renderer.domElement);

  scene = new THREE.Scene();
  scene.background = new THREE.Color(0x1a1a2e);
  camera = new THREE.PerspectiveCamera(55, window.innerWidth / window.innerHeight, 0.01, 100);
  placeCamera();
  scene.add(new THREE.AmbientLight(0x404060, 2));
  const sun = new THREE.DirectionalLight(0xffffff, 0.6);
  sun.position.set(3, 5, 4);
  scene.add(sun);
  scene.add(new THREE.Mesh(new THREE.IcosahedronGeometry(0.5, 3),
    new THREE.MeshBasicMaterial({ color: 0x334466, wireframe: true, transparent: true, opacity: 0.06, depthWrite: false })));

  const positions = new Float32Array(3 * N);
  colors = new Float32Array(3 * N);
  baseColors = new Float32Array(3 * N);
  sizes = new Float32Array(N);
  const colorOf = new Map();
  for (const c of CATEGORIES) colorOf.set(c, new THREE.Color(COLOR.get(c)));
  for (let i = 0; i < N; i++) {
    // A point without finite coordinates sits at the origin and is never drawn.
    if (DRAWABLE[i]) { positions[3 * i] = PX[i]; positions[3 * i + 1] = PY[i]; positions[3 * i + 2] = PZ[i]; }
    const col = colorOf.get(CAT[i]);
    baseColors[3 * i] = col.r; baseColors[3 * i + 1] = col.g; baseColors[3 * i + 2] = col.b;
  }
  const geometry = new THREE.BufferGeometry();
  geometry.setAttribute("position", new THREE.BufferAttribute(positions, 3));
  geometry.setAttribute("customColor", new THREE.BufferAttribute(colors, 3));
  geometry.setAttribute("size", new THREE.BufferAttribute(sizes, 1));
  const material = new THREE.ShaderMaterial({
    uniforms: { uOpacity: { value: 1.0 }, uScale: { value: 1.0 } },
    vertexShader: VERTEX_SHADER,
    fragmentShader: FRAGMENT_SHADER,
    transparent: true,
    depthWrite: false,
  });
  cloud = new THREE.Points(geometry, material);
  scene.add(cloud);
  fitPointScale();
  raycaster = new THREE.Raycaster();
  raycaster.params.Points.threshold = 0.02;
  resetPoints();
}

// The nearest ray hit among the points of visible categories, or -1.
function pick(clientX, clientY) {
  const rect = renderer.domElement.getBoundingClientRect();
  const ndc = new THREE.Vector2(((clientX - rect.left) / rect.width) * 2 - 1,
                                -((clientY - rect.top) / rect.height) * 2 + 1);
  raycaster.setFromCamera(ndc, camera);
  for (const hit of raycaster.intersectObject(cloud)) if (shown(hit.index)) return hit.index;
  return -1;
}

function hideTooltip() { tooltip.style.display = "none"; }

function hover(clientX, clientY) {
  const i = pick(clientX, clientY);
  renderer.domElement.style.cursor = i < 0 ? "grab" : "pointer";
  if (i < 0) { hideTooltip(); return; }
  const head = el("strong", "", labelOf(i));
  tooltip.replaceChildren(head, el("div", "", "Category: " + CAT[i]),
    el("div", "", "\u03b8=" + fmt(PTHETA[i], 3) + " \u03c6=" + fmt(PPHI[i], 3) + " r=" + fmt(PR[i], 3)));
  tooltip.style.left = (clientX + 12) + "px";
  tooltip.style.top = (clientY + 12) + "px";
  tooltip.style.display = "block";
}
)page";

// ---- piece 4: selection, legend toggling, search, input events, start ----------------------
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
}
function resetPoints() {
  if (!cloud) return;
  for (let i = 0; i < N; i++) setPoint(i, shown(i) ? SIZE_NORMAL : 0.0, 1.0);
  commit(1.0);
}
function clearSelection() {
  selected = -1;
  if (links) { scene.remove(links); links.geometry.dispose(); links.material.dispose(); links = null; }
  info.style.display = "none";
  info.replaceChildren();
}
function deselect() { clearSelection(); resetPoints(); }

function distance(i, j) {
  const dx = PX[i] - PX[j], dy = PY[i] - PY[j], dz = PZ[i] - PZ[j];
  return Math.sqrt(dx * dx + dy * dy + dz * dz);
}

// The 5 nearest other visible points, nearest first (ties in index order).
function neighbours(i) {
  const best = [];
  for (let j = 0; j < N; j++) {
    if (j === i || !shown(j)) continue;
    const d = distance(i, j);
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
  const lineGeometry = new THREE.BufferGeometry();
  lineGeometry.setAttribute("position", new THREE.BufferAttribute(new Float32Array(ends), 3));
  links = new THREE.LineSegments(lineGeometry,
    new THREE.LineBasicMaterial({ color: 0xffffff, transparent: true, opacity: 0.3 }));
  scene.add(links);

  const color = COLOR.get(CAT[i]);
  const tag = el("span", "tag", CAT[i]);
  tag.style.color = color;
  tag.style.background = color + "33";
  const title = el("div", "", labelOf(i));
  title.id = "info-label";
  const heading = el("h2", "", "Nearest neighbors");
  heading.style.marginTop = "4px";
  info.replaceChildren(title, tag, el("div", "coords", coordText(i, 4)), heading);
  for (const [d, j] of near) {
    const row = el("div", "neighbor");
    row.append(el("span", "neighbor-label", labelOf(j)), el("span", "neighbor-dist", d.toFixed(4)));
    row.addEventListener("click", () => select(j));
    info.appendChild(row);
  }
  info.style.display = "block";
}

function toggleCategory(c) {
  VISIBLE.set(c, !VISIBLE.get(c));
  LEGEND_ROW.get(c).classList.toggle("off", !VISIBLE.get(c));
  hideTooltip();
  deselect();
}

function search(query) {
  if (!cloud) return;
  if (query === "") { deselect(); return; }
  clearSelection();
  const q = query.toLowerCase();
  for (let i = 0; i < N; i++) {
    if (!shown(i)) setPoint(i, 0.0, 1.0);
    else if (LABEL_LOWER[i].includes(q)) setPoint(i, SIZE_FOCUS, 1.0);
    else setPoint(i, SIZE_DIM, DIM);
  }
  commit(0.5);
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
    orbit.radius = Math.min(10, Math.max(0.5, orbit.radius + 0.002 * e.deltaY));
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
  });
}

function frame() {
  renderer.render(scene, camera);
  requestAnimationFrame(frame);
}

if (typeof THREE === "undefined") {
  showNotice("The 3-D view needs Three.js r128, which could not be loaded " +
             "(offline, blocked, or not the expected file). The legend and stats still work.");
} else {
  try {
    buildScene();
    listen();
    requestAnimationFrame(frame);
  } catch (e) {
    showNotice("The 3-D view could not start: " + (e && e.message ? e.message : String(e)));
  }
}
</script>
</body>
</html>
)page";

constexpr bool fits_every_compiler(std::string_view piece) { return piece.size() < 16000; }
static_assert(fits_every_compiler(kHead) && fits_every_compiler(kBodyAndPanels) && fits_every_compiler(kScene) &&
                  fits_every_compiler(kInteraction),
              "split the page template further: a piece is near the string-literal limit");

}  // namespace

const std::array<std::string_view, kTemplatePieces> kTemplate = {kHead, kBodyAndPanels, kScene, kInteraction};

}  // namespace korvalen::py::viz
