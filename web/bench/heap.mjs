#!/usr/bin/env node
// Where the page's JavaScript memory goes once a channel is open on the sample
// adapter: a heap snapshot after a collection, summed by kind and constructor.
//   node bench/heap.mjs [--dist <built pages>] [--top 18]
import { chromium } from 'playwright-core';
import { startServer } from '../tools/serve.mjs';
import { join } from 'node:path';
import { arg, CHROMIUM } from './common.mjs';
const { server, url } = await startServer({ dist: arg('--dist', join(process.cwd(), 'dist')) });
const browser = await chromium.launch(CHROMIUM);
const ctx = await browser.newContext({ viewport: { width: 1280, height: 800 } });
const page = await ctx.newPage();
await page.addInitScript(() => localStorage.setItem('oru.mock.session', JSON.stringify({ username: 'ada', serverUrl: 'https://api.vell.example' })));
await page.goto(new URL('/?view=messages&channel=oyun', url).href);
await page.waitForSelector('.message-row[data-state="sent"]', { timeout: 20_000 });
// Until the page is idle: the rows beyond the view and the measurements are done.
await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(() => requestIdleCallback(() => r(), { timeout: 2000 })))));
const cdp = await ctx.newCDPSession(page);
await cdp.send('HeapProfiler.enable');
await cdp.send('HeapProfiler.collectGarbage');
const used = await cdp.send('Runtime.getHeapUsage');
const chunks = [];
cdp.on('HeapProfiler.addHeapSnapshotChunk', (e) => chunks.push(e.chunk));
await cdp.send('HeapProfiler.takeHeapSnapshot', { reportProgress: false });
const snap = JSON.parse(chunks.join(''));
const meta = snap.snapshot.meta;
const F = meta.node_fields.length;
const types = meta.node_types[0];
const [iType, iName, iSize] = ['type', 'name', 'self_size'].map((f) => meta.node_fields.indexOf(f));
const by = new Map();
let total = 0;
for (let i = 0; i < snap.nodes.length; i += F) {
  const t = types[snap.nodes[i + iType]];
  const name = snap.strings[snap.nodes[i + iName]];
  const k = t === 'object' || t === 'native' ? `${t}:${name.slice(0, 50)}` : `(${t})`;
  const s = snap.nodes[i + iSize];
  total += s;
  by.set(k, (by.get(k) ?? 0) + s);
}
console.log(`JS heap used ${(used.usedSize / 1048576).toFixed(1)} MiB of ${(used.totalSize / 1048576).toFixed(1)}; snapshot self sizes ${(total / 1048576).toFixed(1)} MiB`);
for (const [k, v] of [...by].sort((a, b) => b[1] - a[1]).slice(0, Number(arg('--top', '18')))) console.log(`${(v / 1048576).toFixed(2).padStart(7)} MiB ${k}`);
await browser.close();
server.close();
