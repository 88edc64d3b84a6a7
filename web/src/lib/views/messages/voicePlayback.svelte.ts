// Voice message playback for the window: one audio element, one message at a
// time, each message resuming where it was paused, a shared speed, and the
// fetched audio of the last few messages kept as object URLs.
import { SvelteMap } from 'svelte/reactivity';

const SPEEDS = [1, 1.5, 2];
export const AUDIO_CACHE_SIZE = 24;

/* eslint-disable @typescript-eslint/no-explicit-any */

// Object URLs by attachment id, least recently used first; an evicted URL is
// released.
export class UrlCache {
  private urls = new Map<string, string>();
  constructor(
    private readonly max = AUDIO_CACHE_SIZE,
    private readonly release: (url: string) => void = (u) => URL.revokeObjectURL(u),
  ) {}

  get(id: string): string | undefined {
    const url = this.urls.get(id);
    if (url !== undefined) {
      this.urls.delete(id);
      this.urls.set(id, url);
    }
    return url;
  }

  set(id: string, url: string): void {
    const old = this.urls.get(id);
    if (old !== undefined && old !== url) this.release(old);
    this.urls.delete(id);
    this.urls.set(id, url);
    while (this.urls.size > this.max) {
      const [firstId, firstUrl] = this.urls.entries().next().value!;
      this.urls.delete(firstId);
      this.release(firstUrl);
    }
  }

  get size(): number {
    return this.urls.size;
  }
}

export interface PlaybackDeps {
  // the audio bytes of an attachment, fetched through the shell
  fetchBytes: (url: string) => Promise<Uint8Array | ArrayBuffer | number[] | null>;
  onLoadFailed: () => void;
}

export class VoicePlayback {
  activeId = $state<string | null>(null);
  playing = $state(false);
  loading = $state<string | null>(null);
  speed = $state(1);
  private positions = new SvelteMap<string, number>();
  private lengths = new SvelteMap<string, number>();
  private audio: HTMLAudioElement | null = null;
  private frame = 0;
  private cache = new UrlCache();

  constructor(private readonly deps: PlaybackDeps) {}

  positionOf(id: string): number | null {
    return this.positions.get(id) ?? null;
  }

  lengthOf(id: string): number | null {
    return this.lengths.get(id) ?? null;
  }

  cycleSpeed(): void {
    this.speed = SPEEDS[(SPEEDS.indexOf(this.speed) + 1) % SPEEDS.length];
    if (this.audio) this.audio.playbackRate = this.speed;
  }

  // Stops whatever plays (the recorder does this when it starts).
  stop(): void {
    if (this.audio && this.playing) this.audio.pause();
    this.playing = false;
    cancelAnimationFrame(this.frame);
  }

  private follow = () => {
    if (!this.audio || !this.activeId) return;
    this.positions.set(this.activeId, this.audio.currentTime * 1000);
    if (this.playing) this.frame = requestAnimationFrame(this.follow);
  };

  // The playable address of an attachment: the sample service's own object
  // and data addresses as they are, anything else fetched once.
  private async urlOf(att: any): Promise<string> {
    const url = String(att.url ?? '');
    if (url.startsWith('blob:') || url.startsWith('data:')) return url;
    const hit = this.cache.get(att.id);
    if (hit) return hit;
    const raw = await this.deps.fetchBytes(url);
    if (!raw) throw new Error('no audio');
    const bytes = raw instanceof Uint8Array ? raw : raw instanceof ArrayBuffer ? new Uint8Array(raw) : Uint8Array.from(raw);
    const made = URL.createObjectURL(new Blob([bytes as BlobPart], { type: att.contentType || 'audio/mp4' }));
    this.cache.set(att.id, made);
    return made;
  }

  async toggle(att: any): Promise<void> {
    const id = att.id;
    if (this.activeId === id && this.playing) {
      this.audio?.pause();
      this.playing = false;
      return;
    }
    if (this.loading) return; // one fetch at a time
    if (this.activeId !== id || !this.audio) {
      this.stop();
      let url: string;
      this.loading = id;
      try {
        url = await this.urlOf(att);
      } catch {
        this.deps.onLoadFailed();
        return;
      } finally {
        this.loading = null;
      }
      this.audio = new Audio(url);
      this.activeId = id;
      const a = this.audio;
      a.onloadedmetadata = () => Number.isFinite(a.duration) && this.lengths.set(id, a.duration * 1000);
      a.onended = () => {
        this.playing = false;
        this.positions.delete(id);
        cancelAnimationFrame(this.frame);
      };
      const at = this.positions.get(id);
      if (at) a.currentTime = at / 1000;
    }
    const a = this.audio!;
    a.playbackRate = this.speed;
    try {
      await a.play();
      this.playing = true;
      this.frame = requestAnimationFrame(this.follow);
    } catch {
      this.playing = false;
      this.deps.onLoadFailed();
    }
  }

  // Moves a message's position; the playing one jumps there at once.
  seek(id: string, ms: number): void {
    const at = Math.max(0, ms);
    this.positions.set(id, at);
    if (this.activeId === id && this.audio) this.audio.currentTime = at / 1000;
  }
}

// The bars of a waveform: of n bars over L levels, bar i is the loudest level
// of its share of the levels, as a fraction, never below 0.06.
export function waveformBars(levels: ArrayLike<number>, n: number): number[] {
  const L = levels.length;
  return Array.from({ length: n }, (_, i) => {
    if (!L) return 0.06;
    const a = Math.floor((i * L) / n);
    const b = Math.max(a + 1, Math.floor(((i + 1) * L) / n));
    let top = 0;
    for (let j = a; j < b && j < L; j++) top = Math.max(top, levels[j]);
    return Math.max(0.06, top / 255);
  });
}
