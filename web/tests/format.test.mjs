// The page's reading of links, nonces, additional data and manifests, without a browser: the
// same byte vectors the sender's tests pin, keys and ids that must be refused, descriptions
// whose counts and sizes disagree, the sealed names cleaned by the table ombrel-receive's
// tests read too, and sizes written by the table the window's tests read.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import {
  MESSAGES, ReceiveError, chunkAad, chunkNonce, chunkCount, fromB64u, idFromPath, keyFromFragment,
  formatBytes, metaNonce, readManifest, readMeta, safeFileName, sealedChunkSize, toB64u, toHex,
} from '../receive/format.js';

const id = Uint8Array.from({ length: 16 }, (_, i) => 0xa0 + i);
const hex = (text) => Buffer.from(text).toString('hex');

test('nonces and additional data match the sender byte for byte', () => {
  assert.equal(toHex(chunkNonce(id, 0)), 'a0a1a2a3a4a5a6a7a8a9aaabacadaeaf0000000000000000');
  assert.equal(toHex(chunkNonce(id, 258)), 'a0a1a2a3a4a5a6a7a8a9aaabacadaeaf0000000000000102');
  assert.equal(toHex(metaNonce(id)), 'a0a1a2a3a4a5a6a7a8a9aaabacadaeafffffffffffffffff');
  assert.equal(toHex(chunkAad(id, 1, 3, 20971520)),
    hex('ombrel/v1/chunk') + 'a0a1a2a3a4a5a6a7a8a9aaabacadaeaf' + '0000000000000001' +
    '0000000000000003' + '0000000001400000');
  // Sizes past 4 GiB use the high word.
  assert.equal(toHex(chunkAad(id, 600, 641, 5 * 2 ** 30 + 7)).slice(-48),
    '0000000000000258' + '0000000000000281' + '0000000140000007');
});

test('chunk layout: an empty file is one chunk of a tag', () => {
  const cases = [
    [0, 1, 16], [1, 1, 17], [8388608, 1, 8388624], [8388609, 2, 17], [3 * 8388608 + 5, 4, 21],
  ];
  for (const [size, count, lastSealed] of cases) {
    assert.equal(chunkCount(size), count, `${size}`);
    assert.equal(sealedChunkSize(size, count - 1), lastSealed, `${size}`);
  }
});

test('links: ids and keys that cannot be right are refused', () => {
  const key = toB64u(Uint8Array.from({ length: 32 }, (_, i) => i));
  assert.deepEqual(keyFromFragment(`#k=${key}`).key, fromB64u(key));
  assert.equal(keyFromFragment(`#x=1&k=${key}`).key.length, 32);
  const refused = [
    ['', 'missing'], ['#', 'missing'], ['#k=', 'missing'], ['#key=abc', 'missing'],
    [`#k=${key.slice(0, 42)}`, 'malformed'],       // one character short
    [`#k=${key}A`, 'malformed'],                   // one too many
    [`#k=${key.slice(0, 42)}B`, 'malformed'],      // not canonical: the spare low bits are set
    [`#k=${key.slice(0, 42)}+`, 'malformed'],      // standard base64, not base64url
    [`#k=${key.slice(0, 20)}%00${key.slice(23)}`, 'malformed'],
  ];
  for (const [fragment, what] of refused) {
    assert.equal(keyFromFragment(fragment)[what], true, fragment);
    assert.equal(keyFromFragment(fragment).key, undefined, fragment);
  }
  assert.equal(idFromPath(`/t/${toB64u(id)}`).text, toB64u(id));
  for (const path of ['/t/short', `/t/${toB64u(id)}/`, `/x/${toB64u(id)}`, '/t/' + 'B'.repeat(21) + 'B']) {
    assert.equal(idFromPath(path), null, path);
  }
});

test('manifests and descriptions whose counts and sizes disagree are refused', () => {
  const idText = toB64u(id);
  const manifest = (over) => ({
    v: 1, id: idText, chunkSize: 8388608, chunkCount: 2, cipherSize: 8388609 + 32,
    meta: toB64u(new Uint8Array(40)), ...over,
  });
  assert.equal(readManifest({ id: idText, manifest: manifest({}) }, idText).length, 40);
  const badManifests = [
    { v: 2 }, { id: 'A'.repeat(22) }, { chunkSize: 4096 }, { chunkCount: 0 }, { chunkCount: 3 },
    { cipherSize: 8388608 + 32 }, { cipherSize: 2 ** 60 }, { chunkCount: 1.5 }, { meta: 'not base64!' },
    { meta: '' },
  ];
  for (const over of badManifests) {
    assert.throws(() => readManifest({ id: idText, manifest: manifest(over) }, idText),
      (e) => e instanceof ReceiveError && e.message === MESSAGES.inconsistent, JSON.stringify(over));
  }
  assert.throws(() => readManifest({ id: 'B'.repeat(22), manifest: manifest({}) }, idText), ReceiveError);

  const meta = (over) => new TextEncoder().encode(JSON.stringify({
    created: 1700000000, mime: 'text/plain', name: 'a.txt', sha256: 'ab'.repeat(32), size: 8388609,
    ...over,
  }));
  assert.equal(readMeta(meta({}), manifest({})).name, 'a.txt');
  const badMetas = [
    { size: 8388608 }, { size: 3 * 8388608 }, { size: -1 }, { size: '8388609' },
    { sha256: 'AB'.repeat(32) }, { sha256: 'ab' }, { name: 7 }, { created: null },
  ];
  for (const over of badMetas) {
    assert.throws(() => readMeta(meta(over), manifest({})),
      (e) => e instanceof ReceiveError && e.message === MESSAGES.inconsistent, JSON.stringify(over));
  }
  assert.throws(() => readMeta(new Uint8Array([0xff, 0xfe]), manifest({})), ReceiveError);
});

test('sealed names are cleaned by the same table as ombrel-receive', () => {
  const table = JSON.parse(
    fs.readFileSync(new URL('../../core/tests/data/file-names.json', import.meta.url), 'utf8'));
  assert.ok(table.cases.length > 0);
  for (const { what, sealed, safe } of table.cases) assert.equal(safeFileName(sealed), safe, what);
  // Text the table cannot hold (the C++ side's JSON reader refuses lone surrogates) but a sealed
  // description read with JSON.parse can: unpaired surrogates go.
  assert.equal(safeFileName('a\ud83db\ude00.txt'), 'ab.txt');
  assert.equal(safeFileName(JSON.parse('"\\ud800.x"')), 'x');
});

test('sizes are written by the same table as the desktop window', () => {
  const table = JSON.parse(
    fs.readFileSync(new URL('../../core/tests/data/byte-sizes.json', import.meta.url), 'utf8'));
  assert.ok(table.cases.length > 0);
  for (const { what, bytes, text } of table.cases) assert.equal(formatBytes(bytes), text, what);
});

test('the page serves the window\'s text face, the same files, with its licence', () => {
  const assets = new URL('../../assets/fonts/', import.meta.url);
  const page = new URL('../receive/fonts/', import.meta.url);
  const faces = fs.readdirSync(assets).filter((f) => /^public-sans-.*\.woff2$/.test(f));
  assert.ok(faces.length > 0);
  assert.deepEqual(fs.readdirSync(page).sort(), [...faces, 'LICENSE-public-sans.txt'].sort());
  for (const f of [...faces, 'LICENSE-public-sans.txt']) {
    assert.ok(fs.readFileSync(new URL(f, page)).equals(fs.readFileSync(new URL(f, assets))), f);
  }
});
