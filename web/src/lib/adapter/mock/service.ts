// The sample service: the commands' answers, the service rules it emulates
// and the activity it stages.
import { ErrorCode as C } from '../errors';
import { isValidEmail, isValidUsername, USERNAME_PATTERN } from '../../rules/input';
import { makeId } from '../../rules/ids';
import { readJson, removeKey, writeJson, type KeyValueStore } from '../../storage';
import type { EventBus } from './events';
import { communityHandlers } from './community';
import { mediaHandlers } from './media';
import {
  buildWorld,
  DIRECT_ROOM_MAX,
  OPERATOR_NAME,
  RESERVED_NAMES,
  SAMPLE_CODE,
  snapshotOf,
  TAKEN_EMAIL,
  TAKEN_NAME,
  WRONG_PASSWORD,
  type Rec,
  type World,
} from './world';

export interface MockEnv {
  store: KeyValueStore | null;
  now(): number;
  random(): number;
  setTimeout(fn: () => void, ms: number): unknown;
  clearTimeout(handle: unknown): void;
}

export const STORAGE = {
  session: 'oru.mock.session',
  pendingDeletion: 'oru.mock.pendingDeletion',
  renames: 'oru.mock.renames',
  emailConsent: 'oru.mock.emailConsent',
  volumes: 'oru.mock.volumes',
  audio: 'oru.mock.audio',
  ptt: 'oru.mock.ptt',
  autostart: 'oru.mock.autostart',
  autostartHidden: 'oru.mock.autostartHidden',
  net: 'oru.mock.net',
} as const;

const MINUTE = 60_000;
const DAY = 86_400_000;
const COMMON_PASSWORDS = ['12345678', 'password', 'qwerty123'];
const QUICK_REACTIONS = ['🔥', '😂', '👍', '❤️', '🎉'];

export const DEFAULT_AUDIO = {
  inputDevice: null,
  outputDevice: null,
  echoCancellation: true,
  noiseSuppression: 'standard',
  autoGain: true,
  highPass: true,
  gate: { mode: 'auto' },
  inputGain: 1,
  outputVolume: 1,
  effectsVolume: 1,
  jitterMode: 'balanced',
};

export class Refusal {
  constructor(
    readonly code: number | string,
    readonly message: string,
    extra: Rec = {},
  ) {
    Object.assign(this, extra);
  }
}

export const refuse = (code: number | string, message: string, extra: Rec = {}) => new Refusal(code, message, extra);
export const invalid = (errors: Array<[string, string]>) =>
  refuse(C.VALIDATION, 'invalid request', { errors: errors.map(([field, message]) => ({ field, message })) });

interface Ticket {
  login: string; // user name
  email: string;
  expiresAt: number;
  attemptsLeft: number;
  sentAt: number;
}

function maskEmail(email: string): string {
  const [local, domain = ''] = email.split('@');
  const last = domain.split('.').pop() ?? '';
  return `${local.charAt(0)}***@${domain.charAt(0)}***.${last}`;
}

export function codePoints(text: string): number {
  return [...text].length;
}

export class SampleService {
  world: World | null = null;
  connection: Rec = { state: 'connecting', pingMs: null, region: null };
  private session: { username: string; serverUrl: string } | null = null;
  private timers = new Set<unknown>();
  private verification: Ticket | null = null;
  private reset: Ticket | null = null;
  private registered = new Map<string, { email: string; password: string; verified: boolean }>();
  private outbox = new Map<string, { channelId: string; draft: Rec }>();
  private failedHata = new Set<string>();
  // staged situations (the debugging handle sets them)
  flags = {
    failNextMessage: false,
    failNextReaction: false,
    failNextVote: false,
    failNextClick: null as null | number,
    failNextTranslation: false,
    failNextTranscript: false,
    failNextGifSearch: false,
    failNextUpload: null as null | number,
    gifsOff: false,
    dmTranslation: false,
    transcriptionOff: false,
    serverMuted: false,
  };

  private readonly extra: Record<string, (a: Rec) => unknown>;
  // Pictures set in the sample: image hash → a local object address, which
  // the renderer uses instead of the service's media paths.
  readonly pictures = new Map<string, string>();
  findWebhook: (id: unknown) => Rec = () => {
    throw refuse(C.NOT_FOUND, 'not found');
  };

  constructor(
    readonly env: MockEnv,
    readonly bus: EventBus,
  ) {
    this.extra = { ...communityHandlers(this), ...mediaHandlers(this) };
  }

  // Simulated answer time of a command, in milliseconds.
  delayRange(command: string): [number, number] {
    switch (command) {
      case 'session_restore': return [450, 450];
      case 'list_messages': return [120, 260];
      case 'translate_message': return [350, 900];
      case 'login':
      case 'register':
      case 'verify_email': return [300, 700];
      default: return [10, 120];
    }
  }

  // ---- dispatch -----------------------------------------------------------

  handle(command: string, args: Rec): unknown {
    const own = (this.handlers as Record<string, ((a: Rec) => unknown) | undefined>)[command];
    const h = own ? (a: Rec) => own.call(this, a) : this.extra[command];
    if (!h) throw new Error(`command ${command} not found`);
    const outward = (e: unknown) => (e instanceof Refusal ? { ...e } : e);
    try {
      const out = h(args);
      if (out instanceof Promise) {
        return out.then(
          (v) => structuredClone(v),
          (e) => {
            throw outward(e);
          },
        );
      }
      return structuredClone(out);
    } catch (e) {
      throw outward(e);
    }
  }

  handleRaw(command: string, body: Uint8Array, headers: Record<string, string>): unknown {
    return this.handle(command, { __body: body, __headers: headers });
  }

  // ---- timers ---------------------------------------------------------------

  later(ms: number, fn: () => void) {
    const handle = this.env.setTimeout(() => {
      this.timers.delete(handle);
      fn();
    }, ms);
    this.timers.add(handle);
  }

  between(lo: number, hi: number): number {
    return lo + Math.floor(this.env.random() * (hi - lo + 1));
  }

  private stopTimers() {
    for (const t of this.timers) this.env.clearTimeout(t);
    this.timers.clear();
  }

  // ---- sessions ---------------------------------------------------------------

  requireWorld(): World {
    if (!this.world) throw refuse(C.NOT_SIGNED_IN, 'not signed in');
    return this.world;
  }

  private signIn(username: string, serverUrl: string): Rec {
    this.stopTimers();
    this.world = buildWorld(username, this.env.now());
    this.session = { username, serverUrl };
    writeJson(STORAGE.session, this.session, this.env.store);
    this.setConnection({ state: 'connecting', pingMs: null, region: null });
    this.later(500, () => {
      this.connection = { state: 'connected', pingMs: 9, region: 'İstanbul' };
      this.bus.clientEvent('snapshot', snapshotOf(this.world, this.connection));
      this.bus.clientEvent('connection', this.connection);
      this.startActivity();
    });
    return this.world.me;
  }

  private signOut() {
    this.stopTimers();
    this.world = null;
    this.session = null;
    this.outbox.clear();
    removeKey(STORAGE.session, this.env.store);
    this.connection = { state: 'connecting', pingMs: null, region: null };
  }

  private setConnection(c: Rec) {
    this.connection = c;
    this.bus.clientEvent('connection', c);
  }

  private pendingDeletions(): Record<string, number> {
    const v = readJson(STORAGE.pendingDeletion, this.env.store);
    return v && typeof v === 'object' ? (v as Record<string, number>) : {};
  }

  private newTicket(login: string, email: string): Ticket {
    const now = this.env.now();
    return { login, email, expiresAt: now + 15 * MINUTE, attemptsLeft: 5, sentAt: now };
  }

  private verificationRecord(t: Ticket): Rec {
    return { ticket: `v-${t.sentAt}`, email: maskEmail(t.email), expiresAt: t.expiresAt, resendAfterMs: Math.max(0, t.sentAt + MINUTE - this.env.now()), verified: false };
  }

  private resetRecord(t: Ticket): Rec {
    return { ticket: `r-${t.sentAt}`, expiresAt: t.expiresAt, resendAfterMs: Math.max(0, t.sentAt + MINUTE - this.env.now()) };
  }

  private resend(t: Ticket | null): Ticket {
    if (!t) throw invalid([['ticket', 'expired: sign in again']]);
    const wait = t.sentAt + MINUTE - this.env.now();
    if (wait > 0) throw refuse(C.RATE_LIMITED, `rate limited, retry after ${wait} ms`, { retryAfterMs: wait });
    return this.newTicket(t.login, t.email);
  }

  // A code against a ticket: the right code passes; a wrong one uses up an
  // attempt, and the last attempt expires the ticket until a new code is sent.
  private checkCode(t: Ticket | null, code: unknown) {
    if (!t || t.expiresAt <= this.env.now()) throw invalid([['ticket', 'expired: sign in again']]);
    if (t.attemptsLeft <= 0) throw invalid([['code', 'expired: ask for a new code']]);
    if (code === SAMPLE_CODE) return;
    t.attemptsLeft -= 1;
    throw invalid([['code', t.attemptsLeft <= 0 ? 'expired: ask for a new code' : 'invalid']]);
  }

  private consents(): Rec {
    const c = (readJson(STORAGE.emailConsent, this.env.store) ?? {}) as Rec;
    return {
      emailTransfer: !!c.version && !c.withdrawnAt,
      emailTransferVersion: c.version ?? null,
      emailTransferAt: c.at ?? null,
      emailTransferWithdrawnAt: c.withdrawnAt ?? null,
      hasEmail: true,
    };
  }

  // ---- messages ---------------------------------------------------------------

  private channelExists(w: World, channelId: string): boolean {
    return w.dms.some((d) => d.id === channelId) || w.guilds.some((g) => g.channels.some((c: Rec) => c.id === channelId));
  }

  log(w: World, channelId: string): Rec[] {
    if (!this.channelExists(w, channelId)) throw refuse(C.NOT_FOUND, 'not found');
    let list = w.messages.get(channelId);
    if (!list) w.messages.set(channelId, (list = []));
    return list;
  }

  newId(): string {
    return makeId(this.env.now(), 2, this.between(0, 4095));
  }

  private deliver(channelId: string, nonce: string, draft: Rec) {
    const w = this.world;
    if (!w) return;
    const content = String(draft.content ?? '');
    const slow = content.includes('yavaş');
    this.later(slow ? 4000 : this.between(300, 800), () => {
      if (this.world !== w || !this.outbox.has(nonce)) return;
      const failOnce = content.includes('hata') && !this.failedHata.has(nonce);
      if (this.flags.failNextMessage || failOnce) {
        this.flags.failNextMessage = false;
        if (failOnce) this.failedHata.add(nonce);
        this.bus.clientEvent('messageFailed', { nonce, error: { code: C.INTERNAL, message: 'internal server error' } });
        return;
      }
      const list = w.messages.get(channelId) ?? [];
      const reply = draft.replyTo ? list.find((m) => m.id === draft.replyTo) : null;
      if (draft.replyTo && !reply) {
        this.bus.clientEvent('messageFailed', { nonce, error: { code: C.VALIDATION, message: 'invalid request', errors: [{ field: 'replyTo', message: 'unknown message' }] } });
        return;
      }
      this.outbox.delete(nonce);
      const msg = {
        id: this.newId(),
        channelId,
        authorId: w.me.id,
        author: w.me,
        content,
        nonce,
        editedAt: null,
        attachments: [],
        embeds: [],
        mentions: [],
        reactions: [],
        reply: reply
          ? { messageId: reply.id, authorId: reply.authorId, snippet: String(reply.content).slice(0, 100), attachmentCount: reply.attachments.length, deleted: false, mention: !!draft.mentionReplied, plain: true }
          : null,
        poll: null,
        components: [],
        ephemeral: false,
        plain: !!draft.plain,
      };
      list.push(msg);
      w.messages.set(channelId, list);
      this.bus.gateway('messageCreate', msg);
      this.bus.clientEvent('messageAck', { nonce, message: msg });
      this.stageResponses(channelId, msg);
    });
  }

  private stageResponses(channelId: string, msg: Rec) {
    const w = this.world!;
    const other = this.someoneIn(channelId);
    if (!other) return;
    if (this.env.random() < 0.45) {
      this.later(this.between(800, 1600), () => this.bus.gateway('typingStart', { channelId, userId: other.id }));
      this.later(this.between(2500, 4500), () => this.postAs(other, channelId, 'Katılıyorum 👍'));
    }
    if (this.env.random() < 0.5) {
      const emoji = QUICK_REACTIONS[this.between(0, QUICK_REACTIONS.length - 1)];
      this.later(this.between(600, 2000), () => {
        if (this.world !== w) return;
        this.applyReaction(msg, { name: emoji }, true, false);
        this.bus.clientEvent('reactions', { channelId, messageId: msg.id, reactions: msg.reactions });
      });
    }
  }

  private someoneIn(channelId: string): Rec | null {
    const w = this.world;
    if (!w) return null;
    const dm = w.dms.find((d) => d.id === channelId);
    const pool: Rec[] = dm
      ? dm.recipients.filter((u: Rec) => u.id !== w.me.id)
      : (w.guilds.find((g) => g.channels.some((c: Rec) => c.id === channelId))?.members ?? []).map((m: Rec) => m.user).filter((u: Rec) => u.id !== w.me.id && !u.bot);
    return pool.length ? pool[this.between(0, pool.length - 1)] : null;
  }

  postAs(author: Rec, channelId: string, content: string): Rec | null {
    const w = this.world;
    if (!w) return null;
    const msg = {
      id: this.newId(), channelId, authorId: author.id, author, content, nonce: null, editedAt: null,
      attachments: [], embeds: [], mentions: [], reactions: [], reply: null, poll: null, components: [], ephemeral: false, plain: false,
    };
    const list = w.messages.get(channelId) ?? [];
    list.push(msg);
    w.messages.set(channelId, list);
    this.bus.gateway('messageCreate', msg);
    return msg;
  }

  private startActivity() {
    const w = this.world;
    if (!w) return;
    const announcements = w.guilds[0]?.channels.find((c: Rec) => c.kind === 'announcement');
    if (announcements) {
      const author = w.guilds[0].members[1]?.user ?? w.me;
      this.later(1500, () => this.postAs(author, announcements.id, '📣 Cuma akşamı turnuva var!'));
      this.later(3500, () => this.postAs(author, announcements.id, '📣 Yeni kanal açıldı: #oyun'));
    }
    const tick = () => {
      const channels = (this.world?.guilds ?? []).flatMap((g) => g.channels.filter((c: Rec) => c.kind === 'text'));
      if (!channels.length) return;
      const c = channels[this.between(0, channels.length - 1)];
      const who = this.someoneIn(c.id);
      if (who) {
        this.bus.gateway('typingStart', { channelId: c.id, userId: who.id });
        this.later(1500, () => this.postAs(who, c.id, 'Bu akşam kim var?'));
      }
      this.later(this.between(22_000, 40_000), tick);
    };
    this.later(this.between(22_000, 40_000), tick);
  }

  // Reaction change on a message's list, as the service counts it.
  applyReaction(msg: Rec, emoji: Rec, added: boolean, mine: boolean) {
    const key = (e: Rec) => (e.id ? `c:${e.id}` : e.name);
    const list: Rec[] = msg.reactions ?? (msg.reactions = []);
    const i = list.findIndex((r) => key(r.emoji) === key(emoji));
    if (added) {
      if (i < 0) list.push({ emoji, count: 1, me: mine });
      else if (!(mine && list[i].me)) {
        list[i].count += 1;
        if (mine) list[i].me = true;
      }
    } else if (i >= 0 && !(mine && !list[i].me)) {
      list[i].count -= 1;
      if (mine) list[i].me = false;
      if (list[i].count <= 0) list.splice(i, 1);
    }
  }

  findMessage(args: Rec): Rec {
    const w = this.requireWorld();
    const m = this.log(w, String(args.channelId)).find((x) => x.id === args.messageId);
    if (!m) throw refuse(C.NOT_FOUND, 'not found');
    return m;
  }

  parseEmoji(text: unknown): Rec {
    const t = String(text ?? '');
    const m = /^([A-Za-z0-9_]{1,32}):(\d{1,20})$/.exec(t);
    return m ? { name: m[1], id: m[2] } : { name: t };
  }

  private react(args: Rec, added: boolean) {
    const msg = this.findMessage(args);
    if (this.flags.failNextReaction) {
      this.flags.failNextReaction = false;
      throw refuse(C.INTERNAL, 'internal server error');
    }
    const emoji = this.parseEmoji(args.emoji);
    if (!emoji.id && (/[\p{L}\p{N}\s]/u.test(emoji.name) || emoji.name.length === 0 || emoji.name.length > 16)) {
      throw invalid([['emoji', 'unknown emoji']]);
    }
    const exists = (msg.reactions ?? []).some((r: Rec) => (r.emoji.id ?? r.emoji.name) === (emoji.id ?? emoji.name));
    if (added && !exists && (msg.reactions ?? []).length >= 20) throw invalid([['reactions', 'too many reactions']]);
    this.applyReaction(msg, emoji, added, true);
    this.bus.clientEvent('reactions', { channelId: msg.channelId, messageId: msg.id, reactions: msg.reactions });
    return null;
  }

  // ---- the commands -------------------------------------------------------------

  private readonly handlers = {
    // session and account
    session_restore(this: SampleService) {
      const s = readJson(STORAGE.session, this.env.store) as Rec | undefined;
      if (!s || typeof s.username !== 'string' || !s.username) return null;
      return this.signIn(s.username, String(s.serverUrl ?? ''));
    },
    login(this: SampleService, a: Rec) {
      const username = String(a.username ?? '').trim();
      const password = String(a.password ?? '');
      if (!username || password.length < 8 || password === WRONG_PASSWORD) throw refuse(C.UNAUTHORIZED, 'unauthorized');
      const reg = this.registered.get(username.toLowerCase());
      if (reg && reg.password !== password) throw refuse(C.UNAUTHORIZED, 'unauthorized');
      if (reg && !reg.verified) {
        this.verification = this.newTicket(username, reg.email);
        throw refuse(C.EMAIL_NOT_VERIFIED, 'email not verified', { verification: this.verificationRecord(this.verification) });
      }
      const due = this.pendingDeletions()[username.toLowerCase()];
      if (typeof due === 'number' && due > this.env.now()) {
        throw refuse(C.ACCOUNT_PENDING_DELETION, 'the account is to be deleted', { deletionDueAt: due });
      }
      return this.signIn(username, String(a.serverUrl ?? ''));
    },
    logout(this: SampleService) {
      this.signOut();
      return null;
    },
    register(this: SampleService, a: Rec) {
      const username = String(a.username ?? '').trim();
      const email = String(a.email ?? '').trim();
      const password = String(a.password ?? '');
      const problems: Array<[string, string]> = [];
      if (!a.acceptTerms) problems.push(['termsVersion', 'required']);
      if (!a.abroadTransferConsent) problems.push(['abroadTransferConsent', 'required']);
      if (!isValidUsername(username)) problems.push(['username', 'invalid']);
      else if (username.toLowerCase() === TAKEN_NAME || this.registered.has(username.toLowerCase())) problems.push(['username', 'already taken']);
      if (!isValidEmail(email)) problems.push(['email', 'not a valid email address']);
      else if (email.toLowerCase() === TAKEN_EMAIL) problems.push(['email', 'already taken']);
      if (password.length < 8) problems.push(['password', 'too short']);
      if (problems.length) throw invalid(problems);
      this.registered.set(username.toLowerCase(), { email, password, verified: false });
      this.verification = this.newTicket(username, email);
      return this.verificationRecord(this.verification);
    },
    verify_email(this: SampleService, a: Rec) {
      this.checkCode(this.verification, a.code);
      const t = this.verification!;
      this.verification = null;
      const reg = this.registered.get(t.login.toLowerCase());
      if (reg) reg.verified = true;
      return this.signIn(t.login, this.session?.serverUrl ?? '');
    },
    resend_verification(this: SampleService) {
      this.verification = this.resend(this.verification);
      return this.verificationRecord(this.verification);
    },
    cancel_verification(this: SampleService) {
      this.verification = null;
      return null;
    },
    request_password_reset(this: SampleService, a: Rec) {
      const login = String(a.login ?? '').trim();
      if (!login) throw invalid([['login', 'required']]);
      const name = login.includes('@') ? login.split('@')[0] : login;
      this.reset = this.newTicket(name, login.includes('@') ? login : `${name}@ornek.example`);
      return this.resetRecord(this.reset);
    },
    resend_password_reset(this: SampleService) {
      this.reset = this.resend(this.reset);
      return this.resetRecord(this.reset);
    },
    confirm_password_reset(this: SampleService, a: Rec) {
      const pw = String(a.newPassword ?? '');
      const t = this.reset;
      if (t && (pw.toLowerCase() === t.login.toLowerCase() || pw.toLowerCase() === t.email.toLowerCase())) {
        throw invalid([['newPassword', 'must differ from your user name and address']]);
      }
      this.checkCode(t, a.code);
      if (pw.length < 8 || pw.length > 128) throw invalid([['newPassword', 'must be 8 to 128 characters']]);
      if (COMMON_PASSWORDS.includes(pw.toLowerCase())) throw invalid([['newPassword', 'too easy to guess, choose another']]);
      this.reset = null;
      return this.signIn(t!.login, this.session?.serverUrl ?? '');
    },
    cancel_password_reset(this: SampleService) {
      this.reset = null;
      return null;
    },
    change_password(this: SampleService, a: Rec) {
      this.requireWorld();
      if (a.currentPassword === WRONG_PASSWORD) throw invalid([['currentPassword', 'wrong password']]);
      if (String(a.newPassword ?? '').length < 8) throw invalid([['newPassword', 'too short']]);
      return 2;
    },
    logout_others(this: SampleService) {
      this.requireWorld();
      return 2;
    },
    delete_account(this: SampleService, a: Rec) {
      const w = this.requireWorld();
      if (!a.password || a.password === WRONG_PASSWORD) throw invalid([['password', 'wrong password']]);
      const owned = w.guilds.filter((g) => g.guild.ownerId === w.me.id).map((g) => g.guild.id);
      if (owned.length) throw refuse(C.OWNS_GUILDS, 'the account owns guilds', { guildIds: owned });
      const pending = this.pendingDeletions();
      pending[w.me.username.toLowerCase()] = this.env.now() + 30 * DAY;
      writeJson(STORAGE.pendingDeletion, pending, this.env.store);
      this.signOut();
      return null;
    },
    restore_account(this: SampleService, a: Rec) {
      const username = String(a.username ?? '').trim();
      if (!username || String(a.password ?? '').length < 8 || a.password === WRONG_PASSWORD) throw refuse(C.UNAUTHORIZED, 'unauthorized');
      const pending = this.pendingDeletions();
      delete pending[username.toLowerCase()];
      writeJson(STORAGE.pendingDeletion, pending, this.env.store);
      return this.signIn(username, String(a.serverUrl ?? ''));
    },
    change_username(this: SampleService, a: Rec) {
      const w = this.requireWorld();
      const name = String(a.username ?? '').trim();
      if (!USERNAME_PATTERN.test(name)) throw invalid([['username', 'invalid']]);
      if (RESERVED_NAMES.includes(name.toLowerCase()) || name.toLowerCase() === TAKEN_NAME) throw invalid([['username', 'already taken']]);
      if (name === w.me.username) throw invalid([['username', 'must differ from the current name']]);
      if (!a.password || a.password === WRONG_PASSWORD) throw invalid([['password', 'wrong password']]);
      const now = this.env.now();
      const stored = readJson(STORAGE.renames, this.env.store) as Rec | undefined;
      const recent = (Array.isArray(stored?.at) ? (stored!.at as number[]) : []).filter((t) => t > now - 30 * DAY).sort((x, y) => x - y);
      if (recent.length >= 2) {
        const wait = recent[0] + 30 * DAY - now;
        throw refuse(C.RATE_LIMITED, `rate limited, retry after ${wait} ms`, { retryAfterMs: wait });
      }
      writeJson(STORAGE.renames, { at: [...recent, now] }, this.env.store);
      w.me.username = name;
      if (this.session) {
        this.session.username = name;
        writeJson(STORAGE.session, this.session, this.env.store);
      }
      this.bus.gateway('userUpdate', w.me);
      return w.me;
    },
    get_consents(this: SampleService) {
      this.requireWorld();
      return this.consents();
    },
    set_email_consent(this: SampleService, a: Rec) {
      this.requireWorld();
      const now = this.env.now();
      writeJson(STORAGE.emailConsent, a.give ? { version: '2026-11-09', at: now } : { withdrawnAt: now }, this.env.store);
      return this.consents();
    },
    set_status(this: SampleService, a: Rec) {
      const w = this.requireWorld();
      if (!['online', 'idle', 'doNotDisturb', 'invisible'].includes(String(a.status))) throw invalid([['status', 'unknown status']]);
      w.status = String(a.status);
      this.bus.gateway('statusSettingUpdate', w.status);
      this.bus.gateway('presenceUpdate', { userId: w.me.id, status: w.status === 'invisible' ? 'offline' : w.status, version: this.env.now(), platforms: [], devices: [] });
      return null;
    },
    check_availability(this: SampleService, a: Rec) {
      const name = typeof a.username === 'string' && a.username ? a.username.trim().toLowerCase() : null;
      const email = typeof a.email === 'string' && a.email ? a.email.trim().toLowerCase() : null;
      return {
        username: name == null ? null : name !== TAKEN_NAME && !this.registered.has(name) && !RESERVED_NAMES.includes(name),
        email: email == null ? null : email !== TAKEN_EMAIL,
      };
    },
    // shell, window and desktop: fixed answers outside the shell
    set_close_to_tray: () => null,
    get_autostart(this: SampleService) {
      return readJson(STORAGE.autostart, this.env.store) ?? true;
    },
    set_autostart(this: SampleService, a: Rec) {
      writeJson(STORAGE.autostart, !!a.enabled, this.env.store);
      return null;
    },
    get_autostart_hidden(this: SampleService) {
      return readJson(STORAGE.autostartHidden, this.env.store) ?? false;
    },
    set_autostart_hidden(this: SampleService, a: Rec) {
      writeJson(STORAGE.autostartHidden, !!a.hidden, this.env.store);
      return null;
    },
    set_locale: () => null,
    set_attention: () => null,
    focus_main_window: () => null,
    request_attention: () => null,
    set_fullscreen: () => null,
    minimize_window: () => null,
    open_link: () => null,
    get_capabilities: () => ({ inlineStream: false, sharePicker: 'list', streamAudio: true, globalPushToTalk: false, selfUpdate: false, overlay: false }),
    get_permissions: () => ({ screen: true, input: true }),
    request_permission: () => true,
    set_away: () => null,
    set_keybinds: () => null,
    set_overlay: () => null,
    set_overlay_roster: () => null,
    set_overlay_placing: () => null,
    open_stream_window: () => null,
    // state and messages
    get_snapshot(this: SampleService) {
      if (!this.world) throw refuse(C.NOT_SIGNED_IN, 'not signed in');
      return snapshotOf(this.world, this.connection);
    },
    list_messages(this: SampleService, a: Rec) {
      const w = this.requireWorld();
      const list = this.log(w, String(a.channelId));
      const limit = typeof a.limit === 'number' && a.limit > 0 ? Math.min(100, a.limit) : 50;
      const end = a.before == null ? list.length : list.findIndex((m) => m.id === a.before);
      const stop = end < 0 ? 0 : end;
      return list.slice(Math.max(0, stop - limit), stop);
    },
    send_message(this: SampleService, a: Rec) {
      return this.handlers.send_draft.call(this, {
        channelId: a.channelId,
        draft: { content: a.content, attachmentIds: a.attachmentIds ?? [], replyTo: a.replyTo ?? null, mentionReplied: a.mentionReplied ?? false },
      });
    },
    send_draft(this: SampleService, a: Rec) {
      const w = this.requireWorld();
      const channelId = String(a.channelId);
      this.log(w, channelId);
      const draft = (a.draft ?? {}) as Rec;
      const content = String(draft.content ?? '');
      const files = Array.isArray(draft.attachmentIds) ? draft.attachmentIds.length : 0;
      if (!draft.poll && !draft.gif && files === 0 && (content.trim().length === 0 || codePoints(content) > 4000)) {
        throw invalid([['content', codePoints(content) > 4000 ? 'too long' : 'required']]);
      }
      const dm = w.dms.find((d) => d.id === channelId);
      if (dm && dm.recipients.length === 2 && dm.recipients.some((u: Rec) => w.blockedBy.has(u.id))) {
        throw refuse(C.FORBIDDEN, 'missing permissions');
      }
      const nonce = makeId(this.env.now(), 3, this.between(0, 4095));
      this.outbox.set(nonce, { channelId, draft });
      this.deliver(channelId, nonce, draft);
      return { nonce };
    },
    retry_message(this: SampleService, a: Rec) {
      const entry = this.outbox.get(String(a.nonce));
      if (!entry) throw refuse(C.NOT_FOUND, 'not found');
      this.deliver(entry.channelId, String(a.nonce), entry.draft);
      return null;
    },
    discard_message(this: SampleService, a: Rec) {
      this.outbox.delete(String(a.nonce));
      return null;
    },
    edit_message(this: SampleService, a: Rec) {
      const m = this.findMessage(a);
      const w = this.requireWorld();
      if (m.authorId !== w.me.id) throw refuse(C.FORBIDDEN, 'missing permissions');
      const content = String(a.content ?? '');
      if (!content.trim() || codePoints(content) > 4000) throw invalid([['content', 'invalid']]);
      m.content = content;
      m.editedAt = this.env.now();
      if (typeof a.plain === 'boolean') m.plain = a.plain;
      this.bus.gateway('messageUpdate', m);
      return null;
    },
    edit_message_with(this: SampleService, a: Rec) {
      return this.handlers.edit_message.call(this, a);
    },
    delete_message(this: SampleService, a: Rec) {
      const m = this.findMessage(a);
      const w = this.requireWorld();
      const list = w.messages.get(m.channelId)!;
      list.splice(list.indexOf(m), 1);
      this.bus.gateway('messageDelete', { channelId: m.channelId, id: m.id });
      return null;
    },
    send_typing(this: SampleService) {
      this.requireWorld();
      return null;
    },
    mark_read(this: SampleService, a: Rec) {
      const w = this.requireWorld();
      const list = this.log(w, String(a.channelId));
      const last = list.at(-1)?.id ?? null;
      this.bus.clientEvent('readState', { channelId: a.channelId, lastReadMessageId: last, lastMessageId: last, unreadCount: 0, mentionCount: 0 });
      return null;
    },
    react(this: SampleService, a: Rec) {
      return this.react(a, true);
    },
    unreact(this: SampleService, a: Rec) {
      return this.react(a, false);
    },
    // friends, blocks and direct conversations
    open_dm(this: SampleService, a: Rec) {
      const w = this.requireWorld();
      const ids: string[] = Array.isArray(a.recipientIds) ? a.recipientIds.map(String) : [];
      if (ids.some((id) => w.blockedBy.has(id))) throw refuse(C.FORBIDDEN, 'missing permissions');
      if (ids.length === 1) {
        const existing = w.dms.find((d) => !d.ownerId && d.recipients.length === 2 && d.recipients.some((u: Rec) => u.id === ids[0]));
        if (existing) return existing;
      }
      const recipients = [w.me, ...ids.map((id) => w.users.get(id)).filter((u): u is Rec => !!u)];
      if (recipients.length < 2) throw refuse(C.NOT_FOUND, 'not found');
      const dm = { id: this.newId(), name: a.name ?? null, recipients, ownerId: recipients.length > 2 ? w.me.id : null, lastMessageId: null };
      w.dms.unshift(dm);
      w.messages.set(dm.id, []);
      this.bus.gateway('dmCreate', dm);
      return dm;
    },
    add_friend(this: SampleService, a: Rec) {
      const w = this.requireWorld();
      const name = String(a.username ?? '').trim().toLowerCase();
      if (name === w.me.username.toLowerCase()) throw invalid([['username', 'cannot befriend yourself']]);
      const u = [...w.users.values()].find((x) => x.username.toLowerCase() === name && !x.deleted);
      if (!u) throw refuse(C.NOT_FOUND, 'not found');
      if (w.relationships.some((r) => r.user.id === u.id && r.kind === 'blocked') || w.blockedBy.has(u.id)) throw invalid([['username', 'blocked']]);
      const incoming = w.relationships.find((r) => r.user.id === u.id && r.kind === 'incoming');
      const rel = { kind: incoming ? 'friend' : 'outgoing', user: u, since: this.env.now(), presence: null };
      w.relationships = [...w.relationships.filter((r) => r.user.id !== u.id), rel];
      this.bus.gateway('relationshipAdd', rel);
      return rel;
    },
    accept_friend(this: SampleService, a: Rec) {
      const w = this.requireWorld();
      const r = w.relationships.find((x) => x.user.id === a.userId && x.kind === 'incoming');
      if (!r) throw refuse(C.NOT_FOUND, 'not found');
      r.kind = 'friend';
      r.since = this.env.now();
      this.bus.gateway('relationshipAdd', r);
      return r;
    },
    remove_friend(this: SampleService, a: Rec) {
      const w = this.requireWorld();
      w.relationships = w.relationships.filter((x) => !(x.user.id === a.userId && x.kind !== 'blocked'));
      this.bus.gateway('relationshipRemove', { userId: a.userId });
      return null;
    },
    block_user(this: SampleService, a: Rec) {
      const w = this.requireWorld();
      const u = w.users.get(String(a.userId));
      if (!u || u.id === w.me.id) throw refuse(C.NOT_FOUND, 'not found');
      const rel = { kind: 'blocked', user: u, since: this.env.now(), presence: null };
      w.relationships = [...w.relationships.filter((r) => r.user.id !== u.id), rel];
      this.bus.gateway('relationshipAdd', rel);
      return rel;
    },
    unblock_user(this: SampleService, a: Rec) {
      const w = this.requireWorld();
      w.relationships = w.relationships.filter((x) => !(x.user.id === a.userId && x.kind === 'blocked'));
      this.bus.gateway('relationshipRemove', { userId: a.userId });
      return null;
    },
    // administration: only the sample operator gets in
    admin_overview(this: SampleService) {
      const w = this.requireWorld();
      if (w.me.username.toLowerCase() !== OPERATOR_NAME) throw refuse(C.FORBIDDEN, 'missing permissions');
      return { users: w.users.size, guilds: w.guilds.length, online: 7, messages: 120, files: 8, databaseBytes: 4_194_304 };
    },
    // entitlements and settings
    get_entitlements(this: SampleService) {
      return this.world?.entitlements ?? null;
    },
    refresh_entitlements(this: SampleService) {
      return this.requireWorld().entitlements;
    },
    get_user_volumes(this: SampleService) {
      return readJson(STORAGE.volumes, this.env.store) ?? {};
    },
    set_user_volume(this: SampleService, a: Rec) {
      return this.setVolume(a, 'voice');
    },
    set_stream_volume(this: SampleService, a: Rec) {
      return this.setVolume(a, 'stream');
    },
    list_audio_devices: () => ({
      inputs: [
        { id: 'mic-default', name: 'Dahili mikrofon', isDefault: true },
        { id: 'mic-usb', name: 'USB mikrofon', isDefault: false },
        { id: 'mic-headset', name: 'Kulaklık mikrofonu', isDefault: false },
        { id: 'mic-gone', name: 'Bağlantısı kesik mikrofon', isDefault: false, disconnected: true },
      ],
      outputs: [
        { id: 'out-default', name: 'Hoparlör', isDefault: true },
        { id: 'out-headset', name: 'Kulaklık', isDefault: false },
        { id: 'out-hdmi', name: 'HDMI çıkışı', isDefault: false },
      ],
    }),
    get_audio_settings(this: SampleService) {
      return { ...DEFAULT_AUDIO, ...((readJson(STORAGE.audio, this.env.store) as Rec | undefined) ?? {}) };
    },
    set_audio_settings(this: SampleService, a: Rec) {
      writeJson(STORAGE.audio, a.settings ?? DEFAULT_AUDIO, this.env.store);
      return null;
    },
    get_ptt_binding(this: SampleService) {
      return readJson(STORAGE.ptt, this.env.store) ?? null;
    },
    set_ptt_binding(this: SampleService, a: Rec) {
      if (a.binding == null) removeKey(STORAGE.ptt, this.env.store);
      else writeJson(STORAGE.ptt, a.binding, this.env.store);
      return null;
    },
    set_push_to_talk: () => null,
    set_mic_test: () => null,
    subscribe_audio_levels: () => null,
    play_sound: () => null,
    preview_sound: () => null,
    get_update_status: () => ({ state: 'idle', startup: false }),
    check_for_updates(this: SampleService) {
      this.bus.emit('update://status', { state: 'upToDate', startup: false });
      return null;
    },
    install_update: () => null,
    defer_update: () => null,
    take_pending_deep_link: () => null,
    set_viewing_channel: () => null,
    test_notification: () => null,
    // voice
    join_voice(this: SampleService, a: Rec) {
      const w = this.requireWorld();
      const entry = w.guilds.find((g) => g.channels.some((c: Rec) => c.id === a.channelId));
      const ch = entry?.channels.find((c: Rec) => c.id === a.channelId);
      if (!entry || !ch || ch.kind !== 'voice') throw refuse(C.NOT_FOUND, 'not found');
      const inRoom = entry.voiceStates.filter((v: Rec) => v.channelId === ch.id && v.userId !== w.me.id).length;
      const max = ch.voice?.path === 'direct' ? DIRECT_ROOM_MAX : ch.voice?.maxUsers;
      if (max != null && inRoom >= max) throw refuse(C.FORBIDDEN, 'channel full');
      entry.voiceStates = entry.voiceStates.filter((v: Rec) => v.userId !== w.me.id);
      const state = {
        channelId: ch.id, guildId: entry.guild.id, userId: w.me.id, device: 'desktop', connectionId: 'self',
        selfMute: w.voice.selfMute, selfDeaf: w.voice.selfDeaf, serverMute: this.flags.serverMuted, serverDeaf: false,
        streaming: false, camera: null, suppress: false, joinedAt: this.env.now(),
      };
      entry.voiceStates.push(state);
      w.voice = { ...w.voice, state: 'connecting', channelId: ch.id, serverMute: this.flags.serverMuted };
      this.bus.clientEvent('voice', w.voice);
      this.bus.gateway('voiceStateUpdate', state);
      this.later(300, () => {
        if (this.world !== w || w.voice.channelId !== ch.id) return;
        w.voice = { ...w.voice, state: 'connected' };
        this.bus.clientEvent('voice', w.voice);
      });
      return { kind: 'joined' };
    },
    leave_voice(this: SampleService) {
      const w = this.requireWorld();
      for (const g of w.guilds) {
        const mine = g.voiceStates.find((v: Rec) => v.userId === w.me.id);
        if (mine) {
          g.voiceStates = g.voiceStates.filter((v: Rec) => v !== mine);
          this.bus.gateway('voiceStateUpdate', { ...mine, channelId: null });
        }
      }
      w.voice = { ...w.voice, state: 'idle', channelId: null };
      this.bus.clientEvent('voice', w.voice);
      return null;
    },
    set_self_mute(this: SampleService, a: Rec) {
      const w = this.requireWorld();
      w.voice = { ...w.voice, selfMute: !!a.muted };
      this.bus.clientEvent('voice', w.voice);
      return null;
    },
    set_self_deaf(this: SampleService, a: Rec) {
      const w = this.requireWorld();
      w.voice = { ...w.voice, selfDeaf: !!a.deafened, selfMute: a.deafened ? true : w.voice.selfMute };
      this.bus.clientEvent('voice', w.voice);
      return null;
    },
  };

  private setVolume(a: Rec, kind: 'voice' | 'stream') {
    const v = Number(a.volume);
    if (!Number.isFinite(v) || v < 0 || v > 2) throw invalid([['volume', 'out of range']]);
    const all = ((readJson(STORAGE.volumes, this.env.store) as Rec | undefined) ?? {}) as Record<string, Rec>;
    const id = String(a.userId);
    all[id] = { voice: 1, stream: 1, ...(all[id] ?? {}), [kind]: v };
    writeJson(STORAGE.volumes, all, this.env.store);
    return null;
  }

  // ---- staged situations ---------------------------------------------------------

  dropConnection() {
    if (!this.world) return;
    const w = this.world;
    const voice = w.voice;
    this.setConnection({ state: 'reconnecting', pingMs: null, region: null });
    if (voice.channelId) {
      w.voice = { ...voice, state: 'reconnecting' };
      this.bus.clientEvent('voice', w.voice);
    }
    this.later(3000, () => {
      if (this.world !== w) return;
      this.setConnection({ state: 'connected', pingMs: 9, region: 'İstanbul' });
      if (w.voice.channelId) {
        w.voice = { ...w.voice, state: 'connected' };
        this.bus.clientEvent('voice', w.voice);
      }
    });
  }

  lastMessage(): Rec | null {
    const w = this.world;
    if (!w) return null;
    let last: Rec | null = null;
    for (const list of w.messages.values()) {
      const m = list.at(-1);
      if (m && (!last || m.id > last.id)) last = m;
    }
    return last;
  }

  isKnownCommand(name: string): boolean {
    return name in this.handlers || name in this.extra;
  }
}
