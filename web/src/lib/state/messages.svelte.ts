// Per-channel message logs: the loaded messages plus the user's own messages
// still being sent or failed. Sends, edits and deletions are optimistic and
// rolled back on failure; a pending message meets its shell nonce in
// whichever order the send answer, the acknowledgement and the gateway copy
// arrive.
import { SvelteMap } from 'svelte/reactivity';
import { ErrorCode as C, normalizeError, type ErrorReply } from '../adapter/errors';
import { compareIds, idTime } from '../rules/ids';
import { mentionedUserIds, markupPreviewText } from '../richtext/parse';
import { texts } from '../i18n/index.svelte';

/* eslint-disable @typescript-eslint/no-explicit-any */
export type Message = Record<string, any> & { id: string; channelId: string; authorId: string; content: string };

export type ItemState = 'sent' | 'pending' | 'failed';

export interface LogItem {
  key: string;
  message: Message;
  state: ItemState;
  nonce: string | null;
  error: ErrorReply | null;
  at: number;
  draft?: SendOptions;
  // The key of the unsent item a sent message took the place of: a view goes
  // on showing it in the row that showed the unsent one.
  shownAs?: string;
}

export interface SendOptions {
  plain?: boolean;
  poll?: DraftPoll;
  gif?: { provider: string; id: string; url?: string; query?: string | null; [k: string]: unknown };
}

export interface DraftPoll {
  question: string;
  answers: Array<{ text: string; emoji?: string | null }>;
  allowMultiselect?: boolean;
  durationHours?: number;
}

export interface ReplyRef {
  message: Message;
  mention: boolean;
}

export type LogStatus = 'idle' | 'loading' | 'ready' | 'error';

export class ChannelLog {
  items = $state.raw<LogItem[]>([]);
  status = $state<LogStatus>('idle');
  loadingOlder = $state(false);
  hasMore = $state(true);
  // The newest message of a log that no longer reaches the present: what came
  // after it is left to the service until the user scrolls down or jumps to
  // the present. Null while the log reaches the present.
  newerAfter = $state<string | null>(null);
  loadingNewer = $state(false);
  // Where the user left it, while no view has shown it since: at its newest
  // message, or reading at a message further up.
  left: { atEnd: true } | { readingAt: string } | null = null;
  // Counts the times the log's sent messages were replaced by another stretch
  // of the channel, so a page asked for before then is not joined to it.
  stretch = 0;
}

export const PAGE_SIZE = 50;
export const KEEP_SENT = 200;
// A channel left while the user read further up keeps this many messages
// above the reading position; the rest of what it keeps lies below it.
export const KEEP_ABOVE = PAGE_SIZE;
// Messages asked for at a time while the log is brought back to the present,
// and at most how many of them it takes in at once: past that it keeps a gap
// and the next scroll down loads on.
export const NEWER_PAGE = 100;
export const NEWER_KEEP = 1000;
export const TYPING_SPACING_MS = 7000;
export const VOTE_SETTLE_MS = 4000;

// What the store needs from the rest of the front end.
export interface MessageDeps {
  adapter: Record<string, (...args: any[]) => Promise<any>>;
  meId: () => string | null;
  toast: (kind: 'info' | 'success' | 'error', text: string, detail?: string) => void;
  recordEmoji?: (emoji: string) => void;
  // Told of every send's outcome in a channel: its error when refused, null when accepted.
  noteRefusal?: (channelId: string, error: ErrorReply | null) => void;
  now?: () => number;
  texts: () => MessageTexts;
}

// The texts the store itself raises (toasts); views pass the dictionary.
export interface MessageTexts {
  pollInvalid: string;
  pollClosed: string;
  pollForbidden: string;
  pollVoteFailed: string;
  pollEndFailed: string;
  reactionsGone: string;
  reactionsRateLimited: string;
  reactionsLimit: string;
  reactionsInvalid: string;
  reactionsForbidden: string;
  reactionsFailed: string;
  reactionsClearFailed: string;
  componentsTimeout: (name: string) => string;
  componentsOffline: (name: string) => string;
  componentsRateLimited: string;
  componentsGone: string;
  componentsFailed: string;
}

export function sentItem(message: Message): LogItem {
  return { key: message.id, message, state: 'sent', nonce: message.nonce ?? null, error: null, at: idTime(message.id) };
}

// Inserts or replaces a sent message, keeping sent items in id order ahead of
// the unsent ones, and dropping the unsent item that carried its nonce.
export function insertMessage(items: LogItem[], message: Message): LogItem[] {
  const sent: LogItem[] = [];
  const rest: LogItem[] = [];
  for (const it of items) (it.state === 'sent' ? sent : rest).push(it);
  const mine = message.nonce ? rest.find((it) => it.nonce === message.nonce) : undefined;
  const others = mine ? rest.filter((it) => it.nonce !== message.nonce) : rest;
  const at = sent.findIndex((it) => it.key === message.id);
  const item = sentItem(message);
  const shownAs = at >= 0 ? sent[at].shownAs : mine && (mine.shownAs ?? mine.key);
  if (shownAs) item.shownAs = shownAs;
  if (at >= 0) sent[at] = item;
  else {
    let k = sent.length;
    while (k > 0 && compareIds(sent[k - 1].key, message.id) > 0) k--;
    sent.splice(k, 0, item);
  }
  return [...sent, ...others];
}

// Adds sent messages to a log: they take their place among the sent items by
// id, an existing one is replaced, and the unsent items that carried their
// nonces are dropped.
export function mergeSent(items: LogItem[], messages: Message[]): LogItem[] {
  if (messages.length === 0) return items;
  const byKey = new Map<string, LogItem>();
  const rest: LogItem[] = [];
  for (const it of items) if (it.state === 'sent') byKey.set(it.key, it);
  const nonces = new Map<string, LogItem>();
  for (const m of messages) {
    const item = sentItem(m);
    const held = byKey.get(m.id)?.shownAs;
    if (held) item.shownAs = held;
    byKey.set(m.id, item);
    if (m.nonce) nonces.set(m.nonce, item);
  }
  for (const it of items) {
    if (it.state === 'sent') continue;
    const took = it.nonce ? nonces.get(it.nonce) : undefined;
    if (!took) rest.push(it);
    else if (!took.shownAs) took.shownAs = it.shownAs ?? it.key;
  }
  const sent = [...byKey.values()].sort((a, b) => compareIds(a.key, b.key));
  return [...sent, ...rest];
}

// Where the user mention ("<@" digits ">") that starts at `i` ends, or -1 when none does.
function mentionEnd(cps: string[], i: number): number {
  if (cps[i] !== '<' || cps[i + 1] !== '@') return -1;
  let j = i + 2;
  while (j < cps.length && cps[j] >= '0' && cps[j] <= '9') j++;
  return j > i + 2 && cps[j] === '>' ? j + 1 : -1;
}

export function replySnippet(text: string): string {
  const flat = text.replace(/\s+/g, ' ');
  const cps = Array.from(flat);
  if (cps.length <= 100) return flat;
  // The cut moves back to the start of a mention it would split (also one split between
  // its "<" and "@"); a "<@" that no mention follows is plain text.
  let cut = 100;
  for (let i = 0; i < cut; i++) {
    const end = mentionEnd(cps, i);
    if (end < 0) continue;
    if (end > cut) {
      cut = i;
      break;
    }
    i = end - 1;
  }
  return cps.slice(0, cut).join('').trimEnd() + '…';
}

export function replyRecord(m: Message, mention: boolean): Record<string, unknown> {
  const content = !String(m.content ?? '').trim() && m.poll ? `📊 ${m.poll.question}` : String(m.content ?? '');
  const rec: Record<string, unknown> = {
    messageId: m.id,
    authorId: m.authorId,
    snippet: replySnippet(content),
    attachmentCount: (m.attachments ?? []).length,
    deleted: false,
    mention,
    plain: !!m.plain,
  };
  if (m.attachments?.length === 1 && m.attachments[0].voice) rec.voiceDurationMs = m.attachments[0].voice.durationMs;
  return rec;
}

export function gifQuery(q: string | null | undefined): string | null {
  if (!q) return null;
  const cps = Array.from(q.replace(/\s+/g, ' ').trim()).slice(0, 100);
  const out = cps.join('').trimEnd();
  return out || null;
}

// The custom form "<a:name:id>" gives {name, id}; anything else is a standard emoji.
export function parseReactionEmoji(text: string): { name: string; id: string | null } {
  const m = /^<a?:([A-Za-z0-9_]{1,32}):(\d{1,20})>$/.exec(text);
  return m ? { name: m[1], id: m[2] } : { name: text, id: null };
}

export const reactionKey = (e: { name: string; id: string | null }) => (e.id ? `${e.name}:${e.id}` : e.name);

const sameEmoji = (a: { name: string; id?: string | null }, b: { name: string; id: string | null }) =>
  b.id ? a.id === b.id : !a.id && a.name === b.name;

// One emoji written with or without the emoji presentation selector is one
// reaction: a picked emoji takes the exact form of the reaction already on the
// message, so the service, which keys the text as sent, counts it there and
// not as a second one beside it. A message may carry both forms (sent by other
// clients): the exact form is that reaction, else the user's own, else the first.
const bareEmoji = (name: string) => name.replace(/\ufe0f/g, '');
export function findReaction<R extends { emoji: { name: string; id?: string | null }; me?: boolean }>(
  reactions: ReadonlyArray<R>,
  text: string,
): R | undefined {
  const e = parseReactionEmoji(text);
  if (e.id) return reactions.find((r) => r.emoji.id === e.id);
  const bare = reactions.filter((r) => !r.emoji.id && bareEmoji(r.emoji.name) === bareEmoji(e.name));
  return bare.find((r) => r.emoji.name === e.name) ?? bare.find((r) => r.me) ?? bare[0];
}
export function reactionOn(reactions: ReadonlyArray<{ emoji: { name: string; id?: string | null }; me?: boolean }>, text: string): { name: string; id: string | null } {
  const e = parseReactionEmoji(text);
  if (e.id) return e;
  const there = findReaction(reactions, text);
  return there ? { name: there.emoji.name, id: null } : e;
}

export class MessageStore {
  private readonly logs = new SvelteMap<string, ChannelLog>();
  private readonly empty = new ChannelLog();
  private counter = 0;
  private readonly typingAt = new Map<string, number>();
  private readonly orphans = new Map<string, { kind: 'ack'; message: Message } | { kind: 'failed'; error: ErrorReply }>();
  readonly votes = new SvelteMap<string, { answerIds: number[]; phase: 'sending' | 'confirming' }>();
  readonly uploads = new SvelteMap<string, number>();
  private readonly clicking = new SvelteMap<string, true>();
  private readonly reactionCache = new Map<string, { count: number; promise: Promise<any> }>();
  // What happened to a log while it was being brought back to the present
  // (messages created, changed, deleted, reacted to, and the user's own edits
  // and deletions), in the order it came, and those loads, by channel. A load
  // merges pages fetched before some of these events, so they are played again
  // over what it merged; playing them in order keeps a later change over an
  // earlier one. Only what the merge can overwrite is played again: the log's
  // items, never what lives beside them (a vote waiting for its confirmation).
  private readonly arrivals = new Map<string, Array<() => void>>();
  private readonly newerLoads = new Map<string, Promise<boolean>>();
  private readonly olderLoads = new Map<string, Promise<number | null>>();
  private readonly deleting = new PendingDeletions();

  constructor(private readonly deps: MessageDeps) {}

  private now() {
    return this.deps.now ? this.deps.now() : Date.now();
  }

  logFor(channelId: string): ChannelLog {
    let log = this.logs.get(channelId);
    if (!log) {
      log = new ChannelLog();
      this.logs.set(channelId, log);
    }
    return log;
  }

  peekLog(channelId: string): ChannelLog {
    return this.logs.get(channelId) ?? this.empty;
  }

  private findItem(channelId: string, key: string): LogItem | undefined {
    return this.logs.get(channelId)?.items.find((it) => it.key === key);
  }

  private replace(channelId: string, items: LogItem[]): void {
    this.logFor(channelId).items = items;
  }

  async openChannel(channelId: string): Promise<void> {
    const log = this.logFor(channelId);
    if (log.status === 'loading' || log.status === 'ready') return;
    log.status = 'loading';
    try {
      const page: Message[] = await this.deps.adapter.listMessages(channelId, null, PAGE_SIZE);
      let items = log.items.filter((it) => it.state !== 'sent');
      for (const m of page) items = insertMessage(items, m);
      log.items = items;
      log.hasMore = page.length >= PAGE_SIZE;
      log.status = 'ready';
    } catch (e) {
      log.status = 'error';
      this.deps.toast('error', normalizeError(e).message);
    }
  }

  async loadOlder(channelId: string): Promise<number> {
    return (await this.olderPage(channelId)) ?? 0;
  }

  // One page before the oldest message: how many it added, null when it failed
  // (its error told).
  private olderPage(channelId: string): Promise<number | null> {
    const log = this.logFor(channelId);
    if (log.loadingOlder || !log.hasMore || log.status !== 'ready') return Promise.resolve(0);
    const oldest = log.items.find((it) => it.state === 'sent');
    if (!oldest) {
      log.hasMore = false;
      return Promise.resolve(0);
    }
    log.loadingOlder = true;
    const run = this.fetchOlder(channelId, log, oldest.key);
    if (log.loadingOlder) this.olderLoads.set(channelId, run);
    return run;
  }

  private async fetchOlder(channelId: string, log: ChannelLog, before: string): Promise<number | null> {
    const stretch = log.stretch;
    try {
      const page: Message[] = await this.deps.adapter.listMessages(channelId, before, PAGE_SIZE);
      // The log was replaced by another stretch meanwhile: this page no longer
      // joins what it holds, and the next scroll up asks again.
      if (log.stretch !== stretch) return 0;
      const have = new Set(log.items.map((it) => it.key));
      const fresh = page.filter((m) => !have.has(m.id)).map(sentItem);
      log.items = [...fresh, ...log.items];
      log.hasMore = page.length >= PAGE_SIZE;
      return fresh.length;
    } catch (e) {
      this.deps.toast('error', normalizeError(e).message);
      return null;
    } finally {
      this.olderLoads.delete(channelId);
      log.loadingOlder = false;
      // Left while the page loaded: the log was not cut then, so it is now.
      if (!log.loadingNewer) this.keepLeft(channelId, log);
    }
  }

  // A log whose view follows its end keeps only its newest messages, however
  // long the channel stays open: it may grow a page past the kept ones before
  // it is cut back, so that it is not cut at every message. Older history
  // loads again when the user scrolls up. True when it was cut.
  keepNewest(channelId: string): boolean {
    const log = this.logs.get(channelId);
    if (!log) return false;
    let sent = 0;
    for (const it of log.items) if (it.state === 'sent') sent++;
    if (sent <= KEEP_SENT + PAGE_SIZE) return false;
    return this.trimLog(channelId);
  }

  // A channel left at its newest message keeps its newest messages, and goes on
  // keeping only those while no view shows it: what arrives meanwhile would
  // otherwise gather in it until it is opened again.
  leaveAtEnd(channelId: string): void {
    this.trimLog(channelId);
    const log = this.logs.get(channelId);
    if (log) log.left = { atEnd: true };
  }

  // A channel left while the user read further up keeps the messages around
  // the reading position, and goes on keeping only those while no view shows
  // it: newer ones are left to the service and loaded again when the user
  // scrolls down to them or jumps to the present.
  leaveReading(channelId: string, messageId: string): void {
    const log = this.logs.get(channelId);
    if (!log) return;
    log.left = { readingAt: messageId };
    this.keepAround(log, KEEP_SENT);
  }

  // What a channel no view shows keeps, by where it was left.
  private keepLeft(channelId: string, log: ChannelLog): void {
    if (log.left && 'atEnd' in log.left) this.trimLog(channelId);
    else if (log.left) this.keepAround(log, KEEP_SENT);
  }

  // A view shows the channel again: what its log keeps follows the view.
  shown(channelId: string): void {
    const log = this.logs.get(channelId);
    if (!log) return;
    log.left = null;
  }

  // Cuts the log to KEEP_SENT sent messages around its reading position once it
  // holds more than `over`: KEEP_ABOVE above it, the rest below; a log whose
  // newest messages are cut no longer reaches the present.
  private keepAround(log: ChannelLog, over: number): void {
    const readingAt = log.left && 'readingAt' in log.left ? log.left.readingAt : null;
    if (readingAt === null || log.status !== 'ready' || log.loadingOlder || log.loadingNewer) return;
    const sent = log.items.filter((it) => it.state === 'sent');
    if (sent.length <= over) return;
    let at = 0;
    for (let i = 0; i < sent.length; i++) if (compareIds(sent[i].key, readingAt) <= 0) at = i;
    const hi = Math.min(sent.length, Math.max(0, at - KEEP_ABOVE) + KEEP_SENT);
    const lo = Math.max(0, hi - KEEP_SENT);
    const drop = new Set([...sent.slice(0, lo), ...sent.slice(hi)].map((it) => it.key));
    log.items = log.items.filter((it) => !drop.has(it.key));
    if (lo > 0) log.hasMore = true;
    if (hi < sent.length) log.newerAfter = sent[hi - 1].key;
  }

  // Takes in a sent message. One that lies past the newest message of a log
  // that no longer reaches the present is left to the service (the unsent item
  // that carried its nonce goes with it), unless the log is being brought back
  // to the present, which takes it in at the end.
  private takeIn(log: ChannelLog, m: Message): void {
    if (log.newerAfter !== null && compareIds(m.id, log.newerAfter) > 0) {
      if (log.loadingNewer) {
        this.arrivals.get(m.channelId)?.push(() => this.takeIn(log, m));
        return;
      }
      if (m.nonce && log.items.some((it) => it.state !== 'sent' && it.nonce === m.nonce)) log.items = log.items.filter((it) => it.state === 'sent' || it.nonce !== m.nonce);
      return;
    }
    log.items = insertMessage(log.items, m);
  }

  // Runs one load that brings a log nearer the present; the messages that
  // arrive meanwhile are taken in after it, or dropped with it on failure, and
  // the changes and deletions that came meanwhile hold over what it took in.
  // A channel left while it ran keeps only what a left channel keeps. False
  // when the load failed (its error told).
  private bringNewer(channelId: string, log: ChannelLog, load: () => Promise<void>): Promise<boolean> {
    const running = this.newerLoads.get(channelId);
    if (running) return running;
    log.loadingNewer = true;
    this.arrivals.set(channelId, []);
    const run = (async () => {
      try {
        await load();
        return true;
      } catch (e) {
        this.deps.toast('error', normalizeError(e).message);
        return false;
      } finally {
        const arrived = this.arrivals.get(channelId) ?? [];
        this.arrivals.delete(channelId);
        this.newerLoads.delete(channelId);
        log.loadingNewer = false;
        for (const replay of arrived) replay();
        if (!log.loadingOlder) this.keepLeft(channelId, log);
      }
    })();
    this.newerLoads.set(channelId, run);
    return run;
  }

  // Loads the messages after the newest one of a log that no longer reaches
  // the present, forward from there a page at a time: at most NEWER_KEEP are
  // taken in at once, and the log keeps a gap after them when more follow.
  // False when the load failed.
  loadNewer(channelId: string): Promise<boolean> {
    const log = this.logs.get(channelId);
    if (!log || log.status !== 'ready' || log.newerAfter === null) return Promise.resolve(true);
    let after = log.newerAfter;
    return this.bringNewer(channelId, log, async () => {
      const got: Message[] = [];
      let present = false;
      while (got.length < NEWER_KEEP) {
        const ask = Math.min(NEWER_PAGE, NEWER_KEEP - got.length);
        const page: Message[] = await this.deps.adapter.listMessages(channelId, null, ask, after);
        const fresh = page.filter((m) => compareIds(m.id, after) > 0).sort((a, b) => compareIds(a.id, b.id));
        got.push(...fresh);
        if (fresh.length) after = fresh[fresh.length - 1].id;
        // A short page is the present. A full one that brings nothing newer
        // ends the walk with the gap kept, so a service repeating itself
        // cannot keep it going.
        if (page.length < ask) present = true;
        if (present || fresh.length === 0) break;
      }
      log.items = mergeSent(log.items, got);
      log.newerAfter = present ? null : after;
    });
  }

  // Loads on from the cut until the log holds a message past it, or has passed
  // where it would be (it may have been deleted). Stops at a load that failed or
  // brought the log no further, so a walk asks again only while it gets on.
  // False when a load failed (its error told).
  async loadNewerTo(channelId: string, messageId: string): Promise<boolean> {
    for (let n = 0; n < 20; n++) {
      const log = this.logs.get(channelId);
      if (!log || log.newerAfter === null || compareIds(messageId, log.newerAfter) <= 0) return true;
      const from = log.newerAfter;
      if (!(await this.loadNewer(channelId))) return false;
      if (log.newerAfter === from) return true;
    }
    return true;
  }

  // Loads older pages until the log holds a message, or reaches past where it
  // would be (it may have been deleted), or has no older history. Stops at a
  // page that took the log no further up (nothing new, or cut again because no
  // view shows the channel any more): asking again would only repeat it; and once
  // the user jumps to the present. False when a load failed (its error told);
  // true says the walk is over, not that the message was found.
  async loadOlderTo(channelId: string, messageId: string): Promise<boolean> {
    for (let n = 0; n < 20; n++) {
      // a page already on its way comes first
      const running = this.olderLoads.get(channelId);
      if (running) {
        await running;
        continue;
      }
      const log = this.logs.get(channelId);
      if (!log || log.left || log.status !== 'ready' || !log.hasMore || log.items.some((it) => it.key === messageId))
        return true;
      const oldest = log.items.find((it) => it.state === 'sent');
      if (oldest && compareIds(oldest.key, messageId) < 0) return true;
      const stretch = log.stretch;
      const got = await this.olderPage(channelId);
      if (got === null) return false;
      // the user jumped to the present meanwhile: the walk up is no longer wanted
      if (log.stretch !== stretch) return true;
      const now = log.items.find((it) => it.state === 'sent');
      if (got === 0 || !now || (oldest && compareIds(now.key, oldest.key) >= 0)) return true;
    }
    return true;
  }

  // Replaces what a log holds of a past stretch with the newest page: the user
  // jumped to the present. Unsent messages stay.
  async jumpToPresent(channelId: string): Promise<void> {
    await this.newerLoads.get(channelId);
    const log = this.logs.get(channelId);
    if (!log || log.status !== 'ready' || log.newerAfter === null) return;
    await this.bringNewer(channelId, log, async () => {
      const page: Message[] = await this.deps.adapter.listMessages(channelId, null, PAGE_SIZE);
      log.items = mergeSent(log.items.filter((it) => it.state !== 'sent'), page);
      log.stretch++;
      log.hasMore = page.length >= PAGE_SIZE;
      log.newerAfter = null;
    });
  }

  trimLog(channelId: string): boolean {
    const log = this.logs.get(channelId);
    if (!log || log.status !== 'ready' || log.loadingOlder || log.loadingNewer) return false;
    const sent = log.items.filter((it) => it.state === 'sent');
    if (sent.length <= KEEP_SENT) return false;
    const drop = new Set(sent.slice(0, sent.length - KEEP_SENT).map((it) => it.key));
    log.items = log.items.filter((it) => !drop.has(it.key));
    log.hasMore = true;
    return true;
  }

  // ---- sending -------------------------------------------------------------

  async sendMessage(channelId: string, content: string, attachments: any[] = [], reply: ReplyRef | null = null, options: SendOptions = {}): Promise<void> {
    const me = this.deps.meId();
    if (!me) return;
    const log = this.logFor(channelId);
    const key = `local:${++this.counter}`;
    const mentions = mentionedUserIds(content);
    if (reply?.mention && reply.message.authorId !== me && !mentions.includes(reply.message.authorId)) mentions.push(reply.message.authorId);
    const now = this.now();
    const message: Message = {
      id: key,
      channelId,
      authorId: me,
      content,
      nonce: null,
      editedAt: null,
      attachments,
      mentions,
      reply: reply ? replyRecord(reply.message, reply.mention) : null,
      reactions: [],
      embeds: [],
      components: [],
    };
    if (options.plain) message.plain = true;
    if (options.poll) message.poll = localPoll(options.poll, now);
    if (options.gif) message.gif = options.gif;
    const item: LogItem = { key, message, state: 'pending', nonce: null, error: null, at: now };
    if (options.plain || options.poll || options.gif) item.draft = options;
    log.items = [...log.items, item];
    this.typingAt.delete(channelId);
    const draft: Record<string, unknown> = { content, attachmentIds: attachments.map((a) => a.id) };
    if (reply) {
      draft.replyTo = reply.message.id;
      draft.mentionReplied = reply.mention;
    }
    if (options.plain) draft.plain = true;
    if (options.poll) draft.poll = options.poll;
    if (options.gif) {
      const gif: Record<string, unknown> = { provider: options.gif.provider, id: options.gif.id };
      const q = gifQuery(options.gif.query ?? null);
      if (q) gif.query = q;
      draft.gif = gif;
    }
    try {
      const { nonce } = await this.deps.adapter.sendDraft(channelId, draft);
      const current = this.logFor(channelId);
      if (current.items.some((it) => it.state === 'sent' && it.nonce === nonce)) {
        // An acknowledgement that came before this answer has nothing left to do.
        this.orphans.delete(nonce);
        current.items = current.items.filter((it) => it.key !== key);
        return;
      }
      // The item carries the nonce; its message stays the same object, so the
      // row showing it has nothing to draw again.
      current.items = current.items.map((it) => (it.key === key ? { ...it, nonce } : it));
      const orphan = this.orphans.get(nonce);
      if (orphan) {
        this.orphans.delete(nonce);
        this.resolveOutbox(nonce, orphan);
      }
    } catch (e) {
      const error = normalizeError(e);
      const current = this.logFor(channelId);
      current.items = current.items.map((it) => (it.key === key ? { ...it, state: 'failed', error } : it));
      this.deps.noteRefusal?.(channelId, error);
    }
  }

  resolveOutbox(nonce: string, res: { kind: 'ack'; message: Message } | { kind: 'failed'; error: ErrorReply }): void {
    for (const [channelId, log] of this.logs) {
      if (!log.items.some((it) => it.state !== 'sent' && it.nonce === nonce)) continue;
      if (res.kind === 'ack') this.takeIn(log, res.message);
      else this.replace(channelId, log.items.map((it) => (it.nonce === nonce && it.state !== 'sent' ? { ...it, state: 'failed', error: res.error } : it)));
      this.deps.noteRefusal?.(channelId, res.kind === 'ack' ? null : res.error);
      return;
    }
    if (res.kind === 'ack' && this.logs.get(res.message.channelId)?.items.some((it) => it.key === res.message.id)) return;
    this.orphans.set(nonce, res);
  }

  async retryMessage(channelId: string, key: string): Promise<void> {
    const item = this.findItem(channelId, key);
    if (!item || item.state !== 'failed') return;
    const log = this.logFor(channelId);
    if (item.nonce) {
      log.items = log.items.map((it) => (it.key === key ? { ...it, state: 'pending', error: null } : it));
      try {
        await this.deps.adapter.retryMessage(item.nonce);
        return;
      } catch {
        // the shell no longer holds it: send it afresh
      }
    }
    log.items = log.items.filter((it) => it.key !== key);
    const m = item.message;
    const reply = m.reply && !m.reply.deleted ? { message: { id: m.reply.messageId, authorId: m.reply.authorId, content: '', channelId } as Message, mention: !!m.reply.mention } : null;
    await this.sendMessage(channelId, m.content, m.attachments ?? [], reply, item.draft ?? {});
  }

  discardMessage(channelId: string, key: string): void {
    const item = this.findItem(channelId, key);
    if (!item) return;
    const log = this.logFor(channelId);
    log.items = log.items.filter((it) => it.key !== key);
    if (item.nonce) this.deps.adapter.discardMessage(item.nonce).catch(() => {});
    // A refusal holds while a message the service refused is still there to try
    // again; with the last one gone nothing the service said stands, and the
    // next send asks it afresh.
    if (item.state === 'failed' && !log.items.some((it) => it.state === 'failed' && it.error?.code === C.FORBIDDEN)) this.deps.noteRefusal?.(channelId, null);
  }

  // A refused edit or delete undoes only itself: the rest of the log may have
  // changed while the request was out (messages arrived, a load merged its pages).
  // Made while a load runs, either is played again over what the load merged,
  // unless refused by then.
  async editMessage(channelId: string, messageId: string, content: string, plain: boolean | null = null): Promise<void> {
    const log = this.logFor(channelId);
    const old = log.items.find((it) => it.key === messageId)?.message;
    const editedAt = this.now();
    const mentions = mentionedUserIds(content);
    const apply = () => {
      log.items = log.items.map((it) => {
        if (it.key !== messageId) return it;
        // A copy that already carries this edit (a page fetched after the
        // service took it) keeps the service's time for it.
        if (it.message.content === content && it.message.editedAt && it.message.editedAt !== old?.editedAt) return it;
        const m: Message = { ...it.message, content, editedAt, mentions };
        if (plain === true) m.plain = true;
        else if (plain === false) delete m.plain;
        return { ...it, message: m };
      });
    };
    apply();
    let refused = false;
    this.arrivals.get(channelId)?.push(() => refused || apply());
    try {
      if (plain === null) await this.deps.adapter.editMessage(channelId, messageId, content);
      else await this.deps.adapter.editMessageWith(channelId, messageId, content, plain);
    } catch (e) {
      refused = true;
      // Back to the text it had, where the message still shows this edit (a copy
      // the service sent meanwhile stays: it is newer than the one edited), in the
      // log and in the copy a deletion waiting meanwhile would put back.
      if (old) {
        const shows = (m: Message) => m.content === content && m.editedAt === editedAt;
        const undone = (m: Message): Message => {
          const back: Message = { ...m, content: old.content, editedAt: old.editedAt, mentions: old.mentions };
          if (old.plain) back.plain = old.plain;
          else delete back.plain;
          return back;
        };
        log.items = log.items.map((it) => (it.key === messageId && shows(it.message) ? { ...it, message: undone(it.message) } : it));
        this.deleting.editRefused(messageId, (m) => (shows(m) ? undone(m) : m));
      }
      this.deps.toast('error', normalizeError(e).message);
    }
  }

  async deleteMessage(channelId: string, messageId: string): Promise<void> {
    const log = this.logFor(channelId);
    const sent = log.items.filter((it) => it.state === 'sent');
    const at = sent.findIndex((it) => it.key === messageId);
    const old = at >= 0 ? sent[at] : undefined;
    const neighbours = [sent[at - 1]?.key, sent[at + 1]?.key].filter((k): k is string => k !== undefined);
    log.items = log.items.filter((it) => it.key !== messageId);
    // a second deletion of a message already going holds nothing of its own
    const held = old ? this.deleting.begin(messageId, old.message) : null;
    let refused = false;
    this.arrivals.get(channelId)?.push(() => {
      if (refused) return;
      // the copy a load merged meanwhile is the one to put back
      const merged = log.items.find((it) => it.key === messageId);
      if (!merged) return;
      if (held?.message) held.message = merged.message;
      log.items = log.items.filter((it) => it.key !== messageId);
    });
    try {
      await this.deps.adapter.deleteMessage(channelId, messageId);
    } catch (e) {
      refused = true;
      // Back in its place while the log still holds a message beside it (a log cut
      // or replaced meanwhile fetches it again when it reaches there), unless the
      // service told of its deletion meanwhile.
      const placed = neighbours.length === 0 || log.items.some((it) => neighbours.includes(it.key));
      const back = held?.message;
      if (back && placed && !log.items.some((it) => it.key === messageId)) log.items = insertMessage(log.items, back);
      this.deps.toast('error', normalizeError(e).message);
    } finally {
      if (held) this.deleting.end(messageId, held);
    }
  }

  notifyTyping(channelId: string): void {
    const now = this.now();
    const last = this.typingAt.get(channelId);
    if (last !== undefined && now - last < TYPING_SPACING_MS) return;
    this.typingAt.set(channelId, now);
    this.deps.adapter.sendTyping(channelId).catch(() => {});
  }

  // ---- events --------------------------------------------------------------

  onMessageCreate(m: Message): void {
    const log = this.logs.get(m.channelId);
    if (!log || log.status !== 'ready') return;
    this.takeIn(log, m);
    if (log.left && 'atEnd' in log.left) this.keepNewest(m.channelId);
    else this.keepAround(log, KEEP_SENT + PAGE_SIZE);
  }

  onMessageUpdate(m: Message): void {
    const log = this.logs.get(m.channelId);
    if (!log) return;
    this.arrivals.get(m.channelId)?.push(() => this.applyUpdate(log, m));
    if (this.applyUpdate(log, m) && m.poll) this.settleVote(m.id);
  }

  // The service's copy of a message the log holds takes its place; false when
  // the log does not hold it.
  private applyUpdate(log: ChannelLog, m: Message): boolean {
    const old = log.items.find((it) => it.key === m.id);
    if (!old) {
      this.deleting.serviceChanged(m.id, (held) => updatedCopy(held, m));
      return false;
    }
    const next = updatedCopy(old.message, m);
    log.items = insertMessage(log.items, next);
    this.refreshReplies(m.channelId, next, false);
    return true;
  }

  onMessageDelete(channelId: string, id: string): void {
    const log = this.logs.get(channelId);
    if (!log) return;
    this.arrivals.get(channelId)?.push(() => this.onMessageDelete(channelId, id));
    const old = log.items.find((it) => it.key === id);
    if (old) log.items = log.items.filter((it) => it.key !== id);
    this.deleting.serviceChanged(id, () => null);
    this.refreshReplies(channelId, { id } as Message, true);
  }

  private refreshReplies(channelId: string, m: Message, deleted: boolean): void {
    const log = this.logs.get(channelId);
    if (!log) return;
    let changed = false;
    const items = log.items.map((it) => {
      const r = it.message.reply;
      if (!r || r.messageId !== m.id) return it;
      if (deleted) {
        if (r.deleted) return it;
        changed = true;
        return { ...it, message: { ...it.message, reply: { messageId: m.id, snippet: '', deleted: true, mention: !!r.mention } } };
      }
      changed = true;
      return { ...it, message: { ...it.message, reply: replyRecord(m, !!r.mention) } };
    });
    if (changed) log.items = items;
  }

  private patchMessage(channelId: string, messageId: string, f: (m: Message) => Message): boolean {
    this.arrivals.get(channelId)?.push(() => this.patchMessage(channelId, messageId, f));
    const log = this.logs.get(channelId);
    if (!log || !log.items.some((it) => it.key === messageId)) {
      this.deleting.serviceChanged(messageId, f);
      return false;
    }
    log.items = log.items.map((it) => (it.key === messageId ? { ...it, message: f(it.message) } : it));
    return true;
  }

  setReactions(channelId: string, messageId: string, reactions: any[]): void {
    this.patchMessage(channelId, messageId, (m) => ({ ...m, reactions: reactions ?? [] }));
  }

  setPoll(channelId: string, messageId: string, poll: any): void {
    this.patchMessage(channelId, messageId, (m) => ({ ...m, poll: m.poll ? keepMarks(poll, m.poll) : poll }));
    this.settleVote(messageId);
  }

  // ---- reactions -----------------------------------------------------------

  private reactionErrorText(e: ErrorReply): string {
    const t = this.deps.texts();
    switch (e.code) {
      case C.VALIDATION:
        return (e.errors ?? []).some((f) => f.field === 'reactions') ? t.reactionsLimit : t.reactionsInvalid;
      case C.FORBIDDEN:
        return t.reactionsForbidden;
      case C.NOT_FOUND:
        return t.reactionsGone;
      case C.RATE_LIMITED:
        return t.reactionsRateLimited;
      default:
        return `${t.reactionsFailed} ${e.message}`;
    }
  }

  // The message's reactions as the log holds them now: a picker keeps the copy
  // it was opened for while reactions come and go.
  private reactionsNow(message: Message): Message['reactions'] {
    return this.findItem(message.channelId, message.id)?.message.reactions ?? message.reactions;
  }

  async toggleReaction(message: Message, emoji: string, record = true): Promise<void> {
    const e = reactionOn(this.reactionsNow(message) ?? [], emoji);
    const mine = (this.reactionsNow(message) ?? []).some((r: any) => r.me && sameEmoji(r.emoji, e));
    try {
      if (mine) await this.deps.adapter.unreact(message.channelId, message.id, reactionKey(e));
      else {
        if (!e.id && record) this.deps.recordEmoji?.(e.name);
        await this.deps.adapter.react(message.channelId, message.id, reactionKey(e));
      }
    } catch (err) {
      this.deps.toast('error', this.reactionErrorText(normalizeError(err)));
    }
  }

  // A moderator takes one person's reaction off a message.
  async removeReaction(message: Message, emoji: { name: string; id: string | null }, userId: string): Promise<boolean> {
    try {
      await this.deps.adapter.removeReaction(message.channelId, message.id, reactionKey(emoji), userId);
      return true;
    } catch (err) {
      this.deps.toast('error', this.reactionErrorText(normalizeError(err)));
      return false;
    }
  }

  async addReaction(message: Message, emoji: string): Promise<void> {
    const e = reactionOn(this.reactionsNow(message) ?? [], emoji);
    if ((this.reactionsNow(message) ?? []).some((r: any) => r.me && sameEmoji(r.emoji, e))) return;
    await this.toggleReaction(message, emoji, false);
  }

  async clearReactions(message: Message, emoji: string | null = null): Promise<void> {
    try {
      await this.deps.adapter.clearReactions(message.channelId, message.id, emoji ? reactionKey(parseReactionEmoji(emoji)) : null);
    } catch (err) {
      this.deps.toast('error', this.deps.texts().reactionsClearFailed, normalizeError(err).message);
    }
  }

  reactionUsers(message: Message, emoji: { name: string; id: string | null }, count: number): Promise<any> {
    const key = `${message.id}|${emoji.id ?? emoji.name}`;
    const hit = this.reactionCache.get(key);
    if (hit && hit.count === count) return hit.promise;
    const promise = this.deps.adapter.reactionUsers(message.channelId, message.id, reactionKey(emoji), null, 25);
    promise.catch(() => this.reactionCache.delete(key));
    this.reactionCache.delete(key);
    this.reactionCache.set(key, { count, promise });
    if (this.reactionCache.size > 200) this.reactionCache.delete(this.reactionCache.keys().next().value!);
    return promise;
  }

  // ---- polls ---------------------------------------------------------------

  voteSending(messageId: string): boolean {
    return this.votes.get(messageId)?.phase === 'sending';
  }

  private settleVote(messageId: string): void {
    if (this.votes.get(messageId)?.phase === 'confirming') this.votes.delete(messageId);
  }

  storedPoll(message: Message): any {
    const it = this.findItem(message.channelId, message.id);
    return (it?.message ?? message).poll;
  }

  shownPoll(messageId: string, poll: any): any {
    const v = this.votes.get(messageId);
    if (!v || !poll) return poll;
    const chosen = new Set(v.answerIds);
    const hadVoted = (poll.results ?? []).some((r: any) => r.me);
    const results = poll.answers.map((a: any) => {
      const r = (poll.results ?? []).find((x: any) => x.answerId === a.id) ?? { answerId: a.id, count: 0, me: false };
      const count = Math.max(0, r.count - (r.me ? 1 : 0) + (chosen.has(a.id) ? 1 : 0));
      return { answerId: a.id, count, me: chosen.has(a.id) };
    });
    const totalVoters = Math.max(0, (poll.totalVoters ?? 0) - (hadVoted ? 1 : 0) + (chosen.size > 0 ? 1 : 0));
    return { ...poll, results, totalVoters };
  }

  async votePoll(message: Message, answerIds: number[]): Promise<void> {
    if (this.voteSending(message.id)) return;
    this.votes.set(message.id, { answerIds, phase: 'sending' });
    try {
      await this.deps.adapter.votePoll(message.channelId, message.id, answerIds);
      const stored = this.storedPoll(message);
      const mine = new Set((stored?.results ?? []).filter((r: any) => r.me).map((r: any) => r.answerId));
      if (mine.size === answerIds.length && answerIds.every((a) => mine.has(a))) this.votes.delete(message.id);
      else {
        this.votes.set(message.id, { answerIds, phase: 'confirming' });
        setTimeout(() => this.settleVote(message.id), VOTE_SETTLE_MS);
      }
    } catch (err) {
      this.votes.delete(message.id);
      const e = normalizeError(err);
      this.deps.toast('error', this.voteErrorText(e));
    }
  }

  voteErrorText(e: ErrorReply): string {
    const t = this.deps.texts();
    switch (e.code) {
      case C.VALIDATION: {
        const joined = (e.errors ?? []).map((f) => `${f.field} ${f.message}`).join(' ');
        return joined.includes('answerIds') && !/ended|closed/i.test(joined) ? t.pollInvalid : t.pollClosed;
      }
      case C.FORBIDDEN:
        return t.pollForbidden;
      case C.NOT_FOUND:
        return t.reactionsGone;
      case C.RATE_LIMITED:
        return t.reactionsRateLimited;
      default:
        return `${t.pollVoteFailed} ${e.message}`;
    }
  }

  async endPoll(message: Message): Promise<void> {
    try {
      const m: Message = await this.deps.adapter.endPoll(message.channelId, message.id);
      if (m?.poll) this.setPoll(message.channelId, message.id, m.poll);
    } catch (err) {
      this.deps.toast('error', this.deps.texts().pollEndFailed, this.voteErrorText(normalizeError(err)));
    }
  }

  // ---- components and ephemeral messages ----------------------------------------

  isClicking(messageId: string, customId: string): boolean {
    return this.clicking.has(`${messageId}|${customId}`);
  }

  async clickComponent(message: Message, customId: string, authorName = ''): Promise<void> {
    const key = `${message.id}|${customId}`;
    if (this.clicking.has(key)) return;
    this.clicking.set(key, true);
    try {
      const r = await this.deps.adapter.clickComponent(message.channelId, message.id, customId);
      if (r?.kind === 'ephemeral' && r.message) this.showEphemeral(r.message);
      else if (r?.kind === 'updated' && r.message) {
        this.patchMessage(message.channelId, message.id, (old) => ({ ...r.message, reactions: r.message.reactions?.length ? r.message.reactions : old.reactions }));
      }
    } catch (err) {
      const e = normalizeError(err);
      const t = this.deps.texts();
      const text =
        e.code === C.INTERACTION_TIMEOUT ? t.componentsTimeout(authorName)
        : e.code === C.BOT_UNAVAILABLE ? t.componentsOffline(authorName)
        : e.code === C.RATE_LIMITED ? t.componentsRateLimited
        : e.code === C.VALIDATION || e.code === C.NOT_FOUND ? t.componentsGone
        : `${t.componentsFailed} ${e.message}`;
      this.deps.toast('error', text);
    } finally {
      this.clicking.delete(key);
    }
  }

  showEphemeral(m: Message): void {
    const log = this.logs.get(m.channelId);
    if (!log || log.status !== 'ready') return;
    log.items = insertMessage(log.items, { ...m, ephemeral: true });
  }

  dismissEphemeral(channelId: string, messageId: string): void {
    const log = this.logs.get(channelId);
    if (log) log.items = log.items.filter((it) => !(it.key === messageId && it.message.ephemeral));
  }

  // ---- uploads ---------------------------------------------------------------

  private async trackUpload<T>(uploadId: string, run: () => Promise<T>): Promise<T> {
    this.uploads.set(uploadId, 0);
    try {
      return await run();
    } finally {
      this.uploads.delete(uploadId);
    }
  }

  uploadFile(channelId: string, file: File, uploadId: string): Promise<any> {
    return this.trackUpload(uploadId, () => this.deps.adapter.uploadAttachment(channelId, file, uploadId));
  }

  uploadImage(channelId: string, file: File, extra: { placeholder?: string | null; hdOf?: string | null }, uploadId: string): Promise<any> {
    return this.trackUpload(uploadId, () => this.deps.adapter.uploadAttachmentWith(channelId, file, extra, uploadId));
  }

  uploadVoice(channelId: string, file: Blob, voice: { durationMs: number; waveform: string }, uploadId: string): Promise<any> {
    return this.trackUpload(uploadId, () => this.deps.adapter.uploadVoice(channelId, file, voice, uploadId));
  }

  onUploadProgress(uploadId: string, sent: number, total: number): void {
    if (this.uploads.has(uploadId) && total > 0) this.uploads.set(uploadId, Math.min(1, sent / total));
  }

  cancelUpload(uploadId: string): void {
    this.uploads.delete(uploadId);
    this.deps.adapter.cancelUpload(uploadId).catch(() => {});
  }

  // One event from the shell's "client://event" channel.
  onClientEvent(e: { type: string; data: any }): void {
    const d = e.data;
    switch (e.type) {
      case 'messageAck':
        this.resolveOutbox(d.nonce, { kind: 'ack', message: d.message });
        break;
      case 'messageFailed':
        this.resolveOutbox(d.nonce, { kind: 'failed', error: normalizeError(d.error) });
        break;
      case 'reactions':
        this.setReactions(d.channelId, d.messageId, d.reactions);
        break;
      case 'poll':
        this.setPoll(d.channelId, d.messageId, d.poll);
        break;
      case 'uploadProgress':
        this.onUploadProgress(d.uploadId, d.sent, d.total);
        break;
      case 'gateway':
        if (d.t === 'messageCreate') this.onMessageCreate(d.d);
        else if (d.t === 'messageUpdate') this.onMessageUpdate(d.d);
        else if (d.t === 'messageDelete') this.onMessageDelete(d.d.channelId, d.d.id);
        break;
    }
  }
}

// The messages the user deleted, until the service answers: for each, the copy
// the log would hold now, put back if the deletion is refused. A load, an edit
// or a reaction may come meanwhile; whatever the service says of such a message
// reaches its copy through `serviceChanged`.
class PendingDeletions {
  private readonly copies = new Map<string, { message: Message | null }>();

  // The record of a deletion starting; null when one of the message is already going.
  begin(id: string, message: Message): { message: Message | null } | null {
    if (this.copies.has(id)) return null;
    const held = { message: message as Message | null };
    this.copies.set(id, held);
    return held;
  }

  end(id: string, held: { message: Message | null }): void {
    if (this.copies.get(id) === held) this.copies.delete(id);
  }

  // The service changed a message while the user's deletion of it waits: the
  // copy to put back is `change` of the one held, null once it was deleted.
  serviceChanged(id: string, change: (held: Message) => Message | null): void {
    const held = this.copies.get(id);
    if (held?.message) held.message = change(held.message);
  }

  // The user's own edit of it was refused: the copy goes back as `undo` says.
  editRefused(id: string, undo: (held: Message) => Message): void {
    const held = this.copies.get(id);
    if (held?.message) held.message = undo(held.message);
  }
}

// The service's copy of a message over the one held: an update that carries no
// reactions or no own poll marks keeps those held.
function updatedCopy(held: Message, m: Message): Message {
  let next: Message = { ...m };
  if (!m.reactions?.length && held.reactions?.length) next.reactions = held.reactions;
  if (m.poll && held.poll) next = { ...next, poll: keepMarks(m.poll, held.poll) };
  return next;
}

function keepMarks(poll: any, stored: any): any {
  const results = poll.results ?? [];
  if (results.some((r: any) => r.me)) return poll;
  const mine = new Set((stored.results ?? []).filter((r: any) => r.me).map((r: any) => r.answerId));
  if (mine.size === 0) return poll;
  return { ...poll, results: results.map((r: any) => ({ ...r, me: mine.has(r.answerId) })) };
}

export function localPoll(p: DraftPoll, now: number): any {
  const answers = p.answers.map((a, i) => ({ id: i + 1, text: a.text.trim(), emoji: a.emoji ?? null }));
  const poll: any = {
    question: p.question.trim(),
    answers,
    expiresAt: now + (p.durationHours ?? 24) * 3_600_000,
    closed: false,
    results: answers.map((a) => ({ answerId: a.id, count: 0, me: false })),
    totalVoters: 0,
  };
  if (p.allowMultiselect === true) poll.allowMultiselect = true;
  return poll;
}

// The one-line text of a message for replies and previews.
export const previewOf = markupPreviewText;

// The store's texts from the current dictionary.
export function dictionaryMessageTexts(): MessageTexts {
  return {
    pollInvalid: texts.polls.errors.invalid,
    pollClosed: texts.polls.errors.closed,
    pollForbidden: texts.polls.errors.forbidden,
    pollVoteFailed: texts.polls.errors.voteFailed,
    pollEndFailed: texts.polls.errors.endFailed,
    reactionsGone: texts.reactions.errors.gone,
    reactionsRateLimited: texts.reactions.errors.rateLimited,
    reactionsLimit: texts.reactions.errors.limit,
    reactionsInvalid: texts.reactions.errors.invalid,
    reactionsForbidden: texts.reactions.errors.forbidden,
    reactionsFailed: texts.reactions.errors.failed,
    reactionsClearFailed: texts.reactions.errors.clearFailed,
    componentsTimeout: texts.chat.components.timeout,
    componentsOffline: texts.chat.components.offline,
    componentsRateLimited: texts.chat.components.rateLimited,
    componentsGone: texts.chat.components.gone,
    componentsFailed: texts.chat.components.failed,
  };
}
