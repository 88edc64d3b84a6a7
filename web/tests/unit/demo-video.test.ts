import { describe, expect, it } from 'vitest';
import { BACKDROP_HEIGHT, BACKDROP_WIDTH, DemoVideo, demoFrame } from '../../src/lib/adapter/mock/demoVideo';

// A canvas stand-in that records what is drawn on it.
function surface(width: number, height: number) {
  const calls: any[] = [];
  const ctx = {
    filter: 'none',
    createImageData: (w: number, h: number) => ({ width: w, height: h, data: new Uint8ClampedArray(w * h * 4) }),
    putImageData: (img: any) => calls.push(['put', img.width, img.height]),
    drawImage: (src: any, x: number, y: number, w: number, h: number) => calls.push(['draw', src.width, src.height, x, y, w, h, ctx.filter]),
  };
  return { width, height, calls, getContext: () => ctx as unknown as CanvasRenderingContext2D };
}

describe('demo video pictures', () => {
  it('move over time and differ from person to person', () => {
    const a0 = demoFrame('11', false, 0, 32, 18);
    const a1 = demoFrame('11', false, 2000, 32, 18);
    const b0 = demoFrame('22', false, 0, 32, 18);
    expect(a0).not.toEqual(a1);
    expect(a0).not.toEqual(b0);
    expect(demoFrame('11', true, 0, 32, 18)).not.toEqual(a0);
  });

  it('redraws at most every 33 ms: the blurred backdrop fills the tile, the picture sits in it', () => {
    const tile = surface(400, 400);
    const made: ReturnType<typeof surface>[] = [];
    const video = new DemoVideo(tile, '11', false, (w, h) => {
      made.push(surface(w, h));
      return made.at(-1)!;
    });
    expect(made[0]).toMatchObject({ width: BACKDROP_WIDTH, height: BACKDROP_HEIGHT });
    const drawn = [0, 10, 32, 33, 50, 66, 100].filter((t) => video.draw(t));
    expect(drawn).toEqual([0, 33, 66, 100]);
    const [backdrop, picture] = tile.calls.slice(0, 2);
    expect(backdrop).toEqual(['draw', 32, 18, 0, 0, 400, 400, 'blur(12px)']);
    // 16:9 picture centred in the square tile.
    const [x, y, w, h, filter] = picture.slice(3);
    expect([x, y, w, h].map((n: number) => Math.round(n * 100) / 100)).toEqual([0, 87.5, 400, 225]);
    expect(filter).toBe('none');
  });
});
