// The client's records as the shell sends them, and the small pure rules over
// them that the store's parts and the views share.
import { readText } from '../../storage';
import { cleanName, displayName } from '../../rules/names';

/* eslint-disable @typescript-eslint/no-explicit-any */
export type Rec = Record<string, any>;
export type User = Rec & { id: string; username: string };
export type Channel = Rec & { id: string; kind: string; position: number; parentId: string | null; name: string };
export interface Member {
  user: User;
  member: Rec & { userId: string; guildId: string; nick?: string | null; roleIds: string[] };
}
export interface GuildEntry {
  guild: Rec & { id: string; name: string; ownerId: string };
  channels: Channel[];
  roles: Rec[];
  members: Member[];
  voiceStates: Rec[];
  permissions: string;
  channelPermissions: Array<{ channelId: string; permissions: string }>;
  emojis: Rec[];
  presences?: Rec[];
  presenceVersion?: number;
  openReports?: number;
  pendingJoinRequests?: number;
}
export type Dm = Rec & { id: string; name?: string | null; ownerId?: string | null; recipients: User[] };
export type RelationshipKind = 'friend' | 'incoming' | 'outgoing' | 'blocked';
export type Relationship = Rec & { kind: RelationshipKind; user: User };
export type Phase = 'booting' | 'loading' | 'ready' | 'signedOut';
export type Presence = 'online' | 'idle' | 'doNotDisturb' | 'offline';
export interface Unread {
  count: number;
  mentions: number;
}
export interface Device {
  platform: string;
  form: string;
}

export const INBOX_MAX = 50;
export const FIRST_SNAPSHOT_WAIT_MS = 10_000;
export const TYPING_EXPIRY_MS = 8_000;
export const JOIN_REJECTION_MS = 86_400_000;
export interface Volumes {
  voice: number;
  stream: number;
}
export interface Download {
  path: string;
  name: string;
  executable: boolean;
}
export interface JoinRequestState {
  requested?: boolean;
  rejectedUntil?: number | null;
  [key: string]: unknown;
}
export const DEFAULT_VOLUMES: Volumes = { voice: 1, stream: 1 };
export const VOLUME_SEND_MS = 60;
export const DIRECT_STREAM_NOTICE = 'oru.directStreamNotice';
export const DIRECT_VOICE_NOTICE = 'oru.directVoiceNotice';
export const clampVolume = (v: number) => (Number.isFinite(v) ? Math.min(2, Math.max(0, v)) : 1);

// The stream a voice state shares: its own record, or a server stream for
// the older `streaming` flag.
export function streamInfo(v: Rec): Rec | null {
  if (v.stream && typeof v.stream === 'object') return v.stream;
  if (v.streaming) return { mode: 'server', since: v.streamingSince ?? null };
  return null;
}
export const KEPT_KINDS = new Set(['friend', 'incoming', 'outgoing', 'blocked']);
const PLATFORMS = new Set(['windows', 'macos', 'linux', 'ios', 'android']);
const MOBILE = new Set(['ios', 'android']);
const FORMS = new Set(['desktop', 'laptop', 'tablet', 'phone']);

// The devices a presence names, kept only when the platform and form make sense.
export function presenceDevices(p: Rec): Device[] {
  const raw: Array<{ platform: string; form?: string }> = Array.isArray(p.devices)
    ? p.devices
    : Array.isArray(p.platforms)
      ? p.platforms.map((platform: string) => ({ platform }))
      : [];
  const out: Device[] = [];
  const seen = new Set<string>();
  for (const d of raw) {
    if (!d || !PLATFORMS.has(d.platform)) continue;
    const mobile = MOBILE.has(d.platform);
    let form = typeof d.form === 'string' && FORMS.has(d.form) ? d.form : null;
    if (form && form !== 'tablet' && (mobile ? form !== 'phone' : form === 'phone')) form = null;
    const effective = form ?? (mobile ? 'phone' : 'desktop');
    const key = `${d.platform}:${effective}`;
    if (seen.has(key)) continue;
    seen.add(key);
    out.push({ platform: d.platform, form: effective });
  }
  return out;
}

// The device a person is on when every one of their devices is a phone or a
// tablet (the first of them); null when any is a computer, or none is known.
export function mobileDevice(devices: readonly Device[]): Device | null {
  if (!devices.length) return null;
  return devices.every((d) => d.form === 'phone' || d.form === 'tablet') ? devices[0] : null;
}

export function dmDisplayName(dm: Dm, meId: string | null): string {
  if (dm.name) return cleanName(dm.name);
  const others = dm.recipients.filter((u) => u.id !== meId);
  if (others.length) return others.map((u) => displayName(u)).join(', ');
  return dm.recipients[0] ? displayName(dm.recipients[0]) : '?';
}

export const isOneToOne = (dm: Dm) => dm.recipients.length === 2 && !dm.ownerId;

export interface ClientEnv {
  now(): number;
  setTimeout(fn: () => void, ms: number): unknown;
  clearTimeout(handle: unknown): void;
  readText(key: string): string | null;
}

export const browserClientEnv = (): ClientEnv => ({
  now: () => Date.now(),
  setTimeout: (fn, ms) => setTimeout(fn, ms),
  clearTimeout: (h) => clearTimeout(h as ReturnType<typeof setTimeout>),
  readText: (k) => readText(k),
});

export type Waiter = (data: Rec | null) => void;

export function soundOfNotification(kind: string): string | null {
  if (kind === 'mention' || kind === 'reply') return 'mention';
  if (kind === 'message') return 'message';
  if (kind === 'dm' || kind === 'friendRequest' || kind === 'reaction') return 'notification';
  return null;
}
