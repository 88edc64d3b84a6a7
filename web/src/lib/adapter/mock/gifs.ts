// The sample GIF catalogue: 30 GIFs on the provider's three static hosts in
// turn, each with a preview video, a full video, a still and a blur.
import { gifBlurs } from './pictures';

export const GIF_HOSTS = ['https://media0.gifs.example', 'https://media1.gifs.example', 'https://media2.gifs.example'];
export const GIF_WORDS = ['kedi', 'köpek', 'dans', 'alkış', 'gülmek', 'şaşkın', 'mutlu', 'üzgün', 'kutlama', 'uyku'];

export interface CatalogueGif {
  provider: string;
  id: string;
  title: string;
  url: string;
  preview: { url: string; width: number; height: number; size: number; contentType: string };
  full: { url: string; width: number; height: number; size: number; contentType: string };
  still: { url: string; width: number; height: number; size: number; contentType: string };
  blur: string;
  attribution: string;
  keywords: string[];
}

let catalogue: CatalogueGif[] | null = null;

export function gifCatalogue(): CatalogueGif[] {
  if (!catalogue) {
    const blurs = gifBlurs();
    catalogue = Array.from({ length: 30 }, (_, i) => {
      const host = GIF_HOSTS[i % 3];
      const word = GIF_WORDS[i % GIF_WORDS.length];
      const tall = i % 4 === 3;
      const [w, h] = tall ? [220, 280] : [220, 124];
      return {
        provider: 'sample',
        id: `g${i + 1}`,
        title: `${word} ${i + 1}`,
        keywords: [word, GIF_WORDS[(i + 3) % GIF_WORDS.length]],
        url: `${host}/g${i + 1}`,
        preview: { url: `${host}/g${i + 1}/preview.mp4`, width: w, height: h, size: 180_000 + i * 1000, contentType: 'video/mp4' },
        full: { url: `${host}/g${i + 1}/full.mp4`, width: w * 2, height: h * 2, size: 900_000 + i * 5000, contentType: 'video/mp4' },
        still: { url: `${host}/g${i + 1}/still.webp`, width: w, height: h, size: 20_000 + i * 100, contentType: 'image/webp' },
        blur: blurs[i % blurs.length],
        attribution: 'sample',
      };
    });
  }
  return catalogue;
}

// A GIF as a message or a page carries it (without the search words).
export function gifRecord(g: CatalogueGif) {
  const { keywords: _k, ...rest } = g;
  return structuredClone(rest);
}
