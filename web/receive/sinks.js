// Where the page's decrypted bytes go. Each sink takes write(bytes) in order, then close() once
// the whole file checked out, or abort(message) to make the save fail.
//
//   WorkerSink  the service worker (sw.js) answers a download request with a stream fed from here:
//               the browser saves it like any download, with no size limit and little memory
//   FileSink    the File System Access API, where there is no service worker
//   BlobSink    the whole file in memory, then a blob: download; small files only
import { ReceiveError } from './format.js';

export const BLOB_LIMIT = 256 * 1024 * 1024;
const WORKER_WAIT_MS = 10000;
const KEEPALIVE_MS = 10000;

const NOT_STARTED =
  'Your browser did not start the download. Reload the page and try again.';
const CANCELLED = 'The download was cancelled.';

function withTimeout(promise, ms, message) {
  let timer;
  return Promise.race([
    promise,
    new Promise((_, reject) => {
      timer = setTimeout(() => reject(new ReceiveError(message)), ms);
    }),
  ]).finally(() => clearTimeout(timer));
}

// Registers sw.js for /receive/ and resolves with its active worker, or null where service workers
// are not available (an insecure origin, a private window that refuses them).
export async function registerWorker() {
  if (!('serviceWorker' in navigator) || !window.isSecureContext) return null;
  const reg = await navigator.serviceWorker.register('/receive/sw.js', { scope: '/receive/' });
  // The page itself lies outside the scope, so navigator.serviceWorker.ready never settles for
  // it: wait for this registration's worker to become active.
  const worker = reg.installing || reg.waiting || reg.active;
  if (!worker) return null;
  if (worker.state !== 'activated') {
    await withTimeout(
      new Promise((resolve) => {
        worker.addEventListener('statechange', () => {
          if (worker.state === 'activated') resolve();
        });
      }),
      WORKER_WAIT_MS,
      NOT_STARTED,
    );
  }
  return reg.active;
}

function randomToken() {
  const bytes = crypto.getRandomValues(new Uint8Array(18));
  return btoa(String.fromCharCode(...bytes)).replace(/\+/g, '-').replace(/\//g, '_');
}


export class WorkerSink {
  constructor(worker, name, size) {
    this.worker = worker;
    this.name = name;
    this.size = size;
    this.credits = 0;
    this.waiter = null;
    this.cancelled = false;
    this.finished = false;
    this.onSpare = null;  // called with each written buffer the worker has done with
  }

  async open() {
    const channel = new MessageChannel();
    this.port = channel.port1;
    const token = randomToken();
    const registered = new Promise((resolve) => {
      this.port.onmessage = ({ data }) => {
        if (data.type === 'registered') resolve();
        else if (data.type === 'pull') this.credit();
        else if (data.type === 'cancel') this.cancel();
        else if (data.type === 'spare') this.onSpare?.(data.data);
      };
    });
    this.worker.postMessage({ type: 'download', token, name: this.name, size: this.size }, [
      channel.port2,
    ]);
    await withTimeout(registered, WORKER_WAIT_MS, NOT_STARTED);
    // A message now and then keeps the worker running while the page fetches slow parts.
    this.keepalive = setInterval(() => this.worker.postMessage({ type: 'keepalive' }), KEEPALIVE_MS);
    const link = document.createElement('a');
    // The name travels in the message and comes back in Content-Disposition; the address (kept in
    // the browser's download list) carries none.
    link.href = `/receive/download/${token}`;
    link.rel = 'noopener noreferrer';
    link.hidden = true;
    document.body.append(link);
    link.click();
    link.remove();
    // The first pull shows that the browser took the download.
    await withTimeout(this.nextCredit(), WORKER_WAIT_MS, NOT_STARTED);
    this.credits++;
  }

  credit() {
    if (this.waiter) {
      const w = this.waiter;
      this.waiter = null;
      w.resolve();
    } else {
      this.credits++;
    }
  }

  cancel() {
    this.cancelled = true;
    if (this.waiter) this.waiter.reject(new ReceiveError(CANCELLED));
    this.waiter = null;
  }

  nextCredit() {
    if (this.cancelled) return Promise.reject(new ReceiveError(CANCELLED));
    if (this.credits > 0) {
      this.credits--;
      return Promise.resolve();
    }
    return new Promise((resolve, reject) => {
      this.waiter = { resolve, reject };
    });
  }

  async write(bytes) {
    await this.nextCredit();
    // Handed over, not copied: the piece is the start of a buffer the page no longer uses (the
    // opened part, 16 bytes shorter than the sealed one it was read into). It comes back through
    // onSpare.
    const own = bytes.byteOffset === 0 ? bytes : bytes.slice();
    this.port.postMessage({ type: 'chunk', data: own.buffer, length: own.length }, [own.buffer]);
  }

  async close() {
    await this.nextCredit();
    this.port.postMessage({ type: 'end' });
    this.stop();
  }

  abort(message) {
    if (this.port && !this.cancelled) this.port.postMessage({ type: 'error', message });
    this.stop();
  }

  stop() {
    clearInterval(this.keepalive);
    this.finished = true;
  }
}

export class FileSink {
  constructor(writable) {
    this.writable = writable;
  }

  async open() {}

  async write(bytes) {
    await this.writable.write(bytes);
  }

  async close() {
    await this.writable.close();
  }

  abort() {
    // Aborting removes the partly written file.
    this.writable.abort().catch(() => {});
  }
}

// Asks where to save; must run while the click that started the download still counts.
export async function pickFile(name) {
  const handle = await window.showSaveFilePicker({ suggestedName: name });
  return new FileSink(await handle.createWritable());
}

export class BlobSink {
  constructor(name) {
    this.name = name;
    this.parts = [];
  }

  async open() {}

  async write(bytes) {
    this.parts.push(bytes);
  }

  async close() {
    const url = URL.createObjectURL(new Blob(this.parts, { type: 'application/octet-stream' }));
    this.parts = [];
    const link = document.createElement('a');
    link.href = url;
    link.download = this.name;
    link.hidden = true;
    document.body.append(link);
    link.click();
    link.remove();
    setTimeout(() => URL.revokeObjectURL(url), 60000);
  }

  abort() {
    this.parts = [];
  }
}
