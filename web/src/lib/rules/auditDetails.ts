// What an audit log entry shows when opened: its changes as readable lines
// and the extra facts of its options. Names come from the caller, so the
// rules stay free of the stores.
import { permissionDelta } from './auditLog';

export interface DetailNames {
  // a permission bit's label, or null when the bit has none
  permission: (bit: number) => string | null;
  permBit: (bit: number) => string;
  role: (id: string) => string;
  user: (id: string) => string;
  channel: (id: string) => string;
  on: string;
  off: string;
  none: string;
  // fixed values of a few keys (connection path, audio profile, alignment, access)
  value: (key: string, value: string) => string | null;
  number: (n: number) => string;
  date: (ms: number) => string;
}

export type ChangeLine =
  | { kind: 'lists'; added: string[]; removed: string[] }
  | { kind: 'fact' }
  | { kind: 'values'; old: string; new: string; colors?: [string | null, string | null] };

const present = (v: unknown) => v !== undefined && v !== null;

export function colorText(v: unknown): string | null {
  if (typeof v !== 'number' || !Number.isInteger(v) || v <= 0 || v > 0xffffff) return null;
  return `#${v.toString(16).padStart(6, '0').toUpperCase()}`;
}

export function valueText(key: string, v: unknown, n: DetailNames): string {
  if (v === undefined || v === null || v === '' || (Array.isArray(v) && v.length === 0)) return n.none;
  if (key === 'color') return colorText(v) ?? n.none;
  if (key === 'ownerId' && typeof v === 'string') return n.user(v);
  if (Array.isArray(v)) return v.map((x) => valueText(key, x, n)).join(', ');
  if (typeof v === 'boolean') return v ? n.on : n.off;
  if (typeof v === 'number') return n.number(v);
  const text = String(v);
  return n.value(key, text) ?? text;
}

// One change of an entry: role lists, permission bits added and taken, a bare
// fact, or the value before and after.
export function changeLine(change: { key: string; old?: unknown; new?: unknown }, n: DetailNames): ChangeLine {
  const { key } = change;
  if (key === 'roles') {
    const ids = (v: unknown) => (Array.isArray(v) ? v.map(String) : []);
    return { kind: 'lists', added: ids(change.new).map(n.role), removed: ids(change.old).map(n.role) };
  }
  if ((key === 'permissions' || key === 'allow' || key === 'deny') && (present(change.old) || present(change.new))) {
    const { added, removed } = permissionDelta(change.old ?? 0, change.new ?? 0);
    const name = (bit: number) => n.permission(bit) ?? n.permBit(bit);
    return { kind: 'lists', added: added.map(name), removed: removed.map(name) };
  }
  if (!present(change.old) && !present(change.new)) return { kind: 'fact' };
  const line: ChangeLine = { kind: 'values', old: valueText(key, change.old, n), new: valueText(key, change.new, n) };
  if (key === 'color') line.colors = [colorText(change.old), colorText(change.new)];
  return line;
}

// Option keys that already went into the sentence.
const IN_SENTENCE = new Set([
  'inviteCode', 'inviterId', 'viaDiscovery', 'viaRequest', 'accountDeleted', 'automatic', 'bySelf',
  'fromChannelId', 'fromChannelName', 'toChannelId', 'toChannelName', 'kind', 'emoji', 'authorId', 'userId',
  'addedRoleIds', 'removedRoleIds', 'provider', 'replaced',
]);
const CHANNEL_IN_SENTENCE = /^(voice|message|reaction|poll)\./;

export type DetailPair = { label: 'channel' | 'maxUses' | 'expires' | 'inviter' | 'previousUser' | 'attachments' | 'reactions' | 'externalId' | 'previousExternalId' | 'messageId' | 'raw'; key?: string; value: string; mono?: boolean };

// The facts of an entry's options that its sentence does not tell.
export function detailPairs(
  e: { action: string; options?: Record<string, unknown> | null; targets?: Array<{ kind: string; id?: string }> },
  knownSentence: boolean,
  n: DetailNames,
): DetailPair[] {
  const o = e.options ?? {};
  const out: DetailPair[] = [];
  const skip = (k: string) =>
    (IN_SENTENCE.has(k) && !(k === 'inviterId' && e.action === 'invite.delete')) || ((k === 'channelId' || k === 'channelName') && CHANNEL_IN_SENTENCE.test(e.action));
  for (const [k, v] of Object.entries(o)) {
    if (skip(k) || v === undefined || v === null) continue;
    switch (k) {
      case 'channelId':
        out.push({ label: 'channel', value: n.channel(String(v)) });
        break;
      case 'channelName':
        if (!('channelId' in o)) out.push({ label: 'channel', value: `#${String(v)}` });
        break;
      case 'maxUses':
        out.push({ label: 'maxUses', value: typeof v === 'number' ? n.number(v) : String(v) });
        break;
      case 'expiresAt': {
        const ms = typeof v === 'number' ? v : Date.parse(String(v));
        if (Number.isFinite(ms)) out.push({ label: 'expires', value: n.date(ms) });
        break;
      }
      case 'inviterId':
        out.push({ label: 'inviter', value: n.user(String(v)) });
        break;
      case 'previousUserId':
        out.push({ label: 'previousUser', value: n.user(String(v)) });
        break;
      case 'attachments':
        if (v !== 0) out.push({ label: 'attachments', value: typeof v === 'number' ? n.number(v) : String(v) });
        break;
      case 'count':
        out.push({ label: 'reactions', value: typeof v === 'number' ? n.number(v) : String(v) });
        break;
      case 'externalId':
      case 'previousExternalId':
        out.push({ label: k, value: String(v), mono: true });
        break;
      default:
        if (!knownSentence) out.push({ label: 'raw', key: k, value: typeof v === 'string' ? v : JSON.stringify(v), mono: true });
    }
  }
  for (const t of e.targets ?? []) if (t.kind === 'message' && t.id) out.push({ label: 'messageId', value: t.id, mono: true });
  return out;
}
