// Joining a guild from its directory card: join at once, ask to join, or take
// the request back. One controller for every card of the front end; a guild
// being worked on ignores a second press.
import { createSubscriber, SvelteSet } from 'svelte/reactivity';
import type { ErrorReply } from '../adapter/errors';
import { formatter, texts } from '../i18n/index.svelte';
import { errorText } from '../rules/errors';
import { joinFailure, joinState, withJoinKnowledge, type JoinCard, type JoinState } from '../rules/guildAccess';
import type { ToastStore } from '../stores/toasts.svelte';
import type { GuildEntry, JoinRequestState } from './client.svelte';

export type DirectoryCard = JoinCard & { id: string; name: string };

interface JoinAdapter {
  joinGuild(guildId: string): Promise<unknown>;
  requestJoin(guildId: string, message: string | null): Promise<unknown>;
  withdrawJoinRequest(guildId: string): Promise<unknown>;
  guildPreview(guildId: string): Promise<unknown>;
}
interface JoinClient {
  isMemberOf(guildId: string): boolean;
  joinRequests: Map<string, JoinRequestState>;
  joinedGuild(entry: GuildEntry): void;
  noteJoinRequest(guildId: string, patch: JoinRequestState): void;
}
interface JoinNav {
  guildPreview: Record<string, unknown> | null;
  selectGuild(guildId: string): void;
}

export const cooldownText = (until: number) =>
  texts.discover.cooldown(formatter().date(until, { day: 'numeric', month: 'long', hour: '2-digit', minute: '2-digit' }));

// The longest wait a timer takes as asked; a longer one would run at once.
const LONGEST_WAIT = 2_147_483_647;

export class JoinController {
  readonly busy = new SvelteSet<string>();
  // the last card that came back fresh from the service, for lists to replace in place
  changed = $state.raw<DirectoryCard | null>(null);
  // one timer for each cooldown end some view shows, while it shows it
  private readonly ends = new Map<number, () => void>();

  constructor(
    private readonly adapter: JoinAdapter,
    private readonly client: JoinClient,
    private readonly nav: JoinNav,
    private readonly toasts: Pick<ToastStore, 'show'>,
    private readonly now: () => number = () => Date.now(),
  ) {}

  // The card with what the store knows of the user's standing.
  view<T extends DirectoryCard>(card: T): T {
    return withJoinKnowledge(card, this.client.isMemberOf(card.id), this.client.joinRequests.get(card.id));
  }

  // Read in a view, a cooldown ends by itself: the view is drawn again at its end.
  stateOf(card: DirectoryCard): JoinState {
    const state = joinState(this.view(card), this.now());
    if (state.kind === 'cooldown') this.endOf(state.until)();
    return state;
  }

  open(card: DirectoryCard): void {
    this.nav.guildPreview = null;
    this.nav.selectGuild(card.id);
  }

  async join(card: DirectoryCard): Promise<void> {
    await this.work(card, async () => {
      const entry = (await this.adapter.joinGuild(card.id)) as GuildEntry;
      this.closePreviewOf(card.id);
      this.client.joinedGuild(entry);
      this.toasts.show('success', texts.discover.joined(card.name));
    });
  }

  async request(card: DirectoryCard, message: string | null): Promise<void> {
    await this.work(card, async () => {
      await this.adapter.requestJoin(card.id, message?.trim() || null);
      this.client.noteJoinRequest(card.id, { requested: true, rejectedUntil: null });
      this.toasts.show('success', texts.discover.requestSent, texts.discover.requestSentDetail);
    });
  }

  async withdraw(card: DirectoryCard): Promise<void> {
    if (this.busy.has(card.id)) return;
    this.busy.add(card.id);
    try {
      await this.adapter.withdrawJoinRequest(card.id);
      this.client.noteJoinRequest(card.id, { requested: false });
      this.toasts.show('info', texts.discover.withdrawn);
    } catch (e) {
      if (joinFailure(e as ErrorReply, this.now()).kind === 'gone') this.client.noteJoinRequest(card.id, { requested: false });
      else this.toasts.show('error', errorText(e as never));
    } finally {
      this.busy.delete(card.id);
    }
  }

  // Fresh data for a card whose standing changed under the user.
  async reload(guildId: string): Promise<void> {
    try {
      const fresh = (await this.adapter.guildPreview(guildId)) as DirectoryCard;
      if (this.previewShows(guildId)) this.nav.guildPreview = fresh;
      this.changed = fresh;
    } catch {
      this.closePreviewOf(guildId);
    }
  }

  private async work(card: DirectoryCard, run: () => Promise<void>): Promise<void> {
    if (this.busy.has(card.id)) return;
    this.busy.add(card.id);
    try {
      await run();
    } catch (e) {
      await this.failed(card, e as ErrorReply);
    } finally {
      this.busy.delete(card.id);
    }
  }

  private async failed(card: DirectoryCard, e: ErrorReply): Promise<void> {
    const d = texts.discover;
    const f = joinFailure(e, this.now());
    switch (f.kind) {
      case 'closed':
        this.toasts.show('info', d.closed);
        await this.reload(card.id);
        return;
      case 'requestRequired':
        this.toasts.show('info', d.requestRequired);
        await this.reload(card.id);
        return;
      case 'cooldown':
        this.client.noteJoinRequest(card.id, { requested: false, rejectedUntil: f.until });
        this.toasts.show('info', cooldownText(f.until));
        return;
      case 'full':
        this.toasts.show('error', d.full);
        return;
      case 'refused':
        this.toasts.show('error', d.refused);
        return;
      case 'gone':
        this.toasts.show('info', d.gone);
        this.closePreviewOf(card.id);
        return;
      default:
        this.toasts.show('error', errorText(e as never));
    }
  }

  // Tells the views that read a cooldown ending at `until` once it has ended; the
  // timer lives as long as one of them shows it.
  private endOf(until: number): () => void {
    let watch = this.ends.get(until);
    if (watch) return watch;
    watch = createSubscriber((ended) => {
      let timer: ReturnType<typeof setTimeout> | undefined;
      const wait = () => {
        const left = until - this.now();
        timer = setTimeout(() => (until <= this.now() ? ended() : wait()), Math.min(Math.max(0, left), LONGEST_WAIT));
      };
      wait();
      return () => {
        clearTimeout(timer);
        if (this.ends.get(until) === watch) this.ends.delete(until);
      };
    });
    this.ends.set(until, watch);
    return watch;
  }

  private previewShows(guildId: string): boolean {
    return (this.nav.guildPreview as { id?: unknown } | null)?.id === guildId;
  }

  private closePreviewOf(guildId: string): void {
    if (this.previewShows(guildId)) this.nav.guildPreview = null;
  }
}
