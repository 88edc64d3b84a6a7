// A community's administration in headless Chromium on the sample adapter,
// signed in as its owner: the settings pages in both themes, roles, channels
// and their dialog, webhooks and the webhook builder, invites, emoji and the
// overview's pictures. (The tag, joining, the directory and the oversight
// pages are in community-access.mjs.)
//
//   node tests/browser/community.mjs --dist <built pages> [--shots <dir>]
import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { shots, WAIT } from './options.mjs';
import { browserSuite, openSignedIn } from './suite.mjs';
import { benign, settled, toastText, stripItem, openMenu, openCommunitySettings, noSideways } from './main-window.mjs';

const suite = browserSuite();

// The main window, signed in as the owner of "Gece Kulübü", in English.
const signedIn = (theme = 'gece', extra = {}) => openSignedIn(suite, { theme, extra, ready: '.members .member', wait: WAIT });

// Makes an invite of the community from its menu's dialog and gives its code.
async function inviteFromMenu(page, guild) {
  await openMenu(page, guild);
  await page.getByRole('menuitem', { name: 'Invite people' }).click();
  const dialog = page.getByRole('dialog', { name: 'Invite people' });
  await dialog.locator('[data-code]').filter({ hasText: /^\S+$/ }).waitFor(WAIT);
  const code = (await dialog.locator('[data-code]').textContent()).trim();
  await dialog.getByRole('button', { name: 'Close' }).last().click();
  return code;
}

// The webhook builder of a new webhook of the channel "genel", from the channel's
// edit dialog (the new webhook's address acknowledged first), and that dialog.
async function openWebhookBuilder(page) {
  await page.locator('[data-channel]', { hasText: 'genel' }).first().click({ button: 'right' });
  await page.getByRole('menuitem', { name: 'Edit channel' }).click();
  const dialog = page.getByRole('dialog', { name: 'Edit channel' });
  await dialog.getByText('Integrations').click();
  await dialog.getByRole('button', { name: 'Create webhook' }).click();
  await dialog.getByRole('button', { name: 'I saved it' }).click();
  await dialog.getByRole('button', { name: 'Send webhook message' }).first().click();
  return { dialog, builder: page.getByRole('dialog', { name: 'Send webhook message' }) };
}

describe('community administration', () => {
  it('every page of the settings draws in both themes, fits the width and is reached by its label', async () => {
    for (const theme of ['gece', 'gunduz']) {
      const { page, errors } = await signedIn(theme);
      await openCommunitySettings(page, 'Gece Kulübü');
      const side = page.locator('.frame .side');
      await side.waitFor(WAIT);
      assert.equal((await side.locator('.card .gname').textContent()).trim(), 'Gece Kulübü');
      const ids = await side.locator('.page').evaluateAll((els) => els.map((e) => e.dataset.page));
      assert.deepEqual(ids, ['overview', 'tag', 'emoji', 'roles', 'members', 'joinRequests', 'invites', 'bans', 'bots', 'integrations', 'plan', 'reports', 'auditLog']);
      for (const id of ids) {
        await side.locator(`.page[data-page="${id}"]`).click();
        const label = (await side.locator(`.page[data-page="${id}"] .plabel`).textContent()).trim();
        assert.equal((await page.locator('.frame .content header h1').textContent()).trim(), label);
        // loading lines settle into content or an empty state
        await page.waitForFunction(() => !document.querySelector('.frame .content .adm-state .spinner, .frame .content [aria-busy="true"]'), null, WAIT);
        await settled(page);
        assert.ok(await noSideways(page), `${id} overflows sideways`);
        // The head carries the page's one "Saved" mark (drawn empty until a save): a
        // page of its own would show a second one beside it on every save.
        assert.equal(await page.locator('.frame .adm-saved').count(), 1, `${id} has one saved mark, the head's`);
        assert.equal(await page.locator('.frame .content header .adm-saved').count(), 1, `${id}'s saved mark is in the head`);
        await page.screenshot({ path: join(shots, `community-${id}-${theme}.png`) });
      }
      assert.deepEqual(errors.filter(benign), []);
      await page.close();
    }
  });

  it('the settings show their place at once while their code loads the first time, and Escape leaves it', async () => {
    const { page, errors } = await signedIn();
    // the settings' code held back until released
    let release;
    const held = new Promise((done) => (release = done));
    await page.route(/\/assets\/SettingsFrame-[^/]*\.js$/, async (route) => {
      await held;
      await route.continue();
    });
    await openMenu(page, 'Gece Kulübü');
    await page.getByRole('menuitem', { name: 'Community settings' }).click();
    const place = page.locator('[data-settings-loading][role="dialog"]');
    await place.locator('.skeleton').first().waitFor(WAIT);
    assert.match(await place.getAttribute('aria-label'), /Gece Kulübü/);
    assert.equal(await page.locator('.frame').count(), 0);
    // the place holds the focus: Tab does not reach the window behind it
    await page.keyboard.press('Tab');
    await page.keyboard.press('Tab');
    assert.equal(await page.evaluate(() => !!document.activeElement?.closest('[data-settings-loading]')), true);
    await page.keyboard.press('Escape');
    await place.waitFor({ ...WAIT, state: 'detached' });
    // opened again, its back button leaves it too
    await openMenu(page, 'Gece Kulübü');
    await page.getByRole('menuitem', { name: 'Community settings' }).click();
    await place.locator('button.back').click();
    await place.waitFor({ ...WAIT, state: 'detached' });
    // once the code arrives, the frame takes the place
    await openMenu(page, 'Gece Kulübü');
    await page.getByRole('menuitem', { name: 'Community settings' }).click();
    await place.waitFor(WAIT);
    release();
    await page.locator('.frame input[data-setting="guildName"]').waitFor(WAIT);
    assert.equal(await page.locator('[data-settings-loading]').count(), 0);
    assert.deepEqual(errors.filter(benign), []);
    await page.close();
  });

  it('settings whose code fails to load close with the error, and the next opening loads them', async () => {
    const { page } = await signedIn();
    let failing = true;
    await page.route(/\/assets\/SettingsFrame-[^/]*\.js$/, (route) => (failing ? route.abort() : route.continue()));
    await openMenu(page, 'Gece Kulübü');
    await page.getByRole('menuitem', { name: 'Community settings' }).click();
    await page.locator('.toast.error').first().waitFor(WAIT);
    await page.locator('[data-settings-loading]').waitFor({ ...WAIT, state: 'detached' });
    failing = false;
    await openMenu(page, 'Gece Kulübü');
    await page.getByRole('menuitem', { name: 'Community settings' }).click();
    await page.locator('.frame input[data-setting="guildName"]').waitFor(WAIT);
    await page.close();
  });

  it('roles: a new role is selected, a permission switch saves, and a member gets the role', async () => {
    const { page, errors } = await signedIn();
    await openCommunitySettings(page, 'Gece Kulübü', 'roles');
    await page.getByRole('button', { name: 'Create role' }).click();
    const name = page.getByLabel('Role name');
    await page.waitForFunction(() => document.activeElement?.value === 'New role', null, WAIT);
    await name.fill('Yayıncı');
    await name.press('Enter');
    await page.locator('.role[data-role="Yayıncı"]').waitFor(WAIT);
    const stream = page.locator('[data-perm="stream"] input');
    const was = await stream.isChecked();
    await stream.click();
    await page.locator('.adm-saved', { hasText: 'Saved' }).first().waitFor(WAIT);
    assert.equal(await page.locator('.adm-saved', { hasText: 'Saved' }).count(), 1, 'one saved mark, beside the title');
    assert.equal(await stream.isChecked(), !was);
    await page.locator('.frame .side .page[data-page="members"]').click();
    const row = page.locator('.member[data-member="kaan"]');
    await row.getByRole('button', { name: 'Add role' }).click();
    await page.getByRole('menuitemcheckbox', { name: 'Yayıncı' }).click();
    await row.locator('.adm-chip', { hasText: 'Yayıncı' }).waitFor(WAIT);
    // taking it back goes through the chip's cross
    await row.getByRole('button', { name: 'Take the role Yayıncı' }).click();
    await row.locator('.adm-chip', { hasText: 'Yayıncı' }).waitFor({ ...WAIT, state: 'detached' });
    assert.deepEqual(errors.filter(benign), []);
    await page.close();
  });

  // The roles page of "Gece Kulübü" with the sample's handle on its roles: what
  // someone else does to them, the stages, and the names the user's saves sent.
  async function rolesPage() {
    const { page, errors } = await signedIn();
    await openCommunitySettings(page, 'Gece Kulübü', 'roles');
    await page.locator('.role[data-role="botlar"]').waitFor(WAIT);
    const stage = (f, ...args) => page.evaluate(([f, args]) => window.__oruMock.roles[f](...args), [f, args]);
    const field = page.getByLabel('Role name');
    const fieldShows = (value) => page.waitForFunction((v) => document.querySelector('.detail label.adm-field input')?.value === v, value, WAIT);
    const fieldFocused = () => page.evaluate(() => document.activeElement === document.querySelector('.detail label.adm-field input'));
    const sentNames = () => stage('savedNames').then((xs) => xs.map((x) => x.name));
    const listed = (name) => page.locator(`.role[data-role="${name}"]`).waitFor(WAIT);
    return { page, errors, stage, field, fieldShows, fieldFocused, sentNames, listed };
  }

  it('roles: the name field takes a rename by someone else unless the user changed its text, and leaving it saves only what the user typed', async () => {
    const { page, errors, stage, field, fieldShows, sentNames, listed } = await rolesPage();
    // another role selected: its name
    await page.locator('.role[data-role="oyuncu"]').click();
    await fieldShows('oyuncu');
    await page.locator('.role[data-role="botlar"]').click();
    await fieldShows('botlar');
    // renamed by someone else while the field has focus, its text untouched:
    // the new name, and leaving saves nothing (the next save is the first sent)
    await field.focus();
    await stage('renameByOther', 'Gece Kulübü', 'botlar', 'robotlar');
    await fieldShows('robotlar');
    await field.blur();
    // typed, then typed back to the name it shows: no change, so a rename by
    // someone else shows and leaving saves nothing
    await field.focus();
    await page.keyboard.press('End');
    await page.keyboard.type('x');
    await page.keyboard.press('Backspace');
    await stage('renameByOther', 'Gece Kulübü', 'robotlar', 'otomatlar');
    await fieldShows('otomatlar');
    await field.blur();
    // renamed while the user has changed the text: the text stays, leaving saves it
    await field.fill('yapay');
    await stage('renameByOther', 'Gece Kulübü', 'otomatlar', 'makineler');
    await listed('makineler');
    assert.equal(await field.inputValue(), 'yapay');
    await field.press('Enter');
    await listed('yapay');
    assert.deepEqual(await sentNames(), ['yapay']);
    // the echo of the user's own save, come while they type on: the text stays
    await stage('holdNextChange');
    await field.fill('ilk');
    await field.press('Enter');
    await page.waitForFunction(() => window.__oruMock.roles.savedNames().length === 2, null, WAIT);
    await field.fill('ikinci');
    await stage('release');
    await listed('ilk');
    assert.equal(await field.inputValue(), 'ikinci');
    await field.press('Enter');
    await listed('ikinci');
    assert.deepEqual(await sentNames(), ['yapay', 'ilk', 'ikinci']);
    // typed during the user's own save, and back to the name being saved: no change,
    // so a rename by someone else after the echo shows and leaving saves nothing
    await stage('holdNextChange');
    await field.fill('son');
    await field.press('Enter');
    await page.waitForFunction(() => window.__oruMock.roles.savedNames().length === 4, null, WAIT);
    await field.focus();
    await page.keyboard.press('End');
    await page.keyboard.type('x');
    await page.keyboard.press('Backspace');
    await stage('release');
    await listed('son');
    await stage('renameByOther', 'Gece Kulübü', 'son', 'robotlar');
    await fieldShows('robotlar');
    await field.blur();
    await page.evaluate(() => new Promise((done) => setTimeout(done, 300)));
    assert.deepEqual(await sentNames(), ['yapay', 'ilk', 'ikinci', 'son']);
    // typed back to the old name during the user's own save: the text stays over its echo
    await stage('holdNextChange');
    await field.fill('yeni');
    await field.press('Enter');
    await page.waitForFunction(() => window.__oruMock.roles.savedNames().length === 5, null, WAIT);
    await field.fill('robotlar');
    await stage('release');
    await listed('yeni');
    assert.equal(await field.inputValue(), 'robotlar');
    assert.deepEqual(errors.filter(benign), []);
    await page.close();
  });

  it('roles: a role deleted while its name is typed leaves the field to the role shown next, which no key typed on renames', async () => {
    const { page, errors, stage, field, fieldShows, fieldFocused, sentNames, listed } = await rolesPage();
    await page.locator('.role[data-role="oyuncu"]').click();
    await fieldShows('oyuncu');
    await field.fill('yeni ad');
    await stage('deleteByOther', 'Gece Kulübü', 'oyuncu');
    await page.locator('.role[data-role="oyuncu"]').waitFor({ ...WAIT, state: 'detached' });
    await fieldShows('sahip');
    assert.equal(await fieldFocused(), false);
    await page.keyboard.type('xyz');
    await page.keyboard.press('Enter');
    // the next save is the first the service got
    await field.fill('sahipler');
    await field.press('Enter');
    await listed('sahipler');
    assert.deepEqual(await sentNames(), ['sahipler']);
    assert.deepEqual(errors.filter(benign), []);
    await page.close();
  });

  it('roles: a refused name shows the error and the name the service holds, and is not sent again', async () => {
    const { page, errors, stage, field, fieldShows, sentNames, listed } = await rolesPage();
    await page.locator('.role[data-role="moderatör"]').click();
    await fieldShows('moderatör');
    await stage('refuseNextChange');
    await field.fill('yasak');
    await field.press('Enter');
    await toastText(page, 'You are not allowed to do that.');
    await fieldShows('moderatör');
    await field.focus();
    await field.blur();
    await field.fill('moderatörler');
    await field.press('Enter');
    await listed('moderatörler');
    assert.deepEqual(await sentNames(), ['yasak', 'moderatörler']);
    assert.deepEqual(errors.filter(benign), []);
    await page.close();
  });

  it('roles: a new role\'s name field takes the focus whether the creation\'s answer comes before the role\'s event or after it', async () => {
    const { page, errors, stage, field, fieldFocused, sentNames, listed } = await rolesPage();
    const create = page.getByRole('button', { name: 'Create role' });
    // the answer first: the role is not listed yet, and nothing takes the focus
    await stage('holdNextCreation', 'events');
    await create.click();
    await page.waitForFunction(() => !document.querySelector('.head button.primary')?.disabled, null, WAIT);
    assert.equal(await page.locator('.role[data-role="New role"]').count(), 0);
    assert.equal(await fieldFocused(), false);
    await stage('release');
    await page.waitForFunction(() => document.activeElement?.value === 'New role', null, WAIT);
    await field.fill('birinci');
    await field.press('Enter');
    await listed('birinci');
    // the event first: listed, not yet selected
    await stage('holdNextCreation', 'answer');
    await create.click();
    await listed('New role');
    assert.notEqual(await page.locator('.role[aria-current="true"]').getAttribute('data-role'), 'New role');
    await stage('release');
    await page.waitForFunction(() => document.activeElement?.value === 'New role', null, WAIT);
    assert.equal(await page.locator('.role[aria-current="true"]').getAttribute('data-role'), 'New role');
    await field.fill('ikinci');
    await field.press('Enter');
    await listed('ikinci');
    assert.deepEqual(await sentNames(), ['birinci', 'ikinci']);
    assert.deepEqual(errors.filter(benign), []);
    await page.close();
  });

  it('roles: a row dragged onto the upper half of another lands above it; the default role takes no drop', async () => {
    const { page, errors } = await signedIn();
    await openCommunitySettings(page, 'Gece Kulübü', 'roles');
    const order = () => page.locator('ul.roles .role').evaluateAll((els) => els.map((e) => e.dataset.role));
    await page.locator('.role[data-role="botlar"]').waitFor(WAIT);
    assert.deepEqual(await order(), ['sahip', 'moderatör', 'oyuncu', 'botlar', '@everyone']);
    await page.locator('.role[data-role="botlar"]').dragTo(page.locator('.role[data-role="moderatör"]'), { targetPosition: { x: 20, y: 4 } });
    await page.waitForFunction(() => [...document.querySelectorAll('ul.roles .role')].map((e) => e.dataset.role).join() === 'sahip,botlar,moderatör,oyuncu,@everyone', null, WAIT);
    await page.locator('.adm-saved', { hasText: 'Saved' }).first().waitFor(WAIT);
    // the lower half of the last role puts it last; the default role stays below everything
    await page.locator('.role[data-role="sahip"]').dragTo(page.locator('.role[data-role="@everyone"]'));
    await page.locator('.role[data-role="botlar"]').dragTo(page.locator('.role[data-role="oyuncu"]'), { targetPosition: { x: 20, y: 30 } });
    await page.waitForFunction(() => [...document.querySelectorAll('ul.roles .role')].map((e) => e.dataset.role).join() === 'sahip,moderatör,oyuncu,botlar,@everyone', null, WAIT);
    assert.deepEqual(errors.filter(benign), []);
    await page.close();
  });

  it('the channel dialog refuses a blank name, sends a trimmed one and selects the new private channel', async () => {
    const { page, errors } = await signedIn();
    await openMenu(page, 'Gece Kulübü');
    await page.getByRole('menuitem', { name: 'Create channel' }).click();
    const dialog = page.getByRole('dialog', { name: 'Create channel' });
    await dialog.waitFor(WAIT);
    const create = page.locator('button[form="channel-form"]');
    await dialog.getByLabel('Channel name').fill('   ');
    assert.equal(await create.isDisabled(), true);
    await dialog.getByLabel('Channel name').fill('  gizli   oda ');
    await dialog.getByRole('switch', { name: /Private channel/ }).check();
    await dialog.locator('label.check', { hasText: 'moderatör' }).locator('input').check();
    await settled(page);
    assert.ok(await noSideways(page));
    await page.screenshot({ path: join(shots, 'community-channel-dialog.png') });
    await create.click();
    await toastText(page, '#gizli oda was created.');
    await dialog.waitFor({ ...WAIT, state: 'detached' });
    assert.deepEqual(errors.filter(benign), []);
    await page.close();
  });

  it('the channel dialog keeps its top where it opened while its content grows and shrinks; a resized window centres it again', async () => {
    const { page, errors } = await signedIn();
    // tall enough for the grown dialog to fit below where it opened
    await page.setViewportSize({ width: 1280, height: 1000 });
    await stripItem(page, 'Gece Kulübü').click();
    await page.locator('[data-channel]', { hasText: 'oyun' }).first().click({ button: 'right' });
    await page.getByRole('menuitem', { name: 'Edit channel' }).click();
    const dialog = page.getByRole('dialog', { name: 'Edit channel' });
    await dialog.waitFor(WAIT);
    const toggle = dialog.getByRole('switch', { name: /Private channel/ });
    const where = async (withSwitch = false) => {
      await settled(page);
      const switchTop = withSwitch ? (await toggle.boundingBox()).y : null;
      return dialog.evaluate((el, switchTop) => {
        const r = el.getBoundingClientRect();
        return { top: r.top, bottom: r.bottom, height: r.height, window: innerHeight, switchTop };
      }, switchTop);
    };
    const opened = await where(true);
    // opened centred
    assert.ok(Math.abs(opened.top - (opened.window - opened.bottom)) <= 1, `opened at ${JSON.stringify(opened)}`);
    await toggle.check();
    const grown = await where(true);
    assert.ok(grown.height > opened.height + 20, `the role choices show: ${JSON.stringify(grown)}`);
    assert.ok(Math.abs(grown.top - opened.top) <= 1 && Math.abs(grown.switchTop - opened.switchTop) <= 1, `grown ${JSON.stringify(grown)}, opened ${JSON.stringify(opened)}`);
    assert.ok(grown.bottom <= grown.window - 23, `inside the window: ${JSON.stringify(grown)}`);
    await dialog.locator('.tabs label', { hasText: 'Integrations' }).click();
    const other = await where();
    assert.notEqual(other.height, grown.height);
    assert.ok(Math.abs(other.top - opened.top) <= 1, `another tab: ${JSON.stringify(other)}, opened ${JSON.stringify(opened)}`);
    // a lower window centres it again; grown there, it goes up only as far as it must to stay inside
    const lower = Math.round(grown.height + 80);
    await page.setViewportSize({ width: 1280, height: lower });
    await page.waitForFunction((h) => {
      const r = document.querySelector('.dialog').getBoundingClientRect();
      return innerHeight === h && Math.abs(r.top - (innerHeight - r.bottom)) <= 1;
    }, lower, WAIT);
    await dialog.locator('.tabs label', { hasText: 'General' }).click();
    // the dialog moves up once the engine has told it of its new size, a frame or more
    // after the click on a busy machine
    await page
      .waitForFunction(() => {
        const r = document.querySelector('.dialog').getBoundingClientRect();
        return r.top >= 23 && r.bottom <= innerHeight - 23;
      }, null, WAIT)
      .catch(() => {});
    const low = await where();
    assert.ok(low.top >= 23 && low.bottom <= low.window - 23, `the lower window: ${JSON.stringify(low)}`);
    assert.deepEqual(errors.filter(benign), []);
    await page.close();
  });

  it('the channel dialog tells whether a channel follows its category, syncs it, and chooses the voice path', async () => {
    const { page, errors } = await signedIn();
    await stripItem(page, 'Gece Kulübü').click();
    const editChannel = async (name) => {
      await page.locator('[data-channel]', { hasText: name }).first().click({ button: 'right' });
      await page.getByRole('menuitem', { name: 'Edit channel' }).click();
      const dialog = page.getByRole('dialog', { name: 'Edit channel' });
      await dialog.waitFor(WAIT);
      return dialog;
    };
    let dialog = await editChannel('oyun');
    const sync = dialog.locator('[data-sync]');
    assert.equal(await sync.getAttribute('data-sync'), 'synced');
    assert.equal((await sync.locator('strong').textContent()).trim(), 'Synced with Metin kanalları');
    // its own permissions part it from the category; the button brings them back
    await dialog.getByRole('switch', { name: /Private channel/ }).check();
    assert.equal(await sync.getAttribute('data-sync'), 'unsynced');
    // the role choices are drawn in the program's colour, and the name's label keeps
    // its distance from the tabs above it
    const look = await dialog.evaluate((el) => ({
      accent: getComputedStyle(el.querySelector('.check input')).accentColor,
      gap: el.querySelector('label.f > span').getBoundingClientRect().top - el.querySelector('.tabs').getBoundingClientRect().bottom,
    }));
    assert.notEqual(look.accent, 'auto');
    assert.ok(look.gap >= 8, `label ${look.gap}px under the tabs`);
    await settled(page);
    await page.screenshot({ path: join(shots, 'community-channel-unsynced.png') });
    await dialog.getByRole('button', { name: 'Sync with category' }).click();
    assert.equal(await sync.getAttribute('data-sync'), 'synced');
    assert.equal(await dialog.getByRole('switch', { name: /Private channel/ }).isChecked(), false);
    await dialog.getByRole('button', { name: 'Cancel' }).click();
    // the category itself: its dialog names a category's field
    await page.locator('.category', { hasText: /KANALLARI/ }).first().click({ button: 'right' });
    await page.getByRole('menuitem', { name: 'Edit category' }).click();
    const catDialog = page.getByRole('dialog', { name: 'Edit category' });
    await catDialog.getByRole('textbox', { name: 'Category name' }).waitFor(WAIT);
    assert.equal(await catDialog.getByRole('textbox', { name: 'Channel name' }).count(), 0);
    await catDialog.getByRole('button', { name: 'Cancel' }).click();
    // a voice channel goes direct, and the next opening shows it
    dialog = await editChannel('Lobi');
    assert.equal(await dialog.getByRole('radio', { name: 'Through the server' }).isChecked(), true);
    await dialog.getByText('Direct (P2P)').click();
    await dialog.getByText(/connect to each other directly/).waitFor(WAIT);
    await page.locator('button[form="channel-form"]').click();
    await dialog.waitFor({ ...WAIT, state: 'detached' });
    dialog = await editChannel('Lobi');
    assert.equal(await dialog.getByRole('radio', { name: 'Direct (P2P)' }).isChecked(), true);
    await settled(page);
    await page.screenshot({ path: join(shots, 'community-channel-voice.png') });
    assert.deepEqual(errors.filter(benign), []);
    await page.close();
  });

  it('webhooks: the channel dialog makes one and shows its address once; renames, renews and deletes it', async () => {
    const { page, errors } = await signedIn();
    await stripItem(page, 'Gece Kulübü').click();
    await page.locator('[data-channel]', { hasText: 'oyun' }).first().click({ button: 'right' });
    await page.getByRole('menuitem', { name: 'Edit channel' }).click();
    const dialog = page.getByRole('dialog', { name: 'Edit channel' });
    await dialog.getByText('Integrations').click();
    await dialog.getByRole('button', { name: 'Create webhook' }).click();
    const row = dialog.locator('[data-webhook="New webhook"]');
    const url = row.locator('[data-fresh-url] code');
    await url.waitFor(WAIT);
    assert.match(await url.textContent(), /•{12}$/);
    await row.getByRole('button', { name: 'Show' }).click();
    assert.match(await url.textContent(), /\/v1\/webhooks\/\d+\/\S+$/);
    const first = await url.textContent();
    await settled(page);
    await page.screenshot({ path: join(shots, 'community-webhooks.png') });
    await row.getByRole('button', { name: 'I saved it' }).click();
    await url.waitFor({ ...WAIT, state: 'detached' });
    // a blank name sends nothing and comes back; a new one is saved
    const name = row.getByRole('textbox', { name: 'Webhook name' });
    await name.fill('   ');
    await name.press('Enter');
    assert.equal(await name.inputValue(), 'New webhook');
    await name.fill('Derleme botu');
    await name.press('Enter');
    await toastText(page, 'Saved');
    const renamed = dialog.locator('[data-webhook="Derleme botu"]');
    await renamed.getByRole('button', { name: 'Renew URL' }).click();
    await page.getByRole('dialog', { name: 'Renew the webhook URL?' }).getByRole('button', { name: 'Renew URL' }).click();
    await renamed.getByRole('button', { name: 'Show' }).click();
    const second = await renamed.locator('[data-fresh-url] code').textContent();
    assert.notEqual(second, first);
    await renamed.getByRole('button', { name: 'Delete' }).click();
    await page.getByRole('dialog', { name: 'Delete the webhook?' }).getByRole('button', { name: 'Delete' }).click();
    await renamed.waitFor({ ...WAIT, state: 'detached' });
    // the list's footer closes the dialog
    assert.deepEqual(await dialog.locator('footer button').allTextContents(), ['Close']);
    assert.deepEqual(errors.filter(benign), []);
    await page.close();
  });

  // The sample's handle on the user's renames of guilds and webhooks.
  const renames = (page) => (f, ...args) => page.evaluate(([f, args]) => window.__oruMock.renames[f](...args), [f, args]);
  const valueIs = (page, selector, value) => page.waitForFunction(([s, v]) => document.querySelector(s)?.value === v, [selector, value], WAIT);

  it('webhooks: a refused name shows the error and the name held and is not sent again; a rename while another webhook saves goes out', async () => {
    const { page, errors } = await signedIn();
    const stage = renames(page);
    await stripItem(page, 'Gece Kulübü').click();
    await page.locator('[data-channel]', { hasText: 'oyun' }).first().click({ button: 'right' });
    await page.getByRole('menuitem', { name: 'Edit channel' }).click();
    const dialog = page.getByRole('dialog', { name: 'Edit channel' });
    await dialog.getByText('Integrations').click();
    const make = async () => {
      await dialog.getByRole('button', { name: 'Create webhook' }).click();
      await dialog.getByRole('button', { name: 'I saved it' }).click();
      return dialog.locator('[data-webhook="New webhook"]').getByRole('textbox', { name: 'Webhook name' });
    };
    let name = await make();
    await stage('refuseNext', 'webhook');
    await name.fill('Yasak');
    await name.press('Enter');
    await toastText(page, 'You are not allowed to do that.');
    await valueIs(page, '[data-webhook="New webhook"] input', 'New webhook');
    await name.focus();
    await name.blur();
    await name.fill('Bir');
    await name.press('Enter');
    const first = dialog.locator('[data-webhook="Bir"]').getByRole('textbox', { name: 'Webhook name' });
    await first.waitFor(WAIT);
    // the first one's rename held: the second one's goes out beside it
    name = await make();
    await stage('holdNext', 'webhook');
    const sentCount = (n) => page.waitForFunction((n) => window.__oruMock.renames.sent('webhook').length === n, n, WAIT);
    const before = (await stage('sent', 'webhook')).length;
    await first.fill('Bir bir');
    await first.press('Enter');
    await sentCount(before + 1);
    await name.fill('İki');
    await name.press('Enter');
    await sentCount(before + 2);
    await stage('release');
    await dialog.locator('[data-webhook="Bir bir"]').waitFor(WAIT);
    await dialog.locator('[data-webhook="İki"]').waitFor(WAIT);
    assert.deepEqual(await stage('sent', 'webhook'), ['Yasak', 'Bir', 'Bir bir', 'İki']);
    assert.deepEqual(errors.filter(benign), []);
    await page.close();
  });

  it('overview: the name field takes a rename by someone else unless the user changed it; a refused name shows the name held and is not sent again', async () => {
    const { page, errors } = await signedIn();
    const stage = renames(page);
    await openCommunitySettings(page, 'Gece Kulübü');
    const field = page.locator('input[data-setting="guildName"]');
    const shows = (value) => valueIs(page, 'input[data-setting="guildName"]', value);
    await field.waitFor(WAIT);
    // renamed by someone else while the field has focus, its text untouched:
    // the new name, and leaving saves nothing
    await field.focus();
    await stage('renameGuildByOther', 'Gece Kulübü', 'Gece Evi');
    await shows('Gece Evi');
    await field.blur();
    // typed, then typed back to the name it shows: no change
    await field.focus();
    await page.keyboard.press('End');
    await page.keyboard.type('x');
    await page.keyboard.press('Backspace');
    await stage('renameGuildByOther', 'Gece Evi', 'Gece Kulübü');
    await shows('Gece Kulübü');
    await field.blur();
    // changed: the text stays over a rename by someone else
    await field.fill('Gece Sahnesi');
    await stage('renameGuildByOther', 'Gece Kulübü', 'Gece Bahçesi');
    await page.locator('.frame .side .card .gname', { hasText: 'Gece Bahçesi' }).waitFor(WAIT);
    assert.equal(await field.inputValue(), 'Gece Sahnesi');
    // refused: the error, the name the service holds, and nothing sent again
    await stage('refuseNext', 'guild');
    await field.press('Enter');
    await toastText(page, 'You are not allowed to do that.');
    await shows('Gece Bahçesi');
    await field.focus();
    await field.blur();
    await field.fill('Gece Kulübü');
    await field.press('Enter');
    await page.locator('.frame .side .card .gname', { hasText: /^Gece Kulübü$/ }).waitFor(WAIT);
    assert.deepEqual(await stage('sent', 'guild'), ['Gece Sahnesi', 'Gece Kulübü']);
    assert.deepEqual(errors.filter(benign), []);
    await page.close();
  });

  it('invites page: a row shows who made it with their avatar, and the time left with the whole date on hover', async () => {
    const { page, errors } = await signedIn();
    await openCommunitySettings(page, 'Gece Kulübü', 'invites');
    const make = async (age) => {
      await page.locator('[data-setting="inviteAge"] select').selectOption({ label: age });
      const before = await page.evaluate(() => document.querySelector('.fresh [data-code]')?.textContent ?? null);
      await page.locator('[data-setting="inviteCreate"]').click();
      await page.waitForFunction((b) => { const t = document.querySelector('.fresh [data-code]')?.textContent; return t && t !== b; }, before, WAIT);
      return (await page.locator('.fresh [data-code]').textContent()).trim();
    };
    const hour = await make('1 hour');
    const row = page.locator(`.adm-item[data-invite="${hour}"]`);
    await row.waitFor(WAIT);
    // the inviter is the user: avatar and name side by side
    const by = row.locator('.inviter');
    assert.equal(await by.locator('.avatar').count(), 1);
    assert.notEqual((await by.textContent()).trim(), '—');
    // "in 1 hour", and the day and hour it ends on hover
    const exp = row.locator('.exp');
    assert.match(await exp.textContent(), /hour/);
    const title = await exp.getAttribute('title');
    assert.match(title ?? '', /(Mon|Tues|Wednes|Thurs|Fri|Satur|Sun)day, .*\d{4}.*\d{1,2}:\d{2}/);
    assert.notEqual(title, (await exp.textContent()).trim());
    // an invite that never ends has no date to show
    const never = await make('Never');
    const forever = page.locator(`.adm-item[data-invite="${never}"] .exp`);
    assert.equal(await forever.textContent(), 'Never');
    assert.equal(await forever.getAttribute('title'), null);
    assert.deepEqual(errors.filter(benign), []);
    await page.close();
  });

  it('invites page: the whole list is fetched again when the right to see it changes, not on every update of the community', async () => {
    const { page, errors } = await signedIn();
    const mock = (f, ...args) => page.evaluate(([f, args]) => window.__oruMock[f](...args), [f, args]);
    const listed = () => mock('invitesListed');
    const codes = () => page.locator('[data-section="invite-list"] .adm-item').evaluateAll((rows) => rows.map((r) => r.dataset.invite).sort());
    const heading = page.locator('#sec-invite-list');
    // an invite of the community made elsewhere, from its menu
    const elsewhere = await inviteFromMenu(page, 'Topluluk Meydanı');
    // a moderator without "Manage server": the page lists only what it made, and asks for no list
    await mock('myPermissions', 'Topluluk Meydanı', ['KICK_MEMBERS']);
    const before = await listed();
    await openCommunitySettings(page, 'Topluluk Meydanı', 'invites');
    await heading.filter({ hasText: 'Your invites' }).waitFor(WAIT);
    await page.locator('[data-setting="inviteCreate"]').click();
    await page.locator('.fresh [data-code]').waitFor(WAIT);
    const here = (await page.locator('.fresh [data-code]').textContent()).trim();
    await page.locator(`.adm-item[data-invite="${here}"]`).waitFor(WAIT);
    assert.deepEqual(await codes(), [here]);
    assert.equal(await listed(), before);
    // given the right: the whole list, once
    await mock('myPermissions', 'Topluluk Meydanı', ['MANAGE_GUILD']);
    await page.locator(`.adm-item[data-invite="${elsewhere}"]`).waitFor(WAIT);
    assert.deepEqual(await codes(), [elsewhere, here].sort());
    assert.equal(await listed(), before + 1);
    // a fresh record of the same rights, then a rename by someone else: nothing is fetched again
    await mock('myPermissions', 'Topluluk Meydanı', ['MANAGE_GUILD']);
    await page.evaluate(() => window.__oruMock.renames.renameGuildByOther('Topluluk Meydanı', 'Meydan'));
    await page.locator('.frame .side .card .gname', { hasText: /^Meydan$/ }).waitFor(WAIT);
    await page.waitForTimeout(1000);
    assert.equal(await listed(), before + 1);
    assert.deepEqual(await codes(), [elsewhere, here].sort());
    // the right taken away: back to what this page made, without asking
    await mock('myPermissions', 'Meydan', ['MANAGE_GUILD'], false);
    await heading.filter({ hasText: 'Your invites' }).waitFor(WAIT);
    await page.locator(`.adm-item[data-invite="${elsewhere}"]`).waitFor({ ...WAIT, state: 'detached' });
    assert.deepEqual(await codes(), [here]);
    assert.equal(await listed(), before + 1);
    assert.deepEqual(errors.filter(benign), []);
    await page.close();
  });

  it('invites page: an invite revoked or made while the list loads stays revoked or made when the older list comes', async () => {
    const { page, errors } = await signedIn();
    const mock = (f, ...args) => page.evaluate(([f, args]) => window.__oruMock[f](...args), [f, args]);
    const codes = () => page.locator('[data-section="invite-list"] .adm-item').evaluateAll((rows) => rows.map((r) => r.dataset.invite).sort());
    const fresh = page.locator('.fresh [data-code]');
    // an invite of the community made elsewhere, which the list brings
    const elsewhere = await inviteFromMenu(page, 'Topluluk Meydanı');
    // without "Manage server", an invite made on the page, its revoke asked
    await mock('myPermissions', 'Topluluk Meydanı', ['KICK_MEMBERS']);
    await openCommunitySettings(page, 'Topluluk Meydanı', 'invites');
    await page.locator('[data-setting="inviteCreate"]').click();
    await fresh.waitFor(WAIT);
    const gone = (await fresh.textContent()).trim();
    await page.locator(`.adm-item[data-invite="${gone}"]`).getByRole('button', { name: 'Revoke' }).click();
    const prompt = page.getByRole('dialog', { name: 'Revoke the invite?' });
    await prompt.getByText(`The code ${gone} stops working.`).waitFor(WAIT);
    // the right given: the service builds the whole list now (with that invite), its answer held back
    const before = await mock('invitesListed');
    await page.evaluate(() => window.__oruMock.invites.holdNextList());
    await mock('myPermissions', 'Topluluk Meydanı', ['MANAGE_GUILD']);
    await page.waitForFunction((n) => window.__oruMock.invitesListed() > n, before, WAIT);
    // meanwhile the revoke goes through (its new-code panel goes with it) and another invite is made
    await prompt.getByRole('button', { name: 'Revoke' }).click();
    await toastText(page, 'The invite was revoked.');
    await fresh.waitFor({ ...WAIT, state: 'detached' });
    await page.locator('[data-setting="inviteCreate"]').click();
    await fresh.waitFor(WAIT);
    const made = (await fresh.textContent()).trim();
    await page.evaluate(() => window.__oruMock.invites.release());
    await page.locator(`.adm-item[data-invite="${elsewhere}"]`).waitFor(WAIT);
    assert.deepEqual(await codes(), [elsewhere, made].sort());
    assert.equal(await page.locator(`.adm-item[data-invite="${made}"] .new`).count(), 1);
    assert.equal((await page.locator('[data-section="invite-list"] .aside').textContent()).trim(), '2');
    assert.deepEqual(errors.filter(benign), []);
    await page.close();
  });

  it('invites page: Revoke asks first, removes the row and the new-code panel of that code, and the service no longer lists it', async () => {
    const { page, errors } = await signedIn();
    await openCommunitySettings(page, 'Gece Kulübü', 'invites');
    const fresh = page.locator('.fresh [data-code]');
    const make = async () => {
      const before = await page.evaluate(() => document.querySelector('.fresh [data-code]')?.textContent ?? null);
      await page.locator('[data-setting="inviteCreate"]').click();
      await page.waitForFunction((b) => { const t = document.querySelector('.fresh [data-code]')?.textContent; return t && t !== b; }, before, WAIT);
      return (await fresh.textContent()).trim();
    };
    const kept = await make();
    const older = await make();
    const newer = await make();
    const row = (code) => page.locator(`.adm-item[data-invite="${code}"]`);
    const prompt = page.getByRole('dialog', { name: 'Revoke the invite?' });
    // cancelled: the row stays
    await row(older).getByRole('button', { name: 'Revoke' }).click();
    await prompt.getByText(`The code ${older} stops working.`).waitFor(WAIT);
    await prompt.getByRole('button', { name: 'Cancel' }).click();
    await prompt.waitFor({ ...WAIT, state: 'detached' });
    assert.equal(await row(older).count(), 1);
    // an older invite revoked: its row goes, the panel of the new code stays
    await row(older).getByRole('button', { name: 'Revoke' }).click();
    await prompt.getByRole('button', { name: 'Revoke' }).click();
    await toastText(page, 'The invite was revoked.');
    await row(older).waitFor({ ...WAIT, state: 'detached' });
    assert.equal((await fresh.textContent()).trim(), newer);
    // the new one revoked: its panel goes too
    await row(newer).getByRole('button', { name: 'Revoke' }).click();
    await prompt.getByRole('button', { name: 'Revoke' }).click();
    await row(newer).waitFor({ ...WAIT, state: 'detached' });
    await fresh.waitFor({ ...WAIT, state: 'detached' });
    // the page opened again lists the one kept from the service, and neither of those
    await page.locator('.frame .side .page[data-page="bans"]').click();
    await page.locator('.frame .side .page[data-page="invites"]').click();
    await row(kept).waitFor(WAIT);
    const listed = await page.locator('[data-section="invite-list"] .adm-item').evaluateAll((rows) => rows.map((r) => r.dataset.invite));
    assert.ok(!listed.includes(older) && !listed.includes(newer), `still listed: ${listed}`);
    assert.deepEqual(errors.filter(benign), []);
    await page.close();
  });

  it('invites: the dialog makes a code that joins; a bad code is refused; a created guild stays in the strip', async () => {
    const { page, errors } = await signedIn('gece', { 'oru.pinsSeeded': 'true', 'oru.pinnedGuilds': '[]' });
    await openMenu(page, 'Gece Kulübü');
    await page.getByRole('menuitem', { name: 'Invite people' }).click();
    const invite = page.getByRole('dialog', { name: 'Invite people' });
    const codeBox = invite.locator('[data-code]');
    await codeBox.waitFor(WAIT);
    const code = (await codeBox.textContent()).trim();
    assert.match(code, /^\S+$/);
    // the choices stand as far from the code as the dialog's parts stand from each other
    const spacing = await invite.evaluate((d) => {
      const box = d.querySelector('[data-code]').parentElement.getBoundingClientRect();
      const label = d.querySelector('label').getBoundingClientRect();
      return { gap: Math.round(label.top - box.bottom), dialogGap: parseFloat(getComputedStyle(d).rowGap) };
    });
    assert.ok(spacing.gap >= spacing.dialogGap, JSON.stringify(spacing));
    // a new choice makes a new code
    await invite.getByLabel('Use limit').selectOption({ label: '5 uses' });
    await page.waitForFunction((c) => { const t = document.querySelector('.dialog [data-code]')?.textContent.trim(); return t && t !== c; }, code, WAIT);
    const code2 = (await codeBox.textContent()).trim();
    // moving to another channel behind the open dialog makes no new invite
    await page.locator('[data-channel]', { hasText: 'oyun' }).first().evaluate((e) => e.click());
    await page.waitForTimeout(600);
    assert.equal((await codeBox.textContent()).trim(), code2);
    assert.equal(await invite.count(), 1);
    await settled(page);
    await page.screenshot({ path: join(shots, 'community-invite-dialog.png') });
    await invite.getByRole('button', { name: 'Close' }).last().click();
    // from home: join with a bad code, then with the link of the new one
    await page.locator('nav.row button[aria-label^="Home"]').click();
    await page.getByRole('button', { name: 'Join or create a community' }).click();
    const joinDialog = page.getByRole('dialog', { name: 'Join a community' });
    // the title and the field stay where they are while an error or the preview opens under them
    const fieldTop = async () => {
      await settled(page);
      return joinDialog.getByLabel('Invite code or link').evaluate((el) => [el.closest('.dialog').getBoundingClientRect().top, el.getBoundingClientRect().top]);
    };
    const opened = await fieldTop();
    await joinDialog.getByLabel('Invite code or link').fill('nope-nope');
    await joinDialog.getByRole('button', { name: 'Check invite' }).click();
    await joinDialog.getByRole('alert').filter({ hasText: 'That code is not right.' }).waitFor(WAIT);
    assert.deepEqual(await fieldTop(), opened);
    await joinDialog.getByLabel('Invite code or link').fill(`https://vell.example/invite/${code2}/?from=test`);
    await joinDialog.getByRole('button', { name: 'Check invite' }).click();
    await joinDialog.locator('[data-preview]', { hasText: 'Gece Kulübü' }).waitFor(WAIT);
    assert.deepEqual(await fieldTop(), opened);
    // the code made in the dialog lasts a week by default: the preview says until when
    assert.match(await joinDialog.locator('[data-preview] [data-expires]').textContent(), /^Expires [A-Z][a-z]{2} \d{1,2}, \d{4}, \d{1,2}:\d{2}\s[AP]M$/);
    await page.screenshot({ path: join(shots, 'community-join-dialog.png') });
    // create mode: a new community joins the pins and stays in the strip after going home
    await joinDialog.getByRole('button', { name: 'Create a community' }).click();
    const create = page.getByRole('dialog', { name: 'Create a community' });
    await create.getByLabel('Community name').fill('Yeni Yer');
    await create.getByRole('button', { name: 'Create', exact: true }).click();
    await toastText(page, 'Yeni Yer is ready.');
    // made from the home view, the community opens
    await page.waitForFunction(() => document.querySelector('.tab.active .sub')?.textContent === 'Yeni Yer', null, WAIT);
    await page.locator('nav.row button[aria-label^="Home"]').click();
    await page.locator('nav.row button[aria-label^="Yeni Yer"]').waitFor(WAIT);
    assert.deepEqual(JSON.parse(await page.evaluate(() => localStorage.getItem('oru.pinnedGuilds'))).length, 1);
    assert.deepEqual(errors.filter(benign), []);
    await page.close();
  });

  it('emoji: a picked picture suggests its name, uploads, renames and is deleted after asking', async () => {
    const { page, errors } = await signedIn();
    await openCommunitySettings(page, 'Gece Kulübü', 'emoji');
    // a 1×1 PNG named with Turkish letters
    const png = Buffer.from('iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==', 'base64');
    await page.locator('.frame input[type="file"]').setInputFiles({ name: 'Işıklı Kedi.png', mimeType: 'image/png', buffer: png });
    assert.equal(await page.getByLabel('Emoji name').inputValue(), 'isikli_kedi');
    await page.getByRole('button', { name: 'Upload', exact: true }).click();
    await toastText(page, ':isikli_kedi: was added.');
    const row = page.locator('[data-emoji="isikli_kedi"]');
    await row.getByRole('button', { name: 'Rename' }).click();
    await row.locator('input').fill(':Yeni-Ad:');
    await row.locator('input').press('Enter');
    await toastText(page, 'Renamed to :yeni_ad:.');
    await page.locator('[data-emoji="yeni_ad"]').getByRole('button', { name: 'Delete' }).click();
    await page.getByRole('dialog', { name: 'Delete :yeni_ad:?' }).getByRole('button', { name: 'Delete' }).click();
    await page.locator('[data-emoji="yeni_ad"]').waitFor({ ...WAIT, state: 'detached' });
    assert.deepEqual(errors.filter(benign), []);
    await page.close();
  });

  it('webhook builder: composes text and an embed, refuses a bad link, sends, and edits the sent message', async () => {
    // the light theme: the builder drawn, nothing sent
    {
      const { page, errors } = await signedIn('gunduz');
      await stripItem(page, 'Gece Kulübü').click();
      const { builder } = await openWebhookBuilder(page);
      await builder.locator('[data-builder="content"]').fill('Cuma turnuvası başlıyor');
      await builder.locator('[data-builder="title"]').fill('Turnuva');
      await builder.locator('[data-builder="description"]').fill('Kayıtlar **perşembe** akşamı kapanıyor.');
      await builder.locator('.preview .embed', { hasText: 'Turnuva' }).waitFor(WAIT);
      await settled(page);
      await page.screenshot({ path: join(shots, 'webhook-builder-gunduz.png') });
      assert.deepEqual(errors.filter(benign), []);
      await page.close();
    }
    const { page, errors } = await signedIn();
    await stripItem(page, 'Gece Kulübü').click();
    await page.locator('[data-channel]', { hasText: 'genel' }).first().click();
    const { dialog, builder } = await openWebhookBuilder(page);
    await builder.waitFor(WAIT);
    const send = builder.getByRole('button', { name: 'Send', exact: true });
    // an empty embed form is dropped: nothing to send yet
    await builder.locator('[data-builder="problem"]', { hasText: 'Add some text or at least one embed.' }).waitFor(WAIT);
    assert.equal(await send.isDisabled(), true);
    await builder.locator('[data-builder="content"]').fill('Cuma turnuvası başlıyor');
    await builder.locator('[data-builder="title"]').fill('Turnuva');
    await builder.locator('input.hex').fill('#abc');
    await builder.getByRole('textbox', { name: 'Title link' }).fill('https://@kayit.example');
    await builder.getByRole('alert').filter({ hasText: 'Embed 1 · Title link: must be an address starting with http(s)' }).waitFor(WAIT);
    assert.equal(await send.isDisabled(), true);
    await builder.getByRole('textbox', { name: 'Title link' }).fill('https://kayit.example/turnuva');
    await builder.getByRole('textbox', { name: 'Large image URL' }).fill('https://resim.example/afis.png');
    // the preview shows the embed in its colour and holds the outside picture back
    await builder.locator('.preview .embed', { hasText: 'Turnuva' }).waitFor(WAIT);
    await builder.locator('[data-image-notice]', { hasText: 'resim.example' }).waitFor(WAIT);
    await settled(page);
    await page.screenshot({ path: join(shots, 'webhook-builder.png') });
    await send.click();
    await toastText(page, 'The message was sent.');
    await builder.waitFor({ ...WAIT, state: 'detached' });
    await dialog.getByRole('button', { name: 'Close' }).last().click();
    const row = page.locator('.message-row', { hasText: 'Cuma turnuvası başlıyor' });
    await row.waitFor(WAIT);
    await row.locator('.embed', { hasText: 'Turnuva' }).waitFor(WAIT);
    // the sent message opens in the builder again
    await row.hover();
    await row.getByRole('button', { name: 'Edit (in builder)' }).click();
    const editor = page.getByRole('dialog', { name: 'Edit webhook message' });
    await editor.waitFor(WAIT);
    assert.equal(await editor.locator('[data-builder="title"]').inputValue(), 'Turnuva');
    assert.equal(await editor.locator('input.hex').inputValue(), '#aabbcc');
    assert.equal(await editor.getByText('Display name (this message only)').count(), 0);
    await editor.locator('[data-builder="content"]').fill('Cuma turnuvası ertelendi');
    await editor.getByRole('button', { name: 'Save', exact: true }).click();
    await toastText(page, 'The message was saved.');
    await page.locator('.message-row', { hasText: 'Cuma turnuvası ertelendi' }).waitFor(WAIT);
    assert.deepEqual(errors.filter(benign), []);
    await page.close();
  });

  it('overview: pictures go through the cropper, a GIF goes up as it is, and the same file can be picked again', async () => {
    const { page, errors } = await signedIn();
    await openCommunitySettings(page, 'Gece Kulübü');
    const row = page.locator('[data-setting="guildIcon"]');
    await row.waitFor(WAIT);
    // a 4×2 PNG: the cropper keeps a square of it
    const png = Buffer.from('iVBORw0KGgoAAAANSUhEUgAAAAQAAAACCAIAAADwyuo0AAAAEUlEQVR4nGP4z8AARwxI7P8AZ7IH+SY4448AAAAASUVORK5CYII=', 'base64');
    const pickIcon = async (file) => {
      const chooser = page.waitForEvent('filechooser', WAIT);
      await row.getByRole('button', { name: /Upload image|Change/ }).click();
      await (await chooser).setFiles(file);
    };
    await pickIcon({ name: 'kare.png', mimeType: 'image/png', buffer: png });
    const crop = page.getByRole('dialog', { name: 'Crop the icon' });
    await crop.waitFor(WAIT);
    // the keys zoom and the slider shows it
    await crop.locator('[data-crop-stage]').focus();
    await page.keyboard.press('+');
    assert.equal((await crop.locator('output').textContent()).trim(), '110%');
    await settled(page);
    await page.screenshot({ path: join(shots, 'community-crop-icon.png') });
    await crop.getByRole('button', { name: 'Apply' }).click();
    await crop.waitFor({ ...WAIT, state: 'detached' });
    // the icon is set: the row offers to change or remove it
    await row.getByRole('button', { name: 'Change' }).waitFor(WAIT);
    await row.getByRole('button', { name: 'Remove' }).waitFor(WAIT);
    // the card shows the picture itself, loaded, instead of the initials
    const shown = page.locator('.preview .body > .guild-icon img');
    await shown.waitFor(WAIT);
    await page.waitForFunction((img) => img.complete && img.naturalWidth > 0, await shown.elementHandle(), WAIT);
    await settled(page);
    await page.screenshot({ path: join(shots, 'community-overview-icon.png') });
    // the same file again opens the cropper again; Escape leaves it
    await pickIcon({ name: 'kare.png', mimeType: 'image/png', buffer: png });
    await crop.waitFor(WAIT);
    await page.keyboard.press('Escape');
    await crop.waitFor({ ...WAIT, state: 'detached' });
    // a GIF skips the cropper
    const gif = Buffer.from('R0lGODlhAQABAIAAAP///wAAACH5BAEAAAAALAAAAAABAAEAAAICRAEAOw==', 'base64');
    await pickIcon({ name: 'dans.gif', mimeType: 'image/gif', buffer: gif });
    await toastText(page, 'GIFs are uploaded as they are');
    assert.equal(await crop.count(), 0);
    // removing asks first
    await row.getByRole('button', { name: 'Remove' }).click();
    await page.getByRole('dialog', { name: 'Remove the icon?' }).getByRole('button', { name: 'Remove' }).click();
    await row.getByRole('button', { name: 'Upload image' }).waitFor(WAIT);
    await shown.waitFor({ ...WAIT, state: 'detached' });
    assert.deepEqual(errors.filter(benign), []);
    await page.close();
  });
});
