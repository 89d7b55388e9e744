// A dedicated worker that opens sealed parts; the page runs several of them side by side, since
// each part's nonce and additional data are known before it arrives and parts open in any order.
// The whole-file SHA-256 is left to hasher.js, which takes the plaintexts in order.
//
//   {type: "init", dataKey}                    -> {type: "ready"}, once
//   {type: "open", index, sealed, length, nonce, aad}
//                                              -> {type: "opened", index, plain, length}
//                                                 or {type: "damaged", index, sealed}
//   {type: "wipe"}                             -> {type: "wiped"}: the key and the last part are
//                                                 gone from the worker's memory
// `sealed` is an ArrayBuffer whose first `length` bytes are the sealed part; it is handed over and
// comes back as `plain`, its first `length` bytes now the plaintext. Answers come in the order of
// the requests. The page builds each part's nonce and additional data (format.js).
//
// Opening runs on libsodium's own memory with its exported functions: the sealed bytes are copied
// in once and the plaintext out once, into the buffer they came in. The convenience wrappers
// would allocate a new plaintext array for every part; at 8 MiB a part that garbage is what the
// browser's memory grew by.
'use strict';

importScripts(
  '/receive/vendor/libsodium-sumo/dist/modules-sumo/libsodium-sumo.js',
  '/receive/vendor/libsodium-wrappers-sumo/dist/modules-sumo/libsodium-wrappers.js',
);

const KEY = 32;
const NONCE = 24;
const TAG = 16;
const AAD_MAX = 64;

let lib = null;
let fixed = 0;        // key | nonce | additional data
let work = 0;         // sealed part | plaintext
let workSize = 0;

const KEY_AT = 0;
const NONCE_AT = KEY;
const AAD_AT = NONCE_AT + NONCE;
const FIXED = AAD_AT + AAD_MAX;

function scratch(sealedLength) {
  const need = 2 * sealedLength;
  if (need <= workSize) return;
  if (work) lib._free(work);
  work = lib._malloc(need);
  if (!work) throw new Error('out of memory');
  workSize = need;
}

// Returns the plaintext length, or -1 if the part does not open.
function openPart(sealed, length, nonce, aad) {
  if (length < TAG || nonce.length !== NONCE || aad.length > AAD_MAX) return -1;
  scratch(length);
  const plainAt = work + length;
  // HEAPU8 is read again after every allocation: growing the memory replaces it.
  const heap = lib.HEAPU8;
  heap.set(new Uint8Array(sealed, 0, length), work);
  heap.set(nonce, fixed + NONCE_AT);
  heap.set(aad, fixed + AAD_AT);
  const result = lib._crypto_aead_xchacha20poly1305_ietf_decrypt(
    plainAt, 0, 0, work, length, 0, fixed + AAD_AT, aad.length, 0, fixed + NONCE_AT, fixed + KEY_AT);
  if (result !== 0) return -1;
  const plainLength = length - TAG;
  new Uint8Array(sealed, 0, plainLength).set(heap.subarray(plainAt, plainAt + plainLength));
  return plainLength;
}

self.onmessage = async ({ data }) => {
  await sodium.ready;
  lib = sodium.libsodium;
  switch (data.type) {
    case 'init':
      if (!fixed) fixed = lib._malloc(FIXED);
      lib.HEAPU8.set(data.dataKey, fixed + KEY_AT);
      self.postMessage({ type: 'ready' });
      break;
    case 'open': {
      const length = openPart(data.sealed, data.length, data.nonce, data.aad);
      if (length < 0) {
        self.postMessage({ type: 'damaged', index: data.index, sealed: data.sealed }, [data.sealed]);
        return;
      }
      self.postMessage({ type: 'opened', index: data.index, plain: data.sealed, length }, [data.sealed]);
      break;
    }
    case 'wipe':
      if (fixed) lib.HEAPU8.fill(0, fixed, fixed + FIXED);
      if (work) lib.HEAPU8.fill(0, work, work + workSize);
      self.postMessage({ type: 'wiped' });
      break;
    default:
      break;
  }
};
