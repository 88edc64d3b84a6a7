// Desktop notifications, as the run's own notification service sees them: the
// test notification of the settings, and a mention that arrives while the window
// is closed to the tray, whose click brings the window back on its channel.
import assert from 'node:assert/strict';
import {
  clickNotification,
  flow,
  hasNotificationService,
  openUserSettings,
  problems,
  rest,
  session,
  shot,
  signIn,
  toastShown,
  waitForNotification,
  watchToasts,
} from './harness.mjs';

const needsService = () => assert.ok(hasNotificationService(), 'run with --notifications <oru-test-notifications>');

export const showsTestNotification = flow('sends a test notification from the settings', async () => {
  needsService();
  await openUserSettings('notifications');
  await watchToasts();
  await (await session.waitFor('.frame .content button', { text: 'Send a test notification' })).click();
  const shown = await waitForNotification((n) => n.body === 'Notifications work. Click to open Vell.', 'of the test');
  assert.equal(shown.summary, 'Vell');
  // the program's desktop entry names it to the desktop
  assert.ok(shown.entry, JSON.stringify(shown));
  await toastShown('A test notification was sent.');
  assert.deepEqual(await problems(), []);
});

export const notificationClickOpensChannel = flow('a click on a mention\'s notification opens its channel in the window', async () => {
  needsService();
  // closing the window keeps the program in the tray
  await openUserSettings('general');
  if (await session.script('return document.querySelector("[data-switch=closeToTray]")?.getAttribute("aria-checked") !== "true"')) {
    await (await session.find('[data-switch="closeToTray"]')).click();
    await session.waitFor('[data-switch="closeToTray"][aria-checked="true"]');
  }
  await (await session.find('.frame .back')).click();
  await session.until('return !document.querySelector(".frame")', { what: 'the settings to close' });

  // a channel the window does not show, and a member who mentions the user in it
  const owner = await signIn('demo');
  const me = await rest('GET', '/v1/users/@me', undefined, owner);
  const guildId = await session.script('return document.querySelector(\'nav [data-guild][aria-label^="Oru Demo"]\')?.dataset.guild');
  assert.ok(guildId, 'the strip names the guild id');
  const channel = await rest('POST', `/v1/guilds/${guildId}/channels`, { name: 'alerts', kind: 'text' }, owner);
  await session.until('return !!document.querySelector(\'[data-channel="\' + arguments[0] + \'"]:not(section)\')', { what: 'the new channel in the list' }, channel.id);
  assert.notEqual(await session.script('return document.querySelector("section.message-pane")?.dataset.channel'), channel.id);

  await session.script('document.querySelector("button.win.close").click()');
  await session.until('return document.visibilityState === "hidden"', { what: 'the window to close to the tray', timeoutMs: 30_000 });

  const member = await signIn('window2');
  await rest('POST', `/v1/channels/${channel.id}/messages`, { content: `<@${me.id}> look at this` }, member);
  const shown = await waitForNotification((n) => n.body.includes('look at this'), 'of the mention');
  assert.ok(shown.actions.includes('default'), JSON.stringify(shown));

  clickNotification(shown.notify);
  await session.until('return document.visibilityState === "visible"', { what: 'the window to come back', timeoutMs: 30_000 });
  await session.waitFor(`section.message-pane[data-channel="${channel.id}"]`, { timeoutMs: 30_000 });
  await session.waitFor('.message, [data-message-id]', { text: 'look at this', timeoutMs: 20_000 });
  await shot('notification-opened');
  assert.deepEqual(await problems(), []);
});
