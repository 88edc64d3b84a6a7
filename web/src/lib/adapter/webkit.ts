// The desktop shell's page runtime as the page reaches it:
// - Every call (a command, or one of the shell's built-in functions such as
//   "plugin:window|close") goes as a POST to "/__command/<name>" on the page's
//   own origin: its arguments as a JSON object in the body, marked by the header
//   "x-call-arguments: json", or, for a command that takes a raw body, the body
//   with its parameters as headers. A JSON
//   answer is parsed, any other answer is the reply's bytes; a failure answers
//   an error as JSON with a status other than 200. No call crosses as a script
//   value: the engine's copies of script values into the shell's process leave
//   names behind in a string table there, which ends that process at a later copy.
// - Events arrive in order as batches through window.__oruEvents([[channel,
//   payload], ...]); the window's resize arrives on "window://resized".
//   A page may get batches before its scripts have run (the shell pushes to
//   the overlay as soon as it loads, and the program's first events reach
//   the main page while its modules load): the shell then appends them to
//   window.__oruEarly, and each channel's first listener receives its own.
import type { Runtime, Unlisten } from './runtime';

export function webkitRuntime(g: Record<string, any> = globalThis as any): Runtime {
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
  const viaScheme = async (command: string, body: BodyInit, headers: Record<string, string>) => {
    const res = await fetch(`/__command/${encodeURIComponent(command)}`, { method: 'POST', headers, body });
    const type = res.headers.get('Content-Type') ?? '';
    if (!res.ok) throw type.startsWith('application/json') ? await res.json() : new Error(await res.text());
    if (type.startsWith('application/json')) return res.json();
    return new Uint8Array(await res.arrayBuffer());
  };

  // Arguments taken from reactive state are proxies: their JSON text is their plain values.
  // The mark tells the shell the body is the arguments, not a raw body.
  const call = (name: string, args: unknown) =>
    viaScheme(name, JSON.stringify(args ?? {}), { 'Content-Type': 'application/json', 'x-call-arguments': 'json' });
  const builtin = (fn: string, args: Record<string, unknown> = {}) => call(fn, args);

  return {
    invoke: (command, args) => call(command, args),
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
