// The rules of the voice room's views: who is in a channel and in what
// order, how a person's state reads, when a channel is full, how a click
// joins, and the tiles the stage is built from.
import { compareNames } from './names';
import type { LayoutItem } from './stage';

/* eslint-disable @typescript-eslint/no-explicit-any */
export type JoinChoice = 'single' | 'double';
export const JOIN_KEY = 'oru.voiceJoin';
export const readJoinChoice = (raw: string | null): JoinChoice => (raw === 'double' ? 'double' : 'single');

export interface VoiceMember {
  state: any;
  userId: string;
  name: string;
  bot: boolean;
}

// The voice states in a channel, sorted by name (Turkish collation).
export function voiceMembers(voiceStates: readonly any[], channelId: string, nameOf: (userId: string) => string, botOf: (userId: string) => boolean = () => false): VoiceMember[] {
  return voiceStates
    .filter((v) => v?.channelId === channelId && typeof v.userId === 'string')
    .map((v) => ({ state: v, userId: v.userId as string, name: nameOf(v.userId), bot: botOf(v.userId) }))
    .sort((a, b) => compareNames(a.name, b.name));
}

// Whether the person shows as speaking: heard and not silenced (the channel
// row leaves the moderator's deafen out of the test).
export function shownSpeaking(speaking: boolean, v: any, row = false): boolean {
  return speaking && !v?.selfMute && !v?.serverMute && (row || !v?.serverDeaf);
}

export type MuteBadge = { kind: 'deaf' | 'mute'; server: boolean } | null;
export function muteBadge(v: any): MuteBadge {
  if (v?.selfDeaf || v?.serverDeaf) return { kind: 'deaf', server: !!v.serverDeaf };
  if (v?.selfMute || v?.serverMute) return { kind: 'mute', server: !!v.serverMute };
  return null;
}

// Whose camera is on and where its picture comes from, or null when it is off.
// The service's voice state may lag the room (or never carry the flag), so a camera
// track the room delivers, or the user's own running camera, counts as on too.
export interface CameraKnown {
  roomCameras: ReadonlyMap<string, string>;
  meId: string | null;
  ownCameraOn: boolean;
}
export function memberCamera(userId: string, v: any, x: CameraKnown): 'phone' | 'desktop' | null {
  const room = x.roomCameras.get(userId);
  const on = !!v?.camera || room != null || (userId === x.meId && x.ownCameraOn);
  if (!on) return null;
  return v?.cameraSource === 'phone' || room === 'phone' ? 'phone' : 'desktop';
}

// Whether a member's camera is paused, so that its tile shows the face and says
// so instead of a picture that stands still: the own camera by its own switch,
// anyone else's (the own phone's too) while the room has its track muted.
export interface CameraPauses {
  pausedCameras: ReadonlySet<string>;
  meId: string | null;
  ownCamera: { on: boolean; paused: boolean };
}
export function cameraPaused(userId: string, x: CameraPauses): boolean {
  if (userId === x.meId && x.ownCamera.on) return x.ownCamera.paused;
  return x.pausedCameras.has(userId);
}

export interface LabelTexts {
  you: string;
  speaking: string;
  serverDeafened: string;
  deaf: string;
  serverMuted: string;
  muted: string;
  sharing: string;
  phone: string;
  bot: string;
}

// A person's accessible text in a voice channel.
export function memberLabel(
  m: { name: string; tag?: string | null; self: boolean; speaking: boolean; state: any; live: boolean; phone: boolean; bot: boolean },
  t: LabelTexts,
  lower: (s: string) => string,
): string {
  let head = m.tag ? `${m.name} [${m.tag}]` : m.name;
  if (m.self) head += ` ${t.you}`;
  const parts = [head];
  if (m.speaking) parts.push(t.speaking);
  const v = m.state ?? {};
  if (v.serverDeaf) parts.push(lower(t.serverDeafened));
  else if (v.selfDeaf) parts.push(t.deaf);
  else if (v.serverMute) parts.push(lower(t.serverMuted));
  else if (v.selfMute) parts.push(t.muted);
  if (m.live) parts.push(t.sharing);
  if (m.phone) parts.push(t.phone);
  if (m.bot) parts.push(t.bot);
  return parts.join(' · ');
}

// A channel is full for someone not in it when its limit is reached.
export function channelFull(count: number, limit: number | null | undefined, inIt: boolean, directCap: number | null = null, direct = false): boolean {
  if (inIt) return false;
  if (limit && count >= limit) return true;
  return direct && directCap != null && count >= directCap;
}

// What a click on a voice channel row does.
export function rowClick(choice: JoinChoice, kind: 'click' | 'double' | 'keyboard'): 'join' | 'open' | 'none' {
  if (kind === 'keyboard') return 'join';
  if (choice === 'single') return kind === 'click' ? 'join' : 'none';
  return kind === 'double' ? 'join' : 'open';
}

export type StageEntry =
  | { key: string; type: 'stream'; userId: string; playing: boolean; item: LayoutItem }
  | { key: string; type: 'camera'; userId: string; item: LayoutItem }
  | { key: string; type: 'person'; userId: string; item: LayoutItem };

export interface StageInputs {
  members: readonly VoiceMember[];
  live: (userId: string) => boolean;
  playing: (userId: string) => boolean;
  streamAspect: (userId: string) => number | null;
  cameraOn: (m: VoiceMember) => boolean;
  cameraAspect: (userId: string) => number | null;
  // the camera shows in the corner of the member's own stream
  cameraMerged: (userId: string) => boolean;
  // the member's stream is watched, here or in its own window: only then is a
  // merged camera drawn on it
  watched: (userId: string) => boolean;
  inlineVideo: boolean;
}

// The stage's tiles: streams first, then a camera or a person per member.
export function stageEntries(x: StageInputs): StageEntry[] {
  const out: StageEntry[] = [];
  for (const m of x.members)
    if (x.live(m.userId)) {
      const playing = x.playing(m.userId);
      out.push({ key: `stream:${m.userId}`, type: 'stream', userId: m.userId, playing, item: { key: `stream:${m.userId}`, kind: 'video', aspect: playing ? x.streamAspect(m.userId) : null } });
    }
  for (const m of x.members) {
    // A stream left unwatched shows its card, which has no corner picture: a
    // merged camera would be seen nowhere, so it keeps its own tile.
    if (x.live(m.userId) && x.cameraMerged(m.userId) && x.watched(m.userId)) continue;
    if (x.inlineVideo && x.cameraOn(m)) {
      const phone = m.state?.cameraSource === 'phone' || m.state?.device === 'mobile';
      const aspect = x.cameraAspect(m.userId) ?? (phone ? 9 / 16 : null);
      out.push({ key: `camera:${m.userId}`, type: 'camera', userId: m.userId, item: { key: `camera:${m.userId}`, kind: 'video', aspect } });
    } else out.push({ key: `person:${m.userId}`, type: 'person', userId: m.userId, item: { key: `person:${m.userId}`, kind: 'avatar' } });
  }
  return out;
}

// The avatar's size on a person tile.
export function personAvatarSize(width: number, height: number): number {
  return Math.max(22, Math.min(height >= 320 ? 168 : 112, Math.round(Math.min(0.46 * height, 0.36 * width))));
}

// What a person tile has room for: LIVE from 64 high, the name from 72 high
// (larger from 120), the tag chip beside it from 72 wide, and the words of a
// failed direct connection from 150 wide (narrower tiles keep the icon and
// the retry button). Under 120 high a pair note has no line of its own: its
// icon joins the name and the retry button sits in a corner.
export function personTileShows(width: number, height: number, x: { live: boolean; tag: boolean; note: string | null }) {
  const name = height >= 72;
  const compact = height < 120;
  return {
    live: x.live && height >= 64,
    name,
    bigName: !compact,
    tag: x.tag && name && width >= 72,
    failedText: x.note === 'failed' && width >= 150 && !compact,
    noteLine: x.note != null && !compact,
  };
}

// The people an overflow tile shows: up to three faces of the hidden ones
// when it is at least 64 high, sized to the tile within 16 to 32.
export function overflowFaces(height: number, hidden: number): { count: number; size: number } {
  if (height < 64) return { count: 0, size: 0 };
  return { count: Math.min(3, hidden), size: Math.min(32, Math.max(16, Math.round(0.28 * height))) };
}

// The camera qualities offered: the best the plan allows, then those below it.
export function cameraQualityOptions(best: '1080p' | '720p'): Array<'best' | '1080p' | '720p' | '360p'> {
  return ['best', ...(['1080p', '720p', '360p'] as const).filter((q) => parseInt(q, 10) < parseInt(best, 10))];
}
