// A dedicated worker that computes the whole file's SHA-256 over the plaintext parts, which the
// page hands it in order as they come out of the opening workers (opener.js).
//
//   {type: "init"}                             -> {type: "ready"}, once
//   {type: "update", index, data, length}      -> {type: "hashed", index, data, length}
//   {type: "finish"}                           -> {type: "digest", hex}
// `data` is an ArrayBuffer whose first `length` bytes are the next plaintext; it is handed over
// and comes back unchanged, for the page to save. Answers come in the order of the requests.
//
// hash-wasm's SHA-256 (wasm): in this browser it hashes an 8 MiB part about half as fast again as
// libsodium's, and Web Crypto's digest cannot be fed piece by piece.
'use strict';

importScripts('/receive/vendor/hash-wasm/dist/sha256.umd.min.js');

let hasher = null;
let started = null;

self.onmessage = async ({ data }) => {
  started ??= hashwasm.createSHA256();
  hasher ??= await started;
  switch (data.type) {
    case 'init':
      hasher.init();
      self.postMessage({ type: 'ready' });
      break;
    case 'update':
      hasher.update(new Uint8Array(data.data, 0, data.length));
      self.postMessage({ type: 'hashed', index: data.index, data: data.data, length: data.length }, [data.data]);
      break;
    case 'finish':
      self.postMessage({ type: 'digest', hex: hasher.digest('hex') });
      break;
    default:
      break;
  }
};
