// The map under the tracks: Web Mercator, the base map decoded from the
// TopoJSON built into zelq (land, coastlines, borders), a graticule with
// labels, zoom and pan (wheel, buttons, drag, pinch), and the tracks drawn
// on a canvas of their own so that a refresh does not redraw the land.
// Nothing here comes from the network but zelq's own files.
'use strict';

const WORLD = 256;            // the world's width in CSS pixels at zoom 0
const MAX_LAT = 85.05112878;  // where Web Mercator squares the world
const MAX_ZOOM = 18;
const HIT_RADIUS = 9;         // CSS pixels around a marker that pick it
const MARKER_RADIUS = 4;

export function clampLat(lat) {
  return Math.max(-MAX_LAT, Math.min(MAX_LAT, lat));
}

// Longitude and latitude to the unit square: x east from -180, y south
// from the top.
export function project(lng, lat) {
  const s = Math.sin(clampLat(lat) * Math.PI / 180);
  return [(lng + 180) / 360, 0.5 - Math.log((1 + s) / (1 - s)) / (4 * Math.PI)];
}

export function unproject(x, y) {
  const lng = x * 360 - 180;
  const lat = Math.atan(Math.sinh(Math.PI * (1 - 2 * y))) * 180 / Math.PI;
  return [lng, lat];
}

// ---- The base map, from TopoJSON ----

// Each arc as its points: [x, y] in the unit square and [lng, lat].
function decodeArcs(topology) {
  const [sx, sy] = topology.transform.scale;
  const [tx, ty] = topology.transform.translate;
  return topology.arcs.map(arc => {
    let x = 0, y = 0;
    return arc.map(([dx, dy]) => {
      x += dx; y += dy;
      const lng = x * sx + tx, lat = y * sy + ty;
      return { p: project(lng, lat), lng: lng, lat: lat };
    });
  });
}

// An arc index of a ring: ~i stands for arc i walked backwards.
function arcPoints(arcs, index) {
  return index >= 0 ? arcs[index] : arcs[~index].slice().reverse();
}

function polygonsOf(geometry) {
  if (geometry.type === 'Polygon') return [geometry.arcs];
  if (geometry.type === 'MultiPolygon') return geometry.arcs;
  return [];
}

// Edges the data cuts along the antimeridian and the bottom of the world
// are not coastline.
function isCut(a, b) {
  return (Math.abs(a.lng) > 179.999 && Math.abs(b.lng) > 179.999) || (a.lat < -84.9 && b.lat < -84.9);
}

function addLine(path, points, skipCuts) {
  points.forEach((point, i) => {
    const [x, y] = point.p;
    if (i === 0 || (skipCuts && isCut(points[i - 1], point))) path.moveTo(x * WORLD, y * WORLD);
    else path.lineTo(x * WORLD, y * WORLD);
  });
}

// Land to fill, its coastline, and the borders: the arcs two countries share.
export function baseMapPaths(topology) {
  const arcs = decodeArcs(topology);
  const land = new Path2D(), coast = new Path2D(), borders = new Path2D();
  for (const geometry of topology.objects.land.geometries) {
    for (const polygon of polygonsOf(geometry)) {
      for (const ring of polygon) {
        const points = ring.flatMap((index, i) => arcPoints(arcs, index).slice(i ? 1 : 0));
        addLine(land, points, false);
        land.closePath();
        addLine(coast, points, true);
      }
    }
  }
  const users = new Map();
  topology.objects.countries.geometries.forEach((geometry, g) => {
    for (const polygon of polygonsOf(geometry)) {
      for (const ring of polygon) {
        for (const index of ring) {
          const arc = index >= 0 ? index : ~index;
          if (!users.has(arc)) users.set(arc, new Set());
          users.get(arc).add(g);
        }
      }
    }
  });
  for (const [arc, countries] of users) if (countries.size > 1) addLine(borders, arcs[arc], true);
  return { land: land, coast: coast, borders: borders };
}

// ---- Graticule ----

function niceStep(span) {
  const raw = span / 5;
  const power = Math.pow(10, Math.floor(Math.log10(raw)));
  for (const factor of [1, 2, 5, 10]) if (raw <= factor * power) return Math.min(factor * power, 30);
  return Math.min(10 * power, 30);
}

function decimalsFor(step) {
  return Math.max(0, Math.min(6, -Math.floor(Math.log10(step))));
}

// ---- The map ----

// `options.onHover(track | null, x, y)`, `options.onPick(track | null)`,
// `options.onView(view, byUser)`. Tracks are {lng, lat, trail: [[lng, lat]],
// cls, stale, selected}, drawn in the order given (the last on top).
export function createMap(container, options) {
  const base = container.querySelector('.map-base');
  const top = container.querySelector('.map-tracks');
  const style = getComputedStyle(container);
  const colour = name => style.getPropertyValue(name).trim() || '#888';
  const colours = {
    sea: colour('--map-sea'), land: colour('--map-land'), coast: colour('--map-coast'),
    border: colour('--map-border'), grid: colour('--map-grid'), label: colour('--map-label'),
    'dest-2': colour('--hostile'), 'dest-1': colour('--other'), 'dest-unknown': colour('--unknown'),
    history: colour('--map-history'), ring: colour('--fg'),
  };
  let paths = null;
  let view = { lng: 0, lat: 20, zoom: 1 };
  let width = 0, height = 0, ratio = 1;
  let tracks = [];
  let history = [];          // [[lng, lat]] of the history shown
  let drawn = [];            // {x, y, track} of the markers last drawn
  let baseQueued = false, topQueued = false;

  function worldSize() { return WORLD * Math.pow(2, view.zoom); }

  function minZoom() { return Math.max(0, Math.log2(Math.max(width, 1) / WORLD) - 0.5); }

  function clampView(v) {
    const zoom = Math.max(minZoom(), Math.min(MAX_ZOOM, v.zoom));
    let lng = ((v.lng + 180) % 360 + 360) % 360 - 180;
    return { lng: lng, lat: clampLat(v.lat), zoom: zoom };
  }

  // The screen position of the world's top left corner.
  function origin() {
    const [cx, cy] = project(view.lng, view.lat);
    const size = worldSize();
    return [width / 2 - cx * size, height / 2 - cy * size];
  }

  // A position on the screen, in the world's copy nearest `nearX` (the
  // centre by default), so tracks near the antimeridian stay in view.
  function toScreen(lng, lat, nearX) {
    const [ox, oy] = origin();
    const [px, py] = project(lng, lat);
    const size = worldSize();
    let x = ox + px * size;
    const near = nearX === undefined ? width / 2 : nearX;
    x += Math.round((near - x) / size) * size;
    return [x, oy + py * size];
  }

  function toLngLat(x, y) {
    const [ox, oy] = origin();
    const size = worldSize();
    const [lng, lat] = unproject((x - ox) / size, Math.max(0, Math.min(1, (y - oy) / size)));
    return [lng, lat];
  }

  function resize() {
    ratio = window.devicePixelRatio || 1;
    width = container.clientWidth;
    height = container.clientHeight;
    for (const canvas of [base, top]) {
      canvas.width = Math.round(width * ratio);
      canvas.height = Math.round(height * ratio);
    }
    view = clampView(view);
    redraw();
  }

  function drawGraticule(ctx) {
    const [west, north] = toLngLat(0, 0);
    const [east, south] = toLngLat(width, height);
    const spanLng = Math.min(360, width / worldSize() * 360);
    const spanLat = Math.max(north - south, 1e-6);
    const step = niceStep(Math.min(spanLng, spanLat));
    const decimals = decimalsFor(step);
    ctx.strokeStyle = colours.grid;
    ctx.fillStyle = colours.label;
    ctx.lineWidth = 1;
    ctx.font = '11px system-ui, sans-serif';
    ctx.beginPath();
    for (let lat = Math.ceil(south / step) * step; lat <= north; lat += step) {
      const y = toScreen(0, lat)[1];
      ctx.moveTo(0, y); ctx.lineTo(width, y);
      ctx.fillText(Math.abs(lat).toFixed(decimals) + '\u00b0' + (lat < 0 ? 'S' : 'N'), 4, y - 3);
    }
    const westEdge = view.lng - spanLng / 2;
    for (let lng = Math.ceil(westEdge / step) * step; lng <= westEdge + spanLng; lng += step) {
      const x = toScreen(lng, 0)[0];
      ctx.moveTo(x, 0); ctx.lineTo(x, height);
      const shown = ((lng + 180) % 360 + 360) % 360 - 180;
      ctx.fillText(Math.abs(shown).toFixed(decimals) + '\u00b0' + (shown < 0 ? 'W' : shown > 0 ? 'E' : ''),
        x + 3, height - 6);
    }
    ctx.stroke();
  }

  function drawBase() {
    baseQueued = false;
    const started = performance.now();
    const ctx = base.getContext('2d');
    ctx.setTransform(ratio, 0, 0, ratio, 0, 0);
    ctx.fillStyle = colours.sea;
    ctx.fillRect(0, 0, width, height);
    if (paths) {
      const size = worldSize(), k = size / WORLD;
      const [ox, oy] = origin();
      for (let copy = Math.floor(-ox / size); ox + copy * size < width; ++copy) {
        ctx.setTransform(ratio * k, 0, 0, ratio * k, ratio * (ox + copy * size), ratio * oy);
        ctx.fillStyle = colours.land;
        ctx.fill(paths.land, 'evenodd');
        ctx.lineJoin = 'round';
        ctx.strokeStyle = colours.border;
        ctx.lineWidth = 0.7 / k;
        ctx.stroke(paths.borders);
        ctx.strokeStyle = colours.coast;
        ctx.lineWidth = 1 / k;
        ctx.stroke(paths.coast);
      }
      ctx.setTransform(ratio, 0, 0, ratio, 0, 0);
    }
    drawGraticule(ctx);
    container.dataset.baseMs = (performance.now() - started).toFixed(2);
  }

  function strokeTrails(ctx, list, cls) {
    ctx.beginPath();
    for (const t of list) {
      if (!t.trail || t.trail.length < 2) continue;
      const [lastX] = toScreen(t.lng, t.lat);
      t.trail.forEach(([lng, lat], i) => {
        const [x, y] = toScreen(lng, lat, lastX);
        if (i) ctx.lineTo(x, y); else ctx.moveTo(x, y);
      });
    }
    ctx.strokeStyle = colours[cls];
    ctx.stroke();
  }

  function drawTracks() {
    topQueued = false;
    const started = performance.now();
    const ctx = top.getContext('2d');
    ctx.setTransform(ratio, 0, 0, ratio, 0, 0);
    ctx.clearRect(0, 0, width, height);
    drawn = [];
    // Grouped by colour and staleness: one path each, so ten thousand
    // tracks cost a handful of strokes and fills.
    const groups = new Map();
    for (const t of tracks) {
      const key = t.cls + (t.stale ? ' stale' : '');
      if (!groups.has(key)) groups.set(key, []);
      groups.get(key).push(t);
    }
    ctx.lineWidth = 1.5;
    ctx.lineJoin = 'round';
    for (const [key, list] of groups) {
      const cls = list[0].cls;
      ctx.globalAlpha = key.endsWith('stale') ? 0.22 : 0.55;
      strokeTrails(ctx, list, cls);
      ctx.globalAlpha = key.endsWith('stale') ? 0.35 : 1;
      ctx.beginPath();
      for (const t of list) {
        const [x, y] = toScreen(t.lng, t.lat);
        if (x < -10 || y < -10 || x > width + 10 || y > height + 10) continue;
        ctx.moveTo(x + MARKER_RADIUS, y);
        ctx.arc(x, y, MARKER_RADIUS, 0, 2 * Math.PI);
        drawn.push({ x: x, y: y, track: t });
      }
      ctx.fillStyle = colours[cls];
      ctx.fill();
    }
    ctx.globalAlpha = 1;
    if (history.length) {
      ctx.beginPath();
      const [lastX] = toScreen(history[history.length - 1][0], history[history.length - 1][1]);
      history.forEach(([lng, lat], i) => {
        const [x, y] = toScreen(lng, lat, lastX);
        if (i) ctx.lineTo(x, y); else ctx.moveTo(x, y);
      });
      ctx.strokeStyle = colours.history;
      ctx.lineWidth = 2.5;
      ctx.stroke();
    }
    for (const t of tracks) {
      if (!t.selected) continue;
      const [x, y] = toScreen(t.lng, t.lat);
      ctx.beginPath();
      ctx.arc(x, y, 8, 0, 2 * Math.PI);
      ctx.strokeStyle = colours.ring;
      ctx.lineWidth = 2;
      ctx.stroke();
    }
    container.dataset.drawMs = (performance.now() - started).toFixed(2);
    container.dataset.tracksDrawn = String(drawn.length);
  }

  function redraw() {
    container.dataset.view = [view.lng.toFixed(6), view.lat.toFixed(6), view.zoom.toFixed(4)].join(',');
    if (!baseQueued) { baseQueued = true; requestAnimationFrame(drawBase); }
    if (!topQueued) { topQueued = true; requestAnimationFrame(drawTracks); }
  }

  function setView(next, byUser) {
    view = clampView(next);
    redraw();
    if (options.onView) options.onView(Object.assign({}, view), byUser);
  }

  // Zooms by `delta` steps keeping the point under (x, y) where it is.
  function zoomAt(x, y, delta) {
    const [lng, lat] = toLngLat(x, y);
    const zoom = Math.max(minZoom(), Math.min(MAX_ZOOM, view.zoom + delta));
    const size = WORLD * Math.pow(2, zoom);
    const [px, py] = project(lng, lat);
    const [clng, clat] = unproject(px - (x - width / 2) / size, Math.max(0, Math.min(1, py - (y - height / 2) / size)));
    setView({ lng: clng, lat: clat, zoom: zoom }, true);
  }

  function panBy(dx, dy, from) {
    const size = worldSize();
    const [cx, cy] = project(from.lng, from.lat);
    const [lng, lat] = unproject(cx - dx / size, Math.max(0, Math.min(1, cy - dy / size)));
    setView({ lng: lng, lat: lat, zoom: from.zoom }, true);
  }

  function pick(x, y) {
    let best = null, bestDistance = HIT_RADIUS * HIT_RADIUS;
    for (const m of drawn) {
      const d = (m.x - x) * (m.x - x) + (m.y - y) * (m.y - y);
      if (d <= bestDistance) { best = m.track; bestDistance = d; }
    }
    return best;
  }

  // ---- Pointers: drag to pan, two to pinch, a tap to pick ----
  const pointers = new Map();
  let gesture = null;

  function local(event) {
    const box = top.getBoundingClientRect();
    return [event.clientX - box.left, event.clientY - box.top];
  }

  function startGesture() {
    const points = Array.from(pointers.values());
    if (points.length === 1) {
      gesture = { kind: 'drag', start: points[0], view: Object.assign({}, view), moved: false };
    } else if (points.length === 2) {
      const [a, b] = points;
      gesture = { kind: 'pinch', distance: Math.hypot(a[0] - b[0], a[1] - b[1]) || 1, zoom: view.zoom, moved: true };
    }
  }

  top.addEventListener('pointerdown', event => {
    top.setPointerCapture(event.pointerId);
    pointers.set(event.pointerId, local(event));
    startGesture();
  });
  top.addEventListener('pointermove', event => {
    const point = local(event);
    if (!pointers.has(event.pointerId)) {
      const track = pick(point[0], point[1]);
      top.style.cursor = track ? 'pointer' : 'grab';
      if (options.onHover) options.onHover(track, point[0], point[1]);
      return;
    }
    pointers.set(event.pointerId, point);
    if (!gesture) return;
    if (gesture.kind === 'drag') {
      const dx = point[0] - gesture.start[0], dy = point[1] - gesture.start[1];
      if (!gesture.moved && Math.hypot(dx, dy) < 4) return;
      gesture.moved = true;
      top.style.cursor = 'grabbing';
      if (options.onHover) options.onHover(null, 0, 0);
      panBy(dx, dy, gesture.view);
    } else if (pointers.size === 2) {
      const [a, b] = Array.from(pointers.values());
      const distance = Math.hypot(a[0] - b[0], a[1] - b[1]) || 1;
      const target = gesture.zoom + Math.log2(distance / gesture.distance);
      zoomAt((a[0] + b[0]) / 2, (a[1] + b[1]) / 2, target - view.zoom);
    }
  });
  const release = event => {
    if (!pointers.has(event.pointerId)) return;
    const point = pointers.get(event.pointerId);
    pointers.delete(event.pointerId);
    const tapped = gesture && gesture.kind === 'drag' && !gesture.moved && event.type === 'pointerup';
    gesture = null;
    top.style.cursor = 'grab';
    if (tapped && options.onPick) options.onPick(pick(point[0], point[1]));
    if (pointers.size) startGesture();
  };
  top.addEventListener('pointerup', release);
  top.addEventListener('pointercancel', release);
  top.addEventListener('pointerleave', () => { if (!pointers.size && options.onHover) options.onHover(null, 0, 0); });
  top.addEventListener('wheel', event => {
    event.preventDefault();
    const [x, y] = local(event);
    const lines = event.deltaMode === 1 ? 16 : event.deltaMode === 2 ? 400 : 1;
    zoomAt(x, y, Math.max(-1, Math.min(1, -event.deltaY * lines / 250)));
  }, { passive: false });
  top.addEventListener('dblclick', event => {
    const [x, y] = local(event);
    zoomAt(x, y, event.shiftKey ? -1 : 1);
  });

  if (window.ResizeObserver) new ResizeObserver(resize).observe(container);
  else window.addEventListener('resize', resize);
  resize();

  return {
    setBaseMap(topology) { paths = baseMapPaths(topology); redraw(); },
    setTracks(list) { tracks = list; if (!topQueued) { topQueued = true; requestAnimationFrame(drawTracks); } },
    setHistory(points) { history = points; redraw(); },
    view() { return Object.assign({}, view); },
    setView(next) { setView(next, false); },
    zoomBy(delta) { zoomAt(width / 2, height / 2, delta); },
    // The view that holds every position given, padded; one position gets
    // a close view of its own.
    fit(positions) {
      if (!positions.length) return;
      let x0 = Infinity, y0 = Infinity, x1 = -Infinity, y1 = -Infinity;
      for (const [lng, lat] of positions) {
        const [x, y] = project(lng, lat);
        x0 = Math.min(x0, x); x1 = Math.max(x1, x); y0 = Math.min(y0, y); y1 = Math.max(y1, y);
      }
      const pad = 0.15;
      const spanX = Math.max(x1 - x0, 1e-7) * (1 + 2 * pad), spanY = Math.max(y1 - y0, 1e-7) * (1 + 2 * pad);
      const zoom = Math.min(12, Math.log2(Math.min(width / (spanX * WORLD), height / (spanY * WORLD))));
      const [lng, lat] = unproject((x0 + x1) / 2, (y0 + y1) / 2);
      setView({ lng: lng, lat: lat, zoom: zoom }, false);
    },
  };
}
