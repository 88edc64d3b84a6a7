// The transcript and translation stores of the main window, wired to the
// shell: transcripts arrive as events, and both forget everything when the
// user signs out.
import { adapter } from '../../adapter';
import { currentLanguage, texts } from '../../i18n/index.svelte';
import { client } from '../../state/app.svelte';
import { confirmDialog } from '../../stores/confirm.svelte';
import { replyDrafts } from '../../stores/replyDrafts.svelte';
import { TranscriptStore } from '../../stores/transcripts.svelte';
import { TranslationStore, type TranslationPlace } from '../../stores/translation.svelte';
import { toasts } from '../../stores/toasts.svelte';
import { VoicePlayback } from './voicePlayback.svelte';
import { routeAuxEvent } from './auxEvents';
import { gifAvailability } from '../pickers/gifAvailability.svelte';

/* eslint-disable @typescript-eslint/no-explicit-any */
const a = adapter as any;

export const transcripts = new TranscriptStore({
  requestTranscript: (channelId, messageId, attachmentId) => a.requestTranscript(channelId, messageId, attachmentId),
  texts: () => texts.transcript.errors,
});

export const translation = new TranslationStore({
  translationSettings: () => a.translationSettings(),
  translateMessage: (channelId, messageId, lang, attachmentId) => a.translateMessage(channelId, messageId, lang, attachmentId),
  setTranslationConsent: (given) => a.setTranslationConsent(given),
  updateTranslationSettings: (languages, auto) => a.updateTranslationSettings(languages, auto),
  interfaceLanguage: () => currentLanguage(),
  askConsent: () =>
    confirmDialog.ask({
      title: texts.translate.consent.title,
      body: texts.translate.consent.body,
      confirmLabel: texts.translate.consent.accept,
      cancelLabel: texts.translate.consent.decline,
    }),
});

// Whether this channel's messages may be translated: direct conversations by
// the user's setting, guild channels by the plan.
export function translationPlace(guildId: string | null): TranslationPlace {
  return { dm: !guildId, tierAllows: client.entitlements?.limits?.translation === true };
}

let attached = false;
export function attachAuxStores(): void {
  if (attached) return;
  attached = true;
  void translation.ensure();
  a.onEvent?.((e: { type: string; data: any }) => routeAuxEvent(e, { transcripts, translation, replyDrafts, gifs: gifAvailability }))?.catch?.(() => {});
}

export const voicePlayback = new VoicePlayback({
  fetchBytes: (url) => a.call('attachment_bytes', { url }),
  onLoadFailed: () => toasts.show('error', texts.voiceMsg.loadFailed),
});

// One observer for every row: calls a row's function once at least half of
// it has been in view.
const seenCallbacks = new WeakMap<Element, () => void>();
let seenObserver: IntersectionObserver | null = null;
export function watchSeen(node: HTMLElement, onseen: () => void): () => void {
  if (typeof IntersectionObserver === 'undefined') return () => {};
  seenObserver ??= new IntersectionObserver(
    (list) => {
      for (const e of list) if (e.intersectionRatio >= 0.5) seenCallbacks.get(e.target)?.();
    },
    { threshold: 0.5 },
  );
  seenCallbacks.set(node, onseen);
  seenObserver.observe(node);
  return () => {
    seenObserver?.unobserve(node);
    seenCallbacks.delete(node);
  };
}
