// The rows of a message list: the start, day separators, folds of blocked
// authors' messages and the messages, with author grouping and mentions.
import { findReaction, type LogItem } from '../../state/messages.svelte';
import { canReportMessage } from '../../rules/reports';

export const GROUP_WINDOW_MS = 420_000;

export type Row =
  | { kind: 'top'; key: 'top' }
  | { kind: 'day'; key: string; at: number }
  | { kind: 'blocked'; key: string; count: number; open: boolean }
  | { kind: 'message'; key: string; item: LogItem; grouped: boolean; mention: boolean };

export interface RowContext {
  meId: string | null;
  isBlocked: (userId: string) => boolean;
  openFolds: ReadonlySet<string>;
  dayOf?: (ms: number) => string; // the local calendar day
}

// The local day of each message in turn, with the bounds of the last day
// found: a long history mostly stays within one day from one message to the
// next, and is then told apart without a date object and a string each.
function dayFinder(dayOf: ((ms: number) => string) | undefined): (ms: number) => string {
  if (dayOf) return dayOf;
  let from = 0;
  let to = -1;
  let name = '';
  return (ms) => {
    if (ms >= from && ms < to) return name;
    const d = new Date(ms);
    const y = d.getFullYear();
    const m = d.getMonth();
    const day = d.getDate();
    from = new Date(y, m, day).getTime();
    to = new Date(y, m, day + 1).getTime();
    name = `${y}-${m}-${day}`;
    return name;
  };
}

function sameSender(a: LogItem, b: LogItem): boolean {
  const x = a.message;
  const y = b.message;
  if (x.authorId !== y.authorId) return false;
  const wx = x.webhookId ?? null;
  const wy = y.webhookId ?? null;
  if (!wx && !wy) return true;
  return wx === wy && (x.author?.displayName ?? null) === (y.author?.displayName ?? null) && (x.webhookAvatarUrl ?? null) === (y.webhookAvatarUrl ?? null);
}

// With `last`, the rows of the last build that did not change come back as
// the same objects (see `reuseRows`), without a new object made for each first.
export function buildRows(items: LogItem[], ctx: RowContext, last?: ReadonlyMap<string, Row>): Row[] {
  const was = last && last.size > 0 ? last : null;
  const rows: Row[] = [was?.get('top') ?? { kind: 'top', key: 'top' }];
  addRows(rows, items, ctx, dayFinder(ctx.dayOf), was, items.length, 0, newLatest());
  return rows;
}

// The latest item of those the rows have passed, and its day.
interface Latest {
  at: number;
  day: string | null;
}

const newLatest = (): Latest => ({ at: -Infinity, day: null });

function latestOf(items: readonly LogItem[], end: number, dayOf: (ms: number) => string): Latest {
  let at = -Infinity;
  for (let i = 0; i < end; i++) if (items[i].at > at) at = items[i].at;
  return { at, day: end > 0 ? dayOf(at) : null };
}

// A day's separator is keyed by its day the first time the day comes. The
// log keeps unsent lines last, so a line that failed on an earlier day stands
// after newer messages and its day comes again: that separator is keyed by its
// first item as well, since the list and its offsets tell rows apart by key.
function dayKey(day: string, it: LogItem, latest: Latest): string {
  const first = latest.day === null || (it.at > latest.at && day !== latest.day);
  return first ? `day:${day}` : `day:${day}:${it.key}`;
}

function pass(latest: Latest, it: LogItem, day: string): void {
  if (it.at > latest.at) {
    latest.at = it.at;
    latest.day = day;
  }
}

// Appends the rows of `items` from the first on, until the item before `stop`
// is in a row; returns the index of the first item left out. A row depends on
// the items before it only within its day and its author's run (grouping, a
// fold of blocked authors), so the rows end at a place the rows of the same
// items without those before them would reach too.
//
// With `after`, the rows start at item `after` as they would continue the rows
// of the items before it, the last of which is in a message row of its own;
// `latest` is the latest of those items, and is moved on to the latest of the
// items put in rows.
function addRows(rows: Row[], items: readonly LogItem[], ctx: RowContext, dayOf: (ms: number) => string, was: ReadonlyMap<string, Row> | null, stop: number, after: number, latest: Latest): number {
  let prevDay: string | null = after > 0 ? dayOf(items[after - 1].at) : null;
  let prevMessage: LogItem | null = after > 0 ? items[after - 1] : null; // the last message row since the last day row or fold
  let i = after;
  while (i < stop) {
    const it = items[i];
    const day = dayOf(it.at);
    if (day !== prevDay) {
      const key = dayKey(day, it, latest);
      const old = was?.get(key);
      rows.push(old?.kind === 'day' ? old : { kind: 'day', key, at: it.at });
      prevDay = day;
      prevMessage = null;
    }
    if (ctx.isBlocked(it.message.authorId)) {
      const fold: LogItem[] = [];
      while (i < items.length && ctx.isBlocked(items[i].message.authorId) && dayOf(items[i].at) === day) {
        pass(latest, items[i], day);
        fold.push(items[i++]);
      }
      const key = `blocked:${fold[0].key}`;
      const open = ctx.openFolds.has(key);
      const old = was?.get(key);
      rows.push(old?.kind === 'blocked' && old.count === fold.length && old.open === open ? old : { kind: 'blocked', key, count: fold.length, open });
      prevMessage = null;
      if (open) for (const f of fold) rows.push(messageRow(f, false, isMention(f, ctx.meId), was));
      continue;
    }
    const grouped =
      !!prevMessage &&
      !it.message.reply &&
      sameSender(prevMessage, it) &&
      it.at - prevMessage.at < GROUP_WINDOW_MS &&
      prevMessage.state !== 'failed';
    rows.push(messageRow(it, grouped, isMention(it, ctx.meId), was));
    pass(latest, it, day);
    prevMessage = it;
    i++;
  }
  return i;
}

// How many items were added in front of `before` to give `after`: -1 unless
// `after` ends with every item of `before`, the same objects in the same order.
export function addedAtTop(before: readonly LogItem[], after: readonly LogItem[]): number {
  const added = after.length - before.length;
  if (added <= 0) return -1;
  for (let i = 0; i < before.length; i++) if (after[added + i] !== before[i]) return -1;
  return added;
}

// The rows of a list whose older history arrives a page at a time: when a
// page is added in front of the items last built, only the page's rows and
// those of the first unit of the old ones (its day separator, grouping or fold
// may change at the seam) are built again; the rest are the old rows as they
// were. With ten thousand messages loaded, building every row again per page
// of fifty was most of the page's cost.
export interface RowsBuilt {
  rows: Row[];
  keys: string[];
  // Rows replaced at the start: the first `removed` of the keys `from` (the
  // last build's) gave way to the first `added` rows of this one; the others
  // only moved.
  top: { from: readonly string[]; removed: number; added: number } | null;
  // Rows replaced at the end: the first `kept` of the keys `from` (the last
  // build's) are this one's first, in place; the rows after them are new.
  tail?: { from: readonly string[]; kept: number } | null;
}

export class ListRows {
  private items: readonly LogItem[] = [];
  private ctx: RowContext | null = null;
  private built: RowsBuilt = { rows: [], keys: [], top: null };
  private byKey = new Map<string, Row>();

  // `ctx` is compared by identity: a new object (another user, blocks or
  // folds) builds every row again.
  update(items: LogItem[], ctx: RowContext): RowsBuilt {
    const was = this.built;
    const added = ctx === this.ctx && was.rows.length > 0 ? addedAtTop(this.items, items) : -1;
    const next = added > 0 ? this.prepended(items, added, ctx) : ctx === this.ctx && was.rows.length > 0 && added < 0 ? this.changedAfter(items, ctx) : null;
    this.items = items;
    this.ctx = ctx;
    if (next) {
      this.built = next;
      return next;
    }
    const rows = buildRows(items, ctx, this.byKey);
    this.byKey = new Map(rows.map((r) => [r.key, r]));
    this.built = { rows, keys: rows.map((r) => r.key), top: null };
    return this.built;
  }

  // A message arrives, is sent or changes: the items before the first that is
  // not the same object as before keep their rows, and only the rows from
  // there on are built again (from the last item before it that is in a
  // message row of its own: a fold of blocked authors may reach across it).
  // Null when no row before the change is kept.
  private changedAfter(items: LogItem[], ctx: RowContext): RowsBuilt | null {
    const before = this.items;
    const old = this.built;
    const n = Math.min(before.length, items.length);
    let same = 0;
    while (same < n && before[same] === items[same]) same++;
    let from = same;
    while (from > 0 && ctx.isBlocked(items[from - 1].message.authorId)) from--;
    if (from === 0) return null;
    // the old row of the item before `from`, looked for from the end: a change is mostly near it
    const kept = old.keys.lastIndexOf(items[from - 1].key) + 1;
    if (kept <= 0) return null;
    const rows = old.rows.slice(0, kept);
    const dayOf = dayFinder(ctx.dayOf);
    addRows(rows, items, ctx, dayOf, this.byKey, items.length, from, latestOf(items, from, dayOf));
    for (let i = kept; i < old.keys.length; i++) this.byKey.delete(old.keys[i]);
    const keys = old.keys.slice(0, kept);
    for (let i = kept; i < rows.length; i++) {
      keys.push(rows[i].key);
      this.byKey.set(rows[i].key, rows[i]);
    }
    return { rows, keys, top: null, tail: { from: old.keys, kept } };
  }

  private prepended(items: LogItem[], added: number, ctx: RowContext): RowsBuilt | null {
    const old = this.built;
    const dayOf = dayFinder(ctx.dayOf);
    // The old rows' day separators are keyed by the days before them (see
    // `dayKey`): they stay as they were unless the page reaches past the day
    // of the first old item.
    if (added < items.length) {
      const page = latestOf(items, added, dayOf);
      const first = items[added];
      if (page.at > first.at && page.day !== dayOf(first.at)) return null;
    }
    const head: Row[] = [this.byKey.get('top') ?? { kind: 'top', key: 'top' }];
    const latest = newLatest();
    const resume = addRows(head, items, ctx, dayOf, this.byKey, Math.min(added + 1, items.length), 0, latest);
    // The old row where the old build stood at the same item.
    let removed = old.rows.length;
    if (resume < items.length) {
      const it = items[resume];
      const day = dayOf(it.at);
      const key = day !== dayOf(items[resume - 1].at) ? dayKey(day, it, latest) : ctx.isBlocked(it.message.authorId) ? `blocked:${it.key}` : it.key;
      removed = old.keys.indexOf(key, 1);
      if (removed < 0) return null;
    }
    for (let i = 0; i < removed; i++) this.byKey.delete(old.keys[i]);
    for (const r of head) this.byKey.set(r.key, r);
    const rows = head.concat(old.rows.slice(removed));
    const keys = head.map((r) => r.key).concat(old.keys.slice(removed));
    return { rows, keys, top: { from: old.keys, removed, added: head.length } };
  }
}

function messageRow(item: LogItem, grouped: boolean, mention: boolean, last: ReadonlyMap<string, Row> | null): Row {
  const old = last?.get(item.key);
  if (old?.kind === 'message' && old.item === item && old.grouped === grouped && old.mention === mention) return old;
  return { kind: 'message', key: item.key, item, grouped, mention };
}

// The rows of a rebuild with every row that did not change replaced by the
// same object from the last build: the list then updates only what changed
// (older history arriving leaves the rows on screen untouched).
export function reuseRows(next: Row[], last: ReadonlyMap<string, Row>): Row[] {
  if (last.size === 0) return next;
  return next.map((row) => {
    const was = last.get(row.key);
    return was && sameRow(was, row) ? was : row;
  });
}

function sameRow(a: Row, b: Row): boolean {
  switch (a.kind) {
    case 'top':
      return b.kind === 'top';
    case 'day':
      // the key is the calendar day, all that the row shows
      return b.kind === 'day';
    case 'blocked':
      return b.kind === 'blocked' && a.count === b.count && a.open === b.open;
    case 'message':
      return b.kind === 'message' && a.item === b.item && a.grouped === b.grouped && a.mention === b.mention;
  }
}

function isMention(it: LogItem, meId: string | null): boolean {
  return !!meId && it.message.authorId !== meId && !!it.message.mentions?.includes(meId);
}

export function estimateHeight(row: Row, opts: { compact: boolean; hasMore: boolean }): number {
  switch (row.kind) {
    case 'top':
      return opts.hasMore ? 56 : 132;
    case 'day':
      return 44;
    case 'blocked':
      return 32;
    case 'message': {
      // A one-line message as drawn at the default text size: an estimate
      // that is right for most rows spares the list a correction as each
      // row comes into view.
      const base = opts.compact ? 30 : row.grouped ? 28 : 64;
      return base + (row.item.message.reply ? 22 : 0);
    }
  }
}

export interface ReactPerms {
  react: boolean;
  addNew: boolean;
  manage: boolean;
}

/* eslint-disable @typescript-eslint/no-explicit-any */
// What the user may do with one message: reply, edit, delete, report and clear
// its reactions.
export interface RowRights {
  reply: boolean;
  edit: boolean;
  delete: boolean;
  report: boolean;
  clearReactions: boolean;
}

export function rowRights(message: any, state: LogItem['state'], ctx: { meId: string | null; canReply: boolean; canManage: boolean; manageReactions: boolean }): RowRights {
  const sent = state === 'sent';
  const mine = !!ctx.meId && message.authorId === ctx.meId;
  const open = sent && !message.ephemeral;
  const voice = (message.attachments ?? []).some((a: any) => a?.voice);
  return {
    reply: ctx.canReply && open,
    edit: mine && open && !voice,
    delete: open && (mine || ctx.canManage),
    report: canReportMessage({ authorId: message.authorId, ephemeral: !!message.ephemeral, state }, ctx.meId),
    clearReactions: open && ctx.manageReactions && (message.reactions ?? []).length > 0,
  };
}

// What a message's context menu offers, in the order it shows them; the
// dangerous entries come last, after a separator.
export type MenuEntry = 'reply' | 'edit' | 'editInBuilder' | 'copyText' | 'translate' | 'voiceDownload' | 'transcribe' | 'copyCode' | 'copyImage' | 'copyTex' | 'clearReactions' | 'report' | 'delete';

export interface MenuFacts {
  rights: RowRights;
  hasText: boolean;
  translate: boolean;
  voice: boolean; // a voice attachment with an address
  transcribe: boolean; // transcripts are available and none is being made for it
  codeBlocks: number;
  image?: boolean; // a picture is under the pointer and the platform can copy pictures
  formula: boolean; // a formula is under the pointer
  builder?: boolean; // a sent webhook message the user may post through the channel's webhooks
}

export function messageMenuEntries(f: MenuFacts): MenuEntry[] {
  const wanted: Array<[MenuEntry, boolean]> = [
    ['reply', f.rights.reply],
    ['edit', f.rights.edit],
    ['editInBuilder', !!f.builder],
    ['copyText', f.hasText],
    ['translate', f.translate],
    ['voiceDownload', f.voice],
    ['transcribe', f.voice && f.transcribe],
    ['copyCode', f.codeBlocks > 0],
    ['copyImage', !!f.image],
    ['copyTex', f.formula],
    ['clearReactions', f.rights.clearReactions],
    ['report', f.rights.report],
    ['delete', f.rights.delete],
  ];
  return wanted.filter(([, on]) => on).map(([e]) => e);
}

export const DANGEROUS_ENTRIES: ReadonlySet<MenuEntry> = new Set(['clearReactions', 'report', 'delete']);

// What the reaction picker of a message allows: new emoji only with the right
// to add them and while the message has fewer than 20; the notice says so
// when the limit is what stops them.
export function reactionPickerOptions(reactions: Array<{ emoji: { id?: string | null; name: string } }>, mayAddNew: boolean, max = 20): { existing: string[]; allowNew: boolean; limitReached: boolean } {
  const full = reactions.length >= max;
  return { existing: reactions.map((r) => (r.emoji.id ? r.emoji.id : r.emoji.name)), allowNew: mayAddNew && !full, limitReached: mayAddNew && full };
}

// Whether a picked emoji (its text form, "<:name:id>" for a custom one) is already
// among a message's reactions: joining one takes no right to add a new one. The
// variation selector is ignored, as the picker ignores it when it offers them.
export function hasReaction(reactions: Array<{ emoji: { id?: string | null; name: string } }>, text: string): boolean {
  return !!findReaction(reactions, text);
}

// Whether a message shows "(edited)": not for bots' own messages (webhook
// messages do show it), nor for a message of embeds without text.
export function editedShown(message: any, authorIsBot: boolean, hasText: boolean): boolean {
  if (!message.editedAt) return false;
  if (authorIsBot && !message.webhookId) return false;
  return hasText || !(message.embeds ?? []).length;
}
