// Drives the built pages in headless Chromium, served the way the program
// serves them, on the sample adapter.
//
//   node tests/browser/run.mjs --dist <built pages> [--shots <dir>]
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtempSync, mkdirSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { chromium } from 'playwright-core';
import { bigGuild } from './big-guild.mjs';
import { startServer } from '../../tools/serve.mjs';
import { dist, shots, WAIT, chromiumPath, chromiumArgs } from './options.mjs';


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

// Chromium reports a resize observer that settles within a frame as an
// error event; it is a notice, not a fault of the page.
const benign = (p) => !/ResizeObserver loop/.test(p);

async function noProblems(page, errors) {
  const problems = (await page.evaluate(() => window.__problems)).filter(benign);
  assert.deepEqual(problems, []);
  assert.deepEqual(errors.filter(benign), []);
}

before(async () => {
  ({ server, url: base } = await startServer({ dist }));
  profile = mkdtempSync(join(tmpdir(), 'oru-chromium-'));
  context = await chromium.launchPersistentContext(profile, {
    executablePath: chromiumPath,
    headless: true,
    args: chromiumArgs,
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
  it('the boot script applies the stored appearance before the main module runs; a new user goes straight to the form', async () => {
    const { page, errors } = await openPage({
      'oru.appearance': JSON.stringify({ theme: 'gunduz', accent: 'mor', fontSize: 18, compact: true, v: 2 }),
      'oru.locale': 'en',
    });
    // every screen the page shows on its way to the form, by its text
    await page.addInitScript(() => {
      window.__screens = [];
      new MutationObserver(() => {
        const text = document.getElementById('app')?.textContent.trim() ?? '';
        if (text && window.__screens.at(-1) !== text) window.__screens.push(text);
      }).observe(document, { subtree: true, childList: true, characterData: true });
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
      // nothing but the page's background before the form
      bare: document.getElementById('app')?.childElementCount === 0,
    }));
    assert.deepEqual(early, { theme: 'gunduz', accent: 'mor', density: 'compact', background: 'rgb(223, 230, 241)', fontSize: '18px', bare: true });
    release();
    await page.waitForSelector('main.signin', WAIT);
    const screens = await page.evaluate(() => window.__screens);
    assert.ok(screens.length > 0 && screens.every((t) => t.includes('Welcome back')), `screens before the form: ${JSON.stringify(screens)}`);
    await page.waitForFunction(() => document.documentElement.style.backgroundColor === '', null, WAIT);
    const painted = await page.evaluate(() => getComputedStyle(document.body).backgroundColor);
    assert.equal(painted, 'rgb(223, 230, 241)');
    const stored = await page.evaluate(() => JSON.parse(localStorage.getItem('oru.appearance')));
    assert.equal(stored.v, 2);
    await page.screenshot({ path: join(shots, 'main-light-mor.png') });
    await noProblems(page, errors);
    await page.close();
  });

  it('the sign-in screen switches language; a staged drop shows the connection banner', async () => {
    const { page, errors } = await openPage({ 'oru.locale': 'en' });
    await page.goto(base);
    await page.waitForSelector('main.signin', WAIT);
    assert.equal(await page.getAttribute('html', 'lang'), 'en');
    assert.equal((await page.textContent('main.signin h1')).trim(), 'Welcome back');
    // the preview names its demonstration account and fills it in
    assert.equal(await page.inputValue('#handle'), 'ada');
    await page.selectOption('label.language select', 'de');
    await page.waitForFunction(() => document.documentElement.lang === 'de', null, WAIT);
    assert.equal((await page.textContent('main.signin h1')).trim(), 'Willkommen zurück');
    assert.equal(await page.evaluate(() => localStorage.getItem('oru.locale')), 'de');
    const fontsReady = await page.evaluate(async () => {
      await document.fonts.ready;
      return document.fonts.check('16px "Manrope Variable"');
    });
    assert.equal(fontsReady, true);

    await page.click('form button[type="submit"]');
    await page.waitForSelector('aside.side', WAIT);
    // Held down until the page has been looked at: a busy machine may take longer
    // than a real reconnect to read the banner.
    await page.evaluate(() => window.__oruMock.dropConnection(null));
    await page.waitForSelector('.banner[data-state="reconnecting"]', WAIT);
    assert.equal((await page.textContent('.banner')).trim(), 'Verbindung wird wiederhergestellt…');
    assert.equal(await page.getAttribute('.live-region', 'aria-live'), 'polite');
    await page.screenshot({ path: join(shots, 'main-reconnecting-de.png') });
    await page.evaluate(() => window.__oruMock.reconnect());
    await page.waitForSelector('.banner', { ...WAIT, state: 'detached' });
    await noProblems(page, errors);
    await page.close();
  });

  it('the sample\'s synthetic microphone speaks in syllables through the page\'s microphone', async () => {
    const { page, errors } = await openPage({
      'oru.mock.session': JSON.stringify({ username: 'ada', serverUrl: 'https://api.vell.example' }),
      'oru.locale': 'en',
    });
    await page.goto(base);
    await page.waitForSelector('aside.side', WAIT);
    await page.mouse.click(700, 400); // a user gesture lets the page's audio run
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
    await page.waitForSelector('main.signin', WAIT);
    assert.equal(await page.getAttribute('html', 'lang'), 'en');
    assert.equal(await page.evaluate(() => localStorage.getItem('oru.locale')), 'en');
    assert.equal(await page.getAttribute('html', 'data-theme'), 'gece');
    await page.screenshot({ path: join(shots, 'main-signed-out.png') });
    await noProblems(page, errors);
    await page.close();
  });
});

// The sample world's people sign in with any name; these are its staged answers.
const WRONG_PASSWORD = 'yanlis-sifre';
const SAMPLE_CODE = '804719';
const SESSION = { 'oru.mock.session': JSON.stringify({ username: 'ada', serverUrl: 'https://api.vell.example' }) };
const STRIP = { 'oru.appearance': JSON.stringify({ serverNav: 'serit', v: 2 }) };

async function signedIn(extra = {}) {
  const opened = await openPage({ 'oru.locale': 'en', ...SESSION, ...STRIP, ...extra });
  await opened.page.goto(base);
  await opened.page.waitForSelector('aside.side .list', WAIT);
  return opened;
}

const activeTab = (page, pane = 0) =>
  page.evaluate((p) => {
    const t = document.querySelectorAll('section.pane')[p]?.querySelector('.tab.active .title');
    return t ? t.textContent.trim() : null;
  }, pane);


// Nothing in the window may scroll or stick out sideways: at 800×600 a wide
// child shows as a horizontal scroll range on the page or one of its panes.
const sideOverflow = (page) =>
  page.evaluate(() =>
    [document.scrollingElement, ...document.querySelectorAll('main, aside, section.pane, [role="dialog"], form')]
      .filter((e) => e && getComputedStyle(e).overflowX !== 'visible' ? e.scrollWidth > e.clientWidth + 1 : e === document.scrollingElement && e.scrollWidth > e.clientWidth + 1)
      .map((e) => `${e.tagName.toLowerCase()}.${[...e.classList].join('.')} ${e.scrollWidth}>${e.clientWidth}`),
  );

// The keyboard focus must show: an outline, or a ring drawn by a box shadow
// that is not fully transparent once the focus transition has run.
const focusRing = (page) =>
  page.evaluate(async () => {
    const e = document.activeElement;
    await Promise.all(e.getAnimations().map((a) => a.finished));
    const s = getComputedStyle(e);
    const outline = s.outlineStyle !== 'none' && parseFloat(s.outlineWidth) >= 1;
    const shadow = s.boxShadow !== 'none' && !/\/ 0\)|rgba\(\d+, \d+, \d+, 0\)/.test(s.boxShadow);
    return { tag: e.tagName.toLowerCase(), ring: outline || shadow };
  });

describe('sign-in flows', () => {
  it('a wrong password is refused; the right one opens the main window', async () => {
    const { page, errors } = await openPage({ 'oru.locale': 'en' });
    await page.goto(base);
    await page.waitForSelector('main.signin #handle', WAIT);
    await page.fill('#password', WRONG_PASSWORD);
    await page.click('form button[type="submit"]');
    await page.waitForFunction(() => document.querySelector('.general')?.textContent.includes('wrong'), null, WAIT);
    assert.equal((await page.textContent('.general')).trim(), 'The user name or password is wrong.');
    // too short a password is caught before anything is sent
    await page.fill('#password', 'short');
    await page.click('form button[type="submit"]');
    assert.equal((await page.textContent('#password-line')).trim(), 'The password must be 8 to 128 characters long.');
    await page.fill('#password', 'gece-kulubu');
    await page.click('form button[type="submit"]');
    await page.waitForSelector('aside.side', WAIT);
    await page.waitForFunction(() => document.querySelector('.tab.active .title')?.textContent === '#genel', null, WAIT);
    // the window title follows in fixed Turkish words
    await page.waitForFunction(() => document.title === 'Vell - Gece Kulübü - #genel', null, WAIT);
    // a first run asks once which guild navigation to use; the picker takes arrow keys
    await page.waitForSelector('.picker[role="radiogroup"]', WAIT);
    assert.equal(await page.getAttribute('.picker [role="radio"][aria-checked="true"]', 'data-layout'), 'serit');
    await page.screenshot({ path: join(shots, 'flow-nav-prompt.png') });
    await page.focus('.picker [role="radio"][aria-checked="true"]');
    await page.keyboard.press('ArrowLeft');
    assert.equal(await page.getAttribute('.picker [role="radio"][aria-checked="true"]', 'data-layout'), 'kart');
    await page.click('text=Use this');
    await page.waitForSelector('.picker[role="radiogroup"]', { ...WAIT, state: 'detached' });
    await page.waitForSelector('aside.side .card', WAIT);
    assert.equal(await page.evaluate(() => localStorage.getItem('oru.navPrompt')), null);
    await noProblems(page, errors);
    await page.close();
  });

  it('registration asks for the e-mail code, refuses a wrong one and signs in with the right one', async () => {
    const { page, errors } = await openPage({ 'oru.locale': 'en' });
    await page.goto(base);
    await page.waitForSelector('main.signin', WAIT);
    await page.click('button.switch');
    // leaving the name field asks whether the name is free
    await page.fill('#handle', 'doluisim');
    await page.focus('#email');
    await page.waitForFunction(() => document.querySelector('#handle-line')?.textContent === 'This user name is taken.', null, WAIT);
    await page.fill('#handle', 'yeni.kisi');
    await page.focus('#email');
    await page.waitForFunction(() => document.querySelector('#handle-line')?.textContent === 'Available', null, WAIT);
    await page.fill('#email', 'yeni@ornek.example');
    await page.fill('#password', 'uzun-bir-sifre');
    await page.fill('#password2', 'uzun-bir-sifre');
    await page.click('form button[type="submit"]');
    // the unticked consent box is caught before anything is sent
    await page.waitForSelector('.field-error', WAIT);
    await page.check('.consent input');
    await page.click('form button[type="submit"]');
    await page.waitForSelector('#code', WAIT);
    assert.match(await page.textContent('main.signin .sub'), /^If y\*\*\*@o\*\*\*\.example can receive mail/);
    assert.equal(await page.isDisabled('.row button.btn'), true, 'resend waits for its countdown');
    await page.fill('#code', '11-11-11');
    await page.waitForFunction(() => document.querySelector('.general')?.textContent === 'That code is not right.', null, WAIT);
    assert.equal(await page.inputValue('#code'), '');
    await page.fill('#code', SAMPLE_CODE);
    await page.waitForSelector('aside.side', WAIT);
    await page.screenshot({ path: join(shots, 'flow-registered.png') });
    await noProblems(page, errors);
    await page.close();
  });

  it('a forgotten password is reset with a code and signs in', async () => {
    const { page, errors } = await openPage({ 'oru.locale': 'en' });
    await page.goto(base);
    await page.waitForSelector('main.signin', WAIT);
    await page.click('text=Forgot your password?');
    assert.equal(await page.inputValue('#reset-login'), 'ada');
    await page.click('form button[type="submit"]');
    await page.waitForSelector('#reset-code', WAIT);
    assert.equal((await page.textContent('p.info')).trim(), 'A code is on its way to your e-mail.');
    await page.fill('#reset-code', SAMPLE_CODE);
    await page.fill('#new-password', 'yeni-sifre-9');
    await page.fill('#new-password2', 'baska-sifre-9');
    await page.click('form button[type="submit"]');
    assert.equal((await page.textContent('#new-password2-line')).trim(), 'The passwords do not match.');
    await page.fill('#new-password2', 'yeni-sifre-9');
    await page.click('form button[type="submit"]');
    await page.waitForSelector('aside.side', WAIT);
    await page.waitForSelector('.toast.success', WAIT);
    assert.equal((await page.textContent('.toast.success .text')).trim(), 'Your password has been changed.');
    assert.equal(await page.getAttribute('.toasts', 'aria-live'), 'polite');
    await noProblems(page, errors);
    await page.close();
  });
  it('screenshots of sign-in, registration, the e-mail code and the reset at two sizes in both themes', async () => {
    for (const [theme, w, h] of [['gece', 1280, 800], ['gunduz', 1280, 800], ['gece', 800, 600], ['gunduz', 800, 600]]) {
      const { page, errors } = await openPage({ 'oru.locale': 'en', 'oru.appearance': JSON.stringify({ theme, v: 2 }) });
      await page.setViewportSize({ width: w, height: h });
      const shot = async (name) => {
        assert.deepEqual(await sideOverflow(page), [], `${name} ${theme} ${w}`);
        await page.screenshot({ path: join(shots, `signin-${name}-${theme}-${w}.png`) });
      };
      await page.goto(base);
      await page.waitForSelector('main.signin #handle', WAIT);
      await page.fill('#password', WRONG_PASSWORD);
      await page.click('form button[type="submit"]');
      await page.waitForSelector('.general:has-text("wrong")', WAIT);
      // the keyboard focus is visible on the fields and buttons
      await page.focus('#handle');
      await page.keyboard.press('Tab');
      assert.deepEqual(await focusRing(page), { tag: 'input', ring: true });
      await page.keyboard.press('Tab');
      assert.deepEqual(await focusRing(page), { tag: 'button', ring: true });
      await shot('wrong');
      await page.click('button.switch');
      await page.waitForSelector('#password2', WAIT);
      await page.fill('#handle', 'yeni.kisi');
      await page.fill('#email', 'yeni@ornek.example');
      await page.fill('#password', 'uzun-bir-sifre');
      await page.fill('#password2', 'uzun-bir-sifre');
      await shot('register');
      await page.check('.consent input');
      await page.click('form button[type="submit"]');
      await page.waitForSelector('#code', WAIT);
      await shot('code');
      await page.goto(base);
      await page.click('text=Forgot your password?');
      await page.click('form button[type="submit"]');
      await page.waitForSelector('#reset-code', WAIT);
      await shot('reset');
      await noProblems(page, errors);
      await page.close();
    }
  });
});

describe('main window flows', () => {
  it('switches guilds and channels, opens tabs and splits the panes', async () => {
    const { page, errors } = await signedIn();
    await page.waitForFunction(() => document.querySelector('.tab.active .title')?.textContent === '#genel', null, WAIT);
    await page.click('nav.row [aria-label^="Topluluk Meydanı"]');
    await page.waitForFunction(() => document.querySelector('.tab.active .sub')?.textContent === 'Topluluk Meydanı', null, WAIT);
    assert.equal(await activeTab(page), '#genel');
    await page.click('.list [aria-label^="oyun"]');
    await page.waitForFunction(() => document.querySelector('.tab.active .title')?.textContent === '#oyun', null, WAIT);
    assert.equal(await page.locator('section.pane').first().locator('.tab').count(), 1, 'a plain click replaces the tab');
    await page.click('.list [aria-label^="duyurular"]', { modifiers: ['Control'] });
    await page.waitForFunction(() => document.querySelectorAll('.tab').length === 2, null, WAIT);
    assert.equal(await activeTab(page), '#duyurular');
    await page.click('button[aria-label="Split the view"]');
    // with the member list open only the focused pane fits; Ctrl+Shift+U collapses the list to its avatars and both show
    assert.equal(await page.locator('section.pane').count(), 1);
    assert.equal(await activeTab(page), '#duyurular');
    await page.keyboard.press('Control+Shift+U');
    await page.waitForFunction(() => document.querySelectorAll('section.pane').length === 2, null, WAIT);
    assert.equal(await page.locator('aside.members.collapsed').count(), 1);
    assert.equal(await page.locator('aside.members .member .name').count(), 0);
    assert.equal(await activeTab(page, 0), '#oyun');
    assert.equal(await activeTab(page, 1), '#duyurular');
    await page.screenshot({ path: join(shots, 'flow-split.png') });
    // back to the first guild: its remembered channel comes back in the focused pane
    await page.click('nav.row [aria-label^="Gece Kulübü"]');
    await page.waitForFunction(() => [...document.querySelectorAll('.tab.active .sub')].some((e) => e.textContent === 'Gece Kulübü'), null, WAIT);
    await page.click('button[aria-label="Join the panes"]');
    await page.waitForFunction(() => document.querySelectorAll('section.pane').length === 1, null, WAIT);
    const stored = await page.evaluate(() => JSON.parse(localStorage.getItem('oru.tabs')));
    assert.equal(stored.split, false);
    await noProblems(page, errors);
    await page.close();
  });

  it('unread marks clear when the channel is read', async () => {
    const { page, errors } = await signedIn();
    const oyun = '.list button[data-channel]:has-text("oyun")';
    await page.waitForSelector(`${oyun}.unread`, WAIT);
    await page.click(oyun);
    await page.waitForSelector(`${oyun}.selected:not(.unread)`, WAIT);
    // a message in another channel marks it; reading it clears the mark
    await page.evaluate(() => window.__oruMock.incomingMessage('yeni mesaj', window.__oruMock.channelId('Gece Kulübü', 'müzik')));
    const muzik = '.list button[data-channel]:has-text("müzik")';
    await page.waitForSelector(`${muzik}.unread`, WAIT);
    await page.click(muzik);
    await page.waitForSelector(`${muzik}.selected:not(.unread)`, WAIT);
    await page.click(oyun);
    await page.waitForSelector(`${muzik}:not(.unread)`, WAIT);
    await noProblems(page, errors);
    await page.close();
  });

  it('a deep link opens its channel; one to an unknown channel says so', async () => {
    const { page, errors } = await signedIn();
    await page.evaluate(() => {
      const m = window.__oruMock;
      m.deepLink({ kind: 'channel', guildId: m.guildId('Küçük Masa'), channelId: m.channelId('Küçük Masa', 'oyun'), messageId: null });
    });
    await page.waitForFunction(() => document.querySelector('.tab.active .sub')?.textContent === 'Küçük Masa', null, WAIT);
    assert.equal(await activeTab(page), '#oyun');
    await page.evaluate(() => window.__oruMock.deepLink({ kind: 'channel', guildId: '1', channelId: '2', messageId: null }));
    await page.waitForSelector('.toast.info', WAIT);
    assert.equal((await page.textContent('.toast.info .text')).trim(), 'That is no longer available to you.');
    await page.evaluate(() => window.__oruMock.deepLink({ kind: 'friendRequests' }));
    await page.waitForFunction(() => document.querySelector('.tab.active .title')?.textContent === 'Friends', null, WAIT);
    // signing out returns to the sign-in screen
    await page.click('button[data-action="logout"]');
    await page.waitForSelector('main.signin', WAIT);
    await noProblems(page, errors);
    await page.close();
  });

  it('the channel menu opens a new tab, sets notifications and deletes after asking', async () => {
    const { page, errors } = await signedIn();
    const row = (name) => `.list button[data-channel]:has-text("${name}")`;
    await page.click(row('oyun'), { button: 'right' });
    await page.waitForSelector('[role="menu"]', WAIT);
    assert.equal(await page.evaluate(() => document.activeElement?.textContent.trim()), 'Open in new tab');
    await page.click('[role="menu"] >> text=Open in new tab');
    await page.waitForFunction(() => document.querySelectorAll('.tab').length === 2, null, WAIT);
    assert.equal(await activeTab(page), '#oyun');

    await page.click(row('oyun'), { button: 'right' });
    await page.click('[role="menu"] >> text=Notifications');
    await page.waitForSelector('[role="dialog"][aria-label="Notifications of #oyun"]', WAIT);
    await page.click('[role="menuitemradio"]:has-text("Nothing")');
    await page.waitForSelector('[role="menuitemradio"][aria-checked="true"]:has-text("Nothing")', WAIT);
    await page.keyboard.press('Escape');
    await page.waitForSelector('[role="dialog"][aria-label="Notifications of #oyun"]', { ...WAIT, state: 'detached' });

    await page.click(row('müzik'), { button: 'right' });
    await page.click('[role="menu"] >> text=Delete channel');
    await page.waitForSelector('[role="dialog"][aria-modal="true"]', WAIT);
    assert.match(await page.textContent('[role="dialog"][aria-modal="true"]'), /Delete #müzik\?/);
    await page.click('[role="dialog"][aria-modal="true"] button.danger');
    await page.waitForSelector(row('müzik'), { ...WAIT, state: 'detached' });
    await noProblems(page, errors);
    await page.close();
  });

  it('the community menu offers the tag, the community profile and reporting where they apply', async () => {
    const { page, errors } = await signedIn();
    const menuItems = async (name) => {
      await page.locator(`nav [data-guild][aria-label^="${name}"]`).click({ button: 'right' });
      const menu = page.getByRole('menu', { name: 'Community menu' });
      await menu.waitFor(WAIT);
      const items = await menu.getByRole('menuitem').allTextContents();
      await page.keyboard.press('Escape');
      await menu.waitFor({ state: 'detached', ...WAIT });
      return items.map((t) => t.trim());
    };
    // The user owns this one and wears its tag: no report entry.
    const own = await menuItems('Gece Kulübü');
    assert.ok(own.includes('Take off the tag'), own.join(' | '));
    assert.ok(own.includes('Edit community profile'));
    assert.ok(!own.includes('Report'));
    // Someone else's, with a tag the user does not wear.
    const other = await menuItems('Topluluk Meydanı');
    assert.ok(other.includes('Wear this community’s tag'), other.join(' | '));
    assert.equal(other.at(-1), 'Report');
    // No tag, no management rights: invite, pin, profile, notifications, report.
    const small = await menuItems('Küçük Masa');
    assert.deepEqual(small.filter((t) => !/^(Pin|Unpin)/.test(t)), ['Invite people', 'Edit community profile', 'Notifications', 'Report']);
    await noProblems(page, errors);
    await page.close();
  });

  it('an overflowing tab strip shows its thumb; a middle click closes a tab', async () => {
    const { page, errors } = await signedIn();
    await page.setViewportSize({ width: 800, height: 600 });
    for (const name of ['oyun', 'duyurular', 'müzik']) await page.click(`.list button[aria-label^="${name}"]`, { modifiers: ['Control'] });
    await page.click('nav.row [aria-label^="Topluluk Meydanı"]');
    for (const name of ['oyun', 'duyurular', 'müzik']) await page.click(`.list button[aria-label^="${name}"]`, { modifiers: ['Control'] });
    await page.waitForFunction(() => document.querySelectorAll('.tab').length === 7, null, WAIT);
    await page.waitForSelector('.scroll-wrap .thumb', WAIT);
    await page.screenshot({ path: join(shots, 'flow-many-tabs-800.png') });
    await page.click('.tab:not(.active) .face >> nth=0', { button: 'middle' });
    await page.waitForFunction(() => document.querySelectorAll('.tab').length === 6, null, WAIT);
    await noProblems(page, errors);
    await page.close();
  });

  it('channels reorder by dragging and with Alt and the arrow keys', async () => {
    const { page, errors } = await signedIn();
    const order = () => page.$$eval('.list button.row[data-channel]', (rows) => rows.map((r) => r.textContent.trim()).slice(0, 4));
    assert.deepEqual(await order(), ['genel', 'oyun', 'duyurular', 'müzik']);
    // the upper half of a row lands before it
    await page.dragAndDrop('.list .item:has(button[aria-label^="müzik"])', '.list .item:has(button[aria-label^="oyun"])', { targetPosition: { x: 40, y: 4 } });
    await page.waitForFunction(() => document.querySelectorAll('.list button.row[data-channel]')[1]?.textContent.trim() === 'müzik', null, WAIT);
    assert.deepEqual(await order(), ['genel', 'müzik', 'oyun', 'duyurular']);
    // opening a channel with a click hands the focus to its composer ...
    await page.click('.list button.row[aria-label^="oyun"]');
    await page.waitForFunction(() => document.activeElement?.matches('.composer textarea') && document.activeElement.placeholder.includes('oyun'), null, WAIT);
    // ... but once the user has moved the focus, the composer's rights
    // arriving later do not take it back
    await page.focus('.list button.row[aria-label^="genel"]');
    await page.locator('.composer textarea:not([disabled])').waitFor(WAIT);
    await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
    assert.equal(await page.evaluate(() => document.activeElement?.textContent.trim()), 'genel');
    await page.keyboard.press('Alt+ArrowDown');
    await page.waitForFunction(() => document.querySelectorAll('.list button.row[data-channel]')[1]?.textContent.trim() === 'genel', null, WAIT);
    assert.deepEqual(await order(), ['müzik', 'genel', 'oyun', 'duyurular']);
    // once the shell has answered, the focus is back on the moved row
    await page.waitForFunction(() => document.activeElement?.textContent.trim() === 'genel', null, WAIT);
    await noProblems(page, errors);
    await page.close();
  });

  it('the member list of a guild of 1,000 draws only the rows near the view; leaving the guild hides its channels at once', async () => {
    const { page, errors } = await signedIn();
    await page.evaluate((g) => window.__oruMock.clientEvent('guild', g), bigGuild({ id: '1000', username: 'ada', displayName: 'Ada' }));
    await page.click('button.all');
    await page.click('.switcher .row:has-text("Büyük Meydan") button.pin');
    await page.keyboard.press('Escape');
    await page.click('nav.row [data-guild="990000000000000001"]', WAIT);
    const list = page.locator('aside.members .rows');
    await list.locator('.member', { hasText: 'Kişi 0' }).first().waitFor(WAIT);
    const drawn = await list.locator('.member').count();
    assert.ok(drawn > 5 && drawn < 80, `${drawn} member rows drawn`);
    const owner = list.locator('.member:has(.crown)');
    assert.equal(await owner.count(), 1);
    // the scroll range still holds every row: the last offline member comes
    // into view, fully, at the bottom, and the first ones leave the page
    await list.evaluate((el) => (el.scrollTop = el.scrollHeight));
    const last = list.locator('.member', { hasText: 'Kişi 998' });
    await last.waitFor(WAIT);
    const [box, view] = [await last.boundingBox(), await list.boundingBox()];
    assert.ok(box.y >= view.y && box.y + box.height <= view.y + view.height, 'the last member shows whole');
    assert.equal(await owner.count(), 0);
    // leaving the big guild: from the first frame on only the new guild's
    // channels show, and nothing of the big list stays on the page
    const bigRows = '.side [data-channel^="99"]';
    const visibleAtFrame = await page.evaluate(async (rows) => {
      document.querySelector('nav.row [data-guild]:not([data-guild="990000000000000001"])').click();
      await new Promise((r) => requestAnimationFrame(r));
      return {
        big: [...document.querySelectorAll(rows)].filter((e) => e.checkVisibility()).length,
        other: [...document.querySelectorAll('.side .list [data-channel]')].filter((e) => e.checkVisibility()).length,
      };
    }, bigRows);
    assert.deepEqual({ ...visibleAtFrame, other: visibleAtFrame.other > 0 }, { big: 0, other: true });
    await page.waitForFunction((rows) => document.querySelectorAll(rows).length === 0 && document.querySelectorAll('.side .list').length === 1, bigRows, WAIT);
    // and back: the member groups show again, and every channel row once the
    // list has been drawn a few screenfuls at a time
    await page.click('nav.row [data-guild="990000000000000001"]');
    await list.locator('.member', { hasText: 'Kişi 0' }).first().waitFor(WAIT);
    await page.waitForFunction((rows) => document.querySelectorAll(rows).length === 200, `${bigRows}:is(button.row, button.fold)`, WAIT);
    await noProblems(page, errors);
    await page.close();
  });

  it('conversations open from the tab strip’s popover', async () => {
    const { page, errors } = await signedIn();
    await page.click('button[aria-label="Conversations"]');
    await page.waitForSelector('[role="dialog"][aria-label="Conversations"] .dm-row', WAIT);
    await page.click('[role="dialog"][aria-label="Conversations"] .dm-row:has-text("Ölke Varın")');
    await page.waitForFunction(() => document.querySelector('.tab.active .title')?.textContent === '@Ölke Varın', null, WAIT);
    assert.equal(await page.locator('[role="dialog"][aria-label="Conversations"]').count(), 0);
    await noProblems(page, errors);
    await page.close();
  });

  it('Ctrl+, opens the settings at the last page; the plan, about and community limit pages show; Escape closes', async () => {
    const { page, errors } = await signedIn();
    await page.keyboard.press('Control+,');
    await page.click('[role="dialog"][aria-label="Settings"] [data-page="tier"]');
    await page.waitForSelector('[data-tier="velmora"]', WAIT);
    assert.equal(await page.locator('[data-card].mine').getAttribute('data-card'), 'velmora');
    // no upgrade offer beyond the user's own paid tier, and a switch-type limit the tier includes
    assert.equal(await page.locator('[data-card] button:has-text("Upgrade")').count(), 0);
    assert.equal((await page.locator('[data-limit="translation"] .value').textContent()).trim(), 'Included');
    await page.click('[data-page="about"]');
    await page.waitForSelector('.groups .fold', WAIT);
    await page.fill('input[data-setting="aboutLicenses"]', 'svelte');
    await page.waitForSelector('.packages a:text-is("svelte")', WAIT);
    // the program's own native libraries are credited beside the front end's packages
    assert.match(await page.locator('[data-setting="aboutLicenses"]').evaluate((e) => e.previousElementSibling.textContent), /^[1-9]\d* /);
    await page.fill('input[data-setting="aboutLicenses"]', 'libwebkit2gtk');
    await page.waitForSelector('.packages :text-is("libwebkit2gtk-4.1-0")', WAIT);
    await page.fill('input[data-setting="aboutLicenses"]', 'no-such-package-anywhere');
    await page.waitForSelector('text=Nothing matches.', WAIT);
    await page.keyboard.press('Escape');
    await page.waitForSelector('[role="dialog"][aria-label="Settings"]', { state: 'detached', ...WAIT });
    // the shortcut opens them again where the user left them (the user panel's button opens the voice page)
    await page.keyboard.press('Control+,');
    await page.waitForSelector('[data-page="about"][aria-current="page"]', WAIT);
    await page.keyboard.press('Escape');
    // the community's own limits page, from the guild settings
    await page.click('nav.row [data-guild][aria-current="true"]', { button: 'right' });
    await page.click('[role="menuitem"]:has-text("Community settings")');
    // the community's settings open on their overview; the limits are a page of their own
    await page.waitForSelector('[data-page="overview"][aria-current="page"]', WAIT);
    await page.click('[data-page="plan"]');
    await page.waitForSelector('[data-page="plan"][aria-current="page"]', WAIT);
    assert.match(await page.locator('[data-limit="max_members"] .note').textContent(), /^now \d+$/);
    await page.keyboard.press('Escape');
    await noProblems(page, errors);
    await page.close();
  });

  it('settings: search jumps to a setting, Escape empties the search then closes; the chat page sets the default format', async () => {
    const { page, errors } = await signedIn();
    await page.keyboard.press('Control+,');
    await page.fill('#settings-search', 'türkce');
    await page.waitForSelector('.hit[data-hit="language"]', WAIT);
    await page.keyboard.press('Enter');
    await page.waitForSelector('[data-page="appearance"][aria-current="page"]', WAIT);
    await page.waitForFunction(() => document.activeElement?.id === 'settings-language', null, WAIT);
    assert.equal(await page.inputValue('#settings-search'), '');
    await page.fill('#settings-search', 'password');
    await page.waitForSelector('.hit[data-hit="password"]', WAIT);
    await page.focus('#settings-search');
    await page.keyboard.press('Escape');
    assert.equal(await page.inputValue('#settings-search'), '');
    assert.equal(await page.locator('.frame').count(), 1);
    // a wrong repetition stops the password change before anything is sent
    await page.click('[data-page="privacy"]');
    await page.click('#set-password button');
    await page.fill('#pw-current', 'current-password');
    await page.fill('#pw-new', 'new-password-1');
    await page.fill('#pw-again', 'new-password-2');
    await page.click('[data-action="save-password"]');
    await page.waitForSelector('text=The two new passwords differ.', WAIT);
    // with close-to-tray off there is no hidden start to choose
    await page.click('[data-page="general"]');
    await page.waitForSelector('#set-autostartHidden', WAIT);
    await page.click('[data-switch="closeToTray"]');
    await page.waitForSelector('#set-autostartHidden', { state: 'detached', ...WAIT });
    await page.click('[data-switch="closeToTray"]');
    // markdown becomes the default of the composer
    await page.click('[data-page="chat"]');
    await page.selectOption('[data-select="messageFormat"]', 'markdown');
    await page.waitForFunction(() => JSON.parse(localStorage.getItem('oru.chat') || '{}').format === 'markdown', null, WAIT);
    await page.keyboard.press('Escape');
    await page.waitForSelector('.frame', { state: 'detached', ...WAIT });
    await page.waitForSelector('.composer button.format', WAIT);
    assert.equal((await page.textContent('.composer button.format')).trim(), 'Md');
    await noProblems(page, errors);
    await page.close();
  });

  it('the main window boots without moving what it has drawn', async () => {
    for (const [w, h] of [[1280, 800], [800, 600]]) {
      const { page, errors } = await openPage({ 'oru.locale': 'en', ...SESSION, ...STRIP });
      await page.setViewportSize({ width: w, height: h });
      await page.goto(base);
      await page.waitForSelector('aside.side .list', WAIT);
      await page.waitForSelector('.message-row', WAIT);
      await page.waitForSelector('aside.members .member', WAIT);
      // every shift since the page began: placeholders that give way to the
      // real rows must not push them around
      const shift = await page.evaluate(
        () =>
          new Promise((resolve) => {
            let sum = 0;
            new PerformanceObserver((list) => {
              for (const e of list.getEntries()) if (!e.hadRecentInput) sum += e.value;
            }).observe({ type: 'layout-shift', buffered: true });
            requestAnimationFrame(() => requestAnimationFrame(() => resolve(sum)));
          }),
      );
      assert.ok(shift < 0.02, `layout shift ${shift.toFixed(4)} at ${w}×${h}`);
      await noProblems(page, errors);
      await page.close();
    }
  });

  it('screenshots of every view at two sizes in a dark and a light theme', async () => {
    for (const [theme, w, h] of [['gece', 1280, 800], ['gunduz', 1280, 800], ['gece', 800, 600], ['gunduz', 800, 600]]) {
      const { page, errors } = await signedIn({ 'oru.appearance': JSON.stringify({ theme, serverNav: 'serit', v: 2 }) });
      await page.setViewportSize({ width: w, height: h });
      const shot = async (name) => {
        assert.deepEqual(await sideOverflow(page), [], `${name} ${theme} ${w}`);
        await page.screenshot({ path: join(shots, `view-${name}-${theme}-${w}.png`) });
      };
      await page.waitForFunction(() => document.querySelector('.tab.active .title')?.textContent === '#genel', null, WAIT);
      await shot('channel');
      // the side panel takes the arrow keys, and the focus shows
      await page.focus('.list button.row[aria-label^="genel"]');
      await page.keyboard.press('ArrowDown');
      assert.match(await page.evaluate(() => document.activeElement.getAttribute('aria-label')), /^oyun/);
      assert.equal((await focusRing(page)).ring, true);
      await page.keyboard.press('Control+k');
      await page.getByRole('dialog', { name: 'Quick search' }).waitFor(WAIT);
      await shot('palette');
      await page.keyboard.press('Escape');
      if (w >= 1280) {
        await page.click('aside.members .member >> nth=1');
        await page.waitForSelector('.card[role="dialog"]', WAIT);
        await shot('user-card');
        await page.keyboard.press('Escape');
        await page.waitForSelector('.card[role="dialog"]', { ...WAIT, state: 'detached' });
      }
      await page.click('nav.row button[aria-label^="Home"]');
      await page.waitForSelector('.home-list', WAIT);
      await page.click('.home-list .page:has-text("Friends")');
      await page.waitForSelector('.page[aria-label="Friends"] .rows', WAIT);
      await shot('friends');
      // the friend tabs take the arrow keys
      await page.focus('.page[aria-label="Friends"] [role="tab"][aria-selected="true"]');
      await page.keyboard.press('End');
      await page.waitForSelector('.page[aria-label="Friends"] [role="tab"][aria-selected="true"]:has-text("Blocked")', WAIT);
      assert.equal(await page.evaluate(() => document.activeElement.textContent.trim()), 'Blocked');
      await page.click('.home-list .page:has-text("Mentions")');
      await page.waitForSelector('.page[aria-label="Mentions"]', WAIT);
      await shot('inbox');
      // with the last request declined the list is empty and says so
      await page.click('.page[aria-label="Mentions"] button:has-text("Decline")');
      await page.waitForSelector('.page[aria-label="Mentions"] .empty', WAIT);
      await shot('inbox-empty');
      await page.click('.home-list .dm-row >> nth=0');
      await page.waitForSelector('.dm header', WAIT);
      // a direct conversation is not introduced as a channel
      await page.waitForSelector('.welcome h2', WAIT);
      assert.equal((await page.textContent('.welcome h2')).trim(), 'Tavo Mirel');
      assert.equal((await page.textContent('.welcome p')).trim(), 'This is the start of your conversation with Tavo Mirel.');
      assert.equal(await page.getAttribute('.composer textarea', 'placeholder'), 'Message Tavo Mirel');
      // a person's initials have one colour: in the conversation list and beside their messages
      const colours = await page.evaluate(() => {
        const bg = (e) => e && getComputedStyle(e).backgroundColor;
        const author = [...document.querySelectorAll('.message-row')].find((r) => r.querySelector('.author, .name')?.textContent.includes('Tavo Mirel'));
        return [bg(document.querySelector('.home-list .dm-row .initials')), bg(author?.querySelector('.avatar.initial'))];
      });
      assert.ok(colours[0], 'the conversation row shows initials');
      assert.equal(colours[1], colours[0]);
      await shot('dm');
      for (const id of ['tier', 'updates', 'about']) {
        await page.keyboard.press('Control+,');
        await page.click(`[data-page="${id}"]`);
        await page.waitForSelector(`[data-page="${id}"][aria-current="page"]`, WAIT);
        await shot(`settings-${id}`);
        await page.keyboard.press('Escape');
      }
      await noProblems(page, errors);
      await page.close();
    }
  });
});

describe('overlay page', () => {
  it('loads under the policy with a transparent background', async () => {
    const { page, errors } = await openPage({});
    const res = await page.goto(new URL('overlay.html', base).href);
    assert.match(res.headers()['content-security-policy'], /style-src [^;]*'nonce-/);
    await page.waitForSelector('#overlay .root', { ...WAIT, state: 'attached' });
    const bg = await page.evaluate(() => [getComputedStyle(document.documentElement).backgroundColor, getComputedStyle(document.body).backgroundColor]);
    assert.deepEqual(bg, ['rgba(0, 0, 0, 0)', 'rgba(0, 0, 0, 0)']);
    await noProblems(page, errors);
    await page.close();
  });

  it('shows the roster the shell sends: rings, marks and dimming, and drags only off the confirm button', async () => {
    const { page, errors } = await openPage({});
    // The shell's message handler, recording what the page asks of it.
    await page.addInitScript(() => {
      window.__calls = [];
      const empty = { view: null, people: [], speaking: [], placing: false, align: ['start', 'start'] };
      window.webkit = { messageHandlers: { oru: { postMessage: async (m) => {
        window.__calls.push(m);
        return { ok: true, value: m.command === 'overlay_state' ? empty : null };
      } } } };
    });
    await page.setViewportSize({ width: 220, height: 350 });
    await page.goto(new URL('overlay.html', base).href);
    await page.waitForFunction(() => window.__calls.some((c) => c.command === 'overlay_state'), undefined, WAIT);
    const row = (id, name, extra = {}) => ({ id, name, initials: name[0], fill: '#3B6FD9', avatar: null, muted: false, deaf: false, ...extra });
    await page.evaluate((people) => window.__oruEvents([['overlay://state', {
      view: { names: true }, people, speaking: ['1', '2'], placing: true, align: ['start', 'start'],
    }]]), [row('1', 'Ada', { muted: true }), row('2', 'Bo'), row('3', 'Cem', { deaf: true })]);
    await page.waitForSelector('li .mark svg', WAIT);
    const look = () => page.evaluate(() => {
      const seen = (el) => { let o = 1; for (; el; el = el.parentElement) o *= Number(getComputedStyle(el).opacity); return Math.round(o * 100) / 100; };
      return [...document.querySelectorAll('li')].map((li) => ({
        name: li.querySelector('.name')?.textContent,
        picture: seen(li.querySelector('.face')),
        mark: li.querySelector('.mark') ? seen(li.querySelector('.mark')) : null,
        ring: getComputedStyle(li.querySelector('.avatar')).boxShadow !== 'none',
      }));
    });
    // A muted person who speaks gets no ring; the mark stays at full strength on a dimmed picture.
    assert.deepEqual(await look(), [
      { name: 'Ada', picture: 0.58, mark: 1, ring: false },
      { name: 'Bo', picture: 1, mark: null, ring: true },
      { name: 'Cem', picture: 0.58, mark: 1, ring: false },
    ]);
    if (shots) await page.screenshot({ path: join(shots, 'overlay-placing.png') });
    await page.evaluate(() => window.__oruEvents([['overlay://speaking', { userId: '2', speaking: false }]]));
    await page.waitForFunction(() => getComputedStyle(document.querySelectorAll('li .avatar')[1]).boxShadow === 'none', undefined, WAIT);

    const drags = () => page.evaluate(() => window.__calls.filter((c) => c.function === 'plugin:window|start_dragging').length);
    await page.click('.hint button');
    await page.waitForFunction(() => window.__calls.some((c) => c.command === 'set_overlay_placing'), undefined, WAIT);
    assert.deepEqual(await page.evaluate(() => window.__calls.find((c) => c.command === 'set_overlay_placing').args), { placing: false });
    assert.equal(await drags(), 0);
    await page.mouse.move(150, 150);
    await page.mouse.down();
    await page.mouse.up();
    await page.waitForFunction(() => window.__calls.some((c) => c.function === 'plugin:window|start_dragging'), undefined, WAIT);
    assert.equal(await drags(), 1);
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

  it('a malformed escape in the path is refused and the server keeps serving', async () => {
    const bad = await fetch(new URL('%E0', base));
    assert.equal(bad.status, 400);
    const good = await fetch(base);
    assert.equal(good.status, 200);
  });

  it('a script from another origin is refused by the policy', async () => {
    const { page } = await openPage({});
    await page.goto(base);
    await page.waitForSelector('main.signin', WAIT);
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
