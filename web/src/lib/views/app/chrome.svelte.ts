// Window-wide behaviour of the main window: its title, the global keys, the
// away signal and the attention summary for the tray.
import { onMount } from 'svelte';
import { parseTab } from '../../rules/tabs';
import { windowTitle } from '../../rules/windowTitle';
import { adapter, audioSettings, client, keybinds, nav, notifications } from '../../state/app.svelte';
import { attentionSummary } from '../../state/notifications.svelte';
import { isOneToOne } from '../../state/client.svelte';
import { AwayVote, awayWhileWatching, type StreamVisibility } from '../../rules/away';

const TITLE_DELAY_MS = 150;
const AWAY_POLL_MS = 2000;

function currentTitle(): string {
  const tab = parseTab(nav.activeTab);
  let t: Parameters<typeof windowTitle>[0]['tab'] = null;
  if (tab?.kind === 'home') t = { home: tab.page };
  else if (tab?.kind === 'text' || tab?.kind === 'voice') {
    const c = client.channelIndex.get(tab.channelId)?.channel;
    if (c) t = { title: tab.kind === 'text' ? `#${c.name}` : c.name };
  } else if (tab?.kind === 'dm') {
    const dm = client.dms.find((d) => d.id === tab.channelId);
    if (dm) {
      const other = isOneToOne(dm) ? dm.recipients.find((u) => u.id !== client.meId) : null;
      t = other ? { title: `@${client.dmName(dm)}`, deletedDm: !!other.deleted } : { title: client.dmName(dm) };
    }
  }
  const vc = client.inVoice ? client.voiceChannel : null;
  return windowTitle({
    ready: client.phase === 'ready',
    homeOpen: nav.homeOpen,
    guildName: client.activeGuild?.guild.name ?? null,
    tab: t,
    voice: vc ? { channelName: vc.channel.name, muted: client.selfMute || client.serverMute, deafened: client.selfDeaf || client.serverDeaf } : null,
  });
}

export function useWindowTitle(): void {
  let last: string | null = null;
  let timer: ReturnType<typeof setTimeout> | null = null;
  $effect(() => {
    const title = currentTitle();
    if (timer) clearTimeout(timer);
    timer = setTimeout(() => {
      if (title === last) return;
      last = title;
      document.title = title;
      Promise.resolve()
        .then(() => adapter.setWindowTitle(title))
        .catch(() => (last = null));
    }, TITLE_DELAY_MS);
  });
}

const FIELD_TAGS = new Set(['INPUT', 'TEXTAREA', 'SELECT']);

export function useGlobalKeys(): void {
  onMount(() => {
    const onKey = (e: KeyboardEvent) => {
      if (client.phase !== 'ready') return;
      const mod = e.ctrlKey || e.metaKey;
      const inField = e.target instanceof HTMLElement && (e.target.isContentEditable || FIELD_TAGS.has(e.target.tagName));
      // the push-to-talk key and the voice keybinds come before the window's own keys
      if (!e.repeat && audioSettings.handlePttKey(e.code, true)) return;
      if (!e.repeat && keybinds.handleKey(e.code, { ctrlKey: e.ctrlKey, altKey: e.altKey, shiftKey: e.shiftKey, metaKey: e.metaKey, inTextField: inField }, true)) {
        e.preventDefault();
        return;
      }
      if (mod && e.shiftKey && !e.altKey && e.key.toLowerCase() === 'u') {
        if (!nav.homeOpen && nav.shown?.kind === 'text') {
          e.preventDefault();
          nav.toggleMemberList();
        }
      } else if (mod && e.shiftKey && !e.altKey && e.key.toLowerCase() === 'm') {
        e.preventDefault();
        void client.toggleMute();
      } else if (mod && e.shiftKey && !e.altKey && e.key.toLowerCase() === 'd') {
        e.preventDefault();
        void client.toggleDeaf();
      } else if (mod && !e.shiftKey && !e.altKey && e.key === ',') {
        e.preventDefault();
        nav.openSettings();
      } else if (mod && !e.shiftKey && e.key.toLowerCase() === 'k') {
        e.preventDefault();
        nav.closeMenus();
        nav.quickSwitcherOpen = true;
      } else if (e.key === 'Escape' && !inField) {
        nav.closeMenus();
      }
    };
    const onUp = (e: KeyboardEvent) => {
      audioSettings.handlePttKey(e.code, false);
      keybinds.handleKey(e.code, { ctrlKey: e.ctrlKey, altKey: e.altKey, shiftKey: e.shiftKey, metaKey: e.metaKey }, false);
    };
    const onMouse = (pressed: boolean) => (e: MouseEvent) => {
      if (e.button >= 3) audioSettings.handlePttKey(`Mouse${e.button + 1}`, pressed);
      keybinds.handleMouse(e, pressed);
    };
    const down = onMouse(true);
    const up = onMouse(false);
    const blur = () => {
      audioSettings.releasePtt();
      keybinds.releaseAll();
    };
    window.addEventListener('keydown', onKey);
    window.addEventListener('keyup', onUp);
    window.addEventListener('mousedown', down);
    window.addEventListener('mouseup', up);
    window.addEventListener('blur', blur);
    return () => {
      window.removeEventListener('keydown', onKey);
      window.removeEventListener('keyup', onUp);
      window.removeEventListener('mousedown', down);
      window.removeEventListener('mouseup', up);
      window.removeEventListener('blur', blur);
    };
  });

  // the away signal: without watched streams, away while the window is not
  // focused; while watching, by where the streams show (asked every 2 s)
  let lastAway: boolean | null = null;
  const sendAway = (away: boolean) => {
    lastAway = away;
    adapter.setAway(away).catch(() => {});
  };
  $effect(() => {
    if (client.phase !== 'ready') {
      lastAway = null;
      return;
    }
    if (client.watching.size > 0) return;
    const away = !nav.windowFocused;
    if (away !== lastAway) sendAway(away);
  });
  $effect(() => {
    if (client.phase !== 'ready' || client.watching.size === 0) return;
    const watched = [...client.watching];
    const inline = new Set(client.inlineStreams);
    const inMain = watched.some((id) => inline.has(id));
    const inPopout = watched.some((id) => !inline.has(id));
    const vote = new AwayVote(lastAway);
    let alive = true;
    const poll = () => {
      adapter
        .streamVisibility()
        .then(
          (v: StreamVisibility) => awayWhileWatching({ inMain, inPopout, focused: nav.windowFocused, visibility: v && typeof v === 'object' ? { main: !!v.main, popout: !!v.popout } : null }),
          () => awayWhileWatching({ inMain, inPopout, focused: nav.windowFocused, visibility: null }),
        )
        .then((away: boolean) => {
          const send = alive ? vote.push(away) : null;
          if (send !== null) sendAway(send);
        });
    };
    const timer = setInterval(poll, AWAY_POLL_MS);
    return () => {
      alive = false;
      clearInterval(timer);
    };
  });

  // the tray's attention counts
  $effect(() => {
    if (client.phase !== 'ready') return;
    const dmIds = new Set(client.dms.map((d) => d.id));
    notifications.sendAttention(
      attentionSummary(
        client.unread,
        (id) => dmIds.has(id),
        (id) => client.channelIndex.has(id),
        client.incomingRequests.length,
      ),
    );
  });
}
