// The rows of a message list: the start, day separators, folds of blocked
// authors' messages and the messages, with author grouping and mentions.
import type { LogItem } from '../../state/messages.svelte';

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

const localDay = (ms: number) => {
  const d = new Date(ms);
  return `${d.getFullYear()}-${d.getMonth()}-${d.getDate()}`;
};

function sameSender(a: LogItem, b: LogItem): boolean {
  const x = a.message;
  const y = b.message;
  if (x.authorId !== y.authorId) return false;
  const wx = x.webhookId ?? null;
  const wy = y.webhookId ?? null;
  if (!wx && !wy) return true;
  return wx === wy && (x.author?.displayName ?? null) === (y.author?.displayName ?? null) && (x.webhookAvatarUrl ?? null) === (y.webhookAvatarUrl ?? null);
}

export function buildRows(items: LogItem[], ctx: RowContext): Row[] {
  const dayOf = ctx.dayOf ?? localDay;
  const rows: Row[] = [{ kind: 'top', key: 'top' }];
  let prevDay: string | null = null;
  let prevMessage: LogItem | null = null; // the last message row since the last day row or fold
  let i = 0;
  while (i < items.length) {
    const it = items[i];
    const day = dayOf(it.at);
    if (day !== prevDay) {
      rows.push({ kind: 'day', key: `day:${day}`, at: it.at });
      prevDay = day;
      prevMessage = null;
    }
    if (ctx.isBlocked(it.message.authorId)) {
      const fold: LogItem[] = [];
      while (i < items.length && ctx.isBlocked(items[i].message.authorId) && dayOf(items[i].at) === day) fold.push(items[i++]);
      const key = `blocked:${fold[0].key}`;
      const open = ctx.openFolds.has(key);
      rows.push({ kind: 'blocked', key, count: fold.length, open });
      prevMessage = null;
      if (open) for (const f of fold) rows.push({ kind: 'message', key: f.key, item: f, grouped: false, mention: isMention(f, ctx.meId) });
      continue;
    }
    const grouped =
      !!prevMessage &&
      !it.message.reply &&
      sameSender(prevMessage, it) &&
      it.at - prevMessage.at < GROUP_WINDOW_MS &&
      prevMessage.state !== 'failed';
    rows.push({ kind: 'message', key: it.key, item: it, grouped, mention: isMention(it, ctx.meId) });
    prevMessage = it;
    i++;
  }
  return rows;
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
  return !!meId && it.message.authorId !== meId && (it.message.mentions ?? []).includes(meId);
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
