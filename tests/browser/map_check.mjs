// The status page's map in a real browser: land where land is, each track
// where its last report put it, the wheel, the buttons and a drag moving
// the view, the view kept over a reload, a click opening a track's details
// and its history, and hostile uids staying text. Positions are worked out
// here with Web Mercator's own formula, not the page's.
//   node map_check.mjs URL TRACKS.json ARTIFACT_DIR
// TRACKS.json: [{"uid", "lat", "lng", "destination", "entries"}], each
// track's last position and its number of stored entries. Prints one line
// per check; exit status 1 when any failed.
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { findChromium, launch } from './cdp.mjs';

const [url, tracksFile, artifacts] = process.argv.slice(2);
const expected = JSON.parse(readFileSync(tracksFile, 'utf8'));
let failures = 0;

function check(ok, what, detail) {
  console.log((ok ? 'ok: ' : 'FAIL: ') + what + (ok || detail === undefined ? '' : ' (' + detail + ')'));
  if (!ok) failures += 1;
  return ok;
}

function mercator(lng, lat) {
  const s = Math.sin(Math.max(-85.05112878, Math.min(85.05112878, lat)) * Math.PI / 180);
  return [(lng + 180) / 360, 0.5 - Math.log((1 + s) / (1 - s)) / (4 * Math.PI)];
}

const chromium = findChromium();
if (!chromium) {
  console.log('skip: no chromium on PATH (or in $CHROMIUM)');
  process.exit(0);
}
const browser = await launch(chromium, { width: 1280, height: 1000 });
const page = await browser.newPage();

// The map's state: its view, size and place on the page.
async function mapState() {
  return page.evaluate(`(() => {
    const map = document.getElementById('map');
    const box = map.querySelector('.map-tracks').getBoundingClientRect();
    const [lng, lat, zoom] = map.dataset.view.split(',').map(Number);
    return { lng, lat, zoom, left: box.left, top: box.top, width: map.clientWidth, height: map.clientHeight,
      drawn: Number(map.dataset.tracksDrawn) };
  })()`);
}

// Where (lng, lat) is inside the map, in CSS pixels, for a view.
function onMap(state, lng, lat) {
  const size = 256 * Math.pow(2, state.zoom);
  const [cx, cy] = mercator(state.lng, state.lat);
  const [x, y] = mercator(lng, lat);
  return [state.width / 2 + (x - cx) * size, state.height / 2 + (y - cy) * size];
}

// The colour of one canvas pixel at a CSS position inside the map.
async function pixel(canvas, x, y) {
  return page.evaluate(`(() => {
    const canvas = document.querySelector('#map .${canvas}');
    const ratio = canvas.width / canvas.clientWidth;
    return Array.from(canvas.getContext('2d').getImageData(Math.round(${x} * ratio), Math.round(${y} * ratio), 1, 1).data);
  })()`);
}

async function cssColour(name) {
  return page.evaluate(`(() => {
    const probe = document.createElement('canvas').getContext('2d');
    probe.fillStyle = getComputedStyle(document.getElementById('map')).getPropertyValue('${name}').trim();
    probe.fillRect(0, 0, 1, 1);
    return Array.from(probe.getImageData(0, 0, 1, 1).data);
  })()`);
}

function near(a, b, tolerance = 3) {
  return a.length === b.length && a.every((v, i) => Math.abs(v - b[i]) <= tolerance);
}

async function settled(what) {
  // Two frames after the last change: both canvases drawn.
  await page.evaluate('new Promise(r => requestAnimationFrame(() => requestAnimationFrame(r)))');
  return mapState().catch(error => { check(false, what, error.message); return null; });
}

async function openPage(address, what) {
  await page.goto(address);
  await page.waitFor(`document.body.dataset.refreshes >= 1 && document.getElementById('map').dataset.baseMap === 'loaded'
    && Number(document.getElementById('map').dataset.tracksDrawn) >= ${expected.length}`, what);
  return settled(what);
}

try {
  await openPage(url, 'the page with its tracks');
  const hostileColour = await cssColour('--hostile');
  // ---- Fitted to the tracks: each one where it was last reported ----
  let state = await mapState();
  check(state.drawn === expected.length, 'every track is drawn', state.drawn + ' drawn');
  check(!/#map=/.test(await page.evaluate('location.hash')), 'the default view is fitted, not saved');
  const hostile = expected.find(t => t.destination === 2);
  for (const t of expected) {
    const [x, y] = onMap(state, t.lng, t.lat);
    const inside = x > 0 && y > 0 && x < state.width && y < state.height;
    check(inside, `${JSON.stringify(t.uid)} is inside the fitted view`, `${x.toFixed(1)},${y.toFixed(1)}`);
    const colour = await pixel('map-tracks', x, y);
    check(colour[3] === 255, `a marker is drawn at ${JSON.stringify(t.uid)}'s position`, JSON.stringify(colour));
  }
  const [hx, hy] = onMap(state, hostile.lng, hostile.lat);
  check(near(await pixel('map-tracks', hx, hy), hostileColour), 'the hostile track\'s marker is the hostile colour');

  // ---- The whole world from a saved view: land and sea ----
  state = await openPage(url.replace(/#.*$/, '') + '#map=2.00/10.00000/20.00000', 'the world view');
  check(Math.abs(state.zoom - 2) < 1e-6 && Math.abs(state.lat - 10) < 1e-4 && Math.abs(state.lng - 20) < 1e-4,
    'a view in the address is the view shown', JSON.stringify(state));
  const land = await cssColour('--map-land'), sea = await cssColour('--map-sea');
  check(!near(land, sea), 'land and sea differ');
  for (const [name, lng, lat, want] of [['Australia', 133.7, -24.3, land], ['Brazil', -52.7, -9.3, land],
    ['Siberia', 97.3, 63.7, land], ['the Atlantic', -37.3, 7.7, sea], ['the Pacific', -151.7, -7.3, sea],
    ['the Indian Ocean', 77.3, -27.7, sea]]) {
    const [x, y] = onMap(state, lng, lat);
    const colour = await pixel('map-base', x, y);
    check(near(colour, want), `${name} is ${want === land ? 'land' : 'sea'}`, JSON.stringify(colour));
  }

  // ---- Zoom and pan move the view, and the tracks with it ----
  state = await openPage(url, 'the fitted view again');
  const centre = [state.left + state.width / 2, state.top + state.height / 2];
  await page.wheel(centre[0], centre[1], -250);
  let zoomed = await settled('after the wheel');
  check(Math.abs(zoomed.zoom - (state.zoom + 1)) < 0.01, 'the wheel zooms in one step', `${state.zoom} -> ${zoomed.zoom}`);
  const [ox, oy] = onMap(zoomed, state.lng, state.lat);
  check(Math.abs(ox - zoomed.width / 2) < 1 && Math.abs(oy - zoomed.height / 2) < 1,
    'zooming at the centre keeps the centre', `${ox.toFixed(2)},${oy.toFixed(2)}`);
  let [zx, zy] = onMap(zoomed, hostile.lng, hostile.lat);
  check(near(await pixel('map-tracks', zx, zy), hostileColour), 'after zooming the hostile track is where it should be');
  await page.evaluate("document.getElementById('zoom-out').click()");
  const unzoomed = await settled('after zoom out');
  check(Math.abs(unzoomed.zoom - state.zoom) < 0.01, 'the minus button zooms out one step', `${unzoomed.zoom}`);

  await page.drag(centre[0], centre[1], centre[0] + 120, centre[1] + 60);
  const panned = await settled('after the drag');
  const [bx, by] = onMap(unzoomed, hostile.lng, hostile.lat);
  const [px, py] = onMap(panned, hostile.lng, hostile.lat);
  check(Math.abs(px - bx - 120) < 1 && Math.abs(py - by - 60) < 1, 'a drag moves the map with the pointer',
    `${(px - bx).toFixed(2)},${(py - by).toFixed(2)}`);
  check(near(await pixel('map-tracks', px, py), hostileColour), 'after the drag the hostile track is where it should be');

  // ---- The view survives a reload ----
  await page.waitFor("/^#map=/.test(location.hash)", 'the view in the address');
  const hash = await page.evaluate('location.hash');
  await page.call('Page.reload', {});
  await page.waitFor('document.body.dataset.refreshes >= 1', 'the reloaded page');
  const reloaded = await settled('after the reload');
  check(Math.abs(reloaded.zoom - panned.zoom) < 0.01 && Math.abs(reloaded.lat - panned.lat) < 1e-4 &&
    Math.abs(reloaded.lng - panned.lng) < 1e-4, 'the view survives a reload', `${hash} ${JSON.stringify(reloaded)}`);

  // ---- A click opens the details, the details the history ----
  const [cx, cy] = onMap(reloaded, hostile.lng, hostile.lat);
  await page.click(reloaded.left + cx, reloaded.top + cy);
  await page.waitFor("!document.getElementById('track-details').hidden", 'the details of the clicked track');
  check(await page.evaluate("document.getElementById('detail-title').textContent") === hostile.uid,
    'a click on a track shows its details');
  const button = await page.evaluate(`(() => { const b = document.getElementById('history-open').getBoundingClientRect();
    return [b.left + b.width / 2, b.top + b.height / 2]; })()`);
  await page.click(button[0], button[1]);
  await page.waitFor("!document.getElementById('history').hidden", 'the history');
  const rows = await page.evaluate("Number(document.getElementById('history').dataset.rows)");
  check(rows === hostile.entries, 'the history lists the track\'s entries', `${rows} rows`);
  const times = await page.evaluate("Array.from(document.querySelectorAll('#history-body tr td:first-child')).map(td => td.textContent)");
  check(times.every((t, i) => i === 0 || times[i - 1] >= t), 'the history runs newest first', JSON.stringify(times));
  await page.screenshot(join(artifacts, 'status-page-map.png'));

  // ---- Hostile uids are text in the details, the tooltip and the tables ----
  for (const t of expected.filter(t => /[<>"]/.test(t.uid))) {
    const state2 = await mapState();
    const [ux, uy] = onMap(state2, t.lng, t.lat);
    await page.mouse('mouseMoved', state2.left + ux, state2.top + uy);
    const tip = await page.waitFor("!document.getElementById('map-tip').hidden && document.querySelector('#map-tip strong').textContent",
      'the tooltip').catch(() => '');
    check(tip === t.uid, `the tooltip shows ${JSON.stringify(t.uid)} as text`, JSON.stringify(tip));
    await page.click(state2.left + ux, state2.top + uy);
    const title = await page.evaluate("document.getElementById('detail-title').textContent");
    check(title === t.uid, `the details show ${JSON.stringify(t.uid)} as text`, JSON.stringify(title));
  }
  const elements = await page.evaluate("[document.querySelectorAll('script').length, document.querySelectorAll('img').length]");
  check(elements[0] === 1 && elements[1] === 0, 'no markup from a uid became an element', JSON.stringify(elements));
  check(!page.console.some(line => /exception|error/i.test(line)), 'the page logged no error', page.console.join(' | '));
} catch (error) {
  check(false, 'the checks ran to the end', error.stack);
} finally {
  await browser.close();
}
process.exit(failures ? 1 : 0);
