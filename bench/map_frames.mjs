// Frame time of the status page's map in headless Chromium, for
// bench/map.sh: loads the page, waits until it drew `tracks` tracks, then
// zooms in and out with the wheel `frames` times and times each frame in
// the page: the work of the frame (drawing the base map's canvas and the
// tracks' canvas, as the map measures them), and its latency, from the
// wheel event to the second animation frame after it.
//   node map_frames.mjs URL TRACKS FRAMES
// Prints one line: "tracks T frames F work_ms median M p95 P base_ms ... tracks_ms ... latency_ms ...".
import { findChromium, launch } from '../tests/browser/cdp.mjs';

const [url, wanted, frames] = [process.argv[2], Number(process.argv[3]), Number(process.argv[4] || 40)];
const chromium = findChromium();
if (!chromium) {
  console.error('map_frames: no chromium on PATH (or in $CHROMIUM)');
  process.exit(1);
}
const browser = await launch(chromium, { width: 1280, height: 1000 });
try {
  const page = await browser.newPage();
  await page.goto(url);
  await page.waitFor(`document.getElementById('map').dataset.baseMap === 'loaded' &&
    Number(document.getElementById('map').dataset.tracksDrawn) >= ${wanted}`, wanted + ' tracks drawn', 60000);
  const times = await page.evaluate(`(async () => {
    const canvas = document.querySelector('#map .map-tracks');
    const map = document.getElementById('map');
    const box = canvas.getBoundingClientRect();
    const frame = () => new Promise(r => requestAnimationFrame(() => requestAnimationFrame(r)));
    await frame();
    const out = [];
    for (let i = 0; i < ${frames}; ++i) {
      const started = performance.now();
      canvas.dispatchEvent(new WheelEvent('wheel', { deltaY: i % 2 ? 125 : -125, clientX: box.left + box.width / 2,
        clientY: box.top + box.height / 2, bubbles: true, cancelable: true }));
      await frame();
      out.push([performance.now() - started, Number(map.dataset.baseMs), Number(map.dataset.drawMs)]);
    }
    return out;
  })()`);
  const stat = values => {
    const sorted = values.slice().sort((a, b) => a - b);
    const at = q => sorted[Math.min(sorted.length - 1, Math.floor(q * sorted.length))];
    return 'median ' + at(0.5).toFixed(1) + ' p95 ' + at(0.95).toFixed(1);
  };
  const drawn = await page.evaluate("Number(document.getElementById('map').dataset.tracksDrawn)");
  console.log(`tracks ${drawn} frames ${times.length} work_ms ${stat(times.map(t => t[1] + t[2]))}` +
    ` base_ms ${stat(times.map(t => t[1]))} tracks_ms ${stat(times.map(t => t[2]))} latency_ms ${stat(times.map(t => t[0]))}`);
} finally {
  await browser.close();
}
