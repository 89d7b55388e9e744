// The byte formats of a transfer as the receiving page reads them: the link's key, the chunk
// layout, nonces and additional data, the manifest and its sealed metadata. No DOM and no
// network here, so the same module runs in Node for its tests.
//
//   dataKey = HKDF-SHA256(ikm = key, salt = transferId, info = "ombrel/v1/data"), 32 bytes
//   metaKey = HKDF-SHA256(ikm = key, salt = transferId, info = "ombrel/v1/meta"), 32 bytes
//   chunk i (0-based, part i + 1): XChaCha20-Poly1305, nonce transferId || be64(i),
//     aad "ombrel/v1/chunk" || transferId || be64(i) || be64(count) || be64(plain size)
//   metadata: nonce transferId || 0xFF×8, aad "ombrel/v1/meta" || transferId

export const CHUNK_SIZE = 8388608;
export const TAG_SIZE = 16;
export const KEY_SIZE = 32;
export const ID_SIZE = 16;

export const MESSAGES = {
  badKey: 'The key in this link does not open this file.',
  noKey: 'This link has no key. Ask the sender for the whole link, including the part after “#”.',
  gone: 'This link does not exist, was revoked or has expired.',
  inconsistent:
    'This file cannot be received: its description is inconsistent (its part count and sizes disagree).',
};

// A failure that the page shows as it is: its message is a sentence for the person receiving.
export class ReceiveError extends Error {
  constructor(message) {
    super(message);
    this.name = 'ReceiveError';
  }
}

const encoder = new TextEncoder();
export const utf8 = (text) => encoder.encode(text);

const B64U = /^[A-Za-z0-9_-]*$/;

// base64url without padding (RFC 4648 §5); null for text that is not canonical base64url.
export function fromB64u(text) {
  if (typeof text !== 'string' || !B64U.test(text) || text.length % 4 === 1) return null;
  const std = text.replace(/-/g, '+').replace(/_/g, '/');
  let binary;
  try {
    binary = atob(std + '='.repeat((4 - (std.length % 4)) % 4));
  } catch {
    return null;
  }
  const out = new Uint8Array(binary.length);
  for (let i = 0; i < binary.length; i++) out[i] = binary.charCodeAt(i);
  // Canonical only: the unused low bits of the last character must be zero.
  if (toB64u(out) !== text) return null;
  return out;
}

export function toB64u(bytes) {
  let binary = '';
  for (let i = 0; i < bytes.length; i++) binary += String.fromCharCode(bytes[i]);
  return btoa(binary).replace(/\+/g, '-').replace(/\//g, '_').replace(/=+$/, '');
}

export function toHex(bytes) {
  return Array.from(bytes, (b) => b.toString(16).padStart(2, '0')).join('');
}

// The transfer id of a /t/<id> path, as 16 bytes, or null.
export function idFromPath(pathname) {
  const m = /^\/t\/([A-Za-z0-9_-]{22})$/.exec(pathname);
  if (!m) return null;
  const bytes = fromB64u(m[1]);
  return bytes && bytes.length === ID_SIZE ? { text: m[1], bytes } : null;
}

// The key of a link's fragment ("#k=<43 characters>"): {key} with 32 bytes, {missing: true} when
// the fragment has no key at all, {malformed: true} when it has one that cannot be a key.
export function keyFromFragment(hash) {
  const fragment = (hash || '').replace(/^#/, '');
  const value = new URLSearchParams(fragment).get('k');
  if (value === null || value === '') return { missing: true };
  const key = value.length === 43 ? fromB64u(value) : null;
  return key && key.length === KEY_SIZE ? { key } : { malformed: true };
}

export function chunkCount(plainSize) {
  return plainSize === 0 ? 1 : Math.ceil(plainSize / CHUNK_SIZE);
}

export function plainChunkSize(plainSize, index) {
  return Math.min(plainSize - index * CHUNK_SIZE, CHUNK_SIZE);
}

export function sealedChunkSize(plainSize, index) {
  return plainChunkSize(plainSize, index) + TAG_SIZE;
}

function be64(out, offset, value) {
  // Sizes stay below 2^53, so the high word is a plain division.
  const view = new DataView(out.buffer, out.byteOffset, out.byteLength);
  view.setUint32(offset, Math.floor(value / 2 ** 32));
  view.setUint32(offset + 4, value >>> 0);
}

function concat(...parts) {
  const out = new Uint8Array(parts.reduce((n, p) => n + p.length, 0));
  let at = 0;
  for (const p of parts) {
    out.set(p, at);
    at += p.length;
  }
  return out;
}

const CHUNK_LABEL = utf8('ombrel/v1/chunk');
const META_LABEL = utf8('ombrel/v1/meta');
export const DATA_INFO = utf8('ombrel/v1/data');
export const META_INFO = utf8('ombrel/v1/meta');

export function chunkNonce(transferId, index) {
  const nonce = new Uint8Array(24);
  nonce.set(transferId.subarray(0, 16));
  be64(nonce, 16, index);
  return nonce;
}

export function chunkAad(transferId, index, count, plainSize) {
  const numbers = new Uint8Array(24);
  be64(numbers, 0, index);
  be64(numbers, 8, count);
  be64(numbers, 16, plainSize);
  return concat(CHUNK_LABEL, transferId.subarray(0, 16), numbers);
}

export function metaNonce(transferId) {
  const nonce = new Uint8Array(24).fill(0xff);
  nonce.set(transferId.subarray(0, 16));
  return nonce;
}

export function metaAad(transferId) {
  return concat(META_LABEL, transferId.subarray(0, 16));
}

const isCount = (v) => Number.isSafeInteger(v) && v >= 0;

// Checks what the manifest says before its metadata is opened: its shape, that it names this
// transfer, and that its count and sealed size can belong together. Returns the sealed metadata.
export function readManifest(answer, idText) {
  const m = answer && answer.manifest;
  if (!m || typeof m !== 'object' || m.v !== 1 || answer.id !== idText || m.id !== idText) {
    throw new ReceiveError(MESSAGES.inconsistent);
  }
  if (m.chunkSize !== CHUNK_SIZE || !isCount(m.chunkCount) || m.chunkCount < 1 ||
      !isCount(m.cipherSize)) {
    throw new ReceiveError(MESSAGES.inconsistent);
  }
  const plain = m.cipherSize - TAG_SIZE * m.chunkCount;
  if (plain < 0 || chunkCount(plain) !== m.chunkCount) throw new ReceiveError(MESSAGES.inconsistent);
  const sealed = typeof m.meta === 'string' ? fromB64u(m.meta) : null;
  if (!sealed || sealed.length < TAG_SIZE) throw new ReceiveError(MESSAGES.inconsistent);
  return sealed;
}

// Reads the opened metadata and checks it against the manifest's count and sizes.
export function readMeta(plaintext, manifest) {
  let meta;
  try {
    meta = JSON.parse(new TextDecoder('utf-8', { fatal: true }).decode(plaintext));
  } catch {
    throw new ReceiveError(MESSAGES.inconsistent);
  }
  const ok =
    meta && typeof meta === 'object' && typeof meta.name === 'string' &&
    typeof meta.mime === 'string' && isCount(meta.size) && Number.isFinite(meta.created) &&
    typeof meta.sha256 === 'string' && /^[0-9a-f]{64}$/.test(meta.sha256);
  if (!ok) throw new ReceiveError(MESSAGES.inconsistent);
  if (manifest.chunkCount !== chunkCount(meta.size) ||
      manifest.cipherSize !== meta.size + TAG_SIZE * manifest.chunkCount) {
    throw new ReceiveError(MESSAGES.inconsistent);
  }
  return meta;
}

// The sealed name made safe to offer as one file name, by the same rule as ombrel-receive (the
// two are tested against one table of cases): the part after the last "/" or "\\", without
// control characters (C0, DEL, C1), marks that reorder text, unpaired surrogates and the
// byte-order mark, without leading dots and blanks (no hidden file) and trailing blanks, cut to
// at most 200 bytes of UTF-8 keeping a short extension. An empty result becomes FALLBACK_NAME.
export const FALLBACK_NAME = 'received-file';
const MAX_NAME_BYTES = 200;

const isDirectionMark = (u) =>
  u === 0x061c || u === 0x200e || u === 0x200f || (u >= 0x202a && u <= 0x202e) ||
  (u >= 0x2066 && u <= 0x2069);

const utf8Length = (text) => encoder.encode(text).length;

export function safeFileName(sealed) {
  const last = sealed.slice(Math.max(sealed.lastIndexOf('/'), sealed.lastIndexOf('\\')) + 1);
  let kept = '';
  // By code point; an unpaired surrogate comes as one code unit of its own.
  for (const ch of last) {
    const u = ch.codePointAt(0);
    if (u < 0x20 || (u >= 0x7f && u <= 0x9f) || isDirectionMark(u) ||
        (u >= 0xd800 && u <= 0xdfff) || u === 0xfeff) continue;
    kept += ch;
  }
  // \s is the same set of blanks the C++ side trims once the characters above are gone.
  let name = kept.replace(/^[.\s]+/, '').replace(/\s+$/, '');
  if (utf8Length(name) > MAX_NAME_BYTES) {
    const dot = name.lastIndexOf('.');
    const ext = dot > 0 && name.length - dot <= 16 ? name.slice(dot) : '';
    let base = name.slice(0, name.length - ext.length);
    while (base && utf8Length(base + ext) > MAX_NAME_BYTES) {
      const last = base.charCodeAt(base.length - 1);
      const low = base.length >= 2 && last >= 0xdc00 && last <= 0xdfff;
      base = base.slice(0, low ? -2 : -1);
    }
    name = base + ext;
  }
  return name || FALLBACK_NAME;
}

// A byte count as the desktop window writes it (the two are tested against one table of cases):
// below 1024 in bytes ("1023 B"), else in units of 1024 ("KB" up to "TB", which is never left)
// with two decimals below 10, one below 100 and none above, rounded as the C library's fixed
// format rounds: to the nearest, an exact half to the even digit (1.125 -> "1.12"). Counts here
// are whole numbers, so the rounding is done exactly, in integers.
const UNITS = ['KB', 'MB', 'GB', 'TB'];

export function formatBytes(n) {
  if (!Number.isSafeInteger(n)) n = Math.round(n);
  if (n < 1024) return `${n} B`;
  const count = BigInt(n);
  let unit = 1024n;
  let i = 0;
  while (count >= unit * 1024n && i < UNITS.length - 1) {
    unit *= 1024n;
    i++;
  }
  const decimals = count < 10n * unit ? 2 : count < 100n * unit ? 1 : 0;
  const scale = 10n ** BigInt(decimals);
  const scaled = count * scale;
  let q = scaled / unit;
  const twice = 2n * (scaled % unit);
  if (twice > unit || (twice === unit && q % 2n === 1n)) q++;
  const whole = (q / scale).toString();
  if (decimals === 0) return `${whole} ${UNITS[i]}`;
  return `${whole}.${(q % scale).toString().padStart(decimals, '0')} ${UNITS[i]}`;
}

export function formatDuration(seconds) {
  if (!Number.isFinite(seconds)) return '…';
  const s = Math.max(0, Math.round(seconds));
  if (s < 60) return `${s} s`;
  const m = Math.floor(s / 60);
  if (m < 60) return `${m} min ${s % 60} s`;
  return `${Math.floor(m / 60)} h ${m % 60} min`;
}
