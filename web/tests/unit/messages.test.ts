import { describe, expect, it, vi } from 'vitest';
import { ErrorCode as C } from '../../src/lib/adapter/errors';
import { insertMessage, KEEP_SENT, MessageStore, PAGE_SIZE, replySnippet, sentItem, type LogItem, type Message, type MessageTexts } from '../../src/lib/state/messages.svelte';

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
