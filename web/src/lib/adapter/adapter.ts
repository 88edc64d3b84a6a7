// The front end's one gateway to the shell: a method per shell command, the
// event subscriptions and one normalised error shape. The same adapter runs
// over the desktop shell's runtime and over the sample runtime.
import { normalizeError } from './errors';
import { EVENT_CHANNELS, RULE_METHODS } from './methods';
import type { Runtime, Unlisten } from './runtime';

/* eslint-disable @typescript-eslint/no-explicit-any */
export type AdapterMethod = (...args: any[]) => Promise<any>;

// Pictures a runtime keeps in the page instead of on the service (the sample's
// custom emoji and uploaded pictures): by emoji id and by image hash.
export interface LocalPictures {
  emoji(id: string): string | null;
  media(hash: string): string | null;
}

export interface AdapterCore {
  readonly kind: string;
  readonly nativePushToTalk: boolean;
  readonly pictures: LocalPictures | null;
  call(name: string, args?: Record<string, unknown>): Promise<any>;
  upload(name: string, file: Blob | null, headers: Record<string, string>): Promise<any>;
}

export type Adapter = AdapterCore & Record<string, AdapterMethod>;

// The shell adapter's kind; views compare `kind` against "mock" for demo behaviour.
export const SHELL_KIND = 'desktop';

export interface UploadFile extends Blob {
  readonly name?: string;
}

async function bytesOf(file: Blob | null | undefined): Promise<Uint8Array> {
  if (!file) return new Uint8Array(0);
  return new Uint8Array(await file.arrayBuffer());
}

function typeOf(file: Blob | null | undefined, fallback: string): string {
  return file && file.type ? file.type : fallback;
}

export function createAdapter(runtime: Runtime, opts: { kind: string; nativePushToTalk: boolean; pictures?: LocalPictures }): Adapter {
  const call = async (name: string, args?: Record<string, unknown>) => {
    try {
      return await runtime.invoke(name, args);
    } catch (e) {
      throw normalizeError(e);
    }
  };
  const raw = async (name: string, body: Uint8Array, headers: Record<string, string>) => {
    try {
      return await runtime.invokeRaw(name, body, headers);
    } catch (e) {
      throw normalizeError(e);
    }
  };
  const upload = async (name: string, file: Blob | null, headers: Record<string, string>) =>
    raw(name, await bytesOf(file), headers);

  const a: Record<string, unknown> = { kind: opts.kind, nativePushToTalk: opts.nativePushToTalk, pictures: opts.pictures ?? null, call, upload };

  for (const [method, { command, params, defaults }] of RULE_METHODS) {
    a[method] = (...values: unknown[]) => {
      if (params.length === 0) return call(command);
      const args: Record<string, unknown> = {};
      params.forEach((p, i) => {
        if (values[i] !== undefined) args[p] = values[i];
        else if (defaults && p in defaults) args[p] = defaults[p];
      });
      return call(command, args);
    };
  }

  Object.assign(a, {
    register: (serverUrl: string, username: string, email: string, password: string, consents: { acceptTerms?: unknown; abroadTransferConsent?: unknown }, inviteCode?: string | null) =>
      call('register', {
        serverUrl,
        username,
        email,
        password,
        inviteCode: inviteCode ?? null,
        acceptTerms: consents?.acceptTerms,
        abroadTransferConsent: consents?.abroadTransferConsent,
      }),
    sendMessage: (channelId: string, content: string, attachmentIds?: string[], reply?: { messageId: string; mention: boolean } | null) => {
      const args: Record<string, unknown> = { channelId, content, attachmentIds: attachmentIds ?? [] };
      if (reply) {
        args.replyTo = reply.messageId;
        args.mentionReplied = reply.mention;
      }
      return call('send_message', args);
    },
    moderateVoiceMember: (guildId: string, userId: string, flags: { serverMute?: boolean; serverDeaf?: boolean } = {}) =>
      call('moderate_voice_member', { guildId, userId, serverMute: flags.serverMute ?? null, serverDeaf: flags.serverDeaf ?? null }),
    listCameras: () => call('cameras'),
    sharePreviewLive: async (kind: string, sourceId: string) => {
      const reply = await call('share_preview_live', { kind, sourceId });
      const bytes = toBytes(reply);
      return bytes && bytes.length > 0 ? new Blob([Uint8Array.from(bytes)], { type: 'image/jpeg' }) : null;
    },
    setCameraPreview: async (deviceId: string | null) => {
      await call('set_camera_preview', { deviceId });
    },
    uploadAttachment: async (channelId: string, file: UploadFile, uploadId: string) =>
      upload('upload_attachment', file, uploadHeaders(channelId, file, uploadId)),
    uploadAttachmentWith: async (channelId: string, file: UploadFile, extra: { placeholder?: string | null; hdOf?: string | null } = {}, uploadId: string) => {
      const h = uploadHeaders(channelId, file, uploadId);
      if (extra.placeholder != null) h['x-placeholder'] = String(extra.placeholder);
      if (extra.hdOf != null) h['x-hd-of'] = String(extra.hdOf);
      return upload('upload_attachment_with', file, h);
    },
    uploadVoice: async (channelId: string, file: Blob, voice: { durationMs: number; waveform: string }, uploadId: string) =>
      upload('upload_voice', file, {
        'x-channel-id': channelId,
        'x-content-type': typeOf(file, 'audio/mp4'),
        'x-upload-id': uploadId,
        'x-voice-duration-ms': String(Math.round(voice.durationMs)),
        'x-voice-waveform': String(voice.waveform),
      }),
    setImage: async (kind: string, file: Blob | null, guildId?: string | null) =>
      upload('set_image', file, {
        'x-kind': kind,
        'x-content-type': typeOf(file, 'application/octet-stream'),
        'x-guild-id': guildId ?? '',
      }),
    setWebhookAvatar: async (webhookId: string, file: Blob | null) =>
      upload('set_webhook_avatar', file, {
        'x-webhook-id': webhookId,
        'x-content-type': typeOf(file, 'application/octet-stream'),
      }),
    createEmoji: async (guildId: string, name: string, file: Blob) =>
      upload('create_emoji', file, {
        'x-guild-id': guildId,
        'x-name': encodeURIComponent(name),
        'x-content-type': typeOf(file, 'application/octet-stream'),
      }),
    // The current window's functions: no command and no error normalisation.
    toggleMaximizeWindow: () => runtime.window.toggleMaximize(),
    closeWindow: () => runtime.window.close(),
    dragWindow: () => runtime.window.startDragging(),
    setWindowTitle: (title: string) => runtime.window.setTitle(title),
    onWindowMaximized: async (handler: (maximized: boolean) => void): Promise<Unlisten> => {
      // Listening first: a change while the first state is read is not missed.
      const stop = await runtime.window.onResized(() => void runtime.window.isMaximized().then(handler, () => {}));
      try {
        handler(await runtime.window.isMaximized());
      } catch (e) {
        stop();
        throw e;
      }
      return stop;
    },
    appVersion: () => runtime.appVersion(),
  });

  for (const [method, channel] of Object.entries(EVENT_CHANNELS)) {
    a[method] = (handler: (payload: unknown) => void) => runtime.listen(channel, handler);
  }
  return a as Adapter;
}

function uploadHeaders(channelId: string, file: UploadFile, uploadId: string): Record<string, string> {
  return {
    'x-channel-id': channelId,
    'x-filename': encodeURIComponent(file?.name || 'file'),
    'x-content-type': typeOf(file, 'application/octet-stream'),
    'x-upload-id': uploadId,
  };
}

function toBytes(reply: unknown): Uint8Array | null {
  if (reply == null) return null;
  if (reply instanceof Uint8Array) return reply;
  if (reply instanceof ArrayBuffer) return new Uint8Array(reply);
  if (Array.isArray(reply)) return Uint8Array.from(reply as number[]);
  return null;
}
