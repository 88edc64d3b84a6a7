// Voice message playback for the window: one audio element, one message at a
// time, each message resuming where it was paused, and a shared speed.
import { SvelteMap } from 'svelte/reactivity';

const SPEEDS = [1, 1.5, 2];

class VoicePlayback {
  activeId = $state<string | null>(null);
  playing = $state(false);
  speed = $state(1);
  private positions = new SvelteMap<string, number>();
  private lengths = new SvelteMap<string, number>();
  private audio: HTMLAudioElement | null = null;
  private frame = 0;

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

  private follow = () => {
    if (!this.audio || !this.activeId) return;
    this.positions.set(this.activeId, this.audio.currentTime * 1000);
    if (this.playing) this.frame = requestAnimationFrame(this.follow);
  };

  toggle(id: string, url: string): void {
    if (this.activeId === id && this.playing) {
      this.audio?.pause();
      this.playing = false;
      return;
    }
    if (this.activeId !== id) {
      this.audio?.pause();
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
    a.play()
      .then(() => {
        this.playing = true;
        this.frame = requestAnimationFrame(this.follow);
      })
      .catch(() => (this.playing = false));
  }
}

export const voicePlayback = new VoicePlayback();
