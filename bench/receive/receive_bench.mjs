#!/usr/bin/env node
// Receives a large file in headless Chromium through the receiving page, on loopback: sends it
// with ombrel-send to an ombrel-service that keeps its parts, opens the link, clicks Download and
// waits until the browser has saved the file. Prints the throughput from the click to the saved
// file, and the memory of all the browser's processes (the browser, renderer, GPU, network and
// service worker processes), sampled every 100 ms: the peak of their summed RSS and of their
// summed PSS (shared pages counted once), next to the same sums with the page open but idle. The
// saved file is compared with the one sent.
//
//   node bench/receive/receive_bench.mjs BUILD_DIR [--size-mib 1024] [--runs 1] [--aead libsodium]
//
// The file is made of random bytes in a temporary folder; the service's parts and the browser's
// download go to the same folder, which is removed at the end.
import { execFile, spawn } from 'node:child_process';
import { createHash, randomFillSync } from 'node:crypto';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import readline from 'node:readline';
import { promisify } from 'node:util';
import { createRequire } from 'node:module';

const here = path.dirname(new URL(import.meta.url).pathname);
const require = createRequire(path.join(here, '../../web/package.json'));
const { chromium } = require('playwright-core');

function options() {
  const args = process.argv.slice(2);
  const o = { build: null, sizeMiB: 1024, runs: 1, aead: 'libsodium' };
  for (let i = 0; i < args.length; i++) {
    if (args[i] === '--size-mib') o.sizeMiB = Number(args[++i]);
    else if (args[i] === '--runs') o.runs = Number(args[++i]);
    else if (args[i] === '--aead') o.aead = args[++i];
    else o.build = args[i];
  }
  if (!o.build) {
    console.error('usage: receive_bench.mjs BUILD_DIR [--size-mib N] [--runs N] [--aead BACKEND]');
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
      rss += Number(/^Rss:\s+(\d+)/m.exec(rollup)?.[1] ?? 0);
      pss += Number(/^Pss:\s+(\d+)/m.exec(rollup)?.[1] ?? 0);
    } catch { /* gone meanwhile */ }
  }
  return { rss, pss };
}

async function main() {
  const o = options();
  const bin = (p) => path.resolve(o.build, p);
  const work = fs.mkdtempSync(path.join(os.tmpdir(), 'ombrel-receive-bench-'));
  const service = spawn(bin('service/ombrel-service'), ['--port', '0', '--no-panel', '--data-dir',
    path.join(work, 'data'), '--creates-per-minute', '0'], { stdio: ['ignore', 'pipe', 'inherit'] });
  let browser;
  try {
    const first = await new Promise((resolve) => readline.createInterface({ input: service.stdout }).once('line', resolve));
    const api = first.split('listening on ')[1];
    const size = o.sizeMiB * 1024 * 1024;
    const file = path.join(work, 'file.bin');
    makeFile(file, size);
    const digest = await sha256(file);
    browser = await chromium.launch({
      executablePath: process.env.OMBREL_CHROMIUM || '/usr/bin/chromium',
      args: process.getuid() === 0 ? ['--no-sandbox'] : [],
      downloadsPath: work,
    });
    console.log(`| run | MiB | seconds | MB/s | idle RSS MiB | peak RSS MiB | idle PSS MiB | peak PSS MiB |`);
    console.log(`|---|---|---|---|---|---|---|---|`);
    for (let run = 1; run <= o.runs; run++) {
      const { stdout } = await promisify(execFile)(bin('cli/ombrel-send'), ['--api', api, '--aead', o.aead, file]);
      const context = await browser.newContext({ acceptDownloads: true });
      const page = await context.newPage();
      await page.goto(stdout.trim());
      await page.waitForSelector('body[data-state=ready]', { timeout: 60000 });
      await new Promise((r) => setTimeout(r, 1000));
      const idle = memory();
      const peak = { ...idle };
      const sampler = setInterval(() => {
        const m = memory();
        peak.rss = Math.max(peak.rss, m.rss);
        peak.pss = Math.max(peak.pss, m.pss);
      }, 100);
      const begin = process.hrtime.bigint();
      const [download] = await Promise.all([page.waitForEvent('download'), page.click('#download')]);
      const saved = await download.path();
      const seconds = Number(process.hrtime.bigint() - begin) / 1e9;
      clearInterval(sampler);
      const failure = await download.failure();
      const state = await page.getAttribute('body', 'data-state');
      if (failure || state !== 'done') throw new Error(`the download failed: ${failure || await page.locator('#error').textContent()}`);
      if ((await sha256(saved)) !== digest) throw new Error('the saved file differs from the one sent');
      const mib = (kib) => (kib / 1024).toFixed(0);
      console.log(`| ${run} | ${o.sizeMiB} | ${seconds.toFixed(2)} | ${(size / seconds / 1e6).toFixed(0)} | ` +
        `${mib(idle.rss)} | ${mib(peak.rss)} | ${mib(idle.pss)} | ${mib(peak.pss)} |`);
      await download.delete();
      await context.close();
      fs.rmSync(path.join(work, 'data', 'parts'), { recursive: true, force: true });
    }
    console.log(`file: ${o.sizeMiB} MiB of random bytes, sent with --aead ${o.aead}; saved copy matched (SHA-256)`);
  } finally {
    await browser?.close();
    service.kill('SIGTERM');
    fs.rmSync(work, { recursive: true, force: true });
  }
}

main().catch((e) => {
  console.error(e.message);
  process.exit(1);
});
