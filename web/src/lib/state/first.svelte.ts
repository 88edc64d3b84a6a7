// What the first screen needs before the main window's stores have loaded: the
// answer of the session restore. The restore is asked once at start-up, with the
// client's events already listened to; the client's store, once it has loaded,
// takes the answer and every event that came in the meantime, in order.
//
// A restored session's state is asked as soon as the restore answers, while the
// stores' code is still loading. The shell hands events and answers over in one
// order, so an event held before the state's answer is already in it, and one
// held after it comes after it: the store gets the first kind before it takes the
// answer and the second only once it has applied it.
import type { Adapter } from '../adapter';
import type { ClientEvent } from './client-events';
import type { Rec, User } from './client/model';

export type FirstPhase = 'booting' | 'signedOut' | 'restored';

export interface Startup {
  // Hands the events held so far to `handler`, then every later one; those that
  // came after the state's answer only once `state` has been taken.
  listen(handler: (e: ClientEvent) => void): Promise<void>;
  // The start-up restore's answer, once: a later start asks the shell again.
  restored(): Promise<User | null> | null;
  // The restored session's state, asked right after the restore answered, once.
  // The events held after its answer are handed over in the task after the one
  // that takes it, where a state asked then would have been applied.
  state(): Promise<Rec> | null;
}

export class FirstScreen implements Startup {
  phase = $state<FirstPhase>('booting');
  // The restore failed (the service out of reach, say): the shell keeps the stored
  // session for the next start, so that start is still a signed-in one.
  restoreFailed = $state(false);
  private held: ClientEvent[] = [];
  private handler: ((e: ClientEvent) => void) | null = null;
  // The store's handler while the events after the state's answer are still held.
  private pending: ((e: ClientEvent) => void) | null = null;
  private listening: Promise<unknown> | null = null;
  private answer: Promise<User | null> | null = null;
  private taken = false;
  private early: Promise<Rec> | null = null;
  private earlyTaken = false;
  // Held events before this index came before the state's answer; null while it
  // has not answered (or was not asked).
  private answeredAt: number | null = null;
  // The state's answer has been taken and what came after it let go.
  private released = false;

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
      if (user) this.askState();
      return user;
    });
    this.answer.then(
      (user) => (this.phase = user ? 'restored' : 'signedOut'),
      () => {
        this.restoreFailed = true;
        this.phase = 'signedOut';
      },
    );
  }

  private askState(): void {
    const settled = () => {
      performance.mark('oru:snapshot');
      if (!this.handler) this.answeredAt = this.held.length;
    };
    this.early = new Promise<Rec>((resolve) => resolve(this.adapter.getSnapshot() as Promise<Rec>));
    this.early.then(settled, settled);
  }

  async listen(handler: (e: ClientEvent) => void): Promise<void> {
    this.start();
    await this.listening;
    // Before the state's answer is taken, only what came before it.
    const holding = this.answeredAt !== null && !this.released;
    const before = this.held.splice(0, holding ? this.answeredAt! : this.held.length);
    if (holding) this.answeredAt = 0;
    else this.handler = handler;
    this.pending = handler;
    for (const e of before) handler(e);
  }

  state(): Promise<Rec> | null {
    if (this.earlyTaken || !this.early) return null;
    this.earlyTaken = true;
    return this.early.finally(() => setTimeout(() => this.release(), 0));
  }

  // The events held after the state's answer, then every later one, to the store.
  private release(): void {
    this.released = true;
    const handler = this.pending;
    if (!handler || this.handler) return;
    this.answeredAt = null;
    this.handler = handler;
    const after = this.held;
    this.held = [];
    for (const e of after) handler(e);
  }

  restored(): Promise<User | null> | null {
    if (this.taken) return null;
    this.taken = true;
    this.start();
    return this.answer;
  }
}
