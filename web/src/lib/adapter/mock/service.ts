// The sample service: the commands' answers, the service rules it emulates
// and the activity it stages.
import { ErrorCode as C } from '../errors';
import { isValidEmail, isValidUsername, USERNAME_PATTERN } from '../../rules/input';
import { makeId } from '../../rules/ids';
import { readJson, removeKey, writeJson, type KeyValueStore } from '../../storage';
import { auditEntry } from './audit';
import { communityHandlers } from './community';
import { message, pollResults } from './content';
import type { EventBus } from './events';
import { extrasHandlers } from './extras';
import { has } from './guilds';
import { interactionHandlers } from './interactions';
import { mediaHandlers } from './media';
import { messageHandlers } from './messages';
import { mediaRegistry } from './pictures';
import { invalid, rateLimited, Refusal, refuse } from './refusals';
import { DirectPairs } from './directPairs';
import { VoiceActivity } from './voice';
import {
  buildWorld,
  DIRECT_ROOM_MAX,
  OPERATOR_NAME,
  PERM,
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

export { Refusal, refuse, invalid, codePoints } from './refusals';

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

export interface PendingUpload {
  channelId: string;
  attachment: Rec;
}

export class SampleService {
  world: World | null = null;
  connection: Rec = { state: 'connecting', pingMs: null, region: null };
  session: { username: string; serverUrl: string } | null = null;
  // the channel the front end says is in view: new messages there are read at once
  viewing: string | null = null;
  // the video holes the page last told the shell of
  inlineViewports: Rec[] = [];
  private timers = new Set<unknown>();
  private verification: Ticket | null = null;
  private reset: Ticket | null = null;
  private registered = new Map<string, { email: string; password: string; verified: boolean }>();
  readonly outbox = new Map<string, { channelId: string; draft: Rec; poll: Rec | null }>();
  readonly failedOnce = new Set<string>();
  // Finished uploads not yet sent in a message: attachment id → upload.
  readonly uploads = new Map<string, PendingUpload>();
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
    failNextFriendRequest: null as null | number,
    failNextDirectory: null as null | number,
    directoryPassesFirst: 0,
    emptyDirectoryPages: 0,
    directoryAsked: 0,
    invitesListed: 0,
    gifsOff: false,
    dmTranslation: false,
    transcriptionOff: false,
    serverMuted: false,
    inputDenied: false,
    noSoundServer: false,
    // the name the sound server gives its default microphone
    defaultInputName: 'Dahili mikrofon',
    // nobody answers, reacts or sends a GIF back by chance to what the user sends
    noAnswers: false,
  };

  private readonly extra: Record<string, (a: Rec) => unknown>;
  // Pictures set in the sample: image hash → a local object address, which
  // the renderer uses instead of the service's media paths.
  readonly pictures = mediaRegistry;
  readonly voiceActivity: VoiceActivity;
  readonly directPairs: DirectPairs;
  private audio: Rec | null = null;
  findWebhook: (id: unknown) => Rec = () => {
    throw refuse(C.NOT_FOUND, 'not found');
  };
  startChatter: () => void = () => {};

  constructor(
    readonly env: MockEnv,
    readonly bus: EventBus,
  ) {
    this.voiceActivity = new VoiceActivity(this);
    this.directPairs = new DirectPairs(this);
    this.extra = {
      ...messageHandlers(this),
      ...communityHandlers(this),
      ...extrasHandlers(this),
      ...interactionHandlers(this),
      ...mediaHandlers(this),
    };
  }

  // Simulated answer time of a command, in milliseconds.
  delayRange(command: string, args: Rec = {}): [number, number] {
    switch (command) {
      // Without a stored session there is nothing to ask the service, and the
      // shell answers at once: the sample does too.
      case 'session_restore': return readJson(STORAGE.session, this.env.store) ? [450, 450] : [0, 0];
      case 'list_messages': return args.before == null ? [120, 260] : [350, 650];
      case 'translate_message': return [350, 900];
      case 'login':
      case 'register':
      case 'verify_email':
      case 'restore_account':
      case 'confirm_password_reset': return [300, 700];
      // taken at once, as the shell does, so a join sent right after finds it
      case 'set_direct_voice_consent': return [0, 0];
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

  isKnownCommand(name: string): boolean {
    return name in this.handlers || name in this.extra;
  }

  // ---- timers ---------------------------------------------------------------

  later(ms: number, fn: () => void): unknown {
    const handle = this.env.setTimeout(() => {
      this.timers.delete(handle);
      fn();
    }, ms);
    this.timers.add(handle);
    return handle;
  }

  cancel(handle: unknown) {
    if (this.timers.delete(handle)) this.env.clearTimeout(handle);
  }

  // Runs fn every ms until the returned function is called (or sign-out).
  every(ms: number, fn: () => void): () => void {
    let handle: unknown = null;
    let stopped = false;
    const step = () => {
      handle = this.later(ms, () => {
        if (stopped) return;
        step();
        fn();
      });
    };
    step();
    return () => {
      stopped = true;
      this.cancel(handle);
    };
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
    this.voiceActivity.reset();
    this.directPairs.reset();
    this.outbox.clear();
    this.uploads.clear();
    this.world = buildWorld(username, this.env.now());
    this.session = { username, serverUrl };
    writeJson(STORAGE.session, this.session, this.env.store);
    this.setConnection({ state: 'connecting', pingMs: null, region: null });
    const w = this.world;
    this.later(500, () => {
      this.connection = { state: 'connected', pingMs: 9, region: 'İstanbul' };
      this.bus.clientEvent('snapshot', snapshotOf(w, this.connection));
      this.bus.clientEvent('connection', this.connection);
      this.startChatter();
      this.voiceActivity.start();
    });
    return this.world.me;
  }

  private signOut() {
    this.stopTimers();
    this.voiceActivity.reset();
    this.directPairs.reset();
    this.world = null;
    this.session = null;
    this.outbox.clear();
    this.uploads.clear();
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
    if (wait > 0) throw rateLimited(wait);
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

  // ---- shared helpers of the handlers ---------------------------------------------

  private channelExists(w: World, channelId: string): boolean {
    return w.dms.some((d) => d.id === channelId) || w.guilds.some((g) => g.channels.some((c: Rec) => c.id === channelId));
  }

  log(w: World, channelId: string): Rec[] {
    if (!this.channelExists(w, channelId)) throw refuse(C.NOT_FOUND, 'not found');
    let list = w.messages.get(channelId);
    if (!list) w.messages.set(channelId, (list = []));
    return list;
  }

  // Identifiers rise in the order things are made, as the service's do, even when
  // many are made within one millisecond.
  private lastId = 0n;
  newId(): string {
    let id = BigInt(makeId(this.env.now(), 2, this.between(0, 4095)));
    if (id <= this.lastId) id = this.lastId + 1n;
    this.lastId = id;
    return id.toString();
  }

  // The people (not the user, not bots) who can talk in a channel.
  peopleIn(channelId: string): Rec[] {
    const w = this.world;
    if (!w) return [];
    const dm = w.dms.find((d) => d.id === channelId);
    return dm
      ? dm.recipients.filter((u: Rec) => u.id !== w.me.id)
      : (w.guilds.find((g) => g.channels.some((c: Rec) => c.id === channelId))?.members ?? []).map((m: Rec) => m.user).filter((u: Rec) => u.id !== w.me.id && !u.bot);
  }

  someoneIn(channelId: string): Rec | null {
    const pool = this.peopleIn(channelId);
    return pool.length ? pool[this.between(0, pool.length - 1)] : null;
  }

  postAs(author: Rec, channelId: string, content: string, extra: Rec = {}): Rec | null {
    const w = this.world;
    if (!w) return null;
    const msg = message(this.newId(), channelId, author, content, extra);
    const list = w.messages.get(channelId) ?? [];
    list.push(msg);
    w.messages.set(channelId, list);
    const dm = w.dms.find((d) => d.id === channelId);
    if (dm) dm.lastMessageId = msg.id;
    this.bus.gateway('messageCreate', msg);
    if (author.id !== w.me.id && channelId !== this.viewing) this.countUnread(w, channelId, msg);
    return msg;
  }

  // The read state of a channel after a message the user has not seen.
  countUnread(w: World, channelId: string, msg: Rec) {
    let rs = w.readStates.find((r) => r.channelId === channelId);
    if (!rs) w.readStates.push((rs = { channelId, lastReadMessageId: null, lastMessageId: null, unreadCount: 0, mentionCount: 0 }));
    rs.lastMessageId = msg.id;
    rs.unreadCount += 1;
    if ((msg.mentions ?? []).includes(w.me.id)) rs.mentionCount += 1;
    this.bus.clientEvent('readState', { ...rs });
  }

  // Reaction change on a message's list, as the service counts it.
  applyReaction(msg: Rec, emoji: Rec, added: boolean, mine: boolean) {
    const key = (e: Rec) => (e.id ? `c:${e.id}` : e.name);
    const list: Rec[] = msg.reactions ?? (msg.reactions = []);
    const i = list.findIndex((r) => key(r.emoji) === key(emoji));
    const ref = emoji.id ? { id: emoji.id, name: emoji.name } : { id: null, name: emoji.name };
    if (added) {
      if (i < 0) list.push({ emoji: ref, count: 1, me: mine });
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
    const m = /^<?a?:?([A-Za-z0-9_]{1,32}):(\d{1,20})>?$/.exec(t);
    return m ? { name: m[1], id: m[2].replace(/^0+(?=\d)/, '') } : { id: null, name: t };
  }

  // A vote on a poll (the user's or staged); the poll event carries the marks.
  castVote(msg: Rec, userId: string, ids: number[]) {
    const w = this.requireWorld();
    const poll = msg.poll;
    if (poll.closed || (poll.expiresAt && poll.expiresAt <= this.env.now())) throw invalid([['poll', 'the poll has ended']]);
    if (new Set(ids).size !== ids.length) throw invalid([['answerIds', 'duplicate answer']]);
    if (ids.length > 1 && !poll.allowMultiselect) throw invalid([['answerIds', 'one answer only']]);
    if (ids.some((id) => !poll.answers.some((x: Rec) => x.id === id))) throw invalid([['answerIds', 'unknown answer']]);
    const votes = w.pollVotes.get(msg.id) ?? new Map<string, number[]>();
    if (ids.length) votes.set(userId, ids);
    else votes.delete(userId);
    w.pollVotes.set(msg.id, votes);
    pollResults(poll, votes, w.me.id);
    this.bus.clientEvent('poll', { channelId: msg.channelId, messageId: msg.id, poll });
  }

  audit(entry: Rec, action: string, fields: Partial<Rec> = {}) {
    const w = this.requireWorld();
    w.audit.unshift({ guildId: entry.guild.id, entry: auditEntry(this.env.now(), this.between(0, 4095), action, w.me.id, fields) });
  }

  audioSettings(): Rec {
    if (!this.audio) this.audio = { ...DEFAULT_AUDIO, ...((readJson(STORAGE.audio, this.env.store) as Rec | undefined) ?? {}) };
    return this.audio;
  }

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

  // The connection drops and comes back after `reconnectAfterMs`; with null it stays
  // down until `reconnect` (a test that looks at the reconnecting state at its own pace).
  dropConnection(reconnectAfterMs: number | null = 3000) {
    if (!this.world) return;
    const w = this.world;
    this.setConnection({ state: 'reconnecting', pingMs: null, region: null });
    if (w.voice.channelId) {
      w.voice = { ...w.voice, state: 'reconnecting' };
      this.bus.clientEvent('voice', w.voice);
    }
    if (reconnectAfterMs !== null) this.later(reconnectAfterMs, () => this.reconnect(w));
  }

  reconnect(w = this.world) {
    if (!w || this.world !== w) return;
    this.setConnection({ state: 'connected', pingMs: 9, region: 'İstanbul' });
    if (w.voice.channelId) {
      w.voice = { ...w.voice, state: 'connected' };
      this.bus.clientEvent('voice', w.voice);
    }
  }

  lastMessage(filter: (m: Rec) => boolean = () => true): Rec | null {
    const w = this.world;
    if (!w) return null;
    let last: Rec | null = null;
    for (const list of w.messages.values()) {
      for (let i = list.length - 1; i >= 0; i--) {
        if (!filter(list[i])) continue;
        if (!last || list[i].id.length > last.id.length || (list[i].id.length === last.id.length && list[i].id > last.id)) last = list[i];
        break;
      }
    }
    return last;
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
      if (recent.length >= 2) throw rateLimited(recent[0] + 30 * DAY - now);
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
    get_capabilities: () => ({ inlineStream: true, sharePicker: 'list', streamAudio: true, globalPushToTalk: false, selfUpdate: false, overlay: false }),
    get_permissions: () => ({ screen: true, input: !this.flags.inputDenied }),
    // asking for the input permission grants it
    request_permission: (a: Rec) => {
      if (a.kind === 'input') this.flags.inputDenied = false;
      return true;
    },
    set_away: () => null,
    set_keybinds: () => null,
    set_overlay: () => null,
    set_overlay_roster: () => null,
    set_overlay_placing: () => null,
    open_stream_window: () => null,
    // state
    get_snapshot(this: SampleService) {
      if (!this.world) throw refuse(C.NOT_SIGNED_IN, 'not signed in');
      return snapshotOf(this.world, this.connection);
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
      const recipients = [w.me, ...ids.map((id) => w.users.get(id)).filter((u): u is Rec => !!u && !u.deleted)];
      if (recipients.length < 2 || recipients.length !== ids.length + 1) throw refuse(C.NOT_FOUND, 'not found');
      const dm = { id: this.newId(), name: a.name ?? null, recipients, ownerId: recipients.length > 2 ? w.me.id : null, lastMessageId: null };
      w.dms.unshift(dm);
      w.messages.set(dm.id, []);
      this.bus.gateway('dmCreate', dm);
      return dm;
    },
    add_friend(this: SampleService, a: Rec) {
      const w = this.requireWorld();
      if (this.flags.failNextFriendRequest != null) {
        const code = this.flags.failNextFriendRequest;
        this.flags.failNextFriendRequest = null;
        throw refuse(code, 'request failed');
      }
      const name = String(a.username ?? '').trim().toLowerCase();
      if (name === w.me.username.toLowerCase()) throw invalid([['username', 'cannot befriend yourself']]);
      const u = [...w.users.values()].find((x) => x.username.toLowerCase() === name && !x.deleted && !x.bot);
      if (!u) throw refuse(C.NOT_FOUND, 'not found');
      if (w.relationships.some((r) => r.user.id === u.id && r.kind === 'blocked') || w.blockedBy.has(u.id)) throw invalid([['username', 'blocked']]);
      const current = w.relationships.find((r) => r.user.id === u.id);
      if (current && (current.kind === 'friend' || current.kind === 'outgoing')) return current;
      const rel = { kind: current?.kind === 'incoming' ? 'friend' : 'outgoing', user: u, since: this.env.now(), presence: null };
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
      const people = [...w.users.values()].filter((u) => !u.deleted);
      const online = new Set(w.guilds.flatMap((g) => g.presences).filter((p: Rec) => p && p.status !== 'offline').map((p: Rec) => p.userId));
      const files = [...w.messages.values()].flat().flatMap((m) => m.attachments);
      return {
        users: people.length,
        onlineUsers: online.size,
        guilds: w.guilds.length,
        reviewGuilds: 0,
        messages: [...w.messages.values()].reduce((n, l) => n + l.length, 0),
        files: files.length,
        fileBytes: files.reduce((n, f) => n + (f.sizeBytes ?? 0), 0),
        databaseBytes: 4_194_304,
      };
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
    list_audio_devices(this: SampleService) {
      if (this.flags.noSoundServer) throw refuse(C.AUDIO, 'no sound server');
      return {
        inputs: [
          { id: 'mic-default', name: this.flags.defaultInputName, isDefault: true },
          { id: 'mic-usb', name: 'USB mikrofon', isDefault: false },
          { id: 'mic-headset', name: 'Kulaklık mikrofonu', isDefault: false },
          { id: 'mic-gone', name: 'Bağlantısı kesik mikrofon', isDefault: false, disconnected: true },
        ],
        outputs: [
          { id: 'out-default', name: 'Hoparlör', isDefault: true },
          { id: 'out-headset', name: 'Kulaklık', isDefault: false },
          { id: 'out-hdmi', name: 'HDMI çıkışı', isDefault: false },
        ],
      };
    },
    get_audio_settings(this: SampleService) {
      return this.audioSettings();
    },
    set_audio_settings(this: SampleService, a: Rec) {
      const settings = { ...DEFAULT_AUDIO, ...((a.settings ?? {}) as Rec) };
      writeJson(STORAGE.audio, settings, this.env.store);
      this.audio = settings;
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
    set_push_to_talk(this: SampleService, a: Rec) {
      this.voiceActivity.setPushToTalk(!!a.pressed);
      return null;
    },
    set_mic_test(this: SampleService, a: Rec) {
      this.voiceActivity.setMicTest(!!a.enabled);
      return null;
    },
    subscribe_audio_levels(this: SampleService, a: Rec) {
      this.voiceActivity.setSubscribed(!!a.enabled);
      return null;
    },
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
    set_viewing_channel(this: SampleService, a: Rec) {
      this.viewing = typeof a.channelId === 'string' ? a.channelId : null;
      return null;
    },
    test_notification: () => null,
    // voice
    join_voice(this: SampleService, a: Rec) {
      const w = this.requireWorld();
      const entry = w.guilds.find((g) => g.channels.some((c: Rec) => c.id === a.channelId));
      const ch = entry?.channels.find((c: Rec) => c.id === a.channelId);
      if (!entry || !ch || ch.kind !== 'voice') throw refuse(C.NOT_FOUND, 'not found');
      if (!has(w, entry, PERM.CONNECT)) throw refuse(C.FORBIDDEN, 'missing permissions');
      const inRoom = entry.voiceStates.filter((v: Rec) => v.channelId === ch.id && v.userId !== w.me.id).length;
      const direct = ch.voice?.path === 'direct';
      if (direct && !w.directConsent) {
        this.bus.clientEvent('voiceNotice', { kind: 'directConsentNeeded', guildId: entry.guild.id, channelId: ch.id, by: null });
        throw refuse(C.FORBIDDEN, 'the direct-voice notice must be accepted first');
      }
      const max = direct ? Math.min(DIRECT_ROOM_MAX, ch.voice?.maxUsers ?? DIRECT_ROOM_MAX) : ch.voice?.maxUsers;
      if (max != null && inRoom >= max) throw refuse(C.FORBIDDEN, 'channel full');
      if (w.voice.channelId && w.voice.channelId !== ch.id) this.handlers.leave_voice.call(this);
      entry.voiceStates = entry.voiceStates.filter((v: Rec) => v.userId !== w.me.id);
      const state = {
        guildId: entry.guild.id, userId: w.me.id, channelId: ch.id,
        selfMute: w.voice.selfMute, selfDeaf: w.voice.selfDeaf, serverMute: this.flags.serverMuted, serverDeaf: false,
        streaming: false, streamingSince: null, watching: [], away: false, movedBy: null, connectionId: this.newId(),
        device: 'desktop', camera: false, cameraSource: null, stream: null,
      };
      entry.voiceStates.push(state);
      w.voice = { ...w.voice, state: 'connecting', channelId: ch.id, serverMute: this.flags.serverMuted };
      this.bus.clientEvent('voice', w.voice);
      this.bus.gateway('voiceStateUpdate', state);
      this.voiceActivity.joined();
      this.later(300, () => {
        if (this.world !== w || w.voice.channelId !== ch.id) return;
        w.voice = { ...w.voice, state: 'connected' };
        this.bus.clientEvent('voice', w.voice);
        this.voiceActivity.roomConnected();
        this.directPairs.connected();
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
      this.directPairs.left();
      w.voice = { ...w.voice, state: 'idle', channelId: null };
      this.bus.clientEvent('voice', w.voice);
      this.voiceActivity.left();
      return null;
    },
    set_self_mute(this: SampleService, a: Rec) {
      const w = this.requireWorld();
      w.voice = { ...w.voice, selfMute: !!a.muted };
      this.syncOwnVoiceState();
      this.bus.clientEvent('voice', w.voice);
      return null;
    },
    set_self_deaf(this: SampleService, a: Rec) {
      const w = this.requireWorld();
      w.voice = { ...w.voice, selfDeaf: !!a.deafened, selfMute: a.deafened ? true : w.voice.selfMute };
      this.syncOwnVoiceState();
      this.bus.clientEvent('voice', w.voice);
      return null;
    },
    set_direct_voice_consent(this: SampleService, a: Rec) {
      this.requireWorld().directConsent = !!a.accepted;
      return null;
    },
  };

  // The user's voice state in the room follows the mute and deafen switches.
  private syncOwnVoiceState() {
    const w = this.world;
    if (!w || !w.voice.channelId) return;
    for (const g of w.guilds) {
      const mine = g.voiceStates.find((v: Rec) => v.userId === w.me.id);
      if (mine) {
        Object.assign(mine, { selfMute: w.voice.selfMute, selfDeaf: w.voice.selfDeaf });
        this.bus.gateway('voiceStateUpdate', mine);
      }
    }
  }
}
