// The user's settings: the interface language, search, notification settings,
// and the theme across a restart.
import { pictureChannel, pictureShown } from './messages.mjs';
import assert from 'node:assert/strict';
import { flow, session, rest, shot, problems, retry, restartProgram, openUserSettings, chooseLanguage, signIn, PAGE_WORDS } from './harness.mjs';

export const switchesLanguage = flow('switching the interface language changes every text of the settings pages', async () => {
  const pages = ['account', 'profile', 'privacy', 'general', 'chat', 'translation', 'notifications', 'appearance', 'accessibility'];
  const english = {};
  for (const page of pages) {
    await openUserSettings(page);
    english[page] = new Set(await session.script(PAGE_WORDS));
  }
  // each language's title of the appearance page, and the words it shares with English
  const languages = {
    tr: ['Görünüm', ['Avatar', 'Pastel']],
    de: ['Darstellung', ['Online', 'Offline', 'Orange', 'Avatar', 'Banner', 'Chat', 'Test', 'Tabs', 'Version', 'Design', 'Status', 'Name', 'Pastel']],
    fr: ['Apparence', ['Avatar', 'Messages', 'Notifications', 'Mentions', 'Version', 'Session', 'Pastel', 'Orange', 'Compact', 'Turquoise', 'Graphite', 'Mention', 'Notification', 'Message', 'Image']],
    es: ['Apariencia', ['General', 'Chat', 'Pastel', 'Avatar', 'Banner', 'Normal']],
  };
  const left = [];
  for (const [code, [title, words]] of Object.entries(languages)) {
    await openUserSettings('appearance');
    await chooseLanguage(code);
    await session.waitFor('.frame .content header h1', { text: title });
    await shot(`settings-appearance-${code}`);
    // and the product's name
    const shared = new Set(['Vell', ...words]);
    for (const page of pages) {
      await openUserSettings(page);
      for (const text of await session.script(PAGE_WORDS)) if (english[page].has(text) && !shared.has(text) && !text.startsWith('@')) left.push(`${code} ${page}: ${text}`);
    }
  }
  assert.deepEqual(left, []);
  await openUserSettings('appearance');
  await chooseLanguage('en');
  await session.waitFor('.frame .content header h1', { text: 'Appearance' });
  assert.deepEqual(await problems(), []);
});

export const searchesSettings = flow('finds a setting by search and jumps to it', async () => {
  await openUserSettings('account');
  const box = await session.find('#settings-search');
  await box.type('dil');
  await (await session.waitFor('.frame .hit[data-hit="language"]')).click();
  await session.waitFor('.frame .side .page[data-page="appearance"][aria-current="page"]');
  await session.until('return document.activeElement?.id === "settings-language"', { what: 'the language select to take the focus' });
  assert.deepEqual(await problems(), []);
});

export const notificationSettings = flow('changes notification settings and the service gets them', async () => {
  await openUserSettings('notifications');
  await (await session.waitFor('[data-switch="notifyPreviews"][aria-checked="true"]')).click();
  await session.waitFor('[data-switch="notifyPreviews"][aria-checked="false"]');
  await retry(async () => {
    const seen = JSON.stringify(await rest('GET', '/__control/requests'));
    assert.match(seen, /notification/i);
  }, 10_000);
  assert.deepEqual(await problems(), []);
});

export const keepsThemeAcrossRestart = flow('keeps the chosen theme across a restart', async () => {
  // close-to-tray off first, so that the program ends right after the change
  await openUserSettings('general');
  if (await session.script('return document.querySelector("[data-switch=closeToTray]")?.getAttribute("aria-checked") === "true"')) {
    await (await session.find('[data-switch="closeToTray"]')).click();
    await session.waitFor('[data-switch="closeToTray"][aria-checked="false"]');
  }
  await openUserSettings('appearance');
  await (await session.find('[data-theme-choice="gunduz"]')).click();
  await session.until('return document.documentElement.dataset.theme === "gunduz"', { what: 'the theme to apply' });
  await shot('settings-appearance-light');
  await restartProgram();
  assert.equal(await session.script('return document.documentElement.dataset.theme'), 'gunduz');
  await shot('restarted-light');
  // the pictures sent earlier load again
  if (pictureChannel) {
    if (await session.script('return !!document.querySelector(".frame")')) {
      await (await session.find('.frame .side button.back')).click();
      await session.until('return !document.querySelector(".frame")', { what: 'the settings to close' });
    }
    await (await session.waitFor('nav.row button[aria-label^="Oru Demo"]')).click();
    await (await session.waitFor(`[data-channel="${pictureChannel}"]:not(section)`)).click();
    await pictureShown('theirs.png', 'the other member\'s picture after the restart');
  }
  assert.deepEqual(await problems(), []);
});

// The demo account runs the stand-in service: its settings hold the read-only
// operator page, with every account and community the earlier flows made.
export const operatorPage = flow('shows the service operator page with accounts, sessions and communities', async () => {
  await openUserSettings('admin');
  await session.waitFor('.frame .content dl.figures', { timeoutMs: 20_000 });
  await session.waitFor('tr[data-user="window2"]', { timeoutMs: 20_000 });
  await session.waitFor('tr[data-guild-row="Open Plaza"]');
  // what the page reads is the operator's alone
  await assert.rejects(rest('GET', '/v1/admin/users', undefined, await signIn('window2')), /403/);
  await session.script('const row = document.querySelector(\'tr[data-user="window2"]\'); row.scrollIntoView({ block: "center" }); row.click();');
  await session.waitFor('tr.row.open[data-user="window2"]');
  await shot('operator-page');
  assert.deepEqual(await problems(), []);
});
