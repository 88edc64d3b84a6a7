// Drives the built pages in headless Chromium, served the way the program
// serves them, on the sample adapter.
//
//   node tests/browser/run.mjs --dist <built pages> [--shots <dir>]
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtempSync, mkdirSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { chromium } from 'playwright-core';
import { startServer } from '../../tools/serve.mjs';

const arg = (name, fallback) => {
  const i = process.argv.indexOf(name);
  return i >= 0 && i + 1 < process.argv.length ? process.argv[i + 1] : fallback;
};
const dist = arg('--dist', join(process.cwd(), 'dist'));
const shots = arg('--shots', join(dirname(dist), 'screenshots'));
const WAIT = { timeout: 10_000 };

let server;
let base;
let context;
let profile;

// Collects policy violations and script errors of every page.
const watch = `
  window.__problems = [];
  document.addEventListener('securitypolicyviolation', (e) =>
    window.__problems.push('csp ' + e.violatedDirective + ' ' + e.blockedURI));
  window.addEventListener('error', (e) => window.__problems.push('error ' + e.message));
`;

async function openPage(init = {}) {
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(String(e)));
  page.on('console', (m) => {
    if (m.type() === 'error') errors.push(m.text());
  });
  await page.addInitScript(watch);
  await page.addInitScript((entries) => {
    if (sessionStorage.getItem('seeded')) return;
    sessionStorage.setItem('seeded', '1');
    localStorage.clear();
    for (const [k, v] of Object.entries(entries)) localStorage.setItem(k, v);
  }, init);
  return { page, errors };
}

async function noProblems(page, errors) {
  const problems = await page.evaluate(() => window.__problems);
  assert.deepEqual(problems, []);
  assert.deepEqual(errors, []);
}

before(async () => {
  ({ server, url: base } = await startServer({ dist }));
  profile = mkdtempSync(join(tmpdir(), 'oru-chromium-'));
  context = await chromium.launchPersistentContext(profile, {
    executablePath: process.env.ORU_CHROMIUM ?? '/usr/bin/chromium',
    headless: true,
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-background-networking', '--disable-component-update', '--disable-sync', '--no-first-run'],
    viewport: { width: 1280, height: 800 },
    locale: 'en-US',
    timezoneId: 'UTC',
  });
  mkdirSync(shots, { recursive: true });
});

after(async () => {
  await context?.close();
  server?.close();
  if (profile) rmSync(profile, { recursive: true, force: true });
});

describe('main page', () => {
  it('the boot script applies the stored appearance before the main module runs', async () => {
    const { page, errors } = await openPage({
      'oru.appearance': JSON.stringify({ theme: 'gunduz', accent: 'mor', fontSize: 18, compact: true, v: 2 }),
      'oru.locale': 'en',
    });
    let release;
    const held = new Promise((r) => (release = r));
    let mainRequested;
    const requested = new Promise((r) => (mainRequested = r));
    await page.route(/\/assets\/main-[^/]+\.js$/, async (route) => {
      mainRequested();
      await held;
      await route.continue();
    });
    await page.goto(base, { waitUntil: 'commit' });
    await requested;
    await page.waitForFunction(() => document.documentElement.dataset.theme !== undefined && document.body !== null, null, WAIT);
    const early = await page.evaluate(() => ({
      theme: document.documentElement.dataset.theme,
      accent: document.documentElement.dataset.accent,
      density: document.documentElement.dataset.density,
      background: document.documentElement.style.backgroundColor,
      fontSize: document.documentElement.style.fontSize,
      mounted: document.getElementById('app')?.childElementCount ?? -1,
    }));
    assert.deepEqual(early, { theme: 'gunduz', accent: 'mor', density: 'compact', background: 'rgb(223, 230, 241)', fontSize: '18px', mounted: 0 });
    release();
    await page.waitForSelector('main.first-screen', WAIT);
    await page.waitForFunction(() => document.documentElement.style.backgroundColor === '', null, WAIT);
    const painted = await page.evaluate(() => getComputedStyle(document.querySelector('main')).backgroundColor);
    assert.equal(painted, 'rgb(223, 230, 241)');
    const stored = await page.evaluate(() => JSON.parse(localStorage.getItem('oru.appearance')));
    assert.equal(stored.v, 2);
    await page.screenshot({ path: join(shots, 'main-light-mor.png') });
    await noProblems(page, errors);
    await page.close();
  });

  it('the sample adapter answers a command and delivers its events; the language switches', async () => {
    const { page, errors } = await openPage({
      'oru.mock.session': JSON.stringify({ username: 'ada', serverUrl: 'https://api.vell.example' }),
      'oru.locale': 'en',
    });
    await page.goto(base);
    // session_restore answers with the user; the connection and snapshot events follow.
    await page.waitForSelector('.status[data-connection="connected"]', WAIT);
    assert.equal((await page.textContent('.status')).trim(), 'Ada');
    assert.equal(await page.getAttribute('html', 'lang'), 'en');
    assert.equal((await page.textContent('label.language span')).trim(), 'Language');

    await page.selectOption('label.language select', 'de');
    await page.waitForFunction(() => document.documentElement.lang === 'de', null, WAIT);
    assert.equal((await page.textContent('label.language span')).trim(), 'Sprache');
    assert.equal(await page.evaluate(() => localStorage.getItem('oru.locale')), 'de');

    // A staged drop arrives as a connection event and is shown in the new language.
    await page.evaluate(() => window.__oruMock.dropConnection());
    await page.waitForSelector('.status[data-connection="reconnecting"]', WAIT);
    assert.equal((await page.textContent('.status')).trim(), 'Verbindung wird wiederhergestellt…');
    const fontsReady = await page.evaluate(async () => {
      await document.fonts.ready;
      return document.fonts.check('16px "Manrope Variable"');
    });
    assert.equal(fontsReady, true);
    await page.screenshot({ path: join(shots, 'main-reconnecting-de.png') });
    await page.waitForSelector('.status[data-connection="connected"]', WAIT);
    await page.screenshot({ path: join(shots, 'main-connected-de.png') });
    await noProblems(page, errors);
    await page.close();
  });

  it('the sample\'s synthetic microphone speaks in syllables through the page\'s microphone', async () => {
    const { page, errors } = await openPage({
      'oru.mock.session': JSON.stringify({ username: 'ada', serverUrl: 'https://api.vell.example' }),
      'oru.locale': 'en',
    });
    await page.goto(base);
    await page.waitForSelector('.status[data-connection="connected"]', WAIT);
    await page.mouse.click(5, 5); // a user gesture lets the page's audio run
    const heard = await page.evaluate(async () => {
      if (!window.__oruMock.useSyntheticMic()) return null;
      const stream = await navigator.mediaDevices.getUserMedia({ audio: true });
      const ctx = new AudioContext();
      await ctx.resume();
      const analyser = ctx.createAnalyser();
      analyser.fftSize = 2048;
      ctx.createMediaStreamSource(stream).connect(analyser);
      const wave = new Float32Array(analyser.fftSize);
      const spectrum = new Uint8Array(analyser.frequencyBinCount);
      const levels = [];
      const peaks = [];
      const end = performance.now() + 3000;
      while (performance.now() < end) {
        await new Promise((r) => setTimeout(r, 20));
        analyser.getFloatTimeDomainData(wave);
        const rms = Math.sqrt(wave.reduce((n, x) => n + x * x, 0) / wave.length);
        levels.push(rms);
        if (rms > 0.05) {
          analyser.getByteFrequencyData(spectrum);
          peaks.push((spectrum.indexOf(Math.max(...spectrum)) * ctx.sampleRate) / analyser.fftSize);
        }
      }
      window.__oruMock.useSyntheticMic(false);
      await ctx.close();
      return { tracks: stream.getAudioTracks().length, loud: levels.filter((x) => x > 0.05).length, quiet: levels.filter((x) => x < 0.01).length, peaks };
    });
    assert.ok(heard, 'the page offers a microphone');
    assert.equal(heard.tracks, 1);
    // Syllables and silences alternate; the voice sits at about 170 Hz.
    assert.ok(heard.loud > 10, `loud ${heard.loud}`);
    assert.ok(heard.quiet > 10, `quiet ${heard.quiet}`);
    const median = heard.peaks.sort((a, b) => a - b)[Math.floor(heard.peaks.length / 2)];
    assert.ok(median > 120 && median < 230, `pitch ${median}`);
    await noProblems(page, errors);
    await page.close();
  });

  it('without a stored sign-in the page reports signed out, in the browser language', async () => {
    const { page, errors } = await openPage({});
    await page.goto(base);
    await page.waitForSelector('.status[data-phase="signedOut"]', WAIT);
    assert.equal(await page.getAttribute('html', 'lang'), 'en');
    assert.equal(await page.evaluate(() => localStorage.getItem('oru.locale')), 'en');
    assert.equal(await page.getAttribute('html', 'data-theme'), 'gece');
    await page.screenshot({ path: join(shots, 'main-signed-out.png') });
    await noProblems(page, errors);
    await page.close();
  });
});

describe('overlay page', () => {
  it('loads under the policy with a transparent background', async () => {
    const { page, errors } = await openPage({});
    const res = await page.goto(new URL('overlay.html', base).href);
    assert.match(res.headers()['content-security-policy'], /style-src [^;]*'nonce-/);
    await page.waitForSelector('#overlay .overlay-root', { ...WAIT, state: 'attached' });
    const bg = await page.evaluate(() => [getComputedStyle(document.documentElement).backgroundColor, getComputedStyle(document.body).backgroundColor]);
    assert.deepEqual(bg, ['rgba(0, 0, 0, 0)', 'rgba(0, 0, 0, 0)']);
    await noProblems(page, errors);
    await page.close();
  });
});

describe('serving', () => {
  it('an unknown path answers the main page with its policy', async () => {
    const res = await fetch(new URL('assets/missing-00000000.js', base));
    assert.equal(res.status, 200);
    assert.equal(res.headers.get('content-type'), 'text/html');
    assert.match(res.headers.get('content-security-policy'), /script-src 'self' 'sha256-/);
    assert.match(await res.text(), /<div id="app">/);
  });

  it('a script from another origin is refused by the policy', async () => {
    const { page } = await openPage({});
    await page.goto(base);
    await page.waitForSelector('main.first-screen', WAIT);
    const refused = await page.evaluate(
      () =>
        new Promise((resolve) => {
          document.addEventListener('securitypolicyviolation', (e) => resolve(e.violatedDirective), { once: true });
          const s = document.createElement('script');
          s.src = 'https://scripts.example/x.js';
          document.head.append(s);
        }),
    );
    assert.match(refused, /^script-src/);
    await page.close();
  });
});
