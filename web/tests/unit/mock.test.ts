import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { createMockAdapter, mockHandle } from '../../src/lib/adapter/mock';
import type { MockEnv } from '../../src/lib/adapter/mock';
import { MemoryStore } from '../../src/lib/storage';
import { encodeBase64url } from '../../src/lib/media/base64url';

let store: MemoryStore;
let randomValue: number;

function env(): MockEnv {
  return {
    store,
    now: () => Date.now(),
    random: () => randomValue,
    setTimeout: (fn, ms) => setTimeout(fn, ms),
    clearTimeout: (h) => clearTimeout(h as ReturnType<typeof setTimeout>),
  };
}

// Runs a call while time passes, so that the simulated delay elapses.
async function settle<T>(p: Promise<T>, ms = 1000): Promise<T> {
  const guarded = p.then(
    (v) => ({ ok: true as const, v }),
    (e) => ({ ok: false as const, e }),
  );
  await vi.advanceTimersByTimeAsync(ms);
  const r = await guarded;
  if (r.ok) return r.v;
  throw r.e;
}

function sample() {
  const { adapter, runtime } = createMockAdapter(env());
  const events: Array<{ type: string; data: any }> = [];
  adapter.onEvent((e: { type: string; data: any }) => events.push(e));
  return { adapter, runtime, events };
}

async function signedIn() {
  const s = sample();
  await settle(s.adapter.login('https://s', 'ada', 'password1'));
  await vi.advanceTimersByTimeAsync(600);
  return s;
}

beforeEach(() => {
  vi.useFakeTimers();
  vi.setSystemTime(new Date('2027-03-01T12:00:00Z'));
  store = new MemoryStore();
  randomValue = 0.99; // no staged replies or reactions unless a test asks
});
afterEach(() => {
  vi.useRealTimers();
});

describe('the sample adapter', () => {
  it('presents itself as the sample without a native push-to-talk', () => {
    const { adapter } = sample();
    expect(adapter.kind).toBe('mock');
    expect(adapter.nativePushToTalk).toBe(false);
  });

  it('restores nothing when no sign-in is stored', async () => {
    const { adapter } = sample();
    expect(await settle(adapter.sessionRestore())).toBeNull();
  });

  it('signs in, reports connecting, and 500 ms later the snapshot and connected', async () => {
    const { adapter, events } = sample();
    const me = await settle(adapter.login('https://s', 'ada', 'password1'), 700);
    expect(me.username).toBe('ada');
    expect(JSON.parse(store.getItem('oru.mock.session')!)).toEqual({ username: 'ada', serverUrl: 'https://s' });
    expect(events.map((e) => e.type)).toEqual(['connection']);
    expect(events[0].data.state).toBe('connecting');
    await vi.advanceTimersByTimeAsync(500);
    expect(events.map((e) => e.type)).toEqual(['connection', 'snapshot', 'connection']);
    expect(events[2].data).toEqual({ state: 'connected', pingMs: 9, region: 'İstanbul' });
    const snap = events[1].data;
    expect(snap.me.username).toBe('ada');
    expect(snap.guilds).toHaveLength(3);
    expect(snap.guilds[0].guild.ownerId).toBe(snap.me.id);
    const users = new Set<string>();
    for (const g of snap.guilds) for (const m of g.members) users.add(m.user.id);
    expect(users.size).toBeGreaterThanOrEqual(18);
  });

  it('restores a stored sign-in after 450 ms', async () => {
    store.setItem('oru.mock.session', JSON.stringify({ username: 'ada', serverUrl: 'https://s' }));
    const { adapter } = sample();
    const p = adapter.sessionRestore();
    let done = false;
    p.then(() => (done = true));
    await vi.advanceTimersByTimeAsync(449);
    expect(done).toBe(false);
    await vi.advanceTimersByTimeAsync(1);
    expect((await p).username).toBe('ada');
  });

  it.each([
    ['an empty name', '', 'password1', 40100],
    ['a short password', 'ada', 'short', 40100],
    ['the sample wrong password', 'ada', 'yanlis-sifre', 40100],
  ])('refuses %s', async (_n, user, pw, code) => {
    const { adapter } = sample();
    await expect(settle(adapter.login('https://s', user, pw))).rejects.toMatchObject({ code });
  });

  it('events are deep copies delivered a microtask later', async () => {
    const { adapter, runtime } = sample();
    const a: any[] = [];
    const b: any[] = [];
    await adapter.onEvent((e: any) => {
      e.data.x = 'changed';
      a.push(e);
    });
    await adapter.onEvent((e: any) => b.push(e));
    runtime.bus.clientEvent('connection', { state: 'offline' });
    expect(a).toHaveLength(0);
    await Promise.resolve();
    expect(a).toHaveLength(1);
    expect(b[0].data).toEqual({ state: 'offline' });
  });

  it('an unknown command fails as not implemented', async () => {
    const { adapter } = sample();
    await expect(settle(adapter.call('no_such_command'))).rejects.toMatchObject({ code: 'notImplemented' });
  });
});

describe('accounts in the sample', () => {
  it('registration reports every failure at once', async () => {
    const { adapter } = sample();
    const err = await settle(adapter.register('https://s', 'x', 'nope', 'short', { acceptTerms: false, abroadTransferConsent: false })).catch((e) => e);
    expect(err.code).toBe(40000);
    expect(err.errors).toEqual([
      { field: 'termsVersion', message: 'required' },
      { field: 'abroadTransferConsent', message: 'required' },
      { field: 'username', message: 'invalid' },
      { field: 'email', message: 'not a valid email address' },
      { field: 'password', message: 'too short' },
    ]);
  });

  it('a taken name and address are refused', async () => {
    const { adapter } = sample();
    const err = await settle(adapter.register('https://s', 'doluisim', 'dolu@ornek.example', 'password1', { acceptTerms: true, abroadTransferConsent: true })).catch((e) => e);
    expect(err.errors).toEqual([
      { field: 'username', message: 'already taken' },
      { field: 'email', message: 'already taken' },
    ]);
  });

  it('five wrong codes expire the ticket even for the right code, until a resend', async () => {
    const { adapter } = sample();
    const v = await settle(adapter.register('https://s', 'ada', 'ada@example.org', 'password1', { acceptTerms: true, abroadTransferConsent: true }));
    expect(v.email).toBe('a***@e***.org');
    const answers: string[] = [];
    for (let i = 0; i < 5; i++) {
      const e = await settle(adapter.verifyEmail('000000')).catch((x) => x);
      answers.push(e.errors[0].message);
    }
    expect(answers).toEqual(['invalid', 'invalid', 'invalid', 'invalid', 'expired: ask for a new code']);
    const right = await settle(adapter.verifyEmail('804719')).catch((x) => x);
    expect(right.errors[0].message).toBe('expired: ask for a new code');
    const early = await settle(adapter.resendVerification()).catch((x) => x);
    expect(early.code).toBe(42900);
    expect(early.retryAfterMs).toBeGreaterThan(0);
    await vi.advanceTimersByTimeAsync(60_000);
    await settle(adapter.resendVerification());
    const me = await settle(adapter.verifyEmail('804719'));
    expect(me.username).toBe('ada');
  });

  it('verifying without a ticket asks to sign in again', async () => {
    const { adapter } = sample();
    const e = await settle(adapter.verifyEmail('804719')).catch((x) => x);
    expect(e.errors).toEqual([{ field: 'ticket', message: 'expired: sign in again' }]);
  });

  it('a third user-name change within 30 days waits until the oldest change is 30 days old', async () => {
    const { adapter } = await signedIn();
    // Days pass by moving the clock; the staged chatter need not run for them.
    const jump = (ms: number) => vi.setSystemTime(Date.now() + ms);
    await settle(adapter.changeUsername('ada2', 'password1'));
    jump(86_400_000);
    await settle(adapter.changeUsername('ada3', 'password1'));
    const e = await settle(adapter.changeUsername('ada4', 'password1')).catch((x) => x);
    expect(e.code).toBe(42900);
    expect(e.retryAfterMs).toBeGreaterThan(29 * 86_400_000 - 5000);
    expect(e.retryAfterMs).toBeLessThan(29 * 86_400_000);
    jump(e.retryAfterMs - 5000);
    await expect(settle(adapter.changeUsername('ada4', 'password1'), 200)).rejects.toMatchObject({ code: 42900 });
    jump(5000);
    expect((await settle(adapter.changeUsername('ada4', 'password1'))).username).toBe('ada4');
  });

  it('a user-name change keeps the pattern and refuses reserved and unchanged names', async () => {
    const { adapter } = await signedIn();
    for (const [name, message] of [['a b', 'invalid'], ['yonetici', 'already taken'], ['ada', 'must differ from the current name']]) {
      const e = await settle(adapter.changeUsername(name, 'password1')).catch((x) => x);
      expect(e.errors[0], name).toEqual({ field: 'username', message });
    }
  });

  it('account deletion is refused while the user owns guilds', async () => {
    const { adapter } = await signedIn();
    const e = await settle(adapter.deleteAccount('password1')).catch((x) => x);
    expect(e.code).toBe(40924);
    expect(e.guildIds).toHaveLength(1);
  });

  it('only the sample operator reaches the administration views', async () => {
    const { adapter } = await signedIn();
    await expect(settle(adapter.adminOverview())).rejects.toMatchObject({ code: 40300 });
    const op = sample();
    await settle(op.adapter.login('https://s', 'yonetici', 'password1'));
    await expect(settle(op.adapter.adminOverview())).resolves.toMatchObject({ guilds: 3 });
  });
});

describe('messages in the sample', () => {
  function general(events: Array<{ type: string; data: any }>) {
    const snap = events.find((e) => e.type === 'snapshot')!.data;
    return snap.guilds[0].channels.find((c: any) => c.name === 'genel').id as string;
  }

  it('a text with "hata" fails once and is delivered on retry', async () => {
    const { adapter, events } = await signedIn();
    const channel = general(events);
    const { nonce } = await settle(adapter.sendMessage(channel, 'bir hata var'), 150);
    await vi.advanceTimersByTimeAsync(1000);
    const failed = events.find((e) => e.type === 'messageFailed');
    expect(failed?.data).toMatchObject({ nonce, error: { code: 50000 } });
    expect(events.some((e) => e.type === 'messageAck')).toBe(false);
    await settle(adapter.retryMessage(nonce), 150);
    await vi.advanceTimersByTimeAsync(1000);
    const ack = events.find((e) => e.type === 'messageAck');
    expect(ack?.data.nonce).toBe(nonce);
    expect(ack?.data.message.content).toBe('bir hata var');
    const created = events.filter((e) => e.type === 'gateway' && e.data.t === 'messageCreate');
    expect(created.at(-1)!.data.d.id).toBe(ack!.data.message.id);
    const log = await settle(adapter.listMessages(channel), 300);
    expect(log.at(-1).id).toBe(ack!.data.message.id);
  });

  it('messages made within one millisecond keep their order, newest last', async () => {
    const { adapter, events, runtime } = await signedIn();
    const channel = general(events);
    // a random source that would give a falling sequence within the millisecond
    let r = 1;
    const handle = mockHandle(runtime);
    const made: string[] = [];
    for (let i = 0; i < 20; i++) {
      randomValue = (r = r * 0.8);
      made.push(handle.incomingMessage(`filler ${i}`, channel)!.id as string);
    }
    const sorted = [...made].sort((a, b) => (BigInt(a) < BigInt(b) ? -1 : 1));
    expect(sorted).toEqual(made);
    const log = await settle(adapter.listMessages(channel), 300);
    expect(log.at(-1).content).toBe('filler 19');
  });

  it('a discarded message is never delivered', async () => {
    const { adapter, events } = await signedIn();
    const { nonce } = await settle(adapter.sendMessage(general(events), 'selam'), 150);
    await settle(adapter.discardMessage(nonce), 150);
    await vi.advanceTimersByTimeAsync(2000);
    expect(events.some((e) => e.type === 'messageAck')).toBe(false);
    await expect(settle(adapter.retryMessage(nonce))).rejects.toMatchObject({ code: 40400 });
  });

  it('a blank message is refused at once', async () => {
    const { adapter, events } = await signedIn();
    await expect(settle(adapter.sendMessage(general(events), '   '))).rejects.toMatchObject({ code: 40000 });
  });

  it('older pages come before the given message, oldest first', async () => {
    const { adapter, events } = await signedIn();
    const channel = general(events);
    const all = await settle(adapter.listMessages(channel, null, 100), 300);
    // An older page takes 350 to 650 ms to come.
    let came = false;
    const older = adapter.listMessages(channel, all[5].id, 3).then((p: any) => ((came = true), p));
    await vi.advanceTimersByTimeAsync(349);
    expect(came).toBe(false);
    await vi.advanceTimersByTimeAsync(301);
    const page = await older;
    expect(page.map((m: any) => m.id)).toEqual(all.slice(2, 5).map((m: any) => m.id));
  });

  it('reacting twice keeps the count, and a 21st distinct emoji is refused', async () => {
    const { adapter, events } = await signedIn();
    const channel = general(events);
    const [msg] = await settle(adapter.listMessages(channel, null, 1), 300);
    expect(msg.reactions).toHaveLength(1); // the sample's own 🔥
    await settle(adapter.react(channel, msg.id, '🎯'), 200);
    await settle(adapter.react(channel, msg.id, '🎯'), 200);
    let last = events.filter((e) => e.type === 'reactions').at(-1)!.data;
    expect(last.reactions.find((r: any) => r.emoji.name === '🎯')).toEqual({ emoji: { id: null, name: '🎯' }, count: 1, me: true });
    const emojis = ['😀', '😁', '😂', '🤣', '😃', '😄', '😅', '😆', '😉', '😊', '😋', '😎', '😍', '😘', '🥰', '😗', '😙', '🥲'];
    for (const e of emojis) await settle(adapter.react(channel, msg.id, e), 200);
    last = events.filter((e) => e.type === 'reactions').at(-1)!.data;
    expect(last.reactions).toHaveLength(20);
    await expect(settle(adapter.react(channel, msg.id, '🙃'))).rejects.toMatchObject({ code: 40000, errors: [{ field: 'reactions' }] });
    await settle(adapter.react(channel, msg.id, '😀'), 200);
    await expect(settle(adapter.react(channel, msg.id, 'abc'))).rejects.toMatchObject({ code: 40000 });
  });

  it('staged replies and reactions follow a delivered message', async () => {
    randomValue = 0; // every staged chance happens
    const { adapter, events } = await signedIn();
    await settle(adapter.sendMessage(general(events), 'merhaba'), 150);
    await vi.advanceTimersByTimeAsync(6000);
    const types = events.map((e) => (e.type === 'gateway' ? e.data.t : e.type));
    expect(types).toContain('messageAck');
    expect(types).toContain('typingStart');
    expect(types).toContain('reactions');
    expect(events.filter((e) => e.type === 'gateway' && e.data.t === 'messageCreate').length).toBeGreaterThanOrEqual(2);
  });

  it('sending to a user who blocks the user fails', async () => {
    const s = await signedIn();
    const snap = s.events.find((e) => e.type === 'snapshot')!.data;
    const dm = snap.dms.find((d: any) => d.recipients.length === 2);
    mockHandle(s.runtime).blockedBy(dm.recipients[1].id);
    await expect(settle(s.adapter.sendMessage(dm.id, 'selam'))).rejects.toMatchObject({ code: 40300 });
  });

  it('signing out stops every staged timer and empties the world', async () => {
    const { adapter, events } = await signedIn();
    await settle(adapter.logout(), 200);
    const before = events.length;
    await vi.advanceTimersByTimeAsync(120_000);
    expect(events.length).toBe(before);
    await expect(settle(adapter.getSnapshot())).rejects.toMatchObject({ code: 10003 });
    expect(store.getItem('oru.mock.session')).toBeNull();
  });
});

describe('staged situations and settings', () => {
  it('dropping the connection reconnects after 3 seconds', async () => {
    const s = await signedIn();
    mockHandle(s.runtime).dropConnection();
    await Promise.resolve();
    expect(s.events.at(-1)!.data.state).toBe('reconnecting');
    await vi.advanceTimersByTimeAsync(3000);
    expect(s.events.at(-1)).toEqual({ type: 'connection', data: { state: 'connected', pingMs: 9, region: 'İstanbul' } });
  });

  it('volumes and audio settings live in local storage', async () => {
    const { adapter } = await signedIn();
    await settle(adapter.setUserVolume('5', 1.5), 200);
    await settle(adapter.setStreamVolume('5', 0.5), 200);
    expect(await settle(adapter.getUserVolumes(), 200)).toEqual({ 5: { voice: 1.5, stream: 0.5 } });
    await expect(settle(adapter.setUserVolume('5', 3))).rejects.toMatchObject({ code: 40000 });
    const audio = await settle(adapter.getAudioSettings(), 200);
    expect(audio).toMatchObject({ echoCancellation: true, noiseSuppression: 'standard', gate: { mode: 'auto' }, jitterMode: 'balanced' });
    expect(await settle(adapter.getAutostart(), 200)).toBe(true);
    expect(await settle(adapter.getAutostartHidden(), 200)).toBe(false);
  });

  it('joining voice connects and a full room is refused', async () => {
    const { adapter, events } = await signedIn();
    const snap = events.find((e) => e.type === 'snapshot')!.data;
    const lobby = snap.guilds[0].channels.find((c: any) => c.name === 'Lobi').id;
    expect(await settle(adapter.joinVoice(lobby), 200)).toEqual({ kind: 'joined' });
    await vi.advanceTimersByTimeAsync(300);
    expect(events.filter((e) => e.type === 'voice').map((e) => e.data.state)).toEqual(['connecting', 'connected']);
    await settle(adapter.leaveVoice(), 200);
    expect(events.filter((e) => e.type === 'voice').at(-1)!.data).toMatchObject({ state: 'idle', channelId: null });
  });
});

describe('the sample covers the command manifest', () => {
  it('answers every command of the manifest', async () => {
    const manifest = (await import('../../src/lib/commands.manifest.json')).default;
    const { runtime } = sample();
    const missing = Object.keys(manifest.commands).filter((c) => !runtime.service.isKnownCommand(c));
    expect(missing).toEqual([]);
  });
});

describe('emulated service rules', () => {
  function firstGuild(events: Array<{ type: string; data: any }>) {
    return events.find((e) => e.type === 'snapshot')!.data.guilds[0];
  }

  it('webhooks: names of 1 to 80 characters, at most 15 per channel', async () => {
    const { adapter, events } = await signedIn();
    const channel = firstGuild(events).channels.find((c: any) => c.kind === 'text').id;
    await expect(settle(adapter.createWebhook(channel, ' '))).rejects.toMatchObject({ code: 40000, errors: [{ field: 'name' }] });
    await expect(settle(adapter.createWebhook(channel, 'x'.repeat(81)))).rejects.toMatchObject({ code: 40000 });
    for (let i = 0; i < 15; i++) await settle(adapter.createWebhook(channel, `kanca ${i}`), 200);
    await expect(settle(adapter.createWebhook(channel, 'one more'))).rejects.toMatchObject({ code: 40000, errors: [{ field: 'webhooks' }] });
    expect(await settle(adapter.listWebhooks(channel), 200)).toHaveLength(15);
  });

  it('channels: only categories hold channels, names of 1 to 100', async () => {
    const { adapter, events } = await signedIn();
    const g = firstGuild(events);
    const text = g.channels.find((c: any) => c.kind === 'text');
    const category = g.channels.find((c: any) => c.kind === 'category');
    await expect(settle(adapter.createChannel(g.guild.id, { kind: 'text', name: 'a', parentId: text.id }))).rejects.toMatchObject({ errors: [{ field: 'parentId' }] });
    await expect(settle(adapter.createChannel(g.guild.id, { kind: 'text', name: '' }))).rejects.toMatchObject({ errors: [{ field: 'name' }] });
    const made = await settle(adapter.createChannel(g.guild.id, { kind: 'category', name: 'Yeni', nameAlign: 'center' }), 200);
    expect(made.nameAlign).toBeNull();
    const inside = await settle(adapter.createChannel(g.guild.id, { kind: 'text', name: 'iç', parentId: category.id }), 200);
    expect(inside.parentId).toBe(category.id);
    expect(events.some((e) => e.type === 'gateway' && e.data.t === 'channelCreate' && e.data.d.id === inside.id)).toBe(true);
  });

  it('guild access: a listed guild needs a description and a category', async () => {
    const { adapter, events } = await signedIn();
    const g = firstGuild(events);
    const e = await settle(adapter.setGuildAccess(g.guild.id, 'public', ' ', null, null)).catch((x) => x);
    expect(e.errors.map((f: any) => f.field)).toEqual(['description', 'category']);
    const long = await settle(adapter.setGuildAccess(g.guild.id, 'inviteOnly', 'x'.repeat(301), null, null)).catch((x) => x);
    expect(long.errors).toEqual([{ field: 'description', message: 'too long (300)' }]);
    await settle(adapter.setGuildAccess(g.guild.id, 'public', 'Hoş geldin', 'gaming', 'tr'), 200);
    const update = events.filter((e) => e.type === 'gateway' && e.data.t === 'guildUpdate').at(-1)!.data.d;
    expect(update).toMatchObject({ access: 'public', description: 'Hoş geldin', category: 'gaming' });
    await settle(adapter.setGuildAccess(g.guild.id, 'inviteOnly', 'x'.repeat(300), null, null), 200);
  });

  it('a guild the user does not manage refuses administration', async () => {
    const { adapter, events } = await signedIn();
    const other = events.find((e) => e.type === 'snapshot')!.data.guilds[1];
    await expect(settle(adapter.setGuildAccess(other.guild.id, 'closed', null, null, null))).rejects.toMatchObject({ code: 40300 });
    await expect(settle(adapter.createRole(other.guild.id, { name: 'x' }))).rejects.toMatchObject({ code: 40300 });
  });

  it('join requests: public guilds are joined, a request already waiting is answered unchanged', async () => {
    const { adapter } = await signedIn();
    const page = await settle(adapter.discoverGuilds({ limit: 50 }), 200);
    const open = page.guilds.find((g: any) => g.access === 'public' && !g.member);
    const byRequest = page.guilds.find((g: any) => g.access === 'request' && !g.member);
    await expect(settle(adapter.requestJoin(open.id))).rejects.toMatchObject({ errors: [{ message: 'public: join it' }] });
    await expect(settle(adapter.requestJoin(byRequest.id, 'x'.repeat(301)))).rejects.toMatchObject({ errors: [{ field: 'message' }] });
    const first = await settle(adapter.requestJoin(byRequest.id, 'merhaba'), 200);
    const again = await settle(adapter.requestJoin(byRequest.id, 'başka'), 200);
    expect(again).toEqual(first);
    await expect(settle(adapter.joinGuild(byRequest.id))).rejects.toMatchObject({ code: 40925 });
  });

  it('GIFs: pages of 8 to 50, "yok" finds nothing, switched off fails as unavailable', async () => {
    const s = await signedIn();
    const first = await settle(s.adapter.trendingGifs('tr'), 200);
    expect(first.gifs).toHaveLength(24);
    expect(first.next).toBe('24');
    const rest = await settle(s.adapter.trendingGifs('tr', first.next, 24), 200);
    expect(rest.gifs).toHaveLength(6);
    expect(rest.next).toBeUndefined();
    await expect(settle(s.adapter.trendingGifs('tr', null, 7))).rejects.toMatchObject({ code: 40000 });
    expect((await settle(s.adapter.searchGifs('yok', 'tr'), 200)).gifs).toEqual([]);
    expect((await settle(s.adapter.searchGifs('KEDİ', 'tr', null, 8), 200)).gifs.length).toBeGreaterThan(0);
    const a = await settle(s.adapter.searchGifs('zzz', 'tr', null, 8), 200);
    const b = await settle(s.adapter.searchGifs('zzz', 'tr', null, 8), 200);
    expect(a).toEqual(b);
    mockHandle(s.runtime).gifsOff();
    await expect(settle(s.adapter.trendingGifs('tr'))).rejects.toMatchObject({ code: 50304 });
    expect(await settle(s.adapter.gifStatus(), 200)).toEqual({ available: false });
  });

  it('uploads report progress at 30, 70 and 100 percent and can be cancelled', async () => {
    const { adapter, events } = await signedIn();
    const channel = firstGuild(events).channels.find((c: any) => c.kind === 'text').id;
    const file = Object.assign(new Blob([new Uint8Array(100)], { type: 'image/png' }), { name: 'resim.png' });
    const att = await settle(adapter.uploadAttachment(channel, file, 'up1'), 1000);
    expect(att).toMatchObject({ filename: 'resim.png', contentType: 'image/png', sizeBytes: 100 });
    expect(events.filter((e) => e.type === 'uploadProgress').map((e) => e.data.sent)).toEqual([30, 70, 100]);
    const pending = adapter.uploadAttachment(channel, file, 'up2');
    const outcome = pending.catch((e: unknown) => e);
    await vi.advanceTimersByTimeAsync(300);
    await settle(adapter.cancelUpload('up2'), 200);
    expect(await outcome).toMatchObject({ code: 10012 });
  });

  it('uploads check placeholders, HD versions and voice messages', async () => {
    const s = await signedIn();
    const channel = firstGuild(s.events).channels.find((c: any) => c.kind === 'text').id;
    const png = new Blob([new Uint8Array(10)], { type: 'image/png' });
    for (const bad of [encodeBase64url(new Uint8Array(65)), '', 'AAE=']) {
      await expect(settle(s.adapter.uploadAttachmentWith(channel, png, { placeholder: bad }, 'p1'))).rejects.toMatchObject({ errors: [{ field: 'placeholder' }] });
    }
    const fits = await settle(s.adapter.uploadAttachmentWith(channel, png, { placeholder: encodeBase64url(new Uint8Array(64)) }, 'p0'), 1000);
    expect(fits.placeholder).toHaveLength(86);
    await expect(settle(s.adapter.uploadAttachmentWith(channel, png, { hdOf: '123' }, 'p2'))).rejects.toMatchObject({ errors: [{ field: 'hdOf' }] });
    const voice = new Blob([new Uint8Array(10)], { type: 'audio/mp4' });
    await expect(settle(s.adapter.uploadVoice(channel, voice, { durationMs: 0, waveform: 'AAEC' }, 'v1'))).rejects.toMatchObject({ errors: [{ field: 'voiceDurationMs' }] });
    const ok = await settle(s.adapter.uploadVoice(channel, voice, { durationMs: 1500, waveform: 'AAEC' }, 'v2'), 1000);
    expect(ok.voice).toEqual({ durationMs: 1500, waveform: 'AAEC' });
    mockHandle(s.runtime).failNextUpload();
    await expect(settle(s.adapter.uploadAttachment(channel, png, 'u3'))).rejects.toMatchObject({ code: 10001 });
  });

  it('polls: ended, duplicate, single-answer and unknown answers are refused', async () => {
    const s = await signedIn();
    const channel = firstGuild(s.events).channels.find((c: any) => c.kind === 'text').id;
    const msg = s.runtime.service.postAs(s.runtime.service.world!.me, channel, '')!;
    msg.poll = { question: 'Ne zaman?', answers: [{ id: 1, text: 'Cuma' }, { id: 2, text: 'Cumartesi' }], allowMultiselect: false, expiresAt: Date.now() + 3_600_000, closed: false, results: [], totalVoters: 0 };
    for (const [ids, message] of [[[1, 1], 'duplicate answer'], [[1, 2], 'one answer only'], [[3], 'unknown answer']] as const) {
      await expect(settle(s.adapter.votePoll(channel, msg.id, ids))).rejects.toMatchObject({ errors: [{ message }] });
    }
    await settle(s.adapter.votePoll(channel, msg.id, [2]), 200);
    const poll = s.events.filter((e) => e.type === 'poll').at(-1)!.data.poll;
    expect(poll.totalVoters).toBe(1);
    expect(poll.results.find((r: any) => r.answerId === 2)).toEqual({ answerId: 2, count: 1, me: true });
    await settle(s.adapter.endPoll(channel, msg.id), 200);
    const update = s.events.filter((e) => e.type === 'gateway' && e.data.t === 'messageUpdate').at(-1)!.data.d;
    expect(update.poll.closed).toBe(true);
    expect(update.poll.results.every((r: any) => !('me' in r))).toBe(true);
    await expect(settle(s.adapter.votePoll(channel, msg.id, [1]))).rejects.toMatchObject({ errors: [{ field: 'poll', message: 'the poll has ended' }] });
  });

  it('status colour warnings: low contrast against the background and too-similar pairs', async () => {
    const { adapter } = await signedIn();
    const warnings = await settle(adapter.statusColorWarnings({ online: '#ffffff', idle: '#fefefe' }, '#ffffff'), 200);
    expect(warnings).toContainEqual({ kind: 'lowContrast', status: 'online' });
    expect(warnings).toContainEqual({ kind: 'tooSimilar', first: 'online', second: 'idle' });
    expect(await settle(adapter.statusColorWarnings({}, '#0b0e1a'), 200)).toEqual([]);
  });

  it('personal settings keep the switched-off sounds in event order', async () => {
    const { adapter, events } = await signedIn();
    const out = await settle(adapter.updatePersonalSettings({ sounds: { set: 'kristal', events: { message: false, join: false, bogus: false } } }), 200);
    expect(out.sounds).toEqual({ set: 'kristal', off: ['join', 'message'] });
    const again = await settle(adapter.updatePersonalSettings({ sounds: { events: { join: true } }, statusColors: { online: '#ABCDEF', bogus: '#000000', idle: 'red' } }), 200);
    expect(again).toEqual({ sounds: { set: 'kristal', off: ['message'] }, statusColors: { online: '#abcdef' } });
    expect(events.filter((e) => e.type === 'personalSettings')).toHaveLength(2);
  });

  it('pictures set in the sample get a local address; an empty body clears', async () => {
    const s = await signedIn();
    const png = new Blob([new Uint8Array([1, 2, 3])], { type: 'image/png' });
    await settle(s.adapter.setImage('avatar', png), 200);
    const me = s.events.filter((e) => e.type === 'gateway' && e.data.t === 'userUpdate').at(-1)!.data.d;
    expect(me.avatar).toMatch(/^[0-9a-f]{16}$/);
    expect(s.runtime.service.pictures.get(me.avatar)).toBeTruthy();
    await settle(s.adapter.setImage('avatar', null), 200);
    expect(s.events.filter((e) => e.type === 'gateway' && e.data.t === 'userUpdate').at(-1)!.data.d.avatar).toBeNull();
    const other = s.events.find((e) => e.type === 'snapshot')!.data.guilds[1].guild.id;
    await expect(settle(s.adapter.setImage('icon', png, other))).rejects.toMatchObject({ code: 40300 });
  });

  it('member pictures belong to the guild they are set in; the account keeps its own', async () => {
    const s = await signedIn();
    const png = new Blob([new Uint8Array([4, 5, 6])], { type: 'image/png' });
    const guild = s.events.find((e) => e.type === 'snapshot')!.data.guilds[0].guild.id;
    const before = s.events.filter((e) => e.type === 'gateway' && e.data.t === 'userUpdate').length;
    await settle(s.adapter.setImage('member-banner', png, guild), 200);
    const member = s.events.filter((e) => e.type === 'gateway' && e.data.t === 'guildMemberUpdate').at(-1)!.data.d;
    expect(member.guildId).toBe(guild);
    expect(member.banner).toMatch(/^[0-9a-f]{16}$/);
    expect(member.avatar ?? null).toBeNull();
    expect(s.events.filter((e) => e.type === 'gateway' && e.data.t === 'userUpdate')).toHaveLength(before);
    await settle(s.adapter.setImage('member-banner', null, guild), 200);
    expect(s.events.filter((e) => e.type === 'gateway' && e.data.t === 'guildMemberUpdate').at(-1)!.data.d.banner).toBeNull();
    // without a guild the command cannot say whose picture it is
    await expect(settle(s.adapter.setImage('member-avatar', png))).rejects.toMatchObject({ code: 10005 });
  });
});
