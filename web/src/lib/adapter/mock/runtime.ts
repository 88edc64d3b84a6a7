// The sample runtime: answers every command from the in-memory sample world
// after a simulated delay, emulates the service's rules and errors, and
// stages activity so that the views can be tried without the shell or a
// server. Nothing it does leaves the page but its local storage.
import type { Runtime, Unlisten } from '../runtime';
import { EventBus } from './events';
import { SampleService, type MockEnv } from './service';

export class MockRuntime implements Runtime {
  readonly bus = new EventBus();
  readonly service: SampleService;

  constructor(private readonly env: MockEnv) {
    this.service = new SampleService(env, this.bus);
  }

  private async delay(command: string, args: Record<string, unknown> = {}) {
    const [lo, hi] = this.service.delayRange(command, args);
    const ms = lo + Math.floor(this.env.random() * (hi - lo + 1));
    await new Promise((resolve) => this.env.setTimeout(() => resolve(undefined), ms));
  }

  // The shell takes a window's commands in the order they were sent: a command
  // is handled after its own delay and never before an earlier one of the same
  // name (two quick writes of the same setting land in order), while different
  // commands answer in any order.
  private readonly turns = new Map<string, Promise<void>>();

  private async turn(command: string, args: Record<string, unknown>) {
    const earlier = this.turns.get(command);
    const mine = Promise.all([this.delay(command, args), earlier]).then(() => undefined);
    this.turns.set(command, mine);
    await mine;
    if (this.turns.get(command) === mine) this.turns.delete(command);
  }

  async invoke(command: string, args: Record<string, unknown> = {}): Promise<unknown> {
    await this.turn(command, args ?? {});
    return this.service.handle(command, args ?? {});
  }

  async invokeRaw(command: string, body: Uint8Array, headers: Record<string, string>): Promise<unknown> {
    await this.turn(command, {});
    return this.service.handleRaw(command, body, headers);
  }

  async listen(channel: string, handler: (payload: unknown) => void): Promise<Unlisten> {
    return this.bus.listen(channel, handler);
  }

  // The window functions do nothing outside the shell.
  readonly window = {
    toggleMaximize: async () => {},
    close: async () => {},
    startDragging: async () => {},
    setTitle: async (title: string) => {
      if (typeof document !== 'undefined') document.title = title;
    },
    isMaximized: async () => false,
    onResized: async () => () => {},
  };

  async appVersion(): Promise<string> {
    return __ORU_VERSION__;
  }
}
