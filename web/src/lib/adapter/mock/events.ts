// Events reach the listeners as deep copies, one microtask after they are raised.
import type { Unlisten } from '../runtime';

export class EventBus {
  private readonly handlers = new Map<string, Set<(payload: unknown) => void>>();

  listen(channel: string, handler: (payload: unknown) => void): Unlisten {
    let set = this.handlers.get(channel);
    if (!set) this.handlers.set(channel, (set = new Set()));
    const entry = (p: unknown) => handler(p);
    set.add(entry);
    return () => set!.delete(entry);
  }

  emit(channel: string, payload: unknown): void {
    const set = this.handlers.get(channel);
    if (!set || set.size === 0) return;
    const listeners = [...set];
    queueMicrotask(() => {
      for (const h of listeners) h(structuredClone(payload));
    });
  }

  clientEvent(type: string, data: unknown): void {
    this.emit('client://event', { type, data });
  }

  // A message-create or message-update never carries the user's own poll
  // choices; the user's marks come with the poll event and the lists.
  gateway(t: string, d: unknown): void {
    if ((t === 'messageCreate' || t === 'messageUpdate') && d && typeof d === 'object') {
      const m = d as { poll?: { results?: Array<Record<string, unknown>> } | null };
      if (m.poll?.results) {
        d = { ...m, poll: { ...m.poll, results: m.poll.results.map(({ me: _me, ...r }) => r) } };
      }
    }
    this.clientEvent('gateway', { t, d });
  }
}
