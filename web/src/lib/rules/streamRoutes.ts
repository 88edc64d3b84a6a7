// Which way a stream goes (through the server or directly between two people),
// what each way allows, direct voice rooms and the state of a direct pair's
// connection. Pure rules over records the client store holds.
import { compareIds } from './ids';
import { defaultShareFps, shareAllowed } from './planHints';
import type { Limits } from './plans';

/* eslint-disable @typescript-eslint/no-explicit-any */
export type ShareRoute = 'server' | 'p2p';
export interface StreamInfo {
  mode: string;
  since: number | null;
}

// ---- a member's stream, from their voice state ----

export function streamOf(state: any): StreamInfo | null {
  if (state?.stream && typeof state.stream === 'object') return state.stream as StreamInfo;
  if (state?.streaming) return { mode: 'server', since: state.streamingSince ?? null };
  return null;
}

export const isStreaming = (state: any): boolean => !!state?.channelId && streamOf(state) != null;
export const streamRoute = (state: any): string | null => streamOf(state)?.mode ?? null;
export const isLive = (state: any): boolean => {
  const route = streamRoute(state);
  return route === 'server' || route === 'p2p';
};
export const streamSince = (state: any): number | null => streamOf(state)?.since ?? state?.streamingSince ?? null;

// ---- the route of the user's own share ----

export const readShareRoute = (value: unknown): ShareRoute | null => (value === 'p2p' || value === 'server' ? value : null);

// The route a new share starts on: the server's while it is on offer and was
// the last one used, else the direct one where that exists.
export function pickShareRoute(available: { server: boolean; p2p: boolean }, stored: unknown): ShareRoute {
  if (!available.server) return 'p2p';
  if (readShareRoute(stored) === 'server') return 'server';
  return available.p2p ? 'p2p' : 'server';
}

// A direct stream is between two people and bound by no plan.
export const routeAllows = (route: ShareRoute, limits: Limits, resolution: string, fps: number): boolean =>
  route === 'p2p' || shareAllowed(limits, resolution, fps);

export const defaultFpsFor = (route: ShareRoute, limits: Limits, resolution: string): number => (route === 'p2p' ? 60 : defaultShareFps(limits, resolution));

// The user's wanted settings made to fit a route: what the route cannot carry
// falls back to automatic size and the route's frame rate.
export function fitShareSettings(route: ShareRoute, limits: Limits, wanted: { resolution: string; fps: number }): { resolution: string; fps: number } {
  const resolution = routeAllows(route, limits, wanted.resolution, 15) ? wanted.resolution : 'auto';
  const fps = routeAllows(route, limits, resolution, wanted.fps) ? wanted.fps : defaultFpsFor(route, limits, resolution);
  return { resolution, fps };
}

export const cameraForRoute = (route: ShareRoute, quality: string): string => (route === 'p2p' ? '1080p' : quality);

// ---- direct voice rooms ----

export const voicePath = (channel: any): string => channel?.voice?.path ?? 'server';
export const isDirectVoice = (channel: any): boolean => voicePath(channel) === 'direct';

export function directRoomLimit(entitlements: any): number | null {
  const n = entitlements?.directVoiceMaxMembers;
  return typeof n === 'number' && n > 0 ? n : null;
}

export const withinDirectLimit = (count: number, limit: number | null): boolean => limit == null || count <= limit;
export const noticeAccepted = (stored: unknown): boolean => stored === '1';

// ---- a direct pair's connection, as it changes ----
// A pair is told as failed at once, as connecting only after two seconds of
// trying (so a quick connection never flickers a note), and as reconnecting
// when the same pair had been connected before.

export interface PairInfo {
  pairId: string;
  peerId: string;
  guildId?: string;
  state: string; // connecting, connected, failed or closed
  closed?: unknown; // set, with the reason, once the pair ended
}
export type PairNote = 'failed' | 'reconnecting' | 'connecting' | null;
export interface TrackedPair extends PairInfo {
  since: number;
  wasConnected: boolean;
}

export const PAIR_NOTE_AFTER_MS = 2000;

export function trackPair(previous: TrackedPair | null, info: PairInfo, now: number): TrackedPair | null {
  if (info.closed || info.state === 'closed') return null;
  const same = previous != null && previous.pairId === info.pairId;
  const since = same && previous.state === info.state ? previous.since : now;
  const wasConnected = (same && previous.wasConnected) || info.state === 'connected';
  return { ...info, since, wasConnected };
}

export function pairNote(tracked: TrackedPair | null, now: number): PairNote {
  if (!tracked) return null;
  if (tracked.state === 'failed') return 'failed';
  if (tracked.state === 'connecting' && now - tracked.since >= PAIR_NOTE_AFTER_MS) return tracked.wasConnected ? 'reconnecting' : 'connecting';
  return null;
}

// Ids are decimal numbers of any length: "9" comes before "12".
export const failedPeers = (tracked: Iterable<TrackedPair>): string[] =>
  [...tracked].filter((t) => t.state === 'failed').map((t) => t.peerId).sort(compareIds);

// What the direct-connection bar of a voice room shows: the switch while the
// room resets its path, else in a direct room the user is in, the direct
// chip and the peers that cannot be heard.
export type DirectBar = { kind: 'switching' } | { kind: 'direct'; failed: string[] } | null;
export function directBar(x: { channelId: string; resetChannelId: string | null; direct: boolean; here: boolean; pairs: Iterable<TrackedPair> }): DirectBar {
  if (x.resetChannelId != null && x.resetChannelId === x.channelId) return { kind: 'switching' };
  if (!x.direct || !x.here) return null;
  return { kind: 'direct', failed: failedPeers(x.pairs) };
}
