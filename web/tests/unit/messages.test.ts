import { describe, expect, it, vi } from 'vitest';
import { ErrorCode as C } from '../../src/lib/adapter/errors';
import { insertMessage, KEEP_ABOVE, KEEP_SENT, MessageStore, NEWER_KEEP, NEWER_PAGE, PAGE_SIZE, replySnippet, sentItem, type LogItem, type Message, type MessageTexts } from '../../src/lib/state/messages.svelte';

const msg = (id: string, extra: Partial<Message> = {}): Message => ({ id, channelId: 'c', authorId: 'u2', content: `m${id}`, nonce: null, reactions: [], ...extra });

const texts: MessageTexts = {
  pollInvalid: 'invalid', pollClosed: 'closed', pollForbidden: 'forbidden', pollVoteFailed: 'voteFailed', pollEndFailed: 'endFailed',
  reactionsGone: 'gone', reactionsRateLimited: 'slow', reactionsLimit: 'limit', reactionsInvalid: 'rInvalid', reactionsForbidden: 'rForbidden',
  reactionsFailed: 'rFailed', reactionsClearFailed: 'clearFailed',
  componentsTimeout: (n) => `timeout ${n}`, componentsOffline: (n) => `offline ${n}`, componentsRateLimited: 'cSlow', componentsGone: 'cGone', componentsFailed: 'cFailed',
};

function setup(adapter: Record<string, any> = {}) {
  const toasts: string[] = [];
  const base = {
    listMessages: vi.fn(async () => []),
    sendDraft: vi.fn(async () => ({ nonce: 'n1' })),
    retryMessage: vi.fn(async () => null),
    discardMessage: vi.fn(async () => null),
    editMessage: vi.fn(async () => null),
    deleteMessage: vi.fn(async () => null),
    sendTyping: vi.fn(async () => null),
    react: vi.fn(async () => null),
    unreact: vi.fn(async () => null),
    votePoll: vi.fn(async () => null),
  };
  const a = { ...base, ...adapter };
  const recorded: string[] = [];
  let now = 1_000_000;
  const store = new MessageStore({
    adapter: a,
    meId: () => 'me',
    toast: (_k, text, detail) => toasts.push(detail ? `${text}|${detail}` : text),
    recordEmoji: (e) => recorded.push(e),
    now: () => now,
    texts: () => texts,
  });
  return { store, a, toasts, recorded, tick: (ms: number) => (now += ms) };
}

const keys = (store: MessageStore, ch = 'c') => store.peekLog(ch).items.map((it) => `${it.key}:${it.state}`);

describe('log order', () => {
  it('inserts by id, shorter ids first, unsent items last', () => {
    let items = [sentItem(msg('100')), sentItem(msg('300'))];
    items.push({ ...sentItem(msg('local:1')), state: 'pending', nonce: 'x' });
    items = insertMessage(items, msg('99'));
    items = insertMessage(items, msg('200'));
    items = insertMessage(items, msg('1000'));
    expect(items.map((i) => i.key)).toEqual(['99', '100', '200', '300', '1000', 'local:1']);
    // The gateway copy of the pending message replaces it.
    items = insertMessage(items, msg('1001', { nonce: 'x' }));
    expect(items.map((i) => `${i.key}:${i.state}`)).toEqual(['99:sent', '100:sent', '200:sent', '300:sent', '1000:sent', '1001:sent']);
  });

  it('cuts reply snippets before a split mention', () => {
    expect(replySnippet('a  b\n c')).toBe('a b c');
    const text = 'x'.repeat(95) + ' <@123456>';
    expect(replySnippet(text)).toBe('x'.repeat(95) + '…');
    // split between its "<" and "@"
    expect(replySnippet('a'.repeat(99) + '<@42> tail')).toBe('a'.repeat(99) + '…');
    // a mention that ends at the cut stays whole
    expect(replySnippet('a'.repeat(95) + '<@42> tail')).toBe('a'.repeat(95) + '<@42>…');
    // "<@" that no mention follows is text, cut where it falls
    expect(replySnippet('a'.repeat(97) + '<@12 tail')).toBe('a'.repeat(97) + '<@1…');
    expect(replySnippet('a'.repeat(97) + '<@x> tail')).toBe('a'.repeat(97) + '<@x…');
  });
});

describe('opening and paging', () => {
  it('opens once and pages older messages before the existing ones', async () => {
    const first = Array.from({ length: 50 }, (_, i) => msg(String(1000 + i)));
    const older = [msg('999'), msg('1000')];
    const { store, a } = setup({ listMessages: vi.fn(async (_c: string, before: string | null) => (before ? older : first)) });
    await Promise.all([store.openChannel('c'), store.openChannel('c')]);
    expect(a.listMessages).toHaveBeenCalledTimes(1);
    expect(store.peekLog('c').hasMore).toBe(true);
    expect(await store.loadOlder('c')).toBe(1);
    expect(a.listMessages).toHaveBeenLastCalledWith('c', '1000', 50);
    expect(store.peekLog('c').items[0].key).toBe('999');
    expect(store.peekLog('c').hasMore).toBe(false);
    expect(await store.loadOlder('c')).toBe(0);
  });

  it('stops paging a log without sent messages', async () => {
    const { store, a } = setup();
    await store.openChannel('c');
    store.peekLog('c').hasMore = true;
    expect(await store.loadOlder('c')).toBe(0);
    expect(store.peekLog('c').hasMore).toBe(false);
    expect(a.listMessages).toHaveBeenCalledTimes(1);
  });

  it('trims to the newest 200 sent messages', async () => {
    const page = Array.from({ length: 50 }, (_, i) => msg(String(1000 + i)));
    const { store } = setup({ listMessages: vi.fn(async () => page) });
    await store.openChannel('c');
    const log = store.peekLog('c');
    log.items = Array.from({ length: 250 }, (_, i) => sentItem(msg(String(1000 + i))));
    log.hasMore = false;
    store.trimLog('c');
    expect(log.items.length).toBe(200);
    expect(log.items[0].key).toBe('1050');
    expect(log.hasMore).toBe(true);
  });
});

describe('a log followed at its end', () => {
  const sentRun = (n: number) => Array.from({ length: n }, (_, i) => sentItem(msg(String(10_000 + i))));
  const unsent = (key: string, state: 'pending' | 'failed'): LogItem => ({ ...sentItem(msg(key)), key, state, nonce: `n-${key}` });
  const cases: Array<{ name: string; items: LogItem[]; loadingOlder?: boolean; cut: boolean; kept: number; first?: string; unsent?: string[] }> = [
    { name: 'a page past the kept messages stays whole', items: sentRun(KEEP_SENT + PAGE_SIZE), cut: false, kept: KEEP_SENT + PAGE_SIZE, first: '10000' },
    { name: 'one more is cut back to the newest', items: sentRun(KEEP_SENT + PAGE_SIZE + 1), cut: true, kept: KEEP_SENT, first: String(10_000 + PAGE_SIZE + 1) },
    {
      name: 'the unsent messages stay whatever is cut',
      items: [...sentRun(KEEP_SENT + PAGE_SIZE + 10), unsent('local:1', 'pending'), unsent('local:2', 'failed')],
      cut: true,
      kept: KEEP_SENT + 2,
      first: String(10_000 + PAGE_SIZE + 10),
      unsent: ['local:1:pending', 'local:2:failed'],
    },
    { name: 'nothing is cut while older history is loading', items: sentRun(KEEP_SENT + PAGE_SIZE + 1), loadingOlder: true, cut: false, kept: KEEP_SENT + PAGE_SIZE + 1, first: '10000' },
  ];
  for (const c of cases)
    it(c.name, async () => {
      const { store } = setup();
      await store.openChannel('c');
      const log = store.peekLog('c');
      log.items = c.items;
      log.hasMore = false;
      log.loadingOlder = !!c.loadingOlder;
      expect(store.keepNewest('c')).toBe(c.cut);
      expect(log.items.length).toBe(c.kept);
      expect(log.items[0].key).toBe(c.first);
      expect(log.hasMore).toBe(c.cut);
      const sent = log.items.filter((it) => it.state === 'sent');
      expect(sent.at(-1)?.key).toBe(c.items.filter((it) => it.state === 'sent').at(-1)?.key);
      if (c.unsent) expect(keys(store).filter((k) => !k.endsWith(':sent'))).toEqual(c.unsent);
    });

  it('grows no more than a page past the kept messages however many arrive', async () => {
    const { store } = setup();
    await store.openChannel('c');
    let most = 0;
    for (let i = 0; i < 1_000; i++) {
      store.onMessageCreate(msg(String(20_000 + i)));
      store.keepNewest('c');
      most = Math.max(most, store.peekLog('c').items.length);
    }
    expect(most).toBe(KEEP_SENT + PAGE_SIZE);
    expect(store.peekLog('c').items.at(-1)?.key).toBe('20999');
  });
});

describe('a channel left at its end', () => {
  const arrive = (store: MessageStore, from: number, n: number) => {
    for (let i = 0; i < n; i++) store.onMessageCreate(msg(String(from + i)));
  };
  it('keeps only its newest messages while no view shows it, whatever arrives', async () => {
    const { store } = setup();
    await store.openChannel('c');
    store.leaveAtEnd('c');
    arrive(store, 30_000, 1_000);
    const log = store.peekLog('c');
    expect(log.items.length).toBeLessThanOrEqual(KEEP_SENT + PAGE_SIZE);
    expect(log.items.at(-1)?.key).toBe('30999');
    expect(log.hasMore).toBe(true);
  });
  it('keeps what arrives again once a view shows it, the view saying what goes', async () => {
    const { store } = setup();
    await store.openChannel('c');
    store.leaveAtEnd('c');
    store.shown('c');
    arrive(store, 40_000, KEEP_SENT + PAGE_SIZE + 10);
    expect(store.peekLog('c').items.filter((it) => it.state === 'sent').length).toBeGreaterThan(KEEP_SENT + PAGE_SIZE);
  });
});

describe('a channel left while reading further up', () => {
  // A channel on the service: ids 100000 up, paged as the service pages (oldest
  // first; the newest before an id, or the oldest after one).
  const service = (n: number) => {
    const all = Array.from({ length: n }, (_, i) => msg(String(100_000 + i)));
    const listMessages = vi.fn(async (_c: string, before: string | null, limit: number, after?: string | null) => {
      if (after != null && before === null) {
        const from = all.findIndex((m) => Number(m.id) > Number(after));
        return from < 0 ? [] : all.slice(from, from + limit);
      }
      const end = before === null ? all.length : all.findIndex((m) => m.id === before);
      return all.slice(Math.max(0, end - limit), end);
    });
    const post = (extra: Partial<Message> = {}) => {
      const m = msg(String(100_000 + all.length), extra);
      all.push(m);
      return m;
    };
    return { all, listMessages, post };
  };
  const id = (i: number) => String(100_000 + i);
  const sentKeys = (store: MessageStore) => store.peekLog('c').items.filter((it) => it.state === 'sent').map((it) => it.key);
  // Opened, then read up to the start of a channel of `n` messages.
  async function readUp(n: number) {
    const svc = service(n);
    const t = setup({ listMessages: svc.listMessages });
    await t.store.openChannel('c');
    while (t.store.peekLog('c').hasMore) await t.store.loadOlder('c');
    return { ...t, svc };
  }
  const contiguous = (ks: string[]) => ks.every((k, i) => i === 0 || Number(k) === Number(ks[i - 1]) + 1);

  const roads: Array<{ name: string; n: number; at: number; arrive: number; first: number; last: number; gap: boolean }> = [
    { name: 'far up: what is around the reading position, the rest left to the service', n: 1_000, at: 300, arrive: 0, first: 300 - KEEP_ABOVE, last: 300 - KEEP_ABOVE + KEEP_SENT - 1, gap: true },
    { name: 'far up, with a thousand messages arriving while away: none of them gathered', n: 1_000, at: 300, arrive: 1_000, first: 300 - KEEP_ABOVE, last: 300 - KEEP_ABOVE + KEEP_SENT - 1, gap: true },
    { name: 'near the start: the channel from its start', n: 1_000, at: 10, arrive: 0, first: 0, last: KEEP_SENT - 1, gap: true },
    { name: 'a little up: the newest messages, still reaching the present', n: 1_000, at: 950, arrive: 0, first: 1_000 - KEEP_SENT, last: 999, gap: false },
    { name: 'a little up, a page arriving: taken in, still reaching the present', n: 1_000, at: 950, arrive: PAGE_SIZE, first: 1_000 - KEEP_SENT, last: 999 + PAGE_SIZE, gap: false },
    { name: 'a little up, more than a page arriving: cut below the reading position', n: 1_000, at: 950, arrive: 500, first: 950 - KEEP_ABOVE, last: 950 - KEEP_ABOVE + KEEP_SENT - 1, gap: true },
    { name: 'a short channel: whole, arrivals taken in', n: 120, at: 30, arrive: 20, first: 0, last: 139, gap: false },
  ];
  for (const r of roads)
    it(r.name, async () => {
      const { store, svc } = await readUp(r.n);
      store.leaveReading('c', id(r.at));
      for (let i = 0; i < r.arrive; i++) store.onMessageCreate(svc.post());
      const ks = sentKeys(store);
      expect(ks[0]).toBe(id(r.first));
      expect(ks.at(-1)).toBe(id(r.last));
      expect(contiguous(ks)).toBe(true);
      expect(ks).toContain(id(r.at));
      expect(store.peekLog('c').newerAfter).toBe(r.gap ? id(r.last) : null);
      expect(store.peekLog('c').hasMore).toBe(r.first > 0);
    });

  it('an own message acknowledged while away past what the log keeps leaves no pending item behind', async () => {
    const { store, svc, a } = await readUp(1_000);
    a.sendDraft = vi.fn(async () => ({ nonce: 'mine' }));
    await store.sendMessage('c', 'hello');
    store.leaveReading('c', id(300));
    store.onMessageCreate(svc.post({ nonce: 'mine', authorId: 'me' }));
    expect(store.peekLog('c').items.filter((it) => it.state !== 'sent')).toEqual([]);
    expect(sentKeys(store).length).toBe(KEEP_SENT);
  });

  it('opened again: the reading position is there, and scrolling down reaches every message up to the present', async () => {
    const { store, svc } = await readUp(1_000);
    store.leaveReading('c', id(300));
    for (let i = 0; i < 300; i++) store.onMessageCreate(svc.post());
    store.shown('c');
    expect(sentKeys(store)).toContain(id(300));
    await store.loadNewer('c');
    const ks = sentKeys(store);
    expect(ks[0]).toBe(id(300 - KEEP_ABOVE));
    expect(ks.at(-1)).toBe(id(1_299));
    expect(contiguous(ks)).toBe(true);
    expect(store.peekLog('c').newerAfter).toBeNull();
    // Back at the present: what arrives is taken in again.
    store.onMessageCreate(svc.post());
    expect(sentKeys(store).at(-1)).toBe(id(1_300));
  });

  it('a stretch longer than is taken in at once comes in steps, leaving no message out', async () => {
    const { store, svc } = await readUp(200);
    store.leaveReading('c', id(60));
    // Cut as soon as more than a page arrives: the log stops at the newest kept.
    for (let i = 0; i < NEWER_KEEP + 500; i++) store.onMessageCreate(svc.post());
    const stop = store.peekLog('c').newerAfter;
    expect(stop).toBe(id(60 - KEEP_ABOVE + KEEP_SENT - 1));
    store.shown('c');
    await store.loadNewer('c');
    expect(store.peekLog('c').newerAfter).toBe(id(Number(stop) - 100_000 + NEWER_KEEP));
    await store.loadNewer('c');
    const ks = sentKeys(store);
    expect(store.peekLog('c').newerAfter).toBeNull();
    expect(ks[0]).toBe(id(60 - KEEP_ABOVE));
    expect(ks.at(-1)).toBe(id(svc.all.length - 1));
    expect(contiguous(ks)).toBe(true);
  });

  it('a busy day away: loading on from the cut asks for what it takes in, forward from there, never the whole way back', async () => {
    const { store, svc } = await readUp(1_000);
    store.leaveReading('c', id(300));
    for (let i = 0; i < 20_000; i++) store.onMessageCreate(svc.post());
    store.shown('c');
    const cut = store.peekLog('c').newerAfter!;
    for (let step = 0; step < 2; step++) {
      svc.listMessages.mockClear();
      const from = store.peekLog('c').newerAfter!;
      await store.loadNewer('c');
      const calls = svc.listMessages.mock.calls;
      // Each page asked for after the newest it has, and no more of them than is taken in.
      expect(calls.map((c) => c[3])).toEqual(Array.from({ length: NEWER_KEEP / NEWER_PAGE }, (_, i) => id(Number(from) - 100_000 + i * NEWER_PAGE)));
      expect(calls.every((c) => c[1] === null)).toBe(true);
      expect(store.peekLog('c').newerAfter).toBe(id(Number(cut) - 100_000 + (step + 1) * NEWER_KEEP));
    }
    const ks = sentKeys(store);
    expect(ks.length).toBe(KEEP_SENT + 2 * NEWER_KEEP);
    expect(contiguous(ks)).toBe(true);
  });

  // How the walk forward ends, by what the service answers after the cut.
  const ends: Array<{ name: string; answer: (after: string) => Message[]; calls: number; gap: boolean; added: number }> = [
    { name: 'an empty page: the present reached', answer: () => [], calls: 1, gap: false, added: 0 },
    { name: 'a short page: taken in, the present reached', answer: (a) => [msg(String(Number(a) + 1)), msg(String(Number(a) + 2))], calls: 1, gap: false, added: 2 },
    {
      name: 'a full page of nothing newer (a service repeating itself): the walk ends, the gap kept',
      answer: () => Array.from({ length: NEWER_PAGE }, (_, i) => msg(String(100_000 + i))),
      calls: 1,
      gap: true,
      added: 0,
    },
    {
      name: 'the same full page again and again: taken in once, the walk ends, the gap kept after it',
      answer: () => Array.from({ length: NEWER_PAGE }, (_, i) => msg(String(200_000 + i))),
      calls: 2,
      gap: true,
      added: NEWER_PAGE,
    },
  ];
  for (const e of ends)
    it(`loading on from the cut, ${e.name}`, async () => {
      const { store, svc } = await readUp(1_000);
      store.leaveReading('c', id(300));
      store.shown('c');
      const before = sentKeys(store);
      svc.listMessages.mockClear();
      svc.listMessages.mockImplementation(async (_c, _b, _l, after) => e.answer(after!));
      await store.loadNewer('c');
      expect(svc.listMessages).toHaveBeenCalledTimes(e.calls);
      const ks = sentKeys(store);
      expect(ks.slice(0, before.length)).toEqual(before);
      expect(ks.length - before.length).toBe(e.added);
      expect(store.peekLog('c').newerAfter).toBe(e.gap ? ks.at(-1) : null);
    });

  it('a message that arrives while the rest is loading is kept', async () => {
    const { store, svc } = await readUp(1_000);
    store.leaveReading('c', id(300));
    store.shown('c');
    let release!: () => void;
    const gate = new Promise<void>((r) => (release = r));
    const real = svc.listMessages.getMockImplementation()!;
    svc.listMessages.mockImplementationOnce(async (c, b, l, after) => {
      const page = await real(c, b, l, after);
      await gate;
      return page;
    });
    const loading = store.loadNewer('c');
    const late = svc.post();
    store.onMessageCreate(late);
    release();
    await loading;
    const ks = sentKeys(store);
    expect(ks.at(-1)).toBe(late.id);
    expect(contiguous(ks)).toBe(true);
  });

  it('a failed load keeps the stretch to load again, and drops nothing the user has', async () => {
    const { store, svc, toasts } = await readUp(1_000);
    store.leaveReading('c', id(300));
    store.shown('c');
    const before = sentKeys(store);
    svc.listMessages.mockRejectedValueOnce({ code: 'network', message: 'offline' });
    await store.loadNewer('c');
    expect(toasts).toEqual(['offline']);
    expect(sentKeys(store)).toEqual(before);
    expect(store.peekLog('c').newerAfter).toBe(before.at(-1));
    expect(store.peekLog('c').loadingNewer).toBe(false);
  });

  // Holds the service's next answer until released; `fetched` settles once
  // the service has read the page.
  const holdNext = (svc: ReturnType<typeof service>) => {
    let release!: () => void;
    let read!: () => void;
    const gate = new Promise<void>((r) => (release = r));
    const fetched = new Promise<void>((r) => (read = r));
    const real = svc.listMessages.getMockImplementation()!;
    svc.listMessages.mockImplementationOnce(async (c, b, l, after) => {
      const page = await real(c, b, l, after);
      read();
      await gate;
      return page;
    });
    return { release, fetched };
  };
  const itemOf = (store: MessageStore, key: string) => store.peekLog('c').items.find((it) => it.key === key);
  const thumbs = [{ emoji: { name: '👍', id: null }, count: 1, me: false }];
  const poll = (count: number) => ({ question: 'q', answers: [{ id: 1, text: 'a' }], results: [{ answerId: 1, count, me: false }], totalVoters: count, closed: false });

  // What happens to a message while a load runs, after the load fetched its
  // page (or before the page that holds it): it holds once the load is done.
  // `fetched` is a message in the page the load has already fetched.
  const changes: Array<{ name: string; during: (t: { store: MessageStore; svc: ReturnType<typeof service>; fetched: Message }) => string; check: (store: MessageStore, key: string) => void }> = [
    {
      name: 'a message created, then deleted, does not come back',
      during: ({ store, svc }) => {
        const x = svc.post();
        store.onMessageCreate(x);
        svc.all.splice(svc.all.indexOf(x), 1);
        store.onMessageDelete('c', x.id);
        return x.id;
      },
      check: (store, key) => expect(itemOf(store, key)).toBeUndefined(),
    },
    {
      name: 'an edit of a message already fetched is kept',
      during: ({ store, svc, fetched }) => {
        const edited = { ...fetched, content: 'edited', editedAt: 'now' };
        svc.all[svc.all.indexOf(fetched)] = edited;
        store.onClientEvent({ type: 'gateway', data: { t: 'messageUpdate', d: edited } });
        return fetched.id;
      },
      check: (store, key) => expect(itemOf(store, key)?.message.content).toBe('edited'),
    },
    {
      name: 'a deletion of a message already fetched holds',
      during: ({ store, svc, fetched }) => {
        svc.all.splice(svc.all.indexOf(fetched), 1);
        store.onClientEvent({ type: 'gateway', data: { t: 'messageDelete', d: { channelId: 'c', id: fetched.id } } });
        return fetched.id;
      },
      check: (store, key) => expect(itemOf(store, key)).toBeUndefined(),
    },
    {
      name: 'a message created, then edited before its page is fetched, shows the edit',
      during: ({ store, svc }) => {
        const x = svc.post();
        store.onMessageCreate(x);
        const edited = { ...x, content: 'edited' };
        svc.all[svc.all.indexOf(x)] = edited;
        store.onMessageUpdate(edited);
        return x.id;
      },
      check: (store, key) => expect(itemOf(store, key)?.message.content).toBe('edited'),
    },
    {
      name: 'a reaction to a message already fetched is kept',
      during: ({ store, fetched }) => {
        store.onClientEvent({ type: 'reactions', data: { channelId: 'c', messageId: fetched.id, reactions: thumbs } });
        return fetched.id;
      },
      check: (store, key) => expect(itemOf(store, key)?.message.reactions).toEqual(thumbs),
    },
    {
      name: 'a vote counted on a poll already fetched is kept',
      during: ({ store, fetched }) => {
        store.onClientEvent({ type: 'poll', data: { channelId: 'c', messageId: fetched.id, poll: poll(1) } });
        return fetched.id;
      },
      check: (store, key) => expect(itemOf(store, key)?.message.poll.totalVoters).toBe(1),
    },
  ];
  // The loads that bring a log read far up back towards the present, with a
  // message each fetches in its first answer.
  const loads: Array<{ name: string; run: (store: MessageStore) => Promise<unknown>; fetched: number }> = [
    { name: 'loading on from the cut', run: (store) => store.loadNewer('c'), fetched: 460 },
    { name: 'jumping to the present', run: (store) => store.jumpToPresent('c'), fetched: 960 },
  ];
  for (const l of loads)
    for (const c of changes)
      it(`while ${l.name}: ${c.name}`, async () => {
        const { store, svc } = await readUp(1_000);
        svc.all[l.fetched] = { ...svc.all[l.fetched], poll: poll(0) };
        store.leaveReading('c', id(300));
        store.shown('c');
        const held = holdNext(svc);
        const loading = l.run(store);
        await held.fetched;
        const key = c.during({ store, svc, fetched: svc.all[l.fetched] });
        held.release();
        await loading;
        c.check(store, key);
        expect(store.peekLog('c').newerAfter).toBeNull();
        expect(sentKeys(store)).toEqual(svc.all.slice(-sentKeys(store).length).map((m) => m.id));
      });

  it('jumping to the present while older history loads leaves no hole: the old page is dropped', async () => {
    const { store, svc } = await readUp(1_000);
    store.leaveReading('c', id(300));
    store.shown('c');
    const held = holdNext(svc);
    const older = store.loadOlder('c');
    await held.fetched;
    await store.jumpToPresent('c');
    held.release();
    expect(await older).toBe(0);
    expect(sentKeys(store)).toEqual(svc.all.slice(-PAGE_SIZE).map((m) => m.id));
    expect(store.peekLog('c').hasMore).toBe(true);
    // Scrolling up again goes on from the newest page.
    await store.loadOlder('c');
    const ks = sentKeys(store);
    expect(ks[0]).toBe(id(1_000 - 2 * PAGE_SIZE));
    expect(contiguous(ks)).toBe(true);
  });

  // A channel left while its load runs keeps, once the load is done, what a
  // channel left that way keeps.
  const leftMidLoad: Array<{ name: string; leave: (store: MessageStore) => void; first: number; last: number }> = [
    { name: 'reading further up: the messages around the reading position', leave: (store) => store.leaveReading('c', id(300)), first: 300 - KEEP_ABOVE, last: 300 - KEEP_ABOVE + KEEP_SENT - 1 },
    { name: 'at the end of what it holds: its newest messages', leave: (store) => store.leaveAtEnd('c'), first: 450 + NEWER_KEEP - KEEP_SENT, last: 450 + NEWER_KEEP - 1 },
  ];
  for (const r of leftMidLoad)
    for (const older of [false, true])
      it(`left while loading on${older ? ' with older history loading too, the older page answered last' : ''}, ${r.name}`, async () => {
        const { store, svc } = await readUp(3_000);
        store.leaveReading('c', id(300));
        store.shown('c');
        const olderHeld = older ? holdNext(svc) : null;
        const paging = older ? store.loadOlder('c') : null;
        const held = holdNext(svc);
        const loading = store.loadNewer('c');
        await held.fetched;
        r.leave(store);
        held.release();
        await loading;
        olderHeld?.release();
        await paging;
        const ks = sentKeys(store);
        expect(ks[0]).toBe(id(r.first));
        expect(ks.at(-1)).toBe(id(r.last));
        expect(contiguous(ks)).toBe(true);
        expect(store.peekLog('c').newerAfter).toBe(id(r.last));
      });

  // What the user does to a message during a load, after the service told of a
  // change to it: the user's act is the later one and holds once the load is
  // done, before its echo comes. The log holds the message in both loads; the
  // jump's page holds it too, fetched before the act.
  const acted: Array<{ name: string; run: (store: MessageStore) => Promise<unknown>; n: number }> = [
    { name: 'loading on from the cut', run: (store) => store.loadNewer('c'), n: 1_000 },
    { name: 'jumping to the present', run: (store) => store.jumpToPresent('c'), n: 480 },
  ];
  const target = id(440);
  const acts: Array<{ name: string; loads: string[]; act: (store: MessageStore, m: Message) => Promise<void>; check: (store: MessageStore) => void }> = [
    {
      name: 'an own edit shows its text, the change kept beside it',
      loads: ['loading on from the cut', 'jumping to the present'],
      act: async (store, m) => {
        store.onMessageUpdate({ ...m, embeds: [{ url: 'u' }] });
        await store.editMessage('c', m.id, 'mine');
      },
      check: (store) => {
        expect(itemOf(store, target)?.message.content).toBe('mine');
        expect(itemOf(store, target)?.message.embeds).toEqual([{ url: 'u' }]);
      },
    },
    {
      name: 'an own vote waiting for its confirmation stays',
      loads: ['loading on from the cut', 'jumping to the present'],
      act: async (store, m) => {
        store.onMessageUpdate({ ...m, poll: poll(3) });
        await store.votePoll(itemOf(store, m.id)!.message, [1]);
        expect(store.votes.get(m.id)?.phase).toBe('confirming');
      },
      check: (store) => {
        expect(store.votes.get(target)).toEqual({ answerIds: [1], phase: 'confirming' });
        expect(itemOf(store, target)?.message.poll.totalVoters).toBe(3);
      },
    },
    {
      name: 'an own deletion holds',
      loads: ['jumping to the present'],
      act: async (store, m) => {
        store.onMessageUpdate({ ...m, content: 'changed' });
        await store.deleteMessage('c', m.id);
      },
      check: (store) => expect(itemOf(store, target)).toBeUndefined(),
    },
  ];
  for (const l of acted)
    for (const c of acts.filter((c) => c.loads.includes(l.name)))
      it(`while ${l.name}, after a change told by the service: ${c.name}`, async () => {
        const { store, svc } = await readUp(l.n);
        svc.all[440] = { ...svc.all[440], poll: poll(0) };
        store.leaveReading('c', id(300));
        store.shown('c');
        const held = holdNext(svc);
        const loading = l.run(store);
        await held.fetched;
        await c.act(store, itemOf(store, target)!.message);
        held.release();
        await loading;
        c.check(store);
        expect(store.peekLog('c').newerAfter).toBeNull();
      });

  // A refused edit or delete during a load, refused before it ends or after:
  // the message as it was, and the log whole up to the present.
  const refusals: Array<{ kind: 'edit' | 'delete'; when: 'during' | 'after' }> = [
    { kind: 'edit', when: 'during' },
    { kind: 'edit', when: 'after' },
    { kind: 'delete', when: 'during' },
    { kind: 'delete', when: 'after' },
  ];
  for (const l of acted)
    for (const r of refusals)
      it(`while ${l.name}: a refused ${r.kind}, refused ${r.when} the load, undoes only itself`, async () => {
        const { store, svc, a, toasts } = await readUp(l.n);
        let refuse!: (e: unknown) => void;
        const answer = new Promise<never>((_, reject) => (refuse = reject));
        a.editMessage = vi.fn(() => answer);
        a.deleteMessage = vi.fn(() => answer);
        store.leaveReading('c', id(300));
        store.shown('c');
        const held = holdNext(svc);
        const loading = l.run(store);
        await held.fetched;
        const doing = r.kind === 'edit' ? store.editMessage('c', target, 'refused') : store.deleteMessage('c', target);
        if (r.when === 'during') {
          refuse({ code: C.FORBIDDEN, message: 'no' });
          await doing;
        }
        held.release();
        await loading;
        if (r.when === 'after') {
          refuse({ code: C.FORBIDDEN, message: 'no' });
          await doing;
        }
        expect(itemOf(store, target)?.message.content).toBe(`m${target}`);
        expect(store.peekLog('c').newerAfter).toBeNull();
        const ks = sentKeys(store);
        expect(ks).toEqual(svc.all.slice(-ks.length).map((m) => m.id));
        expect(ks).toContain(target);
        expect(toasts).toEqual(['no']);
      });

  it('a failed load with events in its record keeps none of them to play later, and the next load brings the rest', async () => {
    const { store, svc, toasts } = await readUp(1_000);
    store.leaveReading('c', id(300));
    store.shown('c');
    const before = sentKeys(store);
    let release!: () => void;
    const gate = new Promise<void>((r) => (release = r));
    svc.listMessages.mockImplementationOnce(async () => {
      await gate;
      throw { code: 'network', message: 'offline' };
    });
    const loading = store.loadNewer('c');
    const created = svc.post();
    store.onMessageCreate(created);
    const edited = { ...svc.all[320], content: 'edited' };
    svc.all[320] = edited;
    store.onMessageUpdate(edited);
    svc.all.splice(330, 1);
    store.onMessageDelete('c', id(330));
    release();
    expect(await loading).toBe(false);
    expect(toasts).toEqual(['offline']);
    // The stretch still ends where it did: what was created past it is left to the service.
    expect(store.peekLog('c').newerAfter).toBe(before.at(-1));
    expect(sentKeys(store)).toEqual(before.filter((k) => k !== id(330)));
    expect(itemOf(store, id(320))?.message.content).toBe('edited');
    // The next load plays nothing of the failed one over what came since.
    const again = { ...edited, content: 'edited again' };
    svc.all[320] = again;
    store.onMessageUpdate(again);
    expect(await store.loadNewer('c')).toBe(true);
    const ks = sentKeys(store);
    expect(ks).toEqual(svc.all.slice(-ks.length).map((m) => m.id));
    expect(ks.at(-1)).toBe(created.id);
    expect(itemOf(store, id(320))?.message.content).toBe('edited again');
  });

  // A jump to a message past the cut (a reply, a search result) loads on until
  // the log holds it or has passed where it would be, and stops at a load that
  // brings the log no further: asking again would only repeat it.
  const walks: Array<{ name: string; service: (svc: ReturnType<typeof service>) => void; to: number; got: boolean; calls: number; held: boolean; toasts: string[] }> = [
    { name: 'to a message there: held', service: () => {}, to: 2_000, got: true, calls: 2 * (NEWER_KEEP / NEWER_PAGE), held: true, toasts: [] },
    { name: 'to a deleted message: stops once past it', service: (svc) => void svc.all.splice(2_000, 1), to: 2_000, got: true, calls: 2 * (NEWER_KEEP / NEWER_PAGE), held: false, toasts: [] },
    { name: 'with the service failing: one load, its error told once', service: (svc) => svc.listMessages.mockRejectedValue({ code: 'network', message: 'offline' }), to: 2_000, got: false, calls: 1, held: false, toasts: ['offline'] },
    {
      name: 'with the service repeating itself: one load',
      service: (svc) => svc.listMessages.mockResolvedValue(svc.all.slice(0, NEWER_PAGE)),
      to: 2_000,
      got: true,
      calls: 1,
      held: false,
      toasts: [],
    },
  ];
  for (const w of walks)
    it(`a jump past the cut ${w.name}`, async () => {
      const { store, svc, toasts } = await readUp(3_000);
      store.leaveReading('c', id(300));
      store.shown('c');
      w.service(svc);
      svc.listMessages.mockClear();
      expect(await store.loadNewerTo('c', id(w.to))).toBe(w.got);
      expect(svc.listMessages).toHaveBeenCalledTimes(w.calls);
      expect(!!itemOf(store, id(w.to))).toBe(w.held);
      expect(toasts).toEqual(w.toasts);
    });

  // A jump to a message above the log (a reply) loads older pages until the log
  // holds it or has passed where it would be. True ends the walk (the view says
  // "not found" when the message is still missing), false is a failed load whose
  // error was told: so a page that brings nothing new must end it with true.
  const olderWalks: Array<{ name: string; service: (svc: ReturnType<typeof service>) => void; scrolling?: boolean; leave?: (store: MessageStore) => void; got: boolean; calls: number; held: boolean; toasts: string[] }> = [
    { name: 'to a message there: held', service: () => {}, got: true, calls: 5, held: true, toasts: [] },
    { name: 'with a page already loading: waits for it and goes on', service: () => {}, scrolling: true, got: true, calls: 5, held: true, toasts: [] },
    { name: 'to a deleted message: stops once past it', service: (svc) => void svc.all.splice(700, 1), got: true, calls: 5, held: false, toasts: [] },
    { name: 'with the service failing: one load, its error told once', service: (svc) => svc.listMessages.mockRejectedValue({ code: 'network', message: 'offline' }), got: false, calls: 1, held: false, toasts: ['offline'] },
    { name: 'with the service repeating the newest page: one load, the walk over', service: (svc) => svc.listMessages.mockResolvedValue(svc.all.slice(-PAGE_SIZE)), got: true, calls: 1, held: false, toasts: [] },
    // No view shows the channel any more: each page would be cut again at once.
    { name: 'in a channel left at its end meanwhile: the page on its way, then over', service: () => {}, leave: (store) => store.leaveAtEnd('c'), got: true, calls: 1, held: false, toasts: [] },
    { name: 'in a channel left while reading meanwhile: the page on its way, then over', service: () => {}, leave: (store) => store.leaveReading('c', id(990)), got: true, calls: 1, held: false, toasts: [] },
  ];
  for (const w of olderWalks)
    it(`a jump up the log ${w.name}`, async () => {
      const svc = service(1_000);
      const { store, toasts } = setup({ listMessages: svc.listMessages });
      await store.openChannel('c');
      w.service(svc);
      svc.listMessages.mockClear();
      const scrolled = w.scrolling ? store.loadOlder('c') : null;
      const walk = store.loadOlderTo('c', id(700));
      w.leave?.(store);
      expect(await walk).toBe(w.got);
      await scrolled;
      expect(svc.listMessages).toHaveBeenCalledTimes(w.calls);
      expect(!!itemOf(store, id(700))).toBe(w.held);
      expect(toasts).toEqual(w.toasts);
    });

  it('a jump up the log ends when the user jumps to the present meanwhile', async () => {
    const { store, svc } = await readUp(3_000);
    store.leaveReading('c', id(300));
    store.shown('c');
    svc.listMessages.mockClear();
    const walk = store.loadOlderTo('c', id(20));
    await store.jumpToPresent('c');
    expect(await walk).toBe(true);
    // the present's page, and the walk's pages until it lands (one on its way, one
    // more at most): no walk up again from the present (it took 21)
    expect(svc.listMessages.mock.calls.length).toBeLessThanOrEqual(3);
    expect(store.peekLog('c').newerAfter).toBeNull();
  });

  // A deletion refused once a jump to the present is done puts back the
  // message as the log would hold it now: the copy the jump brought, and what
  // the service told of it since; nothing once the service told it deleted.
  const fire = [{ emoji: { name: '🔥', id: null }, count: 2, me: false }];
  const putBack: Array<{ name: string; after: (store: MessageStore, m: Message) => void; check: (m: Message | undefined) => void }> = [
    { name: 'the copy the load brought', after: () => {}, check: (m) => expect(m).toMatchObject({ content: 'loaded', reactions: thumbs }) },
    { name: 'an edit told since', after: (store, m) => store.onMessageUpdate({ ...m, content: 'edited since', reactions: [] }), check: (m) => expect(m).toMatchObject({ content: 'edited since', reactions: thumbs }) },
    { name: 'reactions told since', after: (store, m) => store.setReactions('c', m.id, fire), check: (m) => expect(m).toMatchObject({ content: 'loaded', reactions: fire }) },
    { name: 'nothing: the service told it deleted', after: (store, m) => store.onMessageDelete('c', m.id), check: (m) => expect(m).toBeUndefined() },
  ];
  for (const c of putBack)
    it(`a deletion refused after a jump to the present puts back ${c.name}`, async () => {
      const { store, svc, a, toasts } = await readUp(480);
      let refuse!: (e: unknown) => void;
      a.deleteMessage = vi.fn(() => new Promise<never>((_, reject) => (refuse = reject)));
      store.leaveReading('c', id(300));
      store.shown('c');
      const loaded = { ...svc.all[440], content: 'loaded', reactions: thumbs };
      svc.all[440] = loaded;
      const held = holdNext(svc);
      const loading = store.jumpToPresent('c');
      await held.fetched;
      const doing = store.deleteMessage('c', target);
      held.release();
      await loading;
      expect(itemOf(store, target)).toBeUndefined();
      c.after(store, loaded);
      refuse({ code: C.FORBIDDEN, message: 'no' });
      await doing;
      c.check(itemOf(store, target)?.message);
      expect(toasts).toEqual(['no']);
    });

  it('an own edit made while a jump to the present runs keeps the service\'s edit time when the page already carries the edit', async () => {
    const { store, svc, a } = await readUp(480);
    a.editMessage = vi.fn(async (_c: string, messageId: string, content: string) => {
      const at = svc.all.findIndex((m) => m.id === messageId);
      svc.all[at] = { ...svc.all[at], content, editedAt: '2026-12-31T10:00:00Z' };
      return null;
    });
    store.leaveReading('c', id(300));
    store.shown('c');
    // the page is read only once the edit is taken
    let release!: () => void;
    let asked!: () => void;
    const gate = new Promise<void>((r) => (release = r));
    const started = new Promise<void>((r) => (asked = r));
    const real = svc.listMessages.getMockImplementation()!;
    svc.listMessages.mockImplementationOnce(async (c, b, l, after) => {
      asked();
      await gate;
      return real(c, b, l, after);
    });
    const loading = store.jumpToPresent('c');
    await started;
    await store.editMessage('c', target, 'mine');
    release();
    await loading;
    expect(itemOf(store, target)?.message).toMatchObject({ content: 'mine', editedAt: '2026-12-31T10:00:00Z' });
  });

  it('jumping to the present shows the newest messages, the unsent kept, the older history to load', async () => {
    const { store, svc, a } = await readUp(1_000);
    a.sendDraft = vi.fn(async () => {
      throw { code: 'network', message: 'offline' };
    });
    await store.sendMessage('c', 'not sent');
    store.leaveReading('c', id(300));
    for (let i = 0; i < 100; i++) store.onMessageCreate(svc.post());
    store.shown('c');
    await store.jumpToPresent('c');
    const log = store.peekLog('c');
    expect(sentKeys(store)).toEqual(svc.all.slice(-PAGE_SIZE).map((m) => m.id));
    expect(log.items.filter((it) => it.state !== 'sent').map((it) => it.state)).toEqual(['failed']);
    expect(log.newerAfter).toBeNull();
    expect(log.hasMore).toBe(true);
    store.onMessageCreate(svc.post());
    expect(sentKeys(store).at(-1)).toBe(id(1_100));
  });
});

describe('sending', () => {
  it('acknowledgement after the answer turns the pending item into the sent message', async () => {
    const { store } = setup();
    await store.openChannel('c');
    await store.sendMessage('c', 'hi <@5>');
    const pending = store.peekLog('c').items[0];
    expect(pending.state).toBe('pending');
    expect(pending.nonce).toBe('n1');
    expect(pending.message.mentions).toEqual(['5']);
    store.onClientEvent({ type: 'messageAck', data: { nonce: 'n1', message: msg('500', { nonce: 'n1', authorId: 'me' }) } });
    expect(keys(store)).toEqual(['500:sent']);
  });

  it('acknowledgement before the answer is kept and applied when the answer comes', async () => {
    let answer!: (v: unknown) => void;
    const { store } = setup({ sendDraft: vi.fn(() => new Promise((r) => (answer = r))) });
    await store.openChannel('c');
    const sending = store.sendMessage('c', 'hi');
    store.onClientEvent({ type: 'messageAck', data: { nonce: 'n9', message: msg('501', { nonce: 'n9' }) } });
    expect(keys(store)).toEqual(['local:1:pending']);
    answer({ nonce: 'n9' });
    await sending;
    expect(keys(store)).toEqual(['501:sent']);
  });

  it('gateway copy before the answer drops the pending item', async () => {
    let answer!: (v: unknown) => void;
    const { store } = setup({ sendDraft: vi.fn(() => new Promise((r) => (answer = r))) });
    await store.openChannel('c');
    const sending = store.sendMessage('c', 'hi');
    store.onClientEvent({ type: 'gateway', data: { t: 'messageCreate', d: msg('502', { nonce: 'n7' }) } });
    answer({ nonce: 'n7' });
    await sending;
    expect(keys(store)).toEqual(['502:sent']);
  });

  it('keeps nothing of a send whose acknowledgement and gateway copy both came before its answer', async () => {
    let answer!: (v: unknown) => void;
    const { store } = setup({ sendDraft: vi.fn(() => new Promise((r) => (answer = r))) });
    await store.openChannel('c');
    const sending = store.sendMessage('c', 'hi');
    store.onClientEvent({ type: 'messageAck', data: { nonce: 'n8', message: msg('503', { nonce: 'n8' }) } });
    store.onClientEvent({ type: 'gateway', data: { t: 'messageCreate', d: msg('503', { nonce: 'n8' }) } });
    answer({ nonce: 'n8' });
    await sending;
    expect(keys(store)).toEqual(['503:sent']);
    // The early acknowledgement is not held for an answer that has come and gone.
    expect((store as unknown as { orphans: Map<string, unknown> }).orphans.size).toBe(0);
  });

  it('two quick sends stay in order below the sent messages and resolve independently', async () => {
    let n = 0;
    const { store } = setup({ sendDraft: vi.fn(async () => ({ nonce: `k${++n}` })), listMessages: vi.fn(async () => [msg('10')]) });
    await store.openChannel('c');
    await store.sendMessage('c', 'one');
    await store.sendMessage('c', 'two');
    expect(keys(store)).toEqual(['10:sent', 'local:1:pending', 'local:2:pending']);
    store.resolveOutbox('k2', { kind: 'ack', message: msg('12', { nonce: 'k2' }) });
    expect(keys(store)).toEqual(['10:sent', '12:sent', 'local:1:pending']);
    store.resolveOutbox('k1', { kind: 'failed', error: { code: C.INTERNAL, message: 'boom' } });
    expect(keys(store)).toEqual(['10:sent', '12:sent', 'local:1:failed']);
    expect(store.peekLog('c').items[2].error?.message).toBe('boom');
  });

  it('adds the replied author to mentions once, never oneself', async () => {
    const { store, a } = setup();
    await store.sendMessage('c', 'yo <@u2>', [], { message: msg('7', { authorId: 'u2' }), mention: true });
    await store.sendMessage('c', 'yo', [], { message: msg('7', { authorId: 'u2' }), mention: true });
    await store.sendMessage('c', 'yo', [], { message: msg('8', { authorId: 'me' }), mention: true });
    const items = store.peekLog('c').items;
    expect(items.map((i) => i.message.mentions)).toEqual([['u2'], ['u2'], []]);
    expect((a.sendDraft.mock.calls as unknown[][])[0][1]).toMatchObject({ replyTo: '7', mentionReplied: true, attachmentIds: [] });
  });

  it('retrying a message whose send failed sends a new pending copy with its draft', async () => {
    let fail = true;
    const { store, a } = setup({
      sendDraft: vi.fn(async () => {
        if (fail) throw { code: C.INTERNAL, message: 'down' };
        return { nonce: 'n2' };
      }),
    });
    await store.sendMessage('c', 'ok', [], null, { plain: true });
    expect(keys(store)).toEqual(['local:1:failed']);
    fail = false;
    await store.retryMessage('c', 'local:1');
    expect(keys(store)).toEqual(['local:2:pending']);
    expect((a.sendDraft.mock.calls as unknown[][])[1][1]).toMatchObject({ content: 'ok', plain: true });
  });

  it('retrying with a nonce asks the shell and keeps the item', async () => {
    const { store, a } = setup();
    await store.sendMessage('c', 'x');
    store.resolveOutbox('n1', { kind: 'failed', error: { code: C.INTERNAL, message: 'e' } });
    await store.retryMessage('c', 'local:1');
    expect(a.retryMessage).toHaveBeenCalledWith('n1');
    expect(keys(store)).toEqual(['local:1:pending']);
    store.discardMessage('c', 'local:1');
    expect(keys(store)).toEqual([]);
    expect(a.discardMessage).toHaveBeenCalledWith('n1');
  });

  // The service's refusal holds while a refused message is there to try again.
  it('discarding the last refused message reports that no refusal stands', async () => {
    const notes: Array<[string, number | string | null]> = [];
    const store = new MessageStore({
      adapter: { sendDraft: vi.fn(async () => ({ nonce: `n${notes.length}` })), discardMessage: vi.fn(async () => null) },
      meId: () => 'me',
      toast: () => {},
      noteRefusal: (ch, e) => notes.push([ch, e ? e.code : null]),
      texts: () => texts,
    });
    await store.sendMessage('c', 'one');
    store.resolveOutbox('n0', { kind: 'failed', error: { code: C.FORBIDDEN, message: 'no' } });
    await store.sendMessage('c', 'two');
    store.resolveOutbox('n1', { kind: 'failed', error: { code: C.FORBIDDEN, message: 'no' } });
    await store.sendMessage('c', 'three');
    store.resolveOutbox('n2', { kind: 'failed', error: { code: C.INTERNAL, message: 'down' } });
    expect(notes).toEqual([['c', C.FORBIDDEN], ['c', C.FORBIDDEN], ['c', C.INTERNAL]]);
    notes.length = 0;
    // another refused one is still there: the refusal stands
    store.discardMessage('c', 'local:1');
    store.discardMessage('c', 'local:3');
    expect(notes).toEqual([]);
    store.discardMessage('c', 'local:2');
    expect(notes).toEqual([['c', null]]);
    expect(keys(store)).toEqual([]);
  });

  it('discarding a message still on its way says nothing of a refusal', async () => {
    const notes: unknown[] = [];
    const store = new MessageStore({ adapter: { sendDraft: vi.fn(async () => ({ nonce: 'n' })), discardMessage: vi.fn(async () => null) }, meId: () => 'me', toast: () => {}, noteRefusal: (...x) => notes.push(x), texts: () => texts });
    await store.sendMessage('c', 'one');
    store.discardMessage('c', 'local:1');
    expect(notes).toEqual([]);
  });

  it('sends typing at most once per seven seconds', () => {
    const { store, a, tick } = setup();
    store.notifyTyping('c');
    tick(6999);
    store.notifyTyping('c');
    tick(1);
    store.notifyTyping('c');
    expect(a.sendTyping).toHaveBeenCalledTimes(2);
  });
});

describe('edits, deletions and replies', () => {
  it('restores the previous text when an edit is refused', async () => {
    const { store, toasts } = setup({
      listMessages: vi.fn(async () => [msg('1', { authorId: 'me', content: 'old' })]),
      editMessage: vi.fn(async () => {
        throw { code: C.FORBIDDEN, message: 'no' };
      }),
    });
    await store.openChannel('c');
    const editing = store.editMessage('c', '1', 'new');
    expect(store.peekLog('c').items[0].message.content).toBe('new');
    await editing;
    expect(store.peekLog('c').items[0].message.content).toBe('old');
    expect(toasts).toEqual(['no']);
  });

  it('an edit refused while the deletion of its message waits is undone in what a refused deletion puts back', async () => {
    let refuseEdit!: (e: unknown) => void;
    let refuseDelete!: (e: unknown) => void;
    const { store } = setup({
      listMessages: vi.fn(async () => [msg('1', { authorId: 'me', content: 'old' })]),
      editMessage: vi.fn(() => new Promise((_, reject) => (refuseEdit = reject))),
      deleteMessage: vi.fn(() => new Promise((_, reject) => (refuseDelete = reject))),
    });
    await store.openChannel('c');
    const editing = store.editMessage('c', '1', 'never taken');
    const deleting = store.deleteMessage('c', '1');
    refuseEdit({ code: 'network', message: 'offline' });
    await editing;
    refuseDelete({ code: 'network', message: 'offline' });
    await deleting;
    expect(store.peekLog('c').items.map((it) => it.message.content)).toEqual(['old']);
  });

  // A refused edit or delete while the log changed: it undoes only itself.
  it.each([
    ['edit', 'an arrival meanwhile'],
    ['delete', 'an arrival meanwhile'],
    ['edit', 'an older page loaded meanwhile'],
    ['delete', 'an older page loaded meanwhile'],
  ] as const)('a refused %s with %s keeps what changed and undoes only itself', async (kind, road) => {
    let refuse!: (e: unknown) => void;
    const held = new Promise<never>((_, reject) => (refuse = reject));
    const first = Array.from({ length: PAGE_SIZE }, (_, i) => msg(String(1000 + i), { authorId: 'me' }));
    const older = Array.from({ length: PAGE_SIZE }, (_, i) => msg(String(900 + i)));
    const { store, toasts } = setup({
      listMessages: vi.fn(async (_c: string, before: string | null) => (before ? older : first)),
      editMessage: vi.fn(() => held),
      deleteMessage: vi.fn(() => held),
    });
    await store.openChannel('c');
    const target = '1020';
    const doing = kind === 'edit' ? store.editMessage('c', target, 'new') : store.deleteMessage('c', target);
    const added = road === 'an arrival meanwhile' ? [] : older.map((m) => m.id);
    if (road === 'an arrival meanwhile') store.onMessageCreate(msg('3000'));
    else expect(await store.loadOlder('c')).toBe(PAGE_SIZE);
    refuse({ code: C.FORBIDDEN, message: 'no' });
    await doing;
    const arrived = road === 'an arrival meanwhile' ? ['3000'] : [];
    expect(store.peekLog('c').items.map((it) => it.key)).toEqual([...added, ...first.map((m) => m.id), ...arrived]);
    expect(store.peekLog('c').items.find((it) => it.key === target)?.message.content).toBe(`m${target}`);
    expect(toasts).toEqual(['no']);
  });

  it('a refused edit puts back the text under a reaction that came meanwhile, and leaves a copy the service sent', async () => {
    let refuse!: (e: unknown) => void;
    const { store, a } = setup({ listMessages: vi.fn(async () => [msg('1'), msg('2')]) });
    a.editMessage = vi.fn(() => new Promise((_, reject) => (refuse = reject)));
    await store.openChannel('c');
    const thumbs = [{ emoji: { name: '👍', id: null }, count: 1, me: false }];
    const first = store.editMessage('c', '1', 'refused');
    store.setReactions('c', '1', thumbs);
    refuse({ code: C.FORBIDDEN, message: 'no' });
    await first;
    expect(store.peekLog('c').items[0].message).toMatchObject({ content: 'm1', reactions: thumbs });
    const second = store.editMessage('c', '2', 'refused');
    store.onMessageUpdate(msg('2', { content: 'from the service' }));
    refuse({ code: C.FORBIDDEN, message: 'no' });
    await second;
    expect(store.peekLog('c').items[1].message.content).toBe('from the service');
  });

  it('marks replies to a deleted message once and refreshes replies to an edited one', async () => {
    const { store } = setup({ listMessages: vi.fn(async () => [msg('1'), msg('2', { reply: { messageId: '1', snippet: 'm1', mention: true } })]) });
    await store.openChannel('c');
    store.onMessageUpdate(msg('1', { content: 'changed' }));
    expect(store.peekLog('c').items[1].message.reply).toMatchObject({ snippet: 'changed', mention: true, deleted: false });
    store.onMessageDelete('c', '1');
    expect(store.peekLog('c').items.map((i) => i.key)).toEqual(['2']);
    expect(store.peekLog('c').items[0].message.reply).toEqual({ messageId: '1', snippet: '', deleted: true, mention: true });
  });

  it('keeps reactions and own poll marks when an update carries none', async () => {
    const poll = { answers: [{ id: 1 }, { id: 2 }], results: [{ answerId: 1, count: 2, me: true }, { answerId: 2, count: 0, me: false }], totalVoters: 2 };
    const { store } = setup({ listMessages: vi.fn(async () => [msg('1', { reactions: [{ emoji: { name: '🔥', id: null }, count: 1, me: true }], poll })]) });
    await store.openChannel('c');
    store.onMessageUpdate(msg('1', { reactions: [], poll: { ...poll, results: [{ answerId: 1, count: 3 }, { answerId: 2, count: 1 }] } }));
    const m = store.peekLog('c').items[0].message;
    expect(m.reactions).toHaveLength(1);
    expect(m.poll.results).toEqual([{ answerId: 1, count: 3, me: true }, { answerId: 2, count: 1, me: false }]);
  });
});

describe('reactions and votes', () => {
  it('toggles by the user\'s own mark, recording standard emoji only', async () => {
    const { store, a, recorded } = setup();
    await store.toggleReaction(msg('1'), '🔥');
    await store.toggleReaction(msg('1', { reactions: [{ emoji: { name: '🔥', id: null }, count: 1, me: true }] }), '🔥');
    await store.toggleReaction(msg('1'), '<:kalp:42>');
    expect(a.react.mock.calls.map((c: unknown[]) => c[2])).toEqual(['🔥', 'kalp:42']);
    expect(a.unreact).toHaveBeenCalledWith('c', '1', '🔥');
    expect(recorded).toEqual(['🔥']);
  });

  // One emoji with and without the presentation selector is one reaction: what
  // goes out is the form already on the message, and one's own is taken back.
  it.each([
    ['picked with the selector, someone\'s without', [{ name: '👍', me: false }], '👍\ufe0f', 'react', '👍'],
    ['picked without it, someone\'s with it', [{ name: '❤\ufe0f', me: false }], '❤', 'react', '❤\ufe0f'],
    ['one\'s own, picked in the other form', [{ name: '👍', me: true }], '👍\ufe0f', 'unreact', '👍'],
    ['nothing there yet: sent as picked', [], '👍\ufe0f', 'react', '👍\ufe0f'],
    ['another emoji there: sent as picked', [{ name: '🔥', me: false }], '👍\ufe0f', 'react', '👍\ufe0f'],
    // A message other clients gave both forms: each chip is its own reaction.
    ['one\'s own with the selector beside someone\'s without it', [{ name: '👍', me: false }, { name: '👍\ufe0f', me: true }], '👍\ufe0f', 'unreact', '👍\ufe0f'],
    ['someone\'s with the selector beside one\'s own without it', [{ name: '👍', me: true }, { name: '👍\ufe0f', me: false }], '👍\ufe0f', 'react', '👍\ufe0f'],
  ])('a reaction %s', async (_what, there, picked, call, sent) => {
    const { store, a } = setup();
    const m = msg('1', { reactions: there.map((r) => ({ emoji: { name: r.name, id: null }, count: 1, me: r.me })) });
    await store.toggleReaction(m, picked);
    expect((a as any)[call].mock.calls).toEqual([['c', '1', sent]]);
    expect((a as any)[call === 'react' ? 'unreact' : 'react']).not.toHaveBeenCalled();
  });

  it('adding a reaction one has already made, in the other form, sends nothing', async () => {
    const { store, a } = setup();
    await store.addReaction(msg('1', { reactions: [{ emoji: { name: '👍', id: null }, count: 2, me: true }] }), '👍\ufe0f');
    expect(a.react).not.toHaveBeenCalled();
    expect(a.unreact).not.toHaveBeenCalled();
    await store.addReaction(msg('1', { reactions: [{ emoji: { name: '👍', id: null }, count: 1, me: false }] }), '👍\ufe0f');
    expect(a.react).toHaveBeenCalledWith('c', '1', '👍');
  });

  it('a picker\'s older copy of the message joins a reaction that came after it opened', async () => {
    const { store, a } = setup({ listMessages: vi.fn(async () => [msg('1')]) });
    await store.openChannel('c');
    const opened = store.peekLog('c').items[0].message;
    store.setReactions('c', '1', [{ emoji: { name: '👍', id: null }, count: 1, me: false }]);
    await store.addReaction(opened, '👍\ufe0f');
    expect(a.react).toHaveBeenCalledWith('c', '1', '👍');
  });

  it.each([
    [{ code: C.VALIDATION, message: 'v', errors: [{ field: 'reactions', message: 'too many' }] }, 'limit'],
    [{ code: C.VALIDATION, message: 'v', errors: [{ field: 'emoji', message: 'unknown' }] }, 'rInvalid'],
    [{ code: C.NOT_FOUND, message: 'x' }, 'gone'],
    [{ code: C.INTERNAL, message: 'boom' }, 'rFailed boom'],
  ])('explains a refused reaction %#', async (error, text) => {
    const { store, toasts } = setup({ react: vi.fn(async () => { throw error; }) });
    await store.toggleReaction(msg('1'), '🔥');
    expect(toasts).toEqual([text]);
  });

  it('shows the chosen answers until the server agrees, for at most four seconds', async () => {
    vi.useFakeTimers();
    try {
      const poll = { answers: [{ id: 1 }, { id: 2 }], results: [{ answerId: 1, count: 2, me: true }, { answerId: 2, count: 1, me: false }], totalVoters: 3 };
      const { store } = setup({ listMessages: vi.fn(async () => [msg('1', { poll })]) });
      await store.openChannel('c');
      const m = store.peekLog('c').items[0].message;
      await store.votePoll(m, [2]);
      expect(store.votes.get('1')?.phase).toBe('confirming');
      expect(store.shownPoll('1', poll).results).toEqual([{ answerId: 1, count: 1, me: false }, { answerId: 2, count: 2, me: true }]);
      expect(store.shownPoll('1', poll).totalVoters).toBe(3);
      vi.advanceTimersByTime(4000);
      expect(store.votes.has('1')).toBe(false);
    } finally {
      vi.useRealTimers();
    }
  });

  it('ends a vote at once when the stored poll already shows it', async () => {
    const poll = { answers: [{ id: 1 }], results: [{ answerId: 1, count: 1, me: true }], totalVoters: 1 };
    const { store } = setup({ listMessages: vi.fn(async () => [msg('1', { poll })]) });
    await store.openChannel('c');
    await store.votePoll(store.peekLog('c').items[0].message, [1]);
    expect(store.votes.has('1')).toBe(false);
  });

  it.each([
    [[{ field: 'answerIds', message: 'unknown answer' }], 'invalid'],
    [[{ field: 'poll', message: 'the poll has ended' }], 'closed'],
  ])('explains a refused vote %#', async (errors, text) => {
    const { store, toasts } = setup({ votePoll: vi.fn(async () => { throw { code: C.VALIDATION, message: 'v', errors }; }) });
    await store.votePoll(msg('1'), [1]);
    expect(toasts).toEqual([text]);
    expect(store.votes.has('1')).toBe(false);
  });
});
