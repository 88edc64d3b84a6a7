import { createAdapter, type Adapter } from '../adapter';
import { ErrorCode } from '../errors';
import { defaultStore } from '../../storage';
import { MockRuntime } from './runtime';
import type { MockEnv } from './service';
import type { Rec } from './world';

export { MockRuntime } from './runtime';
export type { MockEnv } from './service';

export function browserMockEnv(): MockEnv {
  return {
    store: defaultStore(),
    now: () => Date.now(),
    random: () => Math.random(),
    setTimeout: (fn, ms) => globalThis.setTimeout(fn, ms),
    clearTimeout: (h) => globalThis.clearTimeout(h as ReturnType<typeof setTimeout>),
  };
}

export function createMockAdapter(env: MockEnv = browserMockEnv()): { adapter: Adapter; runtime: MockRuntime } {
  const runtime = new MockRuntime(env);
  return { adapter: createAdapter(runtime, { kind: 'mock', nativePushToTalk: false }), runtime };
}

// The debugging handle on the page's global object: stages situations that
// are hard to reach by hand.
export function mockHandle(runtime: MockRuntime) {
  const s = runtime.service;
  return {
    dropConnection: () => s.dropConnection(),
    failNextMessage: () => {
      s.flags.failNextMessage = true;
    },
    failNextReaction: () => {
      s.flags.failNextReaction = true;
    },
    incomingMessage: (text = 'Selam! 👋', channelId?: string) => {
      const w = s.world;
      if (!w) return null;
      const target = channelId ?? w.guilds[0]?.channels.find((c: Rec) => c.kind === 'text')?.id;
      const author = w.guilds[0]?.members.map((m: Rec) => m.user).find((u: Rec) => u.id !== w.me.id && !u.bot);
      return target && author ? s.postAs(author, target, text) : null;
    },
    reactToLast: (emoji = '🔥') => {
      const m = s.lastMessage();
      if (!m) return;
      s.applyReaction(m, { name: emoji }, true, false);
      runtime.bus.clientEvent('reactions', { channelId: m.channelId, messageId: m.id, reactions: m.reactions });
    },
    setTier: (tier: string) => {
      const w = s.world;
      if (!w) return;
      w.entitlements = { ...w.entitlements, tier };
      w.me.tier = tier;
      runtime.bus.clientEvent('entitlements', w.entitlements);
    },
    blockedBy: (userId: string) => s.world?.blockedBy.add(userId),
    failNextClick: (code: number = ErrorCode.INTERACTION_TIMEOUT) => {
      s.flags.failNextClick = code;
    },
    failNextVote: () => {
      s.flags.failNextVote = true;
    },
    failNextTranslation: () => {
      s.flags.failNextTranslation = true;
    },
    allowDmTranslation: (on = true) => {
      s.flags.dmTranslation = on;
    },
    gifsOff: (off = true) => {
      s.flags.gifsOff = off;
    },
    failNextGifSearch: () => {
      s.flags.failNextGifSearch = true;
    },
    failNextTranscript: () => {
      s.flags.failNextTranscript = true;
    },
    transcriptionOff: (off = true) => {
      s.flags.transcriptionOff = off;
    },
    allowHd: (on = true) => {
      const w = s.world;
      if (!w) return;
      w.entitlements = { ...w.entitlements, limits: { ...w.entitlements.limits, hd: on } };
      w.me.hdMedia = on;
      runtime.bus.clientEvent('entitlements', w.entitlements);
    },
    failNextUpload: (code: number = ErrorCode.NETWORK) => {
      s.flags.failNextUpload = code;
    },
    serverMute: (on = true) => {
      s.flags.serverMuted = on;
      const w = s.world;
      if (w && w.voice.channelId) {
        w.voice = { ...w.voice, serverMute: on };
        runtime.bus.clientEvent('voice', w.voice);
      }
    },
  };
}
