// The status page: one HTML file, its stylesheet and its script. The script
// is a file of its own so the content security policy can refuse every
// inline script; it builds the DOM with textContent and createElementNS only,
// since every text it shows was chosen by a remote sender.
#include "status_page.h"

#include <array>

namespace zelq::host {
namespace {

constexpr std::string_view index_html = R"HTML(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>zelq status</title>
<link rel="icon" href="data:,">
<link rel="stylesheet" href="/app.css">
<script src="/app.js" defer></script>
</head>
<body>
<header>
  <h1>zelq</h1>
  <span id="refresh-status" class="status">Loading&hellip;</span>
</header>
<main>
  <section>
    <h2>Sensors</h2>
    <table id="sensors">
      <thead><tr>
        <th>Name</th><th>Interface</th><th>Port</th><th>State</th><th>Heartbeat</th>
        <th class="num">Restarts</th><th class="num">Parsed</th><th class="num">XML failures</th><th class="num">Pushed</th>
      </tr></thead>
      <tbody id="sensors-body"></tbody>
    </table>
  </section>
  <section>
    <h2>Recent positions</h2>
    <svg id="plot" viewBox="0 0 800 480" role="img" aria-label="Recent positions per track"></svg>
    <div class="legend">
      <span class="swatch dest-2"></span>hostile
      <span class="swatch dest-1"></span>other
      <span class="swatch dest-unknown"></span>unknown
    </div>
  </section>
  <section>
    <h2>Newest events</h2>
    <table id="events">
      <thead><tr>
        <th>Time (UTC)</th><th>Sensor</th><th>Track id</th><th>Destination</th>
        <th class="num">Lat</th><th class="num">Lng</th><th>Witnesses</th>
      </tr></thead>
      <tbody id="events-body"></tbody>
    </table>
  </section>
</main>
</body>
</html>
)HTML";

constexpr std::string_view app_css = R"CSS(:root {
  --bg: #f6f7f9; --fg: #1d2330; --muted: #667085; --line: #d9dee7; --panel: #ffffff;
  --hostile: #d92d20; --other: #1570ef; --unknown: #7a5af8;
}
* { box-sizing: border-box; }
body { margin: 0; background: var(--bg); color: var(--fg);
  font: 14px/1.4 system-ui, -apple-system, "Segoe UI", sans-serif; }
header { display: flex; align-items: baseline; gap: 1rem; padding: .75rem 1.25rem;
  background: var(--fg); color: #fff; }
header h1 { margin: 0; font-size: 1.25rem; letter-spacing: .04em; }
.status { color: #c8cfdb; font-size: .9rem; }
.status.error { color: #ffb4ab; }
main { padding: 1rem 1.25rem; display: grid; gap: 1rem; }
section { background: var(--panel); border: 1px solid var(--line); border-radius: 6px; padding: .75rem 1rem; overflow-x: auto; }
h2 { margin: 0 0 .5rem; font-size: 1rem; }
table { border-collapse: collapse; width: 100%; }
th, td { text-align: left; padding: .3rem .6rem; border-bottom: 1px solid var(--line); white-space: nowrap; }
th { color: var(--muted); font-weight: 600; font-size: .85rem; }
td.num, th.num { text-align: right; font-variant-numeric: tabular-nums; }
td.track { max-width: 22rem; overflow: hidden; text-overflow: ellipsis; font-family: ui-monospace, monospace; }
td.empty { color: var(--muted); font-style: italic; }
.state-running { color: #067647; font-weight: 600; }
.state-failed, .state-stopped { color: var(--hostile); font-weight: 600; }
.state-restarting, .state-starting { color: #b54708; font-weight: 600; }
.badge { display: inline-block; padding: 0 .45rem; border-radius: 9px; color: #fff; font-size: .8rem; }
.badge.dest-2 { background: var(--hostile); }
.badge.dest-1 { background: var(--other); }
.badge.dest-unknown { background: var(--unknown); }
#plot { width: 100%; max-width: 960px; height: auto; display: block; background: #fbfcfe; border: 1px solid var(--line); }
#plot .grid { stroke: var(--line); stroke-width: 1; }
#plot .grid-label { fill: var(--muted); font-size: 11px; }
#plot .placeholder { fill: var(--muted); font-size: 16px; }
#plot path.track { fill: none; stroke-width: 2; stroke-linejoin: round; stroke-linecap: round; }
#plot path.dest-2 { stroke: var(--hostile); }
#plot path.dest-1 { stroke: var(--other); }
#plot path.dest-unknown { stroke: var(--unknown); }
#plot circle.dest-2 { fill: var(--hostile); }
#plot circle.dest-1 { fill: var(--other); }
#plot circle.dest-unknown { fill: var(--unknown); }
.legend { margin-top: .4rem; color: var(--muted); font-size: .85rem; }
.swatch { display: inline-block; width: .8rem; height: .8rem; border-radius: 2px; margin: 0 .3rem 0 .9rem; vertical-align: -1px; }
.swatch:first-child { margin-left: 0; }
.swatch.dest-2 { background: var(--hostile); }
.swatch.dest-1 { background: var(--other); }
.swatch.dest-unknown { background: var(--unknown); }
)CSS";

constexpr std::string_view app_js = R"JS('use strict';
(function () {
  const REFRESH_MS = 3000;
  const MAX_ROWS = 100;
  const CATCH_UP_LIMIT = 1000;
  const SVG_NS = 'http://www.w3.org/2000/svg';
  const W = 800, H = 480, MARGIN = 44;

  let lastId = 0;
  let events = [];   // newest first, at most MAX_ROWS
  let refreshes = 0;

  function element(tag, className, text) {
    const node = document.createElement(tag);
    if (className) node.className = className;
    if (text !== undefined) node.textContent = String(text);
    return node;
  }

  function svgElement(tag, attributes) {
    const node = document.createElementNS(SVG_NS, tag);
    for (const [name, value] of Object.entries(attributes || {})) node.setAttribute(name, String(value));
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

  function renderSensors(sensors) {
    const body = document.getElementById('sensors-body');
    clear(body);
    if (!sensors.length) return emptyRow(body, 9, 'No sensors configured');
    for (const s of sensors) {
      const row = element('tr');
      row.appendChild(element('td', '', s.name));
      row.appendChild(element('td', '', s.interface));
      row.appendChild(element('td', '', s.port));
      row.appendChild(element('td', 'state-' + String(s.state).replace(/[^a-z]/g, ''), s.state));
      row.appendChild(element('td', '', formatAge(s.heartbeat_age_s)));
      row.appendChild(element('td', 'num', s.restarts));
      row.appendChild(element('td', 'num', s.documents_parsed));
      row.appendChild(element('td', 'num', s.xml_failures));
      row.appendChild(element('td', 'num', s.entries_pushed));
      body.appendChild(row);
    }
  }

  function renderEvents() {
    const body = document.getElementById('events-body');
    clear(body);
    if (!events.length) return emptyRow(body, 7, 'No events stored yet');
    for (const e of events) {
      const row = element('tr');
      row.dataset.id = String(e.id);
      row.appendChild(element('td', '', formatTime(e.time_us)));
      row.appendChild(element('td', '', e.source));
      const track = element('td', 'track', e.track_id === null ? '\u2014' : e.track_id);
      track.title = e.track_id === null ? '' : String(e.track_id);
      row.appendChild(track);
      const destination = element('td');
      destination.appendChild(element('span', 'badge ' + destinationClass(e.destination),
        destinationName(e.destination)));
      row.appendChild(destination);
      row.appendChild(element('td', 'num', formatCoordinate(e.lat)));
      row.appendChild(element('td', 'num', formatCoordinate(e.lng)));
      const witnesses = Array.isArray(e.witnesses) ? e.witnesses.map(String).join(', ') : '';
      row.appendChild(element('td', '', witnesses));
      body.appendChild(row);
    }
  }

  function niceStep(span) {
    const raw = span / 4;
    const power = Math.pow(10, Math.floor(Math.log10(raw)));
    for (const factor of [1, 2, 5, 10]) if (raw <= factor * power) return factor * power;
    return 10 * power;
  }

  function decimalsFor(step) {
    return Math.max(0, Math.min(6, -Math.floor(Math.log10(step))));
  }

  // An equirectangular view around the points: x scaled by cos(latitude)
  // so that shapes near the poles are not stretched.
  function makeProjection(tracks) {
    let minLat = Infinity, maxLat = -Infinity, minLng = Infinity, maxLng = -Infinity;
    for (const t of tracks) for (const p of t.points) {
      minLat = Math.min(minLat, p.lat); maxLat = Math.max(maxLat, p.lat);
      minLng = Math.min(minLng, p.lng); maxLng = Math.max(maxLng, p.lng);
    }
    const pad = (lo, hi, min) => {
      const span = Math.max(hi - lo, min);
      const mid = (lo + hi) / 2;
      return [mid - span * 0.55, mid + span * 0.55];
    };
    [minLat, maxLat] = pad(minLat, maxLat, 0.005);
    [minLng, maxLng] = pad(minLng, maxLng, 0.005);
    minLat = Math.max(minLat, -90); maxLat = Math.min(maxLat, 90);
    const squeeze = Math.max(Math.cos((minLat + maxLat) / 2 * Math.PI / 180), 0.05);
    const scale = Math.min((W - 2 * MARGIN) / ((maxLng - minLng) * squeeze), (H - 2 * MARGIN) / (maxLat - minLat));
    const cx = W / 2, cy = H / 2, midLat = (minLat + maxLat) / 2, midLng = (minLng + maxLng) / 2;
    // The visible extent, wider than the points along one axis.
    const halfLng = (W / 2 - MARGIN) / (scale * squeeze), halfLat = (H / 2 - MARGIN) / scale;
    return {
      x: lng => cx + (lng - midLng) * scale * squeeze,
      y: lat => cy - (lat - midLat) * scale,
      lat: [midLat - halfLat, midLat + halfLat],
      lng: [midLng - halfLng, midLng + halfLng],
    };
  }

  function drawGraticule(svg, view) {
    const step = niceStep(Math.min(view.lat[1] - view.lat[0], view.lng[1] - view.lng[0]));
    const decimals = decimalsFor(step);
    const top = view.y(view.lat[1]), bottom = view.y(view.lat[0]);
    const left = view.x(view.lng[0]), right = view.x(view.lng[1]);
    for (let lat = Math.ceil(view.lat[0] / step) * step; lat <= view.lat[1]; lat += step) {
      const y = view.y(lat);
      svg.appendChild(svgElement('line', { class: 'grid', x1: left, x2: right, y1: y, y2: y }));
      const label = svgElement('text', { class: 'grid-label', x: 4, y: y - 3 });
      label.textContent = Math.abs(lat).toFixed(decimals) + '\u00b0' + (lat < 0 ? 'S' : 'N');
      svg.appendChild(label);
    }
    for (let lng = Math.ceil(view.lng[0] / step) * step; lng <= view.lng[1]; lng += step) {
      const x = view.x(lng);
      svg.appendChild(svgElement('line', { class: 'grid', x1: x, x2: x, y1: top, y2: bottom }));
      const label = svgElement('text', { class: 'grid-label', x: x + 3, y: H - 6 });
      label.textContent = Math.abs(lng).toFixed(decimals) + '\u00b0' + (lng < 0 ? 'W' : 'E');
      svg.appendChild(label);
    }
  }

  function renderPlot(tracks) {
    const svg = document.getElementById('plot');
    clear(svg);
    tracks = tracks.filter(t => Array.isArray(t.points) && t.points.length);
    if (!tracks.length) {
      const text = svgElement('text', { class: 'placeholder', x: W / 2, y: H / 2, 'text-anchor': 'middle' });
      text.textContent = 'No positions yet';
      svg.appendChild(text);
      return;
    }
    const view = makeProjection(tracks);
    drawGraticule(svg, view);
    for (const t of tracks) {
      const cls = destinationClass(t.destination);
      const d = t.points.map((p, i) => (i ? 'L' : 'M') + view.x(p.lng).toFixed(1) + ' ' + view.y(p.lat).toFixed(1)).join(' ');
      const path = svgElement('path', { class: 'track ' + cls, d: d });
      path.dataset.track = String(t.track_id);
      const title = svgElement('title');
      title.textContent = String(t.track_id) + ' (' + destinationName(t.destination) + ', ' + t.points.length + ' points)';
      path.appendChild(title);
      svg.appendChild(path);
      const last = t.points[t.points.length - 1];
      svg.appendChild(svgElement('circle', { class: cls, cx: view.x(last.lng), cy: view.y(last.lat), r: 4 }));
    }
  }

  async function fetchNewEvents() {
    if (lastId === 0) return (await getJson('/api/events?latest=' + MAX_ROWS)).events;
    const fresh = (await getJson('/api/events?since=' + lastId + '&limit=' + CATCH_UP_LIMIT)).events.reverse();
    // Too far behind to catch up: start again from the newest.
    if (fresh.length >= CATCH_UP_LIMIT) return (await getJson('/api/events?latest=' + MAX_ROWS)).events;
    return fresh.concat(events);
  }

  function showStatus(text, failed) {
    const status = document.getElementById('refresh-status');
    status.textContent = text;
    status.className = failed ? 'status error' : 'status';
  }

  async function refresh() {
    try {
      const [sensors, tracks, fresh] = await Promise.all([
        getJson('/api/sensors'), getJson('/api/tracks'), fetchNewEvents()]);
      events = fresh.slice(0, MAX_ROWS);
      if (events.length) lastId = Math.max(lastId, events[0].id);
      renderSensors(sensors.sensors);
      renderEvents();
      renderPlot(tracks.tracks);
      refreshes += 1;
      document.body.dataset.refreshes = String(refreshes);
      showStatus('Updated ' + new Date().toLocaleTimeString(), false);
    } catch (error) {
      showStatus('Refresh failed: ' + error.message, true);
    } finally {
      setTimeout(refresh, REFRESH_MS);
    }
  }

  refresh();
})();
)JS";

const std::array<StaticAsset, 3> assets = {{
	{"/", "text/html; charset=utf-8", index_html},
	{"/app.css", "text/css; charset=utf-8", app_css},
	{"/app.js", "text/javascript; charset=utf-8", app_js},
}};

}  // namespace

const StaticAsset *find_static_asset(std::string_view path)
{
	for (const StaticAsset &asset : assets)
		if (asset.path == path)
			return &asset;
	return nullptr;
}

}  // namespace zelq::host
