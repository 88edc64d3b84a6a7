// Sample transcripts, translations and language detection.

export const TRANSCRIPT_MODEL = 'speech-small-q5';

const SENTENCES = [
  'Selam, akşam oyuna geliyor musun',
  'Ben biraz geç kalacağım ama sonra katılırım',
  'Yeni haritayı denedik, gerçekten çok güzel olmuş',
  'Müzik botunu da odaya çağıralım',
  'Yarın turnuva için erkenden toplanalım',
  'Unutma, yayını saat dokuzda başlatıyoruz',
];

const TRANSCRIPT_WORDS = SENTENCES.join(' ').split(' ');

// Two words for each second of audio, at least four.
export function transcriptText(durationMs: number): string {
  const count = Math.max(4, Math.round((Math.max(0, durationMs) / 1000) * 2));
  return Array.from({ length: count }, (_, i) => TRANSCRIPT_WORDS[i % TRANSCRIPT_WORDS.length]).join(' ');
}

// Word lists of the languages told apart from Turkish, in the order they are
// tried; a word that belongs to two of them would favour the first, so the
// lists keep apart.
const WORDS: Array<[string, Set<string>]> = [
  ['fr', new Set(['le', 'les', 'et', 'est', 'une', 'des', 'pour', 'pas', 'qui', 'avec', 'dans', 'je', 'vous', 'nous', 'ce', 'sur', 'bonjour', 'merci', 'très', 'mais', 'soir', 'jouer', 'ensemble'])],
  ['en', new Set(['the', 'and', 'is', 'are', 'you', 'to', 'of', 'it', 'that', 'this', 'with', 'for', 'have', 'what', 'we', 'be', 'will', 'hello', 'thanks', 'tonight', 'play', 'who', 'game'])],
  ['de', new Set(['der', 'die', 'das', 'und', 'ist', 'nicht', 'ich', 'du', 'wir', 'mit', 'ein', 'eine', 'auf', 'zu', 'den', 'heute', 'aber', 'sehr', 'danke', 'spielen', 'abend'])],
  ['es', new Set(['el', 'los', 'las', 'y', 'que', 'por', 'para', 'con', 'hola', 'gracias', 'muy', 'pero', 'yo', 'está', 'esta', 'noche', 'jugamos', 'quién', 'quien'])],
];

// The text a reader would read: no code, no mentions, no web addresses.
function readableText(content: string): string {
  return content
    .replace(/```[\s\S]*?```/g, ' ')
    .replace(/`[^`]*`/g, ' ')
    .replace(/<(?:@[!&]?|#)\d+>/g, ' ')
    .replace(/<a?:\w+:\d+>/g, ' ')
    .replace(/\bhttps?:\/\/\S+/gi, ' ');
}

// The language of a message, or null when it has under 12 letters to judge.
export function detectLanguage(content: string): string | null {
  const text = readableText(content);
  const letters = text.match(/\p{L}/gu)?.length ?? 0;
  if (letters < 12) return null;
  const words = text.toLocaleLowerCase('tr-TR').replace(/ı/g, 'i').match(/\p{L}+/gu) ?? [];
  for (const [lang, list] of WORDS) {
    let hits = 0;
    for (const w of words) if (list.has(w)) hits++;
    if (hits >= 2) return lang;
  }
  return 'tr';
}

// Sample translations of the sample's texts.
const TRANSLATIONS: Record<string, Record<string, string>> = {
  'Selam! Bu akşam oyun var mı?': {
    en: 'Hi! Is there a game tonight?',
    de: 'Hallo! Wird heute Abend gespielt?',
    fr: 'Salut ! On joue ce soir ?',
    es: '¡Hola! ¿Hay partida esta noche?',
  },
  'Bu akşam kim var?': {
    en: "Who's in tonight?",
    de: 'Wer ist heute Abend dabei?',
    fr: 'Qui est là ce soir ?',
    es: '¿Quién se apunta esta noche?',
  },
  'Katılıyorum 👍': { en: 'I agree 👍', de: 'Stimme zu 👍', fr: "D'accord 👍", es: 'De acuerdo 👍' },
  'Hello everyone, who wants to play tonight?': {
    tr: 'Herkese merhaba, bu akşam kim oynamak ister?',
    de: 'Hallo zusammen, wer will heute Abend spielen?',
    fr: 'Bonjour à tous, qui veut jouer ce soir ?',
    es: 'Hola a todos, ¿quién quiere jugar esta noche?',
  },
  'Bonjour à tous, je suis très content de jouer avec vous': {
    tr: 'Herkese merhaba, sizinle oynadığım için çok mutluyum',
    en: "Hello everyone, I'm very happy to play with you",
  },
  'Ich bin heute Abend nicht dabei, aber morgen spielen wir': {
    tr: 'Bu akşam yokum ama yarın oynarız',
    en: "I'm not in tonight, but we'll play tomorrow",
  },
  '¡Hola! ¿Quién juega esta noche con nosotros?': {
    tr: 'Merhaba! Bu akşam bizimle kim oynuyor?',
    en: 'Hi! Who is playing with us tonight?',
  },
};

function primary(lang: string): string {
  return lang.split(/[-_]/)[0].toLowerCase();
}

// A sample translation, or the text with the target language appended.
export function translateText(text: string, lang: string): string {
  return TRANSLATIONS[text]?.[primary(lang)] ?? `${text} [${lang}]`;
}
