// Drives a headless Chromium over its DevTools protocol on a pipe
// (--remote-debugging-pipe: JSON messages ending in NUL on descriptors 3
// and 4), so a test can load a page, move the mouse, turn the wheel, read
// the DOM and the canvas, and take a screenshot. No network port, no
// packages: the browser is Debian's, found on PATH or in $CHROMIUM.
import { spawn } from 'node:child_process';
import { accessSync, constants, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

export function findChromium() {
  if (process.env.CHROMIUM) return process.env.CHROMIUM;
  for (const dir of (process.env.PATH || '').split(':')) {
    for (const name of ['chromium', 'chromium-browser']) {
      try {
        accessSync(join(dir, name), constants.X_OK);
        return join(dir, name);
      } catch { /* not here */ }
    }
  }
  return null;
}

export async function launch(chromium, { width = 1280, height = 900 } = {}) {
  const profile = mkdtempSync(join(tmpdir(), 'zelq-chromium-'));
  const args = ['--headless', '--disable-gpu', '--no-first-run', '--disable-background-networking',
    '--disable-component-update', '--disable-sync', '--hide-scrollbars', '--remote-debugging-pipe',
    '--user-data-dir=' + profile, '--window-size=' + width + ',' + height, 'about:blank'];
  if (process.getuid && process.getuid() === 0) args.push('--no-sandbox');
  const child = spawn(chromium, args, { stdio: ['ignore', 'ignore', 'pipe', 'pipe', 'pipe'] });
  let stderr = '';
  child.stderr.on('data', chunk => { stderr = (stderr + chunk).slice(-4000); });
  const toBrowser = child.stdio[3], fromBrowser = child.stdio[4];
  let nextId = 1, buffer = Buffer.alloc(0);
  const waiting = new Map(), listeners = [];
  fromBrowser.on('data', chunk => {
    buffer = Buffer.concat([buffer, chunk]);
    for (let end; (end = buffer.indexOf(0)) >= 0;) {
      const message = JSON.parse(buffer.subarray(0, end).toString('utf8'));
      buffer = buffer.subarray(end + 1);
      if (message.id && waiting.has(message.id)) {
        const { resolve, reject, method } = waiting.get(message.id);
        waiting.delete(message.id);
        if (message.error) reject(new Error(method + ': ' + message.error.message));
        else resolve(message.result);
      } else {
        for (const listener of listeners) listener(message);
      }
    }
  });
  const exited = new Promise(resolve => child.on('exit', resolve));
  function send(method, params = {}, sessionId) {
    const id = nextId++;
    const message = { id: id, method: method, params: params };
    if (sessionId) message.sessionId = sessionId;
    toBrowser.write(JSON.stringify(message) + '\0');
    return new Promise((resolve, reject) => {
      waiting.set(id, { resolve: resolve, reject: reject, method: method });
      exited.then(() => reject(new Error(method + ': the browser ended\n' + stderr)));
    });
  }

  async function newPage() {
    const { targetId } = await send('Target.createTarget', { url: 'about:blank' });
    const { sessionId } = await send('Target.attachToTarget', { targetId: targetId, flatten: true });
    const call = (method, params) => send(method, params, sessionId);
    const console = [];
    listeners.push(message => {
      if (message.sessionId !== sessionId) return;
      if (message.method === 'Runtime.exceptionThrown') console.push('exception: ' + message.params.exceptionDetails.text +
        ' ' + JSON.stringify(message.params.exceptionDetails.exception && message.params.exceptionDetails.exception.description));
      if (message.method === 'Runtime.consoleAPICalled')
        console.push(message.params.type + ': ' + message.params.args.map(a => a.value).join(' '));
      if (message.method === 'Log.entryAdded') console.push('log: ' + message.params.entry.text);
    });
    await call('Page.enable');
    await call('Runtime.enable');
    await call('Log.enable');
    await call('Emulation.setDeviceMetricsOverride', { width: width, height: height, deviceScaleFactor: 1, mobile: false });
    const page = {
      console: console,
      call: call,
      async goto(url) {
        await call('Page.navigate', { url: url });
      },
      async evaluate(expression) {
        const result = await call('Runtime.evaluate', { expression: expression, returnByValue: true, awaitPromise: true });
        if (result.exceptionDetails) throw new Error('evaluate: ' + expression + ': ' + result.exceptionDetails.text +
          ' ' + (result.exceptionDetails.exception ? result.exceptionDetails.exception.description : ''));
        return result.result.value;
      },
      // Waits until `expression` is truthy; its last value, or throws.
      async waitFor(expression, what, timeoutMs = 15000) {
        const until = Date.now() + timeoutMs;
        for (;;) {
          const value = await page.evaluate(expression).catch(() => undefined);
          if (value) return value;
          if (Date.now() > until) throw new Error('timed out waiting for ' + what + '\n' + console.join('\n'));
          await new Promise(resolve => setTimeout(resolve, 100));
        }
      },
      async mouse(type, x, y, extra = {}) {
        await call('Input.dispatchMouseEvent', Object.assign({ type: type, x: x, y: y, button: 'none', pointerType: 'mouse' }, extra));
      },
      async click(x, y) {
        await page.mouse('mouseMoved', x, y);
        await page.mouse('mousePressed', x, y, { button: 'left', buttons: 1, clickCount: 1 });
        await page.mouse('mouseReleased', x, y, { button: 'left', buttons: 0, clickCount: 1 });
      },
      async drag(x0, y0, x1, y1, steps = 8) {
        await page.mouse('mouseMoved', x0, y0);
        await page.mouse('mousePressed', x0, y0, { button: 'left', buttons: 1, clickCount: 1 });
        for (let i = 1; i <= steps; ++i)
          await page.mouse('mouseMoved', x0 + (x1 - x0) * i / steps, y0 + (y1 - y0) * i / steps, { button: 'left', buttons: 1 });
        await page.mouse('mouseReleased', x1, y1, { button: 'left', buttons: 0, clickCount: 1 });
      },
      async wheel(x, y, deltaY) {
        await page.mouse('mouseWheel', x, y, { deltaX: 0, deltaY: deltaY });
      },
      async screenshot(path) {
        const { data } = await call('Page.captureScreenshot', { format: 'png', captureBeyondViewport: false });
        writeFileSync(path, Buffer.from(data, 'base64'));
      },
    };
    return page;
  }

  async function close() {
    try {
      await Promise.race([send('Browser.close'), new Promise(resolve => setTimeout(resolve, 3000))]);
    } catch { /* it may end before it answers */ }
    if (child.exitCode === null) child.kill('SIGKILL');
    await exited;
    try {
      rmSync(profile, { recursive: true, force: true, maxRetries: 5, retryDelay: 200 });
    } catch { /* a browser process still writing: the folder is in the temporary folder */ }
  }

  return { newPage: newPage, close: close };
}
