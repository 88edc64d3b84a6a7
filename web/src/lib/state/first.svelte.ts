// What the first screen needs before the main window's stores have loaded: the
// answer of the session restore. The restore is asked once at start-up, with the
// client's events already listened to; the client's store, once it has loaded,
// takes the answer and every event that came in the meantime, in order.
import type { Adapter } from '../adapter';
import type { ClientEvent } from './client-events';
import type { User } from './client/model';

export type FirstPhase = 'booting' | 'signedOut' | 'restored';

export interface Startup {
  // Hands the events held so far to `handler`, then every later one.
  listen(handler: (e: ClientEvent) => void): Promise<void>;
  // The start-up restore's answer, once: a later start asks the shell again.
  restored(): Promise<User | null> | null;
}

export class FirstScreen implements Startup {
  phase = $state<FirstPhase>('booting');
  private held: ClientEvent[] = [];
  private handler: ((e: ClientEvent) => void) | null = null;
  private listening: Promise<unknown> | null = null;
  private answer: Promise<User | null> | null = null;
  private taken = false;

  constructor(private readonly adapter: Adapter) {}

  // Asks for the stored session once; the phase says what it answered.
  start(): void {
    if (this.listening) return;
    this.listening = Promise.resolve(
      this.adapter.onEvent((e: ClientEvent) => {
        if (this.handler) this.handler(e);
        else this.held.push(e);
      }),
    );
    this.answer = this.listening.then(async () => {
      performance.mark('oru:restore');
      const user = (await this.adapter.sessionRestore()) as User | null;
      performance.mark('oru:restored');
      return user;
    });
    this.answer.then(
      (user) => (this.phase = user ? 'restored' : 'signedOut'),
      () => (this.phase = 'signedOut'),
    );
  }

  async listen(handler: (e: ClientEvent) => void): Promise<void> {
    this.start();
    await this.listening;
    const held = this.held;
    this.held = [];
    this.handler = handler;
    for (const e of held) handler(e);
  }

  restored(): Promise<User | null> | null {
    if (this.taken) return null;
    this.taken = true;
    this.start();
    return this.answer;
  }
}
