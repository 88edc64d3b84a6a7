// The sample service's media side: uploads and downloads, transcripts,
// translation, GIFs, voice moderation and statistics, cameras, screen shares
// and streams, the overlay, and the notification and personal settings.
import { ErrorCode as C } from '../errors';
import { decodeBase64url } from '../../media/base64url';
import { contrast, deltaE } from '../../rules/colors';
import { gifCatalogue, gifRecord, GIF_WORDS, type CatalogueGif } from './gifs';
import { channelOf, guildOf, need } from './guilds';
import { detectLanguage, transcriptText, translateText, TRANSCRIPT_MODEL } from './language';
import { localUrl, registerMedia, mediaRegistry } from './pictures';
import { tierLimits } from './plans';
import { liveFrame, sourceThumbnail } from './sharePictures';
import { invalid, refuse } from './refusals';
import type { SampleService } from './service';
import { PERM, type Rec } from './world';

const MIB = 1024 * 1024;
// The screens and windows the sample offers to share.
export const SHARE_SOURCES: Rec[] = [
  { kind: 'screen', id: '0', title: '', primary: true, width: 2560, height: 1440 },
  { kind: 'screen', id: '1', title: '', primary: false, width: 1920, height: 1080 },
  { kind: 'window', id: '65538', title: 'Yıldız Savaşları — Oyun', primary: false, app: 'Yıldız Savaşları' },
  { kind: 'window', id: '65540', title: 'Tarayıcı — Vell', primary: false, app: 'Tarayıcı' },
  { kind: 'window', id: '65542', title: 'Kod düzenleyici', primary: false, app: 'Kod' },
  { kind: 'window', id: '65544', title: 'Müzik çalar', primary: false, app: 'Müzik' },
  { kind: 'window', id: '65546', title: 'Notlar', primary: false, app: 'Notlar', minimized: true },
];
const SOURCE_SIZES: Record<string, { width: number; height: number }> = { window: { width: 1600, height: 900 } };
const CAPS: Record<string, number> = { auto: 1080, '720p': 720, '1080p': 1080, '1440p': 1440, '2160p': 2160 };
// The size a share sends: the source's own, capped to the resolution's lines,
// each side even.
export function shareSize(source: Rec, resolution: string): { width: number; height: number } {
  const own = source.width && source.height ? { width: source.width as number, height: source.height as number } : SOURCE_SIZES.window;
  const cap = CAPS[resolution];
  let { width, height } = own;
  if (cap && height > cap) {
    width = Math.floor((width * cap) / height);
    height = cap;
  }
  const even = (n: number) => Math.max(2, n - (n % 2));
  return { width: even(width), height: even(height) };
}
const SOUND_EVENTS = ['join', 'leave', 'userJoin', 'userLeave', 'mute', 'unmute', 'deafen', 'undeafen', 'shareStart', 'shareStop', 'shareViewerJoin', 'message', 'notification', 'mention'];
const SOUND_SETS = ['klasik', 'ahsap', 'kristal', 'sade'];
const STATUSES = ['online', 'idle', 'doNotDisturb', 'offline'] as const;
export const STATUS_PRESETS: Array<{ name: string; colors: Record<string, string> }> = [
  { name: 'varsayilan', colors: {} },
  { name: 'klasik', colors: { online: '#23a55a', idle: '#f0b232', doNotDisturb: '#f23f43', offline: '#80848e' } },
  { name: 'renkKorDostu', colors: { online: '#009e73', idle: '#f0e442', doNotDisturb: '#d55e00', offline: '#999999' } },
  { name: 'pastel', colors: { online: '#7bd88f', idle: '#ffd479', doNotDisturb: '#ff8a8a', offline: '#a0a4ab' } },
  { name: 'canli', colors: { online: '#00e676', idle: '#ffc400', doNotDisturb: '#ff1744', offline: '#9e9e9e' } },
];
const DEFAULT_STATUS_COLORS: Record<string, string> = { online: '#5ee6b0', idle: '#f5c451', doNotDisturb: '#ff6b6b', offline: '#8c95b2' };
const GIF_CATEGORIES: Record<string, string[]> = {
  tr: ['Tepkiler', 'Hayvanlar', 'Dans', 'Kutlama', 'Spor', 'Oyun', 'Film', 'Müzik'],
  en: ['Reactions', 'Animals', 'Dance', 'Celebrate', 'Sports', 'Gaming', 'Movies', 'Music'],
  de: ['Reaktionen', 'Tiere', 'Tanzen', 'Feiern', 'Sport', 'Spiele', 'Filme', 'Musik'],
  fr: ['Réactions', 'Animaux', 'Danse', 'Fête', 'Sport', 'Jeux', 'Films', 'Musique'],
  es: ['Reacciones', 'Animales', 'Baile', 'Celebrar', 'Deportes', 'Juegos', 'Películas', 'Música'],
};

// The byte length of base64url text, or null when it does not decode.
function base64urlLength(text: string): number | null {
  return decodeBase64url(text)?.length ?? null;
}

export function statusColorWarnings(colors: Record<string, unknown>, background: string): Rec[] {
  const valid = (v: unknown) => typeof v === 'string' && /^#[0-9a-fA-F]{6}$/.test(v);
  const full = Object.fromEntries(STATUSES.map((s) => [s, valid(colors?.[s]) ? String(colors[s]).toLowerCase() : DEFAULT_STATUS_COLORS[s]]));
  const out: Rec[] = [];
  for (const s of STATUSES) if (contrast(full[s], background) < 3) out.push({ kind: 'lowContrast', status: s });
  for (let i = 0; i < STATUSES.length; i++) {
    for (let j = i + 1; j < STATUSES.length; j++) {
      if (deltaE(full[STATUSES[i]], full[STATUSES[j]]) < 20) out.push({ kind: 'tooSimilar', first: STATUSES[i], second: STATUSES[j] });
    }
  }
  return out;
}

export function mediaHandlers(s: SampleService): Record<string, (a: Rec) => unknown> {
  const w = () => s.requireWorld();
  const now = () => s.env.now();
  // Uploads in flight: upload id → how to cancel it.
  const inFlight = new Map<string, (e: unknown) => void>();
  let personal: Rec = { sounds: { set: 'klasik', off: [] as string[] }, statusColors: null };
  let notifications: Rec = {
    global: {
      desktop: true, mobilePush: true, previews: true, sound: true, quietWhenDnd: true, quietPhoneOnDesktop: true,
      types: { message: true, mention: true, reply: true, dm: true, friendRequest: true, nudge: true, reaction: true },
    },
    guilds: {},
    dms: {},
  };
  let translation: Rec = {
    available: true, consentVersion: '2026-11-09', consented: false, consentedAt: null, languages: [], auto: false,
    directMessages: false, dailyChars: 50_000, usedToday: 0,
  };
  const transcripts = new Map<string, Rec>(); // attachment id → transcript state
  let camera: Rec = { on: false, paused: false, preview: false, deviceId: null, deviceLost: false };
  let cameraDevice: string | null = null;
  // the running share: its source, resolution cap, sound and route
  let share: { source: Rec; resolution: string; audio: string; mode: string } | null = null;
  const watchedCameras = new Set<string>();
  // the video holes the page reported last (kept for the debugging handle)
  // The user's own voice state in the room takes a change and is announced.
  const ownVoiceState = (patch: Rec) => {
    const world = w();
    for (const g of world.guilds) {
      const mine = g.voiceStates.find((v: Rec) => v.userId === world.me.id && v.channelId);
      if (mine) {
        Object.assign(mine, patch);
        s.bus.gateway('voiceStateUpdate', mine);
      }
    }
  };
  // The shell reports each video's decoded size once its first frame is drawn.
  const reportSize = (userId: string, isCamera: boolean, width: number, height: number) =>
    s.later(120, () => s.bus.emit('inline://video-size', { userId, camera: isCamera, width, height }));

  const catalogue = gifCatalogue();
  const gifPage = (list: CatalogueGif[], cursor: unknown, limit: unknown) => {
    if (s.flags.gifsOff) throw refuse(C.GIFS_UNAVAILABLE, 'gifs unavailable');
    const n = limit == null ? 24 : Number(limit);
    if (!Number.isInteger(n) || n < 8 || n > 50) throw invalid([['limit', 'must be 8 to 50']]);
    const start = Number(cursor ?? 0) || 0;
    const gifs = list.slice(start, start + n).map(gifRecord);
    return start + n < list.length ? { gifs, next: String(start + n) } : { gifs };
  };

  const upload = (a: Rec, voice: boolean) => {
    const world = w();
    const h = (a.__headers ?? {}) as Record<string, string>;
    const body = (a.__body ?? new Uint8Array(0)) as Uint8Array;
    const channelId = h['x-channel-id'];
    const uploadId = h['x-upload-id'];
    if (!channelId) throw refuse(C.PROTOCOL, 'upload: x-channel-id');
    if (!uploadId) throw refuse(C.PROTOCOL, 'upload: x-upload-id');
    s.log(world, channelId);
    const type = h['x-content-type'] || 'application/octet-stream';
    let filename = 'file';
    if (!voice) {
      try {
        filename = decodeURIComponent(h['x-filename'] ?? '');
      } catch {
        throw refuse(C.PROTOCOL, 'upload: x-filename');
      }
    }
    const attachment: Rec = {
      id: s.newId(), url: null, filename: voice ? 'voice-message.m4a' : filename, contentType: type, sizeBytes: body.length,
      width: null, height: null, voice: null, placeholder: null, hd: null, processing: false,
    };
    let hdBase: Rec | null = null;
    if (voice) {
      const duration = Number(h['x-voice-duration-ms']);
      const waveform = base64urlLength(h['x-voice-waveform'] ?? '');
      const problems: Array<[string, string]> = [];
      if (!type.startsWith('audio/mp4')) problems.push(['body', 'must be AAC in MP4']);
      if (body.length > 8 * MIB) problems.push(['body', 'too large']);
      if (!Number.isInteger(duration) || duration < 1 || duration > 600_000) problems.push(['voiceDurationMs', 'must be 1 to 600000']);
      if (waveform == null || waveform < 1 || waveform > 256) problems.push(['voiceWaveform', 'must be 1 to 256 bytes']);
      if (problems.length) throw invalid(problems);
      attachment.voice = { durationMs: duration, waveform: h['x-voice-waveform'] };
    } else {
      const placeholder = h['x-placeholder'];
      if (placeholder != null) {
        const n = base64urlLength(placeholder);
        if (n == null || n < 1 || n > 64) throw invalid([['placeholder', 'must decode to 1 to 64 bytes']]);
        attachment.placeholder = placeholder;
      }
      const hdOf = h['x-hd-of'];
      if (hdOf != null) {
        if (!world.entitlements?.limits?.hd_media) throw refuse(C.HD_NOT_ALLOWED, 'hd media is not allowed');
        if (!['image/png', 'image/jpeg', 'image/webp'].includes(type)) throw invalid([['body', 'the HD version must be PNG, JPEG or WebP']]);
        const base = s.uploads.get(hdOf);
        if (!base || base.channelId !== channelId || !String(base.attachment.contentType).startsWith('image/')) throw invalid([['hdOf', 'unknown picture']]);
        hdBase = base.attachment;
      }
    }
    if (s.flags.failNextUpload != null) {
      const code = s.flags.failNextUpload;
      s.flags.failNextUpload = null;
      throw refuse(code, 'upload failed');
    }
    attachment.url = localUrl(body, type);
    return new Promise((resolve, reject) => {
      let cancelled = false;
      inFlight.set(uploadId, (e) => {
        cancelled = true;
        reject(e);
      });
      const total = body.length;
      [0.3, 0.7, 1].forEach((f, i) =>
        s.later(200 * (i + 1), () => {
          if (cancelled) return;
          s.bus.clientEvent('uploadProgress', { uploadId, sent: Math.round(total * f), total });
          if (f === 1) {
            inFlight.delete(uploadId);
            // The original joins the picture it belongs to: the answer is that
            // picture's record, which messages name, now carrying its HD version.
            if (hdBase) {
              hdBase.hd = { id: attachment.id, filename: attachment.filename, url: attachment.url, size: attachment.sizeBytes, width: 0, height: 0, contentType: attachment.contentType };
              resolve({ ...hdBase });
              return;
            }
            s.uploads.set(attachment.id, { channelId, attachment });
            resolve(attachment);
          }
        }),
      );
    });
  };

  // Pictures set in the sample live in the page: image hash → object address.
  const picture = (body: Uint8Array, type: string): string | null => {
    if (body.length === 0) return null;
    let h1 = 0x811c9dc5;
    let h2 = 0x01000193;
    for (const b of body) {
      h1 = Math.imul(h1 ^ b, 0x01000193) >>> 0;
      h2 = Math.imul(h2 ^ b, 0x5bd1e995) >>> 0;
    }
    const hash = h1.toString(16).padStart(8, '0') + h2.toString(16).padStart(8, '0');
    if (!mediaRegistry.has(hash)) registerMedia(hash, localUrl(body, type));
    return hash;
  };

  return {
    set_image(a) {
      const world = w();
      const h = (a.__headers ?? {}) as Record<string, string>;
      const kind = h['x-kind'];
      if (!['avatar', 'banner', 'member-avatar', 'member-banner', 'icon', 'guild-banner'].includes(kind)) throw refuse(C.PROTOCOL, 'set_image: x-kind');
      const body = (a.__body ?? new Uint8Array(0)) as Uint8Array;
      if (body.length > 8 * MIB) throw invalid([['body', 'too large']]);
      const hash = picture(body, h['x-content-type'] || 'application/octet-stream');
      const guildId = h['x-guild-id'] ?? '';
      if (kind === 'icon' || kind === 'guild-banner') {
        const entry = guildOf(world, guildId);
        need(world, entry, PERM.MANAGE_GUILD);
        entry.guild[kind === 'icon' ? 'icon' : 'banner'] = hash;
        s.bus.gateway('guildUpdate', entry.guild);
        return null;
      }
      // A picture of the user's own in one guild; the account's pictures take no guild.
      if (kind === 'member-avatar' || kind === 'member-banner') {
        if (!guildId) throw refuse(C.PROTOCOL, 'image: x-guild-id');
        const entry = guildOf(world, guildId);
        const m = entry.members.find((x: Rec) => x.user.id === world.me.id);
        if (!m) throw refuse(C.NOT_FOUND, 'not found');
        m.member[kind === 'member-avatar' ? 'avatar' : 'banner'] = hash;
        s.bus.gateway('guildMemberUpdate', m.member);
        return null;
      }
      world.me[kind] = hash;
      s.bus.gateway('userUpdate', world.me);
      return null;
    },
    set_webhook_avatar(a) {
      const h = (a.__headers ?? {}) as Record<string, string>;
      const hook = s.findWebhook(h['x-webhook-id']);
      hook.avatar = picture((a.__body ?? new Uint8Array(0)) as Uint8Array, h['x-content-type'] || 'application/octet-stream');
      return hook;
    },
    upload_attachment: (a) => upload(a, false),
    upload_attachment_with: (a) => upload(a, false),
    upload_voice: (a) => upload(a, true),
    cancel_upload(a) {
      const cancel = inFlight.get(String(a.uploadId));
      if (cancel) {
        inFlight.delete(String(a.uploadId));
        cancel(refuse(C.CANCELLED, 'cancelled'));
      }
      return null;
    },
    download_attachment(a) {
      if (typeof a.url !== 'string' || !a.url) throw invalid([['url', 'required']]);
      const name = String(a.filename ?? 'file').replace(/[/\\:]/g, '_');
      return `/home/sample/İndirilenler/${name}`;
    },
    downloads_present: (a) => (Array.isArray(a.paths) ? a.paths.map(() => true) : []),
    open_downloaded: () => null,
    reveal_downloaded: () => null,
    attachment_bytes: () => new Uint8Array([0x52, 0x49, 0x46, 0x46]),
    attachment_text: () => 'Örnek dosya içeriği\n',
    // transcripts and translation
    transcription_available: () => !s.flags.transcriptionOff,
    request_transcript(a) {
      const msg = s.findMessage(a);
      if (s.flags.transcriptionOff) throw refuse(C.TRANSCRIPTION_UNAVAILABLE, 'transcription unavailable');
      const att = (msg.attachments ?? []).find((x: Rec) => x.id === a.attachmentId && x.voice);
      if (!att) throw refuse(C.NOT_FOUND, 'not found');
      const known = transcripts.get(att.id);
      if (known && known.status !== 'failed') return known;
      const fail = s.flags.failNextTranscript;
      s.flags.failNextTranscript = false;
      const queued = { attachmentId: att.id, status: 'queued', transcript: null };
      transcripts.set(att.id, queued);
      const world = w();
      s.later(1500, () => {
        if (s.world !== world) return;
        const done = fail
          ? { attachmentId: att.id, status: 'failed', transcript: null }
          : { attachmentId: att.id, status: 'done', transcript: { text: transcriptText(att.voice.durationMs), language: 'tr', durationMs: att.voice.durationMs, model: TRANSCRIPT_MODEL } };
        transcripts.set(att.id, done);
        s.bus.clientEvent('transcript', { transcript: done });
      });
      return queued;
    },
    translation_settings: () => translation,
    update_translation_settings(a) {
      if (a.languages != null) translation = { ...translation, languages: a.languages };
      if (a.auto != null) translation = { ...translation, auto: !!a.auto };
      return translation;
    },
    set_translation_consent(a) {
      translation = { ...translation, consented: !!a.given, consentedAt: a.given ? now() : null };
      return translation;
    },
    translate_message(a) {
      const world = w();
      const msg = s.findMessage(a);
      if (!translation.available) throw refuse(C.TRANSLATION_UNAVAILABLE, 'translation unavailable');
      if (!translation.consented) throw refuse(C.TRANSLATION_CONSENT_REQUIRED, 'consent required');
      const inDm = world.dms.some((d) => d.id === msg.channelId);
      if (inDm && !translation.directMessages && !s.flags.dmTranslation) throw refuse(C.TRANSLATION_NOT_ALLOWED, 'translation of direct messages is off');
      if (!inDm && world.entitlements?.limits?.translation === false) throw refuse(C.TRANSLATION_NOT_ALLOWED, 'the plan does not include translation');
      if (s.flags.failNextTranslation) {
        s.flags.failNextTranslation = false;
        throw refuse(C.TRANSLATION_FAILED, 'translation failed');
      }
      const lang = String(a.lang ?? '').trim();
      if (!/^[a-z]{2,3}(-[A-Za-z]{2})?$/.test(lang)) throw invalid([['lang', 'unknown language']]);
      let text = String(msg.content ?? '');
      if (a.attachmentId != null) {
        const att = (msg.attachments ?? []).find((x: Rec) => x.id === a.attachmentId && x.voice);
        const done = att ? transcripts.get(att.id) : null;
        if (!att || done?.status !== 'done') throw refuse(C.NOT_FOUND, 'not found');
        text = done.transcript.text;
      }
      if (!text.trim()) throw invalid([['messageId', 'nothing to translate']]);
      const size = [...text].length;
      if (translation.usedToday + size > translation.dailyChars) throw refuse(C.TRANSLATION_BUDGET, 'daily translation budget used up');
      translation = { ...translation, usedToday: translation.usedToday + size };
      return { text: translateText(text, lang), sourceLang: detectLanguage(text), lang, provider: 'sample', model: 'sample-mt', attachmentId: a.attachmentId ?? null };
    },
    // GIFs
    gif_status: () => (s.flags.gifsOff ? { available: false } : { available: true, provider: 'sample' }),
    trending_gifs: (a) => gifPage(catalogue, a.cursor, a.limit),
    search_gifs(a) {
      if (s.flags.failNextGifSearch) {
        s.flags.failNextGifSearch = false;
        throw refuse(C.GIFS_FAILED, 'gifs failed');
      }
      const q = String(a.query ?? '').trim().toLocaleLowerCase('tr-TR');
      if (!q) throw invalid([['query', 'required']]);
      if (q === 'yok') return gifPage([], a.cursor, a.limit);
      const hits = catalogue.filter((g) => g.keywords.some((k) => k.includes(q)));
      if (hits.length) return gifPage(hits, a.cursor, a.limit);
      // no match: a selection seeded by the query
      let seed = 0;
      for (const ch of q) seed = (seed * 31 + ch.codePointAt(0)!) >>> 0;
      const picked = [...catalogue].sort((x, y) => ((parseInt(x.id.slice(1)) * seed) % 97) - ((parseInt(y.id.slice(1)) * seed) % 97));
      return gifPage(picked, a.cursor, a.limit);
    },
    gif_categories(a) {
      if (s.flags.gifsOff) throw refuse(C.GIFS_UNAVAILABLE, 'gifs unavailable');
      const names = GIF_CATEGORIES[String(a.locale ?? '').slice(0, 2)] ?? GIF_CATEGORIES.tr;
      return names.map((name, i) => ({ name, query: GIF_WORDS[i], still: catalogue[i].still }));
    },
    // voice moderation, statistics and direct rooms
    voice_room_stats(a) {
      const { channel } = channelOf(w(), a.channelId);
      if (channel.kind !== 'voice') throw refuse(C.NOT_FOUND, 'not found');
      return s.voiceActivity.roomStats(channel.id);
    },
    direct_pairs: () => s.directPairs.list(),
    retry_direct_pair(a) {
      s.directPairs.retry(String(a.userId));
      return null;
    },
    move_voice_member(a) {
      const world = w();
      const entry = guildOf(world, a.guildId);
      need(world, entry, PERM.MOVE_MEMBERS);
      const v = entry.voiceStates.find((x: Rec) => x.userId === a.userId);
      if (!v) throw refuse(C.NOT_FOUND, 'not found');
      v.channelId = a.channelId;
      s.bus.gateway('voiceStateUpdate', v);
      return null;
    },
    disconnect_voice_member(a) {
      const world = w();
      const entry = guildOf(world, a.guildId);
      need(world, entry, PERM.MOVE_MEMBERS);
      const v = entry.voiceStates.find((x: Rec) => x.userId === a.userId);
      if (!v) throw refuse(C.NOT_FOUND, 'not found');
      entry.voiceStates = entry.voiceStates.filter((x: Rec) => x !== v);
      s.bus.gateway('voiceStateUpdate', { ...v, channelId: null });
      return null;
    },
    moderate_voice_member(a) {
      const world = w();
      const entry = guildOf(world, a.guildId);
      if (a.serverMute != null) need(world, entry, PERM.MUTE_MEMBERS);
      if (a.serverDeaf != null) need(world, entry, PERM.DEAFEN_MEMBERS);
      const v = entry.voiceStates.find((x: Rec) => x.userId === a.userId);
      if (!v) throw refuse(C.NOT_FOUND, 'not found');
      if (a.serverMute != null) v.serverMute = !!a.serverMute;
      if (a.serverDeaf != null) v.serverDeaf = !!a.serverDeaf;
      s.bus.gateway('voiceStateUpdate', v);
      return null;
    },
    // cameras
    cameras: () => [
      { id: 'cam-builtin', name: 'Dahili kamera', kind: 'builtin' },
      { id: 'cam-virtual', name: 'Sanal kamera', kind: 'virtual' },
    ],
    camera_state: () => camera,
    get_camera_device: () => cameraDevice,
    set_camera_device(a) {
      cameraDevice = a.deviceId ?? null;
      camera = { ...camera, deviceId: cameraDevice };
      return camera;
    },
    set_camera_preview(a) {
      camera = { ...camera, preview: a.deviceId != null };
      s.bus.clientEvent('cameraState', camera);
      return null;
    },
    start_desktop_camera(a) {
      if (w().voice.state === 'idle') throw refuse(C.NOT_IN_VOICE, 'not in voice');
      camera = { ...camera, on: true, paused: false, deviceId: a.deviceId || cameraDevice || 'cam-builtin' };
      ownVoiceState({ camera: true });
      s.bus.clientEvent('cameraState', camera);
      return camera;
    },
    stop_desktop_camera() {
      const was = camera.on;
      camera = { ...camera, on: false, paused: false };
      if (was) ownVoiceState({ camera: false });
      s.bus.clientEvent('cameraState', camera);
      return camera;
    },
    set_camera_paused(a) {
      if (!camera.on) throw refuse(C.CAMERA, 'camera: the camera is off');
      camera = { ...camera, paused: !!a.paused };
      s.bus.clientEvent('cameraState', camera);
      return camera;
    },
    // a still of the previewed camera, as the shell answers with a picture of what it sees
    camera_preview_image: () => (camera.preview ? sourceThumbnail({ kind: 'window', id: camera.deviceId ?? cameraDevice ?? 'cam-builtin', title: 'Kamera' }) : null),
    watch_camera(a) {
      if (w().voice.state === 'idle') throw refuse(C.NOT_IN_VOICE, 'not in voice');
      watchedCameras.add(String(a.userId));
      return null;
    },
    unwatch_camera(a) {
      watchedCameras.delete(String(a.userId));
      return null;
    },
    show_inline_camera(a) {
      const id = String(a.userId);
      const own = id === w().me.id;
      if (own ? !camera.on : !watchedCameras.has(id)) throw refuse(C.VIEWER, 'the camera is not being watched');
      reportSize(id, true, 1280, 720);
      return null;
    },
    hide_inline_camera: () => null,
    set_viewer_camera: () => null,
    // screen shares and streams
    list_share_sources: () => SHARE_SOURCES.map((x) => ({ ...x })),
    share_preview(a) {
      const src = SHARE_SOURCES.find((x) => x.kind === a.kind && x.id === a.sourceId);
      return src ? sourceThumbnail(src) : null;
    },
    share_preview_live(a) {
      const src = SHARE_SOURCES.find((x) => x.kind === a.kind && x.id === a.sourceId);
      return src && !src.minimized ? liveFrame(src, now()) : new Uint8Array(0);
    },
    share_modes() {
      const world = w();
      if (world.voice.state !== 'connected') return { p2p: false, server: false, serverNeedsPlan: false };
      const server = (world.entitlements?.limits ?? tierLimits(world.entitlements?.tier ?? 'free')).server_stream === true;
      return { p2p: true, server, serverNeedsPlan: !server };
    },
    start_screen_share(a) {
      const world = w();
      if (world.voice.state !== 'connected') throw refuse(C.NOT_IN_VOICE, 'not in voice');
      const src = SHARE_SOURCES.find((x) => x.kind === a.kind && x.id === a.sourceId);
      if (!src) throw refuse(C.VOICE, 'voice: video error: the source cannot be captured');
      share = { source: src, resolution: String(a.resolution ?? 'auto'), audio: a.audio ?? 'app', mode: a.mode === 'p2p' ? 'p2p' : 'server' };
      const size = shareSize(src, share.resolution);
      const since = now();
      ownVoiceState({ streaming: true, streamingSince: since, stream: { mode: share.mode, companion: false, audio: share.audio !== 'none', width: size.width, height: size.height, since } });
      s.bus.clientEvent('shareState', { sharing: true, ...size });
      return { ...size, audio: share.audio !== 'none' };
    },
    update_screen_share(a) {
      if (!share) throw refuse(C.VOICE, 'voice: nothing is shared');
      const set = (a.settings ?? {}) as Rec;
      const src = share.mode === 'server' ? (SHARE_SOURCES.find((x) => x.kind === set.kind && x.id === set.sourceId) ?? share.source) : share.source;
      share = { ...share, source: src, resolution: String(set.resolution ?? 'auto'), audio: set.audio ?? 'app' };
      const size = shareSize(src, share.resolution);
      s.bus.clientEvent('shareState', { sharing: true, ...size });
      return { ...size, audio: share.audio !== 'none' };
    },
    stop_screen_share() {
      if (!share) return null;
      share = null;
      ownVoiceState({ streaming: false, streamingSince: null, stream: null });
      s.bus.clientEvent('shareState', { sharing: false, width: null, height: null });
      return null;
    },
    watch_stream(a) {
      const world = w();
      const v = world.guilds.flatMap((g) => g.voiceStates).find((x: Rec) => x.userId === a.userId);
      if (!v || !v.streaming || !world.voice.channelId || v.channelId !== world.voice.channelId) throw refuse(C.VOICE, 'voice: voice error: not streaming');
      const id = String(a.userId);
      if (!s.voiceActivity.watching.has(id)) {
        s.voiceActivity.watching.add(id);
        s.bus.clientEvent('watching', { userId: id, watching: true });
      }
      return null;
    },
    stop_watching(a) {
      if (s.voiceActivity.watching.delete(String(a.userId))) s.bus.clientEvent('watching', { userId: String(a.userId), watching: false });
      return null;
    },
    open_stream_window(a) {
      const id = String(a.userId);
      if (id === w().me.id ? !share : !s.voiceActivity.watching.has(id)) throw refuse(C.VIEWER, 'the stream is not being watched');
      return null;
    },
    show_inline_stream(a) {
      const id = String(a.userId);
      const own = id === w().me.id;
      if (own ? !share : !s.voiceActivity.watching.has(id)) throw refuse(C.VIEWER, 'the stream is not being watched');
      const size = own && share ? shareSize(share.source, share.resolution) : { width: 1920, height: 1080 };
      reportSize(id, false, size.width, size.height);
      return null;
    },
    hide_inline_stream: () => null,
    set_inline_viewports(a) {
      s.inlineViewports = Array.isArray(a.tiles) ? a.tiles : [];
      return null;
    },
    stream_visibility: () => ({ main: true, popout: false }),
    overlay_state: () => ({ view: null, people: [], speaking: [], placing: false, align: ['start', 'start'] }),
    // notification and personal settings
    get_notification_settings: () => notifications,
    update_notification_settings(a) {
      const patch = (a.patch ?? {}) as Rec;
      const merge = (into: Rec, p: Rec) => {
        const out = { ...into };
        for (const [k, v] of Object.entries(p ?? {})) {
          if (v === null) delete out[k];
          else out[k] = v;
        }
        return out;
      };
      notifications = {
        global: patch.global ? { ...notifications.global, ...patch.global } : notifications.global,
        guilds: merge(notifications.guilds, patch.guilds),
        dms: merge(notifications.dms, patch.dms),
      };
      s.bus.clientEvent('notificationSettings', notifications);
      return notifications;
    },
    get_personal_settings: () => personal,
    refresh_personal_settings: () => personal,
    update_personal_settings(a) {
      const patch = (a.patch ?? {}) as Rec;
      const sounds = { ...personal.sounds };
      if (patch.sounds?.set != null) sounds.set = SOUND_SETS.includes(patch.sounds.set) ? patch.sounds.set : 'unknown';
      if (patch.sounds?.events) {
        const off = new Set<string>(sounds.off);
        for (const [event, on] of Object.entries(patch.sounds.events as Record<string, boolean>)) {
          if (!SOUND_EVENTS.includes(event)) continue;
          if (on) off.delete(event);
          else off.add(event);
        }
        sounds.off = SOUND_EVENTS.filter((e) => off.has(e));
      }
      let statusColors = personal.statusColors;
      if (patch.statusColors !== undefined) {
        const kept = Object.fromEntries(
          STATUSES.filter((st) => typeof patch.statusColors?.[st] === 'string' && /^#[0-9a-fA-F]{6}$/.test(patch.statusColors[st])).map((st) => [st, patch.statusColors[st].toLowerCase()]),
        );
        statusColors = Object.keys(kept).length ? kept : null;
      }
      personal = { sounds, statusColors };
      s.bus.clientEvent('personalSettings', personal);
      return personal;
    },
    status_color_presets: () => STATUS_PRESETS,
    status_color_warnings: (a) => statusColorWarnings((a.colors ?? {}) as Record<string, unknown>, String(a.background ?? '#0b0e1a')),
  };
}
