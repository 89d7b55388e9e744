// The receiving page for people who use a keyboard or a screen reader, in headless Chromium
// against a real ombrel-service on loopback: every state of the page (opening, ready, receiving,
// received, a wrong key, a link gone while receiving), light and dark, passes axe-core with no
// violation of serious or critical impact; the page is worked with keys alone (Tab to
// "Download", Enter or Space to start), its focus ring stands out from the card by at least 3:1,
// the focus follows the page when the button goes, progress, result and errors are read out
// through live regions, and the text is set in the window's face, loaded from the service under
// the page's own content policy.
//
//   node web/tests/page_access.test.mjs PATH/ombrel-service PATH/ombrel-send
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, execFile } from 'node:child_process';
import { randomBytes } from 'node:crypto';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import readline from 'node:readline';
import { createRequire } from 'node:module';
import { promisify } from 'node:util';
import { launchChromium, stopChild } from './harness.mjs';

const [serviceBin, sendBin] = process.argv.slice(2);
const AXE = fs.readFileSync(createRequire(import.meta.url).resolve('axe-core/axe.min.js'), 'utf8');
const MiB = 1024 * 1024;

let work, service, browser, link;

before(async () => {
  assert.ok(serviceBin && sendBin, 'usage: page_access.test.mjs OMBREL_SERVICE OMBREL_SEND');
  work = fs.mkdtempSync(path.join(os.tmpdir(), 'ombrel-page-access-'));
  service = spawn(serviceBin, ['--port', '0', '--no-panel', '--data-dir', path.join(work, 'data'),
    '--creates-per-minute', '0', '--creates-per-minute-per-address', '0'],
  { stdio: ['ignore', 'pipe', 'inherit'] });
  const first = await new Promise((resolve, reject) => {
    readline.createInterface({ input: service.stdout }).once('line', resolve);
    service.once('exit', (code) => reject(new Error(`ombrel-service exited with ${code}`)));
  });
  assert.match(first, /listening on http:\/\/127\.0\.0\.1:\d+$/);
  const api = first.split('listening on ')[1];
  // Four parts, so that holding back the last two leaves the download half done.
  const file = path.join(work, 'Holiday photos (June).zip');
  fs.writeFileSync(file, randomBytes(3 * 8 * MiB + 12345));
  link = (await promisify(execFile)(sendBin, ['--api', api, file])).stdout.trim();
  browser = await launchChromium();
});

after(async () => {
  await browser?.close();
  await stopChild(service);
  if (work) fs.rmSync(work, { recursive: true, force: true });
});

// A fresh page in `scheme` that records its errors (a font or script the content policy refused
// shows up here).
async function openPage(scheme) {
  const context = await browser.newContext({ colorScheme: scheme, acceptDownloads: true,
    viewport: { width: 900, height: 620 } });
  const page = await context.newPage();
  const problems = [];
  page.on('console', (m) => m.type() === 'error' && problems.push(m.text()));
  page.on('pageerror', (e) => problems.push(e.message));
  return { context, page, problems };
}

// axe-core over the whole page as it is now; fails on any violation of serious or critical impact.
async function assertAxe(page, what) {
  if (!(await page.evaluate(() => typeof window.axe === 'object'))) await page.evaluate(AXE);
  const violations = await page.evaluate(async () => {
    const results = await window.axe.run(document, { resultTypes: ['violations'] });
    return results.violations.map((v) => ({
      id: v.id, impact: v.impact, help: v.help, targets: v.nodes.map((n) => n.target.join(' ')),
    }));
  });
  const grave = violations.filter((v) => v.impact === 'serious' || v.impact === 'critical');
  assert.deepEqual(grave, [], `${what}: ${JSON.stringify(grave, null, 1)}`);
}

// The colour a computed CSS colour shows over `under` (both [r, g, b] 0-255, alpha blended).
function parseColour(text, under = [255, 255, 255]) {
  let rgb;
  let alpha = 1;
  let m = /^rgba?\(([\d.]+),\s*([\d.]+),\s*([\d.]+)(?:,\s*([\d.]+))?\)$/.exec(text);
  if (m) {
    rgb = [+m[1], +m[2], +m[3]];
    if (m[4] !== undefined) alpha = +m[4];
  } else if ((m = /^color\(srgb ([\d.e-]+) ([\d.e-]+) ([\d.e-]+)(?: \/ ([\d.]+))?\)$/.exec(text))) {
    rgb = [+m[1] * 255, +m[2] * 255, +m[3] * 255];
    if (m[4] !== undefined) alpha = +m[4];
  } else {
    throw new Error(`unread colour ${text}`);
  }
  return rgb.map((c, i) => c * alpha + under[i] * (1 - alpha));
}

function contrast(a, b) {
  const lum = (rgb) => {
    const [r, g, bl] = rgb.map((c) => {
      const s = c / 255;
      return s <= 0.03928 ? s / 12.92 : ((s + 0.055) / 1.055) ** 2.4;
    });
    return 0.2126 * r + 0.7152 * g + 0.0722 * bl;
  };
  const [hi, lo] = [lum(a), lum(b)].sort((x, y) => y - x);
  return (hi + 0.05) / (lo + 0.05);
}

const focusedId = (page) => page.evaluate(() => document.activeElement?.id || document.activeElement?.tagName);

for (const scheme of ['light', 'dark']) {
  test(`${scheme}: every state by keyboard, read out, and without serious axe findings`, { timeout: 120000 }, async () => {
    const { context, page, problems } = await openPage(scheme);
    try {
      // Opening: the description has not come yet.
      let answer;
      await page.route(/\/v1\/transfers\/[^/]+$/, (route) => {
        answer = () => route.continue();
      });
      const held = [];
      await page.route(/\/parts\/[^/]+\/[34]$/, (route) => held.push(route));
      await page.goto(link);
      await page.waitForFunction(() => document.readyState === 'complete');
      for (let i = 0; i < 100 && !answer; i++) await new Promise((r) => setTimeout(r, 50));
      assert.equal(await page.getAttribute('body', 'data-state'), 'loading');
      assert.equal(await page.getByRole('status').first().textContent(), 'Opening the link…');
      await assertAxe(page, 'opening');
      answer();

      // Ready: the first Tab reaches "Download", marked by a ring that stands out from the card.
      await page.waitForSelector('body[data-state=ready]');
      await assertAxe(page, 'ready');
      await page.keyboard.press('Tab');
      assert.equal(await focusedId(page), 'download');
      const button = page.getByRole('button', { name: 'Download' });
      assert.ok(await button.evaluate((b) => b.matches(':focus-visible')));
      const ring = await button.evaluate((b) => {
        const s = getComputedStyle(b);
        return { style: s.outlineStyle, width: parseFloat(s.outlineWidth), colour: s.outlineColor,
          card: getComputedStyle(document.querySelector('main')).backgroundColor };
      });
      assert.notEqual(ring.style, 'none');
      assert.ok(ring.width >= 2, `ring ${ring.width}px`);
      const card = parseColour(ring.card);
      const ratio = contrast(parseColour(ring.colour, card), card);
      assert.ok(ratio >= 3, `the focus ring has ${ratio.toFixed(2)}:1 against the card`);

      // Receiving, started by a key: the focus goes to the status line as the button goes, the
      // bar has a name, and a quarter is read out.
      const download = page.waitForEvent('download');
      await page.keyboard.press(scheme === 'light' ? 'Enter' : 'Space');
      await page.waitForSelector('body[data-state=downloading]');
      assert.equal(await focusedId(page), 'status');
      assert.equal(await page.locator('#status').textContent(), 'Receiving…');
      assert.equal(await page.getByRole('progressbar', { name: 'Received' }).count(), 1);
      // With the last two parts held back, the count shown catches up with the first two (their
      // last bytes came in less than the display's quarter second after the one before), and the
      // half is read out.
      await page.waitForFunction(() => document.getElementById('progress-text').textContent.startsWith('16.0 MB of 24.0 MB'),
        null, { timeout: 10000 });
      assert.equal(await page.locator('#progress-say').textContent(), '50% received');
      assert.equal(await page.locator('#progress-say').getAttribute('role'), 'status');
      await assertAxe(page, 'receiving');
      for (let i = 0; i < 100 && held.length < 2; i++) await new Promise((r) => setTimeout(r, 50));
      assert.equal(held.length, 2);
      for (const route of held) await route.continue();

      // Received: the status line, where the focus is, says so.
      await page.waitForSelector('body[data-state=done]', { timeout: 60000 });
      await (await download).delete();
      assert.equal(await focusedId(page), 'status');
      assert.match(await page.locator('#status').textContent(),
        /^Received Holiday photos \(June\)\.zip: all 4 parts opened/);
      assert.equal(await page.locator('#progress-text').textContent(), '24.0 MB saved to your downloads');
      await assertAxe(page, 'received');

      // A wrong key: an alert, with nothing left to press.
      await page.unrouteAll();
      await page.goto('about:blank');
      await page.goto(`${link.split('#')[0]}#k=${'A'.repeat(43)}`);
      await page.waitForSelector('body[data-state=error]');
      assert.equal(await page.getByRole('alert').textContent(), 'The key in this link does not open this file.');
      await assertAxe(page, 'wrong key');
      assert.deepEqual(problems, []);
    } finally {
      await context.close();
    }
  });
}

test('an error while receiving takes the focus to its sentence', { timeout: 60000 }, async () => {
  const { context, page } = await openPage('light');
  try {
    await page.route(/\/parts\/[^/]+\/1$/, (route) => route.fulfill({ status: 404, body: '' }));
    await page.goto(link);
    await page.waitForSelector('body[data-state=ready]');
    await page.keyboard.press('Tab');
    await page.keyboard.press('Enter');
    await page.waitForSelector('body[data-state=error]', { timeout: 30000 });
    assert.equal(await focusedId(page), 'error');
    assert.equal(await page.getByRole('alert').textContent(),
      'This link does not exist, was revoked or has expired.');
    await assertAxe(page, 'gone while receiving');
  } finally {
    await context.close();
  }
});

test('the text is set in the window\'s face, served with the page under its own policy', { timeout: 60000 }, async () => {
  const { context, page, problems } = await openPage('light');
  try {
    const fonts = [];
    page.on('response', (r) => r.url().includes('/receive/fonts/') && fonts.push(r));
    await page.goto(link);
    await page.waitForSelector('body[data-state=ready]');
    await page.evaluate(() => document.fonts.ready);
    // The faces Chromium drew each element with, as its renderer reports them.
    const cdp = await context.newCDPSession(page);
    await cdp.send('DOM.enable');
    await cdp.send('CSS.enable');
    const { root } = await cdp.send('DOM.getDocument');
    for (const selector of ['h1', '#status', '#name', '#download']) {
      const { nodeId } = await cdp.send('DOM.querySelector', { nodeId: root.nodeId, selector });
      const { fonts: used } = await cdp.send('CSS.getPlatformFontsForNode', { nodeId });
      // The shipped files name themselves PublicSans…; none is installed on the system.
      assert.ok(used.length > 0, selector);
      for (const f of used) assert.ok(f.isCustomFont && /^PublicSans/.test(f.postScriptName), `${selector}: ${JSON.stringify(f)}`);
    }
    assert.ok(fonts.length > 0);
    for (const r of fonts) {
      assert.equal(r.status(), 200, r.url());
      assert.equal(r.headers()['content-type'], 'font/woff2', r.url());
    }
    const licence = await page.evaluate(async () => {
      const r = await fetch('/receive/fonts/LICENSE-public-sans.txt');
      return { status: r.status, type: r.headers.get('Content-Type'), text: await r.text() };
    });
    assert.equal(licence.status, 200);
    assert.equal(licence.type, 'text/plain; charset=utf-8');
    assert.match(licence.text, /SIL OPEN FONT LICENSE/i);
    assert.deepEqual(problems, []);
  } finally {
    await context.close();
  }
});
