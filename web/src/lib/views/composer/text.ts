// The composer's text rules: completion queries at the caret, the mention
// conversion at send time, shortcode replacement and the send checks.

export const MAX_LENGTH = 4000;
export const COUNTER_FROM = 3800;
export const MAX_FILES = 10;

// Characters as the length limit counts them: a surrogate pair is one, a lone
// surrogate one too. Counted in place, since it runs on every key and a copy of
// the text as an array of characters would be garbage each time.
export function codePoints(text: string): number {
  let n = text.length;
  for (let i = 0; i < text.length - 1; i++) {
    const c = text.charCodeAt(i);
    if (c < 0xd800 || c > 0xdbff) continue;
    const d = text.charCodeAt(i + 1);
    if (d >= 0xdc00 && d <= 0xdfff) {
      n--;
      i++;
    }
  }
  return n;
}

// A query is its sign and at most 32 characters (two code units each at most) right
// before the caret: only that end of the text is read, from the last sign in it and
// the character before the sign, so that a key typed into a long text does not scan
// it all. The end before the sign decides whether the sign starts a query.
const QUERY_UNITS = 2 * 32 + 1;
function queryEnd(before: string, sign: number): string | null {
  const stop = Math.max(0, before.length - QUERY_UNITS);
  for (let at = before.length - 1; at >= stop; at--) if (before.charCodeAt(at) === sign) return at === 0 ? before : before.slice(at - 1);
  return null;
}
const AT = 64; // "@"
const COLON = 58; // ":"

// "@" and 0 to 32 name characters before the caret, after a start or whitespace.
export function mentionQuery(before: string): string | null {
  const end = queryEnd(before, AT);
  if (end === null) return null;
  const m = (end === before ? /(?:^|\s)@([\p{L}\p{N}_.-]{0,32})$/u : /^\s@([\p{L}\p{N}_.-]{0,32})$/u).exec(end);
  return m ? m[1] : null;
}

// ":" and 2 to 32 characters before the caret, after a start, whitespace or "(".
export function emojiQuery(before: string): string | null {
  const end = queryEnd(before, COLON);
  if (end === null) return null;
  const m = (end === before ? /(?:^|[\s(]):([\p{L}\p{N}_+-]{2,32})$/u : /^[\s(]:([\p{L}\p{N}_+-]{2,32})$/u).exec(end);
  return m ? m[1] : null;
}

// A completed ":name:" right before the caret: its start and the name.
export function shortcodeBefore(before: string): { start: number; name: string } | null {
  // Asked on every key: most texts do not end with the closing ":", and need no regex.
  if (before.charCodeAt(before.length - 1) !== COLON) return null;
  const m = /:([\p{L}\p{N}_+-]{2,40}):$/u.exec(before);
  return m ? { start: before.length - m[0].length, name: m[1] } : null;
}

export interface MentionTarget {
  id: string;
  username: string;
}

// "@username" words of members become id mentions; other "@" words stay.
export function convertMentions(text: string, members: MentionTarget[]): string {
  const byName = new Map(members.map((m) => [m.username.toLocaleLowerCase('tr-TR'), m.id]));
  return text.replace(/(^|\s)@([A-Za-z0-9_.-]{2,32})(?=$|[\s.,!?:;])/g, (all, pre: string, name: string) => {
    let n = name;
    let id = byName.get(n.toLocaleLowerCase('tr-TR'));
    // A name followed by a full stop at the end of a sentence.
    while (!id && /[.]$/.test(n)) {
      n = n.slice(0, -1);
      id = byName.get(n.toLocaleLowerCase('tr-TR'));
    }
    return id ? `${pre}<@${id}>${name.slice(n.length)}` : all;
  });
}

export interface SendState {
  text: string;
  uploaded: number;
  busy: number; // items still preparing or uploading
  canWrite: boolean;
  hdWaiting?: number; // items with HD on whose original is not uploaded yet
}

export function canSend(s: SendState): boolean {
  if (!s.canWrite || s.busy > 0 || (s.hdWaiting ?? 0) > 0) return false;
  if (codePoints(s.text) > MAX_LENGTH) return false;
  return s.text.trim().length > 0 || s.uploaded > 0;
}

// Replaces [start, end) of the text and gives the caret after the insertion.
export function splice(text: string, start: number, end: number, insert: string): { text: string; caret: number } {
  return { text: text.slice(0, start) + insert + text.slice(end), caret: start + insert.length };
}

export function uploadId(now = Date.now(), random = Math.random): string {
  let r = '';
  for (let i = 0; i < 6; i++) r += Math.floor(random() * 36).toString(36);
  return `up-${now.toString(36)}-${r}`;
}

// The chat preferences: the default format and whether the preview shows.
export interface ChatPrefs {
  format: 'plain' | 'markdown';
  preview: boolean;
  mdHintShown: boolean;
}

export function readChatPrefs(raw: string | null): ChatPrefs {
  const prefs: ChatPrefs = { format: 'plain', preview: false, mdHintShown: false };
  if (!raw) return prefs;
  try {
    const v = JSON.parse(raw);
    if (!v || typeof v !== 'object') return prefs;
    if (v.v === 2) {
      prefs.format = v.format === 'markdown' ? 'markdown' : 'plain';
      prefs.preview = v.preview === true;
      prefs.mdHintShown = v.mdHintShown === true;
    } else {
      prefs.format = v.format === 'markdown' && v.preview !== true ? 'markdown' : 'plain';
    }
  } catch {
    // unreadable: the defaults
  }
  return prefs;
}
