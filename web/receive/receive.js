// The receiving page: opens a /t/<id>#k=<key> link in the browser. The key is read from the
// fragment, which browsers never send, and taken out of the address bar at once; it is used here
// only, with Web Crypto (HKDF), libsodium (XChaCha20-Poly1305) and hash-wasm (SHA-256), and no
// request, log or referrer carries it. The page shows the file's name, size, type and expiry from the sealed
// metadata, and on "Download" fetches the sealed parts a few at a time, opens them side by side in
// several workers (opener.js), hashes the plaintext in order in another (hasher.js), and streams
// it to disk (sinks.js). A file whose SHA-256 does not match what the sender sealed is never
// completed: the save fails instead.
import {
  ReceiveError, MESSAGES, DATA_INFO, META_INFO, idFromPath, keyFromFragment, readManifest,
  readMeta, chunkNonce, chunkAad, metaNonce, metaAad, sealedChunkSize, safeFileName, formatBytes, formatDuration,
} from './format.js';
import { registerWorker, WorkerSink, pickFile, BlobSink, BLOB_LIMIT } from './sinks.js';

const STALL_MS = 30000;  // a request that sends nothing for this long has stalled
const PARALLEL = 4;      // parts fetched at once
// Workers that open parts side by side; the SHA-256 has one more of its own.
const OPENERS = Math.max(2, Math.min(4, (navigator.hardwareConcurrency || 2) - 1));
const WINDOW = OPENERS + 4; // parts in memory at once, from the start of their fetch to their write
const RETRIES = 2;       // further tries of a part after a network error or a 5xx answer
const STAGING = 1 << 20; // bytes read from the network at a time

const SENTENCES = {
  stalled: 'The transfer service stopped sending data for 30 seconds. Check your connection and try again later.',
  offline: 'The transfer service cannot be reached. Check your connection and try again.',
  hash: 'The received file does not match the fingerprint its sender sealed with it, so it was not saved.',
  tooLarge: 'This browser cannot save a file this large from a web page. Open the link in a current desktop browser.',
  noCrypto: 'This page could not start its decryption code. Reload the page, or try a current browser.',
  failed: 'Receiving stopped because of an error in this page. Reload the page and try again.',
};
const damaged = (n, count) =>
  `Part ${n} of ${count} is damaged or was altered: it does not match its seal. The download was stopped.`;
const wrongSize = (n, count, got, want) =>
  `Part ${n} of ${count} has ${got} bytes instead of ${want}: it was cut short or altered. The download was stopped.`;

const $ = (id) => document.getElementById(id);

function setState(state) {
  document.body.dataset.state = state;
}

// Moves the keyboard focus to `to` when it is on one of `from`, which are about to go: a person
// using the keyboard or a screen reader stays where the page goes on, not at its top.
function handFocus(from, to) {
  if (from.some((id) => document.activeElement === $(id))) to.focus();
}

function showError(message) {
  $('error').textContent = message;
  $('error').hidden = false;
  handFocus(['status', 'download'], $('error'));
  $('status').hidden = true;
  $('download').hidden = true;
  setState('error');
}

function sentenceOf(error) {
  if (error instanceof ReceiveError) return error.message;
  if (error instanceof TypeError) return SENTENCES.offline;
  return SENTENCES.failed;
}

class Stalled extends Error {}

// A fetch whose every wait (for the answer, then for each piece of its body) is limited to
// STALL_MS; `stop` aborts it from outside. Each read only notes the time: one timer per fetch
// checks it, instead of a timer set and cleared for each of the thousands of reads a large file
// takes.
class LimitedFetch {
  constructor(url, headers, stop) {
    this.abort = new AbortController();
    this.stalled = false;
    this.onStop = () => this.abort.abort();
    stop.addEventListener('abort', this.onStop);
    this.stop = stop;
    this.arm();
    this.watch(STALL_MS);
    this.response = fetch(url, {
      headers,
      signal: this.abort.signal,
      cache: 'no-store',
      credentials: 'omit',
      referrerPolicy: 'no-referrer',
    }).catch((e) => this.fail(e));
  }

  arm() {
    this.active = performance.now();
  }

  watch(ms) {
    this.timer = setTimeout(() => {
      const quiet = performance.now() - this.active;
      if (quiet < STALL_MS) {
        this.watch(STALL_MS - quiet);
        return;
      }
      this.stalled = true;
      this.abort.abort();
    }, ms);
  }

  fail(e) {
    throw this.stalled ? new Stalled() : e;
  }

  async read(reader, view = undefined) {
    this.arm();
    try {
      return await (view ? reader.read(view) : reader.read());
    } catch (e) {
      return this.fail(e);
    }
  }

  done() {
    clearTimeout(this.timer);
    this.stop.removeEventListener('abort', this.onStop);
  }
}

async function fetchJson(url) {
  const stop = new AbortController();
  const f = new LimitedFetch(url, { Accept: 'application/json' }, stop.signal);
  try {
    const res = await f.response;
    const body = await Promise.race([
      res.text(),
      new Promise((_, reject) => f.abort.signal.addEventListener('abort', () => reject(new Stalled()))),
    ]);
    return { status: res.status, body };
  } catch (e) {
    if (e instanceof Stalled || f.stalled) throw new ReceiveError(SENTENCES.stalled);
    throw e;
  } finally {
    f.done();
  }
}

async function deriveKeys(key, transferId) {
  const ikm = await crypto.subtle.importKey('raw', key, 'HKDF', false, ['deriveBits']);
  const derive = async (info) =>
    new Uint8Array(
      await crypto.subtle.deriveBits({ name: 'HKDF', hash: 'SHA-256', salt: transferId, info }, ikm, 256),
    );
  return { data: await derive(DATA_INFO), meta: await derive(META_INFO) };
}

async function loadSodium() {
  if (!window.sodium || !window.sodium.ready) throw new ReceiveError(SENTENCES.noCrypto);
  try {
    await window.sodium.ready;
  } catch {
    throw new ReceiveError(SENTENCES.noCrypto);
  }
  return window.sodium;
}

// Throughput over the last few seconds and the time left.
class Progress {
  constructor(total) {
    this.total = total;
    this.done = 0;
    this.samples = [{ t: performance.now(), done: 0 }];
    this.shown = 0;
    this.quarter = 0;  // the last quarter read out to screen readers
    this.later = null;  // a pending show()
    $('progress').hidden = false;
  }

  add(bytes) {
    this.done += bytes;
    const t = performance.now();
    if (t - this.shown < 250 && this.done < this.total) {
      // Shown a moment later, so that the last bytes before a pause (a slow part) are not left out.
      this.later ??= setTimeout(() => this.show(performance.now()), 250 - (t - this.shown));
      return;
    }
    this.show(t);
  }

  show(t) {
    clearTimeout(this.later);
    this.later = null;
    this.shown = t;
    this.samples.push({ t, done: this.done });
    while (this.samples.length > 2 && t - this.samples[0].t > 5000) this.samples.shift();
    const first = this.samples[0];
    const rate = t > first.t ? ((this.done - first.done) * 1000) / (t - first.t) : 0;
    const left = rate > 0 ? (this.total - this.done) / rate : Infinity;
    const bar = $('bar');
    bar.max = Math.max(1, this.total);
    bar.value = this.done;
    $('progress-text').textContent =
      `${formatBytes(this.done)} of ${formatBytes(this.total)} · ${formatBytes(Math.round(rate))}/s · ` +
      `${formatDuration(left)} left`;
    // The text above changes four times a second, too often to be read out; a screen reader hears
    // each quarter instead, and the end from the status line.
    const quarter = Math.floor((this.done * 4) / Math.max(1, this.total));
    if (quarter > this.quarter && quarter < 4) {
      this.quarter = quarter;
      $('progress-say').textContent = `${quarter * 25}% received`;
    }
  }
}

// Buffers to read parts into, used again once the download has taken their bytes: receiving
// makes next to no garbage, which the browser would otherwise collect late and hold meanwhile.
class BufferPool {
  constructor(keep) {
    this.keep = keep;
    this.spare = [];
  }

  // A view of `size` bytes at the start of a buffer.
  take(size) {
    const i = this.spare.findIndex((b) => b.byteLength >= size);
    const buffer = i >= 0 ? this.spare.splice(i, 1)[0] : new ArrayBuffer(size);
    return new Uint8Array(buffer, 0, size);
  }

  give(buffer) {
    if (buffer instanceof ArrayBuffer && buffer.byteLength > 0 && this.spare.length < this.keep) {
      this.spare.push(buffer);
    }
  }
}

// Fetches sealed parts, each into a buffer of its exact size (the pipeline below decides which and
// how many at once). A broken connection or a 5xx answer is tried again from where it stopped (a Range with
// If-Range, so a changed part starts over); a stall, a 404 or a wrong size ends the download.
class PartFetcher {
  constructor(idText, count, plainSize, pool, onBytes) {
    Object.assign(this, { idText, count, plainSize, pool, onBytes });
    this.stagings = new BufferPool(PARALLEL);
    this.stop = new AbortController();
  }

  cancel() {
    this.stop.abort();
  }

  async fetchPart(i) {
    const n = i + 1;
    const want = sealedChunkSize(this.plainSize, i);
    const buffer = this.pool.take(want);
    let staging = this.stagings.take(STAGING).buffer;
    let got = 0;
    let etag = null;
    for (let attempt = 0; ; attempt++) {
      const headers = {};
      if (got > 0 && etag) {
        headers.Range = `bytes=${got}-`;
        headers['If-Range'] = etag;
      }
      const f = new LimitedFetch(`/parts/${this.idText}/${n}`, headers, this.stop.signal);
      try {
        const res = await f.response;
        if (res.status === 404) throw new ReceiveError(MESSAGES.gone);
        if (res.status >= 500) throw new TypeError(`HTTP ${res.status}`);
        const resumed = res.status === 206 && (res.headers.get('Content-Range') || '').startsWith(`bytes ${got}-`);
        if (!resumed && res.status !== 200) {
          throw new ReceiveError(`The transfer service refused part ${n} of ${this.count} (HTTP ${res.status}).`);
        }
        if (!resumed) {
          this.onBytes(-got);
          got = 0;
        }
        etag = res.headers.get('ETag');
        // Where the browser has it, the body is read into one staging buffer that each read hands
        // back, instead of a new array per read that waits for the garbage collector.
        let byob = null;
        try {
          byob = res.body.getReader({ mode: 'byob' });
        } catch {
          byob = null;
        }
        const reader = byob || res.body.getReader();
        if (byob && staging.byteLength === 0) staging = new ArrayBuffer(STAGING);  // lost to a failed read
        for (;;) {
          let view;
          if (byob) view = new Uint8Array(staging, 0, Math.min(staging.byteLength, want + 1 - got));
          const { done, value } = await f.read(reader, view);
          if (byob && value) staging = value.buffer;
          if (done) break;
          if (got + value.length > want) {
            reader.cancel().catch(() => {});
            throw new ReceiveError(wrongSize(n, this.count, got + value.length, want));
          }
          buffer.set(value, got);
          got += value.length;
          this.onBytes(value.length);
        }
        if (got !== want) throw new ReceiveError(wrongSize(n, this.count, got, want));
        return buffer;
      } catch (e) {
        if (e instanceof Stalled || f.stalled) throw new ReceiveError(SENTENCES.stalled);
        if (this.stop.signal.aborted || !(e instanceof TypeError) || attempt >= RETRIES) throw e;
        await new Promise((resolve) => setTimeout(resolve, 1000 * (attempt + 1)));
      } finally {
        f.done();
        if (got === want) this.stagings.give(staging);
      }
    }
  }
}

// A dedicated worker that answers each request in the order it was asked (opener.js, hasher.js).
// If the worker cannot start, or is closed, every pending and later request fails.
class WorkerQueue {
  constructor(url) {
    this.pending = [];
    this.failure = null;
    this.worker = new Worker(url);
    this.worker.onmessage = ({ data }) => this.pending.shift()?.resolve(data);
    this.worker.onerror = (e) => {
      e.preventDefault();
      this.close(new ReceiveError(SENTENCES.noCrypto));
    };
  }

  get busy() {
    return this.pending.length;
  }

  ask(message, transfer = []) {
    if (this.failure) return Promise.reject(this.failure);
    return new Promise((resolve, reject) => {
      this.pending.push({ resolve, reject });
      this.worker.postMessage(message, transfer);
    });
  }

  close(failure = new ReceiveError(SENTENCES.failed)) {
    if (this.failure) return;
    this.failure = failure;
    this.worker.terminate();
    for (const w of this.pending.splice(0)) w.reject(failure);
  }
}

// Opens the parts in several workers at once (opener.js), each part in whichever has the fewest
// waiting, and hashes the plaintexts in order in a worker of its own (hasher.js).
class Crypto {
  constructor(keys, id, count, size, openers) {
    Object.assign(this, { id, count, size });
    this.openers = Array.from({ length: openers }, () => new WorkerQueue('/receive/opener.js'));
    this.hasher = new WorkerQueue('/receive/hasher.js');
    // Resolves once every worker has loaded its code: none is stopped while it still loads.
    this.ready = Promise.all([
      ...this.openers.map((o) => o.ask({ type: 'init', dataKey: keys.data })),
      this.hasher.ask({ type: 'init' }),
    ]);
    this.ready.catch(() => {});
  }

  // The plaintext of part index + 1. The sealed buffer is handed over to a worker and comes back
  // holding the plaintext.
  async open(index, sealed) {
    const opener = this.openers.reduce((a, b) => (b.busy < a.busy ? b : a));
    const answer = await opener.ask({
      type: 'open',
      index,
      sealed: sealed.buffer,
      length: sealed.length,
      nonce: chunkNonce(this.id.bytes, index),
      aad: chunkAad(this.id.bytes, index, this.count, this.size),
    }, [sealed.buffer]);
    if (answer.type !== 'opened') throw new ReceiveError(damaged(index + 1, this.count));
    return new Uint8Array(answer.plain, 0, answer.length);
  }

  // Adds the next plaintext to the file's SHA-256; resolves with it once it is hashed. Calls must
  // come in the file's order.
  async hash(index, plain) {
    const answer = await this.hasher.ask(
      { type: 'update', index, data: plain.buffer, length: plain.length }, [plain.buffer]);
    return new Uint8Array(answer.data, 0, answer.length);
  }

  async digest() {
    return (await this.hasher.ask({ type: 'finish' })).hex;
  }

  // Clears the key and the last plaintext out of the opening workers' memory.
  wipe() {
    return Promise.all(this.openers.map((o) => o.ask({ type: 'wipe' })));
  }

  close() {
    for (const o of this.openers) o.close();
    this.hasher.close();
  }
}

// A promise with its resolve and reject at hand.
function deferred() {
  const d = {};
  d.promise = new Promise((resolve, reject) => Object.assign(d, { resolve, reject }));
  d.promise.catch(() => {});
  return d;
}

// Moves every part through fetch -> open -> hash -> write. Fetches and opens run side by side and
// finish in any order; hashing and writing go in the file's order. At most `window` parts are
// between the start of their fetch and the end of their write: a slow disk, hasher or opener
// holds back the network reads, so memory does not follow the file's size. The first failure
// ends it; the caller then stops the fetches and the workers.
async function pipeline({ count, window, parallel, fetchPart, openPart, hashPart, writePart }) {
  const opened = new Map();  // index -> deferred plaintext
  const slot = (i) => {
    if (!opened.has(i)) opened.set(i, deferred());
    return opened.get(i);
  };
  let started = 0;
  let fetching = 0;
  let written = 0;
  let failure = null;
  const failed = deferred();
  const fail = (e) => {
    if (failure) return;
    failure = e;
    failed.reject(e);
  };
  const startMore = () => {
    while (!failure && started < count && started < written + window && fetching < parallel) {
      const i = started++;
      fetching++;
      const d = slot(i);
      fetchPart(i)
        .then((sealed) => {
          fetching--;
          startMore();
          return openPart(i, sealed);
        }, (e) => {
          fetching--;
          throw e;
        })
        .then(d.resolve, (e) => {
          d.reject(e);
          fail(e);
        });
    }
  };
  const hashed = new Map();  // index -> promise of the hashed plaintext
  let waiter = null;  // the writer, waiting for the next part to be handed to the hasher
  const hashing = (async () => {
    for (let i = 0; i < count && !failure; i++) {
      const plain = await slot(i).promise;
      opened.delete(i);
      const p = hashPart(i, plain);
      p.catch(fail);
      hashed.set(i, p);
      waiter?.();
    }
  })();
  const hashedPart = async (i) => {
    while (!hashed.has(i)) await new Promise((resolve) => { waiter = resolve; });
    const p = hashed.get(i);
    hashed.delete(i);
    return p;
  };
  const writing = (async () => {
    for (let i = 0; i < count; i++) {
      const plain = await hashedPart(i);
      await writePart(i, plain);
      written++;
      startMore();
    }
  })();
  startMore();
  hashing.catch(fail);
  writing.catch(fail);
  await Promise.race([Promise.all([hashing, writing]), failed.promise]);
  if (failure) throw failure;
}

async function openSink(meta, workerReady) {
  const name = safeFileName(meta.name);
  const worker = await Promise.race([
    workerReady,
    new Promise((resolve) => setTimeout(() => resolve(null), 5000)),
  ]);
  let sink;
  if (worker) sink = new WorkerSink(worker, name, meta.size);
  else if (typeof window.showSaveFilePicker === 'function') sink = await pickFile(name);
  else if (meta.size <= BLOB_LIMIT) sink = new BlobSink(name);
  else throw new ReceiveError(SENTENCES.tooLarge);
  await sink.open();
  return sink;
}

async function receive(ctx) {
  const { id, keys, manifest, meta } = ctx;
  handFocus(['download'], $('status'));
  $('download').hidden = true;
  $('status').textContent = 'Receiving…';
  setState('downloading');
  const count = manifest.chunkCount;
  const progress = new Progress(manifest.cipherSize);
  const pool = new BufferPool(WINDOW + 2);
  const fetcher = new PartFetcher(id.text, count, meta.size, pool, (bytes) => progress.add(bytes));
  const ciphers = new Crypto(keys, id, count, meta.size, OPENERS);
  let sink = null;
  try {
    sink = await openSink(meta, ctx.workerReady);
    sink.onSpare = (buffer) => pool.give(buffer);
    await ciphers.ready;
    await pipeline({
      count,
      window: WINDOW,
      parallel: PARALLEL,
      fetchPart: (i) => fetcher.fetchPart(i),
      openPart: (i, sealed) => ciphers.open(i, sealed),
      hashPart: (i, plain) => ciphers.hash(i, plain),
      writePart: (i, plain) => (plain.length > 0 ? sink.write(plain) : undefined),
    });
    if ((await ciphers.digest()) !== meta.sha256) throw new ReceiveError(SENTENCES.hash);
    await sink.close();
    $('status').textContent = `Received ${safeFileName(meta.name)}: all ${count} ${count === 1 ? 'part' : 'parts'} opened and its SHA-256 fingerprint matched.`;
    $('progress-text').textContent = `${formatBytes(meta.size)} saved to your downloads`;
    setState('done');
  } catch (e) {
    fetcher.cancel();
    // The workers stop at once, whatever they still had to open. (A worker stopped while it was
    // still loading its scripts was seen to send those requests with a Referer: they load first.)
    await ciphers.ready.catch(() => {});
    ciphers.close();
    const message = sentenceOf(e);
    if (sink) sink.abort(message);
    showError(message);
  } finally {
    await ciphers.wipe().catch(() => {});  // fails at once once they are closed
    ciphers.close();
  }
}

function showFacts(meta, expiresAt) {
  // The name it will be saved under, which is what the person should judge.
  $('name').textContent = safeFileName(meta.name);
  $('size').textContent = `${formatBytes(meta.size)}${meta.size >= 1024 ? ` (${meta.size.toLocaleString('en')} bytes)` : ''}`;
  $('type').textContent = meta.mime || 'unknown';
  const expiry = new Date(expiresAt);
  $('expires').textContent = Number.isNaN(expiry.getTime()) ? expiresAt : expiry.toLocaleString(undefined, { dateStyle: 'medium', timeStyle: 'short' });
  $('title').textContent = 'A file was sent to you';
  $('facts').hidden = false;
  $('status').textContent = 'It is end-to-end encrypted: it is opened here, in your browser.';
  $('download').hidden = false;
  setState('ready');
}

async function main() {
  const id = idFromPath(location.pathname);
  const found = keyFromFragment(location.hash);
  // The key lives in this page's memory only: the address bar, the history entry and anything
  // that reads the address later see the link without it.
  if (location.hash) history.replaceState(null, '', location.pathname + location.search);
  if (!id) throw new ReceiveError(MESSAGES.gone);

  const answer = await fetchJson(`/v1/transfers/${id.text}`);
  if (answer.status === 404 || answer.status === 410 || answer.status === 400) {
    throw new ReceiveError(MESSAGES.gone);
  }
  if (answer.status !== 200) throw new ReceiveError(SENTENCES.offline);
  let info;
  try {
    info = JSON.parse(answer.body);
  } catch {
    throw new ReceiveError(MESSAGES.inconsistent);
  }
  const sealedMeta = readManifest(info, id.text);
  if (found.missing) throw new ReceiveError(MESSAGES.noKey);
  if (found.malformed) throw new ReceiveError(MESSAGES.badKey);

  const sodium = await loadSodium();
  const keys = await deriveKeys(found.key, id.bytes);
  let plain;
  try {
    plain = sodium.crypto_aead_xchacha20poly1305_ietf_decrypt(
      null, sealedMeta, metaAad(id.bytes), metaNonce(id.bytes), keys.meta,
    );
  } catch {
    throw new ReceiveError(MESSAGES.badKey);
  }
  const meta = readMeta(plain, info.manifest);
  const ctx = { sodium, id, keys, manifest: info.manifest, meta };
  // Ready before the click, so that the download starts while the click still counts.
  ctx.workerReady = registerWorker().catch(() => null);
  showFacts(meta, info.expiresAt);
  $('download').addEventListener('click', () => receive(ctx), { once: true });
}

main().catch((e) => showError(sentenceOf(e)));
