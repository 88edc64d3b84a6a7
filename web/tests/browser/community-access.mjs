// Who comes into a community and what watches over it, in headless Chromium on
// the sample adapter, signed in as its owner: the community tag and the card a
// worn tag opens, joining and join requests, the directory, the audit log, the
// operator page, reports, integrations and the guild notification menu.
//
//   node tests/browser/community-access.mjs --dist <built pages> [--shots <dir>]
import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { shots, WAIT } from './options.mjs';
import { browserSuite, openSignedIn } from './suite.mjs';
import { benign, card, settled, toastText, stripItem, openMenu, openCommunitySettings, noSideways } from './main-window.mjs';

const suite = browserSuite();

// The main window, signed in as the owner of "Gece Kulübü", in English.
const signedIn = (theme = 'gece', extra = {}) => openSignedIn(suite, { theme, extra, ready: '.members .member', wait: WAIT });

describe('community access and oversight', () => {
  it('tag: a plan without styling keeps only the parts in use editable, a reserved text is refused, and a plain pill saves', async () => {
    for (const theme of ['gece', 'gunduz']) {
      const { page, errors } = await signedIn(theme);
      await page.evaluate(() => window.__oruMock.communityLimits({ tag_styling: false }));
      await openCommunitySettings(page, 'Gece Kulübü', 'tag');
      const text = page.getByRole('textbox', { name: 'Tag text' });
      assert.equal(await text.inputValue(), 'GECE');
      const save = page.getByRole('button', { name: 'Save tag' });
      // the stored shield and serif stay editable (back to the pill); other shapes and fonts are off
      assert.equal(await page.locator('[data-shape="shield"]').isEnabled(), true);
      assert.equal(await page.locator('[data-shape="pill"]').isEnabled(), true);
      assert.equal(await page.locator('[data-shape="hexagon"]').isDisabled(), true);
      assert.equal(await page.locator('[data-font="mono"]').isDisabled(), true);
      // a styled look cannot be saved on this plan, whatever the text
      await text.fill('GK');
      assert.equal(await save.isDisabled(), true);
      await text.fill('M0D');
      await page.getByRole('alert').filter({ hasText: 'This tag is reserved; pick another one.' }).waitFor(WAIT);
      await text.fill('GK');
      // back to the free look: pill, sans, one colour, no emoji
      await page.locator('[data-shape="pill"]').click();
      await page.locator('[data-font="sans"]').click();
      await page.getByRole('radio', { name: 'Solid' }).click();
      await page.getByRole('button', { name: 'Remove emoji' }).click();
      // once left, a styled part is locked again
      assert.equal(await page.locator('[data-shape="shield"]').isDisabled(), true);
      await settled(page);
      await page.screenshot({ path: join(shots, `community-tag-${theme}.png`) });
      await save.click();
      await toastText(page, 'The tag was saved.');
      await page.waitForFunction(() => document.querySelector('.tagpage .actions .btn.primary')?.disabled === true, null, WAIT);
      await page.locator('.stage.dark .tag-chip', { hasText: 'GK' }).waitFor(WAIT);
      assert.deepEqual(errors.filter(benign), []);
      await page.close();
    }
  });

  it('tag: a look the service refuses locks the styled parts for the rest of the visit', async () => {
    const { page, errors } = await signedIn();
    await openCommunitySettings(page, 'Gece Kulübü', 'tag');
    await page.locator('[data-shape="hexagon"]').click();
    // the plan changed meanwhile; only the service knows
    await page.evaluate(() => window.__oruMock.communityLimits({ tag_styling: false }, false));
    await page.getByRole('button', { name: 'Save tag' }).click();
    await toastText(page, 'This community’s plan does not allow this look; only a one-colour pill can be saved.');
    assert.equal(await page.locator('[data-shape="rounded"]').isDisabled(), true);
    assert.equal(await page.locator('[data-shape="hexagon"]').isEnabled(), true);
    assert.equal(await page.getByRole('button', { name: 'Save tag' }).isDisabled(), true);
    assert.deepEqual(errors.filter(benign), []);
    await page.close();
  });

  it('a worn tag in a member row opens its community card by pointer and by keyboard; the row still opens the member', async () => {
    const { page, errors } = await signedIn();
    const row = page.locator('aside.members .member', { hasText: 'İlke Soran' });
    const chip = row.getByRole('button', { name: 'Community tag GECE, Gece Kulübü' });
    const cardOf = page.locator('[data-tag-card]');
    await chip.click();
    await cardOf.getByText('You are a member of this community.').waitFor(WAIT);
    assert.equal(await card(page).count(), 0, 'the member card stays closed');
    await page.keyboard.press('Escape');
    await cardOf.waitFor({ ...WAIT, state: 'detached' });
    // Tab goes from the row's button to its chip, and Enter opens the card
    await row.locator('button.open').focus();
    await page.keyboard.press('Tab');
    assert.equal(await chip.evaluate((el) => el === document.activeElement), true);
    await page.keyboard.press('Enter');
    await cardOf.waitFor(WAIT);
    await page.keyboard.press('Escape');
    await cardOf.waitFor({ ...WAIT, state: 'detached' });
    // anywhere else on the row (here its far end, after the chip) opens the member's card
    const box = await row.boundingBox();
    await row.click({ position: { x: box.width - 6, y: box.height / 2 } });
    await card(page).waitFor(WAIT);
    assert.equal(await cardOf.count(), 0);
    assert.deepEqual(errors.filter(benign), []);
    await page.close();
  });

  it('a worn tag beside a name opens its community card, which opens the community', async () => {
    const { page, errors } = await signedIn();
    await stripItem(page, 'Topluluk Meydanı').click();
    await stripItem(page, 'Gece Kulübü').click();
    await page.locator('[data-channel]', { hasText: 'genel' }).first().click();
    await page.locator('.composer textarea').fill('etiketime bakın');
    await page.keyboard.press('Enter');
    const row = page.locator('.message-row', { hasText: 'etiketime bakın' });
    await row.waitFor(WAIT);
    await row.getByRole('button', { name: /GECE/ }).click();
    const cardOf = page.locator('[data-tag-card]');
    await cardOf.getByText('You are a member of this community.').waitFor(WAIT);
    assert.match(await cardOf.textContent(), /Gece Kulübü/);
    await settled(page);
    await page.screenshot({ path: join(shots, 'tag-card.png') });
    await cardOf.getByRole('button', { name: 'Open' }).click();
    await cardOf.waitFor({ ...WAIT, state: 'detached' });
    assert.deepEqual(errors.filter(benign), []);
    await page.close();
  });

  it('joining: checks the listing, asks before closing waiting requests, and saves', async () => {
    const { page, errors } = await signedIn();
    await openCommunitySettings(page, 'Gece Kulübü');
    const section = page.locator('[data-section="community-access"]');
    await section.waitFor(WAIT);
    const description = section.getByRole('textbox', { name: /Description/ });
    // too long shows while typing, before any save
    await description.fill('ç'.repeat(301));
    await section.getByRole('alert').filter({ hasText: 'At most 300 characters' }).waitFor(WAIT);
    assert.equal((await section.locator('.count').textContent()).trim(), '301/300');
    // a listed mode needs a description and a category
    await description.fill('   ');
    await section.getByRole('radio', { name: /Public/ }).check();
    await section.getByRole('combobox', { name: /Category/ }).selectOption('');
    await section.getByRole('button', { name: 'Save' }).click();
    await section.getByRole('alert').filter({ hasText: 'A public server needs a description' }).waitFor(WAIT);
    await section.getByRole('alert').filter({ hasText: 'Pick a category' }).waitFor(WAIT);
    // the preview is the Discover card of what is typed
    await description.fill('Gece sohbetleri ve oyun.');
    await section.getByRole('combobox', { name: /Category/ }).selectOption('gaming');
    await section.locator('.dcard', { hasText: 'Gece sohbetleri ve oyun.' }).waitFor(WAIT);
    assert.equal(await section.locator('.dcard .btn').textContent(), 'Join');
    await settled(page);
    await page.screenshot({ path: join(shots, 'community-joining.png') });
    // closing the three waiting requests asks; a refusal sends nothing
    await section.getByRole('radio', { name: /Closed/ }).check();
    await section.getByRole('button', { name: 'Save' }).click();
    const ask = page.getByRole('dialog', { name: 'Close the waiting requests?' });
    await ask.getByText('The 3 waiting requests are closed without an answer.').waitFor(WAIT);
    await ask.getByRole('button', { name: 'Cancel' }).click();
    await ask.waitFor({ ...WAIT, state: 'detached' });
    // the guild still takes requests: the form still differs from it
    assert.equal(await section.getByRole('button', { name: 'Save' }).isEnabled(), true);
    await section.getByRole('button', { name: 'Save' }).click();
    await page.getByRole('dialog', { name: 'Close the waiting requests?' }).getByRole('button', { name: 'Save and close' }).click();
    await page.locator('.adm-saved', { hasText: 'Saved' }).first().waitFor(WAIT);
    // saved: nothing differs any more, so Save and Cancel go away
    await section.getByRole('button', { name: 'Save' }).waitFor({ ...WAIT, state: 'detached' });
    assert.equal(await section.getByRole('radio', { name: /Closed/ }).isChecked(), true);
    assert.deepEqual(errors.filter(benign), []);
    await page.close();
  });

  it('join requests: the page lists who waits with their note; accept lets one in, decline asks for a reason', async () => {
    const { page, errors } = await signedIn();
    await openCommunitySettings(page, 'Gece Kulübü', 'joinRequests');
    const cards = page.locator('[data-request]');
    await cards.first().waitFor(WAIT);
    assert.equal(await cards.count(), 3);
    await page.getByText('Arkadaşım davet etti, katılmak isterim').waitFor(WAIT);
    await settled(page);
    await page.screenshot({ path: join(shots, 'community-join-requests.png') });
    const first = cards.first();
    const name = await first.getAttribute('data-request');
    await first.getByRole('button', { name: 'Accept' }).click();
    await page.locator(`[data-request="${name}"]`).waitFor({ ...WAIT, state: 'detached' });
    const second = cards.first();
    const other = await second.getAttribute('data-request');
    await second.getByRole('button', { name: 'Decline' }).click();
    const ask = page.getByRole('dialog', { name: /^Decline / });
    await ask.getByRole('textbox').fill('spam hesabı');
    await ask.getByRole('button', { name: 'Decline' }).click();
    await toastText(page, 'The request was declined.');
    await page.locator(`[data-request="${other}"]`).waitFor({ ...WAIT, state: 'detached' });
    assert.equal(await cards.count(), 1);
    // the page's badge follows the count
    await page.waitForFunction(() => document.querySelector('.frame .side .page[data-page="joinRequests"]')?.textContent.includes('1'), null, WAIT);
    assert.deepEqual(errors.filter(benign), []);
    await page.close();
  });

  it('discover: filters and searches the directory, joins a public community, asks to join another with a note and takes it back', async () => {
    const { page, errors } = await signedIn();
    await page.locator('nav.row button[aria-label^="Home"]').click();
    await page.getByRole('button', { name: 'Discover' }).first().click();
    const grid = page.locator('.discover .grid');
    await grid.waitFor(WAIT);
    // the language drop-down reads in the search field's size, not the page's larger base size
    const size = (q) => page.locator(q).evaluate((e) => getComputedStyle(e).fontSize);
    assert.equal(await size('.discover select'), await size('.discover .searchbox input'));
    // a category chip narrows the list
    await page.getByRole('radio', { name: 'Music' }).click();
    await page.waitForFunction(() => [...document.querySelectorAll('.discover .dcard .chip')].length > 0 && [...document.querySelectorAll('.discover .dcard .chip')].every((c) => c.textContent === 'Music'), null, WAIT);
    await page.getByRole('radio', { name: 'All' }).first().click();
    // a search that finds nothing: the words and the way back, centred one under the other
    // like the other home pages' empty lists, not strewn across the page's width
    await page.getByRole('searchbox', { name: 'Search the directory' }).fill('no such community at all');
    const empty = page.locator('.discover .empty');
    await empty.waitFor(WAIT);
    const placed = await empty.evaluate((e) => {
      if (!e.querySelector('p')) return { words: 'not a line of their own' };
      const words = e.querySelector('p').getBoundingClientRect();
      const way = e.querySelector('button').getBoundingClientRect();
      const mid = (r) => Math.round(r.left + r.width / 2);
      return { below: way.top >= words.bottom, sameAxis: Math.abs(mid(words) - mid(way)) <= 1, pageMiddle: Math.abs(mid(way) - mid(e.getBoundingClientRect())) <= 1 };
    });
    assert.deepEqual(placed, { below: true, sameAxis: true, pageMiddle: true });
    await empty.getByRole('button', { name: 'All' }).click();
    await grid.waitFor(WAIT);
    // the search applies after typing stops
    await page.getByRole('searchbox', { name: 'Search the directory' }).pressSequentially('retro oyun');
    await page.waitForFunction(() => { const names = [...document.querySelectorAll('.discover .dcard .name')].map((e) => e.textContent); return names.length === 1 && names[0] === 'Retro Oyun Arşivi'; }, null, WAIT);
    await settled(page);
    await page.screenshot({ path: join(shots, 'discover.png') });
    await page.locator('.dcard[data-guild]', { hasText: 'Retro Oyun Arşivi' }).getByRole('button', { name: 'Join' }).click();
    await toastText(page, 'You joined Retro Oyun Arşivi.');
    await page.locator('nav.row button[aria-label^="Retro Oyun Arşivi"]').waitFor(WAIT);
    // a community joined by request: the preview takes a note
    await page.locator('nav.row button[aria-label^="Home"]').click();
    await page.getByRole('button', { name: 'Discover' }).first().click();
    // declined lately: a note tells when to ask again, and there is no button
    await page.getByRole('searchbox', { name: 'Search the directory' }).fill('Matematik');
    const declined = page.locator('.dcard[data-guild]', { hasText: 'Matematik Kahvesi' });
    await declined.getByText(/You can ask again on/).waitFor(WAIT);
    assert.equal(await declined.locator('.action button').count(), 0);
    await page.getByRole('searchbox', { name: 'Search the directory' }).fill('Dijital');
    const cardOf = page.locator('.dcard[data-guild]', { hasText: 'Dijital Fotoğraf' });
    await cardOf.getByRole('button', { name: 'Request to join' }).click();
    const preview = page.getByRole('dialog', { name: 'Dijital Fotoğraf' });
    await preview.waitFor(WAIT);
    await preview.getByRole('textbox').fill('x'.repeat(301));
    assert.equal(await preview.getByRole('button', { name: 'Request to join' }).isDisabled(), true);
    await preview.getByRole('textbox').fill('Olimpiyata hazırlanıyorum');
    await settled(page);
    await page.screenshot({ path: join(shots, 'discover-preview.png') });
    await preview.getByRole('button', { name: 'Request to join' }).click();
    await toastText(page, 'Your request was sent');
    await preview.getByRole('button', { name: 'Withdraw request' }).click();
    await toastText(page, 'Your request was withdrawn.');
    await preview.getByRole('button', { name: 'Request to join' }).waitFor(WAIT);
    await page.keyboard.press('Escape');
    await preview.waitFor({ ...WAIT, state: 'detached' });
    assert.deepEqual(errors.filter(benign), []);
    await page.close();
  });

  it('discover: a declined request\'s note ends at its time, and the card offers the request again', async () => {
    const { page, errors } = await openSignedIn(suite, { theme: 'gece', extra: {}, ready: '.members .member', wait: WAIT, clock: true });
    // someone in no community yet: no news of a guild draws the page again meanwhile
    await page.evaluate(() => window.__oruMock.leaveAllGuilds());
    await page.locator('nav.row button[aria-label^="Home"]').click();
    await page.getByRole('button', { name: 'Discover' }).first().click();
    await page.getByRole('searchbox', { name: 'Search the directory' }).fill('Matematik');
    await page.waitForFunction(() => { const names = [...document.querySelectorAll('.discover .dcard .name')].map((e) => e.textContent); return names.length > 0 && names.every((n) => n.includes('Matematik')) && !document.querySelector('.discover .grid.dim'); }, null, WAIT);
    const declined = page.locator('.dcard[data-guild]', { hasText: 'Matematik Kahvesi' });
    await declined.getByText(/You can ask again on/).waitFor(WAIT);
    // the machine sleeps past the end (two days at most)
    await page.clock.fastForward('49:00:00');
    await declined.getByRole('button', { name: 'Request to join' }).waitFor(WAIT);
    assert.equal(await declined.getByText(/You can ask again on/).count(), 0);
    assert.deepEqual(errors.filter(benign), []);
    await page.close();
  });

  it('discover: a failed page shows its error and Retry in place of the other choice\'s cards; a window too tall to scroll still pages to the end', async () => {
    const { page, errors } = await openSignedIn(suite, { theme: 'gece', extra: {}, ready: '.members .member', wait: WAIT, height: 2400 });
    await page.setViewportSize({ width: 2400, height: 2400 });
    await page.locator('nav.row button[aria-label^="Home"]').click();
    await page.getByRole('button', { name: 'Discover' }).first().click();
    const shown = () => page.evaluate(() => ({ cards: document.querySelectorAll('.discover .dcard').length, end: !!document.querySelector('.discover .end') }));
    // the end of the list stays in view after each page: more come until the last
    await page.locator('.discover .end').waitFor(WAIT);
    const all = (await shown()).cards;
    assert.ok(all > 48, `only ${all} cards before the end line`);
    // a refused page under a new choice: its words and Retry, none of the old cards
    for (const [code, words] of [[42900, 'You are searching too fast'], [0, null]]) {
      await page.evaluate((c) => window.__oruMock.failNextDirectory(c || undefined), code);
      await page.getByRole('radio', { name: 'Music' }).click();
      const error = page.locator('.discover .adm-state.error');
      await error.waitFor(WAIT);
      if (words) assert.match(await error.textContent(), new RegExp(words));
      else assert.doesNotMatch(await error.textContent(), /searching too fast/);
      assert.equal((await shown()).cards, 0);
      // Retry asks again under the same choice
      await error.getByRole('button', { name: 'Retry' }).click();
      await page.waitForFunction(() => { const c = [...document.querySelectorAll('.discover .dcard .chip')]; return c.length > 0 && c.every((e) => e.textContent === 'Music'); }, null, WAIT);
      assert.equal(await error.count(), 0);
      await page.getByRole('radio', { name: 'All' }).first().click();
      await page.waitForFunction((n) => document.querySelectorAll('.discover .dcard').length === n && !!document.querySelector('.discover .end') && !document.querySelector('.discover .grid.dim'), all, WAIT);
    }
    // a failed next page stops the paging at a Retry, and Retry carries on to the end
    await page.evaluate(() => window.__oruMock.failNextDirectory(undefined, 1));
    await page.getByRole('radio', { name: 'Most members' }).click();
    await page.locator('.discover .sentinel button', { hasText: 'Retry' }).waitFor(WAIT);
    const stopped = (await shown()).cards;
    await page.waitForTimeout(500);
    assert.deepEqual(await shown(), { cards: stopped, end: false });
    await page.locator('.discover .sentinel button', { hasText: 'Retry' }).click();
    await page.locator('.discover .end').waitFor(WAIT);
    assert.equal((await shown()).cards, all);
    // a service whose next pages hold nothing is not asked again and again
    await page.evaluate(() => window.__oruMock.emptyDirectoryPages(1000));
    const asked = await page.evaluate(() => window.__oruMock.directoryAsked());
    await page.getByRole('radio', { name: 'Newest' }).click();
    await page.waitForFunction((n) => window.__oruMock.directoryAsked() >= n + 2, asked, WAIT);
    await page.waitForTimeout(1000);
    assert.equal(await page.evaluate(() => window.__oruMock.directoryAsked()) - asked, 2, 'the first page and one empty one');
    assert.deepEqual(errors.filter(benign), []);
    await page.close();
  });

  it('audit log: an entry opens to its changes; the person filter shows only what one person did', async () => {
    const { page, errors } = await signedIn();
    await openCommunitySettings(page, 'Gece Kulübü');
    // a role whose permission is switched leaves an entry
    await page.locator('.frame .side .page[data-page="roles"]').click();
    await page.locator('.role[data-role="botlar"]').click();
    const had = await page.locator('[data-perm="stream"] input').isChecked();
    await page.locator('[data-perm="stream"] input').click();
    await page.locator('.adm-saved', { hasText: 'Saved' }).first().waitFor(WAIT);
    await page.locator('.frame .side .page[data-page="auditLog"]').click();
    const entry = page.locator('.entry[data-action="role.update"]').first();
    await entry.waitFor(WAIT);
    await entry.locator('.line').click();
    const details = entry.locator('.details');
    // the switch turned it off or on: the details tell which
    await details.getByText(had ? '− Stream' : '+ Stream').waitFor(WAIT);
    assert.match(await details.textContent(), /^\s*Permissions/);
    await settled(page);
    await page.screenshot({ path: join(shots, 'community-audit-details.png') });
    // who did it is a member: their name opens their card, and the line stays open
    await entry.getByRole('button', { name: 'Ada', exact: true }).click();
    await card(page).waitFor(WAIT);
    await page.keyboard.press('Escape');
    await card(page).waitFor({ ...WAIT, state: 'detached' });
    assert.equal(await details.count(), 1);
    // only Ada's doings
    const all = await page.locator('.entry').count();
    const person = page.getByRole('combobox', { name: 'Person' });
    // the picker searches: a name that matches nobody says so
    await person.fill('zzz');
    await page.getByText('Nobody matches.').waitFor(WAIT);
    await person.fill('ad');
    await page.getByRole('option', { name: 'Ada' }).click();
    const me = await person.getAttribute('data-value');
    await page.getByText('Only what Ada did.').waitFor(WAIT);
    await page.waitForFunction((id) => { const list = [...document.querySelectorAll('.entry')]; return list.length > 0 && list.every((e) => e.dataset.actor === id); }, me, WAIT);
    await page.getByRole('button', { name: 'Clear the person filter' }).click();
    await page.waitForFunction((n) => document.querySelectorAll('.entry').length === n, all, WAIT);
    assert.deepEqual(errors.filter(benign), []);
    await page.close();
  });

  it('audit log: a channel made private shows the overwrite it got and for whom', async () => {
    const { page, errors } = await signedIn();
    await stripItem(page, 'Gece Kulübü').click();
    await page.locator('[data-channel]', { hasText: 'oyun' }).first().click({ button: 'right' });
    await page.getByRole('menuitem', { name: 'Edit channel' }).click();
    const dialog = page.getByRole('dialog', { name: 'Edit channel' });
    await dialog.getByRole('switch', { name: /Private channel/ }).check();
    await page.locator('button[form="channel-form"]').click();
    await dialog.waitFor({ ...WAIT, state: 'detached' });
    await openCommunitySettings(page, 'Gece Kulübü', 'auditLog');
    const entry = page.locator('.entry[data-action="channel.update"]').first();
    await entry.waitFor(WAIT);
    await entry.locator('.line').click();
    const denied = entry.locator('.details dt', { hasText: 'Denied' });
    await denied.waitFor(WAIT);
    assert.equal((await denied.textContent()).trim(), 'Denied · @everyone');
    assert.match(await entry.locator('.details').textContent(), /\+ View channels/);
    assert.deepEqual(errors.filter(benign), []);
    await page.close();
  });

  it('the operator page: figures, users that unfold to their sessions, and communities; others never see it', async () => {
    const other = await signedIn();
    await other.page.keyboard.press('Control+,');
    await other.page.locator('.frame .side').waitFor(WAIT);
    assert.equal(await other.page.locator('.frame .side .page[data-page="admin"]').count(), 0);
    await other.page.close();
    for (const theme of ['gece', 'gunduz']) {
      const { page, errors } = await signedIn(theme, { 'oru.mock.session': JSON.stringify({ username: 'yonetici', serverUrl: 'https://api.vell.example' }) });
      await page.keyboard.press('Control+,');
      await page.locator('.frame .side .page[data-page="admin"]').click();
      await page.locator('[data-section="admin-system"] dd').first().waitFor(WAIT);
      const row = page.locator('tr[data-user]').first();
      await row.waitFor(WAIT);
      await row.getByRole('button').click();
      await page.locator('tr.unfolded').getByText(/^\d+ sessions?$|^No sessions\.$/).waitFor(WAIT);
      // a session of the program names its platform and version
      await page.locator('td .app', { hasText: /Windows · 0\.9\.15/ }).first().waitFor(WAIT);
      await page.locator('tr[data-guild-row="Gece Kulübü"]').waitFor(WAIT);
      await settled(page);
      assert.ok(await noSideways(page));
      await page.screenshot({ path: join(shots, `admin-${theme}.png`) });
      assert.deepEqual(errors.filter(benign), []);
      await page.close();
    }
  });

  it('reports: the open ones are resolved or marked invalid and leave the tab with its count; a closed one reopens', async () => {
    const { page, errors } = await signedIn();
    await openCommunitySettings(page, 'Gece Kulübü', 'reports');
    const open = page.locator('[data-report][data-status="open"]');
    await open.first().waitFor(WAIT);
    assert.equal(await open.count(), 2);
    assert.equal((await page.getByRole('tab', { name: /Open/ }).textContent()).trim(), 'Open2');
    await page.getByText('Sürekli aynı bağlantıyı paylaşıyor').waitFor(WAIT);
    await settled(page);
    await page.screenshot({ path: join(shots, 'community-reports.png') });
    await open.first().getByRole('button', { name: 'Resolved' }).click();
    await page.waitForFunction(() => document.querySelectorAll('[data-report][data-status="open"]').length === 1, null, WAIT);
    await open.first().getByRole('button', { name: 'Invalid' }).click();
    await page.locator('.adm-state', { hasText: 'No open reports. All clear.' }).waitFor(WAIT);
    // the last one closed: no count on the tab nor on the page
    assert.equal((await page.getByRole('tab', { name: /Open/ }).textContent()).trim(), 'Open');
    await page.getByRole('tab', { name: 'Closed' }).click();
    const closed = page.locator('[data-report]');
    await page.waitForFunction(() => document.querySelectorAll('[data-report]').length === 3, null, WAIT);
    await closed.first().getByRole('button', { name: 'Reopen' }).click();
    await page.waitForFunction(() => document.querySelectorAll('[data-report]').length === 2, null, WAIT);
    assert.equal((await page.getByRole('tab', { name: /Open/ }).textContent()).trim(), 'Open1');
    assert.deepEqual(errors.filter(benign), []);
    await page.close();
  });

  it('integrations: an id is checked as typed, a link replaces the older ones it names, and is removed after asking', async () => {
    const { page, errors } = await signedIn();
    await openCommunitySettings(page, 'Gece Kulübü', 'integrations');
    const form = page.locator('[data-setting="linkedIdAdd"]');
    await form.waitFor(WAIT);
    const member = form.getByRole('combobox', { name: 'Member' });
    const id = form.getByRole('textbox', { name: 'Tessel id' });
    const link = form.getByRole('button', { name: 'Link' });
    const pick = async (name) => {
      await member.fill(name.split(' ')[0]);
      await page.getByRole('option', { name }).click();
    };
    await pick('Kaan Ervi');
    await id.fill('12345678901234');
    await page.getByRole('alert').filter({ hasText: '14 digits typed; an id has at least 15.' }).waitFor(WAIT);
    assert.equal(await link.isDisabled(), true);
    await id.fill('123456789012345');
    await link.click();
    await toastText(page, 'Kaan Ervi was linked.');
    // the same id for another member: the old link is named, then replaced
    await pick('Mira Oz');
    await id.fill('123456789012345');
    await page.getByText('This id is linked to Kaan Ervi; that link goes away.').waitFor(WAIT);
    await link.click();
    await toastText(page, 'Mira Oz was linked.');
    const rows = page.locator('[data-link="123456789012345"]');
    assert.equal(await rows.count(), 1);
    assert.match(await rows.textContent(), /Mira Oz/);
    await settled(page);
    await page.screenshot({ path: join(shots, 'community-integrations.png') });
    await rows.getByRole('button', { name: 'Remove' }).click();
    await page.getByRole('dialog', { name: 'Remove the link?' }).getByRole('button', { name: 'Remove' }).click();
    await rows.waitFor({ ...WAIT, state: 'detached' });
    assert.deepEqual(errors.filter(benign), []);
    await page.close();
  });

  it('the guild menu opens the guild notification menu where it stood', async () => {
    const { page, errors } = await signedIn();
    await openMenu(page, 'Gece Kulübü');
    await page.getByRole('menuitem', { name: 'Notifications' }).click();
    const menu = page.getByLabel('Notifications of Gece Kulübü');
    await menu.waitFor(WAIT);
    assert.ok((await menu.getByRole('menuitemradio').count()) > 0);
    assert.deepEqual(errors.filter(benign), []);
    await page.close();
  });
});
