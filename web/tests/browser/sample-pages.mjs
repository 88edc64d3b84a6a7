// What the suites on the sample's pages share: the built pages served for the
// file's tests and one persistent Chromium profile for them, a page watched for
// policy violations and script errors, the signed-in main window, and the
// checks of sideways overflow and of the keyboard focus.
import assert from 'node:assert/strict';
import { persistentBrowserSuite } from './suite.mjs';
import { WAIT } from './options.mjs';

// The served pages' address, for the suites' own navigation (set before their tests).
export let base;
const suite = persistentBrowserSuite((ready) => {
  base = ready.base;
});

// Collects policy violations and script errors of every page.
const watch = `
  window.__problems = [];
  document.addEventListener('securitypolicyviolation', (e) =>
    window.__problems.push('csp ' + e.violatedDirective + ' ' + e.blockedURI));
  window.addEventListener('error', (e) => window.__problems.push('error ' + e.message));
`;

export async function openPage(init = {}) {
  const page = await suite.context.newPage();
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

// Chromium reports a resize observer that settles within a frame as an
// error event; it is a notice, not a fault of the page.
export const benign = (p) => !/ResizeObserver loop/.test(p);

export async function noProblems(page, errors) {
  const problems = (await page.evaluate(() => window.__problems)).filter(benign);
  assert.deepEqual(problems, []);
  assert.deepEqual(errors.filter(benign), []);
}

// The sample world's people sign in with any name; these are its staged answers.
export const WRONG_PASSWORD = 'yanlis-sifre';
export const SAMPLE_CODE = '804719';
export const SESSION = { 'oru.mock.session': JSON.stringify({ username: 'ada', serverUrl: 'https://api.vell.example' }) };
export const STRIP = { 'oru.appearance': JSON.stringify({ serverNav: 'serit', v: 2 }) };

export async function signedIn(extra = {}) {
  const opened = await openPage({ 'oru.locale': 'en', ...SESSION, ...STRIP, ...extra });
  await opened.page.goto(base);
  await opened.page.waitForSelector('aside.side .list', WAIT);
  return opened;
}

export const activeTab = (page, pane = 0) =>
  page.evaluate((p) => {
    const t = document.querySelectorAll('section.pane')[p]?.querySelector('.tab.active .title');
    return t ? t.textContent.trim() : null;
  }, pane);


// Nothing in the window may scroll or stick out sideways: at 800×600 a wide
// child shows as a horizontal scroll range on the page or one of its panes.
export const sideOverflow = (page) =>
  page.evaluate(() =>
    [document.scrollingElement, ...document.querySelectorAll('main, aside, section.pane, [role="dialog"], form')]
      .filter((e) => e && getComputedStyle(e).overflowX !== 'visible' ? e.scrollWidth > e.clientWidth + 1 : e === document.scrollingElement && e.scrollWidth > e.clientWidth + 1)
      .map((e) => `${e.tagName.toLowerCase()}.${[...e.classList].join('.')} ${e.scrollWidth}>${e.clientWidth}`),
  );

// The keyboard focus must show: an outline, or a ring drawn by a box shadow
// that is not fully transparent once the focus transition has run.
export const focusRing = (page) =>
  page.evaluate(async () => {
    const e = document.activeElement;
    await Promise.all(e.getAnimations().map((a) => a.finished));
    const s = getComputedStyle(e);
    const outline = s.outlineStyle !== 'none' && parseFloat(s.outlineWidth) >= 1;
    const shadow = s.boxShadow !== 'none' && !/\/ 0\)|rgba\(\d+, \d+, \d+, 0\)/.test(s.boxShadow);
    return { tag: e.tagName.toLowerCase(), ring: outline || shadow };
  });
