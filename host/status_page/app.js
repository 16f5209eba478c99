// The status page: sensors, the map of tracks, a track's details and
// history, and the newest events. Every text shown came from a remote
// sender, so it goes into the page as text only (textContent), never as
// markup.
import { createMap } from '/map.js';

const REFRESH_MS = 3000;
const MAX_ROWS = 100;
const CATCH_UP_LIMIT = 1000;
const FEATURE_PAGE = 10000;   // tracks per GeoJSON request
const MAX_PAGES = 10;         // pages of changed tracks read in one refresh
const TRAIL_POINTS = 20;      // positions kept per track for its trail
const HISTORY_PAGE = 100;

let lastId = 0;
let events = [];              // newest first, at most MAX_ROWS
let refreshes = 0;
const tracks = new Map();     // correlation -> track
let nextSince = null;         // follows /api/tracks.geojson once it has started
let nowUs = 0, staleAfterUs = 300e6;
let followFit = true;         // the view is fitted to the tracks until the user moves it
let selected = null;          // correlation
let historyState = null;      // {correlation, nextBefore, points}

function element(tag, className, text) {
  const node = document.createElement(tag);
  if (className) node.className = className;
  if (text !== undefined) node.textContent = String(text);
  return node;
}

function clear(node) {
  while (node.firstChild) node.removeChild(node.firstChild);
}

async function getJson(url) {
  const response = await fetch(url, { cache: 'no-store', credentials: 'omit' });
  if (!response.ok) throw new Error(url + ': HTTP ' + response.status);
  return response.json();
}

function formatTime(us) {
  const date = new Date(Number(us) / 1000);
  if (!isFinite(date.getTime())) return String(us);
  return date.toISOString().replace('T', ' ').replace('Z', '');
}

function formatAge(seconds) {
  if (typeof seconds !== 'number') return 'never';
  if (seconds < 60) return seconds.toFixed(1) + ' s';
  if (seconds < 3600) return (seconds / 60).toFixed(1) + ' min';
  return (seconds / 3600).toFixed(1) + ' h';
}

function formatCoordinate(value) {
  return typeof value === 'number' ? value.toFixed(6) : '\u2014';
}

function destinationClass(code) {
  return code === 2 ? 'dest-2' : code === 1 ? 'dest-1' : 'dest-unknown';
}

function destinationName(code) {
  return code === 2 ? 'hostile' : code === 1 ? 'other' : 'unknown';
}

function emptyRow(body, columns, text) {
  const row = element('tr');
  const cell = element('td', 'empty', text);
  cell.colSpan = columns;
  row.appendChild(cell);
  body.appendChild(row);
}

function badge(code) {
  return element('span', 'badge ' + destinationClass(code), destinationName(code));
}

// ---- Sensors ----

// The module counters that have a column, over every sensor, in the order
// first seen; each sensor's list says what they are.
function counterColumns(sensors) {
  const columns = [];
  const seen = new Set();
  for (const s of sensors) {
    for (const c of (Array.isArray(s.counters) ? s.counters : [])) {
      const key = c.name + '\u0000' + (c.label_value || '');
      if (typeof c.column !== 'string' || seen.has(key)) continue;
      seen.add(key);
      columns.push({ key: key, title: c.column, help: c.help });
    }
  }
  return columns;
}

function counterValue(sensor, key) {
  for (const c of (Array.isArray(sensor.counters) ? sensor.counters : [])) {
    if (c.name + '\u0000' + (c.label_value || '') === key) return c.value;
  }
  return '-';
}

// The counter headings go before "Groups", in place of the last ones.
function renderCounterHeadings(columns) {
  const groups = document.getElementById('sensors-groups-head');
  const row = groups.parentNode;
  for (const old of Array.from(row.querySelectorAll('th.counter'))) row.removeChild(old);
  for (const column of columns) {
    const heading = element('th', 'num counter', column.title);
    heading.title = String(column.help || '');
    row.insertBefore(heading, groups);
  }
}

function renderSensors(sensors) {
  const body = document.getElementById('sensors-body');
  const columns = counterColumns(sensors);
  renderCounterHeadings(columns);
  clear(body);
  if (!sensors.length) return emptyRow(body, 10 + columns.length, 'No sensors configured');
  for (const s of sensors) {
    const row = element('tr');
    row.appendChild(element('td', '', s.name));
    row.appendChild(element('td', '', s.interface));
    row.appendChild(element('td', '', s.port));
    row.appendChild(element('td', 'state-' + String(s.state).replace(/[^a-z]/g, ''), s.state));
    row.appendChild(element('td', '', formatAge(s.heartbeat_age_s)));
    row.appendChild(element('td', 'num', s.restarts));
    row.appendChild(element('td', 'num', s.documents_parsed));
    row.appendChild(element('td', 'num', s.texts_refused));
    for (const column of columns) row.appendChild(element('td', 'num', counterValue(s, column.key)));
    row.appendChild(element('td', '', (s.multicast_groups || []).join(', ') || '-'));
    row.appendChild(element('td', 'num', s.entries_pushed));
    body.appendChild(row);
  }
}

// The module counters without a column, a row per sensor and name: a
// labelled one (say connections_refused by reason) lists its values.
function renderSensorCounters(sensors) {
  const body = document.getElementById('sensor-counters-body');
  clear(body);
  for (const s of sensors) {
    const families = new Map();
    for (const c of (Array.isArray(s.counters) ? s.counters : [])) {
      if (typeof c.column === 'string') continue;
      if (!families.has(c.name)) families.set(c.name, { help: c.help, values: [] });
      const value = typeof c.label_value === 'string' ? c.label_value + ' ' + c.value : String(c.value);
      families.get(c.name).values.push(value);
    }
    for (const [name, family] of families) {
      const row = element('tr');
      row.appendChild(element('td', '', s.name));
      const counter = element('td', '', name);
      counter.title = String(family.help || '');
      row.appendChild(counter);
      row.appendChild(element('td', 'values', family.values.join(', ')));
      body.appendChild(row);
    }
  }
  if (!body.firstChild) emptyRow(body, 3, 'No other counters');
}

// ---- Events ----

function eventCells(row, e, withTrack) {
  row.appendChild(element('td', '', formatTime(e.time_us)));
  row.appendChild(element('td', '', e.source));
  if (withTrack) {
    const track = element('td', 'track', e.track_id === null ? '\u2014' : e.track_id);
    track.title = e.track_id === null ? '' : String(e.track_id);
    row.appendChild(track);
  }
  const destination = element('td');
  destination.appendChild(badge(e.destination));
  row.appendChild(destination);
  row.appendChild(element('td', 'num', formatCoordinate(e.lat)));
  row.appendChild(element('td', 'num', formatCoordinate(e.lng)));
  const witnesses = Array.isArray(e.witnesses) ? e.witnesses.map(String).join(', ') : '';
  row.appendChild(element('td', '', witnesses));
}

function renderEvents() {
  const body = document.getElementById('events-body');
  clear(body);
  if (!events.length) return emptyRow(body, 7, 'No events stored yet');
  for (const e of events) {
    const row = element('tr');
    row.dataset.id = String(e.id);
    eventCells(row, e, true);
    body.appendChild(row);
  }
}

async function fetchNewEvents() {
  if (lastId === 0) return (await getJson('/api/events?latest=' + MAX_ROWS)).events;
  const fresh = (await getJson('/api/events?since=' + lastId + '&limit=' + CATCH_UP_LIMIT)).events.reverse();
  // Too far behind to catch up: start again from the newest.
  if (fresh.length >= CATCH_UP_LIMIT) return (await getJson('/api/events?latest=' + MAX_ROWS)).events;
  return fresh.concat(events);
}

// ---- Tracks ----

function isStale(track) {
  return nowUs - track.last_us > staleAfterUs;
}

// A feature of /api/tracks.geojson into the page's track, its trail grown
// when the track moved.
function takeFeature(feature) {
  const p = feature.properties || {};
  const coordinates = feature.geometry && feature.geometry.coordinates;
  if (!Array.isArray(coordinates) || typeof p.correlation !== 'string') return;
  const [lng, lat] = coordinates.map(Number);
  if (!isFinite(lng) || !isFinite(lat)) return;
  const old = tracks.get(p.correlation);
  const trail = old ? old.trail : [];
  const last = trail[trail.length - 1];
  if (!last || last[0] !== lng || last[1] !== lat) trail.push([lng, lat]);
  if (trail.length > TRAIL_POINTS) trail.splice(0, trail.length - TRAIL_POINTS);
  tracks.set(p.correlation, Object.assign(p, { lng: lng, lat: lat, trail: trail, cls: destinationClass(p.destination) }));
}

// The positions of the newest events seed the trails of the tracks they
// belong to (by track id and sensor), oldest first.
function seedTrails(grouped) {
  const byName = new Map();
  for (const t of tracks.values()) byName.set(t.track_id + '\u0000' + t.source, t);
  for (const g of grouped) {
    const t = byName.get(g.track_id + '\u0000' + g.source);
    if (!t || !Array.isArray(g.points)) continue;
    const points = g.points.map(p => [Number(p.lng), Number(p.lat)]).filter(([a, b]) => isFinite(a) && isFinite(b));
    if (points.length > 1) t.trail = points.slice(-TRAIL_POINTS);
  }
}

async function refreshTracks() {
  let changed = 0;
  if (nextSince === null) {
    const [collection, grouped] = await Promise.all([
      getJson('/api/tracks.geojson?limit=' + FEATURE_PAGE), getJson('/api/tracks')]);
    takeCollection(collection);
    seedTrails(grouped.tracks || []);
    return;
  }
  for (let page = 0; page < MAX_PAGES; ++page) {
    const collection = await getJson('/api/tracks.geojson?since=' + nextSince + '&limit=' + FEATURE_PAGE);
    changed += takeCollection(collection);
    if (!collection.more) break;
  }
  return changed;
}

function takeCollection(collection) {
  nowUs = Number(collection.now_us) || Date.now() * 1000;
  staleAfterUs = (Number(collection.stale_after_s) || 300) * 1e6;
  nextSince = Math.max(nextSince || 0, Number(collection.next_since) || 0);
  const features = Array.isArray(collection.features) ? collection.features : [];
  for (const feature of features) takeFeature(feature);
  return features.length;
}

function drawTracks() {
  const list = [];
  let stale = 0;
  for (const t of tracks.values()) {
    t.stale = isStale(t);
    t.selected = t.correlation === selected;
    if (t.stale) ++stale;
    list.push(t);
  }
  // Stale ones below, then the others, hostile ones on top.
  list.sort((a, b) => (b.stale - a.stale) || ((a.destination === 2) - (b.destination === 2)));
  map.setTracks(list);
  const info = document.getElementById('map-info');
  info.textContent = tracks.size + (tracks.size === 1 ? ' track' : ' tracks') + (stale ? ', ' + stale + ' stale' : '');
  if (followFit) map.fit(list.map(t => [t.lng, t.lat]));
}

// ---- Details and history ----

function detailRow(list, term, value) {
  list.appendChild(element('dt', '', term));
  const cell = element('dd');
  if (value instanceof Node) cell.appendChild(value); else cell.textContent = String(value);
  list.appendChild(cell);
  return cell;
}

function showDetails() {
  const section = document.getElementById('track-details');
  const t = selected && tracks.get(selected);
  if (!t) { section.hidden = true; return; }
  section.hidden = false;
  document.getElementById('detail-title').textContent = String(t.track_id === null ? '\u2014' : t.track_id);
  const list = document.getElementById('detail-list');
  clear(list);
  detailRow(list, 'Track id', t.track_id === null ? '\u2014' : t.track_id).className = 'track';
  detailRow(list, 'Sensor', t.source);
  detailRow(list, 'Destination', badge(t.destination));
  detailRow(list, 'First seen', t.first_us ? formatTime(t.first_us) : '\u2014');
  detailRow(list, 'Last seen', formatTime(t.last_us) + (t.stale ? ' (stale)' : ''));
  detailRow(list, 'Reports', t.reports);
  detailRow(list, 'Position', formatCoordinate(t.lat) + ', ' + formatCoordinate(t.lng));
  detailRow(list, 'Correlation', t.correlation).className = 'track';
  const link = document.getElementById('history-geojson');
  link.href = '/api/tracks/' + encodeURIComponent(t.correlation) + '/history.geojson';
}

function select(correlation) {
  selected = correlation;
  if (!historyState || historyState.correlation !== correlation) closeHistory();
  showDetails();
  drawTracks();
}

function closeHistory() {
  historyState = null;
  document.getElementById('history').hidden = true;
  map.setHistory([]);
}

async function loadHistory(more) {
  const correlation = more ? historyState.correlation : selected;
  if (!correlation) return;
  const before = more && historyState.nextBefore ? '&before=' + historyState.nextBefore : '';
  const page = await getJson('/api/tracks/' + encodeURIComponent(correlation) + '/history?limit=' + HISTORY_PAGE + before);
  if (!more) historyState = { correlation: correlation, nextBefore: null, points: [], rows: 0 };
  const body = document.getElementById('history-body');
  if (!more) clear(body);
  for (const e of page.events || []) {
    const row = element('tr');
    row.dataset.id = String(e.id);
    eventCells(row, e, false);
    body.appendChild(row);
    if (typeof e.lat === 'number' && typeof e.lng === 'number') historyState.points.unshift([e.lng, e.lat]);
    historyState.rows += 1;
  }
  if (!historyState.rows) emptyRow(body, 6, 'No entries');
  historyState.nextBefore = page.next_before;
  const t = page.track || {};
  document.getElementById('history-title').textContent = String(t.track_id === null ? '\u2014' : t.track_id);
  document.getElementById('history-count').textContent =
    historyState.rows + ' of ' + t.reports + (t.reports === 1 ? ' entry' : ' entries') + ', newest first';
  document.getElementById('history-older').hidden = !page.next_before;
  const section = document.getElementById('history');
  section.hidden = false;
  section.dataset.rows = String(historyState.rows);
  map.setHistory(historyState.points);
}

function showTip(track, x, y) {
  const tip = document.getElementById('map-tip');
  if (!track) { tip.hidden = true; return; }
  clear(tip);
  tip.appendChild(element('strong', '', track.track_id === null ? '\u2014' : track.track_id));
  tip.appendChild(element('div', '', destinationName(track.destination) + ' \u00b7 ' + track.source));
  tip.appendChild(element('div', '', 'last ' + formatTime(track.last_us) + (track.stale ? ' (stale)' : '')));
  tip.appendChild(element('div', '', track.reports + ' reports \u00b7 ' + formatCoordinate(track.lat) + ', ' +
    formatCoordinate(track.lng)));
  tip.hidden = false;
  tip.style.left = Math.round(x + 12) + 'px';
  tip.style.top = Math.round(y + 12) + 'px';
}

// ---- The view, kept in the address (#map=zoom/lat/lng) ----

function viewFromHash() {
  const match = /^#map=(-?[0-9.]+)\/(-?[0-9.]+)\/(-?[0-9.]+)$/.exec(location.hash);
  if (!match) return null;
  const [zoom, lat, lng] = match.slice(1).map(Number);
  return [zoom, lat, lng].every(isFinite) ? { zoom: zoom, lat: lat, lng: lng } : null;
}

let hashTimer = null;
function keepView(view, byUser) {
  if (!byUser) return;
  followFit = false;
  clearTimeout(hashTimer);
  hashTimer = setTimeout(() => {
    history.replaceState(null, '', '#map=' + view.zoom.toFixed(2) + '/' + view.lat.toFixed(5) + '/' + view.lng.toFixed(5));
  }, 150);
}

function fitToTracks() {
  followFit = true;
  clearTimeout(hashTimer);
  history.replaceState(null, '', location.pathname + location.search);
  drawTracks();
}

// ---- Start ----

const map = createMap(document.getElementById('map'), {
  onHover: showTip,
  onPick: track => select(track ? track.correlation : null),
  onView: keepView,
});
const saved = viewFromHash();
if (saved) { followFit = false; map.setView(saved); }
// A view typed into the address (or a link to one) is taken at once.
window.addEventListener('hashchange', () => {
  const view = viewFromHash();
  if (view) { followFit = false; map.setView(view); }
});

document.getElementById('zoom-in').addEventListener('click', () => map.zoomBy(1));
document.getElementById('zoom-out').addEventListener('click', () => map.zoomBy(-1));
document.getElementById('zoom-fit').addEventListener('click', fitToTracks);
document.getElementById('history-open').addEventListener('click', () => loadHistory(false).catch(showFailure));
document.getElementById('history-older').addEventListener('click', () => loadHistory(true).catch(showFailure));
document.getElementById('history-close').addEventListener('click', closeHistory);
document.getElementById('details-close').addEventListener('click', () => select(null));

function showStatus(text, failed) {
  const status = document.getElementById('refresh-status');
  status.textContent = text;
  status.className = failed ? 'status error' : 'status';
}

function showFailure(error) {
  showStatus('Failed: ' + error.message, true);
}

async function loadBaseMap() {
  try {
    map.setBaseMap(await getJson('/map/countries-110m.json'));
    document.getElementById('map').dataset.baseMap = 'loaded';
  } catch (error) {
    showFailure(error);
  }
}

async function refresh() {
  try {
    const [sensors, fresh] = await Promise.all([getJson('/api/sensors'), fetchNewEvents(), refreshTracks()])
      .then(([s, e]) => [s, e]);
    events = fresh.slice(0, MAX_ROWS);
    if (events.length) lastId = Math.max(lastId, events[0].id);
    renderSensors(sensors.sensors);
    renderSensorCounters(sensors.sensors);
    renderEvents();
    drawTracks();
    showDetails();
    refreshes += 1;
    document.body.dataset.refreshes = String(refreshes);
    showStatus('Updated ' + new Date().toLocaleTimeString(), false);
  } catch (error) {
    showStatus('Refresh failed: ' + error.message, true);
  } finally {
    setTimeout(refresh, REFRESH_MS);
  }
}

loadBaseMap();
refresh();
