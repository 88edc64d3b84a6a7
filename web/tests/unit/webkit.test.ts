import { afterEach, describe, expect, it, vi } from 'vitest';
import { createAdapter } from '../../src/lib/adapter/adapter';
import { inShell } from '../../src/lib/adapter/runtime';
import { webkitRuntime } from '../../src/lib/adapter/webkit';

// The shell as the page meets it: a POST to /__command/<name> with the arguments'
// JSON text; `answer` gets {name, args} and gives {ok, value} or {ok, error} (a
// Response it gives goes as it stands).
function shellGlobal(answer: (m: any) => unknown) {
  const posted: any[] = [];
  vi.stubGlobal('fetch', async (url: string, init: RequestInit) => {
    expect(init.method).toBe('POST');
    // marked as arguments: a raw body (an upload) may be JSON too
    expect((init.headers as Record<string, string>)['x-call-arguments']).toBe('json');
    const name = decodeURIComponent(url.replace(/^\/__command\//, ''));
    const message = { name, args: JSON.parse(String(init.body)) };
    posted.push(message);
    const reply = answer(message) as any;
    if (reply instanceof Response) return reply;
    const json = { 'Content-Type': 'application/json' };
    return reply.ok
      ? new Response(JSON.stringify(reply.value ?? null), { headers: json })
      : new Response(JSON.stringify(reply.error), { status: 400, headers: json });
  });
  return { g: {} as Record<string, any>, posted };
}

afterEach(() => vi.unstubAllGlobals());

describe('the desktop shell runtime', () => {
  it('is chosen only when the shell marked the page', () => {
    expect(inShell({})).toBe(false);
    expect(inShell({ __ORU_SHELL__: 'yes' })).toBe(false);
    expect(inShell({ __ORU_SHELL__: true })).toBe(true);
  });

  it('invokes commands as a POST to the shell and unwraps the reply', async () => {
    const { g, posted } = shellGlobal(() => ({ ok: true, value: { id: '1' } }));
    const adapter = createAdapter(webkitRuntime(g), { kind: 'desktop', nativePushToTalk: true });
    expect(await adapter.markRead('7')).toEqual({ id: '1' });
    expect(posted).toEqual([{ name: 'mark_read', args: { channelId: '7' } }]);
  });

  it('sends arguments taken from reactive state as plain values', async () => {
    const { g, posted } = shellGlobal(() => ({ ok: true, value: '9' }));
    const adapter = createAdapter(webkitRuntime(g), { kind: 'desktop', nativePushToTalk: true });
    const target = new Proxy({ kind: 'message', channelId: '1', messageId: '2' }, {});
    await adapter.report(target, 'spam', null);
    expect(posted[0].args.target).toEqual({ kind: 'message', channelId: '1', messageId: '2' });
    expect(() => structuredClone(target)).toThrow();
  });

  it('a refusal arrives as the normalised error', async () => {
    const { g } = shellGlobal(() => ({ ok: false, error: { code: 40300, message: 'missing permissions', key: 'x' } }));
    const adapter = createAdapter(webkitRuntime(g), { kind: 'desktop', nativePushToTalk: true });
    await expect(adapter.kickMember('1', '2')).rejects.toEqual({ code: 40300, message: 'missing permissions', key: 'x' });
    // An answer that says JSON and is not, or is neither JSON nor bytes for a JSON command.
    for (const reply of [new Response('{"id":', { headers: { 'Content-Type': 'application/json' } }), new Response('oops', { status: 500 })]) {
      const bad = shellGlobal(() => reply);
      const a2 = createAdapter(webkitRuntime(bad.g), { kind: 'desktop', nativePushToTalk: true });
      await expect(a2.logout()).rejects.toMatchObject({ code: 'unknown' });
    }
  });

  it('window functions and the version are the shell built-ins', async () => {
    const { g, posted } = shellGlobal((m) => ({ ok: true, value: m.name === 'plugin:app|version' ? '0.9.15' : true }));
    const rt = webkitRuntime(g);
    expect(await rt.appVersion()).toBe('0.9.15');
    expect(await rt.window.isMaximized()).toBe(true);
    await rt.window.setTitle('Vell');
    expect(posted.map((m) => m.name)).toEqual(['plugin:app|version', 'plugin:window|is_maximized', 'plugin:window|set_title']);
    expect(posted[2].args).toEqual({ value: 'Vell' });
  });

  it('delivers event batches in order to the channel listeners until unlistened', async () => {
    const { g } = shellGlobal(() => ({ ok: true, value: null }));
    const rt = webkitRuntime(g);
    const seen: unknown[] = [];
    const stop = await rt.listen('client://event', (p) => seen.push(p));
    await rt.listen('update://status', (p) => seen.push(['update', p]));
    g.__oruEvents([
      ['client://event', { type: 'a' }],
      ['update://status', { state: 'idle' }],
      ['client://event', { type: 'b' }],
      ['other://x', 1],
    ]);
    stop();
    g.__oruEvents([['client://event', { type: 'c' }]]);
    expect(seen).toEqual([{ type: 'a' }, ['update', { state: 'idle' }], { type: 'b' }]);
  });

  it('hands batches that came before the runtime to the first listener of each channel, once', async () => {
    const { g } = shellGlobal(() => ({ ok: true, value: null }));
    g.__oruEarly = [
      [['overlay://state', { people: 1 }]],
      [['overlay://speaking', { id: 'a' }], ['overlay://state', { people: 2 }]],
    ];
    const rt = webkitRuntime(g);
    expect(g.__oruEarly).toBeUndefined();
    const states: unknown[] = [];
    const speaking: unknown[] = [];
    await rt.listen('overlay://state', (p) => states.push(p));
    expect(states).toEqual([{ people: 1 }, { people: 2 }]);
    g.__oruEvents([['overlay://state', { people: 3 }]]);
    await rt.listen('overlay://state', (p) => states.push(['second', p]));
    expect(states).toEqual([{ people: 1 }, { people: 2 }, { people: 3 }]);
    await rt.listen('overlay://speaking', (p) => speaking.push(p));
    expect(speaking).toEqual([{ id: 'a' }]);
  });

  it('raw bodies go as a POST with their headers; bytes and JSON answers are told apart', async () => {
    const requests: Array<{ url: string; init: RequestInit }> = [];
    const replies = [
      new Response(JSON.stringify({ id: '9' }), { headers: { 'Content-Type': 'application/json' } }),
      new Response(new Uint8Array([1, 2]), { headers: { 'Content-Type': 'application/octet-stream' } }),
      new Response(JSON.stringify({ code: 42901, message: 'budget' }), { status: 429, headers: { 'Content-Type': 'application/json' } }),
    ];
    vi.stubGlobal('fetch', async (url: string, init: RequestInit) => {
      requests.push({ url, init });
      return replies.shift()!;
    });
    const rt = webkitRuntime({});
    const adapter = createAdapter(rt, { kind: 'desktop', nativePushToTalk: true });
    expect(await adapter.setImage('icon', new Blob([new Uint8Array([5])], { type: 'image/png' }), '4')).toEqual({ id: '9' });
    expect(requests[0].url).toBe('/__command/set_image');
    expect(requests[0].init.method).toBe('POST');
    expect(requests[0].init.headers).toEqual({ 'x-kind': 'icon', 'x-content-type': 'image/png', 'x-guild-id': '4' });
    const preview: Blob = await adapter.sharePreviewLive('window', 'w1');
    expect(requests[1].init.body).toBe('{"kind":"window","sourceId":"w1"}');
    expect(new Uint8Array(await preview.arrayBuffer())).toEqual(new Uint8Array([1, 2]));
    await expect(adapter.setImage('icon', null)).rejects.toEqual({ code: 42901, message: 'budget' });
  });
});
