// The rules of the share picker: the choices kept on this device, which
// quality and frame rate a route and plan allow, what "auto" becomes, the
// sound that is really sent, the names of the sources, the community's
// stream limit, and whether a change to a running share differs from it.
import { defaultShareResolution, tierForStream, tierUnlocking } from './planHints';
import { guildLimits, limitValue, type Limits, type Tier } from './plans';
import { fitShareSettings, routeAllows, type ShareRoute } from './streamRoutes';

/* eslint-disable @typescript-eslint/no-explicit-any */
export const SHARE_PREFS_KEY = 'oru.sharePrefs';
export const SHARE_MODE_KEY = 'oru.shareMode';
export const RESOLUTIONS = ['auto', '720p', '1080p', '1440p', '2160p', 'source'] as const;
export const FRAME_RATES = [15, 30, 60] as const;
export type Resolution = (typeof RESOLUTIONS)[number];
export type ShareAudio = 'none' | 'app' | 'system';

export interface SharePrefs {
  resolution: Resolution;
  fps: number;
  content: 'motion' | 'detail';
  cursor: boolean;
  audio: ShareAudio;
}
export const SHARE_DEFAULTS: SharePrefs = { resolution: 'auto', fps: 30, content: 'motion', cursor: true, audio: 'app' };

export interface ShareSource {
  kind: 'screen' | 'window';
  id: string;
  title: string;
  app?: string;
  width?: number;
  height?: number;
  primary?: boolean;
  minimized?: boolean;
}
export interface ShareModes {
  p2p: boolean;
  server: boolean;
  serverNeedsPlan: boolean;
}

// The stored choices merged over the defaults; a value out of its range keeps the default.
export function readSharePrefs(raw: string | null): SharePrefs {
  let v: any = null;
  try {
    v = raw ? JSON.parse(raw) : null;
  } catch {
    v = null;
  }
  if (!v || typeof v !== 'object') return { ...SHARE_DEFAULTS };
  return {
    resolution: (RESOLUTIONS as readonly string[]).includes(v.resolution) ? v.resolution : SHARE_DEFAULTS.resolution,
    fps: (FRAME_RATES as readonly number[]).includes(v.fps) ? v.fps : SHARE_DEFAULTS.fps,
    content: v.content === 'detail' || v.content === 'motion' ? v.content : SHARE_DEFAULTS.content,
    cursor: typeof v.cursor === 'boolean' ? v.cursor : SHARE_DEFAULTS.cursor,
    audio: v.audio === 'none' || v.audio === 'app' || v.audio === 'system' ? v.audio : SHARE_DEFAULTS.audio,
  };
}

// The route a new share starts on.
export function startRoute(modes: ShareModes | null, stored: string | null, directRoom: boolean): { route: ShareRoute; modes: ShareModes } {
  const m: ShareModes = modes ?? { p2p: false, server: true, serverNeedsPlan: false };
  if (directRoom) return { route: 'p2p', modes: { p2p: true, server: false, serverNeedsPlan: false } };
  if (!m.server) return { route: 'p2p', modes: m };
  if (stored === 'server') return { route: 'server', modes: m };
  return { route: m.p2p ? 'p2p' : 'server', modes: m };
}

export const qualityLocked = (route: ShareRoute, limits: Limits, q: string) => !routeAllows(route, limits, q, 15);
export const fpsLocked = (route: ShareRoute, limits: Limits, q: string, fps: number) => !routeAllows(route, limits, q, fps);

// The choices made to fit the route and plan, as they change.
export const fitChoices = (route: ShareRoute, limits: Limits, wanted: { resolution: string; fps: number }) => fitShareSettings(route, limits, wanted);

// "auto" made concrete before the shell is called.
export function concreteResolution(route: ShareRoute, limits: Limits, resolution: string): string {
  if (resolution !== 'auto') return resolution;
  return route === 'p2p' ? '1080p' : defaultShareResolution(limits);
}

// The sound sent: nothing without the capability; a screen has no "app" sound.
export function effectiveAudio(kind: string, audio: ShareAudio, streamAudio: boolean): ShareAudio {
  if (!streamAudio) return 'none';
  return kind === 'screen' && audio === 'app' ? 'system' : audio;
}

export interface SourceTexts {
  screenName: (n: number) => string;
  untitled: string;
  primary: string;
}

export function sourceName(s: ShareSource, all: readonly ShareSource[], t: SourceTexts): string {
  if (s.kind === 'screen') return t.screenName(all.filter((x) => x.kind === 'screen').findIndex((x) => x.id === s.id) + 1);
  return s.title?.trim() || s.app?.trim() || t.untitled;
}

export function sourceDetail(s: ShareSource, t: SourceTexts): string {
  if (s.kind === 'screen') return [s.primary ? t.primary : null, s.width && s.height ? `${s.width}×${s.height}` : null].filter(Boolean).join(' · ');
  return s.app && s.app !== s.title ? s.app : '';
}

// The lowest tier that unlocks a choice, when it may be named; null when none may.
const named = (tier: Tier | null) => (tier && tier !== 'free' && tier !== 'quorin' ? tier : null);
export function qualityUnlockTier(resolution: string, fps: number, entitlements: any): Tier | null {
  return named(tierForStream(resolution, fps, entitlements));
}
export function serverRouteUnlockTier(entitlements: any): Tier | null {
  return named(tierUnlocking('server_stream', entitlements));
}

// Whether the community's limit of streams through the server is reached by
// the others streaming in the guild.
export function streamLimitReached(guild: any, entitlements: any, meId: string | null): { reached: boolean; limit: number } {
  const raw = guildLimits(guild?.guild, entitlements).max_concurrent_streams;
  const value = limitValue(raw);
  const limit = value == null || (value !== Infinity && !Number.isInteger(value)) ? 1 : value;
  const streaming = (guild?.voiceStates ?? []).filter((v: any) => v?.channelId && v.userId !== meId && (v.stream || v.streaming)).length;
  return { reached: limit !== Infinity && streaming >= limit, limit };
}

export interface RunningShare {
  sourceId: string;
  kind: string;
  resolution: string;
  fps: number;
  content: string;
  cursor: boolean;
  audio: string;
}

export const shareChanged = (running: RunningShare, next: RunningShare): boolean =>
  (['sourceId', 'kind', 'resolution', 'fps', 'content', 'cursor', 'audio'] as const).some((k) => running[k] !== next[k]);
