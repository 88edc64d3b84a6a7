// Drives the built pages in headless Chromium, served the way the program
// serves them, on the sample adapter: the main page's boot, the sign-in,
// registration and reset flows, the overlay page and the serving rules. (The
// main window's flows are in flows.mjs.)
//
//   node tests/browser/run.mjs --dist <built pages> [--shots <dir>]
import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { readdirSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { dist, shots, WAIT } from './options.mjs';
import { base, openPage, noProblems, WRONG_PASSWORD, SAMPLE_CODE, sideOverflow, focusRing } from './sample-pages.mjs';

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
    // a first visit is not greeted as a return
    assert.ok(screens.length > 0 && screens.every((t) => t.includes('Sign in to Vell') && !/welcome back|left off/i.test(t)), `screens before the form: ${JSON.stringify(screens)}`);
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
    assert.equal((await page.textContent('main.signin h1')).trim(), 'Sign in to Vell');
    // the preview names its demonstration account and fills it in
    assert.equal(await page.inputValue('#handle'), 'ada');
    await page.selectOption('label.language select', 'de');
    await page.waitForFunction(() => document.documentElement.lang === 'de', null, WAIT);
    assert.equal((await page.textContent('main.signin h1')).trim(), 'Bei Vell anmelden');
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
      // Listened to until both syllables and silences were heard often enough: a
      // loaded machine runs the timer below less often than every 20 ms.
      const end = performance.now() + 10000;
      const heardBoth = () => levels.filter((x) => x > 0.05).length > 10 && levels.filter((x) => x < 0.01).length > 10;
      while (performance.now() < end && !heardBoth()) {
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

  it('the sign-in form paints while the client store and the whole dictionary are held back, and signs in once they come', async () => {
    // the chunks by what they carry: the client store's own storage key, and a
    // text of the whole English dictionary that the first screen never shows
    const assets = join(dist, 'assets');
    const carrying = (text) => readdirSync(assets).filter((f) => f.endsWith('.js') && readFileSync(join(assets, f), 'utf8').includes(text));
    const heldFiles = [...carrying('oru.directVoiceNotice'), ...carrying('Report message')];
    assert.equal(heldFiles.length, 2, `one store chunk and one English dictionary: ${heldFiles}`);
    const { page, errors } = await openPage({ 'oru.locale': 'en' });
    let release;
    const held = new Promise((r) => (release = r));
    const asked = new Set();
    await page.route((url) => heldFiles.some((f) => url.pathname.endsWith(`/${f}`)), async (route) => {
      asked.add(route.request().url().replace(/^.*\//, ''));
      await held;
      await route.continue();
    });
    await page.goto(base);
    await page.waitForSelector('main.signin #handle', WAIT);
    assert.equal((await page.textContent('main.signin h1')).trim(), 'Sign in to Vell');
    assert.equal((await page.textContent('label[for="handle"]')).trim(), 'User name or e-mail');
    // what the form sends waits for the store
    await page.click('form button[type="submit"]');
    await page.waitForFunction(() => document.querySelector('form button[type="submit"]')?.disabled, null, WAIT);
    assert.deepEqual([...asked].sort(), [...heldFiles].sort(), 'both are asked for once the form is shown');
    release();
    await page.waitForSelector('aside.side', WAIT);
    await noProblems(page, errors);
    await page.close();
  });

  it('a sign-in sent before the main window\'s code has taken the start-up answer is not undone by it', async () => {
    // the code that starts the client store (the restore's answer taken up) held
    // back while the form, its store already there, is sent
    const mainCode = readdirSync(join(dist, 'assets')).filter((f) => /^AppMain-.*\.js$/.test(f));
    assert.equal(mainCode.length, 1, `one chunk of the main window's code: ${mainCode}`);
    const { page, errors } = await openPage({ 'oru.locale': 'en' });
    let release;
    const held = new Promise((r) => (release = r));
    let asked = false;
    await page.route((url) => url.pathname.endsWith(`/${mainCode[0]}`), async (route) => {
      asked = true;
      await held;
      await route.continue();
    });
    await page.goto(base);
    await page.waitForSelector('main.signin #handle', WAIT);
    await page.waitForFunction(() => !document.querySelector('form button[type="submit"]')?.disabled, null, WAIT);
    await page.click('form button[type="submit"]');
    await page.waitForFunction(() => document.querySelector('form button[type="submit"]')?.disabled, null, WAIT);
    assert.ok(asked, 'the main window\'s code is asked for once the form is shown');
    // time for a sign-in that does not wait to be done, main window and all
    await page.waitForSelector('aside.side', { timeout: 2000 }).catch(() => {});
    release();
    await page.waitForSelector('aside.side', WAIT);
    // and it stays: the start-up's "signed out" came before the sign-in, not after it
    for (const until = Date.now() + 1500; Date.now() < until; ) {
      assert.equal(await page.$('main.signin'), null, 'the sign-in form came back after the sign-in');
      await page.waitForTimeout(100);
    }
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

// Every label the resend button of a code step shows, from its first paint on: a
// countdown read later than that has already been corrected by the next tick.
async function recordResendLabels(page, codeField) {
  await page.evaluate((field) => {
    window.__resendLabels = [];
    new MutationObserver(() => {
      const label = document.querySelector(field) && document.querySelector('main.signin .row button.btn')?.textContent.trim();
      if (label && window.__resendLabels.at(-1) !== label) window.__resendLabels.push(label);
    }).observe(document.body, { subtree: true, childList: true, characterData: true });
  }, codeField);
}
const firstResendLabel = (page) => page.evaluate(() => window.__resendLabels[0]);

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
    await recordResendLabels(page, '#code');
    await page.click('form button[type="submit"]');
    await page.waitForSelector('#code', WAIT);
    assert.match(await page.textContent('main.signin .sub'), /^If y\*\*\*@o\*\*\*\.example can receive mail/);
    // the service's wait is a minute: the countdown starts at 60, not a second above it
    assert.equal(await firstResendLabel(page), 'New code in 60 s');
    assert.equal(await page.isDisabled('.row button.btn'), true, 'resend waits for its countdown');
    // the code from the mail is typed at once, with no click into the field
    await page.waitForFunction(() => document.activeElement?.id === 'code', null, WAIT);
    await page.keyboard.type('11-11-11');
    await page.waitForFunction(() => document.querySelector('.general')?.textContent === 'That code is not right.', null, WAIT);
    assert.equal(await page.inputValue('#code'), '');
    await page.fill('#code', SAMPLE_CODE);
    await page.waitForSelector('aside.side', WAIT);
    await page.screenshot({ path: join(shots, 'flow-registered.png') });
    await noProblems(page, errors);
    await page.close();
  });

  it('a registration form taller than the window scrolls inside its screen: the page stays, the last button comes into view', async () => {
    const { page, errors } = await openPage({ 'oru.locale': 'en' });
    await page.setViewportSize({ width: 1280, height: 560 });
    await page.goto(base);
    await page.waitForSelector('main.signin', WAIT);
    await page.click('button.switch');
    await page.waitForSelector('#password2', WAIT);
    // tabbing to the form's last button, as a keyboard user reaches it
    await page.focus('.consent input');
    for (let i = 0; i < 10 && !(await page.evaluate(() => document.activeElement?.matches('form button[type="submit"]'))); i++) await page.keyboard.press('Tab');
    const got = await page.evaluate(() => {
      const screen = document.querySelector('main.signin');
      const button = document.querySelector('form button[type="submit"]').getBoundingClientRect();
      return { focused: document.activeElement?.matches('form button[type="submit"]'), pageTop: document.scrollingElement.scrollTop, screenTop: screen.scrollTop, buttonBottom: button.bottom, height: innerHeight };
    });
    assert.equal(got.focused, true, 'Tab reaches the submit button');
    assert.equal(got.pageTop, 0, 'the page itself does not scroll');
    assert.ok(got.screenTop > 0, 'the sign-in screen scrolls');
    assert.ok(got.buttonBottom <= got.height, `the button ends at ${got.buttonBottom} in a window ${got.height} high`);
    await noProblems(page, errors);
    await page.close();
  });

  it('a forgotten password is reset with a code and signs in', async () => {
    const { page, errors } = await openPage({ 'oru.locale': 'en' });
    await page.goto(base);
    await page.waitForSelector('main.signin', WAIT);
    await page.click('text=Forgot your password?');
    assert.equal(await page.inputValue('#reset-login'), 'ada');
    await recordResendLabels(page, '#reset-code');
    await page.click('form button[type="submit"]');
    await page.waitForSelector('#reset-code', WAIT);
    assert.equal(await firstResendLabel(page), 'New code in 60 s');
    assert.equal((await page.textContent('p.info')).trim(), 'A code is on its way to your e-mail.');
    await page.waitForFunction(() => document.activeElement?.id === 'reset-code', null, WAIT);
    await page.keyboard.type(SAMPLE_CODE);
    assert.equal(await page.inputValue('#reset-code'), SAMPLE_CODE);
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
      // the consent box is as easy to see and hit as the other controls, ticked or not
      const box = () => page.locator('.consent input').evaluate((input) => {
        const probe = document.createElement('canvas').getContext('2d');
        const rgb = (css) => {
          probe.fillStyle = '#000';
          probe.fillStyle = css;
          probe.fillRect(0, 0, 1, 1);
          return [...probe.getImageData(0, 0, 1, 1).data.slice(0, 3)];
        };
        const lum = (c) => 0.2126 * c[0] + 0.7152 * c[1] + 0.0722 * c[2];
        const linear = (c) => c.map((v) => ((v /= 255) <= 0.03928 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4));
        const ratio = (a, b) => { const [x, y] = [lum(linear(a)), lum(linear(b))]; return (Math.max(x, y) + 0.05) / (Math.min(x, y) + 0.05); };
        const seen = input.nextElementSibling ?? input;
        const card = rgb(getComputedStyle(input.closest('.panel')).backgroundColor);
        const r = seen.getBoundingClientRect();
        const hit = input.getBoundingClientRect();
        const style = getComputedStyle(seen);
        return { size: Math.min(r.width, r.height), hit: Math.min(hit.width, hit.height), edge: ratio(rgb(style.borderTopColor), card), fill: ratio(rgb(style.backgroundColor), card) };
      });
      const unticked = await box();
      assert.ok(unticked.size >= 18 && unticked.hit >= 18, `${theme} ${w}: ${JSON.stringify(unticked)}`);
      assert.ok(unticked.edge >= 3, `${theme} ${w}: the edge of the unticked box: ${unticked.edge.toFixed(2)}`);
      await page.check('.consent input');
      await page.waitForFunction(() => document.getAnimations().every((a) => a.playState !== 'running'), null, WAIT);
      const ticked = await box();
      assert.ok(ticked.fill >= 3, `${theme} ${w}: the ticked box: ${ticked.fill.toFixed(2)}`);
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
    // The shell's calls, recording what the page asks of it.
    await page.addInitScript(() => {
      window.__calls = [];
    });
    await page.route('**/__command/**', async (route) => {
      const request = route.request();
      const name = decodeURIComponent(new URL(request.url()).pathname.replace(/^\/__command\//, ''));
      const args = JSON.parse(request.postData() || '{}');
      const call = name.startsWith('plugin:') ? { function: name, args } : { command: name, args };
      await page.evaluate((c) => window.__calls.push(c), call).catch(() => {});
      // The shell's answer to the first ask comes after the state event the test sends
      // meanwhile (as it may on a busy machine): the page keeps the newer state.
      if (name === 'overlay_state') await page.waitForFunction(() => window.__stateSent === true, undefined, WAIT).catch(() => {});
      const empty = { view: null, people: [], speaking: [], placing: false, align: ['start', 'start'] };
      await route.fulfill({ contentType: 'application/json', body: JSON.stringify(name === 'overlay_state' ? empty : null) });
    });
    await page.setViewportSize({ width: 220, height: 350 });
    await page.goto(new URL('overlay.html', base).href);
    await page.waitForFunction(() => window.__calls.some((c) => c.command === 'overlay_state'), undefined, WAIT);
    const row = (id, name, extra = {}) => ({ id, name, initials: name[0], fill: '#3B6FD9', avatar: null, muted: false, deaf: false, ...extra });
    await page.evaluate((people) => (window.__oruEvents([['overlay://state', {
      view: { names: true }, people, speaking: ['1', '2'], placing: true, align: ['start', 'start'],
    }]]), (window.__stateSent = true)), [row('1', 'Ada', { muted: true }), row('2', 'Bo'), row('3', 'Cem', { deaf: true })]);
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

  it('keeps who speaks as the speaking events sent while its first ask for the state was out tell it', async () => {
    const { page, errors } = await openPage({});
    await page.addInitScript(() => {
      window.__asked = false;
    });
    const row = (id, name) => ({ id, name, initials: name[0], fill: '#3B6FD9', avatar: null, muted: false, deaf: false });
    await page.route('**/__command/**', async (route) => {
      const name = decodeURIComponent(new URL(route.request().url()).pathname.replace(/^\/__command\//, ''));
      if (name !== 'overlay_state') return route.fulfill({ contentType: 'application/json', body: 'null' });
      await page.evaluate(() => (window.__asked = true)).catch(() => {});
      // The answer was made before the events the test sends meanwhile: Ada speaking, Bo not.
      await page.waitForFunction(() => window.__speakingSent === true, undefined, WAIT).catch(() => {});
      const state = { view: { names: true }, people: [row('1', 'Ada'), row('2', 'Bo')], speaking: ['1'], placing: false, align: ['start', 'start'] };
      await route.fulfill({ contentType: 'application/json', body: JSON.stringify(state) });
    });
    await page.goto(new URL('overlay.html', base).href);
    await page.waitForFunction(() => window.__asked === true, undefined, WAIT);
    await page.evaluate(() => {
      window.__oruEvents([['overlay://speaking', { userId: '1', speaking: false }], ['overlay://speaking', { userId: '2', speaking: true }]]);
      window.__speakingSent = true;
    });
    await page.waitForFunction(() => document.querySelectorAll('li').length === 2, undefined, WAIT);
    const rings = await page.evaluate(() => [...document.querySelectorAll('li')].map((li) => [
      li.querySelector('.name')?.textContent, getComputedStyle(li.querySelector('.avatar')).boxShadow !== 'none',
    ]));
    assert.deepEqual(rings, [['Ada', false], ['Bo', true]]);
    // Once the answer is in, speaking events go on as before.
    await page.evaluate(() => window.__oruEvents([['overlay://speaking', { userId: '1', speaking: true }]]));
    await page.waitForFunction(() => getComputedStyle(document.querySelectorAll('li .avatar')[0]).boxShadow !== 'none', undefined, WAIT);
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
