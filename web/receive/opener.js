// A dedicated worker that opens the sealed parts in order and hashes their plaintext, so that the
// page's own thread stays free to read the next parts from the network meanwhile.
//
//   {type: "init", dataKey}                       once
//   {type: "open", index, sealed, nonce, aad}  ->  {type: "opened", index, plain}
//                                                 or {type: "damaged", index}
//   {type: "finish"}                           ->  {type: "digest", hex}
// Parts must come in order: the SHA-256 runs over the plaintext as it is opened. The page builds
// each part's nonce and additional data (format.js).
'use strict';

importScripts(
  '/receive/vendor/libsodium-sumo/dist/modules-sumo/libsodium-sumo.js',
  '/receive/vendor/libsodium-wrappers-sumo/dist/modules-sumo/libsodium-wrappers.js',
);

let dataKey = null;
let hash = null;
let next = 0;

self.onmessage = async ({ data }) => {
  await sodium.ready;
  switch (data.type) {
    case 'init':
      dataKey = data.dataKey;
      hash = sodium.crypto_hash_sha256_init();
      next = 0;
      break;
    case 'open': {
      let plain;
      try {
        if (data.index !== next) throw new Error('out of order');
        plain = sodium.crypto_aead_xchacha20poly1305_ietf_decrypt(
          null, new Uint8Array(data.sealed), data.aad, data.nonce, dataKey,
        );
      } catch {
        self.postMessage({ type: 'damaged', index: data.index });
        return;
      }
      next++;
      sodium.crypto_hash_sha256_update(hash, plain);
      // Handed over, not copied: the buffer must hold exactly the plaintext.
      if (plain.byteOffset !== 0 || plain.byteLength !== plain.buffer.byteLength) plain = plain.slice();
      self.postMessage({ type: 'opened', index: data.index, plain: plain.buffer }, [plain.buffer]);
      break;
    }
    case 'finish':
      self.postMessage({ type: 'digest', hex: sodium.to_hex(sodium.crypto_hash_sha256_final(hash)) });
      break;
    default:
      break;
  }
};
