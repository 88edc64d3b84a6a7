// The in-game overlay's settings as this device keeps them, the message the
// shell gets for its window, the roster of the voice room it lists, and how
// the settings page's preview is aligned.
import type { Align, Person } from '../overlay/state';

export const OVERLAY_KEY = 'oru.overlay';
const SHOW_WHEN = ['fullscreen', 'notFocused', 'always'] as const;
export const ANCHORS = ['topLeft', 'topCenter', 'topRight', 'middleLeft', 'middleRight', 'bottomLeft', 'bottomCenter', 'bottomRight', 'custom'] as const;
const SIZES = ['small', 'medium', 'large'] as const;
const WHO = ['all', 'speaking'] as const;

export interface OverlayConfig {
  enabled: boolean;
  showWhen: (typeof SHOW_WHEN)[number];
  anchor: (typeof ANCHORS)[number];
  x: number;
  y: number;
  size: (typeof SIZES)[number];
  opacity: number;
  who: (typeof WHO)[number];
  names: boolean;
  plaque: boolean;
  capture: boolean;
}

export const OVERLAY_DEFAULTS: OverlayConfig = { enabled: false, showWhen: 'fullscreen', anchor: 'topLeft', x: 0, y: 0, size: 'small', opacity: 1, who: 'all', names: false, plaque: false, capture: false };

const clamp01 = (v: number) => Math.min(1, Math.max(0, v));
/* eslint-disable @typescript-eslint/no-explicit-any */
const oneOf = <T extends string>(list: readonly T[], v: any, d: T): T => (list.includes(v) ? v : d);
const bool = (v: any, d: boolean) => (typeof v === 'boolean' ? v : d);
const num = (v: any, d: number) => (typeof v === 'number' && Number.isFinite(v) ? v : d);

export function readOverlayConfig(raw: string | null): OverlayConfig {
  let v: any;
  try {
    v = raw == null ? null : JSON.parse(raw);
  } catch {
    v = null;
  }
  if (!v || typeof v !== 'object' || Array.isArray(v)) return { ...OVERLAY_DEFAULTS };
  const d = OVERLAY_DEFAULTS;
  return {
    enabled: bool(v.enabled, d.enabled),
    showWhen: oneOf(SHOW_WHEN, v.showWhen, d.showWhen),
    anchor: oneOf(ANCHORS, v.anchor, d.anchor),
    x: clamp01(num(v.x, d.x)),
    y: clamp01(num(v.y, d.y)),
    size: oneOf(SIZES, v.size, d.size),
    opacity: typeof v.opacity === 'number' && Number.isFinite(v.opacity) ? Math.round(Math.min(1, Math.max(0.3, v.opacity)) * 100) / 100 : d.opacity,
    who: oneOf(WHO, v.who, d.who),
    names: bool(v.names, d.names),
    plaque: bool(v.plaque, d.plaque),
    capture: bool(v.capture, d.capture),
  };
}

export const DEFAULT_RING = '#5ee6b0';

export function overlayMessage(c: OverlayConfig, ring: string | null, labels: { placing: string; done: string; sample: string[] }) {
  return {
    enabled: c.enabled,
    showWhen: c.showWhen,
    anchor: c.anchor,
    x: c.x,
    y: c.y,
    size: c.size,
    capture: c.capture,
    view: { size: c.size, opacity: c.opacity, who: c.who, names: c.names, plaque: c.plaque, ring: ring || DEFAULT_RING, labels },
  };
}

// Where the preview sits: a custom spot by thirds, else the anchor's words.
export function previewAlign(c: OverlayConfig): [Align, Align] {
  const third = (v: number): Align => (v < 1 / 3 ? 'start' : v > 2 / 3 ? 'end' : 'center');
  if (c.anchor === 'custom') return [third(c.x), third(c.y)];
  const h: Align = c.anchor.endsWith('Left') ? 'start' : c.anchor.endsWith('Right') ? 'end' : 'center';
  const v: Align = c.anchor.startsWith('top') ? 'start' : c.anchor.startsWith('bottom') ? 'end' : 'center';
  return [h, v];
}

// One roster entry per person in the voice room, in the order given.
export function overlayRoster(
  members: ReadonlyArray<{ userId: string; name: string; state: any }>,
  look: { initials: (name: string) => string; fill: (id: string) => string; avatar: (id: string) => string | null },
): Person[] {
  return members.map((m) => ({
    id: m.userId,
    name: m.name,
    initials: look.initials(m.name),
    fill: look.fill(m.userId),
    avatar: look.avatar(m.userId),
    muted: !!(m.state?.selfMute || m.state?.serverMute),
    deaf: !!(m.state?.selfDeaf || m.state?.serverDeaf),
  }));
}
