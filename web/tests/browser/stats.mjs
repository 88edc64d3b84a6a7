// The voice connection's statistics popover in headless Chromium on the sample
// adapter: waiting for the first sample, the figures and the chart, missing
// values, the advice on a poor line, the room's people and the details fold
// (kept over a reload), and a direct room's path and pairs. The page's clock
// is paused where a test needs to see a state between two samples.
//
//   node tests/browser/stats.mjs --dist <built pages> [--shots <dir>]
import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { shots } from './options.mjs';
import { browserSuite, openSignedIn } from './suite.mjs';

const WAIT = { timeout: 60_000 };
const POLL = { ...WAIT, polling: 100 };

const suite = browserSuite();

const benign = (p) => !/ResizeObserver loop/.test(p);
const tone = async (locator) => (await locator.getAttribute('class')).split(' ').find((c) => ['ok', 'warn', 'danger', 'faint', 'text2'].includes(c));

// The main window, signed in as the owner of "Gece Kulübü", in English, with
// a clock the test may pause.
const signedIn = (extra = {}) => openSignedIn(suite, { theme: 'gece', extra, clock: true, ready: '.side .voice .row', wait: WAIT });

const voiceRow = (page, name) => page.locator('.side .voice', { has: page.locator('.row .name', { hasText: new RegExp(`^${name}$`) }) }).locator('.row');
const popover = (page) => page.locator('[data-stats-popover]');
const connected = (page) => page.waitForFunction(() => document.querySelector('[data-voice-status]')?.textContent === 'Voice connected', null, POLL);

async function openStats(page) {
  await page.locator('[data-action="voice-stats"]').click();
  await popover(page).waitFor(WAIT);
}

// Pauses the page's clock a moment from now; `step` then moves it on.
async function pause(page) {
  const now = await page.evaluate(() => Date.now());
  await page.clock.pauseAt(now + 1000);
}

describe('connection statistics', () => {
  it('waits for the first sample, then shows the figures and fills the chart; the details fold is kept over a reload', async () => {
    const { page, errors } = await signedIn();
    await pause(page);
    await voiceRow(page, 'Lobi').click();
    // connected, but no sample yet
    await page.clock.runFor(500);
    await connected(page);
    await openStats(page);
    assert.equal(await page.locator('[data-stats-waiting]').textContent(), 'Waiting for the first measurement…');
    assert.equal(await popover(page).locator('[data-stats-chart]').count(), 0);

    // the first sample: three figures, the chart with one dot for each line
    await page.clock.runFor(1000);
    await popover(page).locator('[data-figure="ping"] dd').waitFor(WAIT);
    assert.equal(await page.locator('[data-stats-waiting]').count(), 0);
    assert.match(await popover(page).locator('[data-figure="ping"] dd').textContent(), /^\d+ ms$/);
    assert.equal(await tone(popover(page).locator('[data-figure="ping"] dd')), 'ok');
    assert.match(await popover(page).locator('[data-figure="loss"] dd').textContent(), /^\d+(\.\d)?%$/);
    assert.equal(await popover(page).locator('[data-stats-chart] circle[data-run="ping"]').count(), 1);
    // more samples: a line, its newest point on the right edge
    await page.clock.runFor(5000);
    await page.waitForFunction(() => document.querySelector('[data-stats-chart] polyline[data-run="ping"]')?.getAttribute('points').split(' ').length === 6, null, POLL);
    const right = await popover(page).locator('[data-stats-chart] polyline[data-run="ping"]').evaluate((e) => Number(e.getAttribute('points').split(' ').at(-1).split(',')[0]));
    assert.equal(right, 274);
    assert.deepEqual(await popover(page).locator('[data-stats-chart] .key span').allTextContents(), ['Ping', 'Loss']);

    // the details are closed by default; opened, they show the sample and the region
    const details = popover(page).locator('[data-fold="details"]');
    assert.equal(await details.getAttribute('aria-expanded'), 'false');
    await details.click();
    assert.equal(await page.evaluate(() => localStorage.getItem('oru.stats.details')), '1');
    const text = await popover(page).locator('dl.details').innerText();
    assert.match(text, /Packets lost: \d+(\.\d)?% in, \d+(\.\d)?% out/);
    assert.match(text, /Bit rate\s+\d+ kbps \/ \d+ kbps/);
    assert.match(text, /Delay\s+\d+ ms/);
    assert.match(text, /Jitter buffer\s+40 ms/);
    assert.match(text, /Voice server\s+İstanbul/);
    assert.equal(await popover(page).locator('.window').textContent(), 'Measured over the last minute');

    // the people of the room, each with their own numbers
    const room = popover(page).locator('[data-fold="room"]');
    const others = await page.evaluate(() => window.__oruMock.room.members().length);
    await room.click();
    await page.clock.runFor(1500);
    await page.waitForFunction(() => document.querySelectorAll('[data-stats-popover] .people [data-member-stats="live"]').length > 0, null, POLL);
    const people = await popover(page).locator('.people li').count();
    // bots are left out of the count and the list
    assert.ok(people > 0 && people <= others, `${people} rows for ${others} others`);
    // the count leaves the user out, and the heading says so
    assert.equal((await room.textContent()).trim(), `Others in the room (${people})`);
    assert.match(await popover(page).locator('.people li').first().locator('.figures').textContent(), /^\d+ ms\s*\d+(\.\d)?%\s*$/);
    await page.clock.resume();
    await page.screenshot({ path: join(shots, 'voice-stats.png'), clip: await popover(page).boundingBox() });

    // after a reload the details are still open; the room is folded again
    await page.reload();
    await page.waitForSelector('.side .voice .row', WAIT);
    await voiceRow(page, 'Lobi').click();
    await connected(page);
    await openStats(page);
    await popover(page).locator('[data-fold="details"]').waitFor(WAIT);
    assert.equal(await popover(page).locator('[data-fold="details"]').getAttribute('aria-expanded'), 'true');
    assert.equal(await popover(page).locator('[data-fold="room"]').getAttribute('aria-expanded'), 'false');
    // closing it is kept too
    await popover(page).locator('[data-fold="details"]').click();
    assert.equal(await page.evaluate(() => localStorage.getItem('oru.stats.details')), '0');
    assert.deepEqual(errors.filter(benign), []);
    await page.close();
  });

  it('the user card names each of a room member’s figures', async () => {
    const { page, errors } = await signedIn();
    await voiceRow(page, 'Lobi').click();
    await connected(page);
    const [other] = await page.evaluate(() => window.__oruMock.room.members());
    assert.ok(other, 'the sample room has others in it');
    await page.locator(`.side .voice .person[data-user="${other}"]`).click();
    const card = page.locator('.card[role="dialog"]');
    await card.waitFor(WAIT);
    await card.locator('button:has-text("Connection")').first().click();
    await card.locator('[data-member-stats="live"]').waitFor(WAIT);
    const figures = (await card.locator('[data-member-stats="live"] .figures').innerText()).replace(/\s+/g, ' ').trim();
    assert.match(figures, /^Ping (\d+ ms|—) \d+(\.\d)?% loss Jitter (\d+ ms|—)$/);
    assert.deepEqual(errors.filter(benign), []);
    await page.close();
  });

  it('a missing value reads as a dash', async () => {
    const { page, errors } = await signedIn({ 'oru.stats.details': '1' });
    await voiceRow(page, 'Lobi').click();
    await connected(page);
    await openStats(page);
    await popover(page).locator('[data-figure="ping"] dd').waitFor(WAIT);
    // no round trip from the voice server nor from the gateway, no delay estimate, no region
    await pause(page);
    await page.evaluate(() => {
      window.__oruMock.clientEvent('connection', { state: 'connected', pingMs: null, region: null });
      window.__oruMock.clientEvent('voiceStats', { rttMs: null, lossInPct: 0, lossOutPct: 0, jitterMs: 2, inKbps: 40, outKbps: 1200, estimatedLatencyMs: null, jitterBufferMs: 40, direct: null });
    });
    await page.waitForFunction(() => document.querySelector('[data-stats-popover] [data-figure="ping"] dd')?.textContent === '—', null, POLL);
    assert.equal(await tone(popover(page).locator('[data-figure="ping"] dd')), 'faint');
    const text = await popover(page).locator('dl.details').innerText();
    assert.match(text, /Delay\s+—/);
    assert.match(text, /Voice server\s+—/);
    assert.match(text, /Bit rate\s+40 kbps \/ 1\.2 Mbps/);
    // the unmeasured connection says so, and gives no advice
    assert.equal(await popover(page).locator('h3').textContent(), 'Connection not measured yet');
    assert.equal(await popover(page).locator('[data-advice]').count(), 0);
    await page.clock.resume();
    assert.deepEqual(errors.filter(benign), []);
    await page.close();
  });

  it('on a poor line the rating turns poor and the advice names the likely cause', async () => {
    const { page, errors } = await signedIn({ 'oru.mock.net': '"poor"' });
    await voiceRow(page, 'Lobi').click();
    await connected(page);
    await openStats(page);
    // the rating waits for a steady run of bad samples
    await page.clock.runFor(12_000);
    await page.waitForFunction(() => document.querySelector('[data-stats-popover] h3')?.textContent === 'Connection is poor', null, POLL);
    const advice = popover(page).locator('[data-advice]');
    // the sample loses more than 5 % both ways with a jitter over 50 ms
    assert.equal(await advice.getAttribute('data-advice'), 'wifi');
    assert.equal(await advice.textContent(), 'Your connection drops packets. A cable or a spot closer to the Wi-Fi router helps.');
    assert.equal(await tone(advice), 'danger');
    assert.equal(await tone(popover(page).locator('[data-figure="ping"] dd')), 'danger');
    assert.equal(await tone(popover(page).locator('[data-figure="jitter"] dd')), 'danger');
    await page.screenshot({ path: join(shots, 'voice-stats-poor.png'), clip: await popover(page).boundingBox() });
    // the panel warns that others may not hear
    const note = page.locator('.panel .note.danger', { hasText: 'Your connection is poor; others may not hear you.' });
    await note.waitFor(WAIT);
    // and keeps warning when the chat connection drops too: the voice line is still poor
    await page.evaluate(() => window.__oruMock.clientEvent('connection', { state: 'reconnecting', pingMs: null, region: null }));
    await page.locator('.banner[data-state="reconnecting"]').waitFor(WAIT);
    await page.clock.runFor(5_000);
    assert.equal(await note.count(), 1, 'the chat connection dropping hid the poor voice line\'s note');
    assert.deepEqual(errors.filter(benign), []);
    await page.close();
  });

  it('the chat connection dropping while the voice line is good does not warn that others may not hear', async () => {
    const { page, errors } = await signedIn();
    await voiceRow(page, 'Lobi').click();
    await connected(page);
    await page.clock.runFor(12_000);
    const signal = page.locator('.panel [data-action="voice-stats"]');
    await page.waitForFunction(() => document.querySelector('.panel [data-action="voice-stats"]')?.getAttribute('aria-label')?.startsWith('Good connection'), null, POLL);
    // only the chat connection goes; the voice statistics keep coming
    await page.evaluate(() => window.__oruMock.clientEvent('connection', { state: 'reconnecting', pingMs: null, region: null }));
    await page.locator('.banner[data-state="reconnecting"]').waitFor(WAIT);
    await page.clock.runFor(5_000);
    // the bars count the chat connection in, the note speaks of the voice path alone
    assert.match(await signal.getAttribute('aria-label'), /^Poor connection/);
    assert.equal(await page.locator('.panel .note').count(), 0);
    assert.deepEqual(errors.filter(benign), []);
    await page.close();
  });

  it('in a direct room the details show the path and each pair', async () => {
    // the notice about direct rooms was accepted before
    const { page, errors } = await signedIn({ 'oru.stats.details': '1', 'oru.directVoiceNotice': '1' });
    await voiceRow(page, 'Doğrudan oda').click();
    await connected(page);
    await page.evaluate(() => window.__oruMock.room.join());
    await openStats(page);
    await page.waitForFunction(() => document.querySelector('[data-stats-popover] [data-detail="pairs"] li'), null, POLL);
    assert.equal(await popover(page).locator('[data-figure="ping"] small').textContent(), 'Round trip to the others, on average');
    assert.match(await popover(page).locator('[data-detail="path"]').innerText(), /Path\s+Direct · 1 of 1 connected/);
    assert.match(await popover(page).locator('[data-detail="pairs"] li').innerText(), /^\S.*\s+\d+ ms · \d+(\.\d)?%$/);
    assert.equal(await popover(page).locator('[data-detail="server"]').count(), 0);
    await page.screenshot({ path: join(shots, 'voice-stats-direct.png'), clip: await popover(page).boundingBox() });
    assert.deepEqual(errors.filter(benign), []);
    await page.close();
  });
});
