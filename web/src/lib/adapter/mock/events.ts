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

  gateway(t: string, d: unknown): void {
    this.clientEvent('gateway', { t, d });
  }
}
