// Times and sizes as the message views show them.
import { currentLanguage, formatter, texts } from '../../i18n/index.svelte';

// Formatting a date is slow next to everything else a row does; rows scroll
// in and out often, so each text is made once per language.
const made = new Map<string, string>();
function once(kind: string, ms: number, make: () => string): string {
  const key = `${currentLanguage()}|${kind}|${ms}`;
  let t = made.get(key);
  if (t === undefined) {
    if (made.size > 6000) made.clear();
    t = make();
    made.set(key, t);
  }
  return t;
}

const dayKey = (ms: number) => {
  const d = new Date(ms);
  return `${d.getFullYear()}-${d.getMonth()}-${d.getDate()}`;
};

// The day before `now`'s, by the calendar (a day is 23 or 25 hours long where the
// clocks change).
const dayBeforeKey = (now: number) => {
  const d = new Date(now);
  d.setDate(d.getDate() - 1);
  return dayKey(d.getTime());
};

// One day format for every view: today, yesterday, else the day, the
// month's name and the year.
export function dayLabel(ms: number, now = Date.now()): string {
  if (dayKey(ms) === dayKey(now)) return texts.time.today;
  if (dayKey(ms) === dayBeforeKey(now)) return texts.time.yesterday;
  return formatter().date(ms, { day: 'numeric', month: 'long', year: 'numeric' });
}

// The day label as a word inside a sentence ("blocked since today"): today and
// yesterday lose the capital they have as a line of their own; a date stays as it is.
export function dayInSentence(ms: number, now = Date.now()): string {
  const label = dayLabel(ms, now);
  return label === texts.time.today || label === texts.time.yesterday ? formatter().lower(label) : label;
}

export function timeOfDay(ms: number): string {
  return once('t', ms, () => formatter().date(ms, { hour: '2-digit', minute: '2-digit' }));
}

// The machine-readable time of a row (its `datetime`), the same in every language.
export function isoTime(ms: number): string {
  return once('iso', ms, () => new Date(ms).toISOString());
}

export function fullDate(ms: number): string {
  return once('f', ms, () => formatter().date(ms, { weekday: 'long', day: 'numeric', month: 'long', year: 'numeric', hour: '2-digit', minute: '2-digit' }));
}

export function dateTimeLabel(ms: number, now = Date.now()): string {
  const k = dayKey(ms);
  if (k === dayKey(now)) return timeOfDay(ms);
  if (k === dayBeforeKey(now)) return texts.time.yesterdayAt(timeOfDay(ms));
  return once('d', ms, () => `${formatter().date(ms, { day: '2-digit', month: '2-digit', year: 'numeric' })} ${timeOfDay(ms)}`);
}

export function fileSize(bytes: number | null | undefined): string {
  if (bytes == null) return '';
  const f = formatter();
  if (bytes < 1024) return `${f.n(bytes)} B`;
  if (bytes < 1024 * 1024) return `${f.n(bytes / 1024, 1)} KB`;
  if (bytes < 1024 ** 3) return `${f.n(bytes / 1024 / 1024, 1)} MB`;
  return `${f.n(bytes / 1024 ** 3, 1)} GB`;
}

export function duration(ms: number): string {
  const s = Math.max(1, Math.round(ms / 1000));
  return `${Math.floor(s / 60)}:${String(s % 60).padStart(2, '0')}`;
}

// A running time (a position or what is left), 0:00 included.
export function clock(ms: number): string {
  const s = Math.max(0, Math.floor(ms / 1000));
  return `${Math.floor(s / 60)}:${String(s % 60).padStart(2, '0')}`;
}

const VOICE_EXTENSIONS: Record<string, string> = {
  'audio/ogg': 'ogg',
  'audio/opus': 'ogg',
  'audio/webm': 'webm',
  'audio/mpeg': 'mp3',
  'audio/wav': 'wav',
  'audio/x-wav': 'wav',
};

// The name a voice message is saved under: its author's name as a slug, the
// local time it was sent and an extension by its content type, so that saved
// voice messages sort by time and never carry a path or markup from a name.
export function voiceFileName(author: string, at: number, contentType: string | null | undefined): string {
  const runs = author.normalize('NFC').toLocaleLowerCase('tr').replace(/[^\p{L}\p{N}]+/gu, '-').replace(/^-+|-+$/g, '');
  const slug = [...runs].slice(0, 40).join('').replace(/-+$/, '') || 'kullanici';
  const d = new Date(at);
  const two = (n: number) => String(n).padStart(2, '0');
  const when = `${d.getFullYear()}-${two(d.getMonth() + 1)}-${two(d.getDate())}-${two(d.getHours())}${two(d.getMinutes())}`;
  const type = String(contentType ?? '').split(';')[0].trim().toLowerCase();
  return `sesli-mesaj-${slug}-${when}.${VOICE_EXTENSIONS[type] ?? 'm4a'}`;
}
