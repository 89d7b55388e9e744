// Saves screenshots of the receiving page in headless Chromium, light and dark: a link ready to
// download, the same with "Download" focused from the keyboard, a download under way (part 3 held
// back) with the focus on its status line, a finished one and a link whose key is wrong.
//
//   node web/tests/screenshots.mjs PATH/ombrel-service PATH/ombrel-send OUT_DIR
import { spawn, execFile } from 'node:child_process';
import { randomBytes } from 'node:crypto';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import readline from 'node:readline';
import { promisify } from 'node:util';
import { chromium } from 'playwright-core';

const [serviceBin, sendBin, out] = process.argv.slice(2);
if (!out) {
  console.error('usage: screenshots.mjs OMBREL_SERVICE OMBREL_SEND OUT_DIR');
  process.exit(2);
}
fs.mkdirSync(out, { recursive: true });
const work = fs.mkdtempSync(path.join(os.tmpdir(), 'ombrel-receive-shots-'));
const service = spawn(serviceBin, ['--port', '0', '--no-panel', '--data-dir', path.join(work, 'data')],
  { stdio: ['ignore', 'pipe', 'inherit'] });
let browser;
try {
  const first = await new Promise((resolve) => readline.createInterface({ input: service.stdout }).once('line', resolve));
  const api = first.split('listening on ')[1];
  const file = path.join(work, 'Holiday photos (June).zip');
  fs.writeFileSync(file, randomBytes(3 * 8 * 1024 * 1024 + 12345));
  const { stdout } = await promisify(execFile)(sendBin, ['--api', api, file]);
  const link = stdout.trim();
  browser = await chromium.launch({
    executablePath: process.env.OMBREL_CHROMIUM || '/usr/bin/chromium',
    args: process.getuid() === 0 ? ['--no-sandbox'] : [],
  });
  for (const scheme of ['light', 'dark']) {
    const shot = async (page, name) => {
      const target = path.join(out, `receive-${name}-${scheme}.png`);
      await page.screenshot({ path: target });
      console.log(target);
    };
    const context = await browser.newContext({ colorScheme: scheme, viewport: { width: 900, height: 620 },
      acceptDownloads: true });
    const page = await context.newPage();
    let release;
    await page.route(/\/parts\/[^/]+\/3$/, (route) => {
      release = () => route.continue();
    });
    await page.goto(link);
    await page.waitForSelector('body[data-state=ready]');
    await shot(page, 'ready');
    await page.keyboard.press('Tab');
    await shot(page, 'ready-focused');
    const download = page.waitForEvent('download');
    await page.keyboard.press('Enter');
    await page.waitForFunction(() => document.getElementById('bar').value > 16 * 1024 * 1024);
    await shot(page, 'downloading');
    for (let i = 0; i < 100 && !release; i++) await new Promise((r) => setTimeout(r, 100));
    release();
    await page.waitForSelector('body[data-state=done]');
    await (await download).delete();
    await shot(page, 'done');
    await page.goto('about:blank');
    await page.goto(`${link.split('#')[0]}#k=${'A'.repeat(43)}`);
    await page.waitForSelector('body[data-state=error]');
    await shot(page, 'wrong-key');
    await context.close();
  }
} finally {
  await browser?.close();
  service.kill('SIGTERM');
  fs.rmSync(work, { recursive: true, force: true });
}
