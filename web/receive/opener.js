// A dedicated worker that opens the sealed parts in order and hashes their plaintext, so that the
// page's own thread stays free to read the next parts from the network meanwhile.
//
//   {type: "init", dataKey}                       once
//   {type: "open", index, sealed, length, nonce, aad}
//                                              -> {type: "opened", index, plain, length}
//                                                 or {type: "damaged", index}
//   {type: "finish"}                           -> {type: "digest", hex}
// `sealed` is an ArrayBuffer whose first `length` bytes are the sealed part; it is handed over and
// comes back as `plain`, its first `length` bytes now the plaintext. Parts must come in order: the
// SHA-256 runs over the plaintext as it is opened. The page builds each part's nonce and
// additional data (format.js).
//
// Opening and hashing run on libsodium's own memory with its exported functions: the sealed bytes
// are copied in once and the plaintext out once, into the buffer they came in. The convenience
// wrappers would allocate a new plaintext array for every part and copy it in again to hash it;
// at 8 MiB a part that garbage, spread over the page and its two workers, is what the browser's
// memory grew by.
'use strict';

importScripts(
  '/receive/vendor/libsodium-sumo/dist/modules-sumo/libsodium-sumo.js',
  '/receive/vendor/libsodium-wrappers-sumo/dist/modules-sumo/libsodium-wrappers.js',
);

const KEY = 32;
const NONCE = 24;
const TAG = 16;
const AAD_MAX = 64;
const STATE = 128;  // crypto_hash_sha256_statebytes() is 104
const DIGEST = 32;

let lib = null;
let fixed = 0;        // key | nonce | additional data | hash state | digest
let work = 0;         // sealed part | plaintext
let workSize = 0;
let next = 0;

const at = (offset) => fixed + offset;
const KEY_AT = 0;
const NONCE_AT = KEY;
const AAD_AT = NONCE_AT + NONCE;
const STATE_AT = AAD_AT + AAD_MAX;
const DIGEST_AT = STATE_AT + STATE;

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
  heap.set(nonce, at(NONCE_AT));
  heap.set(aad, at(AAD_AT));
  const result = lib._crypto_aead_xchacha20poly1305_ietf_decrypt(
    plainAt, 0, 0, work, length, 0, at(AAD_AT), aad.length, 0, at(NONCE_AT), at(KEY_AT));
  if (result !== 0) return -1;
  const plainLength = length - TAG;
  lib._crypto_hash_sha256_update(at(STATE_AT), plainAt, plainLength, 0);
  new Uint8Array(sealed, 0, plainLength).set(heap.subarray(plainAt, plainAt + plainLength));
  return plainLength;
}

// The key and the last plaintext do not stay in the worker's memory once the file is done.
function wipe() {
  if (fixed) lib.HEAPU8.fill(0, fixed, fixed + DIGEST_AT + DIGEST);
  if (work) lib.HEAPU8.fill(0, work, work + workSize);
}

self.onmessage = async ({ data }) => {
  await sodium.ready;
  lib = sodium.libsodium;
  switch (data.type) {
    case 'init':
      if (!fixed) fixed = lib._malloc(DIGEST_AT + DIGEST);
      lib.HEAPU8.set(data.dataKey, at(KEY_AT));
      lib._crypto_hash_sha256_init(at(STATE_AT));
      next = 0;
      break;
    case 'open': {
      let length = -1;
      if (data.index === next) length = openPart(data.sealed, data.length, data.nonce, data.aad);
      if (length < 0) {
        self.postMessage({ type: 'damaged', index: data.index });
        return;
      }
      next++;
      self.postMessage({ type: 'opened', index: data.index, plain: data.sealed, length }, [data.sealed]);
      break;
    }
    case 'finish': {
      lib._crypto_hash_sha256_final(at(STATE_AT), at(DIGEST_AT));
      const digest = lib.HEAPU8.slice(at(DIGEST_AT), at(DIGEST_AT) + DIGEST);
      wipe();
      self.postMessage({ type: 'digest', hex: sodium.to_hex(digest) });
      break;
    }
    default:
      break;
  }
};
