import { describe, expect, it, vi } from 'vitest';
import { ErrorCode as C } from '../../src/lib/adapter/errors';
import { revealedLetters, TRANSCRIPT_TIMEOUT_MS, TranscriptStore } from '../../src/lib/stores/transcripts.svelte';
import { BatchQueue, TranslationStore, type TranslationDeps } from '../../src/lib/stores/translation.svelte';
import { UrlCache, waveformBars } from '../../src/lib/views/messages/voicePlayback.svelte';

// A hand-driven clock for timers.
function fakeTimers() {
  let now = 0;
  let seq = 0;
  const due = new Map<number, { at: number; run: () => void }>();
  return {
    set: (run: () => void, ms: number) => {
      due.set(++seq, { at: now + ms, run });
      return seq;
    },
    clear: (id: unknown) => due.delete(id as number),
    advance(ms: number) {
      now += ms;
      for (const [id, t] of [...due].sort((a, b) => a[1].at - b[1].at)) {
        if (t.at <= now && due.has(id)) {
          due.delete(id);
          t.run();
        }
      }
    },
    get pending() {
      return due.size;
    },
  };
}

const errTexts = { unavailable: 'unavailable', failed: 'failed', busy: 'busy', tooMany: 'tooMany', gone: 'gone', timeout: 'timeout', generic: 'generic' };
const refusal = (code: number, message = 'why') => Object.assign(new Error(message), { code, message });

describe('transcripts', () => {
  function setup(request: () => Promise<unknown> = async () => ({ status: 'queued' })) {
    const timers = fakeTimers();
    const requestTranscript = vi.fn(request);
    const store = new TranscriptStore({ requestTranscript, texts: () => errTexts, setTimer: timers.set, clearTimer: timers.clear });
    return { store, timers, requestTranscript };
  }

  it('a request stays working until the transcript arrives, and is not sent twice', async () => {
    const { store, requestTranscript } = setup();
    await store.request('c', 'm', 'a1');
    await store.request('c', 'm', 'a1');
    expect(requestTranscript).toHaveBeenCalledTimes(1);
    expect(store.of('a1')).toEqual({ status: 'working' });
    store.apply({ attachmentId: 'a1', status: 'done', transcript: { text: 'hello', language: 'en' } });
    expect(store.of('a1')).toEqual({ status: 'done', text: 'hello', language: 'en' });
  });

  it('a late "running" does not take a finished transcript back', () => {
    const { store } = setup();
    store.apply({ attachmentId: 'a1', status: 'done', transcript: { text: 'x' } });
    store.apply({ attachmentId: 'a1', status: 'running' });
    expect(store.of('a1')?.status).toBe('done');
  });

  it('a transcript still working after 12 minutes fails with the time-out text', async () => {
    const { store, timers } = setup();
    await store.request('c', 'm', 'a1');
    timers.advance(TRANSCRIPT_TIMEOUT_MS - 1);
    expect(store.of('a1')?.status).toBe('working');
    timers.advance(1);
    expect(store.of('a1')).toEqual({ status: 'failed', error: 'timeout' });
  });

  it('a transcript that arrives in time cancels the time-out', async () => {
    const { store, timers } = setup();
    await store.request('c', 'm', 'a1');
    store.apply({ attachmentId: 'a1', status: 'done', transcript: { text: 'ok', language: 'tr' } });
    expect(timers.pending).toBe(0);
    timers.advance(TRANSCRIPT_TIMEOUT_MS);
    expect(store.of('a1')?.status).toBe('done');
  });

  it.each([
    [C.TRANSCRIPTION_UNAVAILABLE, 'unavailable', false],
    [C.TRANSCRIPTION_FAILED, 'failed', true],
    [C.TRANSCRIPTION_BUSY, 'busy', true],
    [C.RATE_LIMITED, 'tooMany', true],
    [C.NOT_FOUND, 'gone', true],
    [C.INTERNAL, 'generic why', true],
  ])('refusal %i shows "%s"', async (code, text, available) => {
    const { store } = setup(async () => {
      throw refusal(code);
    });
    await store.request('c', 'm', 'a1');
    expect(store.of('a1')).toEqual({ status: 'failed', error: text });
    expect(store.available).toBe(available);
  });

  it('a failed transcript may be requested again; a request unfolds it', async () => {
    let fail = true;
    const { store, requestTranscript } = setup(async () => {
      if (fail) throw refusal(C.TRANSCRIPTION_BUSY);
      return { status: 'queued' };
    });
    await store.request('c', 'm', 'a1');
    store.toggle('a1');
    fail = false;
    await store.request('c', 'm', 'a1');
    expect(requestTranscript).toHaveBeenCalledTimes(2);
    expect(store.of('a1')?.status).toBe('working');
    expect(store.collapsed.has('a1')).toBe(false);
  });

  it('reset forgets views and folds and makes transcripts available again', async () => {
    const { store, timers } = setup(async () => {
      throw refusal(C.TRANSCRIPTION_UNAVAILABLE);
    });
    await store.request('c', 'm', 'a1');
    store.toggle('a2');
    store.reset();
    expect([store.of('a1'), store.collapsed.size, store.available, timers.pending]).toEqual([null, 0, true, 0]);
  });

  it.each([
    [10, 0, 0],
    [10, 100, 4], // 45 letters a second at least
    [10, 1000, 10],
    [5000, 1250, 2500], // long texts finish within 2.5 s
    [5000, 2500, 5000],
  ])('reveal of %i letters after %i ms shows %i', (letters, ms, shown) => {
    expect(revealedLetters(letters, ms)).toBe(shown);
  });
});

describe('batch queue', () => {
  it('runs batches of four after the delay and takes keys added during a run', async () => {
    const timers = fakeTimers();
    const runs: string[][] = [];
    let release: () => void = () => {};
    const q = new BatchQueue(
      (keys) => {
        runs.push(keys);
        return runs.length === 1 ? new Promise<void>((r) => (release = r)) : Promise.resolve();
      },
      400,
      4,
      timers.set,
      timers.clear,
    );
    for (const k of ['a', 'b', 'c', 'd', 'e']) q.add(k);
    expect(q.add('a')).toBe(false);
    timers.advance(399);
    expect(runs).toEqual([]);
    timers.advance(1);
    expect(runs).toEqual([['a', 'b', 'c', 'd']]);
    q.add('f');
    expect(timers.pending).toBe(0); // no second timer while running
    release();
    await new Promise((r) => setTimeout(r, 0));
    expect(runs).toEqual([['a', 'b', 'c', 'd'], ['e', 'f']]);
  });

  it('clear drops the pending keys so they may be queued again', () => {
    const timers = fakeTimers();
    const run = vi.fn(async () => {});
    const q = new BatchQueue(run, 400, 4, timers.set, timers.clear);
    q.add('a');
    q.clear();
    timers.advance(1000);
    expect(run).not.toHaveBeenCalled();
    expect(q.add('a')).toBe(true);
  });
});

describe('translation', () => {
  const settings = (extra: Record<string, unknown> = {}) => ({ available: true, consented: true, languages: ['en'], auto: false, directMessages: false, ...extra });
  const guild = { dm: false, tierAllows: true };
  const msg = (extra: Record<string, unknown> = {}) => ({ id: 'm1', channelId: 'c1', content: 'Merhaba dünya', language: 'tr', ...extra });

  function setup(over: Partial<TranslationDeps> = {}, s: Record<string, unknown> = settings()) {
    const timers = fakeTimers();
    const deps: TranslationDeps = {
      translationSettings: vi.fn(async () => s),
      translateMessage: vi.fn(async () => ({ text: 'Hello world', sourceLang: 'tr', lang: 'en' })),
      setTranslationConsent: vi.fn(async () => ({ ...s, consented: true })),
      updateTranslationSettings: vi.fn(async () => s),
      interfaceLanguage: () => 'de',
      askConsent: vi.fn(async () => true),
      setTimer: timers.set,
      clearTimer: timers.clear,
      ...over,
    };
    return { store: new TranslationStore(deps), deps, timers };
  }

  it.each([
    ['another language', msg(), guild, true],
    ['a language the user reads, with a region', msg({ language: 'en-GB' }), guild, false],
    ['no detected language', msg({ language: null }), guild, false],
    ['blank text', msg({ content: '  ' }), guild, false],
    ['a plan without translation', msg(), { dm: false, tierAllows: false }, false],
    ['a direct message with direct messages off', msg(), { dm: true, tierAllows: true }, false],
  ])('offers translation for %s: %s', async (_name, m, place, offered) => {
    const { store } = setup();
    await store.ensure();
    expect(store.offers(m, place)).toBe(offered);
  });

  it('without languages set, the interface language is the one read', async () => {
    const { store } = setup({}, settings({ languages: [] }));
    await store.ensure();
    expect(store.offers(msg({ language: 'de-AT' }), guild)).toBe(false);
    expect(store.offers(msg({ language: 'en' }), guild)).toBe(true);
  });

  it('translates into the first language read and shows the result until the original is asked for', async () => {
    const { store, deps } = setup();
    await store.translate(msg());
    expect(deps.translateMessage).toHaveBeenCalledWith('c1', 'm1', 'en', null);
    expect(store.showing(msg())).toBe('Hello world');
    store.showOriginal(msg());
    expect(store.showing(msg())).toBe(null);
    await store.translate(msg());
    expect(deps.translateMessage).toHaveBeenCalledTimes(1); // shown again, not sent again
    expect(store.showing(msg())).toBe('Hello world');
  });

  it('an edited message loses its translation', async () => {
    const { store } = setup();
    await store.translate(msg());
    expect(store.entry(msg({ content: 'Merhaba dünya!' }))).toBe(null);
  });

  it('asks for consent first and stops when refused', async () => {
    const { store, deps } = setup({ askConsent: vi.fn(async () => false) }, settings({ consented: false }));
    await store.translate(msg());
    expect(deps.translateMessage).not.toHaveBeenCalled();
    expect(store.entry(msg())).toBe(null);
  });

  it('a consent refusal from the server asks and retries once the user agrees', async () => {
    let first = true;
    const { store, deps } = setup({
      translateMessage: vi.fn(async () => {
        if (first) {
          first = false;
          throw refusal(C.TRANSLATION_CONSENT_REQUIRED);
        }
        return { text: 'Hello world', sourceLang: 'tr' };
      }),
    });
    await store.translate(msg());
    expect(deps.askConsent).toHaveBeenCalledTimes(1);
    expect(deps.setTranslationConsent).toHaveBeenCalledWith(true);
    expect(store.showing(msg())).toBe('Hello world');
  });

  it('a manual failure keeps an error entry; an automatic one leaves none', async () => {
    const { store } = setup({
      translateMessage: vi.fn(async () => {
        throw refusal(C.TRANSLATION_BUDGET);
      }),
    });
    await store.translate(msg(), false);
    expect(store.entry(msg())).toMatchObject({ status: 'error', error: { code: C.TRANSLATION_BUDGET } });
    store.dismiss(msg());
    await store.translate(msg(), true);
    expect(store.entry(msg())).toBe(null);
  });

  it('"unavailable" turns translation off for every message', async () => {
    const { store } = setup({
      translateMessage: vi.fn(async () => {
        throw refusal(C.TRANSLATION_UNAVAILABLE);
      }),
    });
    await store.translate(msg());
    expect(store.allowed(guild)).toBe(false);
  });

  it('automatic translation runs in batches only with auto and consent on, and leaving the view drops the queue', async () => {
    const on = setup({}, settings({ auto: true }));
    await on.store.ensure();
    for (let i = 0; i < 5; i++) on.store.queueAuto(msg({ id: `m${i}` }), guild);
    on.timers.advance(400);
    await new Promise((r) => setTimeout(r, 0));
    expect(on.deps.translateMessage).toHaveBeenCalledTimes(5);

    const left = setup({}, settings({ auto: true }));
    await left.store.ensure();
    left.store.queueAuto(msg(), guild);
    left.store.leaveView();
    left.timers.advance(1000);
    expect(left.deps.translateMessage).not.toHaveBeenCalled();

    const off = setup({}, settings({ auto: true, consented: false }));
    await off.store.ensure();
    off.store.queueAuto(msg(), guild);
    off.timers.advance(1000);
    expect(off.deps.translateMessage).not.toHaveBeenCalled();
    expect(off.deps.askConsent).not.toHaveBeenCalled();
  });

  it('transcripts are offered when their language is unknown or not read, and translated with the attachment', async () => {
    const { store, deps } = setup();
    await store.ensure();
    expect(store.offersTranscript('Merhaba', null, guild)).toBe(true);
    expect(store.offersTranscript('Hello', 'en', guild)).toBe(false);
    expect(store.offersTranscript('  ', 'tr', guild)).toBe(false);
    const subject = { key: 'transcript:a1', channelId: 'c1', messageId: 'm1', attachmentId: 'a1', source: 'Merhaba' };
    await store.translateSubject(subject);
    expect(deps.translateMessage).toHaveBeenCalledWith('c1', 'm1', 'en', 'a1');
    expect(store.entryOf(subject)?.status).toBe('done');
  });
});

describe('voice playback helpers', () => {
  it('the audio cache keeps the 24 most recently used and releases the rest', () => {
    const released: string[] = [];
    const cache = new UrlCache(3, (u) => released.push(u));
    cache.set('a', 'blob:a');
    cache.set('b', 'blob:b');
    cache.set('c', 'blob:c');
    cache.get('a'); // a is used again: b is now the oldest
    cache.set('d', 'blob:d');
    expect(released).toEqual(['blob:b']);
    expect([cache.get('a'), cache.get('b'), cache.size]).toEqual(['blob:a', undefined, 3]);
  });

  it.each([
    ['no levels', [], 4, [0.06, 0.06, 0.06, 0.06]],
    ['more levels than bars take the loudest of each share', [0, 255, 51, 0, 0, 0, 102, 0], 4, [1, 0.2, 0.06, 0.4]],
    ['fewer levels than bars repeat them', [255, 0], 4, [1, 1, 0.06, 0.06]],
  ])('waveform bars: %s', (_name, levels, n, bars) => {
    expect(waveformBars(levels, n)).toEqual(bars);
  });
});
