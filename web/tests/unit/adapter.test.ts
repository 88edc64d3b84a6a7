import { describe, expect, it } from 'vitest';
import manifest from '../../src/lib/commands.manifest.json';
import { createAdapter, type Adapter } from '../../src/lib/adapter/adapter';
import { normalizeError } from '../../src/lib/adapter/errors';
import { EVENT_CHANNELS, RULE_METHODS, UNWRAPPED_COMMANDS } from '../../src/lib/adapter/methods';
import type { Runtime } from '../../src/lib/adapter/runtime';

type Call = { command: string; args?: Record<string, unknown>; body?: Uint8Array; headers?: Record<string, string> };

function recorder(reply: unknown = null, fail?: unknown) {
  const calls: Call[] = [];
  const windowCalls: string[] = [];
  const channels: string[] = [];
  const runtime: Runtime = {
    invoke: async (command, args) => {
      calls.push({ command, args });
      if (fail !== undefined) throw fail;
      return reply;
    },
    invokeRaw: async (command, body, headers) => {
      calls.push({ command, body, headers });
      if (fail !== undefined) throw fail;
      return reply;
    },
    listen: async (channel) => {
      channels.push(channel);
      return () => {};
    },
    window: {
      toggleMaximize: async () => void windowCalls.push('toggleMaximize'),
      close: async () => void windowCalls.push('close'),
      startDragging: async () => void windowCalls.push('startDragging'),
      setTitle: async (t) => void windowCalls.push(`setTitle:${t}`),
      isMaximized: async () => {
        if (fail !== undefined) throw fail;
        return true;
      },
      onResized: async () => () => {},
    },
    appVersion: async () => '0.9.15',
  };
  const adapter: Adapter = createAdapter(runtime, { kind: 'test', nativePushToTalk: true });
  return { adapter, calls, windowCalls, channels };
}

const commands = manifest.commands as Record<string, { args?: string[]; headers?: string[]; body?: string; windows: string[] }>;

// Every method the adapter offers besides the rule methods, with sample arguments.
const FILE = new Blob([new Uint8Array([1, 2, 3])], { type: 'image/png' });
const SPECIAL: Record<string, unknown[]> = {
  register: ['https://s', 'ada', 'a@b.c', 'password1', { acceptTerms: true, abroadTransferConsent: true }, 'INV'],
  sendMessage: ['1', 'hi', ['5'], { messageId: '9', mention: true }],
  moderateVoiceMember: ['1', '2', { serverMute: true, serverDeaf: false }],
  listCameras: [],
  sharePreviewLive: ['screen', 's1'],
  setCameraPreview: ['cam'],
  uploadAttachment: ['1', Object.assign(FILE, { name: 'a.png' }), 'u1'],
  uploadAttachmentWith: ['1', FILE, { placeholder: 'ph', hdOf: '7' }, 'u1'],
  uploadVoice: ['1', FILE, { durationMs: 1234.6, waveform: 'AAEC' }, 'u1'],
  setImage: ['avatar', FILE, '3'],
  setWebhookAvatar: ['4', FILE],
  createEmoji: ['1', 'my emoji', FILE],
};

describe('the method table against the command manifest', () => {
  it('every rule method sends exactly the manifest arguments of its command', async () => {
    for (const [method, rule] of RULE_METHODS) {
      const entry = commands[rule.command];
      expect(entry, rule.command).toBeDefined();
      expect(entry.body, rule.command).toBeUndefined();
      expect(rule.params, rule.command).toEqual(entry.args);
      const { adapter, calls } = recorder();
      await adapter[method](...rule.params.map((p) => `v:${p}`));
      expect(calls[0].command).toBe(rule.command);
      expect(Object.keys(calls[0].args ?? {}).sort(), method).toEqual([...entry.args!].sort());
    }
  });

  it('every special method reaches a manifest command with its arguments or headers', async () => {
    for (const [method, args] of Object.entries(SPECIAL)) {
      const { adapter, calls } = recorder(method === 'sharePreviewLive' ? new Uint8Array([1]) : null);
      await adapter[method](...args);
      const call = calls[0];
      const entry = commands[call.command];
      expect(entry, method).toBeDefined();
      if (entry.body === 'raw') {
        expect(call.headers, method).toBeDefined();
        for (const h of Object.keys(call.headers!)) expect(entry.headers, `${method} ${h}`).toContain(h);
      } else {
        expect(Object.keys(call.args ?? {}).sort(), method).toEqual([...entry.args!].sort());
      }
    }
  });

  it('every manifest command is reached by a method or deliberately left unwrapped', () => {
    const reached = new Set<string>([...RULE_METHODS.values()].map((r) => r.command));
    for (const c of ['register', 'send_message', 'moderate_voice_member', 'cameras', 'share_preview_live', 'set_camera_preview',
      'upload_attachment', 'upload_attachment_with', 'upload_voice', 'set_image', 'set_webhook_avatar', 'create_emoji']) reached.add(c);
    for (const c of UNWRAPPED_COMMANDS) reached.add(c);
    expect([...reached].sort()).toEqual(Object.keys(commands).sort());
  });

  it('the overlay page may call only what it needs', () => {
    const overlay = Object.entries(commands).filter(([, c]) => c.windows.includes('overlay')).map(([n]) => n);
    expect(overlay.sort()).toEqual(['overlay_state', 'set_overlay_placing']);
    for (const [name, c] of Object.entries(commands)) {
      expect(c.windows.every((w) => manifest.windows.includes(w)), name).toBe(true);
    }
  });

  it('subscribes each event method on its channel', async () => {
    const { adapter, channels } = recorder();
    for (const method of Object.keys(EVENT_CHANNELS)) await adapter[method](() => {});
    expect(channels).toEqual(Object.values(EVENT_CHANNELS));
  });
});

describe('telling rows', () => {
  it('sendMessage without a reply sends an empty attachment list and no reply keys', async () => {
    const { adapter, calls } = recorder();
    await adapter.sendMessage('1', 'hi');
    expect(calls[0]).toEqual({ command: 'send_message', args: { channelId: '1', content: 'hi', attachmentIds: [] } });
  });

  it('sendMessage with a reply adds replyTo and mentionReplied', async () => {
    const { adapter, calls } = recorder();
    await adapter.sendMessage('1', 'hi', undefined, { messageId: '9', mention: false });
    expect(calls[0].args).toEqual({ channelId: '1', content: 'hi', attachmentIds: [], replyTo: '9', mentionReplied: false });
  });

  it.each([
    ['listMessages', ['1'], { channelId: '1', before: null, limit: null }],
    ['hideInlineStream', [], { userId: null }],
    ['joinVoice', ['5'], { channelId: '5', replaceOtherDevice: false }],
    ['watchStream', ['5'], { userId: '5', popout: true }],
    ['createInvite', ['5'], { guildId: '5', options: {} }],
    ['adminGuilds', [], { includeReview: false }],
    ['moveVoiceMember', ['g', 'u', 'c'], { guildId: 'g', userId: 'u', channelId: 'c', connectionId: null }],
    ['moderateVoiceMember', ['g', 'u', { serverMute: true }], { guildId: 'g', userId: 'u', serverMute: true, serverDeaf: null }],
    ['previewSound', ['join'], { sound: 'join', set: null }],
    ['updateMe', [{ bio: 'x' }], { request: { bio: 'x' } }],
    ['markRead', ['7'], { channelId: '7' }],
  ])('%s(%j) sends %j', async (method, args, expected) => {
    const { adapter, calls } = recorder();
    await adapter[method](...args);
    expect(calls[0].args).toEqual(expected);
  });

  it('a method without parameters sends no argument object', async () => {
    const { adapter, calls } = recorder();
    await adapter.getSnapshot();
    expect(calls[0]).toEqual({ command: 'get_snapshot', args: undefined });
  });

  it('register lifts the consents to top-level arguments', async () => {
    const { adapter, calls } = recorder();
    await adapter.register('https://s', 'ada', 'a@b.c', 'pw', { acceptTerms: true, abroadTransferConsent: false });
    expect(calls[0].args).toEqual({
      serverUrl: 'https://s', username: 'ada', email: 'a@b.c', password: 'pw', inviteCode: null, acceptTerms: true, abroadTransferConsent: false,
    });
  });

  it('setImage with no file clears the user picture with an empty body', async () => {
    const { adapter, calls } = recorder();
    await adapter.setImage('avatar', null);
    expect(calls[0].command).toBe('set_image');
    expect(calls[0].body).toEqual(new Uint8Array(0));
    expect(calls[0].headers).toEqual({ 'x-kind': 'avatar', 'x-content-type': 'application/octet-stream', 'x-guild-id': '' });
  });

  it.each([
    [undefined, 'file'],
    ['my photo.png', 'my%20photo.png'],
    ['şeker ğ.jpg', '%C5%9Feker%20%C4%9F.jpg'],
  ])('an upload named %s is sent as %s', async (name, header) => {
    const { adapter, calls } = recorder();
    const file = new Blob([new Uint8Array([9, 8])]);
    if (name) Object.defineProperty(file, 'name', { value: name });
    await adapter.uploadAttachment('1', file, 'u');
    expect(calls[0].headers).toEqual({ 'x-channel-id': '1', 'x-filename': header, 'x-content-type': 'application/octet-stream', 'x-upload-id': 'u' });
    expect(calls[0].body).toEqual(new Uint8Array([9, 8]));
  });

  it('uploadAttachmentWith adds only the extra headers given', async () => {
    const { adapter, calls } = recorder();
    await adapter.uploadAttachmentWith('1', FILE, { hdOf: '7' }, 'u');
    expect(calls[0].headers!['x-hd-of']).toBe('7');
    expect('x-placeholder' in calls[0].headers!).toBe(false);
  });

  it('uploadVoice rounds the duration and names no file', async () => {
    const { adapter, calls } = recorder();
    await adapter.uploadVoice('1', new Blob([]), { durationMs: 1234.6, waveform: 'AAE' }, 'u');
    expect(calls[0].headers).toEqual({
      'x-channel-id': '1', 'x-content-type': 'audio/mp4', 'x-upload-id': 'u', 'x-voice-duration-ms': '1235', 'x-voice-waveform': 'AAE',
    });
  });

  it('createEmoji percent-encodes the name', async () => {
    const { adapter, calls } = recorder();
    await adapter.createEmoji('1', 'çay bardağı', FILE);
    expect(calls[0].headers!['x-name']).toBe(encodeURIComponent('çay bardağı'));
    expect(calls[0].headers!['x-content-type']).toBe('image/png');
  });

  it.each([
    [new Uint8Array(0), null],
    [null, null],
  ])('sharePreviewLive with no frame resolves null', async (reply, expected) => {
    const { adapter } = recorder(reply);
    expect(await adapter.sharePreviewLive('screen', '1')).toBe(expected);
  });

  it('sharePreviewLive turns bytes into a JPEG blob', async () => {
    const { adapter } = recorder([0xff, 0xd8, 0xff]);
    const blob: Blob = await adapter.sharePreviewLive('screen', '1');
    expect(blob.type).toBe('image/jpeg');
    expect(new Uint8Array(await blob.arrayBuffer())).toEqual(new Uint8Array([0xff, 0xd8, 0xff]));
  });

  it('setCameraPreview resolves with nothing', async () => {
    const { adapter } = recorder({ on: true });
    expect(await adapter.setCameraPreview('')).toBeUndefined();
  });

  it('window functions go to the window and are not normalised', async () => {
    const { adapter, windowCalls, calls } = recorder(null, 'boom');
    await adapter.toggleMaximizeWindow();
    await adapter.setWindowTitle('Vell');
    expect(windowCalls).toEqual(['toggleMaximize', 'setTitle:Vell']);
    expect(calls).toEqual([]);
    await expect(adapter.onWindowMaximized(() => {})).rejects.toBe('boom');
  });

  it('onWindowMaximized reports the state at once', async () => {
    const { adapter } = recorder();
    const seen: boolean[] = [];
    await adapter.onWindowMaximized((m: boolean) => seen.push(m));
    expect(seen).toEqual([true]);
  });
});

describe('error normalisation', () => {
  it.each([
    ['a command-not-found text', 'Command foo_bar not found', { code: 'notImplemented', message: 'Command foo_bar not found' }],
    ['an error object', new Error('disk on fire'), { code: 'unknown', message: 'disk on fire' }],
    ['an error naming a missing command', new Error('command x was NOT FOUND'), { code: 'notImplemented', message: 'command x was NOT FOUND' }],
    ['a number', 42, { code: 'unknown', message: '' }],
    ['null', null, { code: 'unknown', message: '' }],
    ['a record with a numeric message', { code: 40400, message: 7, retryAfterMs: 5 }, { code: 40400, message: '', retryAfterMs: 5 }],
    ['a record with a text code', { code: 'x', message: 'm' }, { code: 'x', message: 'm' }],
    ['a record without a code', { message: 'command a not found' }, { code: 'unknown', message: '' }],
  ])('%s', (_n, thrown, expected) => {
    expect(normalizeError(thrown)).toEqual(expected);
  });

  it('every command method rejects with the normalised error', async () => {
    const { adapter } = recorder(null, { code: 40100, message: 'unauthorized', errors: [{ field: 'x', message: 'y' }] });
    await expect(adapter.login('s', 'u', 'p')).rejects.toEqual({ code: 40100, message: 'unauthorized', errors: [{ field: 'x', message: 'y' }] });
    const r2 = recorder(null, 'command login not found');
    await expect(r2.adapter.login('s', 'u', 'p')).rejects.toEqual({ code: 'notImplemented', message: 'command login not found' });
    const r3 = recorder(null, new Error('x'));
    await expect(r3.adapter.setImage('avatar', null)).rejects.toEqual({ code: 'unknown', message: 'x' });
  });
});
