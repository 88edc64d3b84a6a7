// What the message suites share: the built pages served for the file's tests,
// one persistent Chromium profile for them, the preview page of one sample
// channel signed in, and the composer, the picture and the contrast helpers.
import { deflateSync } from 'node:zlib';
import { persistentBrowserSuite } from './suite.mjs';
import { WAIT } from './options.mjs';
import { paintAt } from './paint.mjs';

const suite = persistentBrowserSuite();

// The preview page of one sample channel, signed in, in English; with `clock`,
// on a clock of the test's own that starts at that time.
export async function open(channel = 'genel', theme = 'gece', before = null, init = null, clock = null) {
  const page = await suite.context.newPage();
  if (clock) await page.clock.install({ time: clock });
  // a script of the test's own before the page's (with its argument: [script, arg])
  if (init) await page.addInitScript(...(Array.isArray(init) ? init : [init]));
  const errors = [];
  page.on('pageerror', (e) => errors.push(String(e)));
  page.on('console', (m) => m.type() === 'error' && errors.push(m.text()));
  await page.addInitScript((theme) => {
    localStorage.clear();
    localStorage.setItem('oru.mock.session', JSON.stringify({ username: 'ada', serverUrl: 'https://api.vell.example' }));
    localStorage.setItem('oru.locale', 'en');
    localStorage.setItem('oru.appearance', JSON.stringify({ theme, accent: 'ay', fontSize: 16, compact: false, v: 2 }));
  }, theme);
  await page.goto(new URL(`/?view=messages&channel=${encodeURIComponent(channel)}`, suite.base).href);
  if (before) await before(page);
  await page.waitForSelector('.message-row[data-state="sent"]', WAIT);
  return { page, errors };
}

// An opaque PNG with a text chunk: the text is metadata, so the picture is
// re-encoded for sending and its original is worth offering in full quality.
export function pngWithText(width, height) {
  const crcTable = Array.from({ length: 256 }, (_, n) => {
    let c = n;
    for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
    return c >>> 0;
  });
  const crc = (b) => {
    let c = 0xffffffff;
    for (const x of b) c = crcTable[(c ^ x) & 255] ^ (c >>> 8);
    return (c ^ 0xffffffff) >>> 0;
  };
  const chunk = (name, data) => {
    const body = Buffer.concat([Buffer.from(name, 'latin1'), data]);
    const out = Buffer.alloc(12 + data.length);
    out.writeUInt32BE(data.length, 0);
    body.copy(out, 4);
    out.writeUInt32BE(crc(body), 8 + data.length);
    return out;
  };
  const ihdr = Buffer.alloc(13);
  ihdr.writeUInt32BE(width, 0);
  ihdr.writeUInt32BE(height, 4);
  ihdr.set([8, 2, 0, 0, 0], 8);
  const rows = [];
  for (let y = 0; y < height; y++) {
    rows.push(0);
    for (let x = 0; x < width; x++) rows.push((x * 10) & 255, (y * 12) & 255, 140);
  }
  return Buffer.concat([
    Buffer.from([137, 80, 78, 71, 13, 10, 26, 10]),
    chunk('IHDR', ihdr),
    chunk('tEXt', Buffer.from('Comment\0taken on the balcony', 'latin1')),
    chunk('IDAT', deflateSync(Buffer.from(rows))),
    chunk('IEND', Buffer.alloc(0)),
  ]);
}

export const composer = (page) => page.locator('.composer textarea');
export const own = (page, text) => page.locator('.message-row', { hasText: text });

export async function send(page, text) {
  await composer(page).fill(text);
  await composer(page).press('Enter');
}

// The contrast of an element's text against what is painted behind it: its
// own and its ancestors' backgrounds, see-through ones laid over the next.
export const textContrast = async (locator) => (await locator.evaluate(paintAt)).text;
