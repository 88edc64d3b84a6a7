// Parsing typical message texts: run with `npx vitest bench --run bench/`.
import { bench, describe } from 'vitest';
import { parseMarkup } from '../src/lib/richtext/parse';

const SAMPLES = [
  'Selam! Bu akşam oyun var mı?',
  'Hello everyone, who wants to play **tonight**? <@123456789012345678>',
  '```ts\nconst selam = (ad: string): string => `Merhaba ${ad}`;\nconsole.log(selam("dünya"));\n```',
  '- [x] sunucuyu güncelle\n- [ ] yeni kanal aç\n- [ ] müzik botunu ayarla',
  'Ayrıntılar şurada: https://vell.example/blog ve [kurallar](https://vell.example/kurallar)',
  'Euler: $$e^{i\\pi} + 1 = 0$$ ve satır içi $a^2 + b^2 = c^2$',
  '> En iyi takım en çok konuşan değil,\n> en iyi dinleyendir.\n\nKatılıyorum.',
  '| oyuncu | puan |\n|---|---:|\n| Tavo | 12 |\n| İlke | 9 |',
  'Filmin sonunu söylemiyorum: ||kahraman aslında kötü adammış|| __altı çizili__ ~~eski~~',
  '🔥🎉🔥 <:kalp:42> yeni emojiler geldi',
];
const TEXTS = Array.from({ length: 10_000 }, (_, i) => `${SAMPLES[i % SAMPLES.length]} ${i}`);

describe('rich text parser', () => {
  bench('parse 10,000 typical messages', () => {
    for (const t of TEXTS) parseMarkup(t);
  }, { iterations: 5 });
});
