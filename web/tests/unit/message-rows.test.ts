import { describe, expect, it } from 'vitest';
import type { LogItem } from '../../src/lib/state/messages.svelte';
import { addedAtTop, buildRows, editedShown, ListRows, hasReaction, messageMenuEntries, reactionPickerOptions, reuseRows, rowRights, type Row } from '../../src/lib/views/messages/rows';
import { dateTimeLabel, timeOfDay, voiceFileName } from '../../src/lib/views/messages/format';
import { texts } from '../../src/lib/i18n/index.svelte';
import { anchorAbove, anchorOf, anchoredTop, drawnRange, followsEnd, offsetsOf, openingTop, RowOffsets, settledTop, visibleRange } from '../../src/lib/views/messages/virtual';
import { HEIGHT_CHANNELS, keepHeights, rowHeights } from '../../src/lib/views/messages/listMemory';

const MIN = 60_000;
const DAY0 = Date.UTC(2026, 5, 1, 23, 50); // ten minutes before midnight (UTC test clock)

function item(key: string, at: number, author = 'a', extra: Record<string, unknown> = {}, state: LogItem['state'] = 'sent'): LogItem {
  return { key, at, state, nonce: null, error: null, message: { id: key, channelId: 'c', authorId: author, content: key, mentions: [], ...extra } };
}

const ctx = (over: Partial<Parameters<typeof buildRows>[1]> = {}) => ({
  meId: 'me',
  isBlocked: () => false,
  openFolds: new Set<string>(),
  dayOf: (ms: number) => new Date(ms).toISOString().slice(0, 10),
  ...over,
});

const show = (rows: Row[]) =>
  rows.map((r) => (r.kind === 'message' ? `${r.key}${r.grouped ? '+' : ''}${r.mention ? '!' : ''}` : r.kind === 'blocked' ? `[${r.count}${r.open ? ' open' : ''}]` : r.kind));

describe('message rows', () => {
  it('groups one author within seven minutes, never across a reply, a failure or midnight', () => {
    const rows = buildRows(
      [
        item('1', DAY0 - 20 * MIN),
        item('2', DAY0 - 20 * MIN + 7 * MIN - 1000),
        item('3', DAY0 - 20 * MIN + 14 * MIN),
        item('4', DAY0 - 5 * MIN, 'a', { reply: { messageId: '1' } }),
        item('5', DAY0 - 4 * MIN, 'a', {}, 'failed'),
        item('6', DAY0 - 3 * MIN),
        item('7', DAY0 + 11 * MIN),
        item('8', DAY0 + 12 * MIN, 'b'),
      ],
      ctx(),
    );
    expect(show(rows)).toEqual(['top', 'day', '1', '2+', '3', '4', '5+', '6', 'day', '7', '8']);
  });

  it('parts webhook messages with other names and marks mentions of others only', () => {
    const rows = buildRows(
      [
        item('1', DAY0 - 9 * MIN, 'w', { webhookId: 'h', author: { displayName: 'Bot A' } }),
        item('2', DAY0 - 8 * MIN, 'w', { webhookId: 'h', author: { displayName: 'Bot B' } }),
        item('3', DAY0 - 7 * MIN, 'w', { webhookId: 'h', author: { displayName: 'Bot B' } }),
        item('4', DAY0 - 6 * MIN, 'x', { mentions: ['me'] }),
        item('5', DAY0 - 5 * MIN, 'me', { mentions: ['me'] }),
      ],
      ctx(),
    );
    expect(show(rows)).toEqual(['top', 'day', '1', '2', '3+', '4!', '5']);
  });

  it('folds blocked authors, split by a day change, and opens a fold on request', () => {
    const items = [item('1', DAY0 - 3 * MIN, 'x'), item('2', DAY0 - 2 * MIN, 'x'), item('3', DAY0 + 20 * MIN, 'x'), item('4', DAY0 + 21 * MIN)];
    const blocked = (id: string) => id === 'x';
    expect(show(buildRows(items, ctx({ isBlocked: blocked })))).toEqual(['top', 'day', '[2]', 'day', '[1]', '4']);
    expect(show(buildRows(items, ctx({ isBlocked: blocked, openFolds: new Set(['blocked:1']) })))).toEqual(['top', 'day', '[2 open]', '1', '2', 'day', '[1]', '4']);
  });
});

describe('a day that comes again', () => {
  // The log keeps unsent lines last: a line that failed on an earlier day
  // stands after the newer messages, and its day's separator comes again.
  const D = (n: number, min = 0) => Date.UTC(2026, 5, n, 12, min);
  const blocked = { isBlocked: (id: string) => id === 'x' };
  const cases: [string, LogItem[], Partial<Parameters<typeof buildRows>[1]>, string[]][] = [
    ['a failed line of the day before', [item('1', D(1)), item('2', D(2)), item('local:1', D(1, 5), 'a', {}, 'failed')], {}, ['day:2026-06-01', 'day:2026-06-02', 'day:2026-06-01:local:1']],
    [
      'lines of two earlier days, the later of them a day the log had',
      [item('1', D(1)), item('2', D(2)), item('3', D(3)), item('local:1', D(1, 5), 'a', {}, 'failed'), item('local:2', D(2, 5), 'a', {}, 'pending')],
      {},
      ['day:2026-06-01', 'day:2026-06-02', 'day:2026-06-03', 'day:2026-06-01:local:1', 'day:2026-06-02:local:2'],
    ],
    ['an earlier line of the last day after a later one', [item('1', D(1)), item('2', D(2)), item('local:1', D(1, 5), 'a', {}, 'failed'), item('local:2', D(2, 5), 'a', {}, 'pending')], {}, ['day:2026-06-01', 'day:2026-06-02', 'day:2026-06-01:local:1', 'day:2026-06-02:local:2']],
    ['a day first seen at the end keeps its plain key', [item('1', D(1)), item('local:1', D(2), 'a', {}, 'failed')], {}, ['day:2026-06-01', 'day:2026-06-02']],
    ['a fold of blocked authors in the day that comes again', [item('1', D(1), 'x'), item('2', D(2)), item('3', D(1, 5), 'x', {}, 'failed')], blocked, ['day:2026-06-01', 'day:2026-06-02', 'day:2026-06-01:3']],
  ];

  it.each(cases)('gives each separator a key of its own: %s', (_name, items, over, days) => {
    const rows = buildRows(items, ctx(over));
    const keys = rows.map((r) => r.key);
    expect(new Set(keys).size).toBe(keys.length);
    expect(rows.filter((r) => r.kind === 'day').map((r) => r.key)).toEqual(days);
  });

  it('keeps the separators of a rebuild as the same objects', () => {
    const items = [item('1', D(1)), item('2', D(2)), item('local:1', D(1, 5), 'a', {}, 'failed')];
    const first = buildRows(items, ctx());
    const again = buildRows([...items.slice(0, 2), item('local:1', D(1, 5), 'a', { content: 'edited' }, 'failed')], ctx(), new Map(first.map((r) => [r.key, r])));
    const days = (rows: Row[]) => rows.filter((r) => r.kind === 'day');
    days(again).forEach((r, i) => expect(r).toBe(days(first)[i]));
  });
});

describe('rebuilt rows', () => {
  const byKey = (rows: Row[]) => new Map(rows.map((r) => [r.key, r]));

  it('keep the objects of unchanged rows when older history arrives, and replace the ones that changed', () => {
    const a = item('3', DAY0 - 5 * MIN);
    const b = item('4', DAY0 - 4 * MIN);
    const first = buildRows([a, b], ctx());
    // an older message of the same author: row 3 is now grouped under it
    const old = byKey(first);
    const items = [item('2', DAY0 - 6 * MIN), a, b];
    // Both ways: rows rebuilt then matched, and rows built against the last ones.
    for (const next of [reuseRows(buildRows(items, ctx()), old), buildRows(items, ctx(), old)]) {
      expect(show(next)).toEqual(['top', 'day', '2', '3+', '4+']);
      expect(next[0]).toBe(old.get('top'));
      expect(next[1]).toBe(old.get(next[1].key));
      expect(next[3]).not.toBe(old.get('3')); // grouping changed
      expect(next[4]).toBe(old.get('4'));
    }
  });

  it('replace a row whose message, fold or day changed', () => {
    const x = item('1', DAY0 - 3 * MIN, 'x');
    const y = item('2', DAY0 - 2 * MIN);
    const blocked = (id: string) => id === 'x';
    const first = buildRows([x, y], ctx({ isBlocked: blocked }));
    const edited = { ...y, message: { ...y.message, content: 'changed' } };
    const cases: [string, LogItem[], ReturnType<typeof ctx>, string[]][] = [
      ['nothing changed', [x, y], ctx({ isBlocked: blocked }), []],
      ['fold opened', [x, y], ctx({ isBlocked: blocked, openFolds: new Set(['blocked:1']) }), ['blocked:1', '1']],
      ['message edited', [x, edited], ctx({ isBlocked: blocked }), ['2']],
      ['author unblocked', [x, y], ctx(), ['1']],
    ];
    const old = byKey(first);
    for (const [what, items, c, changed] of cases) {
      for (const [how, next] of [
        ['matched', reuseRows(buildRows(items, c), old)],
        ['built against the last rows', buildRows(items, c, old)],
      ] as const) {
        const replaced = next.filter((r) => r !== old.get(r.key)).map((r) => r.key);
        expect(replaced, `${what}, ${how}`).toEqual(changed);
        expect(show(next), `${what}, ${how}`).toEqual(show(buildRows(items, c)));
      }
    }
  });

  it('split local days without a calendar of their own as a fresh date of each message would', () => {
    const local = (ms: number) => {
      const d = new Date(ms);
      return `${d.getFullYear()}-${d.getMonth()}-${d.getDate()}`;
    };
    // across midnights, back in time (a late pending message) and far apart
    const midnight = new Date(2026, 5, 2).getTime(); // local, whatever the test clock's zone
    const times = [midnight - 12 * MIN, midnight - MIN, midnight + MIN, midnight + 2 * MIN, midnight - 40 * MIN, midnight + 24 * 60 * MIN, midnight + 40 * 24 * 60 * MIN, midnight + 40 * 24 * 60 * MIN + MIN];
    const items = times.map((t, i) => item(String(i + 1), t));
    const { dayOf: _, ...noCalendar } = ctx();
    const days = (rows: Row[]) => rows.filter((r) => r.kind === 'day').map((r) => r.key);
    expect(days(buildRows(items, noCalendar))).toEqual(days(buildRows(items, { ...noCalendar, dayOf: local })));
    expect(days(buildRows(items, noCalendar)).length).toBe(5); // the late message opens its day again
  });
});

describe('rows built a page of older history at a time', () => {
  const blockedX = { isBlocked: (id: string) => id === 'x' };
  // Each case: the items loaded first, the page that arrives in front of them,
  // and the context; the rows must be those of building all of them anew.
  const cases: Array<[string, LogItem[], LogItem[], Partial<Parameters<typeof buildRows>[1]>]> = [
    ['the same day, another author', [item('5', DAY0 - 5 * MIN, 'b'), item('6', DAY0 - 4 * MIN)], [item('3', DAY0 - 8 * MIN), item('4', DAY0 - 7 * MIN)], {}],
    ['the same author across the seam, now grouped', [item('5', DAY0 - 5 * MIN), item('6', DAY0 - 4 * MIN)], [item('4', DAY0 - 6 * MIN)], {}],
    ['the same author but more than seven minutes apart', [item('5', DAY0 - 5 * MIN), item('6', DAY0 - 4 * MIN)], [item('4', DAY0 - 13 * MIN)], {}],
    ['the day before', [item('7', DAY0 + 11 * MIN), item('8', DAY0 + 12 * MIN)], [item('5', DAY0 - 3 * MIN), item('6', DAY0 - 2 * MIN)], {}],
    ['a reply first in the old rows', [item('5', DAY0 - 5 * MIN, 'a', { reply: { messageId: '1' } }), item('6', DAY0 - 4 * MIN)], [item('4', DAY0 - 6 * MIN)], {}],
    ['the first old message a day of its own', [item('5', DAY0 - 5 * MIN), item('7', DAY0 + 11 * MIN)], [item('4', DAY0 - 6 * MIN)], {}],
    ['a fold of blocked authors across the seam', [item('5', DAY0 - 5 * MIN, 'x'), item('6', DAY0 - 4 * MIN, 'x'), item('7', DAY0 - 3 * MIN)], [item('3', DAY0 - 7 * MIN), item('4', DAY0 - 6 * MIN, 'x')], blockedX],
    ['an open fold across the seam', [item('5', DAY0 - 5 * MIN, 'x'), item('6', DAY0 - 4 * MIN)], [item('4', DAY0 - 6 * MIN, 'x')], { ...blockedX, openFolds: new Set(['blocked:4', 'blocked:5']) }],
    ['a fold ended by midnight at the seam', [item('7', DAY0 + 11 * MIN, 'x'), item('8', DAY0 + 12 * MIN)], [item('6', DAY0 - 2 * MIN, 'x')], blockedX],
    ['a blocked page before a message', [item('6', DAY0 - 4 * MIN), item('7', DAY0 - 3 * MIN, 'x')], [item('4', DAY0 - 6 * MIN, 'x'), item('5', DAY0 - 5 * MIN, 'x')], blockedX],
    ['a page in front of nothing', [], [item('4', DAY0 - 6 * MIN), item('5', DAY0 - 5 * MIN)], {}],
  ];

  it.each(cases)('equal a full rebuild: %s', (_name, first, page, over) => {
    const c = ctx(over);
    const list = new ListRows();
    const before = list.update(first, c);
    const items = [...page, ...first];
    const after = list.update(items, c);
    // as the list built them before: every row again, the unchanged ones reused
    const full = buildRows(items, c, new Map(before.rows.map((r) => [r.key, r])));
    expect(show(after.rows)).toEqual(show(full));
    expect(after.rows).toEqual(full);
    expect(after.keys).toEqual(full.map((r) => r.key));
    // Only the seam was built again: the rows after it are the old objects.
    expect(after.top).not.toBeNull();
    const { removed, added } = after.top!;
    expect(after.rows.slice(added)).toEqual(before.rows.slice(removed));
    after.rows.slice(added).forEach((r, i) => expect(r).toBe(before.rows[removed + i]));
  });

  // A change after the rows already built (a message arrives, is sent, edited,
  // fails): the rows before it stay the same objects and the whole equals a
  // full rebuild. `change` gives the next items from the first ones.
  const base = [item('1', DAY0 - 30 * MIN), item('2', DAY0 - 29 * MIN), item('3', DAY0 - 28 * MIN, 'b'), item('4', DAY0 - 27 * MIN, 'b')];
  const tails: [string, LogItem[], (a: LogItem[]) => LogItem[], Record<string, unknown>][] = [
    ['a message by the last author, grouped with it', base, (a) => [...a, item('5', DAY0 - 26 * MIN, 'b')], {}],
    ['a message after midnight', base, (a) => [...a, item('5', DAY0 + 11 * MIN, 'b')], {}],
    ['a pending message sent: its item replaced', [...base, item('local:1', DAY0 - 26 * MIN, 'b', {}, 'pending')], (a) => [...a.slice(0, 4), item('5', DAY0 - 26 * MIN, 'b')], {}],
    ['a message in the middle edited', base, (a) => [a[0], item('2', DAY0 - 29 * MIN, 'a', { content: 'edited' }), a[2], a[3]], {}],
    ['a message failing: the next no longer grouped with it', [...base, item('local:1', DAY0 - 26 * MIN, 'b', {}, 'pending'), item('local:2', DAY0 - 25 * MIN, 'b', {}, 'pending')], (a) => [...a.slice(0, 4), { ...a[4], state: 'failed' as const }, a[5]], {}],
    ['a blocked author after a fold at the end', [...base, item('5', DAY0 - 26 * MIN, 'x')], (a) => [...a, item('6', DAY0 - 25 * MIN, 'x')], blockedX],
    ['a fold reaching back over the change', [...base, item('5', DAY0 - 26 * MIN, 'x'), item('6', DAY0 - 25 * MIN, 'x')], (a) => [...a.slice(0, 5), item('6', DAY0 - 25 * MIN, 'x', { content: 'edited' })], { ...blockedX, openFolds: new Set(['blocked:5']) }],
    ['the last message deleted', base, (a) => a.slice(0, 3), {}],
    ['the first message changed', base, (a) => [item('1', DAY0 - 30 * MIN, 'a', { content: 'edited' }), ...a.slice(1)], {}],
  ];

  it.each(tails)('equal a full rebuild after a change at the end: %s', (_name, first, change, over) => {
    const c = ctx(over);
    const list = new ListRows();
    const before = list.update(first, c);
    const items = change(first);
    const after = list.update(items, c);
    const full = buildRows(items, c, new Map(before.rows.map((r) => [r.key, r])));
    expect(show(after.rows)).toEqual(show(full));
    expect(after.rows).toEqual(full);
    expect(after.keys).toEqual(full.map((r) => r.key));
    if (after.tail) {
      const { kept } = after.tail;
      expect(after.tail.from).toBe(before.keys);
      after.rows.slice(0, kept).forEach((r, i) => expect(r).toBe(before.rows[i]));
    }
    // the next change is told against this build
    const again = [...items, item('9', DAY0 + 40 * MIN, 'b')];
    expect(list.update(again, c).rows).toEqual(buildRows(again, c));
  });

  // Logs where a day comes again (unsent lines of earlier days stay last),
  // changed at the end or given older history: the rows are those of a full
  // build, with unique keys.
  const D = (n: number, min = 0) => Date.UTC(2026, 5, n, 12, min);
  const lastDays = [item('1', D(1)), item('2', D(1, 1)), item('3', D(2)), item('local:1', D(1, 5), 'a', {}, 'failed')];
  const again: [string, LogItem[], (a: LogItem[]) => LogItem[]][] = [
    ['a message arriving before a failed line of the day before', lastDays, (a) => [...a.slice(0, 3), item('4', D(2, 1), 'b'), a[3]]],
    ['a message of a new day arriving before it', lastDays, (a) => [...a.slice(0, 3), item('4', D(3), 'b'), a[3]]],
    ['a second unsent line of the same earlier day', lastDays, (a) => [...a, item('local:2', D(1, 6), 'a', {}, 'pending')]],
    ['a line of the day between after it', lastDays, (a) => [...a, item('local:2', D(2, 6), 'a', {}, 'pending')]],
    ['the failed line sent again today', lastDays, (a) => [...a.slice(0, 3), item('5', D(2, 9))]],
    ['the failed line deleted', lastDays, (a) => a.slice(0, 3)],
  ];

  it.each(again)('equal a full rebuild where a day comes again: %s', (_name, first, change) => {
    const c = ctx();
    const list = new ListRows();
    const before = list.update(first, c);
    const items = change(first);
    const after = list.update(items, c);
    const full = buildRows(items, c, new Map(before.rows.map((r) => [r.key, r])));
    expect(after.rows).toEqual(full);
    expect(after.keys).toEqual(full.map((r) => r.key));
    expect(new Set(after.keys).size).toBe(after.keys.length);
    expect(after.tail?.kept).toBeGreaterThan(1); // built from the change, not anew
  });

  it.each([
    ['older history in front of a log whose last line is of an earlier day', [item('3', D(2)), item('local:1', D(1, 5), 'a', {}, 'failed')], [item('1', D(1)), item('2', D(1, 1))], true],
    ['history of later days in front of an unsent line', [item('local:1', D(1, 5), 'a', {}, 'failed')], [item('1', D(1)), item('2', D(2))], false],
  ])('equal a full rebuild given %s', (_name, first, page, seam) => {
    const c = ctx();
    const list = new ListRows();
    const before = list.update(first, c);
    const items = [...page, ...first];
    const after = list.update(items, c);
    expect(after.rows).toEqual(buildRows(items, c, new Map(before.rows.map((r) => [r.key, r]))));
    expect(new Set(after.keys).size).toBe(after.keys.length);
    expect(after.top !== null).toBe(seam);
  });

  // Logs as a channel makes them: messages arriving over days, lines sent
  // and failing (unsent ones last), sent again, edited, deleted, older pages
  // arriving; after each change the rows built on the last ones must be a full
  // build's, as the same objects, with every key once.
  it('equal a full rebuild through a random run of a channel', () => {
    let seed = 7;
    const rand = () => {
      seed = (seed + 0x6d2b79f5) | 0;
      let t = Math.imul(seed ^ (seed >>> 15), 1 | seed);
      t = (t + Math.imul(t ^ (t >>> 7), 61 | t)) ^ t;
      return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
    };
    const pick = <T,>(a: readonly T[]): T => a[Math.floor(rand() * a.length)];
    const c = ctx({ isBlocked: (id: string) => id === 'x', openFolds: new Set(['blocked:s3']) });
    for (let run = 0; run < 60; run++) {
      let now = D(10);
      let oldest = now;
      let n = 0;
      let items: LogItem[] = [];
      const list = new ListRows();
      let last = list.update(items, c);
      const sentEnd = () => items.filter((it) => it.state === 'sent').length;
      for (let step = 0; step < 30; step++) {
        now += pick([MIN, 3 * MIN, 2 * 60 * MIN, 20 * 60 * MIN]);
        const op = rand();
        const author = pick(['a', 'b', 'x']);
        if (op < 0.3) {
          const at = sentEnd();
          items = [...items.slice(0, at), item(`s${n++}`, now, author), ...items.slice(at)];
        } else if (op < 0.5) items = [...items, item(`local:${n++}`, now, 'a', {}, 'pending')];
        else if (op < 0.6 && items.some((it) => it.state === 'pending')) {
          const p = pick(items.filter((it) => it.state === 'pending'));
          items = items.map((it) => (it === p ? { ...it, state: 'failed' as const } : it));
        } else if (op < 0.7 && items.some((it) => it.state !== 'sent')) {
          const u = pick(items.filter((it) => it.state !== 'sent'));
          const rest = items.filter((it) => it !== u);
          const at = rest.filter((it) => it.state === 'sent').length;
          items = [...rest.slice(0, at), item(`s${n++}`, now, 'a'), ...rest.slice(at)];
        } else if (op < 0.8) {
          const page = Array.from({ length: 1 + Math.floor(rand() * 3) }, () => (oldest -= pick([MIN, 2 * 60 * MIN, 20 * 60 * MIN])));
          items = [...page.reverse().map((at) => item(`o${n++}`, at, pick(['a', 'b', 'x']))), ...items];
        } else if (op < 0.9 && items.length > 0) {
          const e = pick(items);
          items = items.map((it) => (it === e ? { ...it, message: { ...it.message, content: 'edited' } } : it));
        } else if (items.length > 0) {
          const d = pick(items);
          items = items.filter((it) => it !== d);
        }
        const was = new Map(last.rows.map((r) => [r.key, r]));
        const full = buildRows(items, c, was);
        last = list.update(items, c);
        const what = `run ${run}, step ${step}: ${items.map((it) => `${it.key}@${new Date(it.at).toISOString().slice(5, 13)}`).join(' ')}`;
        expect(last.keys, what).toEqual(full.map((r) => r.key));
        expect(new Set(last.keys).size, what).toBe(last.keys.length);
        expect(last.rows, what).toEqual(full);
        full.forEach((r, i) => was.get(r.key) === r && expect(last.rows[i], what).toBe(r));
      }
    }
  });

  it('keeps the rows before a message that arrives at the end', () => {
    const c = ctx();
    const list = new ListRows();
    const before = list.update(base, c);
    const after = list.update([...base, item('5', DAY0 - 26 * MIN, 'b')], c);
    expect(after.tail).toEqual({ from: before.keys, kept: before.rows.length });
    expect(show(after.rows)).toEqual(['top', 'day', '1', '2+', '3', '4+', '5+']);
  });

  it('build every row again for another context or items that are not a page in front', () => {
    const a = item('5', DAY0 - 5 * MIN, 'x');
    const b = item('6', DAY0 - 4 * MIN);
    const list = new ListRows();
    const c = ctx();
    list.update([a, b], c);
    // A user blocked while the page arrived: the rows show the block.
    const blocked = ctx(blockedX);
    const next = list.update([item('4', DAY0 - 6 * MIN), a, b], blocked);
    expect(next.top).toBeNull();
    expect(show(next.rows)).toEqual(['top', 'day', '4', '[1]', '6']);
    // An edited message at the end along with the page: not a page in front.
    expect(list.update([item('3', DAY0 - 7 * MIN), next.rows.length ? item('4', DAY0 - 6 * MIN) : a, a, item('6', DAY0 - 4 * MIN, 'a', { content: 'edited' })], blocked).top).toBeNull();
  });

  it.each([
    ['a page in front', ['a', 'b'], ['y', 'z', 'a', 'b'], 2],
    ['the same items', ['a', 'b'], ['a', 'b'], -1],
    ['one item replaced behind the page', ['a', 'b'], ['z', 'a', 'c'], -1],
    ['an item added at the end', ['a', 'b'], ['a', 'b', 'c'], -1],
    ['items in front of none', [], ['a'], 1],
  ])('tells %s', (_name, before, after, added) => {
    const objs = new Map<string, LogItem>();
    const of = (k: string) => objs.get(k) ?? (objs.set(k, item(k, DAY0)), objs.get(k)!);
    expect(addedAtTop(before.map(of), after.map(of))).toBe(added);
  });
});

describe('following the end of the list', () => {
  // A send closes the composer's tray: the view grows by 168 px, the page holds
  // the position at the new end, and the list's own figures, still of the old
  // height, put it 168 px above the end. The list must keep following, or the
  // sent picture loads below the view.
  const cases: [string, boolean, Parameters<typeof followsEnd>[1], boolean][] = [
    ['the list set the position, the view grew unheard', true, { below: 168, fromUser: false, movedByOthers: false, heardHeight: 434, realHeight: 602 }, true],
    ['the page moved it as the view grew unheard', true, { below: 168, fromUser: true, movedByOthers: true, heardHeight: 434, realHeight: 602 }, true],
    ['a user above the end stays above while the view changes', false, { below: 0, fromUser: true, movedByOthers: true, heardHeight: 434, realHeight: 602 }, false],
    ['the list set the position at the end', false, { below: 0.4, fromUser: false, movedByOthers: false, heardHeight: 602.6, realHeight: 603 }, true],
    ['the user scrolled well above the end', true, { below: 300, fromUser: true, movedByOthers: true, heardHeight: 602, realHeight: 602 }, false],
    ['the user scrolled back to near the end', false, { below: 20, fromUser: true, movedByOthers: true, heardHeight: 602, realHeight: 602 }, true],
    ['a scroll event for the list\'s own move', true, { below: 300, fromUser: true, movedByOthers: false, heardHeight: 602, realHeight: 602 }, true],
    ['the list placed an anchor above the end', true, { below: 300, fromUser: false, movedByOthers: false, heardHeight: 602, realHeight: 602 }, false],
  ];
  it.each(cases)('%s', (_name, was, scroll, follows) => expect(followsEnd(was, scroll)).toBe(follows));
});

describe('virtual list arithmetic', () => {
  const keys = ['a', 'b', 'c', 'd', 'e'];
  const heights = [10, 20, 30, 40, 50];
  it('finds the rows near the view with overscan', () => {
    const off = offsetsOf(keys, (i) => heights[i]);
    expect([...off]).toEqual([0, 10, 30, 60, 100, 150]);
    expect(visibleRange(off, 35, 30, 0)).toEqual([2, 4]);
    expect(visibleRange(off, 35, 30, 1)).toEqual([1, 5]);
    expect(visibleRange(offsetsOf([], () => 0), 0, 100, 10)).toEqual([0, 0]);
  });

  it('keeps the top row in place when older rows arrive above it', () => {
    const off = offsetsOf(keys, (i) => heights[i]);
    const anchor = anchorOf(keys, off, 35);
    expect(anchor).toEqual({ key: 'c', delta: 5 });
    const more = ['y', 'z', ...keys];
    const off2 = offsetsOf(more, (i) => [70, 80, ...heights][i]);
    expect(anchoredTop(more, off2, anchor)).toBe(150 + 30 + 5);
    expect(anchoredTop(['q'], offsetsOf(['q'], () => 5), anchor)).toBeNull();
  });

  // A view at the start of what is loaded: the start row (40) and the day's
  // separator (20) above messages a and b (50 each); two older messages (30 each)
  // arrive, of the same day or of the day before.
  it.each([
    ['of the same day', ['top', 'day:1', 'x', 'y', 'a', 'b'], [40, 20, 30, 30, 50, 50], 60],
    ['of the day before', ['top', 'day:0', 'x', 'y', 'day:1', 'a', 'b'], [40, 20, 30, 30, 20, 50, 50], 80],
  ] as const)('a view at the start keeps its first message in place when older history %s arrives', (_, after, heights, top) => {
    const before = ['top', 'day:1', 'a', 'b'];
    for (const y of [0, 10, 45]) {
      const anchor = anchorAbove(before, offsetsOf(before, (i) => [40, 20, 50, 50][i]), y);
      expect(anchor?.key).toBe('a');
      expect(anchoredTop(after, offsetsOf(after, (i) => heights[i]), anchor)).toBe(top + y);
    }
    // further down the anchor is the row at the view's top
    expect(anchorAbove(before, offsetsOf(before, (i) => [40, 20, 50, 50][i]), 120)).toEqual({ key: 'b', delta: 10 });
    expect(anchorAbove(['top'], offsetsOf(['top'], () => 40), 0)).toEqual({ key: 'top', delta: 0 });
  });

  // A view 60 high at the top of a loaded page (rows a-e), its first row a
  // anchored; a page of older rows (y, z: 70 and 80) arrives above it. The rows
  // drawn for the update are those the view stands on once put back, a to d,
  // not the new rows that came under its old position (which were drawn, then
  // replaced in the same task, for every page of history).
  it('draws the rows of where the view stands once older history has moved it', () => {
    const before = offsetsOf(keys, (i) => heights[i]);
    const anchor = anchorOf(keys, before, 5);
    const more = ['y', 'z', ...keys];
    const after = offsetsOf(more, (i) => [70, 80, ...heights][i]);
    const place = { scrollTop: 5, padTop: 0, anchor, keys: more, offsets: after };
    const top = settledTop({ ...place, followsEnd: false, endTop: 250 });
    expect(top).toBe(155);
    const drawn = (at: number) => more.slice(...visibleRange(after, at, 60, 0));
    expect(drawn(top)).toEqual(['a', 'b', 'c', 'd']);
    // the old position alone would have drawn a new row
    expect(drawn(place.scrollTop)).toEqual(['y']);
    // held inside the content; at the end while following it; where it is without an anchor in the rows
    expect(settledTop({ ...place, followsEnd: false, endTop: 100 })).toBe(100);
    expect(settledTop({ ...place, followsEnd: true, endTop: 250 })).toBe(250);
    expect(settledTop({ ...place, anchor: { key: 'gone', delta: 0 }, followsEnd: false, endTop: 250 })).toBe(5);
  });

  // Content 150 high (+ 16 below the last row) in views of several heights.
  it.each([
    ['the end of a long list', null, 100, { top: 66, atEnd: true }],
    ['a list shorter than its view', null, 400, { top: 0, atEnd: true }],
    ['the remembered row, its offset kept', { key: 'c', delta: 5 }, 100, { top: 35, atEnd: false }],
    ['a remembered row near the end, held at the end', { key: 'e', delta: 40 }, 100, { top: 66, atEnd: false }],
    ['a remembered row gone from the log', { key: 'gone', delta: 5 }, 100, { top: 66, atEnd: true }],
  ] as const)('opens at %s', (_, remembered, viewHeight, want) => {
    const off = offsetsOf(keys, (i) => heights[i]);
    const padTop = Math.max(0, viewHeight - 150 - 16);
    expect(openingTop(keys, off, remembered, { padTop, contentHeight: 150 + padTop + 16, viewHeight })).toEqual(want);
  });
});

describe('rows drawn ahead of the view', () => {
  it('draws the rows in view at once and the ones beyond it a step at a time', () => {
    const want: [number, number] = [40, 80]; // the view [50, 70) with 10 rows on each side
    const view: [number, number] = [50, 70];
    const cases: [string, [number, number] | null, number, [number, number]][] = [
      ['a new list draws all it wants', null, 0, [40, 80]],
      ['a scroll keeps what is drawn and adds the rows come into view', [56, 76], 0, [50, 76]],
      ['a step after the frame adds rows on both sides', [50, 70], 4, [46, 74]],
      ['never beyond what it wants', [42, 79], 4, [40, 80]],
      ['rows drawn beyond what it wants go', [10, 100], 0, [40, 80]],
      ['a jump far away draws only the view', [200, 240], 4, [50, 70]],
      ['rows that end where the view starts still count', [30, 50], 0, [40, 70]],
    ];
    for (const [what, last, step, out] of cases) expect(drawnRange(want, view, last, step), what).toEqual(out);
  });

  it('reaches what it wants in a few steps from the view alone', () => {
    let r = drawnRange([0, 30], [10, 20], [10, 20], 0);
    let steps = 0;
    while ((r[0] !== 0 || r[1] !== 30) && steps < 10) {
      r = drawnRange([0, 30], [10, 20], r, 4);
      steps++;
    }
    expect(r).toEqual([0, 30]);
    expect(steps).toBe(3);
  });
});

describe('offsets kept up to date', () => {
  const keys = Array.from({ length: 8 }, (_, i) => `m${i}`);
  // Each case: heights measured one after the other, as rows come into view.
  it.each([
    ['one row in the middle', [['m3', 90]]],
    ['the first and the last row', [['m0', 5], ['m7', 300]]],
    ['a row measured twice', [['m2', 40], ['m2', 41]]],
    ['a row measured at its estimate', [['m4', 30]]],
    ['a key not in the list', [['gone', 70]]],
  ] as const)('matches a full recount after %s', (_, changes) => {
    const heights = new Map<string, number>();
    const heightOf = (i: number) => heights.get(keys[i]) ?? 30;
    const sums = new RowOffsets();
    let last = sums.offsets(keys, heightOf);
    for (const [k, h] of changes) {
      const before = [...last];
      heights.set(k, h);
      sums.changed(k);
      const next = sums.offsets(keys, heightOf);
      expect([...next]).toEqual([...offsetsOf(keys, heightOf)]);
      // A list reacts only to a new array: a real change gives one, no change keeps it.
      expect(next !== last).toBe([...next].some((v, i) => v !== before[i]));
      last = next;
    }
  });

  it('takes rows replaced at the start without looking up the others, as a full recount would', () => {
    const heights = new Map<string, number>([['b', 7], ['c', 9]]);
    const sums = new RowOffsets();
    const first = ['top', 'day', 'b', 'c', 'd'];
    sums.offsets(first, (i) => heights.get(first[i]) ?? 30);
    expect(sums.indexOf('c')).toBe(3);
    // older rows arrive: 'top' and 'day' are built again in front of 'y' and 'z'
    const keys = ['top', 'day', 'y', 'z', 'b', 'c', 'd'];
    heights.set('z', 11);
    sums.changed('c'); // measured meanwhile
    heights.set('c', 12);
    const looked: string[] = [];
    const heightOf = (i: number) => (looked.push(keys[i]), heights.get(keys[i]) ?? 30);
    const got = sums.offsets(keys, heightOf, false, { from: first, removed: 2, added: 4 });
    expect(looked).toEqual(['top', 'day', 'y', 'z', 'c']);
    expect([...got]).toEqual([...offsetsOf(keys, (i) => heights.get(keys[i]) ?? 30)]);
    expect(keys.map((k) => sums.indexOf(k))).toEqual([0, 1, 2, 3, 4, 5, 6]);
    expect(sums.indexOf('gone')).toBe(-1);
    // A splice described against other keys than those last counted starts over.
    const again = ['top', 'x', 'day', 'y', 'z', 'b', 'c', 'd'];
    expect([...sums.offsets(again, () => 1, false, { from: first, removed: 2, added: 3 })]).toEqual([0, 1, 2, 3, 4, 5, 6, 7, 8]);
  });

  it('takes rows replaced at the end without looking up the kept ones, as a full recount would', () => {
    const heights = new Map<string, number>([['b', 7], ['c', 9]]);
    const sums = new RowOffsets();
    const first = ['top', 'day', 'b', 'c', 'local:1'];
    sums.offsets(first, (i) => heights.get(first[i]) ?? 30);
    expect(sums.indexOf('local:1')).toBe(4);
    // the pending row gives way to the sent one and a new message follows
    const keys = ['top', 'day', 'b', 'c', 'm5', 'm6'];
    heights.set('m6', 13);
    sums.changed('b'); // measured meanwhile
    heights.set('b', 8);
    const looked: string[] = [];
    const heightOf = (i: number) => (looked.push(keys[i]), heights.get(keys[i]) ?? 30);
    const got = sums.offsets(keys, heightOf, false, null, { from: first, kept: 4 });
    expect(looked).toEqual(['m5', 'm6', 'b']);
    expect([...got]).toEqual([...offsetsOf(keys, (i) => heights.get(keys[i]) ?? 30)]);
    expect(keys.map((k) => sums.indexOf(k))).toEqual([0, 1, 2, 3, 4, 5]);
    expect(sums.indexOf('local:1')).toBe(-1);
    // against other keys than those last counted it starts over
    expect([...sums.offsets(['top', 'm6'], () => 2, false, null, { from: first, kept: 1 })]).toEqual([0, 2, 4]);
  });

  it('starts over for new keys or new estimates, and finds rows by key', () => {
    const sums = new RowOffsets();
    sums.offsets(['a', 'b'], () => 10);
    sums.changed('a'); // left pending when the keys change
    expect([...sums.offsets(['z', 'a', 'b'], (i) => [1, 2, 3][i])]).toEqual([0, 1, 3, 6]);
    expect(sums.indexOf('a')).toBe(1);
    expect(sums.indexOf('q')).toBe(-1);
    const same = ['z', 'a', 'b'];
    sums.offsets(same, () => 1);
    expect([...sums.offsets(same, () => 4, true)]).toEqual([0, 4, 8, 12]);
    expect(anchoredTop(same, sums.offsets(same, () => 4), { key: 'b', delta: 3 }, (k) => sums.indexOf(k))).toBe(11);
  });
});

describe('remembered row heights', () => {
  // Opens a channel's list and closes it again at once.
  const visit = (id: string) => {
    const m = rowHeights(id);
    m.release();
    return m.heights;
  };

  it('keeps the heights of the channels opened last', () => {
    visit('c0').set('m1', 80);
    for (let i = 1; i < HEIGHT_CHANNELS; i++) visit(`c${i}`);
    expect(visit('c0').get('m1')).toBe(80); // opened again: now the most recent
    for (let i = 1; i < HEIGHT_CHANNELS; i++) visit(`d${i}`);
    expect(visit('c0').get('m1')).toBe(80);
    visit('c1').set('m2', 30);
    for (let i = 0; i < HEIGHT_CHANNELS; i++) visit(`e${i}`);
    expect(visit('c0').size).toBe(0);
    expect(visit('c1').size).toBe(0);
  });

  it('gives a second list of an open channel heights of its own', () => {
    const first = rowHeights('split');
    first.heights.set('m1', 80);
    const second = rowHeights('split');
    expect(second.heights.get('m1')).toBeUndefined();
    second.heights.set('m1', 50); // another pane, another width
    second.release();
    expect(first.heights.get('m1')).toBe(80);
    first.release();
    const third = rowHeights('split');
    expect(third.heights.get('m1')).toBe(80);
    first.release(); // a late second release leaves the new holder alone
    expect(rowHeights('split').heights.size).toBe(0);
    third.release();
    expect(visit('split').get('m1')).toBe(80);
  });

  it('forgets the rows it is told to drop', () => {
    const h = new Map(['top', 'day:1', 'm1', 'm2', 'm3'].map((k) => [k, 10]));
    keepHeights(h, (k) => k === 'top' || k === 'm3');
    expect([...h.keys()]).toEqual(['top', 'm3']);
  });
});

describe('what a message offers', () => {
  const voice = { attachments: [{ id: 'v', url: 'https://x/v.ogg', voice: { durationMs: 1000 } }] };
  const base = { meId: 'me', canReply: true, canManage: false, manageReactions: false };
  it.each([
    ['my sent message', { authorId: 'me' }, 'sent', base, { reply: true, edit: true, delete: true, report: false, clearReactions: false }],
    ['my voice message is not editable', { authorId: 'me', ...voice }, 'sent', base, { reply: true, edit: false, delete: true, report: false, clearReactions: false }],
    ['someone else’s message', { authorId: 'x' }, 'sent', base, { reply: true, edit: false, delete: false, report: true, clearReactions: false }],
    ['a moderator on someone else’s message', { authorId: 'x', reactions: [{ emoji: { name: '👍' }, count: 1 }] }, 'sent', { ...base, canManage: true, manageReactions: true }, { reply: true, edit: false, delete: true, report: true, clearReactions: true }],
    ['nothing to clear without reactions', { authorId: 'x' }, 'sent', { ...base, manageReactions: true }, { reply: true, edit: false, delete: false, report: true, clearReactions: false }],
    ['an ephemeral message', { authorId: 'x', ephemeral: true }, 'sent', { ...base, canManage: true }, { reply: false, edit: false, delete: false, report: false, clearReactions: false }],
    ['my pending message', { authorId: 'me' }, 'pending', base, { reply: false, edit: false, delete: false, report: false, clearReactions: false }],
    ['signed out', { authorId: 'x' }, 'sent', { ...base, meId: null }, { reply: true, edit: false, delete: false, report: false, clearReactions: false }],
  ] as const)('%s', (_, message, state, ctx, rights) => {
    expect(rowRights(message, state, ctx)).toEqual(rights);
  });

  it('lists the menu in order, dangerous entries last, voice entries only with a voice message', () => {
    const rights = rowRights({ authorId: 'x', reactions: [{ emoji: { name: 'a' }, count: 1 }], ...voice }, 'sent', { ...base, canManage: true, manageReactions: true });
    const facts = { rights, hasText: true, translate: true, voice: true, transcribe: true, codeBlocks: 2, image: true, formula: true };
    expect(messageMenuEntries(facts)).toEqual(['reply', 'copyText', 'translate', 'voiceDownload', 'transcribe', 'copyCode', 'copyImage', 'copyTex', 'clearReactions', 'report', 'delete']);
    expect(messageMenuEntries({ ...facts, voice: false, codeBlocks: 0, image: false, formula: false, transcribe: true })).toEqual(['reply', 'copyText', 'translate', 'clearReactions', 'report', 'delete']);
  });
});

describe('voice message file names', () => {
  const at = new Date(2026, 2, 5, 9, 7).getTime(); // local time
  it.each([
    ['Ayşe Işık Çelik', 'audio/ogg', 'sesli-mesaj-ayşe-ışık-çelik-2026-03-05-0907.ogg'],
    ['İlker', 'audio/opus', 'sesli-mesaj-ilker-2026-03-05-0907.ogg'],
    ['  --Bob__the builder!! ', 'audio/webm', 'sesli-mesaj-bob-the-builder-2026-03-05-0907.webm'],
    ['../../etc/passwd', 'audio/mpeg', 'sesli-mesaj-etc-passwd-2026-03-05-0907.mp3'],
    ['🎤🎧', 'audio/x-wav', 'sesli-mesaj-kullanici-2026-03-05-0907.wav'],
    ['Zed', 'audio/wav', 'sesli-mesaj-zed-2026-03-05-0907.wav'],
    ['Zed', 'audio/mp4', 'sesli-mesaj-zed-2026-03-05-0907.m4a'],
    ['Zed', null, 'sesli-mesaj-zed-2026-03-05-0907.m4a'],
  ])('%s (%s)', (author, type, name) => {
    expect(voiceFileName(author, at, type)).toBe(name);
  });

  it('cuts the slug to 40 characters without a trailing dash', () => {
    const name = voiceFileName(`${'a'.repeat(39)} bcd`, at, 'audio/ogg');
    expect(name).toBe(`sesli-mesaj-${'a'.repeat(39)}-2026-03-05-0907.ogg`);
    expect(voiceFileName('ş'.repeat(60), at, 'audio/ogg')).toBe(`sesli-mesaj-${'ş'.repeat(40)}-2026-03-05-0907.ogg`);
  });
});

describe('the reaction picker of a message', () => {
  const many = (n: number) => Array.from({ length: n }, (_, i) => ({ emoji: i % 2 ? { id: `${i}`, name: `e${i}` } : { name: String.fromCodePoint(0x1f600 + i) } }));
  it.each([
    ['room left, may add', 19, true, { allowNew: true, limitReached: false }],
    ['20 reactions, may add: the limit notice', 20, true, { allowNew: false, limitReached: true }],
    ['may only join existing ones', 3, false, { allowNew: false, limitReached: false }],
    ['20 reactions without the right to add: no notice', 20, false, { allowNew: false, limitReached: false }],
  ])('%s', (_, n, may, want) => {
    expect(reactionPickerOptions(many(n), may)).toMatchObject(want);
  });

  it('names existing custom emoji by id and standard ones by text', () => {
    expect(reactionPickerOptions(many(2), true).existing).toEqual(['😀', '1']);
  });

  // Decides, at the moment of picking, whether a reaction only joins one already there.
  it.each([
    ['a standard emoji already there', '😀', true],
    ['the same emoji with a variation selector', '❤\ufe0f', true],
    ['a custom emoji by its id, whatever its name', '<:other:7>', true],
    ['an animated custom emoji already there', '<a:party:7>', true],
    ['a new standard emoji', '😎', false],
    ['a new custom emoji', '<:e7:9>', false],
  ])('%s', (_, text, want) => {
    expect(hasReaction([{ emoji: { name: '😀' } }, { emoji: { name: '❤' } }, { emoji: { id: '7', name: 'e7' } }], text)).toBe(want);
  });
});

describe('the edited marker', () => {
  const at = '2026-03-01T10:00:00Z';
  it.each([
    ['an edited message', { editedAt: at }, false, true, true],
    ['never edited', {}, false, true, false],
    ['a bot’s edited message', { editedAt: at }, true, true, false],
    ['an edited webhook message (its author counts as a bot)', { editedAt: at, webhookId: 'w' }, true, true, true],
    ['embeds without text', { editedAt: at, embeds: [{ title: 'x' }] }, false, false, false],
    ['embeds with text', { editedAt: at, embeds: [{ title: 'x' }] }, false, true, true],
  ])('%s', (_, m, bot, text, shown) => {
    expect(editedShown(m, bot, text)).toBe(shown);
  });
});

describe('date and time label', () => {
  const now = Date.UTC(2026, 2, 5, 15, 0);
  it('gives the time alone on the same day, says yesterday, and else the whole date with the time', () => {
    const today = Date.UTC(2026, 2, 5, 9, 7);
    const yesterday = Date.UTC(2026, 2, 4, 23, 59);
    const older = Date.UTC(2026, 2, 3, 9, 7);
    expect(dateTimeLabel(today, now)).toBe(timeOfDay(today));
    expect(timeOfDay(today)).toMatch(/09.07/);
    expect(dateTimeLabel(yesterday, now)).toBe(texts.time.yesterdayAt(timeOfDay(yesterday)));
    expect(dateTimeLabel(older, now)).toMatch(/^\S*03\S*2026\S* \S*09.07/);
  });
});
