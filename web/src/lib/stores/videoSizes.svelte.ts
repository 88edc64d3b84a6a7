// The sizes of the videos the shell draws under the page (streams and
// cameras), as it reports them, and whether a first frame has arrived since
// a view began waiting for one.
import { SvelteMap } from 'svelte/reactivity';

export const videoKey = (userId: string, camera: boolean) => `${camera ? 'camera' : 'stream'}:${userId}`;

export interface VideoSizeReport {
  userId: string;
  camera?: boolean;
  width: number;
  height: number;
}

type Unlisten = () => void;

export class VideoSizeStore {
  readonly sizes = new SvelteMap<string, { width: number; height: number }>();
  private readonly reported = new SvelteMap<string, number>();
  private readonly awaiting = new SvelteMap<string, number>();
  private readonly firstFrames = new SvelteMap<string, number>();
  private attached = false;

  constructor(private readonly now: () => number = () => Date.now()) {}

  // Follows the shell's reports; only the first call subscribes.
  attach(listen: (handler: (report: VideoSizeReport) => void) => Promise<Unlisten> | Unlisten | void): void {
    if (this.attached) return;
    this.attached = true;
    try {
      void Promise.resolve(
        listen((r) => {
          if (r && typeof r.userId === 'string') this.set(videoKey(r.userId, !!r.camera), Number(r.width), Number(r.height));
        }),
      ).catch(() => {});
    } catch {
      // no shell events in this page: sizes stay unknown
    }
  }

  set(key: string, width: number, height: number): void {
    const count = (this.reported.get(key) ?? 0) + 1;
    this.reported.set(key, count);
    if (width > 0 && height > 0) {
      const old = this.sizes.get(key);
      if (!old || old.width !== width || old.height !== height) this.sizes.set(key, { width, height });
    }
    const waitingFrom = this.awaiting.get(key);
    if (waitingFrom !== undefined && count > waitingFrom) {
      this.awaiting.delete(key);
      this.firstFrames.set(key, this.now());
    }
  }

  aspect(key: string): number | null {
    const s = this.sizes.get(key);
    return s ? s.width / s.height : null;
  }

  reports(key: string): number {
    return this.reported.get(key) ?? 0;
  }

  // Waits for the next report of `key`; gives up after `timeout`.
  expect(key: string, timeout = 8_000): void {
    const from = this.reports(key);
    this.awaiting.set(key, from);
    this.firstFrames.delete(key);
    setTimeout(() => {
      if (this.awaiting.get(key) === from) this.awaiting.delete(key);
    }, timeout);
  }

  // Stops waiting for a first frame of `key` (its tile went away).
  cancel(key: string): void {
    this.awaiting.delete(key);
  }

  drawn(key: string): boolean {
    return !this.awaiting.has(key);
  }

  drawnWithin(key: string, ms: number): boolean {
    const at = this.firstFrames.get(key);
    return at !== undefined && this.now() - at < ms;
  }

  forget(key: string): void {
    this.sizes.delete(key);
    this.reported.delete(key);
    this.awaiting.delete(key);
    this.firstFrames.delete(key);
  }
}
