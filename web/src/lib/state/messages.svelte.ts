// Message logs per channel, kept by the client store.
//
// The API the message views use (keep it small):
//   client.logs                 map channel id → ChannelLog (absent: never opened)
//   client.peekLog(channelId)   the log or null, without loading
//   client.logFor(channelId)    the log, created and loaded on first use
//   client.openChannel(id)      loads the log of a channel the user opens
//   loadOlder(adapter, log)     the next page of older messages
// Event handling (messageCreate / messageUpdate / messageDelete / reactions)
// goes through insertMessage, replaceMessage, removeMessage and setReactions
// below, so a view only reads `log.messages` (oldest first).
import type { Adapter } from '../adapter';
import { compareIds } from '../rules/ids';

/* eslint-disable @typescript-eslint/no-explicit-any */
export type Message = Record<string, any> & { id: string; channelId: string };

export type LogState = 'loading' | 'ready' | 'failed';

export const PAGE_SIZE = 50;

export class ChannelLog {
  state = $state<LogState>('loading');
  messages = $state<Message[]>([]);
  // true while older messages may exist beyond the first one held
  hasMore = $state(true);
  loadingOlder = $state(false);

  constructor(readonly channelId: string) {}
}

export async function loadLatest(adapter: Adapter, log: ChannelLog): Promise<void> {
  log.state = 'loading';
  try {
    const page: Message[] = await adapter.listMessages(log.channelId, null, PAGE_SIZE);
    const pending = log.messages.filter((m) => m.pending);
    log.messages = [...[...page].sort((a, b) => compareIds(a.id, b.id)), ...pending];
    log.hasMore = page.length >= PAGE_SIZE;
    log.state = 'ready';
  } catch {
    log.state = 'failed';
  }
}

export async function loadOlder(adapter: Adapter, log: ChannelLog): Promise<void> {
  if (log.loadingOlder || !log.hasMore || log.state !== 'ready') return;
  const first = log.messages.find((m) => !m.pending);
  if (!first) return;
  log.loadingOlder = true;
  try {
    const page: Message[] = await adapter.listMessages(log.channelId, first.id, PAGE_SIZE);
    const known = new Set(log.messages.map((m) => m.id));
    const older = page.filter((m) => !known.has(m.id)).sort((a, b) => compareIds(a.id, b.id));
    log.messages = [...older, ...log.messages];
    log.hasMore = page.length >= PAGE_SIZE;
  } catch {
    // the list offers the same page again on the next scroll
  } finally {
    log.loadingOlder = false;
  }
}

// Inserts in id order, replacing the user's pending copy with the same nonce.
export function insertMessage(log: ChannelLog, message: Message): void {
  const list = log.messages.filter((m) => !(message.nonce && m.pending && m.nonce === message.nonce) && m.id !== message.id);
  let at = list.length;
  while (at > 0 && (list[at - 1].pending || compareIds(list[at - 1].id, message.id) > 0)) at--;
  list.splice(at, 0, message);
  log.messages = list;
}

export function dropPending(log: ChannelLog, nonce: string): void {
  log.messages = log.messages.filter((m) => !(m.pending && m.nonce === nonce));
}

// An update without reactions keeps the reactions the message had.
export function replaceMessage(log: ChannelLog, message: Message): boolean {
  const i = log.messages.findIndex((m) => m.id === message.id);
  if (i < 0) return false;
  const old = log.messages[i];
  const next = { ...message };
  if (next.reactions == null && old.reactions != null) next.reactions = old.reactions;
  const list = [...log.messages];
  list[i] = next;
  log.messages = list;
  return true;
}

export function removeMessage(log: ChannelLog, id: string): void {
  log.messages = log.messages.filter((m) => m.id !== id);
}

export function setReactions(log: ChannelLog, messageId: string, reactions: unknown[]): void {
  const i = log.messages.findIndex((m) => m.id === messageId);
  if (i < 0) return;
  const list = [...log.messages];
  const m = { ...list[i] };
  if (reactions.length) m.reactions = reactions;
  else delete m.reactions;
  list[i] = m;
  log.messages = list;
}
