// Desktop notifications, as the run's own notification service sees them: the
// test notification of the settings, and a mention that arrives while the window
// is closed to the tray, whose click brings the window back on its channel.
import assert from 'node:assert/strict';
import { existsSync, readFileSync } from 'node:fs';
import {
  api,
  clickNotification,
  closeToTray,
  flow,
  hasNotificationService,
  openUserSettings,
  problems,
  rest,
  session,
  shot,
  signIn,
  picturePng,
  toastShown,
  trayTitle,
  turnOnCloseToTray,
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
  await turnOnCloseToTray();

  // a channel the window does not show, and a member who mentions the user in it
  const owner = await signIn('demo');
  const me = await rest('GET', '/v1/users/@me', undefined, owner);
  const guildId = await session.script('return document.querySelector(\'nav [data-guild][aria-label^="Oru Demo"]\')?.dataset.guild');
  assert.ok(guildId, 'the strip names the guild id');
  const channel = await rest('POST', `/v1/guilds/${guildId}/channels`, { name: 'alerts', kind: 'text' }, owner);
  await session.until('return !!document.querySelector(\'[data-channel="\' + arguments[0] + \'"]:not(section)\')', { what: 'the new channel in the list' }, channel.id);
  assert.notEqual(await session.script('return document.querySelector("section.message-pane")?.dataset.channel'), channel.id);

  await closeToTray();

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

export const trayCountsWhatWaits = flow('a direct message and a mention wait: the tray counts both and each notification shows its author\'s picture', async () => {
  needsService();
  const owner = await signIn('demo');
  const me = await rest('GET', '/v1/users/@me', undefined, owner);
  const guildId = await session.script('return document.querySelector(\'nav [data-guild][aria-label^="Oru Demo"]\')?.dataset.guild');
  const channel = await rest('POST', `/v1/guilds/${guildId}/channels`, { name: 'alerts-2', kind: 'text' }, owner);
  await session.until('return !!document.querySelector(\'[data-channel="\' + arguments[0] + \'"]:not(section)\')', { what: 'the new channel in the list' }, channel.id);

  // the member has a picture of their own (wider than high: the toast shows its centre)
  const member = await signIn('window2');
  const png = picturePng(200, 120, (x) => (x < 40 || x >= 160 ? [255, 0, 0] : [0, 0, 255]));
  const up = await fetch(`${api}/v1/users/@me/avatar`, { method: 'PUT', headers: { 'content-type': 'image/png', authorization: member }, body: png });
  assert.ok(up.ok, `the avatar was taken: ${up.status}`);
  const dm = await rest('POST', '/v1/users/@me/dms', { recipientIds: [me.id] }, member);

  // out of sight in the tray, with nothing waiting yet
  await closeToTray();

  await rest('POST', `/v1/channels/${dm.id}/messages`, { content: 'are you there?' }, member);
  const direct = await waitForNotification((n) => n.body.includes('are you there?'), 'of the direct message');
  await rest('POST', `/v1/channels/${channel.id}/messages`, { content: `<@${me.id}> over here` }, member);
  const mention = await waitForNotification((n) => n.body.includes('over here'), 'of the mention');

  for (const n of [direct, mention]) {
    assert.ok(n.image && existsSync(n.image), JSON.stringify(n));
    const file = readFileSync(n.image);
    assert.equal(file.subarray(1, 4).toString(), 'PNG', n.image);
    // 96 by 96: the centred square of the picture, scaled down
    assert.deepEqual([file.readUInt32BE(16), file.readUInt32BE(20)], [96, 96]);
  }
  assert.equal(direct.summary, 'window2');
  let title = null;
  for (const until = Date.now() + 20_000; Date.now() < until; await new Promise((r) => setTimeout(r, 200))) {
    title = trayTitle();
    if (title === 'Vell \u2014 2 notifications') break;
  }
  assert.equal(title, 'Vell \u2014 2 notifications');

  clickNotification(direct.notify);
  await session.until('return document.visibilityState === "visible"', { what: 'the window to come back', timeoutMs: 30_000 });
  await session.waitFor('.message, [data-message-id]', { text: 'are you there?', timeoutMs: 20_000 });
  // back in the community, where the flows after this one start
  await (await session.find('nav [data-guild][aria-label^="Oru Demo"]')).click();
  await session.waitFor('section.message-pane[data-channel]:not([data-channel="' + dm.id + '"])');
  assert.deepEqual(await problems(), []);
});
