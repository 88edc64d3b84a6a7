#!/usr/bin/env node
// What of the page's script heap stays behind per message sent: a channel is open
// on the sample adapter in headless Chromium, a rich line is typed into the
// composer and sent, N times; the heap is collected and snapshotted before and
// after, and the objects that grew are listed by kind and constructor, with their
// count per line sent. A plain line, sent as many times in the same run, is the
// reference.
//   node bench/row-heap.mjs [--dist <built pages>] [--lines 40] [--top 25]
import { chromium } from 'playwright-core';
import { join } from 'node:path';
import { startServer } from '../tools/serve.mjs';
import { arg, CHROMIUM } from './common.mjs';

const lines = Number(arg('--lines', '40'));
const top = Number(arg('--top', '25'));
const RICH = (i) => `Hello **everyone** ${i}, see https://vell.example/blog/${i} and \`code ${i}\` ||spoiler|| :smile:`;
const PLAIN = (i) => `line ${i}`;

const { server, url } = await startServer({ dist: arg('--dist', join(process.cwd(), 'dist')) });
const browser = await chromium.launch(CHROMIUM);

async function snapshot(cdp) {
  await cdp.send('HeapProfiler.collectGarbage');
  await cdp.send('HeapProfiler.collectGarbage');
  const chunks = [];
  const take = (e) => chunks.push(e.chunk);
  cdp.on('HeapProfiler.addHeapSnapshotChunk', take);
  await cdp.send('HeapProfiler.takeHeapSnapshot', { reportProgress: false });
  cdp.off('HeapProfiler.addHeapSnapshotChunk', take);
  const snap = JSON.parse(chunks.join(''));
  const meta = snap.snapshot.meta;
  const F = meta.node_fields.length;
  const types = meta.node_types[0];
  const [iType, iName, iSize] = ['type', 'name', 'self_size'].map((f) => meta.node_fields.indexOf(f));
  const by = new Map();
  for (let i = 0; i < snap.nodes.length; i += F) {
    const t = types[snap.nodes[i + iType]];
    const name = snap.strings[snap.nodes[i + iName]];
    const k = t === 'object' || t === 'native' || t === 'closure' ? `${t}:${name.slice(0, 60)}` : `(${t})`;
    const e = by.get(k) ?? { n: 0, size: 0 };
    e.n += 1;
    e.size += snap.nodes[i + iSize];
    by.set(k, e);
  }
  return by;
}

async function run(text) {
  const ctx = await browser.newContext({ viewport: { width: 1280, height: 800 } });
  const page = await ctx.newPage();
  await page.addInitScript(() => localStorage.setItem('oru.mock.session', JSON.stringify({ username: 'ada', serverUrl: 'https://api.vell.example' })));
  await page.goto(new URL('/?view=messages&channel=oyun', url).href);
  await page.waitForSelector('.message-row[data-state="sent"]', { timeout: 20_000 });
  const box = page.locator('.composer textarea');
  const send = async (i) => {
    await box.fill(text(i));
    await box.press('Enter');
  };
  // enough first to fill the list's view: the rows drawn are then as many before
  // and after, and the first of each kind of row has loaded its code
  for (let i = 0; i < 30; i++) await send(i);
  await page.waitForTimeout(1000);
  const cdp = await ctx.newCDPSession(page);
  await cdp.send('HeapProfiler.enable');
  const before = await snapshot(cdp);
  const rowsBefore = await page.locator('.message-row').count();
  for (let i = 0; i < lines; i++) await send(100 + i);
  await page.waitForTimeout(1500);
  const after = await snapshot(cdp);
  const rowsAfter = await page.locator('.message-row').count();
  await ctx.close();
  const grown = [];
  let total = 0;
  for (const [k, a] of after) {
    const b = before.get(k) ?? { n: 0, size: 0 };
    total += a.size - b.size;
    if (a.size !== b.size || a.n !== b.n) grown.push({ k, dn: a.n - b.n, dsize: a.size - b.size });
  }
  for (const [k, b] of before) if (!after.has(k)) total -= b.size;
  grown.sort((x, y) => y.dsize - x.dsize);
  return { total, grown, rows: [rowsBefore, rowsAfter] };
}

for (const [name, text] of [
  ['rich line', RICH],
  ['plain line (reference)', PLAIN],
]) {
  const r = await run(text);
  console.log(`${name}: ${lines} sent, rows drawn ${r.rows[0]} → ${r.rows[1]}, heap ${(r.total / 1024).toFixed(0)} KiB more (${(r.total / lines / 1024).toFixed(1)} KiB a line)`);
  for (const g of r.grown.slice(0, top)) console.log(`  ${(g.dsize / 1024).toFixed(1).padStart(8)} KiB ${String(g.dn).padStart(7)} (${(g.dn / lines).toFixed(1)}/line) ${g.k}`);
}
await browser.close();
server.close();
