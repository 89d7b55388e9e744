// The receiving page over HTTPS as it is deployed: nginx with the site of deploy/nginx/ombrel.conf
// in front of ombrel-service (run by ombrel-test-proxy), the service's links and part URLs on the
// proxy's https address, files sent by ombrel-send trusting the test authority, and the page in
// headless Chromium, which trusts the proxy's certificate by its public key. Files of 0 bytes,
// one chunk and one byte, and several chunks come out byte for byte.
//
//   node web/tests/receive_https.test.mjs OMBREL_SERVICE OMBREL_SEND OMBREL_TEST_PROXY [--s3]
//
// With --s3 the parts are in the object store named by OMBREL_S3_ENDPOINT, OMBREL_S3_REGION and
// OMBREL_S3_CREDENTIALS, reached through the gateway's own TLS site of the proxy, by the sender
// and by the service alike. Without a test authority (OMBREL_TEST_TLS_DIR, scripts/test-ca), or
// with --s3 and no store, the run exits with 77 (skipped).
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, execFile } from 'node:child_process';
import { randomBytes } from 'node:crypto';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import readline from 'node:readline';
import { promisify } from 'node:util';
import { launchChromium } from './harness.mjs';

const [serviceBin, sendBin, proxyBin] = process.argv.slice(2);
const inObjectStore = process.argv.includes('--s3');
const tlsDir = process.env.OMBREL_TEST_TLS_DIR;
if (!tlsDir || !fs.existsSync(path.join(tlsDir, 'ca.pem'))) {
  console.log('# skipped: no test authority (OMBREL_TEST_TLS_DIR, made by scripts/test-ca)');
  process.exit(77);
}
if (inObjectStore && !(process.env.OMBREL_S3_ENDPOINT && process.env.OMBREL_S3_CREDENTIALS)) {
  console.log('# skipped: no object store (OMBREL_S3_ENDPOINT, OMBREL_S3_CREDENTIALS)');
  process.exit(77);
}
const caPem = path.join(tlsDir, 'ca.pem');
const spki = fs.readFileSync(path.join(tlsDir, 'valid.spki'), 'utf8').trim();
const MiB = 1024 * 1024;
const bucket = `ombrel-web-https-${randomBytes(4).toString('hex')}`;

let work, proxy, proxied, service, browser;
const serviceLog = [];

// The lines of a child's standard output, one at a time: next() is the following line, or the
// child's exit as an error.
function lines(child, name) {
  const queue = [];
  const waiting = [];
  let exit = null;
  readline.createInterface({ input: child.stdout }).on('line', (line) => {
    if (waiting.length) waiting.shift().resolve(line);
    else queue.push(line);
  });
  child.once('exit', (code) => {
    exit = new Error(`${name} exited with ${code}`);
    for (const w of waiting.splice(0)) w.reject(exit);
  });
  return {
    next: () => (queue.length ? Promise.resolve(queue.shift())
      : exit ? Promise.reject(exit)
        : new Promise((resolve, reject) => waiting.push({ resolve, reject }))),
  };
}

before(async () => {
  assert.ok(serviceBin && sendBin && proxyBin,
    'usage: receive_https.test.mjs OMBREL_SERVICE OMBREL_SEND OMBREL_TEST_PROXY [--s3]');
  work = fs.mkdtempSync(path.join(os.tmpdir(), 'ombrel-receive-https-'));
  const gateway = inObjectStore ? ['--gateway', new URL(process.env.OMBREL_S3_ENDPOINT).host] : [];
  // Its standard input stays open: nginx stops when it ends. Its sites are up at once (the
  // gateway's, which the service reaches at its start in S3 mode); the service's site is pointed
  // at the service once the service has said which port it got.
  proxy = spawn(proxyBin, gateway, { stdio: ['pipe', 'pipe', 'inherit'] });
  const proxyLines = lines(proxy, 'ombrel-test-proxy');
  proxied = JSON.parse(await proxyLines.next());
  const storeArgs = inObjectStore
    ? ['--store', 's3', '--s3-endpoint', proxied.gatewayUrl, '--ca-file', caPem,
      '--s3-bucket', bucket, '--s3-region', process.env.OMBREL_S3_REGION || 'default',
      '--s3-credentials-file', process.env.OMBREL_S3_CREDENTIALS]
    : [];
  service = spawn(serviceBin, ['--port', '0', '--no-panel',
    '--public-url', proxied.serviceUrl, '--trusted-proxy', '127.0.0.1',
    '--data-dir', path.join(work, 'data'), '--creates-per-minute', '0',
    '--creates-per-minute-per-address', '0', '--access-log', ...storeArgs],
  { stdio: ['ignore', 'pipe', 'pipe'] });
  readline.createInterface({ input: service.stderr }).on('line', (l) => serviceLog.push(l));
  const serviceLines = lines(service, 'ombrel-service');
  const withLog = (e) => { throw new Error(`${e.message}\n${serviceLog.join('\n')}`); };
  const first = await serviceLines.next().catch(withLog);
  // Its links are on the proxy's address; where it listens comes next.
  assert.equal(first, `ombrel-service listening on ${proxied.serviceUrl}`);
  const local = await serviceLines.next().catch(withLog);
  const port = /^ {2}local address: http:\/\/127\.0\.0\.1:(\d+)$/.exec(local);
  assert.ok(port, local);
  proxy.stdin.write(`${port[1]} 0\n`);
  Object.assign(proxied, JSON.parse(await proxyLines.next()));
  browser = await launchChromium([`--ignore-certificate-errors-spki-list=${spki}`]);
});

after(async () => {
  await browser?.close();
  for (const child of [service, proxy]) {
    if (!child || child.exitCode !== null) continue;
    const exited = new Promise((resolve) => child.once('exit', resolve));
    if (child === proxy) child.stdin.end();
    else child.kill('SIGTERM');
    await exited;
  }
  if (work) fs.rmSync(work, { recursive: true, force: true });
});

test('files sent over HTTPS arrive byte for byte in the page over HTTPS', { timeout: 240000 }, async (t) => {
  for (const size of [0, 8 * MiB + 1, 3 * 8 * MiB + 5]) {
    await t.test(`${size} bytes`, async () => {
      const file = path.join(work, `file-${size}.bin`);
      fs.writeFileSync(file, randomBytes(size));
      const { stdout } = await promisify(execFile)(sendBin,
        ['--service-url', proxied.serviceUrl, '--ca-file', caPem, '--aead', 'libsodium', file]);
      const link = stdout.trim();
      assert.ok(link.startsWith(`${proxied.serviceUrl}/t/`), link);
      const id = /\/t\/([A-Za-z0-9_-]{22})#k=/.exec(link)[1];
      const key = link.split('#k=')[1];

      const context = await browser.newContext({ acceptDownloads: true });
      try {
        const urls = [];
        context.on('request', (r) => urls.push(r.url()));
        const page = await context.newPage();
        const problems = [];
        page.on('pageerror', (e) => problems.push(e.message));
        const response = await page.goto(link);
        assert.equal(response.status(), 200);
        assert.equal((await response.allHeaders())['strict-transport-security'], 'max-age=63072000');
        await page.waitForSelector('body[data-state=ready]', { timeout: 30000 });
        const [download] = await Promise.all([
          page.waitForEvent('download', { timeout: 30000 }),
          page.click('#download'),
        ]);
        assert.equal(await download.failure(), null);
        assert.equal(download.suggestedFilename(), path.basename(file));
        const saved = fs.readFileSync(await download.path());
        assert.ok(saved.equals(fs.readFileSync(file)), `${saved.length} bytes saved of ${size}`);
        await page.waitForSelector('body[data-state=done]', { timeout: 30000 });
        assert.deepEqual(problems, []);
        // Everything the page and its service worker asked for went over the proxy's https site.
        const network = urls.filter((u) => !u.startsWith('blob:') && !u.startsWith('data:'));
        assert.ok(network.some((u) => u.includes(`/parts/${id}/1`)), network.join('\n'));
        for (const u of network) assert.ok(u.startsWith(`${proxied.serviceUrl}/`), u);
      } finally {
        await context.close();
      }

      // nginx saw the uploads (at the service's site, or at the gateway's in S3 mode) and the
      // page's downloads, logged without query strings and without the key.
      const log = fs.readFileSync(proxied.accessLog, 'utf8');
      const count = size === 0 ? 1 : Math.ceil(size / (8 * MiB));
      const lines = log.split('\n');
      for (let n = 1; n <= count; n++) {
        assert.ok(lines.some((l) => l.includes(`"GET /parts/${id}/${n}" 200`)), `no download of part ${n} in\n${log}`);
      }
      // In S3 mode every part of a transfer is a PUT of the one object's path.
      const puts = inObjectStore
        ? lines.filter((l) => l.includes(`"PUT /${bucket}/transfers/${id}" 200`)).length
        : lines.filter((l) => new RegExp(`"PUT /parts/${id}/\\d+" 200`).test(l)).length;
      assert.equal(puts, count, log);
      assert.ok(!log.includes(key) && !log.includes('?'), log);
    });
  }
});
