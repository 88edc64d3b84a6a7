// What the suites on the sample adapter share: the built pages served for the
// file's tests, one headless Chromium for them, and the main window opened
// signed in as "ada", the owner of "Gece Kulübü".
import { mkdirSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before } from 'node:test';
import { chromium } from 'playwright-core';
import { startServer } from '../../tools/serve.mjs';
import { dist, shots, chromiumPath, chromiumArgs } from './options.mjs';

// Serves the pages and starts the browser before the file's tests, and ends
// both after them.
export function browserSuite() {
  const suite = { base: null, browser: null };
  let server;
  before(async () => {
    ({ server, url: suite.base } = await startServer({ dist }));
    suite.browser = await chromium.launch({ executablePath: chromiumPath, headless: true, args: chromiumArgs });
    mkdirSync(shots, { recursive: true });
  });
  after(async () => {
    await suite.browser?.close();
    server?.close();
  });
  return suite;
}

// The same with one persistent Chromium profile for the file's tests (its storage
// lives from one page to the next), removed after them. `ready` hears of the suite
// once both run (the test runner does not wait for one hook before the next).
export function persistentBrowserSuite(ready = () => {}) {
  const suite = { base: null, context: null };
  let server;
  let profile;
  before(async () => {
    ({ server, url: suite.base } = await startServer({ dist }));
    profile = mkdtempSync(join(tmpdir(), 'oru-chromium-'));
    suite.context = await chromium.launchPersistentContext(profile, {
      executablePath: chromiumPath,
      headless: true,
      args: chromiumArgs,
      viewport: { width: 1280, height: 800 },
      locale: 'en-US',
      timezoneId: 'UTC',
    });
    mkdirSync(shots, { recursive: true });
    ready(suite);
  });
  after(async () => {
    await suite.context?.close();
    server?.close();
    if (profile) rmSync(profile, { recursive: true, force: true });
  });
  return suite;
}

// A signed-in main window in `locale` (a theme of its own when given) with
// `extra` added to its local storage, once `ready` shows; with `clock` the test
// may pause the page's time; with `touch` it takes taps too. Its errors are collected in `errors`.
export async function openSignedIn(suite, { theme, locale = 'en', extra = {}, height = 800, clock = false, touch = false, ready, wait }) {
  const page = await suite.browser.newPage({ viewport: { width: 1280, height }, locale: 'en-US', timezoneId: 'UTC', hasTouch: touch });
  const errors = [];
  page.on('pageerror', (e) => errors.push(String(e)));
  page.on('console', (m) => m.type() === 'error' && errors.push(m.text()));
  if (clock) await page.clock.install();
  await page.addInitScript(
    ({ theme, locale, extra }) => {
      if (sessionStorage.getItem('seeded')) return;
      sessionStorage.setItem('seeded', '1');
      localStorage.clear();
      localStorage.setItem('oru.mock.session', JSON.stringify({ username: 'ada', serverUrl: 'https://api.vell.example' }));
      localStorage.setItem('oru.locale', locale);
      localStorage.setItem('oru.appearance', JSON.stringify(theme ? { serverNav: 'serit', theme, v: 2 } : { serverNav: 'serit', v: 2 }));
      for (const [k, v] of Object.entries(extra)) localStorage.setItem(k, v);
    },
    { theme, locale, extra },
  );
  await page.goto(suite.base);
  await page.waitForSelector(ready, wait);
  return { page, errors };
}
