// Which text an error shows. The service's own message text is never shown by
// these rules: a view that shows it says so.
import { ErrorCode as C, type ErrorReply } from '../adapter/errors';
import { texts as currentTexts, type Dictionary } from '../i18n/index.svelte';
import { planLimitText, type PlanTexts } from './planHints';

type Partial = Pick<ErrorReply, 'code'> & Omit<ErrorReply, 'code' | 'message'> & { message?: string };

export interface ErrorTextContext {
  // the user's direct-room limit, when known
  directCap?: number | null;
  // the text of a plan-limit error by its limit key
  planLimitText?: (key: string | undefined) => string;
  // the user's entitlements, which say which tier lifts a limit; the signed-in
  // user's by default
  entitlements?: unknown;
}

// Where the rules find the signed-in user's entitlements; the client store
// registers itself once it exists.
let entitlementsNow: () => unknown = () => null;
export function readEntitlementsFrom(source: () => unknown): void {
  entitlementsNow = source;
}

export function planTexts(t: Dictionary): PlanTexts {
  return {
    bannerLocked: t.serverSettings.overview.bannerLocked,
    unlocks: t.tiers.unlocks,
    none: t.tiers.none,
    limitMore: t.tiers.limitMore,
    limit: t.tiers.limit,
    guildLimit: t.tiers.guildLimit,
    soon: t.standardCommunity.soon,
    planLimit: t.errors.planLimit,
    tierName: (tier) => t.tiers.name[tier],
  };
}

function fields(error: Partial | null | undefined): string[] {
  return Array.isArray(error?.errors) ? error.errors.map((e) => String(e?.field ?? '')) : [];
}

// The system keyring (where the session is kept between runs) failed or is missing:
// the sign-in stands for this run only.
export function isCredentialStoreError(error: Partial | null | undefined): boolean {
  return error?.code === C.STORAGE && typeof error.message === 'string' && error.message.startsWith('storage: credential store:');
}

export function fieldError(error: Partial | null | undefined, field: string): string | undefined {
  const e = Array.isArray(error?.errors) ? error.errors.find((x) => x?.field === field) : undefined;
  return e ? e.message : undefined;
}

export function validationText(error: Partial | null | undefined, t: Dictionary = currentTexts): string | undefined {
  for (const f of fields(error)) {
    if (f === 'poll') return t.polls.errors.closed;
    if (f === 'answerIds' || f === 'answerId') return t.polls.errors.invalid;
    if (f.startsWith('poll.')) return t.polls.errors.create;
    if (f === 'voiceDurationMs' || f === 'voiceWaveform') return t.voiceMsg.invalid;
    if (f === 'hdOf' || f === 'body') return t.hd.unavailable;
  }
  return undefined;
}

export function errorText(
  error: Partial | null | undefined,
  ctx: ErrorTextContext = {},
  t: Dictionary = currentTexts,
): string {
  if (!error) return t.errors.generic;
  const e = t.errors;
  switch (error.code) {
    case C.VALIDATION:
      if (fields(error).includes('replyTo')) return t.chat.reply.gone;
      return validationText(error, t) ?? e.validation;
    case C.UNAUTHORIZED: return e.unauthorized;
    case C.FORBIDDEN: return e.forbidden;
    case C.PLAN_LIMIT_REACHED: {
      const key = typeof error.key === 'string' ? error.key : undefined;
      if (ctx.planLimitText) return ctx.planLimitText(key);
      return planLimitText(key, 'entitlements' in ctx ? ctx.entitlements : entitlementsNow(), planTexts(t));
    }
    case C.HD_NOT_ALLOWED: return t.hd.notAllowed;
    case C.TRANSLATION_UNAVAILABLE: return t.translate.unavailable;
    case C.TRANSLATION_NOT_ALLOWED: return t.translate.notAllowed;
    case C.TRANSLATION_CONSENT_REQUIRED: return t.translate.consentNeeded;
    case C.TRANSLATION_BUDGET: return t.translate.budget;
    case C.TRANSLATION_FAILED: return t.translate.failed;
    case C.GIFS_UNAVAILABLE: return t.gifs.unavailable;
    case C.GIFS_BUDGET: return t.gifs.budget;
    case C.GIFS_FAILED: return t.gifs.failed;
    case C.STREAM_IN_USE: return t.share.streamInUse;
    case C.P2P_SHARE_FULL: return t.share.directFull(8);
    case C.NOT_SHARING_P2P:
    case C.P2P_SESSION_GONE: return t.share.directGone;
    case C.DIRECT_VOICE_NO_BOTS: return t.directVoice.errors.noBots;
    case C.DIRECT_PAIR_GONE: return t.directVoice.errors.pairGone;
    case C.DIRECT_ROOM_FULL: return t.directVoice.errors.full(ctx.directCap ?? null);
    case C.DIRECT_ROOM_NO_SFU: return t.directVoice.errors.noSfu;
    case C.DIRECT_VOICE_UNSUPPORTED: return t.directVoice.errors.unsupported;
    case C.NOT_FOUND: return e.notFound;
    case C.RATE_LIMITED: return e.rateLimited;
    case C.UPLOAD_BUDGET: return e.uploadBudget;
    case C.UPLOADS_BUSY: return e.uploadsBusy;
    case C.STORAGE_FULL: return e.storageFull;
    case C.INTERNAL: return e.internal;
    case C.NETWORK: return e.network;
    case C.TIMEOUT: return e.timeout;
    case C.NOT_SIGNED_IN:
    case C.SIGNED_OUT: return e.signedOut;
    case C.INVALID_SERVER_URL: return e.invalidServerUrl;
    case C.PROTOCOL:
    case C.GATEWAY_CLOSED: return e.protocol;
    case C.STORAGE: return e.storage;
    case C.VOICE: return e.voiceFailed;
    case C.AUDIO: return e.audio;
    case C.NOT_IN_VOICE: return e.notInVoice;
    case C.CAMERA: return t.camera.failed;
    case C.CAMERA_PERMISSION: return t.camera.permission;
    case C.CAMERA_IDLE: return t.camera.idle;
    case C.VIEWER: return e.viewer;
    case C.SCREEN_PERMISSION: return t.share.screenPermission;
    case C.NOT_IMPLEMENTED: return e.notImplemented;
  }
  if (typeof error.code === 'number' && error.code >= 50000) return e.internal;
  return e.generic;
}

export function downloadErrorText(error: Partial | null | undefined, ctx: ErrorTextContext = {}, t: Dictionary = currentTexts): string {
  const d = t.files.downloadErrors;
  switch (error?.code) {
    case C.FORBIDDEN: return d.expired;
    case C.NOT_FOUND: return d.gone;
    case C.NETWORK:
    case C.TIMEOUT: return d.network;
    case C.STORAGE: return d.disk;
    case C.PROTOCOL: return d.foreign;
  }
  return errorText(error, ctx, t);
}
