// The overlay page's state: what the shell sends ("overlay://state",
// "overlay://speaking"), the page's view settings laid over their defaults, and
// which rows the list shows.

export type Align = 'start' | 'center' | 'end';

export interface OverlayLabels {
  placing: string;
  done: string;
  sample: string[];
}

export interface OverlayView {
  size: 'small' | 'medium' | 'large';
  opacity: number;
  who: 'all' | 'speaking';
  names: boolean;
  plaque: boolean;
  ring: string;
  labels: OverlayLabels;
}

export interface Person {
  id: string;
  name: string;
  initials: string;
  fill: string;
  avatar: string | null;
  muted: boolean;
  deaf: boolean;
}

export interface OverlayPage {
  view: OverlayView;
  people: Person[];
  speaking: Set<string>;
  placing: boolean;
  align: [Align, Align];
}

export const DEFAULT_VIEW: OverlayView = {
  size: 'small',
  opacity: 1,
  who: 'all',
  names: false,
  plaque: false,
  ring: '#5ee6b0',
  labels: { placing: '', done: 'OK', sample: ['A', 'B', 'C'] },
};

// Avatar and text sizes in pixels.
export const SIZES = { small: [26, 12], medium: [34, 14], large: [42, 16] } as const;

const SAMPLE_FILLS = ['#3B6FD9', '#C2410C', '#0F766E', '#7C3AED', '#B91C1C'];

type Loose = Record<string, unknown>;
const isObject = (v: unknown): v is Loose => typeof v === 'object' && v !== null && !Array.isArray(v);

// A received view laid over the defaults field by field (labels too).
export function readView(raw: unknown): OverlayView {
  const v = isObject(raw) ? raw : {};
  const labels = isObject(v.labels) ? v.labels : {};
  const size = v.size === 'medium' || v.size === 'large' ? v.size : 'small';
  const opacity = typeof v.opacity === 'number' && Number.isFinite(v.opacity) && v.opacity !== 0
    ? Math.min(1, Math.max(0.3, v.opacity))
    : 1;
  return {
    size,
    opacity,
    who: v.who === 'speaking' ? 'speaking' : 'all',
    names: v.names === true,
    plaque: v.plaque === true,
    ring: typeof v.ring === 'string' && v.ring !== '' ? v.ring : DEFAULT_VIEW.ring,
    labels: {
      placing: typeof labels.placing === 'string' ? labels.placing : DEFAULT_VIEW.labels.placing,
      done: typeof labels.done === 'string' ? labels.done : DEFAULT_VIEW.labels.done,
      sample: Array.isArray(labels.sample) && labels.sample.every((s) => typeof s === 'string')
        ? (labels.sample as string[])
        : DEFAULT_VIEW.labels.sample,
    },
  };
}

function readAlign(raw: unknown): [Align, Align] {
  const one = (v: unknown): Align => (v === 'center' || v === 'end' ? v : 'start');
  return Array.isArray(raw) ? [one(raw[0]), one(raw[1])] : ['start', 'start'];
}

// Applies a whole state: view, people (a list, else none), placing, align, speaking.
export function applyState(raw: unknown): OverlayPage {
  const s = isObject(raw) ? raw : {};
  return {
    view: readView(s.view),
    people: Array.isArray(s.people) ? (s.people.filter(isObject) as unknown as Person[]) : [],
    speaking: new Set(Array.isArray(s.speaking) ? s.speaking.filter((id) => typeof id === 'string') : []),
    placing: s.placing === true,
    align: readAlign(s.align),
  };
}

// "overlay://speaking": the id joins or leaves the speaking set.
export function applySpeaking(page: OverlayPage, raw: unknown): void {
  if (!isObject(raw) || typeof raw.userId !== 'string') return;
  if (raw.speaking === true) page.speaking.add(raw.userId);
  else page.speaking.delete(raw.userId);
}

export const isSpeaking = (p: Person, speaking: Set<string>): boolean => speaking.has(p.id) && !p.muted && !p.deaf;

// The people shown while placing an empty overlay; the first counts as speaking.
export function samplePeople(names: string[]): Person[] {
  return names.map((name, i) => ({
    id: `sample-${i}`,
    name,
    // The first character, not the first UTF-16 unit: a name may begin with an emoji.
    initials: name ? [...name][0].toLocaleUpperCase('tr') : '?',
    fill: SAMPLE_FILLS[i % SAMPLE_FILLS.length],
    avatar: null,
    muted: i === 2,
    deaf: false,
  }));
}

export interface Rows {
  people: Person[];
  more: number; // people left out, shown as "+N" (0: no such row)
}

// At most 10 rows; beyond that 9 (speaking people first) and a "+N" row.
export function rowsToShow(people: Person[], speaking: Set<string>, who: OverlayView['who']): Rows {
  const candidates = who === 'speaking' ? people.filter((p) => isSpeaking(p, speaking)) : people;
  if (candidates.length <= 10) return { people: candidates, more: 0 };
  const chosen = new Set<Person>();
  for (const p of candidates) if (chosen.size < 9 && isSpeaking(p, speaking)) chosen.add(p);
  for (const p of candidates) if (chosen.size < 9) chosen.add(p);
  return { people: candidates.filter((p) => chosen.has(p)), more: candidates.length - 9 };
}
