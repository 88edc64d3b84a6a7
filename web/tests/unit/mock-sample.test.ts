import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { decodeBase64url } from '../../src/lib/media/base64url';
import { thumbHashToRgba } from '../../src/lib/media/thumbhash';
import { sampleEmojiUrl } from '../../src/lib/adapter/mock';
import { SAMPLE_ACTIONS } from '../../src/lib/adapter/mock/audit';
import { PERM } from '../../src/lib/adapter/mock/world';
import { channelNamed, gatewayOf, ofType, resetSample, settle, signedIn } from './mock-helpers';

const DAY = 86_400_000;

beforeEach(() => resetSample());
afterEach(() => vi.useRealTimers());

describe('the sample world', () => {
  it('has 19 people with tiers, badges, devices, and three guilds with their tags and limits', async () => {
    const { snapshot } = await signedIn();
    const users = new Map<string, any>();
    for (const g of snapshot.guilds) for (const m of g.members) users.set(m.user.id, m.user);
    expect(users.size).toBe(19);
    const all = [...users.values()];
    expect(all.filter((u) => u.bot)).toHaveLength(1);
    expect(all.filter((u) => u.tier === 'velmora').map((u) => u.id)).toContain(snapshot.me.id);
    expect(all.filter((u) => u.tier === 'velmora')).toHaveLength(3);
    expect(all.filter((u) => u.tier === 'quorin')).toHaveLength(1);
    expect(all.flatMap((u) => u.badges).sort()).toEqual(['earlySupporter', 'founder']);
    const presences = snapshot.guilds.flatMap((g: any) => g.presences);
    expect(presences.every((p: any) => p.devices.length <= 3)).toBe(true);
    const [own, community, third] = snapshot.guilds;
    expect([own.guild.plan, community.guild.plan, third.guild.plan]).toEqual(['free', 'internal', 'free']);
    expect(own.guild.ownerId).toBe(snapshot.me.id);
    expect(community.guild.limits.max_members).toBe('unlimited');
    expect(own.guild.tag.style).toMatchObject({ shape: 'shield', font: 'serif', gradient: { angle: 135 }, emoji: { name: '🌙' } });
    expect(community.guild.tag.style).toMatchObject({ shape: 'hexagon', font: 'mono' });
    expect(own.voiceStates.filter((v: any) => v.streaming)).toHaveLength(2);
    const voice = own.channels.filter((c: any) => c.kind === 'voice');
    expect(voice.map((c: any) => [c.voice.maxUsers, c.voice.path, c.nameAlign])).toEqual([
      [null, 'server', null],
      [5, 'server', null],
      [16, 'direct', null],
      [null, 'server', 'center'],
      [null, 'server', 'right'],
    ]);
  });

  it('histories carry pictures with placeholders, voice messages, polls, a GIF, code and formulas', async () => {
    const s = await signedIn();
    const log = await settle(s.adapter.listMessages(channelNamed(s.snapshot.guilds[0], 'genel').id, null, 100), 300);
    const pictures = log.flatMap((m: any) => m.attachments).filter((a: any) => a.contentType === 'image/png');
    expect(pictures.length).toBeGreaterThanOrEqual(3);
    for (const p of pictures) {
      const hash = decodeBase64url(p.placeholder)!;
      expect(hash.length).toBeLessThanOrEqual(64);
      const blurred = thumbHashToRgba(hash);
      expect(Math.max(blurred.w, blurred.h)).toBe(32);
      expect(p.url).toBeTruthy();
    }
    const voices = log.flatMap((m: any) => m.attachments).filter((a: any) => a.voice);
    expect(voices.length).toBe(2);
    for (const v of voices) expect(decodeBase64url(v.voice.waveform)).toHaveLength(100);
    expect(voices[0].voice.waveform).not.toBe(voices[1].voice.waveform);
    expect(log.filter((m: any) => m.poll).map((m: any) => m.poll.closed)).toEqual([false, true]);
    const gif = log.find((m: any) => m.gif).gif;
    expect(gif.blur).toMatch(/^data:image\/png;base64,/);
    expect(new URL(gif.preview.url).host).toMatch(/^media[012]\.gifs\.example$/);
    const text = log.map((m: any) => m.content).join('\n');
    for (const lang of ['ts', 'python', 'rust', 'json', 'diff']) expect(text).toContain('```' + lang);
    expect(text).toContain('$$e^{i\\pi} + 1 = 0$$');
    expect(text).toContain('$$\\frac{1}{$$');
    expect(log.map((m: any) => m.language)).toEqual(expect.arrayContaining(['en', 'fr', 'de', 'es', 'tr']));
  });

  it('eight drawn custom emojis, two animated, each with a picture', async () => {
    const { snapshot } = await signedIn();
    const emojis = snapshot.guilds[0].emojis;
    expect(emojis).toHaveLength(8);
    expect(emojis.filter((e: any) => e.animated)).toHaveLength(2);
    for (const e of emojis) expect(sampleEmojiUrl(e.id)).toBeTruthy();
  });

  it('49 directory cards in pages, one of them closed', async () => {
    const s = await signedIn();
    const first = await settle(s.adapter.discoverGuilds({}), 200);
    expect(first.guilds).toHaveLength(24);
    expect(first.nextCursor).toBe('24');
    const second = await settle(s.adapter.discoverGuilds({ cursor: first.nextCursor }), 200);
    const third = await settle(s.adapter.discoverGuilds({ cursor: second.nextCursor }), 200);
    expect(third.nextCursor).toBeUndefined();
    const cards = [...first.guilds, ...second.guilds, ...third.guilds];
    expect(new Set(cards.map((c: any) => c.id)).size).toBe(49);
    expect(cards.filter((c: any) => c.access === 'closed')).toHaveLength(1);
    expect(cards.filter((c: any) => c.member).map((c: any) => c.name).sort()).toEqual(['Gece Kulübü', 'Topluluk Meydanı']);
  });
});

describe('sample chatter', () => {
  it('two announcements in the first seconds, then someone types and writes every 22 to 40 s', async () => {
    const s = await signedIn();
    const news = channelNamed(s.snapshot.guilds[0], 'duyurular').id;
    await vi.advanceTimersByTimeAsync(4000);
    expect(gatewayOf(s.events, 'messageCreate').filter((m) => m.channelId === news)).toHaveLength(2);
    const mark = s.events.length;
    await vi.advanceTimersByTimeAsync(10 * 60_000);
    const later = s.events.slice(mark);
    const written = gatewayOf(later, 'messageCreate');
    expect(written.length).toBeGreaterThanOrEqual(15); // 600 s at most 40 s apart
    expect(written.length).toBeLessThanOrEqual(28); // and at least 22 s apart
    expect(gatewayOf(later, 'typingStart').length).toBe(written.length);
  });
});

describe('the sample audit log', () => {
  async function auditPage(s: any, query: any): Promise<any> {
    return settle(s.adapter.auditLog(s.snapshot.guilds[0].guild.id, query), 200);
  }

  it('some 50 entries over some 200 days cover 38 kinds; pages show the last 90 days, newest first', async () => {
    const s = await signedIn();
    const raw = s.runtime.service.world!.audit.map((r) => r.entry);
    expect(raw.length).toBeGreaterThanOrEqual(45);
    expect(new Set(raw.map((e) => e.action)).size).toBe(38);
    expect(new Set(raw.map((e) => e.action))).toEqual(new Set(SAMPLE_ACTIONS));
    const oldest = Math.min(...raw.map((e) => e.at));
    expect(Date.now() - oldest).toBeGreaterThan(180 * DAY);
    const page = await auditPage(s, {});
    expect(page.days).toBe(90);
    expect(page.entries.length).toBeGreaterThan(10);
    expect(page.entries.every((e: any) => Date.now() - e.at <= 90 * DAY)).toBe(true);
    const times = page.entries.map((e: any) => e.at);
    expect([...times].sort((a, b) => b - a)).toEqual(times);
    const ids = page.users.map((u: any) => u.id);
    expect([...ids].sort((a, b) => (a.length - b.length) || (a < b ? -1 : 1))).toEqual(ids);
    for (const e of page.entries) if (e.actorId) expect(ids).toContain(e.actorId);
  });

  it('pages by "before" are filled by target count and add up to the whole list', async () => {
    const s = await signedIn();
    const whole = (await auditPage(s, { limit: 100 })).entries;
    const seen: any[] = [];
    let before: string | undefined;
    for (let i = 0; i < 50; i++) {
      const page = await auditPage(s, { limit: 5, before });
      const weight = page.entries.reduce((n: number, e: any) => n + Math.max(1, e.targets.length), 0);
      expect(weight <= 5 || page.entries.length === 1).toBe(true);
      seen.push(...page.entries);
      if (!page.hasMore) break;
      before = page.entries.at(-1).id;
      await vi.advanceTimersByTimeAsync(2500); // stay under 30 reads a minute
    }
    expect(seen.map((e) => e.id)).toEqual(whole.map((e: any) => e.id));
  });

  it('filters by group and by the acting user', async () => {
    const s = await signedIn();
    const whole = (await auditPage(s, { limit: 100 })).entries;
    let total = 0;
    for (const group of ['members', 'voice', 'channels', 'roles', 'messages', 'community']) {
      const page = await auditPage(s, { limit: 100, group });
      expect(page.entries.every((e: any) => e.group === group)).toBe(true);
      total += page.entries.length;
    }
    expect(total).toBe(whole.length);
    const actor = whole.find((e: any) => e.actorId && e.actorId !== s.snapshot.me.id).actorId;
    const mine = await auditPage(s, { limit: 100, user: actor });
    expect(mine.entries.length).toBeGreaterThan(0);
    expect(mine.entries.every((e: any) => e.actorId === actor)).toBe(true);
  });

  it.each([
    [{ limit: 0 }, 'limit'],
    [{ limit: 101 }, 'limit'],
    [{ group: 'everything' }, 'group'],
  ])('refuses %j', async (query, field) => {
    const s = await signedIn();
    await expect(auditPage(s, query)).rejects.toMatchObject({ code: 40000, errors: [{ field }] });
  });

  it('is read at most 30 times a minute and needs the audit permission', async () => {
    const s = await signedIn();
    for (let i = 0; i < 30; i++) await auditPage(s, { limit: 1 });
    await expect(auditPage(s, { limit: 1 })).rejects.toMatchObject({ code: 42900 });
    const community = s.snapshot.guilds[1].guild.id;
    await expect(settle(s.adapter.auditLog(community, {}), 200)).rejects.toMatchObject({ code: 40300 });
  });

  it('hides the external ids of linked-id entries from those who may not manage links', async () => {
    const s = await signedIn();
    const w = s.runtime.service.world!;
    const entry = w.guilds[1];
    entry.permissions = PERM.VIEW_AUDIT_LOG.toString();
    const linked = w.audit.find((r) => r.entry.action === 'linked_id.set')!.entry;
    w.audit.unshift({ guildId: entry.guild.id, entry: { ...linked, at: Date.now() - DAY } });
    const page = await settle(s.adapter.auditLog(entry.guild.id, {}), 200);
    expect(page.entries[0].action).toBe('linked_id.set');
    expect(page.entries[0].options).toEqual({ provider: 'tessel' });
    const own = await settle(s.adapter.auditLog(w.guilds[0].guild.id, {}), 200);
    expect(own.entries.filter((e: any) => e.action === 'linked_id.set').every((e: any) => e.options.externalId)).toBe(true);
  });

  it('the user\'s own administration enters the log', async () => {
    const s = await signedIn();
    const g = s.snapshot.guilds[0];
    const role = await settle(s.adapter.createRole(g.guild.id, { name: 'yeni' }), 200);
    const page = await auditPage(s, { limit: 1 });
    expect(page.entries[0]).toMatchObject({ action: 'role.create', group: 'roles', actorId: s.snapshot.me.id, targets: [{ kind: 'role', id: role.id, name: 'yeni' }] });
  });
});

describe('sample moderation data', () => {
  it('four linked ids and three reports, two of them open', async () => {
    const s = await signedIn();
    const g = s.snapshot.guilds[0];
    expect(await settle(s.adapter.linkedIds(g.guild.id), 200)).toHaveLength(4);
    expect(g.openReports).toBe(2);
    const open = await settle(s.adapter.guildReports(g.guild.id, 'open', null, 50), 200);
    const resolved = await settle(s.adapter.guildReports(g.guild.id, 'resolved', null, 50), 200);
    expect(open).toHaveLength(2);
    expect(resolved).toHaveLength(1);
    expect(open[0].snapshot).toMatchObject({ kind: 'message', guildName: 'Gece Kulübü' });
    expect(open[0]).not.toHaveProperty('reporterId');
    await settle(s.adapter.setReportStatus(g.guild.id, open[0].id, 'dismissed'), 200);
    expect(await settle(s.adapter.guildReports(g.guild.id, 'open', null, 50), 200)).toHaveLength(1);
  });

  it('join requests wait in the user\'s guild; answering them lets people in or sends them away', async () => {
    const s = await signedIn();
    const g = s.snapshot.guilds[0];
    expect(g.pendingJoinRequests).toBe(3);
    const waiting = await settle(s.adapter.joinRequests(g.guild.id, null, null), 200);
    expect(waiting).toHaveLength(3);
    await settle(s.adapter.approveJoinRequest(g.guild.id, waiting[0].userId), 200);
    expect(gatewayOf(s.events, 'guildMemberAdd').at(-1).user.id).toBe(waiting[0].userId);
    expect(gatewayOf(s.events, 'joinRequestCreate').at(-1)).toEqual({ guildId: g.guild.id, count: 2 });
    await expect(settle(s.adapter.rejectJoinRequest(g.guild.id, waiting[1].userId, 'x'.repeat(301)))).rejects.toMatchObject({ errors: [{ field: 'reason' }] });
    await settle(s.adapter.rejectJoinRequest(g.guild.id, waiting[1].userId, ' Kurallar '), 200);
    expect(await settle(s.adapter.joinRequests(g.guild.id, waiting[0].id, 10), 200)).toHaveLength(1);
  });

  it('the user\'s own requests: a rejection waits out its cooling time, a closed guild takes no one', async () => {
    const s = await signedIn();
    expect(s.snapshot.joinRequestUpdates.map((u: any) => u.status).sort()).toEqual(['approved', 'rejected']);
    const cards = (await settle(s.adapter.discoverGuilds({ limit: 50 }), 200)).guilds;
    const rejected = cards.find((c: any) => c.rejectedUntil);
    const asked = Date.now();
    const e = await settle(s.adapter.requestJoin(rejected.id, 'tekrar')).catch((x) => x);
    expect(e.code).toBe(42900);
    expect(e.retryAfterMs).toBeGreaterThanOrEqual(rejected.rejectedUntil - Date.now());
    expect(e.retryAfterMs).toBeLessThanOrEqual(rejected.rejectedUntil - asked);
    expect(e.retryAfterMs).toBeGreaterThan(DAY);
    const closed = cards.find((c: any) => c.access === 'closed');
    await expect(settle(s.adapter.joinGuild(closed.id))).rejects.toMatchObject({ code: 40304 });
    const open = cards.find((c: any) => c.access === 'public' && !c.member);
    const joined = await settle(s.adapter.joinGuild(open.id), 200);
    expect(joined.guild.id).toBe(open.id);
    expect(ofType(s.events, 'guild').at(-1).guild.id).toBe(open.id);
    const other = cards.find((c: any) => c.access === 'request' && !c.requested && !c.rejectedUntil && !c.member);
    await expect(settle(s.adapter.withdrawJoinRequest(other.id))).rejects.toMatchObject({ code: 40400 });
  });
});

describe('sample role events', () => {
  it('a new role arrives as the role itself, and the roles it pushed down follow', async () => {
    const { adapter, events, snapshot } = await signedIn();
    const guild = snapshot.guilds.find((g: any) => g.guild.name === 'Gece Kulübü');
    const before = new Map(guild.roles.map((r: any) => [r.id, r.position]));
    const role = await settle(adapter.createRole(guild.guild.id, { name: 'Yayıncı' }));
    const created = gatewayOf(events, 'guildRoleCreate');
    expect(created).toEqual([role]);
    expect(created[0]).toMatchObject({ id: role.id, guildId: guild.guild.id, name: 'Yayıncı', position: 1 });
    const moved = gatewayOf(events, 'guildRoleUpdate');
    expect(moved.length).toBeGreaterThan(0);
    for (const r of moved) expect(r.position).toBe((before.get(r.id) as number) + 1);
  });

  it('giving a role sends the member record the store applies', async () => {
    const { adapter, events, snapshot } = await signedIn();
    const guild = snapshot.guilds.find((g: any) => g.guild.name === 'Gece Kulübü');
    const kaan = guild.members.find((m: any) => m.user.username === 'kaan');
    const role = guild.roles.find((r: any) => r.id !== guild.guild.id && !kaan.member.roleIds.includes(r.id));
    await settle(adapter.setMemberRole(guild.guild.id, kaan.user.id, role.id, true));
    const [sent] = gatewayOf(events, 'guildMemberUpdate');
    expect(sent).toMatchObject({ userId: kaan.user.id, guildId: guild.guild.id });
    expect(sent.roleIds).toContain(role.id);
    expect(sent.user).toBeUndefined();
  });
});
