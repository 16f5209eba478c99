'use strict';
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

  // The module counters that have a column, over every sensor, in the
  // order first seen; each sensor's list says what they are.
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
