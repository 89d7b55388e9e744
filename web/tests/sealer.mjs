// Sends a transfer through the service API from Node with libsodium, the way the sender seals
// one, for the cases ombrel-send cannot make: a sealed description that lies about the file, and
// a link that the test revokes with the owner token it keeps.
import sodiumModule from 'libsodium-wrappers-sumo';
import { webcrypto, createHash, randomBytes } from 'node:crypto';
import {
  CHUNK_SIZE, DATA_INFO, META_INFO, chunkAad, chunkCount, chunkNonce, metaAad, metaNonce, toB64u,
} from '../receive/format.js';

async function hkdf(key, salt, info) {
  const ikm = await webcrypto.subtle.importKey('raw', key, 'HKDF', false, ['deriveBits']);
  return new Uint8Array(
    await webcrypto.subtle.deriveBits({ name: 'HKDF', hash: 'SHA-256', salt, info }, ikm, 256),
  );
}

async function call(method, url, body, headers = {}) {
  const res = await fetch(url, {
    method,
    headers: { 'Content-Type': 'application/json', ...headers },
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  const text = await res.text();
  if (!res.ok) throw new Error(`${method} ${url}: ${res.status} ${text}`);
  return text ? JSON.parse(text) : {};
}

// Seals `bytes` as file `name`; `meta` replaces members of the sealed description. Returns the
// share link, the id and the owner token.
export async function sealAndSend(api, bytes, name, meta = {}) {
  await sodiumModule.ready;
  const sodium = sodiumModule;
  const key = new Uint8Array(randomBytes(32));
  const id = new Uint8Array(randomBytes(16));
  const dataKey = await hkdf(key, id, DATA_INFO);
  const metaKey = await hkdf(key, id, META_INFO);
  const size = bytes.length;
  const count = chunkCount(size);
  const description = {
    created: Math.floor(Date.now() / 1000),
    mime: 'application/octet-stream',
    name,
    sha256: createHash('sha256').update(bytes).digest('hex'),
    size,
    ...meta,
  };
  const sealedMeta = sodium.crypto_aead_xchacha20poly1305_ietf_encrypt(
    new TextEncoder().encode(JSON.stringify(description)), metaAad(id), null, metaNonce(id), metaKey,
  );
  const idText = toB64u(id);
  const cipherSize = size + 16 * count;
  const manifest = {
    v: 1, id: idText, chunkSize: CHUNK_SIZE, chunkCount: count, cipherSize, meta: toB64u(sealedMeta),
  };
  const created = await call('POST', `${api}/v1/transfers`, {
    chunkSize: CHUNK_SIZE, chunkCount: count, cipherSize, manifest,
    deviceId: toB64u(new Uint8Array(randomBytes(16))),
  });
  const parts = [];
  for (const { n, url } of created.parts) {
    const i = n - 1;
    const plain = bytes.subarray(i * CHUNK_SIZE, Math.min(size, (i + 1) * CHUNK_SIZE));
    const sealed = sodium.crypto_aead_xchacha20poly1305_ietf_encrypt(
      plain, chunkAad(id, i, count, size), null, chunkNonce(id, i), dataKey,
    );
    const res = await fetch(url, { method: 'PUT', body: sealed });
    if (res.status !== 200) throw new Error(`PUT part ${n}: ${res.status}`);
    parts.push({ n, etag: res.headers.get('ETag') });
  }
  const owner = { 'X-Owner-Token': created.ownerToken };
  const done = await call('POST', `${api}/v1/transfers/${idText}/complete`, { parts }, owner);
  return { link: `${done.link}#k=${toB64u(key)}`, id: idText, ownerToken: created.ownerToken };
}

export async function revoke(api, sent) {
  await call('DELETE', `${api}/v1/transfers/${sent.id}`, undefined, {
    'X-Owner-Token': sent.ownerToken,
  });
}
