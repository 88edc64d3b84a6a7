// The session: who is signed in, the connection, the user's own status, plan
// and consents, and every way in and out (restore, sign-in, sign-up, password
// reset, sign-out, account deletion).
import { ErrorCode, type ErrorReply } from '../../adapter';
import { texts } from '../../i18n/index.svelte';
import { errorText } from '../../rules/errors';
import type { ClientEvent } from '../client-events';
import type { ClientStore } from '../client.svelte';
import type { Startup } from '../first.svelte';
import { DEFAULT_VOLUMES, FIRST_SNAPSHOT_WAIT_MS, type Phase, type Rec, type User, type Volumes, type Waiter } from './model';

export class SessionPart {
  phase = $state<Phase>('booting');
  fatal = $state<string | null>(null);
  signInNotice = $state<string | null>(null);
  // The user name of the account that was signed in last, for the sign-in form
  // after a sign-out (never the password).
  signInName = $state('');
  // The missing-keyring notice was shown in this run.
  credentialStoreWarned = false;

  me = $state<User | null>(null);
  connection = $state<{ state: string; pingMs?: number | null; region?: string | null }>({ state: 'connecting' });
  statusSetting = $state<string>('online');
  entitlements = $state<Rec | null>(null);
  consents = $state<Rec | null>(null);
  isAdmin = $state(false);

  // The restore the page asked at start-up, before this store had loaded.
  startup: Startup | null = null;
  // Settled once start-up has taken the restore's answer into the phase. What the
  // sign-in form sends waits for it: sent earlier, its outcome would be undone
  // when start-up then read "signed out".
  private restoreTakenNow: () => void = () => {};
  readonly restoreTaken = new Promise<void>((resolve) => (this.restoreTakenNow = resolve));

  private firstSnapshotWaiter: Waiter | null = null;
  private subscribed = false;
  // A relaunch that found its front tab gone before any community had arrived: the
  // repair waits for the first snapshot that brings them.
  // It holds how many tabs had been opened when it began (none when no repair waits).
  private repairOpenedAt: number | null = null;

  readonly meId = $derived(this.me?.id ?? null);

  constructor(private readonly c: ClientStore) {}

  reset(): void {
    // Whichever way the account leaves (a sign-out, its snapshot without a user, an
    // expired session), the sign-in form that follows shows its name.
    if (this.me?.username) this.signInName = this.me.username;
    this.me = null;
    this.connection = { state: 'connecting' };
    this.isAdmin = false;
    this.entitlements = null;
    this.consents = null;
    this.statusSetting = 'online';
    this.repairOpenedAt = null;
  }

  // ---- start-up ----

  async start(): Promise<void> {
    const c = this.c;
    if (!this.subscribed) {
      this.subscribed = true;
      const handler = (e: ClientEvent) => c.handle(e);
      await (this.startup ? this.startup.listen(handler) : c.adapter.onEvent(handler));
      if (c.env.readText('oru.directVoiceNotice') === '1') c.adapter.setDirectVoiceConsent?.(true)?.catch(() => {});
      // A pop-out viewer's volume slider changes the stream's volume here too.
      void c.adapter.onStreamVolume?.((e: { userId?: string; volume?: number }) => {
        if (typeof e?.userId === 'string' && typeof e.volume === 'number') c.volumes.set(e.userId, { ...c.volumeOf(e.userId), stream: e.volume });
      });
      void c.adapter.onInlineFailed?.((userId: unknown) => c.onInlineFailed(userId));
    }
    this.phase = 'booting';
    let user: User | null;
    const early = this.startup?.restored();
    try {
      if (early) user = await early;
      else {
        performance.mark('oru:restore');
        user = await c.adapter.sessionRestore();
        performance.mark('oru:restored');
      }
    } catch (e) {
      this.phase = 'signedOut';
      if ((e as ErrorReply).code === ErrorCode.NOT_IMPLEMENTED) this.fatal = texts.errors.coreMissing;
      this.restoreTakenNow();
      return;
    }
    if (!user) {
      this.phase = 'signedOut';
      this.restoreTakenNow();
      return;
    }
    this.me = user;
    // A relaunch on a kept session comes back to the tab that was in front at
    // closing: a conversation or home page tab needs the home view open, or the
    // selection repair would put a channel in front. Only here: a fresh sign-in
    // may find the tabs an earlier account left, and opens on its community.
    c.nav.followActive();
    this.restoreTakenNow();
    // The state start-up asked right after the restore, where it did.
    const asked = early ? (this.startup?.state() ?? null) : null;
    await this.loadSnapshot(asked).catch(() => {});
    // That tab may be gone meanwhile (a conversation closed, say), and with it
    // every tab: the window then opens as with no tab left, not on an empty home.
    // With no community yet (the wait ran out before the service connected), the
    // repair runs when they come.
    const nav = c.nav;
    if (this.me && nav.homeOpen && !nav.shown) {
      if (c.guilds.length) {
        nav.homeOpen = false;
        c.ensureSelection();
      } else if (this.connection.state !== 'connected') this.repairOpenedAt = nav.opened;
    }
  }

  // Called by a snapshot before its selection repair: closes the empty home view a
  // relaunch was left on, unless the user has opened something since (and closed it
  // again, maybe: the home view is theirs then). Only the first
  // connected snapshot may: a later one (a reconnect much later) leaves the home view
  // to the user, communities or not.
  repairRelaunchOnCommunities(): void {
    const c = this.c;
    const openedAt = this.repairOpenedAt;
    if (openedAt === null || this.connection.state !== 'connected') return;
    this.repairOpenedAt = null;
    if (c.guilds.length && c.nav.opened === openedAt && c.nav.homeOpen && !c.nav.shown) c.nav.homeOpen = false;
  }

  async loadSnapshot(asked: Promise<Rec> | null = null): Promise<void> {
    const c = this.c;
    const first = this.phase !== 'ready';
    if (first) this.phase = 'loading';
    let snap = await this.fetchSnapshot(asked);
    if (first && !asked) performance.mark('oru:snapshot');
    // The wait's snapshot arrives as an event and is applied there, in order with
    // the events that follow it; an answer is applied here.
    let applied = false;
    if (first && snap?.connection?.state !== 'connected') {
      if (this.connection.state === 'connected') {
        // "connected" reached the page ahead of an answer the shell had made just
        // before it: that answer is out of date, and the wait would wait for
        // something that has come already.
        snap = await this.fetchSnapshot();
      } else {
        const waited = await new Promise<Rec | null>((resolve) => {
          const timer = c.env.setTimeout(() => finish(null), FIRST_SNAPSHOT_WAIT_MS);
          const finish = (data: Rec | null) => {
            c.env.clearTimeout(timer);
            this.firstSnapshotWaiter = null;
            resolve(data);
          };
          this.firstSnapshotWaiter = finish;
        });
        if (!this.me) return;
        if (waited) applied = true;
        else if (this.connection.state === 'connected') snap = await this.fetchSnapshot();
      }
    }
    if (!applied) c.applySnapshot(snap);
    if (!this.me) return;
    this.phase = 'ready';
    if (first) {
      performance.mark('oru:ready');
      this.detectAdmin();
      this.loadConsents();
      this.loadEntitlements();
    }
    c.adapter
      .getUserVolumes()
      .then((all: Record<string, Volumes> | null) => {
        for (const [id, v] of Object.entries(all ?? {})) if (v) c.volumes.set(id, { ...DEFAULT_VOLUMES, ...v });
      })
      .catch(() => {});
  }

  private async fetchSnapshot(asked: Promise<Rec> | null = null): Promise<Rec> {
    try {
      return await (asked ?? this.c.adapter.getSnapshot());
    } catch (e) {
      this.phase = 'signedOut';
      throw e;
    }
  }

  // The first-snapshot wait takes whichever of a snapshot or "connected" comes first.
  get waitingForFirstSnapshot(): boolean {
    return this.firstSnapshotWaiter != null;
  }
  endFirstSnapshotWait(data: Rec | null): void {
    this.firstSnapshotWaiter?.(data);
  }

  // ---- sign-in and sign-out ----

  private async signedIn(user: User, clearNotice = true): Promise<void> {
    this.me = user;
    if (clearNotice) this.signInNotice = null;
    await this.loadSnapshot();
    // Tabs an earlier account left lose its places to the selection repair, and a
    // home page left in front of them opens the home view as it comes to the front:
    // a sign-in opens on its community all the same.
    const nav = this.c.nav;
    if (this.me && nav.homeOpen && this.c.guilds.length) {
      nav.homeOpen = false;
      this.c.ensureSelection();
    }
  }

  async login(serverUrl: string, username: string, password: string): Promise<void> {
    await this.signedIn(await this.c.adapter.login(serverUrl, username, password));
  }
  async restoreAccount(serverUrl: string, username: string, password: string): Promise<void> {
    await this.signedIn(await this.c.adapter.restoreAccount(serverUrl, username, password));
    this.c.toasts.show('success', texts.safety.login.restored);
  }
  async verifyEmail(code: string): Promise<void> {
    await this.signedIn(await this.c.adapter.verifyEmail(code), false);
  }
  async confirmPasswordReset(code: string, newPassword: string): Promise<void> {
    await this.signedIn(await this.c.adapter.confirmPasswordReset(code, newPassword));
    this.c.toasts.show('success', texts.auth.resetDone);
  }
  register(serverUrl: string, username: string, email: string, password: string, consents: { acceptTerms: boolean; abroadTransferConsent: boolean }): Promise<Rec> {
    return this.c.adapter.register(serverUrl, username, email, password, consents);
  }
  resendVerification(): Promise<Rec> {
    return this.c.adapter.resendVerification();
  }
  cancelVerification(): Promise<unknown> {
    return this.c.adapter.cancelVerification();
  }
  requestPasswordReset(serverUrl: string, login: string): Promise<Rec> {
    return this.c.adapter.requestPasswordReset(serverUrl, login);
  }
  resendPasswordReset(): Promise<Rec> {
    return this.c.adapter.resendPasswordReset();
  }
  cancelPasswordReset(): Promise<unknown> {
    return this.c.adapter.cancelPasswordReset();
  }

  async logout(): Promise<void> {
    try {
      await this.c.adapter.logout();
    } catch (e) {
      this.c.toasts.show('error', errorText(e as ErrorReply));
    }
    this.signOutLocally();
  }

  signOutLocally(): void {
    this.c.resetState();
    this.c.nav.resetForLogout();
    this.phase = 'signedOut';
  }

  // ---- background reads ----

  detectAdmin(): void {
    this.c.adapter
      .adminOverview()
      .then(() => (this.isAdmin = true))
      .catch(() => (this.isAdmin = false));
  }
  loadConsents(): void {
    this.c.adapter
      .getConsents()
      .then((consents: Rec) => (this.consents = consents))
      .catch(() => (this.consents = null));
  }
  loadEntitlements(): void {
    if (this.entitlements) return;
    this.c.adapter
      .getEntitlements()
      .then((e: Rec | null) => {
        if (e && !this.entitlements) this.entitlements = e;
      })
      .catch(() => {});
  }

  async setStatus(status: string): Promise<void> {
    const before = this.statusSetting;
    this.statusSetting = status;
    try {
      await this.c.adapter.setStatus(status);
    } catch (e) {
      this.statusSetting = before;
      this.c.toasts.show('error', errorText(e as ErrorReply));
    }
  }

  // ---- account ----

  async deleteAccount(password: string): Promise<void> {
    await this.c.adapter.deleteAccount(password);
    this.signOutLocally();
    this.signInNotice = texts.safety.account.signedOut;
  }
  async changeUsername(username: string, password: string): Promise<User> {
    const user: User = await this.c.adapter.changeUsername(username, password);
    if (user?.id && user.id === this.meId && this.me) this.me = { ...this.me, ...user };
    return user;
  }
  changePassword(currentPassword: string, newPassword: string): Promise<unknown> {
    return this.c.adapter.changePassword(currentPassword, newPassword);
  }
  logoutOthers(): Promise<unknown> {
    return this.c.adapter.logoutOthers();
  }
  report(target: Rec, reason: string, details: string | null): Promise<unknown> {
    return this.c.adapter.report(target, reason, details);
  }

  // ---- entitlements and consents ----

  setEntitlements(entitlements: Rec | null): void {
    this.entitlements = entitlements;
  }
  async refreshEntitlements(): Promise<boolean> {
    try {
      this.setEntitlements(await this.c.adapter.refreshEntitlements());
      return true;
    } catch {
      return false;
    }
  }
  async setEmailConsent(give: boolean): Promise<Rec> {
    const consents: Rec = await this.c.adapter.setEmailConsent(give);
    this.consents = consents;
    return consents;
  }
}

export const SESSION_SURFACE = [
  'phase', 'fatal', 'signInNotice', 'signInName', 'credentialStoreWarned', 'me', 'connection', 'statusSetting', 'entitlements', 'consents', 'isAdmin', 'meId',
  'start', 'loadSnapshot', 'waitingForFirstSnapshot', 'endFirstSnapshotWait',
  'login', 'restoreAccount', 'verifyEmail', 'confirmPasswordReset', 'register', 'resendVerification', 'cancelVerification', 'requestPasswordReset', 'resendPasswordReset', 'cancelPasswordReset',
  'logout', 'signOutLocally', 'detectAdmin', 'loadConsents', 'loadEntitlements', 'setStatus',
  'deleteAccount', 'changeUsername', 'changePassword', 'logoutOthers', 'report', 'setEntitlements', 'refreshEntitlements', 'setEmailConsent',
] as const satisfies readonly (keyof SessionPart)[];
