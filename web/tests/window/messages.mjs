// A channel's messages: its edit, a reaction taken away, a poll vote.
import assert from 'node:assert/strict';
import { PASSWORD, flow, session, rest, shot, problems, clickMenuItem, openGuildMenu, retry, openChannel, signIn, api, picturePng } from './harness.mjs';

export const editsChannel = flow('edits a channel from its menu, and the service keeps the new name', async () => {
  await (await session.find('.frame .side button.back')).click();
  await session.until('return !document.querySelector(".frame")', { what: 'the settings to close' });
  const channelId = await openChannel();
  await session.script(
    `const el = document.querySelector('[data-channel="' + arguments[0] + '"]:not(section)');
     if (!el) throw new Error('no channel row ' + arguments[0]);
     const r = el.getBoundingClientRect();
     el.dispatchEvent(new MouseEvent('contextmenu', { bubbles: true, cancelable: true, clientX: r.left + 10, clientY: r.top + 4, button: 2 }));`,
    channelId,
  );
  await session.waitFor('[role="menu"]');
  await clickMenuItem('Edit channel');
  const name = await session.waitFor('.dialog input[maxlength="100"]');
  await name.clear();
  await name.type('\uE003'.repeat(40) + 'renamed here');
  await (await session.find('button[form="channel-form"]')).click();
  await session.until('return !document.querySelector(".dialog")', { what: 'the dialog to close' });
  await session.until('return (document.querySelector(\'[data-channel="\' + arguments[0] + \'"]:not(section)\')?.textContent || "").includes("renamed here")', { what: 'the row to show the new name' }, channelId);
  const seen = await rest('GET', '/__control/requests');
  assert.ok(seen.some((e) => e.method === 'PATCH' && e.path === `/v1/channels/${channelId}` && e.status === 200), 'the service took the edit');
  await shot('channel-edited');
  assert.deepEqual(await problems(), []);
});

export const removesReaction = flow('takes away a member\'s reaction', async () => {
  const channelId = await openChannel();
  const owner = await signIn('demo');
  const member = await signIn('window2');
  const message = await rest('POST', `/v1/channels/${channelId}/messages`, { content: 'react to this' }, owner);
  const thumbs = encodeURIComponent('\u{1F44D}');
  await rest('PUT', `/v1/channels/${channelId}/messages/${message.id}/reactions/${thumbs}/@me`, undefined, member);
  const chip = `[data-message-id="${message.id}"] .reactions button.chip`;
  await session.waitFor(chip, { timeoutMs: 20_000 });
  await session.script(
    `const el = document.querySelector(arguments[0]);
     const r = el.getBoundingClientRect();
     el.dispatchEvent(new MouseEvent('contextmenu', { bubbles: true, cancelable: true, clientX: r.left + 4, clientY: r.top + 4, button: 2 }));`,
    chip,
  );
  (await session.waitFor('.manage button.m-remove')).click();
  await retry(async () => {
    const left = await rest('GET', `/v1/channels/${channelId}/messages/${message.id}/reactions/${thumbs}`, undefined, owner);
    assert.deepEqual(left, []);
  }, 15_000);
  await session.until('return !document.querySelector(arguments[0])', { what: 'the chip to go' }, chip);
  assert.deepEqual(await problems(), []);
});

export const votesInPoll = flow('votes in a poll', async () => {
  const channelId = await openChannel();
  const owner = await signIn('demo');
  const poll = { question: 'Lunch?', answers: [{ text: 'Soup' }, { text: 'Salad' }] };
  const message = await rest('POST', `/v1/channels/${channelId}/messages`, { content: '', poll }, owner);
  const salad = message.poll.answers.find((a) => a.text === 'Salad').id;
  (await session.waitFor(`[data-message-id="${message.id}"] .poll button.answer`, { text: 'Salad', timeoutMs: 20_000 })).click();
  await retry(async () => {
    const page = await rest('GET', `/v1/channels/${channelId}/messages?limit=10`, undefined, owner);
    const results = page.find((m) => m.id === message.id).poll.results;
    assert.deepEqual(results.find((r) => r.answerId === salad), { answerId: salad, count: 1, me: true });
  }, 15_000);
  await shot('poll-voted');
  assert.deepEqual(await problems(), []);
});

// The emoji data comes through the program's own scheme when a completion first
// asks for it: the standard emoji are offered and the picked one goes into the text.
export const completesEmoji = flow('an emoji completion in the composer offers the standard emoji and puts the picked one in the text', async () => {
  await openChannel();
  const area = await session.find('.composer textarea');
  await area.click();
  await area.type(':grinn');
  const option = await session.waitFor('.completions [role="option"]', { text: ':grinning', timeoutMs: 20_000 });
  assert.match(await option.text(), /\u{1F600}/u);
  await option.click();
  await session.until('return document.querySelector(".composer textarea").value.includes("\u{1F600}")', { what: 'the emoji in the text' });
  await session.script('const t = document.querySelector(".composer textarea"); t.value = ""; t.dispatchEvent(new Event("input", { bubbles: true }));');
  assert.deepEqual(await problems(), []);
});

// GIFs from the service's own catalogue: searched in the picker, shown, and sent.
export const sendsGif = flow('searches GIFs in the picker and sends one; the service gets the GIF message', async () => {
  const channelId = await openChannel();
  await (await session.waitFor('button[aria-label="Emoji and GIFs"]')).click();
  await (await session.waitFor('[role="dialog"] button[role="tab"]', { text: 'GIF' })).click();
  const search = await session.waitFor('.gifs input.search');
  await search.type('puppy');
  // what the search found (trending shows first), its pictures loaded from the service itself
  await session.until(
    `const tiles = [...document.querySelectorAll('.gifs .tile')];
     return tiles.length > 0 && tiles.every((t) => t.title.startsWith('Dogs ') && t.querySelector('img')?.complete && t.querySelector('img').naturalWidth > 0);`,
    { what: 'the GIFs found, with their pictures', timeoutMs: 20_000 },
  );
  await shot('gif-picker');
  await (await session.find('.gifs .tile')).click();
  const owner = await signIn('demo');
  await retry(async () => {
    const last = (await rest('GET', `/v1/channels/${channelId}/messages?limit=1`, undefined, owner)).at(-1);
    assert.match(last?.gif?.id ?? '', /^dog-\d$/, `the last message: ${JSON.stringify(last)}`);
    assert.equal(last.gif.provider, 'oru-local');
  }, 20_000);
  // the message shows the GIF, drawn from the service
  await session.until(
    `const img = [...document.querySelectorAll('.message-pane .gif img')].at(-1);
     return !!img && img.complete && img.naturalWidth > 0;`,
    { what: 'the GIF in the sent message', timeoutMs: 20_000 },
  );
  assert.deepEqual(await problems(), []);
});

// A member's message reported from its menu; the community's reports page shows
// the report to its owner, who resolves it, and the service keeps the answer.
export const reportsMessage = flow('reports a message from its menu; the owner resolves it on the reports page', async () => {
  if (await session.script('return !!document.querySelector(".frame")')) {
    await (await session.find('.frame .back')).click();
    await session.until('return !document.querySelector(".frame")', { what: 'the settings to close' });
  }
  await (await session.waitFor('nav.row button[aria-label^="Oru Demo"]')).click();
  const channelId = await openChannel();
  const member = await signIn('window2');
  const message = await rest('POST', `/v1/channels/${channelId}/messages`, { content: 'a message to report' }, member);
  const row = `.message-row[data-message-id="${message.id}"], [data-message-id="${message.id}"]`;
  await session.waitFor(row, { timeoutMs: 20_000 });
  await session.script(`const el = document.querySelector(arguments[0]);
    const r = el.getBoundingClientRect();
    el.dispatchEvent(new MouseEvent('contextmenu', { bubbles: true, cancelable: true, clientX: r.left + 40, clientY: r.top + 10, button: 2 }));`, row);
  await clickMenuItem('Report');
  await session.waitFor('.dialog', { text: 'Report message' });
  // no reason, no report
  assert.equal(await session.script('return [...document.querySelectorAll(".dialog footer button")].find((b) => b.textContent.includes("Send report")).disabled'), true);
  await (await session.waitFor('.dialog label.reason', { text: 'Spam' })).click();
  await (await session.find('.dialog textarea')).type('posted again and again');
  await shot('report-dialog');
  await (await session.waitFor('.dialog footer button.danger:not([disabled])', { text: 'Send report' })).click();
  await session.waitFor('.dialog .thanks', { text: 'moderators' });
  await (await session.find('.dialog footer button.primary')).click();
  await session.until('return !document.querySelector(".dialog")', { what: 'the dialog to close' });

  await openGuildMenu('Oru Demo');
  await clickMenuItem('Community settings');
  await (await session.waitFor('.frame .side .page[data-page="reports"]')).click();
  const card = '.report[data-status="open"]';
  await session.waitFor(card, { text: 'posted again and again', timeoutMs: 20_000 });
  const reportId = await session.script(`return [...document.querySelectorAll(arguments[0])].find((e) => e.textContent.includes('posted again and again')).dataset.report`, card);
  await shot('reports');
  await session.script(`[...document.querySelector('.report[data-report="' + arguments[0] + '"]').querySelectorAll('button')].find((b) => b.textContent.includes('Resolved')).click()`, reportId);
  const guildId = await session.script('return document.querySelector(\'nav [data-guild][aria-label^="Oru Demo"]\')?.dataset.guild');
  const owner = await rest('POST', '/v1/auth/login', { username: 'demo', password: `${PASSWORD}-2` });
  await retry(async () => {
    const reports = await rest('GET', `/v1/guilds/${guildId}/reports?status=resolved`, undefined, `Bearer ${owner.token}`);
    const list = Array.isArray(reports) ? reports : reports.reports ?? [];
    assert.ok(list.some((r) => r.id === reportId && r.status === 'resolved'), `the report resolved: ${JSON.stringify(reports)}`);
  }, 20_000);
  assert.deepEqual(await problems(), []);
});

// A checkerboard: a PNG without metadata that no JPEG of it would undercut, so it goes
// out as it was picked.
const CHECKER = picturePng(96, 64, (x, y) => (((x >> 3) + (y >> 3)) % 2 ? [250, 250, 250] : [30, 90, 200]));

// Whether the last picture of the message list that holds `alt` has loaded, and whether
// it shows inside the list's view.
// A failure names the state it last saw, and for a picture that did not load, what
// the service answers for its address.
export const pictureShown = async (alt, what) => {
  const until = Date.now() + 20_000;
  let state;
  for (;;) {
    state = await session.script(`return (() => { ${PICTURE_STATE} })()`, alt);
    if (state === 'shown') return;
    if (Date.now() > until) break;
    await new Promise((r) => setTimeout(r, 100));
  }
  const src = await session.script(`return [...document.querySelectorAll('.message-pane .attachments img[data-attachment-id]')].filter((i) => i.alt === arguments[0]).at(-1)?.src ?? null`, alt);
  const answer = src ? await fetch(src).then((r) => `${r.status} ${r.headers.get('content-type')}`, (e) => String(e)) : 'no address';
  const geometry = await session.script(`const img = [...document.querySelectorAll('.message-pane .attachments img[data-attachment-id]')].filter((i) => i.alt === arguments[0]).at(-1);
    const sc = img?.closest('.scroller') ?? document.querySelector('.message-pane .scroller');
    if (!sc) return 'no list';
    const v = sc.getBoundingClientRect(), r = img?.getBoundingClientRect();
    return JSON.stringify({ scrollTop: sc.scrollTop, scrollHeight: sc.scrollHeight, clientHeight: sc.clientHeight, view: [v.top, v.bottom], picture: r ? [r.top, r.bottom] : null, spacer: sc.firstElementChild?.style?.height });`, alt).catch((e) => String(e));
  await shot(`picture-${state.replace(/ /g, '-')}`).catch(() => {});
  throw new Error(`timed out waiting for ${what}: the picture is ${state} (${src}: ${answer}; ${geometry})`);
};
const PICTURE_STATE = `const imgs = [...document.querySelectorAll('.message-pane .attachments img[data-attachment-id]')].filter((i) => i.alt === arguments[0]);
  const img = imgs.at(-1);
  if (!img) return 'none';
  if (!img.complete || img.naturalWidth === 0) return 'not loaded';
  const v = img.closest('.scroller').getBoundingClientRect(), r = img.getBoundingClientRect();
  return r.bottom <= v.bottom + 1 && r.top >= v.top - 1 ? 'shown' : 'out of view';`;

// The channel the pictures went to, for the flow after the restart.
export let pictureChannel = null;

export const sendsPicture = flow('sends a picture with text; it and another member\'s picture load from the service, and the list shows the sent one', async () => {
  const channelId = await openChannel();
  pictureChannel = channelId;
  // the user's own: picked in the composer, sent with text
  await session.script(
    `const bytes = Uint8Array.from(atob(arguments[0]), (c) => c.charCodeAt(0));
    const dt = new DataTransfer();
    dt.items.add(new File([bytes], 'checker.png', { type: 'image/png' }));
    const input = document.querySelector('.composer-wrap input[type="file"]');
    input.files = dt.files;
    input.dispatchEvent(new Event('change', { bubbles: true }));`,
    CHECKER.toString('base64'),
  );
  await session.until('const t = document.querySelector(".composer-wrap .tray .tile"); return !!t && !t.querySelector(".bar") && !document.querySelector(".composer-wrap .tray .tile.failed")', { what: 'the picture uploaded', timeoutMs: 20_000 });
  const area = await session.find('.composer textarea');
  await area.type('the checkerboard\uE007');
  const owner = await signIn('demo');
  let sent;
  await retry(async () => {
    sent = (await rest('GET', `/v1/channels/${channelId}/messages?limit=1`, undefined, owner)).at(-1);
    assert.equal(sent?.content, 'the checkerboard');
    assert.equal(sent.attachments?.length, 1, JSON.stringify(sent));
  }, 20_000);
  assert.equal(sent.attachments[0].filename, 'checker.png');
  assert.equal(sent.attachments[0].contentType, 'image/png');
  await pictureShown('checker.png', 'the sent picture loaded and in view');

  // another member's, arriving while the channel is open
  const member = await signIn('window2');
  const up = await fetch(`${api}/v1/channels/${channelId}/attachments`, {
    method: 'POST',
    headers: { authorization: member, 'content-type': 'image/png', 'x-filename': 'theirs.png' },
    body: CHECKER,
  });
  assert.equal(up.status, 200, await up.clone().text());
  const attachment = await up.json();
  await rest('POST', `/v1/channels/${channelId}/messages`, { content: '', attachmentIds: [attachment.id] }, member);
  await pictureShown('theirs.png', 'the other member\'s picture loaded and in view');
  await shot('pictures');
  assert.deepEqual(await problems(), []);
});

// A member names the user in another channel: that channel's row counts the mention,
// and the message shows as one that mentions the user once the channel is open.
export const mentionIsCounted = flow('a mention in another channel gives its row a count and the message its mark', async () => {
  const here = await openChannel();
  const owner = await signIn('demo');
  const me = (await rest('GET', '/v1/users/@me', undefined, owner)).id;
  const other = await session.script(
    `const rows = [...document.querySelectorAll('[data-channel]:not(section)')].filter((e) => e.dataset.channel !== arguments[0] && e.textContent.includes('random'));
     return rows[0]?.dataset.channel ?? null;`,
    here,
  );
  assert.ok(other, 'another text channel in the list');
  const member = await signIn('window2');
  const message = await rest('POST', `/v1/channels/${other}/messages`, { content: `look here <@${me}>` }, member);
  assert.deepEqual(message.mentions, [me]);
  await session.waitFor(`[data-channel="${other}"]:not(section) .badge`, { text: '1', timeoutMs: 20_000 });
  await shot('mention-badge');
  await (await session.find(`[data-channel="${other}"]:not(section)`)).click();
  await session.waitFor(`.message-row.mention[data-message-id="${message.id}"], .mention[data-message-id="${message.id}"]`, { timeoutMs: 20_000 });
  assert.deepEqual(await problems(), []);
});

// The code font is not on the first screens: it is loaded once start-up has
// settled, so that the first channel with code in it does not wait for it.
export const loadsCodeFontAhead = flow('loads the code font ahead of the first code shown', async () => {
  assert.equal(await session.script('return document.querySelectorAll("pre, code").length'), 0, 'no code is shown yet');
  await session.until(
    `return [...document.fonts].some((f) => f.family.replace(/["']/g, '') === 'JetBrains Mono Variable' && f.status === 'loaded')`,
    { what: 'the code font to load', timeoutMs: 15_000 },
  );
  assert.equal(await session.script('return document.querySelectorAll("pre, code").length'), 0, 'still no code shown');
  assert.deepEqual(await problems(), []);
});
