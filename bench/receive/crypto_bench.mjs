#!/usr/bin/env node
// Measures, in headless Chromium, the XChaCha20-Poly1305 and SHA-256 implementations the
// receiving page could use, on 8 MiB parts: libsodium (wasm, called on its own memory as
// web/receive/opener.js calls it), hash-wasm's SHA-256 (wasm), @noble/ciphers and @noble/hashes
// (JavaScript), @chainsafe/as-sha256 and @chainsafe/as-chacha20poly1305 (AssemblyScript wasm) and
// Web Crypto's one-shot SHA-256 digest. Each runs in a dedicated worker, as in the page, and every
// answer carries the page's Content-Security-Policy, so a package that needs eval or a script from
// elsewhere fails here as it would there. The figure is the best of several rounds, in MB/s (10^6
// bytes a second). All of them must agree on the plaintext and the digest.
//
// @chainsafe/as-chacha20poly1305 is the IETF construction with a 12-byte nonce: XChaCha20-Poly1305
// is that under the subkey HChaCha20(key, nonce[0..16]) (libsodium's crypto_core_hchacha20) with
// the nonce 0x00000000 || nonce[16..24]. Its open() takes at most 32 bytes of additional data,
// fewer than a part's 55, so it opens a part sealed with 30 bytes (as many as the metadata has),
// and the bench checks that it refuses the 55. The package ships CommonJS only: the server hands
// each of its files to the worker wrapped in a function, what a bundler would emit, since the
// page can neither eval nor load scripts from elsewhere.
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

// The receiving page's policy, as the service sends it with every file of the page: read from
// the service's source, so that the bench never measures under another.
const POLICY = (() => {
  const source = fs.readFileSync(path.resolve(here, '../../service/src/api/web_files.h'), 'utf8');
  const literal = /kPageContentSecurityPolicy =\s*((?:"[^"]*"\s*)+);/.exec(source);
  if (!literal) throw new Error('service/src/api/web_files.h no longer has kPageContentSecurityPolicy');
  return [...literal[1].matchAll(/"([^"]*)"/g)].map((m) => m[1]).join('');
})();

const WORKER = `
// A CommonJS file arrives from /cjs/<path> as cjs.define(<path>, function (exports, require,
// module) {...}); require() loads it on first use, synchronously, with importScripts.
const cjs = {
  defined: new Map(),
  loaded: new Map(),
  define(name, body) { this.defined.set(name, body); },
  require(name) {
    if (this.loaded.has(name)) return this.loaded.get(name).exports;
    if (!this.defined.has(name)) importScripts('/cjs/' + name);
    const module = { exports: {} };
    this.loaded.set(name, module);
    const dir = name.slice(0, name.lastIndexOf('/') + 1);
    this.defined.get(name)(module.exports, (to) => {
      if (!to.startsWith('.')) throw new Error('no package ' + to);
      const parts = [];
      for (const p of (dir + to).split('/')) {
        if (p === '..') parts.pop();
        else if (p !== '.') parts.push(p);
      }
      const file = parts.join('/');
      return this.require(file.endsWith('.js') ? file : file + '.js');
    }, module);
    return module.exports;
  },
};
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
  // The measurements stand for the page only while the worker runs under its policy.
  let evalRefused = false;
  try {
    new Function('return 1');
  } catch {
    evalRefused = true;
  }
  if (!evalRefused) throw new Error('the worker runs without the page policy: eval is allowed');
  const { xchacha20poly1305 } = await import('/m/@noble/ciphers/chacha.js');
  const { sha256 } = await import('/m/@noble/hashes/sha2.js');
  await sodium.ready;
  const lib = sodium.libsodium;
  const key = crypto.getRandomValues(new Uint8Array(32));
  const nonce = crypto.getRandomValues(new Uint8Array(24));
  // As long as a part's additional data: label, transfer id and three 64-bit numbers.
  const aad = crypto.getRandomValues(new Uint8Array(55));
  const plain = new Uint8Array(N);
  for (let o = 0; o < N; o += 65536) crypto.getRandomValues(plain.subarray(o, o + 65536));
  const sealed = sodium.crypto_aead_xchacha20poly1305_ietf_encrypt(plain, aad, null, nonce, key);
  const rows = [];
  const notes = [];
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

  const csChacha = cjs.require('@chainsafe/as-chacha20poly1305/lib/src/index.js');
  const cs = new csChacha.ChaCha20Poly1305(csChacha.newInstance());
  const shortAad = aad.subarray(0, 30);
  const sealedShort = sodium.crypto_aead_xchacha20poly1305_ietf_encrypt(plain, shortAad, null, nonce, key);
  const subkey = new Uint8Array(32);
  const ietfNonce = new Uint8Array(12);
  // The subkey comes from libsodium's memory: key at fixed, nonce at fixed + 32, out at fixed + 128.
  const deriveSubkey = () => {
    lib._crypto_core_hchacha20(fixed + 128, fixed + 32, fixed, 0);
    subkey.set(lib.HEAPU8.subarray(fixed + 128, fixed + 160));
    ietfNonce.set(nonce.subarray(16, 24), 4);
  };
  let csOpened;
  out.fill(0);
  rows.push(['XChaCha20-Poly1305 open', '@chainsafe/as-chacha20poly1305', best(() => {
    deriveSubkey();
    csOpened = cs.open(subkey, ietfNonce, sealedShort, shortAad, out);
  })]);
  if (csOpened !== out || hex(out) !== hex(plain))
    throw new Error('@chainsafe/as-chacha20poly1305 opened another plaintext');
  const damaged = sealedShort.slice();
  damaged[12345] ^= 1;
  if (cs.open(subkey, ietfNonce, damaged, shortAad, out) !== null)
    throw new Error('@chainsafe/as-chacha20poly1305 opened a damaged part');
  let refused = '';
  try {
    cs.open(subkey, ietfNonce, sealed, aad, out);
  } catch (e) {
    refused = e.message;
  }
  if (!refused) throw new Error('@chainsafe/as-chacha20poly1305 took 55 bytes of additional data');
  notes.push('@chainsafe/as-chacha20poly1305 on a part with 55 bytes of additional data: ' + refused);
  // open() writes each 64 KiB piece after it has read it, so the plaintext can take the sealed
  // part's place in its own buffer.
  const inPlace = sealedShort.slice();
  if (cs.open(subkey, ietfNonce, inPlace, shortAad, inPlace.subarray(0, N)) === null ||
    hex(inPlace.subarray(0, N)) !== hex(plain)) throw new Error('@chainsafe/as-chacha20poly1305 did not open in place');

  // The same construction from the package's ChaCha20 and Poly1305 exports, which take additional
  // data of any length: the Poly1305 key is the keystream's block 0 and the text starts at block 1;
  // the ChaCha20 nonce is the 32-bit little-endian block counter followed by the 12-byte nonce.
  // chacha20StreamXOR returns a new array as long as its input.
  const mac = new csChacha.Poly1305(csChacha.newInstance());
  const counterNonce = new Uint8Array(16);
  const zeros = new Uint8Array(32);
  const lengths = new Uint8Array(16);
  const lengthView = new DataView(lengths.buffer);
  lengthView.setUint32(0, aad.length, true);
  lengthView.setUint32(8, N, true);
  const padding = (n) => zeros.subarray(0, (16 - (n % 16)) % 16);
  const openFromParts = (part) => {
    deriveSubkey();
    counterNonce.set(ietfNonce, 4);
    counterNonce.fill(0, 0, 4);
    mac.init(csChacha.chacha20StreamXOR(subkey, counterNonce, zeros));
    const body = part.subarray(0, part.length - 16);
    mac.update(aad);
    mac.update(padding(aad.length));
    mac.update(body);
    mac.update(padding(body.length));
    mac.update(lengths);
    const tag = mac.digest();
    let diff = 0;
    for (let i = 0; i < 16; i++) diff |= tag[i] ^ part[body.length + i];
    if (diff) return null;
    counterNonce[0] = 1;
    return csChacha.chacha20StreamXOR(subkey, counterNonce, body);
  };
  let fromParts;
  rows.push(['XChaCha20-Poly1305 open', '@chainsafe/as-chacha20poly1305 (ChaCha20 + Poly1305)', best(() => {
    fromParts = openFromParts(sealed);
  })]);
  if (!fromParts || hex(fromParts) !== hex(plain))
    throw new Error('@chainsafe/as-chacha20poly1305 (ChaCha20 + Poly1305) opened another plaintext');
  const damagedPart = sealed.slice();
  damagedPart[N - 1] ^= 0x80;
  if (openFromParts(damagedPart) !== null)
    throw new Error('@chainsafe/as-chacha20poly1305 (ChaCha20 + Poly1305) opened a damaged part');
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
  const asSha = await import('/m/@chainsafe/as-sha256/lib/index.js');
  const asShaWasm = await import('/m/@chainsafe/as-sha256/lib/wasm.js');
  const asHasher = new asSha.SHA256();
  rows.push(['SHA-256 update', '@chainsafe/as-sha256 (SHA256 class)', best(() => {
    got = hex(asHasher.init().update(plain).final());
  })]);
  if (got !== want) throw new Error('@chainsafe/as-sha256: another digest');
  // Its wasm exports driven directly: the class copies each 512-byte piece with slice() before it
  // hands it over; here the pieces are views.
  const ctx = asShaWasm.newInstance();
  const asInput = new Uint8Array(ctx.memory.buffer, ctx.input.value, ctx.INPUT_LENGTH);
  const asOutput = new Uint8Array(ctx.memory.buffer, ctx.output.value, 32);
  rows.push(['SHA-256 update', '@chainsafe/as-sha256 (wasm exports)', best(() => {
    ctx.init();
    for (let o = 0; o < N; o += ctx.INPUT_LENGTH) {
      const piece = plain.subarray(o, Math.min(N, o + ctx.INPUT_LENGTH));
      asInput.set(piece);
      ctx.update(ctx.input.value, piece.length);
    }
    ctx.final(ctx.output.value);
    got = hex(asOutput);
  })]);
  if (got !== want) throw new Error('@chainsafe/as-sha256 (wasm exports): another digest');
  notes.push('@chainsafe/as-sha256: SIMD build ' + (ctx.HAS_SIMD.valueOf() ? 'in use' : 'not in use') +
    ', ' + ctx.INPUT_LENGTH + ' bytes a call');
  rows.push(['SHA-256 one-shot (not incremental)', 'Web Crypto', await bestAsync(async () => {
    got = hex(await crypto.subtle.digest('SHA-256', plain));
  })]);
  self.postMessage({ rows, notes, agent: navigator.userAgent });
}
`;

const PAGE = `<!doctype html><title>crypto</title><script src="/page.js"></script>`;
const PAGE_SCRIPT = `
  const w = new Worker('/worker.js');
  w.onmessage = ({ data }) => { window.result = data; };
  w.onerror = (e) => { window.result = { error: e.message }; };
  w.postMessage('go');
  self.addEventListener('securitypolicyviolation', (e) => {
    window.result = { error: 'refused by the policy: ' + e.violatedDirective + ' ' + e.blockedURI };
  });
`;

const server = http.createServer((req, res) => {
  const url = new URL(req.url, 'http://x').pathname;
  const answer = (type, body) => {
    res.writeHead(200, { 'Content-Type': type, 'Content-Security-Policy': POLICY });
    return res.end(body);
  };
  if (url === '/') return answer('text/html', PAGE);
  if (url === '/page.js') return answer('text/javascript', PAGE_SCRIPT);
  if (url === '/worker.js') return answer('text/javascript', WORKER);
  const wrapped = url.startsWith('/cjs/');
  const file = path.join(modules, path.normalize(url.slice(wrapped ? 5 : 3)));
  if (!(wrapped || url.startsWith('/m/')) || !file.startsWith(modules + path.sep) || !fs.existsSync(file)) {
    res.writeHead(404);
    return res.end();
  }
  if (wrapped) {
    const name = path.relative(modules, file).split(path.sep).join('/');
    return answer('text/javascript', `cjs.define(${JSON.stringify(name)}, function (exports, require, module) {\n` +
      `${fs.readFileSync(file, 'utf8')}\n});\n`);
  }
  return answer(file.endsWith('.wasm') ? 'application/wasm' : 'text/javascript', fs.readFileSync(file));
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
  const versionOf = (pkg) => (pkg === 'Web Crypto' ? '' : version(pkg.split(' ')[0]));
  console.log('| on 8 MiB | package | version | MB/s |');
  console.log('|---|---|---|---|');
  for (const [what, pkg, rate] of result.rows)
    console.log(`| ${what} | ${pkg} | ${versionOf(pkg)} | ${rate.toFixed(0)} |`);
  for (const note of result.notes) console.log(note);
  console.log(`browser: ${result.agent}; best of ${rounds} rounds in a dedicated worker; all agreed`);
} finally {
  await browser.close();
  server.close();
}
