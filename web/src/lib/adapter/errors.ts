// The one failure shape of every shell call, and the codes the front end names.

export interface FieldError {
  field: string;
  message: string;
}

export interface ErrorReply {
  code: number | string;
  message: string;
  retryAfterMs?: number;
  key?: string;
  errors?: FieldError[];
  verification?: unknown;
  otherDevice?: unknown;
  deletionDueAt?: number;
  guildIds?: string[];
  [extra: string]: unknown;
}

export const ErrorCode = {
  // the service's codes
  VALIDATION: 40000,
  UNAUTHORIZED: 40100,
  FORBIDDEN: 40300,
  PLAN_LIMIT_REACHED: 40301,
  EMAIL_NOT_VERIFIED: 40302,
  ACCOUNT_PENDING_DELETION: 40303,
  GUILD_CLOSED: 40304,
  HD_NOT_ALLOWED: 40305,
  TRANSLATION_NOT_ALLOWED: 40306,
  TRANSLATION_CONSENT_REQUIRED: 40307,
  TAG_STYLE_NOT_ALLOWED: 40309,
  DIRECT_VOICE_NO_BOTS: 40310,
  NOT_FOUND: 40400,
  P2P_SESSION_GONE: 40401,
  DIRECT_PAIR_GONE: 40402,
  OWNS_GUILDS: 40924,
  JOIN_REQUEST_REQUIRED: 40925,
  STREAM_IN_USE: 40926,
  P2P_SHARE_FULL: 40927,
  NOT_SHARING_P2P: 40928,
  DIRECT_ROOM_FULL: 40929,
  DIRECT_ROOM_NO_SFU: 40930,
  TRANSCRIPTION_FAILED: 42200,
  TRANSLATION_FAILED: 42201,
  DIRECT_VOICE_UNSUPPORTED: 42600,
  RATE_LIMITED: 42900,
  UPLOAD_BUDGET: 42901,
  UPLOADS_BUSY: 42902,
  TRANSCRIPTION_BUSY: 42903,
  TRANSLATION_BUDGET: 42904,
  GIFS_BUDGET: 42905,
  INTERNAL: 50000,
  GIFS_FAILED: 50200,
  BOT_UNAVAILABLE: 50300,
  STORAGE_FULL: 50301,
  TRANSCRIPTION_UNAVAILABLE: 50302,
  TRANSLATION_UNAVAILABLE: 50303,
  GIFS_UNAVAILABLE: 50304,
  INTERACTION_TIMEOUT: 50400,
  // the client core's codes
  NETWORK: 10001,
  TIMEOUT: 10002,
  NOT_SIGNED_IN: 10003,
  INVALID_SERVER_URL: 10004,
  PROTOCOL: 10005,
  STORAGE: 10006,
  VOICE: 10007,
  AUDIO: 10008,
  SIGNED_OUT: 10009,
  GATEWAY_CLOSED: 10010,
  NOT_IN_VOICE: 10011,
  CANCELLED: 10012,
  CAMERA: 10013,
  CAMERA_PERMISSION: 10014,
  CAMERA_IDLE: 10015,
  // the shell's codes
  VIEWER: 10101,
  SCREEN_PERMISSION: 10102,
  // the front end's own
  NOT_IMPLEMENTED: 'notImplemented',
  UNKNOWN: 'unknown',
} as const;

// Whatever a failed invocation threw, in the one shape every caller tests.
export function normalizeError(thrown: unknown): ErrorReply {
  if (thrown !== null && typeof thrown === 'object') {
    const code = (thrown as { code?: unknown }).code;
    if (typeof code === 'number' || typeof code === 'string') {
      const message = (thrown as { message?: unknown }).message;
      return { ...(thrown as object), code, message: typeof message === 'string' ? message : '' };
    }
  }
  let message = '';
  if (thrown instanceof Error) message = thrown.message;
  else if (typeof thrown === 'string') message = thrown;
  if (/command .* not found/i.test(message)) return { code: ErrorCode.NOT_IMPLEMENTED, message };
  return { code: ErrorCode.UNKNOWN, message };
}
