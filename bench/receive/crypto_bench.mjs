#!/usr/bin/env node
// Measures, in headless Chromium, the XChaCha20-Poly1305 and SHA-256 implementations the
// receiving page could use, on 8 MiB parts: libsodium (wasm, called on its own memory as
// web/receive/opener.js calls it), hash-wasm's SHA-256 (wasm), @noble/ciphers and @noble/hashes
// (JavaScript) and Web Crypto's one-shot SHA-256 digest. Each runs in a dedicated worker, as in
// the page; the figure is the best of several rounds, in MB/s (10^6 bytes a second). All of them
// must agree on the plaintext and the digest.
//
//   node bench/receive/crypto_bench.mjs [--rounds 8]
//
// The packages come from web/node_modules (npm ci in web/).
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const modules = path.resolve(here, '../../web/node_modules');
const { launchChromium } = await import(path.resolve(here, '../../web/tests/harness.mjs'));
const at = process.argv.indexOf('--rounds');
const rounds = at > 0 ? Number(process.argv[at + 1]) : 8;
const version = (name) => JSON.parse(fs.readFileSync(path.join(modules, name, 'package.json'))).version;

const WORKER = `
importScripts('/m/libsodium-sumo/dist/modules-sumo/libsodium-sumo.js',
  '/m/libsodium-wrappers-sumo/dist/modules-sumo/libsodium-wrappers.js',
  '/m/hash-wasm/dist/sha256.umd.min.js');
const N = 8 << 20;
const ROUNDS = ${rounds};
function best(f) {
  let b = Infinity;
  for (let i = 0; i < ROUNDS; i++) {
    const t = performance.now();
    f();
    b = Math.min(b, performance.now() - t);
  }
  return N / b / 1e3;
}
async function bestAsync(f) {
  let b = Infinity;
  for (let i = 0; i < ROUNDS; i++) {
    const t = performance.now();
    await f();
    b = Math.min(b, performance.now() - t);
  }
  return N / b / 1e3;
}
const hex = (a) => [...new Uint8Array(a)].map((x) => x.toString(16).padStart(2, '0')).join('');
self.onmessage = () => run().catch((e) => self.postMessage({ error: e.message }));
async function run() {
  const { xchacha20poly1305 } = await import('/m/@noble/ciphers/chacha.js');
  const { sha256 } = await import('/m/@noble/hashes/sha2.js');
  await sodium.ready;
  const lib = sodium.libsodium;
  const key = crypto.getRandomValues(new Uint8Array(32));
  const nonce = crypto.getRandomValues(new Uint8Array(24));
  const aad = crypto.getRandomValues(new Uint8Array(40));
  const plain = new Uint8Array(N);
  for (let o = 0; o < N; o += 65536) crypto.getRandomValues(plain.subarray(o, o + 65536));
  const sealed = sodium.crypto_aead_xchacha20poly1305_ietf_encrypt(plain, aad, null, nonce, key);
  const rows = [];
  const fixed = lib._malloc(256);
  const work = lib._malloc(2 * sealed.length);
  lib.HEAPU8.set(key, fixed);
  lib.HEAPU8.set(nonce, fixed + 32);
  lib.HEAPU8.set(aad, fixed + 64);
  const out = new Uint8Array(N);
  const openOnce = () => {
    lib.HEAPU8.set(sealed, work);
    if (lib._crypto_aead_xchacha20poly1305_ietf_decrypt(work + sealed.length, 0, 0, work, sealed.length, 0,
      fixed + 64, aad.length, 0, fixed + 32, fixed) !== 0) throw new Error('libsodium did not open the part');
    out.set(lib.HEAPU8.subarray(work + sealed.length, work + sealed.length + N));
  };
  rows.push(['XChaCha20-Poly1305 open', 'libsodium-sumo', best(openOnce)]);
  if (out.findIndex((b, i) => b !== plain[i]) >= 0) throw new Error('libsodium opened another plaintext');
  let nobleOut;
  rows.push(['XChaCha20-Poly1305 open', '@noble/ciphers', best(() => {
    nobleOut = xchacha20poly1305(key, nonce, aad).decrypt(sealed);
  })]);
  if (hex(nobleOut) !== hex(plain)) throw new Error('@noble/ciphers opened another plaintext');
  const want = hex(await crypto.subtle.digest('SHA-256', plain));
  const state = fixed + 128;
  let got;
  rows.push(['SHA-256 update', 'libsodium-sumo', best(() => {
    lib._crypto_hash_sha256_init(state);
    lib.HEAPU8.set(plain, work);
    lib._crypto_hash_sha256_update(state, work, N, 0);
    lib._crypto_hash_sha256_final(state, work);
    got = hex(lib.HEAPU8.slice(work, work + 32));
  })]);
  if (got !== want) throw new Error('libsodium: another digest');
  const hw = await hashwasm.createSHA256();
  rows.push(['SHA-256 update', 'hash-wasm', best(() => {
    got = hw.init().update(plain).digest('hex');
  })]);
  if (got !== want) throw new Error('hash-wasm: another digest');
  rows.push(['SHA-256 update', '@noble/hashes', best(() => {
    got = hex(sha256.create().update(plain).digest());
  })]);
  if (got !== want) throw new Error('@noble/hashes: another digest');
  rows.push(['SHA-256 one-shot (not incremental)', 'Web Crypto', await bestAsync(async () => {
    got = hex(await crypto.subtle.digest('SHA-256', plain));
  })]);
  self.postMessage({ rows, agent: navigator.userAgent });
}
`;

const PAGE = `<!doctype html><title>crypto</title><script>
  const w = new Worker('/worker.js');
  w.onmessage = ({ data }) => { window.result = data; };
  w.onerror = (e) => { window.result = { error: e.message }; };
  w.postMessage('go');
</script>`;

const server = http.createServer((req, res) => {
  const url = new URL(req.url, 'http://x').pathname;
  if (url === '/') return res.end(PAGE);
  if (url === '/worker.js') {
    res.writeHead(200, { 'Content-Type': 'text/javascript' });
    return res.end(WORKER);
  }
  const file = path.join(modules, path.normalize(url.slice(3)));
  if (!url.startsWith('/m/') || !file.startsWith(modules + path.sep) || !fs.existsSync(file)) {
    res.writeHead(404);
    return res.end();
  }
  res.writeHead(200, { 'Content-Type': file.endsWith('.wasm') ? 'application/wasm' : 'text/javascript' });
  return res.end(fs.readFileSync(file));
});
await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
const browser = await launchChromium();
try {
  const page = await browser.newPage();
  page.on('pageerror', (e) => console.error(e.message));
  await page.goto(`http://127.0.0.1:${server.address().port}/`);
  await page.waitForFunction(() => window.result, null, { timeout: 300000 });
  const result = await page.evaluate(() => window.result);
  if (result.error) throw new Error(result.error);
  const versions = { 'libsodium-sumo': version('libsodium-sumo'), 'hash-wasm': version('hash-wasm'),
    '@noble/ciphers': version('@noble/ciphers'), '@noble/hashes': version('@noble/hashes'), 'Web Crypto': '' };
  console.log('| on 8 MiB | package | version | MB/s |');
  console.log('|---|---|---|---|');
  for (const [what, pkg, rate] of result.rows) console.log(`| ${what} | ${pkg} | ${versions[pkg]} | ${rate.toFixed(0)} |`);
  console.log(`browser: ${result.agent}; best of ${rounds} rounds in a dedicated worker; all agreed`);
} finally {
  await browser.close();
  server.close();
}
