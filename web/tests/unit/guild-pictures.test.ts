import { describe, expect, it } from 'vitest';
import { baseScale, centred, clampOffset, cropFrame, cropRect, zoomAbout, type CropKind } from '../../src/lib/rules/crop';
import { bannerDrawing, bannerTones } from '../../src/lib/rules/guildVisuals';
import { mediaAddress, pictureAddress, serviceFileAddress } from '../../src/lib/rules/media';

describe('guild banner drawing', () => {
  it.each([
    ['1', 'dag'],
    ['2', 'dalga'],
    ['3', 'izgara'],
    ['4', 'ay'],
    ['5', 'nokta'],
    // long ids wrap the hash past 32 bits and below zero
    ['1180000000000000000', 'ay'],
    ['987654321098765432', 'dag'],
  ])('id %s draws %s', (id, scene) => {
    expect(bannerDrawing(id)).toBe(scene);
  });

  it('mixes the five tones from the guild colour, each channel rounded', () => {
    expect(bannerTones('#3B6FD9')).toEqual({
      background: '#233f7a', // half-way to #0b0e1a; 62.5 and 121.5 round up
      middle: '#305aaf',
      deep: '#192b53',
      pale: '#a7beee',
      bright: '#769ae4',
    });
  });
});

describe('image cropper geometry', () => {
  it.each<[CropKind, number, number, number, number]>([
    ['icon', 400, 256, 256, 320], // circular frames stop at 256
    ['avatar', 200, 136, 136, 200],
    ['guild-banner', 500, 460, 184, 280],
    ['banner', 390, 350, 100, 196],
  ])('%s in a %i px stage: %i × %i, stage %i high', (kind, stage, w, h, stageHeight) => {
    const f = cropFrame(kind, stage);
    expect([f.width, f.height, f.stageHeight]).toEqual([w, h, stageHeight]);
  });

  it('at zoom 2 keeps the centre of the picture, at its own pixel size', () => {
    const frame = cropFrame('icon', 400);
    const scale = baseScale(frame, 1000, 500) * 2; // the short side covers the frame, doubled
    expect(scale).toBeCloseTo(1.024);
    const o = centred(frame, 1000 * scale, 500 * scale);
    expect(cropRect('icon', frame, o, scale)).toEqual({ sx: 375, sy: 125, sw: 250, sh: 250, width: 250, height: 250 });
  });

  it('never makes a picture wider than the kind allows, and keeps its aspect', () => {
    const frame = cropFrame('guild-banner', 500);
    const scale = baseScale(frame, 6000, 2400);
    const r = cropRect('guild-banner', frame, { x: 0, y: 0 }, scale);
    expect([r.width, r.height]).toEqual([1500, 600]);
    const icon = cropFrame('icon', 400);
    expect(cropRect('icon', icon, { x: 0, y: 0 }, baseScale(icon, 4000, 4000)).width).toBe(512);
  });

  it('keeps the frame inside the picture however far it is dragged', () => {
    const frame = cropFrame('icon', 400); // 256 × 256
    expect(clampOffset({ x: 40, y: -900 }, frame, 512, 300)).toEqual({ x: 0, y: -44 });
    expect(clampOffset({ x: -900, y: 5 }, frame, 512, 300)).toEqual({ x: -256, y: 0 });
  });

  it('zooming about a point keeps the picture point under it', () => {
    const o = { x: -100, y: -60 };
    const at = { x: 30, y: 200 };
    const next = zoomAbout(o, at, 0.5, 1.25);
    expect((at.x - next.x) / 1.25).toBeCloseTo((at.x - o.x) / 0.5);
    expect((at.y - next.y) / 1.25).toBeCloseTo((at.y - o.y) / 0.5);
  });
});

describe('picture addresses', () => {
  const hash = '0123456789abcdef';
  it.each([
    ['a guild icon', 'icons', ['42'], hash, 'http://127.0.0.1:9/v1/media/icons/42/0123456789abcdef'],
    ['a guild banner', 'guild-banners', ['42'], hash, 'http://127.0.0.1:9/v1/media/guild-banners/42/0123456789abcdef'],
    ['a member picture by guild and user', 'member-avatars', ['42', '7'], hash, 'http://127.0.0.1:9/v1/media/member-avatars/42/7/0123456789abcdef'],
    ['an upper-case hash', 'icons', ['42'], hash.toUpperCase(), null],
    ['a short hash', 'icons', ['42'], 'abc', null],
    ['a hash that climbs out of the path', 'icons', ['42'], '../../../etc/pa', null],
    ['an id that is not digits', 'avatars', ['4a'], hash, null],
    ['an id of 21 digits', 'avatars', ['1'.repeat(21)], hash, null],
    ['a member picture without its user', 'member-banners', ['42'], hash, null],
    ['no hash', 'icons', ['42'], null, null],
  ] as const)('%s', (_name, kind, ids, h, want) => {
    expect(mediaAddress('http://127.0.0.1:9//', kind, ids, h)).toBe(want);
  });

  it('takes the page’s own picture where the runtime keeps one, after the same checks', () => {
    const local = { emoji: () => null, media: (h: string) => (h === hash ? 'blob:icon' : null) };
    expect(pictureAddress(local, 'https://api.example', 'icons', ['42'], hash)).toBe('blob:icon');
    expect(pictureAddress(local, 'https://api.example', 'icons', ['42'], 'fedcba9876543210')).toBeNull();
    expect(pictureAddress(local, 'https://api.example', 'icons', ['x'], hash)).toBeNull();
    expect(pictureAddress(null, 'https://api.example', 'icons', ['42'], hash)).toBe('https://api.example/v1/media/icons/42/0123456789abcdef');
  });
});

describe('the address a message file loads from', () => {
  it.each([
    ['a path of the service', '/v1/attachments/7/a.png?sig=ab', 'http://127.0.0.1:9/v1/attachments/7/a.png?sig=ab'],
    ['a full address', 'https://files.example/7/a.png', 'https://files.example/7/a.png'],
    ['a path without a host (another host)', '//files.example/7/a.png', '//files.example/7/a.png'],
    ['the sample service’s object address', 'blob:abc', 'blob:abc'],
    ['a data address', 'data:image/png;base64,AA', 'data:image/png;base64,AA'],
    ['nothing', '', null],
    ['no text', 42, null],
  ] as const)('%s', (_name, url, want) => {
    expect(serviceFileAddress(url, 'http://127.0.0.1:9//')).toBe(want);
  });
});
