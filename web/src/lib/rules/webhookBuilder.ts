// The webhook message builder's pure steps: the embed forms and the embeds
// they make, the message-level checks, and where a problem sits.
import { hasChannelBit, hasGuildBit, PERM, type GuildView } from './hierarchy';
import { colorText, EMBED_LIMITS, embedProblem, isSecureAddress, isWebAddress, parseColorText, type EmbedProblem } from './shared';

export const CONTENT_MAX = 4000;
export const WEBHOOKS_PER_CHANNEL = 15;
export const WEBHOOK_NAME_MAX = 80;
export const EMBED_SWATCHES = [0x5b63d3, 0x2ba44e, 0xe74c3c, 0xf1c40f, 0xe67e22, 0x9b59b6, 0x1abc9c, 0x95a5a6] as const;
export const NEW_EMBED_COLOUR = '#5b63d3';

export interface FieldForm {
  name: string;
  value: string;
  inline: boolean;
}

export interface EmbedForm {
  title: string;
  description: string;
  url: string;
  color: string;
  authorName: string;
  authorUrl: string;
  authorIcon: string;
  fields: FieldForm[];
  image: string;
  thumbnail: string;
  footer: string;
  footerIcon: string;
  timestamp: string;
}

/* eslint-disable @typescript-eslint/no-explicit-any */
export type Embed = Record<string, any>;

export const newEmbedForm = (): EmbedForm => ({
  title: '',
  description: '',
  url: '',
  color: NEW_EMBED_COLOUR,
  authorName: '',
  authorUrl: '',
  authorIcon: '',
  fields: [],
  image: '',
  thumbnail: '',
  footer: '',
  footerIcon: '',
  timestamp: '',
});

export const newFieldForm = (): FieldForm => ({ name: '', value: '', inline: true });

const cps = (s: string) => [...s].length;
const pad = (n: number) => String(n).padStart(2, '0');

// A local date and time to the minute, as a date-time input writes it.
export function localMinute(ms: number): string {
  const d = new Date(ms);
  return `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())}T${pad(d.getHours())}:${pad(d.getMinutes())}`;
}

// The time of a date-time input, read as local time; none before 1970.
export function parseLocalMinute(text: string): number | null {
  const m = /^(\d{4})-(\d{2})-(\d{2})T(\d{2}):(\d{2})$/.exec(text.trim());
  if (!m) return null;
  const ms = new Date(+m[1], +m[2] - 1, +m[3], +m[4], +m[5]).getTime();
  return Number.isFinite(ms) && ms >= 0 ? ms : null;
}

// The characters an embed counts toward the message total.
export function embedTextCount(e: Embed): number {
  let n = 0;
  for (const x of [e.title, e.description, e.author?.name, e.footer?.text, ...(e.fields ?? []).flatMap((f: Embed) => [f.name, f.value])])
    if (typeof x === 'string') n += cps(x);
  return n;
}

// The embed a form makes, or null when it makes none (nothing to show).
export function formToEmbed(f: EmbedForm): Embed | null {
  const e: Embed = {};
  const link = (v: string) => v.trim();
  if (f.title.trim()) e.title = f.title;
  if (f.description.trim()) e.description = f.description;
  if (link(f.url)) e.url = link(f.url);
  const colour = parseColorText(f.color);
  if (colour !== null) e.color = colour;
  if (f.authorName.trim()) {
    e.author = { name: f.authorName };
    if (link(f.authorUrl)) e.author.url = link(f.authorUrl);
    if (link(f.authorIcon)) e.author.iconUrl = link(f.authorIcon);
  }
  const fields = f.fields.filter((x) => x.name.trim() || x.value.trim()).map((x) => (x.inline ? { name: x.name, value: x.value, inline: true } : { name: x.name, value: x.value }));
  if (fields.length) e.fields = fields;
  if (link(f.image)) e.image = { url: link(f.image) };
  if (link(f.thumbnail)) e.thumbnail = { url: link(f.thumbnail) };
  if (f.footer.trim()) {
    e.footer = { text: f.footer };
    if (link(f.footerIcon)) e.footer.iconUrl = link(f.footerIcon);
  }
  const at = parseLocalMinute(f.timestamp);
  if (at !== null) e.timestamp = at;
  return embedTextCount(e) === 0 && !e.image && !e.thumbnail ? null : e;
}

// The form of a stored embed, for editing a message.
export function embedToForm(e: Embed): EmbedForm {
  const s = (v: unknown) => (typeof v === 'string' ? v : '');
  const colour = Number.isInteger(e.color) && e.color >= 0 && e.color <= 0xffffff ? colorText(e.color) : '';
  const at = typeof e.timestamp === 'number' ? e.timestamp : typeof e.timestamp === 'string' ? Date.parse(e.timestamp) : NaN;
  return {
    title: s(e.title),
    description: s(e.description),
    url: s(e.url),
    color: colour,
    authorName: s(e.author?.name),
    authorUrl: s(e.author?.url),
    authorIcon: s(e.author?.iconUrl),
    fields: (e.fields ?? []).map((x: Embed) => ({ name: s(x.name), value: s(x.value), inline: x.inline === true })),
    image: s(e.image?.url),
    thumbnail: s(e.thumbnail?.url),
    footer: s(e.footer?.text),
    footerIcon: s(e.footer?.iconUrl),
    timestamp: Number.isFinite(at) ? localMinute(at) : '',
  };
}

export interface MessageDraft {
  content: string;
  embeds: Embed[];
  avatarUrl: string;
}

// The first thing that stops a message from going out, message fields after
// the embeds' own checks.
export function draftProblem(d: MessageDraft): EmbedProblem | null {
  return (
    embedProblem(d.embeds) ??
    (cps(d.content) > CONTENT_MAX ? { field: 'content', reason: 'long', max: CONTENT_MAX } : null) ??
    (d.avatarUrl.trim() && !isSecureAddress(d.avatarUrl.trim()) ? { field: 'avatarUrl', reason: 'url' } : null)
  );
}

export const draftEmpty = (d: MessageDraft) => !d.content.trim() && d.embeds.length === 0;

export type PartKey = 'title' | 'description' | 'url' | 'color' | 'author' | 'fields' | 'field' | 'image' | 'thumbnail' | 'footer' | 'embeds' | 'embed' | 'content' | 'username' | 'avatarUrl';

// Where a problem sits: the embed (numbered from 1) or none for the message,
// and the part of it, with the field number for a field.
export function problemPlace(field: string): { embed: number | null; part: PartKey; field?: number } {
  const m = /^embeds\[(\d+)\]\.(.+)$/.exec(field);
  if (!m) return { embed: null, part: (['content', 'username', 'avatarUrl', 'embeds'].includes(field) ? field : 'embeds') as PartKey };
  const embed = +m[1] + 1;
  const rest = m[2];
  const f = /^fields\[(\d+)\]/.exec(rest);
  if (f) return { embed, part: 'field', field: +f[1] + 1 };
  const head = rest.split('.')[0];
  const part: PartKey = head === 'author' || head === 'footer' || head === 'image' || head === 'thumbnail' || head === 'fields' ? head : (['title', 'description', 'url', 'color'].includes(head) ? head : 'embed') as PartKey;
  return { embed, part };
}

export interface ProblemTexts {
  where: (embed: number | null, part: string) => string;
  parts: Record<Exclude<PartKey, 'field'>, string> & { field: (n: number) => string };
  problems: { blank: string; long: (max: number) => string; control: string; url: string; color: string; count: (max: number) => string; total: (max: number) => string };
}

export function problemText(p: EmbedProblem, t: ProblemTexts): string {
  const place = problemPlace(p.field);
  const part = place.part === 'field' ? t.parts.field(place.field ?? 1) : t.parts[place.part];
  const P = t.problems;
  const what =
    p.reason === 'long' ? P.long(p.max ?? 0)
    : p.reason === 'count' ? P.count(p.max ?? 0)
    : p.reason === 'total' ? P.total(p.max ?? EMBED_LIMITS.total)
    : P[p.reason];
  return `${t.where(place.embed, part)}: ${what}`;
}

// The message a new draft sends; editing leaves the name and picture out.
export function messageRequest(
  d: MessageDraft & { username: string; notify: boolean },
  editing: boolean,
): Record<string, unknown> {
  const out: Record<string, unknown> = { content: d.content, embeds: d.embeds };
  if (!editing) {
    if (d.username.trim()) out.username = d.username.trim();
    if (d.avatarUrl.trim()) out.avatarUrl = d.avatarUrl.trim();
  }
  if (!d.notify) out.allowedMentions = { parse: [] };
  return out;
}

export const validPictureUrl = (url: string) => !url.trim() || isSecureAddress(url.trim());
export { isWebAddress };

// Whether the user may post through a channel's webhooks: managing webhooks
// in the guild, and seeing and writing in the channel.
export function mayPostThroughWebhooks(g: Pick<GuildView, 'guild' | 'permissions' | 'channelPermissions'> | null, me: string | null, channelId: string): boolean {
  return !!g && hasGuildBit(g, me, PERM.MANAGE_WEBHOOKS) && hasChannelBit(g, me, channelId, PERM.VIEW_CHANNEL) && hasChannelBit(g, me, channelId, PERM.SEND_MESSAGES);
}
