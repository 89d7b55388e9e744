// The receiving page's service worker: turns the decrypted bytes that the page sends it into a
// download the browser saves straight to disk, so no file is ever held whole in memory.
//
// The page posts {type: "download", token, name, size} with a MessagePort, then opens
// /receive/download/<token>: the address, which the browser keeps in its list of downloads, holds
// no file name; the name comes back only in the answer's Content-Disposition. The answer to that
// request is a stream that asks the page for one piece at a time ("pull") and receives
// {type: "chunk", data, length} (the first `length` bytes of the ArrayBuffer `data`, which goes
// back to the page as {type: "spare", data}), {type: "end"} or {type: "error", message}. An error
// fails the download in the browser instead of finishing it.
// The worker never sees a key: only plaintext that the page has already opened and checked.
'use strict';

const pending = new Map();  // token -> {port, name, size}
const DOWNLOAD = /^\/receive\/download\/([A-Za-z0-9_-]{22,64})$/;

self.addEventListener('install', () => self.skipWaiting());
self.addEventListener('activate', (event) => event.waitUntil(self.clients.claim()));

self.addEventListener('message', (event) => {
  const data = event.data || {};
  if (data.type === 'download' && event.ports[0] && typeof data.token === 'string') {
    pending.set(data.token, { port: event.ports[0], name: String(data.name), size: data.size });
    event.ports[0].postMessage({ type: 'registered' });
  }
  // Other messages ("keepalive") only keep the worker running while a download lasts.
});

self.addEventListener('fetch', (event) => {
  const url = new URL(event.request.url);
  if (url.origin !== self.location.origin) return;
  const m = DOWNLOAD.exec(url.pathname);
  if (!m) return;
  const entry = pending.get(m[1]);
  pending.delete(m[1]);
  if (!entry) {
    event.respondWith(new Response('This download has ended. Open the link again.', {
      status: 404,
      headers: { 'Content-Type': 'text/plain; charset=utf-8' },
    }));
    return;
  }
  event.respondWith(answer(entry));
});

function contentDisposition(name) {
  const ascii = name.replace(/[^\x20-\x7e]/g, '_').replace(/["\\]/g, '_');
  return `attachment; filename="${ascii}"; filename*=UTF-8''${encodeURIComponent(name)}`;
}

// The stream's chunks are copies in a few buffers of the worker's own, used in turn: a fresh 8 MiB
// array per part would cost the browser more than the copy (tens of milliseconds each to map its
// pages in, then a garbage collection to give it back), and one handed over from the page would
// leave the page without a buffer to read its next part into.
//
// A buffer is written again only RING chunks after it was enqueued. The page sends a chunk only
// when the stream asks for one (pull), which it does only when its queue is empty: the browser has
// taken chunk n - 1 before chunk n arrives, and it takes a chunk only once it has copied out the
// one before. So chunk n - 2 and all before it are done with, and chunk n goes into the buffer of
// chunk n - 4: two to spare.
const RING = 4;

class Ring {
  constructor() {
    this.buffers = [];
    this.next = 0;
  }

  // A copy of the first `length` bytes of `source` in the next buffer.
  copy(source, length) {
    let buffer = this.buffers[this.next];
    if (!buffer || buffer.byteLength < length) {
      buffer = new ArrayBuffer(Math.max(length, 1));
      this.buffers[this.next] = buffer;
    }
    this.next = (this.next + 1) % RING;
    const view = new Uint8Array(buffer, 0, length);
    view.set(new Uint8Array(source, 0, length));
    return view;
  }
}

function answer({ port, name, size }) {
  let waiting = null;  // the pull that waits for the page's next message
  let controller;
  const ring = new Ring();
  const settle = () => {
    const w = waiting;
    waiting = null;
    if (w) w();
  };
  port.onmessage = ({ data }) => {
    switch (data && data.type) {
      case 'chunk':
        // The stream gets a copy and the page gets its buffer back to read a later part into.
        controller.enqueue(ring.copy(data.data, data.length));
        port.postMessage({ type: 'spare', data: data.data }, [data.data]);
        break;
      case 'end':
        controller.close();
        port.close();
        break;
      case 'error':
        controller.error(new Error(String(data.message)));
        port.close();
        break;
      default:
        return;
    }
    settle();
  };
  const body = new ReadableStream(
    {
      start(c) {
        controller = c;
      },
      pull() {
        return new Promise((resolve) => {
          waiting = resolve;
          port.postMessage({ type: 'pull' });
        });
      },
      cancel() {
        // The browser's download was cancelled: the page stops fetching.
        port.postMessage({ type: 'cancel' });
        port.close();
        settle();
      },
    },
    // One chunk at most waits in the queue: see Ring.
    { highWaterMark: 1 },
  );
  const headers = {
    'Content-Type': 'application/octet-stream',
    'Content-Disposition': contentDisposition(name),
    'X-Content-Type-Options': 'nosniff',
    'Cache-Control': 'no-store',
  };
  if (Number.isSafeInteger(size)) headers['Content-Length'] = String(size);
  return new Response(body, { headers });
}
