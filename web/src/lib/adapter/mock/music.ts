// The sample's music bot: what it plays, the control buttons of its message
// and how it answers them.
import type { Random } from './random';

export type LoopMode = 'off' | 'queue' | 'track';

export interface MusicState {
  tracks: string[];
  order: number[]; // play order over the tracks
  at: number; // position in the order
  paused: boolean;
  stopped: boolean;
  loop: LoopMode;
  volume: number; // percent, 0 to 200 in steps of 10
}

export const MUSIC_PREFIX = 'music:';
export const VOLUME_STEP = 10;
export const VOLUME_MAX = 200;

const TRACKS = ['Gece Yolu', 'Sahil Rüzgârı', 'Eski Plak', 'Kuzey Işıkları', 'Son Tur', 'Yağmurdan Sonra'];

export function newMusic(): MusicState {
  return { tracks: [...TRACKS], order: TRACKS.map((_, i) => i), at: 0, paused: false, stopped: false, loop: 'off', volume: 100 };
}

export function musicPlaying(m: MusicState): boolean {
  return !m.paused && !m.stopped;
}

const LOOP_TEXT: Record<LoopMode, string> = { off: 'kapalı', queue: 'liste', track: 'parça' };

export function musicContent(m: MusicState): string {
  const title = m.tracks[m.order[m.at]];
  const state = m.stopped ? '⏹️ Durduruldu' : m.paused ? '⏸️ Duraklatıldı' : '🎵 Çalıyor';
  return `${state}: **${title}**\nSes: ${m.volume}% · Döngü: ${LOOP_TEXT[m.loop]}`;
}

const button = (action: string, label: string, style = 'secondary', emoji: string | null = null, disabled = false) => ({
  type: 'button',
  style,
  label,
  emoji,
  customId: `${MUSIC_PREFIX}${action}`,
  url: null,
  disabled,
});

export function musicComponents(m: MusicState) {
  return [
    {
      components: [
        button('pause', musicPlaying(m) ? 'Duraklat' : 'Çal', 'primary', musicPlaying(m) ? '⏸️' : '▶️'),
        button('skip', 'Atla', 'secondary', '⏭️'),
        button('stop', 'Durdur', 'danger', '⏹️', m.stopped),
        button('shuffle', 'Karıştır', 'secondary', '🔀'),
        button('loop', `Döngü: ${LOOP_TEXT[m.loop]}`, 'secondary', '🔁'),
      ],
    },
    {
      components: [
        button('volumeDown', `−${VOLUME_STEP}`, 'secondary', '🔉', m.volume <= 0),
        button('volumeUp', `+${VOLUME_STEP}`, 'secondary', '🔊', m.volume >= VOLUME_MAX),
        button('queue', 'Sıra', 'secondary', '📜'),
      ],
    },
  ];
}

export type MusicAnswer = { kind: 'updated' } | { kind: 'ephemeral'; content: string };

// Applies one button; null for an action the bot does not know.
export function pressMusic(m: MusicState, action: string, random: Random): MusicAnswer | null {
  switch (action) {
    case 'pause':
      if (m.stopped) {
        m.stopped = false;
        m.paused = false;
      } else m.paused = !m.paused;
      return { kind: 'updated' };
    case 'skip':
      if (m.at + 1 < m.order.length) m.at += 1;
      else if (m.loop === 'off') {
        m.stopped = true;
        return { kind: 'updated' };
      } else m.at = 0;
      m.paused = false;
      m.stopped = false;
      return { kind: 'updated' };
    case 'stop':
      m.stopped = true;
      m.paused = false;
      return { kind: 'updated' };
    case 'shuffle': {
      // The current track keeps playing; the ones after it change places.
      const rest = m.order.slice(m.at + 1);
      for (let i = rest.length - 1; i > 0; i--) {
        const j = Math.floor(random() * (i + 1));
        [rest[i], rest[j]] = [rest[j], rest[i]];
      }
      m.order = [...m.order.slice(0, m.at + 1), ...rest];
      return { kind: 'updated' };
    }
    case 'loop':
      m.loop = m.loop === 'off' ? 'queue' : m.loop === 'queue' ? 'track' : 'off';
      return { kind: 'updated' };
    case 'volumeDown':
      m.volume = Math.max(0, m.volume - VOLUME_STEP);
      return { kind: 'updated' };
    case 'volumeUp':
      m.volume = Math.min(VOLUME_MAX, m.volume + VOLUME_STEP);
      return { kind: 'updated' };
    case 'queue': {
      const next = m.order.slice(m.at + 1).map((t, i) => `${i + 1}. ${m.tracks[t]}`);
      const now = `Şimdi: **${m.tracks[m.order[m.at]]}**`;
      return { kind: 'ephemeral', content: next.length ? `${now}\nSıradakiler:\n${next.join('\n')}` : `${now}\nSırada başka parça yok.` };
    }
    default:
      return null;
  }
}
