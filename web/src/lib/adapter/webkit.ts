// The desktop shell's page runtime as the page reaches it:
// - JSON commands and the shell's built-in functions go through the script
//   message handler "oru" with a reply: the page posts {kind: "invoke",
//   command, args} or {kind: "builtin", function: "plugin:window|close", args}
//   and the shell answers {ok: true, value} or {ok: false, error}.
// - Raw bodies go as a POST to "/__command/<name>" on the page's own origin
//   with their parameters as headers; so do the commands that answer bytes,
//   with their argument object as a JSON body (bytes never cross the message
//   handler). A JSON answer is parsed, any other answer is the reply's bytes;
//   a failure answers an error object as JSON with a status other than 200.
// - Events arrive in order as batches through window.__oruEvents([[channel,
//   payload], ...]); the window's resize arrives on "window://resized".
//   A page the shell pushes to as soon as it loads (the overlay) may get
//   batches before its scripts have run: the shell then appends them to
//   window.__oruEarly, and each channel's first listener receives its own.
import type { Runtime, Unlisten } from './runtime';

// The commands whose reply is raw bytes.
export const BYTE_REPLIES = new Set(['attachment_bytes', 'share_preview_live']);

interface MessageHandler {
  postMessage(message: unknown): Promise<unknown>;
}

type Envelope = { ok: true; value: unknown } | { ok: false; error: unknown };

export function webkitRuntime(g: Record<string, any> = globalThis as any): Runtime {
  const handler = (): MessageHandler => {
    const h = g.webkit?.messageHandlers?.oru as MessageHandler | undefined;
    if (!h) throw new Error('the shell runtime is not available');
    return h;
  };
  const post = async (message: Record<string, unknown>) => {
    // The shell reads the message as JSON: it goes as plain JSON values. Arguments
    // taken from reactive state are proxies, which the message channel cannot copy.
    const reply = (await handler().postMessage(JSON.parse(JSON.stringify(message)))) as Envelope;
    if (reply && reply.ok === true) return reply.value;
    throw reply && reply.ok === false ? reply.error : new Error('malformed reply from the shell');
  };

  const deliver = (channel: string, h: (p: unknown) => void, payload: unknown) => {
    try {
      h(payload);
    } catch (e) {
      console.error(`event handler for ${channel} failed`, e);
    }
  };
  const listeners = new Map<string, Set<(p: unknown) => void>>();
  // Batches that arrived before this runtime was in place, bounded like the shell's queue.
  let early: Array<[string, unknown]> = Array.isArray(g.__oruEarly) ? g.__oruEarly.flat().slice(-256) : [];
  delete g.__oruEarly;
  g.__oruEvents = (batch: Array<[string, unknown]>) => {
    for (const [channel, payload] of batch) {
      for (const h of [...(listeners.get(channel) ?? [])]) deliver(channel, h, payload);
    }
  };
  const listen = async (channel: string, h: (p: unknown) => void): Promise<Unlisten> => {
    let set = listeners.get(channel);
    if (!set) listeners.set(channel, (set = new Set()));
    const entry = (p: unknown) => h(p);
    set.add(entry);
    if (set.size === 1 && early.some(([c]) => c === channel)) {
      const mine = early.filter(([c]) => c === channel);
      early = early.filter(([c]) => c !== channel);
      for (const [, payload] of mine) deliver(channel, entry, payload);
    }
    return () => set!.delete(entry);
  };
  const builtin = (fn: string, args: Record<string, unknown> = {}) => post({ kind: 'builtin', function: fn, args });
  const viaScheme = async (command: string, body: BodyInit, headers: Record<string, string>) => {
    const res = await fetch(`/__command/${encodeURIComponent(command)}`, { method: 'POST', headers, body });
    const type = res.headers.get('Content-Type') ?? '';
    if (!res.ok) throw type.startsWith('application/json') ? await res.json() : new Error(await res.text());
    if (type.startsWith('application/json')) return res.json();
    return new Uint8Array(await res.arrayBuffer());
  };

  return {
    invoke: (command, args) =>
      BYTE_REPLIES.has(command)
        ? viaScheme(command, JSON.stringify(args ?? {}), { 'Content-Type': 'application/json' })
        : post({ kind: 'invoke', command, args: args ?? {} }),
    invokeRaw: (command, body, headers) => viaScheme(command, body as BodyInit, headers),
    listen,
    window: {
      toggleMaximize: async () => void (await builtin('plugin:window|toggle_maximize')),
      close: async () => void (await builtin('plugin:window|close')),
      startDragging: async () => void (await builtin('plugin:window|start_dragging')),
      setTitle: async (title) => void (await builtin('plugin:window|set_title', { value: title })),
      isMaximized: async () => (await builtin('plugin:window|is_maximized')) === true,
      onResized: (h) => listen('window://resized', () => h()),
    },
    appVersion: async () => String(await builtin('plugin:app|version')),
  };
}
