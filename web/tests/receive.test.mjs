// The receiving page in headless Chromium against a real ombrel-service on loopback: files sent
// by ombrel-send with either cipher backend come out byte for byte; damaged, cut, falsely
// described, revoked and stalled transfers and wrong keys end in the page's sentences, with the
// browser's download failing rather than finishing; and the key never leaves the page.
//
//   node web/tests/receive.test.mjs PATH/ombrel-service PATH/ombrel-send [--s3]
//
// With --s3 the service keeps the parts in the object store named by OMBREL_S3_ENDPOINT,
// OMBREL_S3_REGION and OMBREL_S3_CREDENTIALS (scripts/ceph start prints them), in a bucket of its
// own; the tests that damage stored part files are left out there. Without those variables the run
// exits with 77 (skipped).
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, execFile } from 'node:child_process';
import { createHash, randomBytes } from 'node:crypto';
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import readline from 'node:readline';
import { promisify } from 'node:util';
import { launchChromium, stopChild } from './harness.mjs';
import { sealAndSend, revoke } from './sealer.mjs';
import { MESSAGES } from '../receive/format.js';

const [serviceBin, sendBin] = process.argv.slice(2);
const inObjectStore = process.argv.includes('--s3');
if (inObjectStore && !(process.env.OMBREL_S3_ENDPOINT && process.env.OMBREL_S3_CREDENTIALS)) {
  console.log('# skipped: no object store (OMBREL_S3_ENDPOINT, OMBREL_S3_CREDENTIALS)');
  process.exit(77);
}
const storeArgs = inObjectStore
  ? ['--store', 's3', '--s3-endpoint', process.env.OMBREL_S3_ENDPOINT,
    '--s3-bucket', `ombrel-web-${randomBytes(4).toString('hex')}`,
    '--s3-region', process.env.OMBREL_S3_REGION || 'default',
    '--s3-credentials-file', process.env.OMBREL_S3_CREDENTIALS]
  : [];
// Tests that change the service's part files on disk.
const onDisk = inObjectStore ? test.skip : test;
const MiB = 1024 * 1024;

let work, service, api, browser;
const accessLog = [];
const keysSeen = [];  // every key the tests opened, for the access log check at the end

before(async () => {
  assert.ok(serviceBin && sendBin, 'usage: receive.test.mjs OMBREL_SERVICE OMBREL_SEND');
  work = fs.mkdtempSync(path.join(os.tmpdir(), 'ombrel-receive-'));
  service = spawn(serviceBin, ['--port', '0', '--no-panel', '--data-dir', path.join(work, 'data'),
    '--creates-per-minute', '0', '--creates-per-minute-per-address', '0', '--access-log',
    ...storeArgs], { stdio: ['ignore', 'pipe', 'pipe'] });
  readline.createInterface({ input: service.stderr }).on('line', (l) => accessLog.push(l));
  const lines = readline.createInterface({ input: service.stdout });
  const first = await new Promise((resolve, reject) => {
    lines.once('line', resolve);
    service.once('exit', (code) => reject(new Error(`ombrel-service exited with ${code}`)));
  });
  assert.match(first, /listening on http:\/\/127\.0\.0\.1:\d+$/);
  api = first.split('listening on ')[1];
  browser = await launchChromium();
});

after(async () => {
  await browser?.close();
  await stopChild(service);
  if (work) fs.rmSync(work, { recursive: true, force: true });
});

function makeFile(size) {
  const file = path.join(work, `file-${size}-${randomBytes(4).toString('hex')}.bin`);
  fs.writeFileSync(file, randomBytes(size));
  return file;
}

async function send(file, aead) {
  const { stdout } = await promisify(execFile)(sendBin, ['--api', api, '--aead', aead, file]);
  const link = stdout.trim();
  assert.match(link, /\/t\/[A-Za-z0-9_-]{22}#k=[A-Za-z0-9_-]{43}$/);
  return link;
}

const keyOf = (link) => link.split('#k=')[1];
const idOf = (link) => /\/t\/([A-Za-z0-9_-]{22})/.exec(link)[1];

// Opens a link in a fresh browser context that records every request it makes, from the page and
// from its service worker, with all headers.
async function open(link, { beforeGoto, contextOptions = {} } = {}) {
  const context = await browser.newContext({ acceptDownloads: true, ...contextOptions });
  const requests = [];
  const recording = [];
  context.on('request', (r) => {
    recording.push(r.allHeaders().then((headers) => requests.push({ url: r.url(), headers })).catch(() => {}));
  });
  const page = await context.newPage();
  const problems = [];
  page.on('console', (m) => m.type() === 'error' && problems.push(m.text()));
  page.on('pageerror', (e) => problems.push(e.message));
  if (beforeGoto) await beforeGoto(context, page);
  const response = await page.goto(link);
  await page.waitForSelector('body:is([data-state=ready], [data-state=error])', { timeout: 30000 });
  keysSeen.push(keyOf(link));
  const requestsSoFar = async () => {
    await Promise.all(recording);
    return requests;
  };
  return { context, page, response, problems, requestsSoFar };
}

// Checks that no request carried the key: not in a URL, not in any header, and no Referer at all.
async function assertKeyStayed(opened, link) {
  const key = keyOf(link);
  const requests = await opened.requestsSoFar();
  assert.ok(requests.length > 0);
  for (const { url, headers } of requests) {
    assert.ok(!url.includes(key) && !url.includes('#'), `the key went out in ${url}`);
    for (const [name, value] of Object.entries(headers)) {
      assert.ok(!value.includes(key), `the key went out in ${name} of ${url}`);
      assert.notEqual(name.toLowerCase(), 'referer', `a Referer went out with ${url}`);
    }
  }
  assert.ok(!(await opened.page.evaluate(() => location.href)).includes(key), 'the key stayed in the address bar');
}

async function errorText(page) {
  await page.waitForSelector('body[data-state=error]', { timeout: 60000 });
  return page.locator('#error').textContent();
}

async function clickDownload(page) {
  const [download] = await Promise.all([
    page.waitForEvent('download', { timeout: 30000 }),
    page.click('#download'),
  ]);
  return download;
}

test('files of every size arrive byte for byte from either cipher backend', { timeout: 240000 }, async (t) => {
  // Each size as the window writes it, with the exact count from a kilobyte on.
  const sizes = [
    [0, '0 B'], [1, '1 B'], [8 * MiB, '8.00 MB (8,388,608 bytes)'], [8 * MiB + 1, '8.00 MB (8,388,609 bytes)'],
    [3 * 8 * MiB + 5, '24.0 MB (25,165,829 bytes)'],
  ];
  for (const [size, shown] of sizes) {
    const file = makeFile(size);
    for (const aead of ['builtin', 'libsodium']) {
      await t.test(`${size} bytes, ${aead}`, async () => {
        const link = await send(file, aead);
        const opened = await open(link);
        try {
          const { page } = opened;
          assert.equal(await page.getAttribute('body', 'data-state'), 'ready', await page.locator('main').innerText());
          // The sealed description is shown before anything is downloaded.
          assert.equal(await page.locator('#name').textContent(), path.basename(file));
          assert.equal(await page.locator('#size').textContent(), shown);
          assert.equal(await page.locator('#type').textContent(), 'application/octet-stream');
          assert.ok((await opened.requestsSoFar()).every((r) => !r.url.includes('/parts/')));

          const download = await clickDownload(page);
          assert.equal(await download.failure(), null);
          assert.equal(download.suggestedFilename(), path.basename(file));
          const saved = fs.readFileSync(await download.path());
          assert.ok(saved.equals(fs.readFileSync(file)), `${saved.length} bytes saved of ${size}`);
          await page.waitForSelector('body[data-state=done]', { timeout: 30000 });
          assert.deepEqual(opened.problems, []);
          await assertKeyStayed(opened, link);
        } finally {
          await opened.context.close();
        }
      });
    }
  }
});

test('the page shows and saves the cleaned name, and the download address holds none', { timeout: 120000 }, async (t) => {
  const cases = [
    { sealed: ' ..\u202ereport\u0085.pdf', shown: 'report.pdf' },
    { sealed: 'folder/sub\\notes.txt', shown: 'notes.txt' },
    { sealed: '\u2067.profile\u2069', shown: 'profile' },
  ];
  for (const c of cases) {
    await t.test(JSON.stringify(c.sealed), async () => {
      const bytes = randomBytes(1000);
      const sent = await sealAndSend(api, bytes, c.sealed);
      const opened = await open(sent.link);
      try {
        const { page } = opened;
        assert.equal(await page.locator('#name').textContent(), c.shown);
        const download = await clickDownload(page);
        assert.equal(await download.failure(), null);
        assert.equal(download.suggestedFilename(), c.shown);
        assert.ok(fs.readFileSync(await download.path()).equals(bytes));
        await page.waitForSelector('body[data-state=done]', { timeout: 30000 });
        const downloads = (await opened.requestsSoFar()).filter((r) => r.url.includes('/receive/download/'));
        assert.equal(downloads.length, 1, JSON.stringify(downloads.map((r) => r.url)));
        assert.match(new URL(downloads[0].url).pathname, /^\/receive\/download\/[A-Za-z0-9_-]+$/);
      } finally {
        await opened.context.close();
      }
    });
  }
});

onDisk('a damaged or cut part names the part and the download fails', { timeout: 120000 }, async (t) => {
  const file = makeFile(8 * MiB + 1000);
  const cases = [
    {
      name: 'a flipped byte in part 2',
      change: (p) => {
        const fd = fs.openSync(p(2), 'r+');
        const b = Buffer.alloc(1);
        fs.readSync(fd, b, 0, 1, 500);
        b[0] ^= 0x01;
        fs.writeSync(fd, b, 0, 1, 500);
        fs.closeSync(fd);
      },
      sentence: /^Part 2 of 2 is damaged or was altered/,
    },
    {
      name: 'part 1 cut short',
      change: (p) => fs.truncateSync(p(1), 8 * MiB),
      sentence: new RegExp(`^Part 1 of 2 has ${8 * MiB} bytes instead of ${8 * MiB + 16}`),
    },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      const link = await send(file, 'libsodium');
      c.change((n) => path.join(work, 'data', 'parts', idOf(link), `${n}.part`));
      const opened = await open(link);
      try {
        const download = await clickDownload(opened.page);
        assert.match(await errorText(opened.page), c.sentence);
        assert.notEqual(await download.failure(), null, 'the browser finished a damaged file');
      } finally {
        await opened.context.close();
      }
    });
  }
});

test('a file whose content does not match its sealed SHA-256 is not saved', { timeout: 60000 }, async () => {
  const bytes = randomBytes(8 * MiB + 3);
  const sent = await sealAndSend(api, bytes, 'lies.bin', { sha256: 'ab'.repeat(32) });
  const opened = await open(sent.link);
  try {
    const download = await clickDownload(opened.page);
    assert.equal(await errorText(opened.page),
      'The received file does not match the fingerprint its sender sealed with it, so it was not saved.');
    assert.notEqual(await download.failure(), null, 'the browser finished a file with the wrong hash');
  } finally {
    await opened.context.close();
  }
});

test('links that cannot be opened say why before any part is fetched', { timeout: 120000 }, async (t) => {
  const file = makeFile(1000);
  const link = await send(file, 'builtin');
  const key = keyOf(link);
  const otherKey = (key[0] === 'A' ? 'B' : 'A') + key.slice(1);
  const revoked = await sealAndSend(api, randomBytes(10), 'gone.bin');
  await revoke(api, revoked);
  const liar = await sealAndSend(api, randomBytes(10), 'liar.bin', { size: 9 * MiB });
  const base = link.split('#')[0];
  const cases = [
    { name: 'another key', link: `${base}#k=${otherKey}`, sentence: MESSAGES.badKey },
    { name: 'a short key', link: `${base}#k=${key.slice(0, 20)}`, sentence: MESSAGES.badKey },
    { name: 'a key with foreign characters', link: `${base}#k=${key.slice(0, 42)}*`, sentence: MESSAGES.badKey },
    { name: 'no key', link: base, sentence: MESSAGES.noKey },
    { name: 'a revoked link', link: revoked.link, sentence: MESSAGES.gone, status: 404 },
    { name: 'an unknown link', link: `${api}/t/${'A'.repeat(22)}#k=${key}`, sentence: MESSAGES.gone, status: 404 },
    { name: 'a description whose size disagrees with the parts', link: liar.link, sentence: MESSAGES.inconsistent },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      const opened = await open(c.link);
      try {
        assert.equal(await errorText(opened.page), c.sentence);
        assert.ok(await opened.page.locator('#download').isHidden());
        const requests = await opened.requestsSoFar();
        assert.ok(requests.every((r) => !r.url.includes('/parts/')), 'a part was fetched');
        assert.equal(opened.response.status(), c.status ?? 200);
      } finally {
        await opened.context.close();
      }
    });
  }
});

test('a service that stops sending ends the download after the time limit', { timeout: 90000 }, async () => {
  const link = await send(makeFile(8 * MiB + 10), 'builtin');
  let held;
  const partTwoAsked = new Promise((resolve) => {
    held = resolve;
  });
  const opened = await open(link, {
    beforeGoto: async (context, page) => {
      await context.clock.install();
      // Part 2 is never answered.
      await page.route(/\/parts\/[^/]+\/2$/, (route) => held(route));
    },
  });
  try {
    await opened.page.click('#download');
    await partTwoAsked;
    await opened.page.clock.runFor(31000);
    assert.equal(await errorText(opened.page),
      'The transfer service stopped sending data for 30 seconds. Check your connection and try again later.');
  } finally {
    await opened.context.close();
  }
});

// A proxy in front of the service that cuts the first answer for part 2 in the middle of its body
// and records the Range and If-Range of every part request.
async function cuttingProxy() {
  const upstream = new URL(api);
  const seen = [];
  let cut = false;
  const server = http.createServer((req, res) => {
    const part = /^\/parts\/[^/]+\/(\d+)$/.exec(req.url)?.[1];
    if (part) seen.push({ part: Number(part), range: req.headers.range, ifRange: req.headers['if-range'] });
    const up = http.request({ host: upstream.hostname, port: upstream.port, path: req.url, method: req.method,
      headers: req.headers }, (upRes) => {
      res.writeHead(upRes.statusCode, upRes.headers);
      const cutHere = part === '2' && !cut && upRes.statusCode === 200;
      let sent = 0;
      upRes.on('data', (data) => {
        if (cutHere && sent + data.length > 3 * MiB) {
          cut = true;
          res.write(data.subarray(0, 3 * MiB - sent), () => res.socket.end());
          upRes.destroy();
          return;
        }
        sent += data.length;
        res.write(data);
      });
      upRes.on('end', () => res.end());
    });
    up.on('error', () => res.socket?.destroy());
    req.pipe(up);
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return { origin: `http://127.0.0.1:${server.address().port}`, seen, close: () => server.close() };
}

test('a connection broken in the middle of a part goes on from where it stopped', { timeout: 90000 }, async () => {
  const file = makeFile(2 * 8 * MiB + 7);
  const link = await send(file, 'libsodium');
  const proxy = await cuttingProxy();
  const viaProxy = proxy.origin + link.slice(api.length);
  const opened = await open(viaProxy);
  try {
    const download = await clickDownload(opened.page);
    assert.equal(await download.failure(), null, await opened.page.locator('main').innerText());
    assert.ok(fs.readFileSync(await download.path()).equals(fs.readFileSync(file)));
    const two = proxy.seen.filter((r) => r.part === 2);
    assert.equal(two.length, 2, JSON.stringify(proxy.seen));
    assert.equal(two[0].range, undefined);
    // It asks for the rest from what arrived: at most the 3 MiB sent before the cut.
    const from = Number(/^bytes=(\d+)-$/.exec(two[1].range ?? '')?.[1]);
    assert.ok(from > 0 && from <= 3 * MiB, `asked again with ${two[1].range}`);
    // The part's strong ETag: the MD5 of a part the service stores, or the upload's digest and
    // the part's number for one in the object store.
    assert.match(two[1].ifRange ?? '', inObjectStore ? /^"[0-9a-f]{32}-2"$/ : /^"[0-9a-f]{32}"$/);
  } finally {
    await opened.context.close();
    proxy.close();
  }
});

test('a link revoked while it downloads stops the download with the sentence', { timeout: 90000 }, async () => {
  const sent = await sealAndSend(api, randomBytes(2 * 8 * MiB), 'revoked-midway.bin');
  let held;
  const partTwoAsked = new Promise((resolve) => {
    held = resolve;
  });
  const opened = await open(sent.link, {
    beforeGoto: (context, page) => page.route(/\/parts\/[^/]+\/2$/, (route) => held(route)),
  });
  try {
    const [download] = await Promise.all([opened.page.waitForEvent('download'), opened.page.click('#download')]);
    const route = await partTwoAsked;
    await revoke(api, sent);
    await route.continue();
    assert.equal(await errorText(opened.page), MESSAGES.gone);
    assert.notEqual(await download.failure(), null, 'the browser finished half a file');
  } finally {
    await opened.context.close();
  }
});

// The part requests a page has made so far, once they have stopped growing for a while: the
// page holds back its network reads when the parts it has not yet saved reach its limit.
async function partRequestsWhenSettled(opened) {
  let last = -1;
  let parts = [];
  for (let quiet = 0, i = 0; quiet < 6 && i < 120; i++) {
    await new Promise((resolve) => setTimeout(resolve, 250));
    parts = (await opened.requestsSoFar()).filter((r) => r.url.includes('/parts/'));
    // Settled once part requests have begun and then stopped coming: the first may take a while
    // after the click (the workers load first), more so on a busy machine.
    quiet = parts.length > 0 && parts.length === last ? quiet + 1 : 0;
    last = parts.length;
  }
  return parts.map((r) => Number(/\/parts\/[^/]+\/(\d+)$/.exec(r.url)[1]));
}

// The opening and hashing workers the page runs now.
const cryptoWorkers = (page) => page.workers().filter((w) => /\/receive\/(opener|hasher)\.js$/.test(w.url()));

// The hashing worker with every plaintext held until the page posts "go" on a broadcast channel.
async function holdHasher(route) {
  const real = await (await route.fetch()).text();
  const hold = `
    let handler = null;
    Object.defineProperty(self, 'onmessage', { set(f) { handler = f; }, get: () => handler, configurable: true });
    const go = new Promise((resolve) => { new BroadcastChannel('hasher').onmessage = resolve; });
    let queue = Promise.resolve();
    self.addEventListener('message', (e) => {
      queue = queue.then(async () => {
        if (e.data.type === 'update') await go;
        await handler(e);
      });
    });
  `;
  await route.fulfill({ body: `${hold}\n${real}`, contentType: 'text/javascript' });
}

test('parts held back anywhere keep the others waiting, not piling up, and the file comes out whole', { timeout: 180000 }, async (t) => {
  const count = 11;
  const file = makeFile((count - 1) * 8 * MiB + 1);
  const cases = [
    {
      name: 'part 1 arrives after the parts behind it',
      hold: async (context, page) => {
        let release;
        const released = new Promise((resolve) => { release = resolve; });
        await page.route(/\/parts\/[^/]+\/1$/, async (route) => {
          await released;
          await route.continue();
        });
        return release;
      },
    },
    {
      name: 'the hasher held back',
      hold: async (context, page) => {
        await page.route(/\/receive\/hasher\.js$/, holdHasher);
        return () => page.evaluate(() => new BroadcastChannel('hasher').postMessage('go'));
      },
    },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      const link = await send(file, 'libsodium');
      let release;
      const opened = await open(link, { beforeGoto: async (context, page) => { release = await c.hold(context, page); } });
      try {
        const download = clickDownload(opened.page);
        const asked = await partRequestsWhenSettled(opened);
        // At most a handful of 8 MiB parts wait in memory, however many the file has.
        assert.ok(asked.length >= 2 && asked.length <= 8, `parts asked for while held: ${asked}`);
        assert.equal(new Set(asked).size, asked.length, `a part was asked for twice: ${asked}`);
        assert.equal(await opened.page.getAttribute('body', 'data-state'), 'downloading');
        await release();
        const saved = await (await download).path();
        await opened.page.waitForSelector('body[data-state=done]', { timeout: 60000 });
        assert.ok(fs.readFileSync(saved).equals(fs.readFileSync(file)), 'the saved file differs');
        assert.deepEqual(opened.problems, []);
      } finally {
        await opened.context.close();
      }
    });
  }
});

onDisk('a part that does not open stops the other workers and the download', { timeout: 90000 }, async () => {
  const count = 11;
  const link = await send(makeFile((count - 1) * 8 * MiB + 1), 'builtin');
  const part = path.join(work, 'data', 'parts', idOf(link), '3.part');
  const fd = fs.openSync(part, 'r+');
  fs.writeSync(fd, Buffer.from([0x55]), 0, 1, 4 * MiB);
  fs.closeSync(fd);
  const started = [];
  const opened = await open(link, { beforeGoto: (context, page) => page.on('worker', (w) => started.push(w.url())) });
  try {
    const download = await clickDownload(opened.page);
    assert.match(await errorText(opened.page), new RegExp(`^Part 3 of ${count} is damaged or was altered`));
    assert.notEqual(await download.failure(), null, 'the browser finished a damaged file');
    for (let i = 0; i < 40 && cryptoWorkers(opened.page).length > 0; i++) {
      await new Promise((resolve) => setTimeout(resolve, 250));
    }
    assert.ok(started.filter((u) => u.endsWith('/receive/opener.js')).length >= 2, `workers: ${started}`);
    assert.deepEqual(cryptoWorkers(opened.page).map((w) => w.url()), [], 'workers still run');
    const asked = await partRequestsWhenSettled(opened);
    assert.ok(asked.length < count, `the page went on fetching: ${asked}`);
  } finally {
    await opened.context.close();
  }
});

// Without a service worker the page saves through the File System Access API, else into a blob.
// Here the picker hands out a file of the origin's private file system: a real file handle whose
// writes only become the file when it is closed.
const PRIVATE_PICKER = `window.showSaveFilePicker = async ({ suggestedName }) =>
  (await navigator.storage.getDirectory()).getFileHandle(suggestedName, { create: true });`;
const NO_PICKER = 'delete window.showSaveFilePicker; delete Window.prototype.showSaveFilePicker;';

// Opens a link with service workers blocked and `initScript` run before the page's own.
const openWithoutWorker = (link, initScript) => open(link, {
  contextOptions: { serviceWorkers: 'block' },
  beforeGoto: (context) => context.addInitScript(initScript),
});

async function privateFile(page, name) {
  return page.evaluate(async (n) => {
    const file = await (await (await navigator.storage.getDirectory()).getFileHandle(n)).getFile();
    const digest = await crypto.subtle.digest('SHA-256', await file.arrayBuffer());
    return { size: file.size, sha256: [...new Uint8Array(digest)].map((b) => b.toString(16).padStart(2, '0')).join('') };
  }, name);
}

onDisk('without a service worker the file is saved through a file handle, or a blob', { timeout: 120000 }, async (t) => {
  const size = 8 * MiB + 1;
  const file = makeFile(size);
  const name = path.basename(file);
  const want = createHash('sha256').update(fs.readFileSync(file)).digest('hex');
  await t.test('file handle', async () => {
    const link = await send(file, 'libsodium');
    const opened = await openWithoutWorker(link, PRIVATE_PICKER);
    try {
      await opened.page.click('#download');
      await opened.page.waitForSelector('body[data-state=done]', { timeout: 60000 });
      assert.deepEqual(await privateFile(opened.page, name), { size, sha256: want });
      assert.deepEqual(opened.problems, []);
    } finally {
      await opened.context.close();
    }
  });
  await t.test('file handle, damaged part: nothing is written', async () => {
    const link = await send(file, 'libsodium');
    const part = path.join(work, 'data', 'parts', idOf(link), '2.part');
    fs.writeFileSync(part, Buffer.alloc(17));
    const opened = await openWithoutWorker(link, PRIVATE_PICKER);
    try {
      await opened.page.click('#download');
      assert.match(await errorText(opened.page), /^Part 2 of 2 is damaged or was altered/);
      assert.equal((await privateFile(opened.page, name)).size, 0);
    } finally {
      await opened.context.close();
    }
  });
  await t.test('blob', async () => {
    const link = await send(file, 'builtin');
    const opened = await openWithoutWorker(link, NO_PICKER);
    try {
      const download = await clickDownload(opened.page);
      assert.equal(await download.failure(), null);
      assert.equal(download.suggestedFilename(), name);
      assert.ok(fs.readFileSync(await download.path()).equals(fs.readFileSync(file)));
      await opened.page.waitForSelector('body[data-state=done]');
    } finally {
      await opened.context.close();
    }
  });
});

test('the access log never holds a key', () => {
  // Each line starts with the client's address, then the method and path.
  assert.ok(accessLog.some((l) => / GET \/parts\//.test(l)), 'no part requests were logged');
  for (const key of keysSeen) {
    for (const line of accessLog) assert.ok(!line.includes(key), `the key is in "${line}"`);
  }
});
