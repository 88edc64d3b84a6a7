// The main window's flows in headless Chromium on the sample adapter: guilds,
// channels, tabs and split panes, unread marks, deep links, the channel and
// community menus, reordering, a guild of 1,000 members, the settings, a boot
// that moves nothing it has drawn, and screenshots of every view.
//
//   node tests/browser/flows.mjs --dist <built pages> [--shots <dir>]
import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { bigGuild } from './big-guild.mjs';
import { shots, WAIT } from './options.mjs';
import { paintAt } from './paint.mjs';
import { base, openPage, noProblems, SESSION, STRIP, signedIn, activeTab, sideOverflow, focusRing } from './sample-pages.mjs';

const settledToasts = (page) => page.waitForFunction(() => document.getAnimations().every((a) => a.playState !== 'running'), null, WAIT);

// The colours of a page's screenshot region as [r, g, b] rows, decoded in a blank
// page of the same browser (the app's own page may not load data addresses).
async function shotPixels(page, clip) {
  const png = await page.screenshot({ clip });
  const probe = await page.context().newPage();
  try {
    return await probe.evaluate(async (b64) => {
      const bmp = await createImageBitmap(await (await fetch(`data:image/png;base64,${b64}`)).blob());
      const g = new OffscreenCanvas(bmp.width, bmp.height).getContext('2d');
      g.drawImage(bmp, 0, 0);
      const d = g.getImageData(0, 0, bmp.width, bmp.height).data;
      return Array.from({ length: bmp.height }, (_, y) => Array.from({ length: bmp.width }, (_, x) => [...d.slice((y * bmp.width + x) * 4, (y * bmp.width + x) * 4 + 3)]));
    }, png.toString('base64'));
  } finally {
    await probe.close();
  }
}
const luminance = ([r, g, b]) => {
  const f = (c) => ((c /= 255) <= 0.03928 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4);
  return 0.2126 * f(r) + 0.7152 * f(g) + 0.0722 * f(b);
};
const contrast = (a, b) => (Math.max(luminance(a), luminance(b)) + 0.05) / (Math.min(luminance(a), luminance(b)) + 0.05);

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

  it('quick search in one channel lists the loaded messages of the community\'s other channels, and its note says the community', async () => {
    const { page, errors } = await signedIn();
    await page.waitForFunction(() => document.querySelector('.tab.active .title')?.textContent === '#genel', null, WAIT);
    await page.locator('.message-row', { hasText: 'Ich bin heute Abend' }).waitFor(WAIT);
    await page.click('.list [aria-label^="oyun"]');
    await page.waitForFunction(() => document.querySelector('.tab.active .title')?.textContent === '#oyun', null, WAIT);
    await page.keyboard.press('Control+k');
    const sheet = page.getByRole('dialog', { name: 'Quick search' });
    await sheet.locator('input').fill('abend heute');
    await sheet.locator('.item[data-kind="message"]', { hasText: 'Ich bin heute Abend' }).filter({ hasText: '#genel' }).waitFor(WAIT);
    assert.equal((await sheet.locator('.foot .note').textContent()).trim(), 'Searching the loaded messages of this community');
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

  it('a toast leaves the composer’s buttons uncovered, at any width', async () => {
    const { page, errors } = await signedIn();
    await page.waitForSelector('.composer', WAIT);
    for (const [w, h] of [[1400, 900], [800, 600]]) {
      await page.setViewportSize({ width: w, height: h });
      await page.evaluate(() => window.__oruMock.deepLink({ kind: 'channel', guildId: '1', channelId: '2', messageId: null }));
      await page.waitForSelector('.toast.info', WAIT);
      await settledToasts(page);
      const hits = await page.evaluate(() => {
        const toasts = [...document.querySelectorAll('.toast')].map((t) => t.getBoundingClientRect());
        const buttons = [...document.querySelectorAll('.composer button')].map((b) => b.getBoundingClientRect()).filter((r) => r.width > 0);
        const meet = (a, b) => a.left < b.right && b.left < a.right && a.top < b.bottom && b.top < a.bottom;
        return { buttons: buttons.length, covered: buttons.filter((b) => toasts.some((t) => meet(t, b))).length };
      });
      assert.ok(hits.buttons > 0, 'no composer buttons found');
      assert.equal(hits.covered, 0, `a toast covers ${hits.covered} of the composer's buttons at ${w}x${h}`);
      await page.screenshot({ path: join(shots, `flow-toast-${w}.png`) });
      await page.click('.toast button[aria-label="Close"]');
      await page.waitForFunction(() => !document.querySelector('.toast'), null, WAIT);
    }
    await noProblems(page, errors);
    await page.close();
  });

  it('a deep link opens its channel; one to an unknown channel says so', async () => {
    // signed in as someone other than the preview's demonstration account, whose
    // name the sign-in screen fills in by itself
    const { page, errors } = await signedIn({ 'oru.mock.session': JSON.stringify({ username: 'lin', serverUrl: 'https://api.vell.example' }) });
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
    // signing out asks first: kept signed in on no, the sign-in screen on yes
    await page.click('button[data-action="logout"]');
    await page.locator('.dialog', { hasText: 'You can sign in again any time.' }).getByRole('button', { name: 'Cancel' }).click();
    await page.waitForFunction(() => !document.querySelector('.dialog'), null, WAIT);
    assert.equal(await page.locator('main.signin').count(), 0);
    await page.click('button[data-action="logout"]');
    await page.locator('.dialog button.primary, .dialog button.danger').click();
    await page.waitForSelector('main.signin', WAIT);
    // the name of the account that left is kept: what is left to type is the password
    assert.equal(await page.inputValue('main.signin #handle'), 'lin');
    await page.waitForFunction(() => document.activeElement?.id === 'password', null, { timeout: 5_000 });
    // that name is not offered for a new account: typing there would join it to the new name
    const switchTo = async (link, title) => {
      await page.click(`main.signin button.switch:has-text("${link}")`);
      await page.waitForSelector(`main.signin h1:has-text("${title}")`, WAIT);
    };
    await switchTo('New here? Create an account', 'Create your account');
    assert.equal(await page.inputValue('main.signin #handle'), '');
    await switchTo('Already have an account? Sign in', 'Sign in to Vell');
    assert.equal(await page.inputValue('main.signin #handle'), 'lin');
    // a name the user typed stays across the switch both ways
    await switchTo('New here? Create an account', 'Create your account');
    await page.fill('main.signin #handle', 'carol');
    await switchTo('Already have an account? Sign in', 'Sign in to Vell');
    assert.equal(await page.inputValue('main.signin #handle'), 'carol');
    await switchTo('New here? Create an account', 'Create your account');
    assert.equal(await page.inputValue('main.signin #handle'), 'carol');
    await noProblems(page, errors);
    await page.close();
  });

  it('long names in the side panel end in an ellipsis inside the panel: channels, people in a voice channel, conversations', async () => {
    const { page, errors } = await signedIn();
    const long = 'announcements-and-very-important-long-channel-name-here-and-more';
    // the names are lengthened in place: the lists' layout is what is tested
    const fits = (selector) =>
      page.evaluate(([selector, long]) => {
        const body = document.querySelector('aside.side .body');
        const names = [...body.querySelectorAll(selector)];
        for (const n of names) n.textContent = long;
        const right = body.getBoundingClientRect().right;
        return {
          names: names.length > 0,
          sideways: body.scrollWidth - body.clientWidth,
          outside: names.filter((n) => n.getBoundingClientRect().right > right + 1).length,
          cut: names.every((n) => n.scrollWidth > n.clientWidth),
        };
      }, [selector, long]);
    const fit = { names: true, sideways: 0, outside: 0, cut: true };
    await page.locator('aside.side .list .person .who').first().waitFor(WAIT);
    // each list on its own: a row that a wider one before it pushed out would pass unseen
    const people = await fits('.list .person .who');
    const channels = await fits('.list button[data-channel] .name');
    await page.click(`aside.side nav.row button.item[title="Home"]`);
    await page.locator('aside.side .dms .dm-row .name').first().waitFor(WAIT);
    const conversations = await fits('.dms .dm-row .name');
    assert.deepEqual({ people, channels, conversations }, { people: fit, channels: fit, conversations: fit });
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

  it('the community cover’s and card’s gear and menu buttons stand out from the banner however light it is', async () => {
    for (const [layout, selector] of [['serit', '.cover .cover-btn'], ['kart', '.card-wrap .more']]) {
      const { page, errors } = await signedIn({ 'oru.appearance': JSON.stringify({ serverNav: layout, v: 2 }) });
      const buttons = page.locator(selector);
      await buttons.first().waitFor(WAIT);
      assert.equal(await buttons.count(), 2, layout);
      // the lightest banner there can be: a white picture or drawing under the buttons
      await page.addStyleTag({ content: '.gbanner * { fill: #fff !important; stroke: #fff !important; opacity: 1 !important; }' });
      await page.mouse.move(900, 700);
      for (let i = 0; i < 2; i++) {
        const px = await shotPixels(page, await buttons.nth(i).boundingBox());
        // the button's face beside its icon, and the icon's brightest stroke
        const face = px[Math.floor(px.length / 2)][3];
        const icon = px.flat().reduce((a, b) => (luminance(b) > luminance(a) ? b : a));
        const c = contrast(face, icon);
        assert.ok(c >= 3, `${layout} button ${i}: its face ${face} and icon ${icon} differ by ${c.toFixed(2)}:1`);
      }
      await noProblems(page, errors);
      await page.close();
    }
  });

  it('the tab strip’s thumb and fades follow the window: gone when it grows until every tab fits, back when it narrows', async () => {
    const { page, errors } = await signedIn();
    await page.setViewportSize({ width: 800, height: 600 });
    for (const name of ['oyun', 'duyurular', 'müzik']) await page.click(`.list button[aria-label^="${name}"]`, { modifiers: ['Control'] });
    await page.click('nav.row [aria-label^="Topluluk Meydanı"]');
    for (const name of ['oyun', 'duyurular', 'müzik']) await page.click(`.list button[aria-label^="${name}"]`, { modifiers: ['Control'] });
    await page.waitForFunction(() => document.querySelectorAll('.tab').length === 7, null, WAIT);
    await page.waitForSelector('.scroll-wrap .thumb', WAIT);
    // nothing but the window's size changes from here on
    const fits = () => page.evaluate(() => {
      const s = document.querySelector('.strip');
      return s.scrollWidth - s.clientWidth <= 1;
    });
    assert.equal(await fits(), false, 'seven tabs overflow at 800 pixels');
    await page.setViewportSize({ width: 1800, height: 900 });
    await page.waitForFunction(() => {
      const s = document.querySelector('.strip');
      return s.scrollWidth - s.clientWidth <= 1;
    }, null, WAIT);
    await page.waitForFunction(() => !document.querySelector('.scroll-wrap .thumb') && !document.querySelector('.scroll-wrap.fade-end'), null, WAIT);
    await page.setViewportSize({ width: 800, height: 600 });
    await page.waitForSelector('.scroll-wrap .thumb', WAIT);
    // the active tab, the last, is kept in view as the strip narrows: the hidden ones are at its start
    await page.waitForSelector('.scroll-wrap.fade-start', WAIT);
    await noProblems(page, errors);
    await page.close();
  });

  it('tabs shrink before the strip scrolls; the new-tab button and the active tab stay in view', async () => {
    const { page, errors } = await signedIn();
    await page.setViewportSize({ width: 1120, height: 800 });
    for (const name of ['oyun', 'duyurular']) await page.click(`.list button[aria-label^="${name}"]`, { modifiers: ['Control'] });
    await page.waitForFunction(() => document.querySelectorAll('.tab').length === 3, null, WAIT);
    const state = () => page.evaluate(() => {
      const s = document.querySelector('.strip');
      const row = document.querySelector('.strip-row').getBoundingClientRect();
      const plus = document.querySelector('.strip-row .new').getBoundingClientRect();
      const wrap = document.querySelector('.scroll-wrap').getBoundingClientRect();
      const active = document.querySelector('.tab.active').getBoundingClientRect();
      return {
        overflow: s.scrollWidth - s.clientWidth > 1,
        thumb: !!document.querySelector('.scroll-wrap .thumb'),
        plusShown: plus.width > 0 && plus.left >= row.left && plus.right <= row.right,
        activeShown: active.left >= wrap.left - 1 && active.right <= wrap.right + 1,
        widths: [...document.querySelectorAll('.tab')].map((t) => t.getBoundingClientRect().width),
      };
    });
    // three tabs fit once they shrink (below 220 pixels, not below 132): no scrolling,
    // no thumb, the "+" beside them
    for (const width of [1280, 1240]) {
      await page.setViewportSize({ width, height: 800 });
      await page.waitForFunction(() => { const s = document.querySelector('.strip'); return s.scrollWidth - s.clientWidth <= 1 && !document.querySelector('.scroll-wrap .thumb'); }, null, WAIT).catch(() => {});
      const at = await state();
      assert.equal(at.overflow, false, `three tabs overflow at ${width}: ${JSON.stringify(at)}`);
      assert.equal(at.thumb, false, `a thumb at ${width}`);
      assert.ok(at.plusShown, `the new-tab button is out of view at ${width}`);
      assert.ok(at.widths.every((w) => w >= 132 && w < 220), `tabs at ${width}: ${at.widths}`);
    }
    // so narrow that even the smallest tabs do not fit: the strip scrolls, the "+" stays, the active tab shows
    await page.setViewportSize({ width: 700, height: 800 });
    await page.waitForSelector('.scroll-wrap .thumb', WAIT);
    await page.waitForFunction(() => {
      const wrap = document.querySelector('.scroll-wrap').getBoundingClientRect();
      const a = document.querySelector('.tab.active').getBoundingClientRect();
      return a.left >= wrap.left - 1 && a.right <= wrap.right + 1;
    }, null, WAIT).catch(() => {});
    const narrow = await state();
    assert.equal(narrow.overflow, true);
    // they shrink to 132 pixels and no further: the strip scrolls instead
    assert.ok(narrow.widths.every((w) => Math.abs(w - 132) < 0.5), `tabs are not 132 pixels wide: ${narrow.widths}`);
    assert.ok(narrow.plusShown, 'the new-tab button scrolled away');
    assert.ok(narrow.activeShown, 'the active tab is out of view');
    await page.screenshot({ path: join(shots, 'flow-tabs-700.png') });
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

  // The owner's "Gece Kulübü": everything may be dragged, every channel sits in a category.
  const ownGuild = async (page) => {
    await page.click('nav.row [data-guild][aria-label^="Gece Kulübü"]', WAIT);
    await page.waitForFunction(() => document.querySelector('aside.side')?.getAttribute('aria-label') === 'Gece Kulübü', null, WAIT);
    await page.locator('.list .voice button.person[draggable="true"]').first().waitFor(WAIT);
  };
  const voiceOrder = (page) => page.$$eval('.list .voice button.row', (rows) => rows.map((r) => r.dataset.channel));
  const centre = async (page, locator) => {
    const b = await locator.boundingBox();
    return { x: b.x + b.width / 2, y: b.y + b.height / 2 };
  };

  it('dragging a person out of a voice channel moves the person and leaves the channels where they are', async () => {
    const { page, errors } = await signedIn();
    await ownGuild(page);
    const before = await voiceOrder(page);
    const lobby = page.locator('.list .voice:has(button.row[aria-label*="Lobi"])');
    const person = lobby.locator('button.person[draggable="true"]').first();
    const userId = await person.getAttribute('data-user');
    const target = page.locator('.list .voice:has(button.row[aria-label*="Oyun odası"])');
    const row = target.locator('button.row');
    // the drag's events as the browser sends them, with one data transfer
    const dataTransfer = await page.evaluateHandle(() => new DataTransfer());
    const at = await centre(page, row);
    await person.dispatchEvent('dragstart', { dataTransfer });
    await row.dispatchEvent('dragover', { dataTransfer, clientX: at.x, clientY: at.y });
    // the person is dragged, not the channel they are in: no channel row dims,
    // and the target row takes the person
    await page.locator('.list .voice.drop:has(button.row[aria-label*="Oyun odası"])').waitFor(WAIT);
    assert.equal(await page.locator('.list .dragging').count(), 0, 'a channel drag began');
    await row.dispatchEvent('drop', { dataTransfer, clientX: at.x, clientY: at.y });
    await person.dispatchEvent('dragend', { dataTransfer });
    await target.locator(`button.person[data-user="${userId}"]`).waitFor(WAIT);
    assert.equal(await lobby.locator(`button.person[data-user="${userId}"]`).count(), 0);
    assert.deepEqual(await voiceOrder(page), before);
    await noProblems(page, errors);
    await page.close();
  });

  it('folded categories survive switching guilds and are forgotten on the home view', async () => {
    const { page, errors } = await signedIn();
    await ownGuild(page);
    const fold = page.locator('.list .category button.fold').first();
    await fold.click();
    assert.equal(await fold.getAttribute('aria-expanded'), 'false');
    await page.click('nav.row [data-guild]:not([aria-label^="Gece Kulübü"])');
    await page.waitForFunction(() => document.querySelector('aside.side')?.getAttribute('aria-label') !== 'Gece Kulübü', null, WAIT);
    // another guild's categories are not folded by it
    assert.equal(await page.locator('.list .category button.fold[aria-expanded="false"]').count(), 0);
    await ownGuild(page);
    assert.equal(await fold.getAttribute('aria-expanded'), 'false', 'the fold was lost on the way back');
    await page.click('nav.row button[aria-label^="Home"]');
    await page.waitForFunction(() => document.querySelector('aside.side')?.getAttribute('aria-label') === 'Home', null, WAIT);
    await ownGuild(page);
    assert.equal(await fold.getAttribute('aria-expanded'), 'true', 'the fold outlived the home view');
    await noProblems(page, errors);
    await page.close();
  });

  it('a centred text channel is a divider only when its name is a rule, and a long centred name stays inside the panel', async () => {
    const { page, errors } = await signedIn();
    await ownGuild(page);
    const guildId = await page.getAttribute('nav.row [data-guild][aria-label^="Gece Kulübü"]', 'data-guild');
    const parentId = await page.getAttribute('.list .category button.fold', 'data-channel');
    const names = { '990000000000007001': '-----', '990000000000007002': '== Haberler ==', '990000000000007003': `·· ${'Çok uzun bir kanal adı '.repeat(6)}··` };
    await page.evaluate(({ names, guildId, parentId }) => {
      let position = 10;
      for (const [id, name] of Object.entries(names))
        window.__oruMock.clientEvent('gateway', { t: 'channelCreate', d: { id, guildId, kind: 'text', name, position: position++, parentId, topic: null, voice: null, permissionOverwrites: [], nameAlign: 'center' } });
    }, { names, guildId, parentId });
    await page.locator('.list button.row[data-channel="990000000000007003"]').waitFor(WAIT);
    const rows = await page.$$eval('.list button.row[data-channel^="99000000000000700"]', (rows) =>
      rows.map((r) => ({
        id: r.dataset.channel,
        label: r.getAttribute('aria-label'),
        text: r.textContent.trim(),
        rules: [...r.querySelectorAll('.rule')].map((l) => [...l.classList].filter((c) => c !== 'rule' && !c.startsWith('svelte-')).join(' ')),
        icon: !!r.querySelector('svg.icon'),
      })),
    );
    const byId = Object.fromEntries(rows.map((r) => [r.id, r]));
    assert.deepEqual(byId['990000000000007001'], { id: '990000000000007001', label: 'Divider', text: '', rules: ['solid'], icon: false });
    assert.deepEqual(byId['990000000000007002'], { id: '990000000000007002', label: '== Haberler ==', text: 'Haberler', rules: ['double', 'double'], icon: false });
    assert.equal(byId['990000000000007003'].label, names['990000000000007003']);
    assert.deepEqual(byId['990000000000007003'].rules, ['dotted', 'dotted']);
    // the long one is cut inside its row, and the panel does not scroll sideways
    const fit = await page.$eval('.list button.row[data-channel="990000000000007003"]', (r) => {
      const panel = document.querySelector('aside.side').getBoundingClientRect();
      const name = r.querySelector('.name');
      const body = document.querySelector('aside.side .body');
      return { inside: name.getBoundingClientRect().right <= r.getBoundingClientRect().right + 0.5 && r.getBoundingClientRect().right <= panel.right + 0.5, cut: name.scrollWidth > name.clientWidth, scrolls: body.scrollWidth > body.clientWidth };
    });
    assert.deepEqual(fit, { inside: true, cut: true, scrolls: false });
    await noProblems(page, errors);
    await page.close();
  });

  it("a category's bell opens its notifications under the row and a second press closes them", async () => {
    const { page, errors } = await signedIn();
    await ownGuild(page);
    const category = page.locator('.list .category').first();
    const bell = category.locator('button[aria-label^="Notifications of"]');
    await bell.click();
    const panel = page.locator(`[aria-label="${await bell.getAttribute('aria-label')}"]:not(button)`);
    await panel.waitFor(WAIT);
    // in the list, right under the category's row, above its first channel
    const placed = await category.evaluate((row) => {
      const next = row.nextElementSibling;
      return { next: next?.getAttribute('aria-label'), inList: row.parentElement.contains(next), below: next.getBoundingClientRect().top >= row.getBoundingClientRect().bottom - 0.5 };
    });
    assert.deepEqual(placed, { next: await bell.getAttribute('aria-label'), inList: true, below: true });
    assert.equal(await panel.locator('[role="menuitemradio"]').count(), 4);
    await bell.click();
    await panel.waitFor({ state: 'detached', ...WAIT });
    assert.equal(await bell.getAttribute('aria-expanded'), 'false');
    await noProblems(page, errors);
    await page.close();
  });

  it('with every channel in a category, a target at the top takes a dragged channel out of its category', async () => {
    const { page, errors } = await signedIn();
    await ownGuild(page);
    assert.equal(await page.locator('.drop-top-target').count(), 0, 'the target shows only while a channel is dragged');
    const count = () => page.locator('.list .category').first().locator('.cat-count').textContent();
    assert.equal(await count(), '4');
    const genel = page.locator('.list .item:has(button.row[aria-label^="genel"])');
    const from = await centre(page, genel);
    await page.mouse.move(from.x, from.y);
    await page.mouse.down();
    await page.mouse.move(from.x + 10, from.y + 10, { steps: 3 });
    const top = page.locator('.list > .drop-top-target');
    await top.waitFor(WAIT);
    const to = await centre(page, top);
    await page.mouse.move(to.x, to.y, { steps: 5 });
    await page.mouse.up();
    await page.waitForFunction(() => document.querySelector('.list > .item button.row')?.getAttribute('aria-label')?.startsWith('genel'), null, WAIT);
    // genel now stands before every category, and its old category counts one fewer
    assert.equal(await page.$eval('.list', (l) => [...l.children].findIndex((c) => c.matches('.item')) < [...l.children].findIndex((c) => c.matches('.category'))), true);
    assert.equal(await count(), '3');
    assert.equal(await page.locator('.drop-top-target').count(), 0);
    await noProblems(page, errors);
    await page.close();
  });

  // The dragged row goes away mid-drag: deleted by the gateway, or drawn anew in
  // another category. Either way the drag is over once the mouse is released.
  for (const change of ['deleted', 'moved to another category']) {
    it(`a channel ${change} while it is dragged ends the drag and moves nothing`, async () => {
      const { page, errors } = await signedIn();
      await ownGuild(page);
      const guildId = await page.getAttribute('nav.row [data-guild][aria-label^="Gece Kulübü"]', 'data-guild');
      const dragged = page.locator('.list .item:has(button.row[aria-label^="müzik"])');
      const id = await dragged.locator('button.row').getAttribute('data-channel');
      const from = await centre(page, dragged);
      await page.mouse.move(from.x, from.y);
      await page.mouse.down();
      await page.mouse.move(from.x + 10, from.y + 10, { steps: 3 });
      await page.locator('.list > .drop-top-target').waitFor(WAIT);
      await page.evaluate(({ change, guildId, id }) => {
        if (change === 'deleted') {
          window.__oruMock.clientEvent('gateway', { t: 'channelDelete', d: { id, guildId } });
          return;
        }
        // from the text channels' category into the voice channels' one
        const voiceCat = document.querySelectorAll('.list .category button.fold')[1].dataset.channel;
        window.__oruMock.clientEvent('gateway', { t: 'channelUpdate', d: { id, guildId, kind: 'text', name: 'müzik', position: 9, parentId: voiceCat, topic: null, voice: null, permissionOverwrites: [], nameAlign: null } });
      }, { change, guildId, id });
      if (change === 'deleted') await page.waitForFunction((id) => !document.querySelector(`.list button.row[data-channel="${id}"]`), id, WAIT);
      // released over the messages, away from every target of the list
      const to = await centre(page, page.locator('section.pane').first());
      await page.mouse.move(to.x, to.y, { steps: 5 });
      await page.mouse.up();
      await page.waitForFunction(() => !document.querySelector('.drop-top-target'), null, WAIT);
      const order = await page.$$eval('.list button.row[data-channel]', (rows) => rows.map((r) => r.dataset.channel));
      // a person dragged out of a voice channel onto a text row afterwards is no channel drag
      const person = page.locator('.list .voice button.person[draggable="true"]').first();
      const text = page.locator('.list .item:has(button.row[aria-label^="genel"])');
      const p = await centre(page, person);
      const t = await centre(page, text);
      await page.mouse.move(p.x, p.y);
      await page.mouse.down();
      await page.mouse.move(t.x, t.y, { steps: 8 });
      await page.mouse.up();
      await settledToasts(page);
      assert.deepEqual(await page.$$eval('.list button.row[data-channel]', (rows) => rows.map((r) => r.dataset.channel)), order);
      assert.equal(await page.locator('.list .dragging, .drop-top-target').count(), 0);
      await noProblems(page, errors);
      await page.close();
    });
  }

  // The big guild's list: the owner (the user), 399 online and 600 offline, each
  // group under its header. Rows stand at 34 px a header (22 collapsed) and 48 px
  // a member below 4 px of space, with 12 px after the last, and the list draws
  // the rows in view and 12 more on either side.
  it('the member list lays its rows out at 34 px a header (22 collapsed), 48 px a member, 4 px before and 12 after, 12 rows beyond the view', async () => {
    const { page, errors } = await signedIn();
    await page.evaluate((g) => window.__oruMock.clientEvent('guild', g), bigGuild({ id: '1000', username: 'ada', displayName: 'Ada' }));
    await page.click('button.all');
    await page.click('.switcher .row:has-text("Büyük Meydan") button.pin');
    await page.keyboard.press('Escape');
    await page.click('nav.row [data-guild="990000000000000001"]', WAIT);
    const list = page.locator('aside.members .rows');
    await list.locator('.member').first().waitFor(WAIT);
    const expected = (header, scrollTop, view) => {
      const rows = [];
      let y = 4;
      for (const size of [1, 399, 600]) {
        rows.push({ kind: 'header', top: y, height: header });
        y += header;
        for (let i = 0; i < size; i++, y += 48) rows.push({ kind: 'member', top: y, height: 48 });
      }
      const at = (v) => Math.max(0, rows.findLastIndex((r) => r.top <= v));
      const first = Math.max(0, at(scrollTop) - 12);
      const last = Math.min(rows.length, at(scrollTop + view) + 1 + 12);
      return { space: y + 12, rows: rows.slice(first, last) };
    };
    const drawnAt = (scrollTop) =>
      list.evaluate(async (el, scrollTop) => {
        el.scrollTop = scrollTop;
        el.dispatchEvent(new Event('scroll'));
        await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
        const space = el.querySelector('.space');
        const rows = [...space.children]
          .map((r) => ({ kind: r.classList.contains('header') ? 'header' : 'member', top: parseFloat(r.style.top), height: r.getBoundingClientRect().height }))
          .sort((a, b) => a.top - b.top);
        return { scrollTop: el.scrollTop, view: el.clientHeight, drawn: { space: space.getBoundingClientRect().height, rows } };
      }, scrollTop);
    for (const [collapsed, header] of [[false, 34], [true, 22]]) {
      if (collapsed) {
        await page.keyboard.press('Control+Shift+U');
        await page.locator('aside.members.collapsed').waitFor(WAIT);
      }
      // the top, a place inside the online group, the border of the two groups, the end
      for (const want of [0, 9_000, 4 + header + 48 + header + 399 * 48 - 100, 1e6]) {
        const { scrollTop, view, drawn } = await drawnAt(want);
        assert.deepEqual(drawn, expected(header, scrollTop, view), `collapsed ${collapsed}, scrolled to ${scrollTop} of ${want}`);
      }
    }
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
    const button = page.locator('button[aria-label="Conversations"]');
    assert.equal(await button.getAttribute('title'), 'Conversations');
    await button.click();
    await page.waitForSelector('[role="dialog"][aria-label="Conversations"] .dm-row', WAIT);
    // no tooltip of the button over its own popover while that is open
    assert.equal(await button.getAttribute('title'), null);
    await page.click('[role="dialog"][aria-label="Conversations"] .dm-row:has-text("Ölke Varın")');
    await page.waitForFunction(() => document.querySelector('.tab.active .title')?.textContent === '@Ölke Varın', null, WAIT);
    assert.equal(await page.locator('[role="dialog"][aria-label="Conversations"]').count(), 0);
    assert.equal(await button.getAttribute('title'), 'Conversations');
    await noProblems(page, errors);
    await page.close();
  });

  it('the settings side shows its selected page and an enabled search field in the dark and the light theme', async () => {
    // the painted colours of an element and of what is behind it, and their contrasts
    const paint = (page, sel) => page.locator(sel).first().evaluate(paintAt);
    for (const theme of ['gece', 'gunduz']) {
      const { page, errors } = await signedIn({ 'oru.appearance': JSON.stringify({ theme, serverNav: 'serit', v: 2 }) });
      await page.keyboard.press('Control+,');
      await page.waitForSelector('.side .page[aria-current="page"]', WAIT);
      const selected = await paint(page, '.side .page[aria-current="page"]');
      assert.ok(selected.fill >= 1.25, `${theme}: the selected page hardly differs from the side: ${selected.fill.toFixed(2)}`);
      if (theme === 'gunduz') {
        // a field sunk in grey on the white side reads as disabled
        const search = await paint(page, '.side .search');
        assert.ok(search.lighter, `${theme}: the search field is greyed`);
        assert.ok(search.edge >= 1.5, `${theme}: the search field's edge hardly shows: ${search.edge.toFixed(2)}`);
      }
      await page.screenshot({ path: join(shots, `flow-settings-side-${theme}.png`) });
      await noProblems(page, errors);
      await page.close();
    }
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

  it('the sign-in screen shows before the main window and the emoji data are fetched, in its own font', async () => {
    const { page, errors } = await openPage({ 'oru.locale': 'en' });
    // when the sign-in form is first in the page, on the page's own clock, and
    // the locale services made before it (each costs the first frame tens of ms)
    await page.addInitScript(() => {
      window.__intlMade = [];
      for (const name of ['Segmenter', 'Collator', 'NumberFormat', 'PluralRules', 'RelativeTimeFormat']) {
        const Made = Intl[name];
        if (!Made) continue;
        Intl[name] = new Proxy(Made, {
          construct(target, args, newTarget) {
            if (window.__signinAt === undefined) window.__intlMade.push(name);
            return Reflect.construct(target, args, newTarget);
          },
        });
      }
      new MutationObserver((_, o) => {
        if (!document.querySelector('main.signin')) return;
        window.__signinAt = performance.now();
        o.disconnect();
      }).observe(document, { childList: true, subtree: true });
    });
    await page.goto(base);
    await page.waitForSelector('main.signin', WAIT);
    // what the sign-in screen does not show still comes, after it
    await page.waitForFunction(() => performance.getEntriesByType('resource').some((e) => /\/MainLayout-/.test(e.name)), null, WAIT);
    const { at, codeRun, fetched, intlMade } = await page.evaluate(async () => {
      const entries = performance.getEntriesByType('resource');
      const scripts = await Promise.all(
        entries.filter((e) => e.name.endsWith('.js') && e.startTime < window.__signinAt).map(async (e) => ({ e, text: await (await fetch(e.name)).text() })),
      );
      const form = scripts.find((s) => s.text.includes('<main class="signin'))?.e;
      return {
        at: window.__signinAt,
        codeRun: performance.getEntriesByName('oru:code')[0]?.startTime,
        intlMade: window.__intlMade,
        fetched: entries.map((e) => ({ name: e.name.replace(/.*\//, ''), start: e.startTime, formCode: e === form, end: e.responseEnd })),
      };
    });
    const before = fetched.filter((f) => f.start < at).map((f) => f.name);
    assert.deepEqual(before.filter((n) => /^(MainLayout|MemberList|compact|emojibase|tr|de|fr|es)-/.test(n)), [], `fetched before the sign-in screen: ${before.join(', ')}`);
    assert.ok(before.some((n) => /^manrope-latin-wght/.test(n)), `the interface font comes with the page: ${before.join(', ')}`);
    // the screen's texts and the sample adapter are asked for while the
    // screen's own code comes, not each once the code before it has arrived and run
    const form = fetched.find((f) => f.formCode);
    assert.ok(form, `the sign-in form's code is among: ${before.join(', ')}`);
    for (const wanted of [/^en-/, /^mock-/]) {
      const got = fetched.find((f) => wanted.test(f.name));
      assert.ok(got && got.start < codeRun, `${wanted} asked for at ${got?.start} ms, the form's code (${form.name}) run by ${codeRun} ms`);
    }
    assert.deepEqual(intlMade, [], 'no locale service is made before the sign-in screen shows');
    await noProblems(page, errors);
    await page.close();
  });

  it('a signed-in page draws message texts of every kind once out of sight while idle, and leaves none behind', async () => {
    const { page, errors } = await openPage({ 'oru.locale': 'en', ...SESSION, ...STRIP });
    // every message text that comes into the page outside the message panes, as it comes
    await page.addInitScript(() => {
      window.__aside = [];
      new MutationObserver((records) => {
        for (const r of records)
          for (const n of r.addedNodes) {
            if (!(n instanceof Element)) continue;
            for (const text of [n, ...n.querySelectorAll('.rich')]) {
              // (a text gone again by now was drawn in a pane and taken away with it)
              if (!text.matches('.rich') || !text.isConnected || text.closest('section.message-pane')) continue;
              window.__aside.push({ hidden: getComputedStyle(text).visibility === 'hidden', unseen: !!text.closest('[aria-hidden="true"][inert]'), code: !!text.querySelector('.code-block'), spoiler: !!text.querySelector('.spoiler') });
            }
          }
      }).observe(document, { childList: true, subtree: true });
    });
    await page.goto(base);
    await page.waitForSelector('.composer textarea', WAIT);
    for (let i = 0; i < 3; i++) await page.evaluate(() => new Promise((r) => requestIdleCallback(() => setTimeout(r, 300), { timeout: 5000 })));
    const aside = await page.evaluate(() => window.__aside);
    assert.ok(aside.length > 0, 'texts were drawn ahead');
    assert.ok(aside.some((r) => r.code) && aside.some((r) => r.spoiler), `a code block and a spoiler among them: ${JSON.stringify(aside)}`);
    assert.deepEqual(aside.filter((r) => !r.hidden || !r.unseen), [], 'every one hidden, inert and out of the accessibility tree');
    assert.equal(await page.evaluate(() => document.querySelectorAll('[aria-hidden="true"][inert] .rich').length), 0, 'none left in the page');
    await noProblems(page, errors);
    await page.close();
  });

  it('a signed-in page fetches the emoji data only when an emoji completion asks for it', async () => {
    const { page, errors } = await openPage({ 'oru.locale': 'en', ...SESSION, ...STRIP });
    const requested = [];
    page.on('request', (r) => requested.push(r.url().replace(/.*\//, '')));
    const emojiFiles = () => requested.filter((n) => /^(compact|emojibase|github)-/.test(n));
    await page.goto(base);
    await page.waitForSelector('.composer textarea', WAIT);
    // past the page's first idle moments, when work put off at start runs
    for (let i = 0; i < 3; i++) await page.evaluate(() => new Promise((r) => requestIdleCallback(() => setTimeout(r, 300), { timeout: 5000 })));
    assert.deepEqual(emojiFiles(), [], 'no emoji data before anything asks for it');
    await page.locator('.composer textarea').pressSequentially(':grinn');
    const option = page.locator('.completions [role="option"]', { hasText: ':grinning' }).first();
    await option.waitFor(WAIT);
    assert.match(await option.textContent(), /😀/);
    assert.ok(emojiFiles().some((n) => /^compact-/.test(n)) && emojiFiles().some((n) => /^emojibase-/.test(n)), `fetched: ${emojiFiles().join(', ')}`);
    await noProblems(page, errors);
    await page.close();
  });

  it('the composer’s suggestion list stays inside a short window, below the title bar', async () => {
    const { page, errors } = await signedIn();
    await page.setViewportSize({ width: 940, height: 420 });
    const field = page.locator('.composer textarea');
    await field.click();
    // a tall draft leaves little room above the composer
    await page.keyboard.type('one');
    for (let i = 0; i < 6; i++) await page.keyboard.press('Shift+Enter');
    await page.keyboard.type('hi :gri');
    await page.locator('.completions [role="option"]').first().waitFor(WAIT);
    const top = await page.evaluate(() => {
      const bar = parseFloat(getComputedStyle(document.documentElement).getPropertyValue('--titlebar-h')) || 0;
      return { list: document.querySelector('.completions').getBoundingClientRect().top, bar };
    });
    assert.ok(top.list >= top.bar, `the list reaches past the top: ${JSON.stringify(top)}`);
    // the first entry, the one Enter takes, is where it can be seen and pressed
    const first = await page.locator('.completions [role="option"]').first().boundingBox();
    assert.ok(first && first.y >= top.bar, `the first entry is cut off: ${JSON.stringify(first)}`);
    await noProblems(page, errors);
    await page.close();
  });

  it('the composer’s "+" menu stays inside a short window, below the title bar, and scrolls to its last entry', async () => {
    const { page, errors } = await signedIn();
    // as little room above the composer as a zoomed page in a small window leaves
    await page.setViewportSize({ width: 940, height: 150 });
    const field = page.locator('.composer textarea');
    await field.click();
    await page.keyboard.type('one');
    for (let i = 0; i < 12; i++) await page.keyboard.press('Shift+Enter');
    await page.locator('.composer .plus-wrap > button').click();
    const menu = page.locator('.plus-menu');
    await menu.waitFor(WAIT);
    const box = await menu.evaluate((el) => {
      const bar = parseFloat(getComputedStyle(document.documentElement).getPropertyValue('--titlebar-h')) || 0;
      return { top: el.getBoundingClientRect().top, bar, cut: el.scrollHeight > el.clientHeight, composer: document.querySelector(".composer").getBoundingClientRect().top, full: el.scrollHeight };
    });
    assert.ok(box.top >= box.bar, `the menu reaches past the top: ${JSON.stringify(box)}`);
    assert.equal(box.cut, true, `the window is short enough to cut the menu: ${JSON.stringify(box)}`);
    // its last entry scrolls into view and can be pressed
    const last = menu.locator('[role="menuitem"]').last();
    await last.scrollIntoViewIfNeeded();
    const at = await last.boundingBox();
    assert.ok(at && at.y >= box.bar && at.y + at.height <= 150, `the last entry is out of reach: ${JSON.stringify(at)}`);
    await noProblems(page, errors);
    await page.close();
  });

  it('the composer’s suggestion list and "+" menu give way to the settings and the emoji picker opened over them', async () => {
    const { page, errors } = await signedIn();
    const field = page.locator('.composer textarea');
    await field.click();
    // whether a press in the middle of where the list lay (within `inside`) reaches `layer`
    const reaches = (box, layer, inside = null) =>
      page.evaluate(
        ([b, layer, inside]) => {
          const o = inside ? document.querySelector(inside).getBoundingClientRect() : null;
          const l = o ? Math.max(b.x, o.left) : b.x, r = o ? Math.min(b.x + b.width, o.right) : b.x + b.width;
          const t = o ? Math.max(b.y, o.top) : b.y, w = o ? Math.min(b.y + b.height, o.bottom) : b.y + b.height;
          if (l >= r || t >= w) return 'apart';
          return !!document.elementFromPoint((l + r) / 2, (t + w) / 2)?.closest(layer);
        },
        [box, layer, inside],
      );
    await page.keyboard.type('hi @');
    await page.locator('.completions [role="option"]').first().waitFor(WAIT);
    const mentions = await page.locator('.completions').boundingBox();
    await page.keyboard.press('Control+,');
    const settings = '[role="dialog"][aria-label="Settings"]';
    await page.waitForSelector(`${settings} [data-page]`, WAIT);
    assert.equal(await reaches(mentions, settings), true, 'the settings take a press where the mention list lay');
    assert.equal(await page.locator('.completions').count(), 0, 'the mention list closed');
    await page.keyboard.press('Escape');
    await page.waitForSelector(settings, { state: 'detached', ...WAIT });
    await field.fill('');
    await field.click();
    await page.keyboard.type(':gri');
    await page.locator('.completions [role="option"]').first().waitFor(WAIT);
    const emoji = await page.locator('.completions').boundingBox();
    await page.locator('.composer').getByRole('button', { name: 'Emoji and GIFs' }).click();
    const picker = '.pop[role="dialog"]';
    await page.waitForSelector(picker, WAIT);
    assert.equal(await reaches(emoji, picker, picker), true, 'the picker takes a press where it lies over the suggestion list');
    assert.equal(await page.locator('.completions').count(), 0, 'the suggestion list closed');
    await page.keyboard.press('Escape');
    await page.waitForSelector(picker, { state: 'detached', ...WAIT });
    // the "+" menu: a press elsewhere closes it; one on its button closes it too, for good
    const plus = page.locator('.composer .plus-wrap > button');
    const menu = page.locator('.plus-menu');
    await plus.click();
    await menu.waitFor(WAIT);
    await page.locator('.composer textarea').click();
    await menu.waitFor({ state: 'detached', ...WAIT });
    await plus.click();
    await menu.waitFor(WAIT);
    await plus.click();
    await menu.waitFor({ state: 'detached', ...WAIT });
    await page.waitForTimeout(200);
    assert.equal(await menu.count(), 0, 'the press on its button left the menu closed');
    await noProblems(page, errors);
    await page.close();
  });

  it('the e-mail consent card closes the composer’s "+" menu as it comes up', async () => {
    const { page, errors } = await signedIn();
    await page.setViewportSize({ width: 800, height: 600 });
    const card = page.locator('.card[role="dialog"]:has(#consent-card-title)');
    const menu = page.locator('.plus-menu');
    // the menu is open when the card comes, 4 s after sign-in
    await page.locator('.composer .plus-wrap > button').click();
    await menu.waitFor(WAIT);
    assert.equal(await card.count(), 0, 'the menu opened before the card came');
    await card.waitFor({ timeout: 15_000 });
    await menu.waitFor({ state: 'detached', ...WAIT });
    // a list opened while the card stays stays over the page's rows and the mini player
    // (above the player's layer): under the card it would go under the player too
    const field = page.locator('.composer textarea');
    await field.click();
    await page.keyboard.type('hi @');
    await page.locator('.completions [role="option"]').first().waitFor(WAIT);
    assert.equal(await page.locator('.completions').evaluate((el) => getComputedStyle(el).zIndex), '41');
    await noProblems(page, errors);
    await page.close();
  });

  it('the reconnecting strip takes its room above the panes: the composer and the user line keep their place', async () => {
    const { page, errors } = await signedIn();
    await page.locator('.message-row').last().waitFor(WAIT);
    const boxes = () =>
      page.evaluate(() => {
        const at = (el) => {
          const r = el?.getBoundingClientRect();
          return r ? [Math.round(r.top), Math.round(r.bottom)] : null;
        };
        return {
          banner: at(document.querySelector('.main .banner')),
          row: at(document.querySelector('.main > .row')),
          composer: at(document.querySelector('.composer')),
          me: at(document.querySelector('aside.side .me')),
          window: [document.scrollingElement.scrollHeight, innerHeight],
        };
      });
    const before = await boxes();
    await page.evaluate(() => window.__oruMock.dropConnection(null));
    await page.locator('.banner[data-state="reconnecting"]').waitFor(WAIT);
    const during = await boxes();
    const top = before.row[0];
    assert.deepEqual(during.banner, [top, top + 28], 'a 28 px strip at the top of the rows');
    assert.deepEqual(during.row, [top + 28, before.row[1]], 'the rows start under it and end where they did');
    assert.deepEqual([during.composer, during.me, during.window], [before.composer, before.me, before.window], 'nothing at the bottom moved, and the page did not grow');
    await page.evaluate(() => window.__oruMock.reconnect());
    await page.locator('.main .banner').waitFor({ state: 'detached', ...WAIT });
    assert.deepEqual(await boxes(), before);
    await noProblems(page, errors);
    await page.close();
  });

  it('the message list keeps what the user reads in place while the reconnecting strip comes and goes: the newest row at the end, the read row when scrolled up', async () => {
    const { page, errors } = await signedIn();
    await page.locator('.message-row').last().waitFor(WAIT);
    const frames = () => page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(() => requestAnimationFrame(r)))));
    // where a row stands on screen, and how far the view is from the list's end
    const place = (key) =>
      page.evaluate((key) => {
        const s = document.querySelector('.scroller');
        const rows = [...s.querySelectorAll('.message-row')];
        const row = key ? rows.find((r) => r.closest('[data-key]')?.dataset.key === key) : rows.at(-1);
        return { key: row?.closest('[data-key]')?.dataset.key ?? null, top: row ? Math.round(row.getBoundingClientRect().top) : null, below: Math.round(s.scrollHeight - s.clientHeight - s.scrollTop) };
      }, key);
    // at rest: the same place over a few frames
    const rest = async (key) => {
      let last = null;
      for (let i = 0; i < 20; i++) {
        await frames();
        const now = await place(key);
        if (last && JSON.stringify(now) === JSON.stringify(last)) return now;
        last = now;
      }
      return last;
    };
    const strip = async (on) => {
      if (on) await page.evaluate(() => window.__oruMock.dropConnection(null));
      else await page.evaluate(() => window.__oruMock.reconnect());
      await page.locator('.main .banner[data-state="reconnecting"]').waitFor(on ? WAIT : { state: 'detached', ...WAIT });
    };
    const atEnd = await rest();
    assert.ok(atEnd.below < 2, `the list opens at its end (${atEnd.below} px below)`);
    await strip(true);
    assert.deepEqual(await rest(atEnd.key), atEnd, 'the newest row keeps its place when the strip shrinks the view');
    await strip(false);
    assert.deepEqual(await rest(atEnd.key), atEnd, 'and when it goes');
    // scrolled up: the row the user reads stays where it is on screen
    await page.evaluate(() => {
      const s = document.querySelector('.scroller');
      s.scrollTop = Math.max(0, s.scrollHeight - s.clientHeight - 300);
    });
    const up = await rest();
    const read = await page.evaluate(() => {
      const s = document.querySelector('.scroller');
      const mid = s.getBoundingClientRect().top + s.clientHeight / 2;
      const row = [...s.querySelectorAll('.message-row')].find((r) => r.getBoundingClientRect().bottom > mid);
      return row.closest('[data-key]').dataset.key;
    });
    const reading = await rest(read);
    assert.ok(up.below > 200, `scrolled up (${up.below} px below)`);
    await strip(true);
    assert.equal((await rest(read)).top, reading.top, 'the read row keeps its place when the strip comes');
    await strip(false);
    assert.equal((await rest(read)).top, reading.top, 'and when it goes');
    await noProblems(page, errors);
    await page.close();
  });

  it('the toolbar over a selection gives way to the settings, which open while the text keeps the focus', async () => {
    const { page, errors } = await signedIn();
    // the settings' code held back: their loading frame covers the window, and the text keeps the focus
    let release;
    const held = new Promise((r) => (release = r));
    await page.route(/\/assets\/SettingsFrame-[^/]+\.js$/, async (route) => {
      await held;
      await route.continue();
    });
    const field = page.locator('.composer textarea');
    await field.click();
    await page.keyboard.type('hello world');
    await page.keyboard.press('Shift+Home');
    const mini = page.locator('.mini[role="toolbar"]');
    await mini.waitFor(WAIT);
    const bar = await mini.boundingBox();
    await page.keyboard.press('Control+,');
    await page.waitForSelector('[data-settings-loading]', WAIT);
    assert.equal(await field.evaluate((f) => f === document.activeElement), true, 'the text keeps the focus while the settings load');
    assert.equal(await mini.count(), 0, 'the selection toolbar went');
    const hit = await page.evaluate((b) => !!document.elementFromPoint(b.x + b.width / 2, b.y + b.height / 2)?.closest('[data-settings-loading]'), bar);
    assert.equal(hit, true, 'the settings take a press where the selection toolbar lay');
    release();
    const settings = '[role="dialog"][aria-label="Settings"]';
    await page.waitForSelector(`${settings} [data-page]`, WAIT);
    await page.keyboard.press('Escape');
    await page.waitForSelector(settings, { state: 'detached', ...WAIT });
    // back in the text with its selection, the toolbar is back
    await mini.waitFor(WAIT);
    await noProblems(page, errors);
    await page.close();
  });

  it('a right click keeps the engine’s own menu (back, reload…) away from the page but in text fields', async () => {
    const { page, errors } = await signedIn();
    await page.locator('.composer textarea').waitFor(WAIT);
    // a real right click: in the composer and on the channel header's blank edge
    await page.evaluate(() => {
      window.__menus = [];
      window.addEventListener('contextmenu', (e) => window.__menus.push(e));
    });
    const rightClick = async (selector) => {
      const box = await page.locator(selector).first().boundingBox();
      await page.mouse.click(box.x + 2, box.y + box.height / 2, { button: 'right' });
      return page.evaluate(() => {
        const e = window.__menus.pop();
        return e ? { prevented: e.defaultPrevented, target: e.target.tagName } : null;
      });
    };
    assert.deepEqual(await rightClick('.composer textarea'), { prevented: false, target: 'TEXTAREA' });
    const blank = await rightClick('section.pane header');
    assert.equal(blank?.prevented, true, `blank channel header: ${JSON.stringify(blank)}`);
    // every kind of place, the same way
    const cases = await page.evaluate(() => {
      const fixture = document.createElement('div');
      fixture.innerHTML = '<input type="text"><input type="search"><input type="checkbox"><button>b</button><div contenteditable="true"><b>bold</b> text</div><p>plain</p>';
      document.body.append(fixture);
      const menu = (el) => !el.dispatchEvent(new MouseEvent('contextmenu', { bubbles: true, cancelable: true, button: 2 }));
      const [text, search, box, button, editable, plain] = fixture.children;
      const out = {
        side: menu(document.querySelector('aside.side')),
        tabs: menu(document.querySelector('section.pane .tab')),
        text: menu(text), search: menu(search), checkbox: menu(box), button: menu(button),
        editable: menu(editable), inEditable: menu(editable.firstChild), plain: menu(plain),
      };
      fixture.remove();
      return out;
    });
    assert.deepEqual(cases, { side: true, tabs: true, text: false, search: false, checkbox: true, button: true, editable: false, inEditable: false, plain: true });
    await noProblems(page, errors);
    await page.close();
  });

  it('the sign-in form starts in the user-name field, and so does the sign-up form it switches to and back', async () => {
    const { page, errors } = await openPage({ 'oru.locale': 'en' });
    await page.goto(base);
    await page.waitForSelector('main.signin #handle', WAIT);
    await page.waitForFunction(() => document.activeElement?.id === 'handle', null, { timeout: 5_000 });
    // the switch is clicked: the new form's first field takes the focus from it
    for (const [link, title] of [
      ['New here? Create an account', 'Create your account'],
      ['Already have an account? Sign in', 'Sign in to Vell'],
    ]) {
      await page.click(`main.signin button.switch:has-text("${link}")`);
      await page.waitForSelector(`main.signin h1:has-text("${title}")`, WAIT);
      await page.waitForFunction(() => document.activeElement?.id === 'handle', null, { timeout: 5_000 });
    }
    await noProblems(page, errors);
    await page.close();
  });

  it('a draft of several lines comes back as tall as it was left in a composer made anew', async () => {
    const { page, errors } = await signedIn();
    await page.waitForFunction(() => document.querySelector('.tab.active .title')?.textContent === '#genel', null, WAIT);
    const field = page.locator('.composer textarea');
    const height = () => field.evaluate((el) => ({ height: el.getBoundingClientRect().height, fits: el.scrollHeight <= el.clientHeight }));
    await field.fill('bir\niki\nüç\ndört');
    const tall = await height();
    assert.ok(tall.height > 60 && tall.fits, `four lines: ${JSON.stringify(tall)}`);
    // home has no composer: the channel's comes back made anew
    await page.click('nav.row button[aria-label^="Home"]');
    await field.waitFor({ state: 'detached', ...WAIT });
    await page.click('nav.row [aria-label^="Gece Kulübü"]');
    await page.waitForFunction(() => document.querySelector('.tab.active .title')?.textContent === '#genel', null, WAIT);
    assert.equal(await field.inputValue(), 'bir\niki\nüç\ndört');
    const back = await height();
    assert.ok(Math.abs(back.height - tall.height) <= 1 && back.fits, `four lines come back at ${JSON.stringify(back)}, left at ${tall.height}`);
    await noProblems(page, errors);
    await page.close();
  });

  it('the add-friend form opens with the focus in its field', async () => {
    const { page, errors } = await signedIn();
    await page.click('nav.row button[aria-label^="Home"]');
    await page.waitForSelector('.home-list', WAIT);
    await page.click('.home-list .page:has-text("Friends")');
    await page.click('.page[aria-label="Friends"] button:has-text("Add friend") >> nth=0');
    await page.waitForFunction(() => document.activeElement?.getAttribute('aria-label') === 'User name', null, { timeout: 5_000 });
    await page.keyboard.type('someone');
    assert.equal(await page.inputValue('.page[aria-label="Friends"] input.input'), 'someone');
    await noProblems(page, errors);
    await page.close();
  });

  it('the add-friend form says what became of each request, in the success or the danger colour, and keeps saying it while shown', async () => {
    const { page, errors } = await signedIn();
    await page.click('nav.row button[aria-label^="Home"]');
    await page.click('.home-list .page:has-text("Friends")');
    const friends = page.locator('.page[aria-label="Friends"]');
    await friends.locator('button:has-text("Add friend")').first().click();
    const field = friends.getByLabel('User name');
    const line = friends.getByRole('status');
    // the line's colour against the theme's own colour of that name
    const colourIs = (name) =>
      line.evaluate((el, name) => {
        const probe = document.createElement('span');
        probe.style.color = `var(--${name})`;
        el.after(probe);
        const want = getComputedStyle(probe).color;
        probe.remove();
        return getComputedStyle(el).color === want;
      }, name);
    const cases = [
      // nobody to or from whom a request stands: one goes out
      ['umut', null, 'A friend request went to umut.', 'ok'],
      // a request waits from that person, the name typed in capitals: the request makes the friendship
      ['KAAN', null, 'You and KAAN are now friends.', 'ok'],
      ['tavo', null, 'You and tavo are now friends.', 'ok'],
      // a request that already went stays one
      ['nehir', null, 'A friend request went to nehir.', 'ok'],
      ['nobody-at-all', null, 'No one has that user name.', 'danger'],
      ['bora', null, 'You cannot send this person a request.', 'danger'],
      ['ece', () => page.evaluate(() => window.__oruMock.failNextFriendRequest()), 'No connection to the server.', 'danger'],
    ];
    const said = () => page.evaluate(() => document.querySelector('.page[aria-label="Friends"] [role="status"]')?.textContent ?? null);
    const lineSays = async (words, name) => {
      await page.waitForFunction((w) => document.querySelector('.page[aria-label="Friends"] [role="status"]')?.textContent === w, words, WAIT).catch(() => {});
      assert.equal(await said(), words, name);
    };
    for (const [name, before, words, colour] of cases) {
      await field.fill(name);
      await before?.();
      await field.press('Enter');
      await lineSays(words, name);
      assert.ok(await colourIs(colour), `${name}: ${colour}`);
      assert.equal(await field.inputValue(), colour === 'ok' ? '' : name, name);
    }
    // the line is about the request, so it stands when the request is answered
    await field.fill('umut');
    await field.press('Enter');
    await lineSays('A friend request went to umut.');
    await page.evaluate(async () => {
      window.__oruMock.acceptedBy('umut');
      for (let i = 0; i < 2; i++) await new Promise((r) => requestAnimationFrame(r));
    });
    assert.equal(await said(), 'A friend request went to umut.', 'after the answer');
    // typing anew clears it
    await field.press('u');
    assert.equal(await said(), null);
    // and the answer did come: Umut is a friend now
    await friends.getByRole('tab', { name: /^All/ }).click();
    await friends.locator('li.row', { hasText: 'Umut Selvi' }).waitFor(WAIT);
    await noProblems(page, errors);
    await page.close();
  });

  it('someone with no friends at all is asked to add one, not told that none is online; an offline friend still reads as offline', async () => {
    const { page, errors } = await signedIn();
    await page.click('nav.row button[aria-label^="Home"]');
    await page.click('.home-list .page:has-text("Friends")');
    const friends = page.locator('.page[aria-label="Friends"]');
    const tab = (name) => friends.getByRole('tab', { name: new RegExp(`^${name}`) });
    const empty = friends.locator('.empty p');
    // every friend removed the way the user removes one
    await tab('All').click();
    const rows = friends.locator('li.row');
    while ((await rows.count()) > 0) {
      const before = await rows.count();
      await rows.first().getByRole('button', { name: 'Remove friend' }).click();
      await page.getByRole('dialog').getByRole('button', { name: 'Remove friend' }).click();
      await page.waitForFunction((n) => document.querySelectorAll('.page[aria-label="Friends"] li.row').length < n, before, WAIT);
    }
    for (const [name, words] of [
      // with nobody at all, both lists say so and offer the add form
      ['Online', 'You have no friends here yet.'],
      ['All', 'You have no friends here yet.'],
    ]) {
      await tab(name).click();
      assert.equal((await empty.textContent()).trim(), words, name);
    }
    await page.screenshot({ path: join(shots, 'friends-none.png') });
    await friends.locator('.empty button', { hasText: 'Add friend' }).click();
    await friends.getByLabel('User name').waitFor(WAIT);
    // the send button is level with the field: same top, same height
    const [field, send] = await Promise.all([friends.getByLabel('User name').boundingBox(), friends.getByRole('button', { name: 'Send request' }).boundingBox()]);
    assert.deepEqual([send.y, send.height], [field.y, field.height]);
    // a friend without a known presence counts as offline: the online list is empty for that reason
    await page.evaluate(() =>
      window.__oruMock.clientEvent('gateway', { t: 'relationshipAdd', d: { kind: 'friend', since: Date.now(), user: { id: '990001', username: 'sessiz', displayName: 'Sessiz Biri', avatar: null } } }),
    );
    await tab('Online').click();
    await page.waitForFunction(() => document.querySelector('.page[aria-label="Friends"] .empty p')?.textContent.trim() === 'None of your friends is online right now.', null, WAIT);
    await tab('All').click();
    await friends.locator('li.row', { hasText: 'Sessiz Biri' }).waitFor(WAIT);
    await noProblems(page, errors);
    await page.close();
  });

  it('the join-or-create dialog puts the focus in the field of the mode it switches to', async () => {
    const { page, errors } = await signedIn();
    await page.click('nav.row button[aria-label^="Home"]');
    await page.getByRole('button', { name: 'Join or create a community' }).click();
    const focused = () => page.evaluate(() => document.activeElement?.closest('label')?.querySelector('span')?.textContent ?? document.activeElement?.textContent);
    await page.getByRole('dialog', { name: 'Join a community' }).waitFor(WAIT);
    await page.waitForFunction(() => document.activeElement?.tagName === 'INPUT', null, WAIT);
    assert.equal(await focused(), 'Invite code or link');
    // by the pointer, then by the keyboard: what is typed at once goes in the field
    await page.getByRole('dialog').getByRole('button', { name: 'Create a community' }).click();
    await page.getByRole('dialog', { name: 'Create a community' }).waitFor(WAIT);
    assert.equal(await focused(), 'Community name');
    await page.keyboard.type('Yeni Yer');
    assert.equal(await page.getByLabel('Community name').inputValue(), 'Yeni Yer');
    await page.getByRole('dialog').getByRole('button', { name: 'Join with an invite' }).focus();
    await page.keyboard.press('Enter');
    await page.getByRole('dialog', { name: 'Join a community' }).waitFor(WAIT);
    assert.equal(await focused(), 'Invite code or link');
    await page.keyboard.type('abc');
    assert.equal(await page.getByLabel('Invite code or link').inputValue(), 'abc');
    await noProblems(page, errors);
    await page.close();
  });

  it('the Mentions page names the time of a mention as the message list does: the time today, "yesterday at" the day before, else the date', async () => {
    const { page, errors } = await openPage({ 'oru.locale': 'en', ...SESSION, ...STRIP });
    await page.clock.install({ time: new Date('2026-06-01T10:00:00Z') });
    await page.goto(base);
    await page.waitForSelector('aside.side .list', WAIT);
    const mention = (text) => page.evaluate((t) => window.__oruMock.incomingMention(t), text);
    await mention('the older mention');
    // a minute before midnight, and a minute after: the day before by the calendar, not by 24 hours
    await page.clock.setSystemTime(new Date('2026-06-03T23:59:00Z'));
    await mention('the mention of yesterday');
    await page.clock.setSystemTime(new Date('2026-06-04T00:01:00Z'));
    await mention('the mention of today');
    await page.click('nav.row button[aria-label^="Home"]');
    await page.click('.home-list .page:has-text("Mentions")');
    const times = () =>
      page.evaluate(() =>
        Object.fromEntries(
          [...document.querySelectorAll('.page[aria-label="Mentions"] button.mention')]
            .map((b) => [b.querySelector('.preview')?.textContent, b.querySelector('.time')?.textContent])
            .filter(([p]) => /^the .*mention/.test(p)),
        ),
      );
    await page.waitForFunction(() => document.querySelectorAll('.page[aria-label="Mentions"] button.mention').length >= 3, null, WAIT);
    assert.deepEqual(await times(), {
      'the mention of today': '12:01 AM',
      'the mention of yesterday': 'yesterday at 11:59 PM',
      'the older mention': '06/01/2026 10:00 AM',
    });
    await noProblems(page, errors);
    await page.close();
  });

  it('a blocked person\'s "since" names today and yesterday by the calendar, else the day, the month and the year', async () => {
    const { page, errors } = await openPage({ 'oru.locale': 'en', ...SESSION, ...STRIP });
    await page.clock.install({ time: new Date('2026-06-04T00:01:00Z') });
    await page.goto(base);
    await page.waitForSelector('aside.side .list', WAIT);
    const cases = [
      ['blk-today', '2026-06-04T00:00:30Z', 'blk-today · blocked since today'],
      ['blk-yesterday', '2026-06-03T23:59:00Z', 'blk-yesterday · blocked since yesterday'],
      ['blk-older', '2026-05-20T12:00:00Z', 'blk-older · blocked since May 20, 2026'],
    ];
    await page.evaluate((cases) => {
      for (const [name, at] of cases) {
        const user = { id: `9${name.length}${name.charCodeAt(4)}`, username: name, displayName: name, avatar: null };
        window.__oruMock.clientEvent('gateway', { t: 'relationshipAdd', d: { kind: 'blocked', since: Date.parse(at), user } });
      }
    }, cases);
    await page.click('nav.row button[aria-label^="Home"]');
    await page.click('.home-list .page:has-text("Friends")');
    const friends = page.locator('.page[aria-label="Friends"]');
    await friends.getByRole('tab', { name: /^Blocked/ }).click();
    for (const [name, , want] of cases) {
      const second = friends.locator('li.row', { has: page.locator('.name', { hasText: new RegExp(`^${name}$`) }) }).locator('.second');
      assert.equal((await second.textContent()).trim(), want, name);
    }
    await noProblems(page, errors);
    await page.close();
  });

  it('the e-mail consent card waits until the first-run navigation question is answered', async () => {
    const { page, errors } = await signedIn({ 'oru.navPrompt': '1' });
    await page.waitForSelector('.picker[role="radiogroup"]', WAIT);
    // past the card's own delay, the question still stands alone
    await page.waitForTimeout(5_000);
    assert.equal(await page.locator('#consent-card-title').count(), 0);
    await page.click('.dialog button:has-text("Not now")');
    await page.waitForSelector('.picker[role="radiogroup"]', { ...WAIT, state: 'detached' });
    await page.waitForSelector('#consent-card-title', WAIT);
    await noProblems(page, errors);
    await page.close();
  });

  it('the card draws the guild on its banner with the edit and menu buttons, and home on the moon drawing', async () => {
    const { page, errors } = await signedIn({ 'oru.appearance': JSON.stringify({ serverNav: 'kart', v: 2 }) });
    const wrap = page.locator('.card-wrap');
    await wrap.locator('.card .banner svg.gbanner').waitFor(WAIT);
    await wrap.getByRole('button', { name: 'Community settings' }).click();
    await page.locator('.frame input[data-setting="guildName"]').waitFor(WAIT);
    await page.keyboard.press('Escape');
    await page.locator('.frame').waitFor({ state: 'detached', ...WAIT });
    await wrap.getByRole('button', { name: 'Community menu' }).click();
    await page.getByRole('menu', { name: 'Community menu' }).waitFor(WAIT);
    await page.keyboard.press('Escape');
    await page.locator('aside.side').screenshot({ path: join(shots, 'flow-card-cover.png') });
    await page.click('.card-wrap .card');
    await page.click('.rows .pick[aria-current]');
    await wrap.locator('.card.home .banner svg.gbanner[data-scene="ay"]').waitFor(WAIT);
    assert.equal(await wrap.getByRole('button', { name: 'Community settings' }).count(), 0);
    assert.equal(await wrap.getByRole('button', { name: 'Community menu' }).count(), 0);
    await noProblems(page, errors);
    await page.close();
  });

  it('the card of the active community and of home show their whole line under the name', async () => {
    const { page, errors } = await signedIn({ 'oru.appearance': JSON.stringify({ serverNav: 'kart', v: 2 }) });
    const meta = () => page.locator('.card-wrap .card .meta').evaluate((el) => ({ text: el.textContent, cut: el.scrollWidth > el.clientWidth + 1 || el.scrollHeight > el.clientHeight + 1 }));
    const inGuild = await meta();
    assert.equal(inGuild.cut, false, inGuild.text);
    await page.click('.card-wrap .card');
    await page.click('.rows .pick[aria-current]');
    await page.locator('.card-wrap .card.home').waitFor(WAIT);
    assert.deepEqual(await meta(), { text: 'Friends, conversations and mentions', cut: false });
    await noProblems(page, errors);
    await page.close();
  });

  it('the quick switcher keeps home and each community on their lines at the smallest window, and Enter picks the first row shown', async () => {
    const { page, errors } = await signedIn({ 'oru.appearance': JSON.stringify({ serverNav: 'kart', v: 2 }) });
    await page.setViewportSize({ width: 940, height: 600 });
    const switcher = page.getByRole('dialog', { name: 'Community switcher' });
    await page.click('.card-wrap .card');
    await switcher.waitFor(WAIT);
    const lines = await switcher.locator('.row').evaluateAll((all) =>
      all.map((row) =>
        ['.name', '.meta'].map((part) => {
          const el = row.querySelector(part);
          const r = document.createRange();
          r.selectNodeContents(el);
          // a line cut short with an ellipsis gives two boxes on the same line
          return { text: el.textContent, lines: new Set([...r.getClientRects()].map((box) => box.top)).size };
        }),
      ),
    );
    assert.equal(lines[0][0].text, 'Home');
    for (const row of lines) for (const l of row) assert.equal(l.lines, 1, l.text);
    // no search typed: the first row is home's
    await switcher.locator('input').press('Enter');
    await page.locator('.card-wrap .card.home').waitFor(WAIT);
    // a search: the first result
    await page.click('.card-wrap .card');
    await switcher.locator('input').fill('gece k');
    await switcher.locator('input').press('Enter');
    await page.locator('.card-wrap .card:not(.home) .name', { hasText: /^Gece Kulübü$/ }).waitFor(WAIT);
    assert.equal(await switcher.count(), 0);
    await noProblems(page, errors);
    await page.close();
  });

  it('with no guild left the strip shows the home icon without a divider after it, and the side panel nothing until home opens', async () => {
    const { page, errors } = await signedIn();
    const seps = () => page.locator('nav.row .sep').count();
    assert.equal(await seps(), 1);
    await page.evaluate(() => window.__oruMock.leaveAllGuilds());
    await page.waitForFunction(() => !document.querySelector('nav.row [data-guild]'), null, WAIT);
    assert.equal(await seps(), 0);
    // with no community the panel's body is empty until the home list opens;
    // the pane beside it says how to get into one
    assert.equal(await page.locator('aside.side .body').evaluate((e) => e.textContent.trim()), '');
    // nor a "Home" heading over it while home is not what the panel shows
    assert.equal(await page.locator('aside.side .cover').count(), 0);
    await page.click('nav.row button[aria-label^="Home"]');
    await page.locator('aside.side .body button.page').first().waitFor(WAIT);
    assert.equal(await page.locator('aside.side .cover').textContent(), 'Home');
    await noProblems(page, errors);
    await page.close();
  });

  it('the strip names the voice connection, its cover carries the drawing, the edit and menu buttons, and home draws its own', async () => {
    const { page, errors } = await signedIn();
    const cover = page.locator('aside.side .cover');
    // the user runs Gece Kulübü: the cover offers its settings and its menu over the guild's drawing
    await cover.locator('svg.gbanner').waitFor(WAIT);
    assert.equal(await cover.getByRole('button', { name: 'Community settings' }).count(), 1);
    await cover.getByRole('button', { name: 'Community menu' }).click();
    const menu = page.getByRole('menu', { name: 'Community menu' });
    await menu.waitFor(WAIT);
    await settledToasts(page);
    const at = await cover.getByRole('button', { name: 'Community menu' }).boundingBox();
    const box = await menu.boundingBox();
    assert.ok(Math.abs(box.x - at.x) <= 1 && Math.abs(box.y - (at.y + at.height + 4)) <= 1, JSON.stringify({ at, box }));
    await page.keyboard.press('Escape');
    await menu.waitFor({ state: 'detached', ...WAIT });
    await cover.getByRole('button', { name: 'Community settings' }).click();
    await page.locator('.frame input[data-setting="guildName"]').waitFor(WAIT);
    assert.equal(await page.locator('.frame input[data-setting="guildName"]').inputValue(), 'Gece Kulübü');
    await page.keyboard.press('Escape');
    await page.locator('.frame').waitFor({ state: 'detached', ...WAIT });
    await page.locator('aside.side').screenshot({ path: join(shots, 'flow-strip-cover.png') });
    // the space between where the name must stop and the first button shown
    const nameRoom = () =>
      page.evaluate(() => {
        const open = document.querySelector('aside.side .cover .cover-open');
        const end = open.getBoundingClientRect().right - parseFloat(getComputedStyle(open).paddingRight);
        return Math.round(document.querySelector('aside.side .cover .cover-btn').getBoundingClientRect().left - end);
      });
    const withTwo = await nameRoom();
    // without the right to manage it, no edit button, and the name may run up to the menu button
    await page.click('nav.row [aria-label^="Topluluk Meydanı"]');
    await page.waitForFunction(() => document.querySelector('aside.side .cover')?.textContent.includes('Topluluk Meydanı'), null, WAIT);
    assert.equal(await cover.getByRole('button', { name: 'Community settings' }).count(), 0);
    assert.equal(await cover.getByRole('button', { name: 'Community menu' }).count(), 1);
    const withOne = await nameRoom();
    assert.ok(withTwo >= 0 && withTwo <= 16, `two buttons: ${withTwo}`);
    assert.equal(withOne, withTwo);
    // in voice: the strip's label and the switcher's row say where
    await page.click('nav.row [aria-label^="Gece Kulübü"]');
    await page.locator('.side .voice', { has: page.locator('.row .name', { hasText: /^Lobi$/ }) }).locator('.row').click();
    await page.waitForFunction(() => document.querySelector('nav.row [aria-label^="Gece Kulübü"]')?.getAttribute('aria-label').includes(' · In voice'), null, WAIT);
    assert.ok(!(await page.locator('nav.row [aria-label^="Topluluk Meydanı"]').getAttribute('aria-label')).includes('In voice'));
    await page.click('button[aria-label^="All communities"]');
    const switcher = page.getByRole('dialog', { name: 'Community switcher' });
    await switcher.waitFor(WAIT);
    const voiceRows = await switcher.locator('.row', { has: page.getByRole('img', { name: 'In voice' }) }).locator('.name').allTextContents();
    assert.deepEqual(voiceRows, ['Gece Kulübü']);
    // its rows' icons are 44 pixels, and it opens 8 pixels under the row
    const icon = await switcher.locator('.row .pick > :first-child').first().boundingBox();
    assert.equal(Math.round(icon.width), 44);
    const place = await page.evaluate(() => {
      const s = document.querySelector('[role="dialog"][aria-label="Community switcher"]');
      const row = document.querySelector('nav.row').closest('.head');
      return { gap: s.getBoundingClientRect().top - s.offsetParent.getBoundingClientRect().top, row: row.offsetHeight };
    });
    assert.equal(Math.round(place.gap), place.row + 8);
    await page.screenshot({ path: join(shots, 'flow-strip-switcher.png') });
    await page.keyboard.press('Escape');
    // home draws the moon in indigo
    await page.click('nav.row button[aria-label^="Home"]');
    await page.locator('aside.side .cover.home svg.gbanner[data-scene="ay"]').waitFor(WAIT);
    assert.equal((await cover.textContent()).trim(), 'Home');
    await noProblems(page, errors);
    await page.close();
  });

  it('at the smallest window the switcher keeps each community on its two lines, the one in voice included', async () => {
    const { page, errors } = await signedIn();
    await page.setViewportSize({ width: 940, height: 600 });
    await page.locator('.side .voice', { has: page.locator('.row .name', { hasText: /^Lobi$/ }) }).locator('.row').click();
    await page.waitForFunction(() => document.querySelector('nav.row [aria-label^="Gece Kulübü"]')?.getAttribute('aria-label').includes(' · In voice'), null, WAIT);
    await page.click('button[aria-label^="All communities"]');
    const switcher = page.getByRole('dialog', { name: 'Community switcher' });
    // the current community in voice carries the voice dot, the check and the pin
    await switcher.locator('.row', { has: page.getByRole('img', { name: 'In voice' }) }).waitFor(WAIT);
    const rows = await switcher.locator('.row').evaluateAll((all) =>
      all.map((row) => {
        const line = (el) => {
          const r = document.createRange();
          r.selectNodeContents(el);
          return { text: el.textContent, lines: r.getClientRects().length, cut: el.scrollWidth > el.clientWidth + 1 };
        };
        return [line(row.querySelector('.name')), line(row.querySelector('.meta'))];
      }),
    );
    assert.equal(rows.length, 3);
    for (const row of rows) for (const l of row) assert.deepEqual({ lines: l.lines, cut: l.cut }, { lines: 1, cut: false }, l.text);
    await page.screenshot({ path: join(shots, 'flow-switcher-smallest.png') });
    await page.keyboard.press('Escape');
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
      // The user has given the e-mail consent: the card that asks for it comes up 4 s
      // after sign-in and, on a slow machine, would cover a view halfway through.
      const { page, errors } = await signedIn({
        'oru.appearance': JSON.stringify({ theme, serverNav: 'serit', v: 2 }),
        'oru.mock.emailConsent': JSON.stringify({ version: '2026-11-09', at: Date.now() }),
      });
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
  it('a text channel shows without the code of the home pages, conversations and calls; each view loads when first shown', async () => {
    const { page, errors } = await openPage({ 'oru.locale': 'en', ...SESSION, ...STRIP });
    const asked = [];
    page.on('request', (r) => asked.push(r.url().replace(/^.*\//, '')));
    const fetched = (stem) => asked.some((f) => f.startsWith(`${stem}-`) && f.endsWith('.js'));
    await page.goto(base);
    await page.waitForFunction(() => document.querySelector('.tab.active .title')?.textContent === '#genel', null, WAIT);
    await page.waitForSelector('section.message-pane .message-row', WAIT);
    for (const stem of ['FriendsPage', 'InboxPage', 'ServersPage', 'DmView', 'VoiceRoom', 'VoiceConnectionPanel', 'PollDialog', 'CodeShareDialog'])
      assert.equal(fetched(stem), false, `${stem} is fetched with a text channel: ${asked.filter((f) => f.startsWith(stem))}`);
    // the friends page, then a voice room joined with its call panel
    await page.evaluate(() => window.__oruMock.deepLink({ kind: 'friendRequests' }));
    await page.waitForSelector('.page[aria-label="Friends"] .rows', WAIT);
    assert.ok(fetched('FriendsPage'));
    await page.click('nav.row [aria-label^="Gece Kulübü"]');
    await page.locator('.side .voice .row', { has: page.locator('.name', { hasText: /^Lobi$/ }) }).click();
    await page.locator('.room .head h2', { hasText: 'Lobi' }).waitFor(WAIT);
    await page.waitForFunction(() => document.querySelector('[data-voice-status]')?.textContent === 'Voice connected', null, WAIT);
    assert.ok(fetched('VoiceRoom') && fetched('VoiceConnectionPanel'));
    await noProblems(page, errors);
    await page.close();
  });
});

describe("the sign-in form's first frame", () => {
  // Notes, from the page's very start, whether the frame was drawn at all.
  const recordFrame = () => {
    window.__frameDrawn = false;
    new MutationObserver((records) => {
      if (records.some((r) => r.target === document.documentElement)) window.__frameDrawn = true;
    }).observe(document, { attributes: true, subtree: true, attributeFilter: ['data-first-frame'] });
  };
  // Holds the application's root back until `release` is called.
  async function holdApp(page) {
    let release;
    const held = new Promise((r) => (release = r));
    await page.route(/\/assets\/App-[^/]*\.js$/, async (route) => {
      await held;
      await route.continue();
    });
    return () => release();
  }
  const TR = { 'oru.locale': 'tr' };

  it('is drawn before the application, in the places of its form, which takes over what was typed, the focus and the caret', async () => {
    const { page, errors } = await openPage(TR);
    const release = await holdApp(page);
    await page.goto(base);
    await page.waitForSelector('#first-frame #ff-handle', { ...WAIT, state: 'visible' });
    assert.equal(await page.getAttribute('html', 'data-first-frame'), 'preview');
    assert.equal(await page.evaluate(() => document.activeElement?.id), 'ff-handle');
    // filled in with the demonstration account, as the application's form is
    assert.deepEqual([await page.inputValue('#ff-handle'), await page.inputValue('#ff-password')], ['ada', 'gece-kulubu']);
    await page.fill('#ff-handle', 'zeynep');
    await page.fill('#ff-password', 'uzun-bir-sifre');
    await page.evaluate(() => document.getElementById('ff-password').setSelectionRange(2, 5));
    const places = (pairs) =>
      page.evaluate(
        (pairs) =>
          pairs.map((sel) => {
            const r = document.querySelector(sel).getBoundingClientRect();
            return [Math.round(r.left), Math.round(r.top), Math.round(r.width), Math.round(r.height)];
          }),
        pairs,
      );
    const frame = await places(['#first-frame .ff-mark', '#first-frame h1', '#first-frame .ff-sub', '#ff-handle', '#ff-password', '#first-frame button[type="submit"]', '#first-frame .ff-switch', '#first-frame .ff-mock', '#ff-language']);
    const frameTexts = await page.locator('#first-frame main').innerText();
    release();
    await page.waitForSelector('main.signin #handle', WAIT);
    await page.waitForFunction(() => !document.getElementById('first-frame') && !document.documentElement.hasAttribute('data-first-frame'), null, WAIT);
    const form = await places(['main.signin .mark', 'main.signin h1', 'main.signin .sub', '#handle', '#password', 'main.signin button[type="submit"]', 'main.signin .switch', 'main.signin .mock', '#language']);
    assert.deepEqual(frame, form, 'every part of the form stays where the frame drew it');
    assert.equal(await page.locator('main.signin').innerText(), frameTexts, 'the same texts');
    assert.deepEqual([await page.inputValue('#handle'), await page.inputValue('#password')], ['zeynep', 'uzun-bir-sifre']);
    assert.deepEqual(await page.evaluate(() => [document.activeElement?.id, document.activeElement.selectionStart, document.activeElement.selectionEnd]), ['password', 2, 5]);
    await noProblems(page, errors);
    await page.close();
  });

  it('Enter pressed in it signs in once the application is there; the next start draws no frame, and one after a sign-out does', async () => {
    const { page, errors } = await openPage(TR);
    await page.addInitScript(recordFrame);
    const release = await holdApp(page);
    await page.goto(base);
    await page.waitForSelector('#ff-handle', { ...WAIT, state: 'visible' });
    await page.fill('#ff-handle', 'zeynep');
    await page.press('#ff-password', 'Enter');
    assert.equal(new URL(page.url()).search, '', 'the frame sent nothing itself');
    release();
    await page.waitForSelector('aside.side .list', WAIT);
    assert.equal(await page.evaluate(() => localStorage.getItem('oru.signedIn')), 'in');
    await page.reload();
    await page.waitForSelector('aside.side .list', WAIT);
    assert.equal(await page.evaluate(() => window.__frameDrawn), false, 'a relaunch with a stored session never draws the form');
    await page.click('button[data-action="logout"]');
    await page.locator('.dialog button.primary, .dialog button.danger').click();
    await page.waitForSelector('main.signin', WAIT);
    assert.equal(await page.evaluate(() => localStorage.getItem('oru.signedIn')), 'out');
    await page.reload();
    await page.waitForSelector('main.signin #handle', WAIT);
    assert.equal(await page.evaluate(() => window.__frameDrawn), true);
    await noProblems(page, errors);
    await page.close();
  });

  it('a restore that fails keeps the next start a signed-in one: it draws no frame', async () => {
    const { page, errors } = await openPage({ ...TR, ...SESSION, 'oru.signedIn': 'in' });
    let failing = true;
    await page.route(/\/assets\/mock-[^/]*\.js$/, async (route) => {
      const res = await route.fetch();
      let body = await res.text();
      if (failing) body = body.replace('session_restore(){', 'session_restore(){throw Object.assign(new Error("offline"),{code:40000});');
      await route.fulfill({ response: res, body });
    });
    await page.addInitScript(recordFrame);
    await page.goto(base);
    await page.waitForSelector('main.signin', WAIT);
    assert.equal(await page.evaluate(() => localStorage.getItem('oru.signedIn')), 'in');
    failing = false;
    await page.reload();
    await page.waitForSelector('aside.side .list', WAIT);
    assert.equal(await page.evaluate(() => window.__frameDrawn), false, 'the form was drawn for a stored session');
    await noProblems(page, errors);
    await page.close();
  });

  for (const [what, stored, drawn] of [
    ['a first start in the default language', TR, true],
    ['a start in another language', { 'oru.locale': 'en' }, false],
    ['a start with a session noted', { ...TR, 'oru.signedIn': 'in' }, false],
    ['a start with no mark after a signed-in run', { ...TR, 'oru.lastChannels': '{}' }, false],
    ['a start noted signed out after a signed-in run', { ...TR, 'oru.lastChannels': '{}', 'oru.signedIn': 'out' }, true],
    ['a start with no mark after a signed-in run that left neither channel key', { ...TR, 'oru.appearance': '{}', 'oru.tabs': '[]' }, false],
  ]) {
    it(`${what}: the frame is ${drawn ? '' : 'not '}drawn`, async () => {
      const { page, errors } = await openPage(stored);
      await page.addInitScript(recordFrame);
      await page.goto(base);
      await page.waitForSelector('main.signin #handle', WAIT);
      assert.equal(await page.evaluate(() => window.__frameDrawn), drawn);
      assert.equal(await page.locator('#first-frame').count(), 0);
      await noProblems(page, errors);
      await page.close();
    });
  }

  // Each control the frame shows, pressed before the application is there,
  // and what the application's form is to show for it.
  for (const [what, press, check] of [
    [
      'the password shown',
      async (page) => {
        await page.click('#first-frame .ff-pw button');
        assert.equal(await page.getAttribute('#ff-password', 'type'), 'text', 'the frame shows it at once');
        assert.deepEqual([await page.isVisible('#first-frame .ff-on'), await page.isVisible('#first-frame .ff-off')], [false, true], 'with the crossed-out eye');
      },
      async (page) => {
        assert.equal(await page.getAttribute('#password', 'type'), 'text');
        assert.equal(await page.getAttribute('.pw button', 'aria-label'), 'Şifreyi gizle');
      },
    ],
    [
      'the password shown and hidden again',
      async (page) => {
        await page.click('#first-frame .ff-pw button');
        await page.click('#first-frame .ff-pw button');
        assert.equal(await page.getAttribute('#ff-password', 'type'), 'password');
      },
      async (page) => assert.equal(await page.getAttribute('#password', 'type'), 'password'),
    ],
    [
      'the switch to a new account',
      (page) => page.click('#first-frame .ff-switch'),
      async (page) => {
        await page.waitForSelector('main.signin #email', WAIT);
        assert.equal(await page.locator('main.signin #password2').count(), 1);
      },
    ],
    [
      'the switch pressed twice',
      async (page) => {
        await page.click('#first-frame .ff-switch');
        await page.click('#first-frame .ff-switch');
      },
      async (page) => assert.equal(await page.locator('main.signin #email').count(), 0),
    ],
    [
      'the forgotten password',
      (page) => page.click('#first-frame .ff-forgot button'),
      async (page) => {
        await page.waitForSelector('main.signin #reset-login', WAIT);
        assert.equal(await page.inputValue('#reset-login'), 'ada', 'the reset starts from the name in the field');
      },
    ],
    [
      'another language',
      (page) => page.selectOption('#ff-language', 'en'),
      async (page) => {
        await page.waitForFunction(() => document.documentElement.lang === 'en', null, WAIT);
        assert.equal(await page.inputValue('#language'), 'en');
        assert.equal(await page.evaluate(() => localStorage.getItem('oru.locale')), 'en');
      },
    ],
  ]) {
    it(`${what} in it before the application comes: the application's form shows the same`, async () => {
      const { page, errors } = await openPage(TR);
      const release = await holdApp(page);
      await page.goto(base);
      await page.waitForSelector('#first-frame #ff-handle', { ...WAIT, state: 'visible' });
      await press(page);
      release();
      await page.waitForSelector('main.signin', WAIT);
      await page.waitForFunction(() => !document.getElementById('first-frame'), null, WAIT);
      await check(page);
      await noProblems(page, errors);
      await page.close();
    });
  }

  it("the application's code failing to load takes the frame away at once", async () => {
    const { page } = await openPage(TR);
    await page.route(/\/assets\/App-[^/]*\.js$/, (route) => route.abort());
    await page.goto(base);
    await page.waitForFunction(() => !document.getElementById('first-frame') && !document.documentElement.hasAttribute('data-first-frame'), null, WAIT);
    assert.equal(await page.locator('main.signin').count(), 0);
    await page.close();
  });

  it("the application's code never coming takes the frame away after ten seconds", async () => {
    const { page } = await openPage(TR);
    await page.clock.install();
    await page.route(/\/assets\/main-[^/]*\.js$/, () => {});
    await page.goto(base, { waitUntil: 'commit' });
    await page.waitForSelector('#first-frame #ff-handle', { ...WAIT, state: 'visible' });
    await page.clock.runFor(9_000);
    assert.equal(await page.getAttribute('html', 'data-first-frame'), 'preview', 'still there while the code may yet come');
    await page.clock.runFor(1_500);
    assert.equal(await page.locator('#first-frame').count(), 0);
    assert.equal(await page.getAttribute('html', 'data-first-frame'), null);
    await page.close();
  });

  it('a session found after all takes the frame away', async () => {
    const { page, errors } = await openPage({ ...TR, ...SESSION, 'oru.signedIn': 'out' });
    await page.addInitScript(recordFrame);
    await page.goto(base);
    await page.waitForSelector('aside.side .list', WAIT);
    assert.equal(await page.evaluate(() => window.__frameDrawn), true);
    assert.equal(await page.locator('#first-frame').count(), 0);
    assert.equal(await page.evaluate(() => localStorage.getItem('oru.signedIn')), 'in');
    await noProblems(page, errors);
    await page.close();
  });
});
