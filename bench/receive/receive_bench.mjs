#!/usr/bin/env node
// Receives a large file in headless Chromium through the receiving page, on loopback: sends it
// with ombrel-send to an ombrel-service that keeps its parts, opens the link, clicks Download and
// waits until the browser has saved the file. Prints the throughput from the click to the saved
// file, with how many of the machine's CPUs were busy meanwhile, and the memory of all the
// browser's processes (the browser, renderer, GPU, network and service worker processes): the
// peak of their summed RSS and of their summed PSS (shared pages counted once), next to the same
// sums with the page open but idle, and the PSS of each kind of process at the peak. Memory is
// sampled every 100 ms in a second receive of the same link, since sampling it costs the machine
// more than a fifth of its CPU time. Each saved file is compared with the one sent.
// With --cli, each run also receives the same link with ombrel-receive (libsodium and built-in),
// so that both figures come from one run on one machine. With --profile, it prints where the CPU
// went during the page's receive: the CPU time of every thread of the browser and of the service
// (from /proc, which costs nothing to read). --profile-js adds the functions that took the most of
// each JavaScript thread (the page, each worker, the service worker), from V8's sampling profiler
// recorded with DevTools tracing; the profiler itself takes a good part of a CPU, so the rates of
// such a run are not the page's. --web-root serves another copy of web/ (an older page, to compare).
//
// --stage measures a part of the page on its own (see STAGES).
//
//   node bench/receive/receive_bench.mjs BUILD_DIR [--size-mib 1024] [--runs 1] [--aead libsodium]
//                                        [--cli] [--profile | --profile-js] [--web-root DIR]
//                                        [--stage no-save | save-only]
//
// OMBREL_CHROMIUM names another browser binary; OMBREL_CHROMIUM_ARGS adds switches to it (for
// example --js-flags=--expose-gc, to see what a page that collects its garbage at once would use).
//
// The file is made of random bytes in a temporary folder; the service's parts and the browser's
// download go to the same folder, which is removed at the end.
import { execFile, spawn } from 'node:child_process';
import { createHash, randomFillSync } from 'node:crypto';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import readline from 'node:readline';
import { fileURLToPath } from 'node:url';
import { promisify } from 'node:util';


// Parts of the page on their own, to see what each costs: a copy of the page with a few lines
// replaced (the bench stops if one of them is no longer there).
//   no-save    fetches, opens and hashes every part and drops it: no service worker stream, so
//              the download it starts is empty
//   save-only  fetches nothing: the service worker streams as many bytes as the file has, made
//              up on the spot, into the browser's download
const STAGES = {
  'no-save': {
    'receive/receive.js': [[
      'writePart: (i, plain) => (plain.length > 0 ? sink.write(plain) : undefined),',
      'writePart: (i, plain) => { pool.give(plain.buffer); },',
    ]],
    'receive/sw.js': [[
      "if (Number.isSafeInteger(size)) headers['Content-Length'] = String(size);", '',
    ]],
  },
  'save-only': {
    'receive/receive.js': [[
      '    await ciphers.ready;\n',
      "    await ciphers.ready;\n    setState('done');\n    return;\n",
    ]],
    'receive/sw.js': [[
      '      pull() {\n',
      `      pull() {
        port.postMessage({ type: 'pull' });
        const made = (this.made ??= { left: size, bytes: new Uint8Array(8 << 20) });
        if (made.left === 0) return controller.close();
        const n = Math.min(made.left, made.bytes.length);
        made.left -= n;
        return controller.enqueue(made.bytes.subarray(0, n));
`,
    ]],
  },
};

// A copy of `from` in `to` with the stage's lines replaced.
function stagePage(from, to, stage) {
  fs.cpSync(from, to, { recursive: true });
  for (const [file, changes] of Object.entries(STAGES[stage])) {
    let text = fs.readFileSync(path.join(to, file), 'utf8');
    for (const [was, is] of changes) {
      if (!text.includes(was)) throw new Error(`--stage ${stage}: ${file} no longer has ${JSON.stringify(was)}`);
      text = text.replace(was, is);
    }
    fs.writeFileSync(path.join(to, file), text);
  }
}

function options() {
  const args = process.argv.slice(2);
  const o = { build: null, sizeMiB: 1024, runs: 1, aead: 'libsodium', cli: false, profile: false, stage: null };
  for (let i = 0; i < args.length; i++) {
    if (args[i] === '--cli') o.cli = true;
    else if (args[i] === '--profile') o.profile = true;
    else if (args[i] === '--profile-js') o.profile = o.profileJs = true;
    else if (args[i] === '--web-root') o.webRoot = args[++i];
    else if (args[i] === '--stage') o.stage = args[++i];
    else if (args[i] === '--size-mib') o.sizeMiB = Number(args[++i]);
    else if (args[i] === '--runs') o.runs = Number(args[++i]);
    else if (args[i] === '--aead') o.aead = args[++i];
    else o.build = args[i];
  }
  if (!o.build || (o.stage && !STAGES[o.stage])) {
    console.error('usage: receive_bench.mjs BUILD_DIR [--size-mib N] [--runs N] [--aead BACKEND] [--cli] [--profile | --profile-js] [--web-root DIR] [--stage no-save | save-only]');
    process.exit(2);
  }
  return o;
}

function makeFile(file, bytes) {
  const block = Buffer.alloc(64 << 20);
  const fd = fs.openSync(file, 'w');
  for (let left = bytes; left > 0; left -= block.length) {
    randomFillSync(block);
    fs.writeSync(fd, block, 0, Math.min(left, block.length));
  }
  fs.closeSync(fd);
}

function sha256(file) {
  return new Promise((resolve, reject) => {
    const h = createHash('sha256');
    fs.createReadStream(file, { highWaterMark: 8 << 20 })
      .on('data', (d) => h.update(d)).on('end', () => resolve(h.digest('hex'))).on('error', reject);
  });
}

// The process and every descendant of it, from /proc.
function family(root) {
  const parents = new Map();
  for (const name of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(name)) continue;
    try {
      const stat = fs.readFileSync(`/proc/${name}/stat`, 'utf8');
      const ppid = Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]);
      parents.set(Number(name), ppid);
    } catch { /* gone meanwhile */ }
  }
  const out = new Set([root]);
  for (let grew = true; grew;) {
    grew = false;
    for (const [pid, ppid] of parents) {
      if (out.has(ppid) && !out.has(pid)) {
        out.add(pid);
        grew = true;
      }
    }
  }
  return [...out];
}

// Summed RSS and PSS (KiB) of the browser's processes now: this program's descendants that run
// the chromium binary.
function memory() {
  let rss = 0;
  let pss = 0;
  const byType = {};
  for (const pid of family(process.pid)) {
    let exe;
    try {
      exe = fs.readlinkSync(`/proc/${pid}/exe`);
    } catch {
      continue;
    }
    if (!path.basename(exe).startsWith('chrom')) continue;
    try {
      const rollup = fs.readFileSync(`/proc/${pid}/smaps_rollup`, 'utf8');
      const p = Number(/^Pss:\s+(\d+)/m.exec(rollup)?.[1] ?? 0);
      rss += Number(/^Rss:\s+(\d+)/m.exec(rollup)?.[1] ?? 0);
      pss += p;
      const type = /--type=([a-z-]+)/.exec(fs.readFileSync(`/proc/${pid}/cmdline`, 'utf8'))?.[1] ?? 'browser';
      byType[type] = (byType[type] ?? 0) + p;
    } catch { /* gone meanwhile */ }
  }
  return { rss, pss, byType };
}

const TICK_MS = 10;  // /proc's clock ticks (USER_HZ 100)

// The whole machine's CPU time in ticks (user with nice, system with irq and softirq, all), from
// /proc/stat; given an earlier reading, how many CPUs were busy on average since, as "1.87 (1.21 +
// 0.66)".
function machineCpu(before = null) {
  const f = fs.readFileSync('/proc/stat', 'utf8').split('\n')[0].trim().split(/\s+/).slice(1).map(Number);
  const now = { user: f[0] + f[1], system: f[2] + f[5] + f[6], all: f.slice(0, 8).reduce((a, b) => a + b, 0) };
  if (!before) return now;
  const cpus = os.cpus().length;
  const share = (k) => ((now[k] - before[k]) / (now.all - before.all)) * cpus;
  return `${(share('user') + share('system')).toFixed(2)} (${share('user').toFixed(2)} + ${share('system').toFixed(2)})`;
}

// CPU time (ms) of every thread of the given processes now, by thread id, with its process's
// kind and its own name.
function threadTimes(pids, kindOf) {
  const out = new Map();
  for (const pid of pids) {
    let tids;
    try {
      tids = fs.readdirSync(`/proc/${pid}/task`);
    } catch {
      continue;
    }
    for (const tid of tids) {
      try {
        const stat = fs.readFileSync(`/proc/${pid}/task/${tid}/stat`, 'utf8');
        const name = stat.slice(stat.indexOf('(') + 1, stat.lastIndexOf(')'));
        const f = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
        out.set(Number(tid), { pid, kind: kindOf(pid), name, ms: (Number(f[11]) + Number(f[12])) * TICK_MS });
      } catch { /* gone meanwhile */ }
    }
  }
  return out;
}

// Follows the CPU time of each thread from `start` on; threads that end keep their last figure.
class ThreadClock {
  constructor(pidsNow, kindOf) {
    Object.assign(this, { pidsNow, kindOf });
    this.base = threadTimes(pidsNow(), kindOf);
    this.last = new Map();
  }

  sample() {
    for (const [tid, t] of threadTimes(this.pidsNow(), this.kindOf)) this.last.set(tid, t);
  }

  // Rows of process kind, thread name, CPU ms, threads of that name, busiest first.
  table() {
    const rows = new Map();
    for (const [tid, t] of this.last) {
      const ms = t.ms - (this.base.get(tid)?.ms ?? 0);
      if (ms <= 0) continue;
      const key = `${t.kind}\t${t.name}`;
      const row = rows.get(key) ?? { kind: t.kind, name: t.name, ms: 0, threads: 0 };
      row.ms += ms;
      row.threads++;
      rows.set(key, row);
    }
    return [...rows.values()].sort((a, b) => b.ms - a.ms);
  }
}

// The V8 CPU profiles in a DevTools trace: for each JavaScript thread, its name, the time of its
// samples that ran code (not idle) and the functions that took the most of it, by self time. A
// sample counts the wall time to the next one, so a thread that waits for a CPU (or for memory)
// inside a function is charged for the wait: next to the CPU times from /proc, that tells where a
// thread stands in line.
function profileTable(events, top = 6) {
  const names = new Map();
  for (const e of events) {
    if (e.ph === 'M' && e.name === 'thread_name') names.set(`${e.pid}/${e.tid}`, e.args.name);
  }
  const profiles = new Map();  // id -> {thread, nodes, samples, deltas}
  for (const e of events) {
    if (e.name !== 'Profile' && e.name !== 'ProfileChunk') continue;
    const key = `${e.pid}/${e.id}`;
    const p = profiles.get(key) ?? { thread: `${e.pid}/${e.tid}`, nodes: new Map(), samples: [], deltas: [] };
    profiles.set(key, p);
    const data = e.args?.data;
    for (const n of data?.cpuProfile?.nodes ?? []) p.nodes.set(n.id, n.callFrame);
    p.samples.push(...(data?.cpuProfile?.samples ?? []));
    p.deltas.push(...(data?.timeDeltas ?? []));
  }
  const threads = [];
  for (const p of profiles.values()) {
    const self = new Map();
    let busy = 0;
    for (let k = 0; k < p.samples.length; k++) {
      const frame = p.nodes.get(p.samples[k]);
      const fn = frame?.functionName || '(anonymous)';
      if (fn === '(idle)') continue;
      const ms = (p.deltas[k + 1] ?? 0) / 1000;
      const file = frame?.url ? path.basename(new URL(frame.url, 'http://x').pathname) : '';
      const key = file ? `${fn} (${file})` : fn;
      self.set(key, (self.get(key) ?? 0) + ms);
      busy += ms;
    }
    if (busy < 1) continue;
    const functions = [...self.entries()].sort((a, b) => b[1] - a[1]).slice(0, top);
    threads.push({ thread: names.get(p.thread) ?? p.thread, busy, functions });
  }
  return threads.sort((a, b) => b.busy - a.busy);
}

async function trace(devtools, run) {
  const events = [];
  const listener = (m) => {
    if (m.method === 'Tracing.dataCollected') events.push(...m.params.value);
  };
  devtools.listeners.add(listener);
  await devtools.send('Tracing.start', {
    transferMode: 'ReportEvents',
    traceConfig: { recordMode: 'recordAsMuchAsPossible', includedCategories: ['disabled-by-default-v8.cpu_profiler'] },
  });
  try {
    await run();
  } finally {
    const complete = devtools.waitFor((m) => m.method === 'Tracing.tracingComplete', 120_000, 'the trace');
    await devtools.send('Tracing.end');
    await complete;
    devtools.listeners.delete(listener);
  }
  return events;
}

// Receives `link` with ombrel-receive into `folder`; the seconds it took.
async function receiveWithCli(bin, link, folder, aead) {
  await promisify(execFile)('sync');
  fs.mkdirSync(folder, { recursive: true });
  const begin = process.hrtime.bigint();
  await new Promise((resolve, reject) => {
    const child = spawn(bin, ['--aead', aead, '-o', folder, '-'], { stdio: ['pipe', 'ignore', 'inherit'] });
    child.stdin.end(`${link}\n`);
    child.once('exit', (code) => (code === 0 ? resolve() : reject(new Error(`ombrel-receive exited with ${code}`))));
  });
  return Number(process.hrtime.bigint() - begin) / 1e9;
}

// A minimal DevTools client over --remote-debugging-pipe (fds 3 and 4, NUL-separated JSON). The
// browser is driven without the Network domain: with it enabled, the browser keeps copies of
// response bodies for the inspector (hundreds of MiB for a large receive), which a person's
// browser never does, so a test driver would measure itself.
class Devtools {
  constructor(child) {
    this.next = 1;
    this.calls = new Map();
    this.listeners = new Set();
    this.out = child.stdio[3];
    let pending = '';
    child.stdio[4].on('data', (data) => {
      pending += data.toString('utf8');
      for (let end = pending.indexOf('\0'); end >= 0; end = pending.indexOf('\0')) {
        const message = JSON.parse(pending.slice(0, end));
        pending = pending.slice(end + 1);
        const call = this.calls.get(message.id);
        if (call) {
          this.calls.delete(message.id);
          if (message.error) call.reject(new Error(`${call.method}: ${message.error.message}`));
          else call.resolve(message.result);
        } else {
          for (const listener of this.listeners) listener(message);
        }
      }
    });
  }

  send(method, params = {}, sessionId = undefined) {
    const id = this.next++;
    this.out.write(`${JSON.stringify({ id, method, params, sessionId })}\0`);
    return new Promise((resolve, reject) => this.calls.set(id, { resolve, reject, method }));
  }

  // Resolves with the first event for which `test` returns true; rejects after `ms`.
  waitFor(test, ms, what) {
    return new Promise((resolve, reject) => {
      const timer = setTimeout(() => {
        this.listeners.delete(listener);
        reject(new Error(`timed out waiting for ${what}`));
      }, ms);
      const listener = (message) => {
        if (!test(message)) return;
        clearTimeout(timer);
        this.listeners.delete(listener);
        resolve(message);
      };
      this.listeners.add(listener);
    });
  }

  async evaluate(sessionId, expression, userGesture = false) {
    const { result, exceptionDetails } = await this.send('Runtime.evaluate',
      { expression, userGesture, returnByValue: true }, sessionId);
    if (exceptionDetails) throw new Error(`page: ${exceptionDetails.text}`);
    return result.value;
  }
}

const benchToken = 'receive-bench-plus-account';

async function main() {
  const o = options();
  const bin = (p) => path.resolve(o.build, p);
  const work = fs.mkdtempSync(path.join(os.tmpdir(), 'ombrel-receive-bench-'));
  if (o.stage) {
    const here = path.dirname(fileURLToPath(import.meta.url));
    stagePage(o.webRoot ?? path.resolve(here, '../../web'), path.join(work, 'web'), o.stage);
    o.webRoot = path.join(work, 'web');
  }
  const service = spawn(bin('service/ombrel-service'), ['--port', '0', '--no-panel', '--data-dir',
    path.join(work, 'data'), '--creates-per-minute', '0', '--creates-per-minute-per-address', '0',
    // A plus account's token, so files above the free plan's 2 GB can be measured.
    '--plus-token', benchToken,
    ...(o.webRoot ? ['--web-root', o.webRoot] : [])], { stdio: ['ignore', 'pipe', 'inherit'] });
  let browser;
  try {
    const first = await new Promise((resolve) => readline.createInterface({ input: service.stdout }).once('line', resolve));
    const api = first.split('listening on ')[1];
    const size = o.sizeMiB * 1024 * 1024;
    const file = path.join(work, 'file.bin');
    makeFile(file, size);
    const digest = await sha256(file);
    const downloads = path.join(work, 'downloads');
    fs.mkdirSync(downloads);
    browser = spawn(process.env.OMBREL_CHROMIUM || '/usr/bin/chromium', [
      '--headless', '--remote-debugging-pipe', `--user-data-dir=${path.join(work, 'profile')}`,
      '--no-first-run', '--no-default-browser-check', '--disable-background-networking',
      ...(process.getuid() === 0 ? ['--no-sandbox'] : []),
      ...(process.env.OMBREL_CHROMIUM_ARGS ? process.env.OMBREL_CHROMIUM_ARGS.split(' ') : []), 'about:blank',
    ], { stdio: ['ignore', 'ignore', 'ignore', 'pipe', 'pipe'] });
    const devtools = new Devtools(browser);
    console.log(`| run | receiver | MiB | seconds | MB/s | CPUs busy (user + system) | idle RSS MiB | peak RSS MiB | idle PSS MiB | peak PSS MiB |`);
    console.log(`|---|---|---|---|---|---|---|---|---|---|`);
    const notes = [];
    const profiles = [];
    const mib = (kib) => (kib / 1024).toFixed(0);
    const kindOf = (pid) => {
      if (pid === service.pid) return 'service';
      try {
        return /--type=([a-z-]+)/.exec(fs.readFileSync(`/proc/${pid}/cmdline`, 'utf8'))?.[1] ?? 'browser';
      } catch {
        return 'gone';
      }
    };
    const browserPids = () => family(browser.pid);
    // Receives `link` once in a fresh browser context: the seconds from the click to the saved
    // file, the machine's CPU time meanwhile, and, when `sampleMemory`, the memory of the
    // browser's processes at idle and at their peak.
    const receivePage = async (link, { sampleMemory, profile }) => {
      const { browserContextId } = await devtools.send('Target.createBrowserContext');
      await devtools.send('Browser.setDownloadBehavior',
        { behavior: 'allowAndName', downloadPath: downloads, eventsEnabled: true, browserContextId });
      const { targetId } = await devtools.send('Target.createTarget', { url: link, browserContextId });
      const { sessionId } = await devtools.send('Target.attachToTarget', { targetId, flatten: true });
      let state = '';
      for (let i = 0; i < 600 && state !== 'ready'; i++) {
        await new Promise((r) => setTimeout(r, 100));
        state = await devtools.evaluate(sessionId, 'document.body.dataset.state || ""').catch(() => '');
      }
      if (state !== 'ready') throw new Error(`the page did not get ready (state "${state}")`);
      await promisify(execFile)('sync');
      await new Promise((r) => setTimeout(r, 1000));
      const idle = sampleMemory ? memory() : null;
      const peak = { ...idle };
      const clock = profile ? new ThreadClock(() => [...browserPids(), service.pid], kindOf) : null;
      // Reading smaps_rollup walks every page of every browser process: ten times a second it
      // takes a fifth of this machine's two CPUs, so the timed receive reads nothing but the
      // threads' CPU times, once a second.
      const sampler = sampleMemory ? setInterval(() => {
        const m = memory();
        peak.rss = Math.max(peak.rss, m.rss);
        if (m.pss > peak.pss) Object.assign(peak, { pss: m.pss, byType: m.byType });
      }, 100) : clock ? setInterval(() => clock.sample(), 1000) : null;
      let seconds;
      let params;
      let cpu;
      const receive = async () => {
        const finished = devtools.waitFor((m) => m.method === 'Browser.downloadProgress' &&
          (m.params.state === 'completed' || m.params.state === 'canceled'), 3600_000, 'the download');
        const before = machineCpu();
        const begin = process.hrtime.bigint();
        await devtools.evaluate(sessionId, 'document.getElementById("download").click()', true);
        ({ params } = await finished);
        seconds = Number(process.hrtime.bigint() - begin) / 1e9;
        cpu = machineCpu(before);
        clock?.sample();
      };
      const events = o.profileJs && profile ? await trace(devtools, receive) : (await receive(), null);
      clearInterval(sampler);
      state = await devtools.evaluate(sessionId, 'document.body.dataset.state');
      if (params.state !== 'completed' || state !== 'done') {
        const error = await devtools.evaluate(sessionId, 'document.getElementById("error").textContent');
        throw new Error(`the download failed (${params.state}): ${error}`);
      }
      const saved = path.join(downloads, params.guid);
      const want = { 'no-save': 0, 'save-only': size }[o.stage];
      if (want !== undefined ? fs.statSync(saved).size !== want : (await sha256(saved)) !== digest) {
        throw new Error('the saved file differs from the one sent');
      }
      fs.rmSync(saved);
      await devtools.send('Target.disposeBrowserContext', { browserContextId });
      return { seconds, cpu, idle, peak, clock, events };
    };
    for (let run = 1; run <= o.runs; run++) {
      const { stdout } = await promisify(execFile)(bin('cli/ombrel-send'), ['--api', api, '--aead', o.aead, file],
        { env: { ...process.env, OMBREL_ACCOUNT_TOKEN: benchToken } });
      const link = stdout.trim();
      const timed = await receivePage(link, { sampleMemory: false, profile: o.profile });
      const { idle, peak } = await receivePage(link, { sampleMemory: true, profile: false });
      console.log(`| ${run} | page | ${o.sizeMiB} | ${timed.seconds.toFixed(2)} | ` +
        `${(size / timed.seconds / 1e6).toFixed(0)} | ${timed.cpu} | ` +
        `${mib(idle.rss)} | ${mib(peak.rss)} | ${mib(idle.pss)} | ${mib(peak.pss)} |`);
      const parts = (t) => Object.entries(t).map(([k, v]) => `${k} ${mib(v)}`).join(', ');
      notes.push(`run ${run}, PSS MiB by process type: idle ${parts(idle.byType)}; at the peak ${parts(peak.byType)}`);
      if (timed.clock) {
        profiles.push({ run, seconds: timed.seconds, threads: timed.clock.table(),
          functions: timed.events ? profileTable(timed.events) : [] });
      }
      if (o.cli) {
        for (const aead of ['libsodium', 'builtin']) {
          const folder = path.join(work, 'cli');
          const before = machineCpu();
          const cliSeconds = await receiveWithCli(bin('cli/ombrel-receive'), link, folder, aead);
          const cpu = machineCpu(before);
          const [name] = fs.readdirSync(folder);
          if ((await sha256(path.join(folder, name))) !== digest) throw new Error('ombrel-receive saved another file');
          fs.rmSync(folder, { recursive: true, force: true });
          console.log(`| ${run} | ombrel-receive ${aead} | ${o.sizeMiB} | ${cliSeconds.toFixed(2)} | ` +
            `${(size / cliSeconds / 1e6).toFixed(0)} | ${cpu} | | | | |`);
        }
      }
      fs.rmSync(path.join(work, 'data', 'parts'), { recursive: true, force: true });
    }
    for (const p of profiles) {
      console.log(`\nrun ${p.run}: CPU time of each thread during the page's receive (${p.seconds.toFixed(2)} s)`);
      console.log('| process | thread | threads | CPU s | share of one CPU |');
      console.log('|---|---|---|---|---|');
      for (const t of p.threads.filter((r) => r.ms >= 100)) {
        console.log(`| ${t.kind} | ${t.name} | ${t.threads} | ${(t.ms / 1000).toFixed(2)} | ${(t.ms / 10 / p.seconds).toFixed(0)}% |`);
      }
      if (!p.functions.length) continue;
      console.log(`\nrun ${p.run}: JavaScript threads, by self time (V8 sampling profiler)`);
      console.log('| thread | sampled s (wall, not idle) | functions (self s) |');
      console.log('|---|---|---|');
      for (const t of p.functions) {
        console.log(`| ${t.thread} | ${(t.busy / 1000).toFixed(2)} | ` +
          `${t.functions.map(([f, ms]) => `${f} ${(ms / 1000).toFixed(2)}`).join('; ')} |`);
      }
    }
    for (const note of notes) console.log(note);
    console.log(`file: ${o.sizeMiB} MiB of random bytes, sent with --aead ${o.aead}; ` +
      (o.stage ? `stage ${o.stage}: the saved file had the expected size` : 'saved copy matched (SHA-256)'));
  } finally {
    browser?.kill('SIGTERM');
    service.kill('SIGTERM');
    await new Promise((r) => setTimeout(r, 500));
    fs.rmSync(work, { recursive: true, force: true });
  }
}

main().catch((e) => {
  console.error(e.message);
  process.exit(1);
});
