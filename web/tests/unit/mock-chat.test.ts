import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { detectLanguage, transcriptText, translateText } from '../../src/lib/adapter/mock/language';
import { VOLUME_MAX } from '../../src/lib/adapter/mock/music';
import { channelNamed, gatewayOf, ofType, resetSample, sampleState, settle, signedIn } from './mock-helpers';

beforeEach(() => resetSample());
afterEach(() => vi.useRealTimers());

async function musicPlayer(s: Awaited<ReturnType<typeof signedIn>>) {
  const channel = channelNamed(s.snapshot.guilds[0], 'müzik').id;
  const log = await settle(s.adapter.listMessages(channel), 300);
  return { channel, player: log.find((m: any) => m.components.length) };
}

const buttons = (m: any) => m.components.flatMap((r: any) => r.components);

describe('the music bot', () => {
  it('keeps its volume in steps of 10 between 0 and 200', async () => {
    const s = await signedIn();
    const { channel, player } = await musicPlayer(s);
    let reply: any;
    for (let i = 0; i < 10; i++) reply = await settle(s.adapter.clickComponent(channel, player.id, 'music:volumeUp'), 200);
    expect(reply.kind).toBe('updated');
    expect(reply.message.content).toContain(`Ses: ${VOLUME_MAX}%`);
    expect(buttons(reply.message).find((b: any) => b.customId === 'music:volumeUp').disabled).toBe(true);
    // A disabled button cannot be pressed.
    await expect(settle(s.adapter.clickComponent(channel, player.id, 'music:volumeUp'))).rejects.toMatchObject({ code: 40400 });
    for (let i = 0; i < 20; i++) reply = await settle(s.adapter.clickComponent(channel, player.id, 'music:volumeDown'), 200);
    expect(reply.message.content).toContain('Ses: 0%');
    await expect(settle(s.adapter.clickComponent(channel, player.id, 'music:volumeDown'))).rejects.toMatchObject({ code: 40400 });
    expect(gatewayOf(s.events, 'messageUpdate').at(-1).id).toBe(player.id);
  });

  it('pauses, loops, skips and stops; the queue is shown to the user alone', async () => {
    const s = await signedIn();
    const { channel, player } = await musicPlayer(s);
    const click = (id: string) => settle(s.adapter.clickComponent(channel, player.id, `music:${id}`), 200);
    expect((await click('pause')).message.content).toMatch(/^⏸️ Duraklatıldı/);
    expect((await click('pause')).message.content).toMatch(/^🎵 Çalıyor: \*\*Gece Yolu\*\*/);
    const loops = [];
    for (let i = 0; i < 3; i++) loops.push(buttons((await click('loop')).message).find((b: any) => b.customId === 'music:loop').label);
    expect(loops).toEqual(['Döngü: liste', 'Döngü: parça', 'Döngü: kapalı']);
    expect((await click('skip')).message.content).toContain('Sahil Rüzgârı');
    const queue = await click('queue');
    expect(queue.kind).toBe('ephemeral');
    expect(queue.message).toMatchObject({ ephemeral: true, authorId: player.authorId });
    expect(queue.message.content).toContain('Eski Plak');
    const logged = (await settle(s.adapter.listMessages(channel), 300)).find((m: any) => m.id === player.id);
    expect(logged.content).toContain('Sahil Rüzgârı');
    expect((await click('stop')).message.content).toMatch(/^⏹️ Durduruldu/);
  });

  it('another author\'s button finds no bot; a staged failure fails the next click only', async () => {
    const s = await signedIn();
    const game = channelNamed(s.snapshot.guilds[0], 'oyun').id;
    const hooked = (await settle(s.adapter.listMessages(game), 300)).find((m: any) => m.components.length);
    await expect(settle(s.adapter.clickComponent(game, hooked.id, 'signup'))).rejects.toMatchObject({ code: 50300, message: 'the bot is not connected' });
    const { channel, player } = await musicPlayer(s);
    s.handle.failNextClick();
    await expect(settle(s.adapter.clickComponent(channel, player.id, 'music:skip'))).rejects.toMatchObject({ code: 50400 });
    await expect(settle(s.adapter.clickComponent(channel, player.id, 'music:skip'), 200)).resolves.toMatchObject({ kind: 'updated' });
  });
});

describe('message history', () => {
  it('pages forward after a message as the service does, and back before one', async () => {
    const s = await signedIn();
    const channel = channelNamed(s.snapshot.guilds[0], 'genel').id;
    const log = await settle(s.adapter.listMessages(channel, null, 100), 300);
    expect(log.length).toBeGreaterThan(4);
    const ids = log.map((m: any) => m.id);
    expect((await settle(s.adapter.listMessages(channel, null, 2, ids[1]), 300)).map((m: any) => m.id)).toEqual(ids.slice(2, 4));
    expect(await settle(s.adapter.listMessages(channel, null, 2, ids.at(-1)), 300)).toEqual([]);
    expect((await settle(s.adapter.listMessages(channel, ids[3], 2), 700)).map((m: any) => m.id)).toEqual(ids.slice(1, 3));
  });
});

describe('transcripts', () => {
  it.each([
    [0, 4],
    [1500, 4],
    [2600, 5],
    [10_000, 20],
  ])('%i ms of audio make %i words', (ms, words) => {
    expect(transcriptText(ms).split(' ')).toHaveLength(words);
  });

  it('a request is queued and done 1500 ms later with the sample model', async () => {
    const s = await signedIn();
    const channel = channelNamed(s.snapshot.guilds[0], 'genel').id;
    const log = await settle(s.adapter.listMessages(channel, null, 100), 300);
    const msg = log.find((m: any) => m.attachments.some((a: any) => a.voice));
    const att = msg.attachments[0];
    const asked = await settle(s.adapter.requestTranscript(channel, msg.id, att.id), 200);
    expect(asked).toEqual({ attachmentId: att.id, status: 'queued', transcript: null });
    expect(ofType(s.events, 'transcript')).toEqual([]);
    await vi.advanceTimersByTimeAsync(1500 - 200 + 120); // the request was handled within the call's delay
    const [done] = ofType(s.events, 'transcript');
    expect(done.transcript).toMatchObject({ attachmentId: att.id, status: 'done', transcript: { language: 'tr', model: 'speech-small-q5', durationMs: att.voice.durationMs } });
    expect(done.transcript.transcript.text).toBe(transcriptText(att.voice.durationMs));
    const text = log.find((m: any) => !m.attachments.length && m.content);
    await expect(settle(s.adapter.requestTranscript(channel, text.id, att.id))).rejects.toMatchObject({ code: 40400 });
    s.handle.transcriptionOff();
    await expect(settle(s.adapter.requestTranscript(channel, msg.id, att.id))).rejects.toMatchObject({ code: 50302 });
  });
});

describe('translation and language detection', () => {
  it.each([
    ['selam', null],
    ['```\nthe and is you to of it\n``` kısa', null],
    ['<@123456> https://the.and.example/is/you iyi', null],
    ['Hello everyone, who wants to play tonight?', 'en'],
    ['Bonjour à tous, je suis très content de jouer avec vous', 'fr'],
    ['Ich bin heute Abend nicht dabei, aber morgen spielen wir', 'de'],
    ['¡Hola! ¿Quién juega esta noche con nosotros?', 'es'],
    ['Bu akşam herkes lobide buluşsun', 'tr'],
    ['Only one english word here: the', 'tr'],
  ])('%j reads as %s', (text, lang) => {
    expect(detectLanguage(text)).toBe(lang);
  });

  it('translates from the sample table, else appends the language', () => {
    expect(translateText('Selam! Bu akşam oyun var mı?', 'en-GB')).toBe('Hi! Is there a game tonight?');
    expect(translateText('Bilinmeyen cümle', 'de')).toBe('Bilinmeyen cümle [de]');
  });

  it('needs consent, keeps direct messages out unless allowed, and fails once when staged', async () => {
    const s = await signedIn();
    const channel = channelNamed(s.snapshot.guilds[0], 'genel').id;
    const log = await settle(s.adapter.listMessages(channel, null, 100), 300);
    const msg = log.find((m: any) => m.content === 'Selam! Bu akşam oyun var mı?');
    await expect(settle(s.adapter.translateMessage(channel, msg.id, 'en'))).rejects.toMatchObject({ code: 40307 });
    await settle(s.adapter.setTranslationConsent(true), 200);
    const t = await settle(s.adapter.translateMessage(channel, msg.id, 'en'), 1000);
    expect(t).toMatchObject({ text: 'Hi! Is there a game tonight?', sourceLang: 'tr', lang: 'en' });
    s.handle.failNextTranslation();
    await expect(settle(s.adapter.translateMessage(channel, msg.id, 'en'))).rejects.toMatchObject({ code: 42201 });
    const dm = s.snapshot.dms[0];
    const dmLog = await settle(s.adapter.listMessages(dm.id), 300);
    await expect(settle(s.adapter.translateMessage(dm.id, dmLog[0].id, 'en'))).rejects.toMatchObject({ code: 40306 });
    s.handle.allowDmTranslation();
    await expect(settle(s.adapter.translateMessage(dm.id, dmLog[0].id, 'en'), 1000)).resolves.toMatchObject({ lang: 'en' });
  });
});

describe('drafts', () => {
  const poll = (over: any = {}) => ({ question: 'Ne zaman?', answers: [{ text: 'Cuma' }, { text: 'Cumartesi', emoji: '🎉' }], ...over });

  it.each([
    ['an empty question', { question: ' ' }, 'poll.question'],
    ['one answer', { answers: [{ text: 'tek' }] }, 'poll.answers'],
    ['eleven answers', { answers: Array.from({ length: 11 }, (_, i) => ({ text: `s${i}` })) }, 'poll.answers'],
    ['a long answer', { answers: [{ text: 'x'.repeat(56) }, { text: 'b' }] }, 'poll.answers[0].text'],
    ['an emoji with letters', { answers: [{ text: 'a', emoji: 'ok' }, { text: 'b' }] }, 'poll.answers[0].emoji'],
    ['a week and an hour', { durationHours: 169 }, 'poll.durationHours'],
  ])('a poll with %s is refused at once', async (_name, over, field) => {
    const s = await signedIn();
    const channel = channelNamed(s.snapshot.guilds[0], 'genel').id;
    const e = await settle(s.adapter.sendDraft(channel, { content: '', poll: poll(over) })).catch((x) => x);
    expect(e.code).toBe(40000);
    expect(e.errors.map((f: any) => f.field)).toContain(field);
  });

  it('a poll numbers its answers from 1, lasts 24 hours, and gets votes from others', async () => {
    sampleState.random = 0; // every staged answer happens
    const s = await signedIn();
    const channel = channelNamed(s.snapshot.guilds[0], 'genel').id;
    const sent = Date.now();
    await settle(s.adapter.sendDraft(channel, { content: '', poll: poll() }), 1000);
    const made = ofType(s.events, 'messageAck').at(-1).message;
    expect(made.poll.answers.map((a: any) => a.id)).toEqual([1, 2]);
    expect(made.poll.expiresAt - sent).toBeGreaterThanOrEqual(24 * 3_600_000);
    expect(made.poll.expiresAt - sent).toBeLessThan(24 * 3_600_000 + 2000);
    await vi.advanceTimersByTimeAsync(10_000);
    const votes = ofType(s.events, 'poll').filter((p) => p.messageId === made.id);
    expect(votes.length).toBeGreaterThanOrEqual(2);
    expect(votes.length).toBeLessThanOrEqual(5);
    expect(votes.at(-1).poll.totalVoters).toBe(votes.length);
  });

  it('a GIF message carries nothing else and may bring a GIF back', async () => {
    sampleState.random = 0;
    const s = await signedIn();
    const channel = channelNamed(s.snapshot.guilds[0], 'genel').id;
    const gif = { provider: 'sample', id: 'g3', query: 'dans' };
    await expect(settle(s.adapter.sendDraft(channel, { content: 'bak', gif }))).rejects.toMatchObject({ errors: [{ field: 'gif' }] });
    await expect(settle(s.adapter.sendDraft(channel, { content: '', gif: { ...gif, id: 'nope' } }))).rejects.toMatchObject({ errors: [{ field: 'gif' }] });
    await settle(s.adapter.sendDraft(channel, { content: '', gif }), 1000);
    await vi.advanceTimersByTimeAsync(4000);
    const gifs = gatewayOf(s.events, 'messageCreate').filter((m) => m.gif);
    expect(gifs.map((m) => m.authorId === s.snapshot.me.id)).toEqual([true, false]);
  });

  it('uploaded files travel with the message; a voice recording travels alone', async () => {
    const s = await signedIn();
    const channel = channelNamed(s.snapshot.guilds[0], 'genel').id;
    const png = Object.assign(new Blob([new Uint8Array(10)], { type: 'image/png' }), { name: 'a.png' });
    const file = await settle(s.adapter.uploadAttachment(channel, png, 'u1'), 1000);
    const voice = await settle(s.adapter.uploadVoice(channel, new Blob([new Uint8Array(10)], { type: 'audio/mp4' }), { durationMs: 1200, waveform: 'AAEC' }, 'v1'), 1000);
    await expect(settle(s.adapter.sendDraft(channel, { content: '', attachmentIds: [file.id, voice.id] }))).rejects.toMatchObject({ errors: [{ field: 'attachmentIds' }] });
    await expect(settle(s.adapter.sendDraft(channel, { content: '', attachmentIds: ['123'] }))).rejects.toMatchObject({ errors: [{ field: 'attachmentIds' }] });
    await settle(s.adapter.sendMessage(channel, 'resim', [file.id]), 1000);
    expect(ofType(s.events, 'messageAck').at(-1).message.attachments.map((a: any) => a.id)).toEqual([file.id]);
    // An attachment is sent once.
    await expect(settle(s.adapter.sendMessage(channel, 'yine', [file.id]))).rejects.toMatchObject({ errors: [{ field: 'attachmentIds' }] });
  });

  it('a reply to a message that is gone is refused at once', async () => {
    const s = await signedIn();
    const channel = channelNamed(s.snapshot.guilds[0], 'genel').id;
    await expect(settle(s.adapter.sendMessage(channel, 'cevap', [], { messageId: '42', mention: false }))).rejects.toMatchObject({ errors: [{ field: 'replyTo' }] });
  });
});

describe('the staging handle', () => {
  it('votes on and expires the last poll, and brings GIFs and reactions', async () => {
    const s = await signedIn();
    s.handle.voteLastPoll(2);
    await Promise.resolve();
    const vote = ofType(s.events, 'poll').at(-1);
    expect(vote.poll.results.find((r: any) => r.answerId === 2).count).toBe(2);
    s.handle.expireLastPoll();
    await Promise.resolve();
    expect(gatewayOf(s.events, 'messageUpdate').at(-1)).toMatchObject({ id: vote.messageId, poll: { closed: true } });
    const channel = channelNamed(s.snapshot.guilds[0], 'genel').id;
    await expect(settle(s.adapter.votePoll(channel, vote.messageId, [1]))).rejects.toMatchObject({ errors: [{ message: 'the poll has ended' }] });
    const gif = s.handle.incomingGif()!;
    expect(gif.gif.preview.url).toMatch(/^https:\/\/media[012]\.gifs\.example\//);
    s.handle.reactToLast();
    await Promise.resolve();
    expect(ofType(s.events, 'reactions').at(-1)).toMatchObject({ messageId: gif.id, reactions: [{ emoji: { name: '🔥' }, count: 1, me: false }] });
  });

  it('the tier decides the plan\'s limits: a free user gets no translation and no HD pictures', async () => {
    const s = await signedIn();
    const channel = channelNamed(s.snapshot.guilds[0], 'genel').id;
    const [msg] = await settle(s.adapter.listMessages(channel, null, 1), 300);
    await settle(s.adapter.setTranslationConsent(true), 200);
    s.handle.setTier('free');
    await Promise.resolve();
    expect(ofType(s.events, 'entitlements').at(-1)).toMatchObject({ tier: 'free', limits: { hd_media: false, translation: false, max_owned_guilds: 10 } });
    await expect(settle(s.adapter.translateMessage(channel, msg.id, 'en'))).rejects.toMatchObject({ code: 40306 });
    const png = new Blob([new Uint8Array(10)], { type: 'image/png' });
    const base = await settle(s.adapter.uploadAttachment(channel, png, 'b1'), 1000);
    await expect(settle(s.adapter.uploadAttachmentWith(channel, png, { hdOf: base.id }, 'h1'))).rejects.toMatchObject({ code: 40305 });
    s.handle.allowHd();
    const withHd = await settle(s.adapter.uploadAttachmentWith(channel, png, { hdOf: base.id }, 'h2'), 1000);
    // The answer is the picture a message names, carrying its full-quality version.
    expect(withHd).toMatchObject({ id: base.id, contentType: 'image/png', hd: { contentType: 'image/png' } });
    expect(withHd.hd.id).not.toBe(base.id);
    await settle(s.adapter.sendMessage(channel, 'hd', [withHd.id]), 1000);
    expect(ofType(s.events, 'messageAck').at(-1).message.attachments[0]).toMatchObject({ id: base.id, hd: { id: withHd.hd.id } });
  });

  it('room controls: someone joins, speaks, streams and leaves; the room resets', async () => {
    const s = await signedIn();
    const lobby = channelNamed(s.snapshot.guilds[0], 'Lobi').id;
    await settle(s.adapter.joinVoice(lobby), 200);
    await vi.advanceTimersByTimeAsync(300);
    const before = s.handle.room.members();
    const mark = s.events.length;
    s.handle.room.join();
    const joined = s.handle.room.members().find((id: string) => !before.includes(id))!;
    expect(joined).toBeTruthy();
    s.handle.room.speak(joined, true);
    s.handle.room.stream(joined, true);
    s.handle.room.leave(joined);
    s.handle.room.reset();
    await Promise.resolve();
    const mine = s.events.slice(mark).filter((e) => JSON.stringify(e.data).includes(joined) || e.data.t === 'voiceRoomReset').map((e) => (e.type === 'gateway' ? `${e.data.t}` : `${e.type}:${e.data.speaking ?? e.data.live}`));
    expect(mine).toEqual(['voiceStateUpdate', 'speaking:true', 'voiceStateUpdate', 'stream:true', 'voiceStateUpdate', 'stream:false', 'speaking:false', 'voiceStateUpdate', 'voiceRoomReset']);
  });
});
