// The sample guild directory: named cards and cards made from eight topics in
// four places, the requests waiting in the user's guild, and the user's own
// requests elsewhere.
import { makeId } from '../../rules/ids';
import type { Rec } from './world';

const DAY = 86_400_000;
export const CATEGORIES = ['gaming', 'music', 'chat', 'education', 'tech', 'art', 'sports', 'other'];
export const PLACES = ['İstanbul', 'Ankara', 'İzmir', 'Bursa'];

const TOPIC_NAMES: Record<string, string> = {
  gaming: 'Oyuncuları',
  music: 'Müzisyenleri',
  chat: 'Sohbet Köşesi',
  education: 'Ders Çalışma Grubu',
  tech: 'Yazılımcıları',
  art: 'Çizerleri',
  sports: 'Koşu Kulübü',
  other: 'Buluşmaları',
};

// The named cards besides the sample's own listed guilds.
const NAMED: Array<[string, string, string, string, string]> = [
  // name, description, category, locale, access
  ['Retro Oyun Arşivi', 'Eski oyunlar, emülatörler ve nostalji', 'gaming', 'tr', 'public'],
  ['Gitar Atölyesi', 'Akor, tab ve haftalık canlı çalışmalar', 'music', 'tr', 'public'],
  ['Night Owls', 'Late night chats for people who cannot sleep', 'chat', 'en', 'public'],
  ['Matematik Kahvesi', 'Olimpiyat soruları ve sohbet', 'education', 'tr', 'request'],
  ['Rust Türkiye', 'Rust dili üzerine sorular, projeler ve etkinlikler', 'tech', 'tr', 'public'],
  ['Pixel Atelier', 'Art du pixel et défis hebdomadaires', 'art', 'fr', 'public'],
  ['Fußball Stammtisch', 'Bundesliga, Taktik und Tippspiel', 'sports', 'de', 'public'],
  ['Club de Lectura', 'Un libro al mes, debate cada domingo', 'other', 'es', 'request'],
  ['Strateji Masası', 'Sıra tabanlı strateji oyunları', 'gaming', 'tr', 'request'],
  ['Lo-fi Stüdyo', 'Birlikte müzik üretiyoruz', 'music', 'tr', 'public'],
  ['Kapalı Kutu', 'Şu an yeni üye almıyoruz', 'chat', 'tr', 'closed'],
  ['Makine Öğrenmesi Okulu', 'Haftalık makale okuma grubu', 'education', 'tr', 'public'],
  ['Speedrun Kulübü', 'Rekor denemeleri ve rota paylaşımı', 'gaming', 'tr', 'public'],
  ['Dijital Fotoğraf', 'Çekim, düzenleme ve eleştiri', 'art', 'tr', 'request'],
  ['Bisiklet Rotaları', 'Hafta sonu turları', 'sports', 'tr', 'public'],
];

export interface DirectoryParts {
  cards: Rec[]; // directory cards that are not the sample's own guilds
  updates: Rec[]; // the user's own requests that were answered
  joinState: Map<string, Rec>; // guild id → the user's own request
}

export function sampleDirectory(now: number): DirectoryParts {
  const cards: Rec[] = NAMED.map(([name, description, category, locale, access], i) => ({
    id: makeId(now - (40 + i * 9) * DAY, 7, i),
    name,
    icon: null,
    banner: null,
    description,
    category,
    locale,
    access,
    memberCount: 120 + ((i * 137) % 900),
    onlineCount: 8 + ((i * 29) % 120),
    createdAt: now - (40 + i * 9) * DAY,
    member: false,
    requested: false,
  }));
  CATEGORIES.forEach((category, i) =>
    PLACES.forEach((place, j) => {
      const k = i * PLACES.length + j;
      cards.push({
        id: makeId(now - (10 + k * 5) * DAY, 8, k),
        name: `${place} ${TOPIC_NAMES[category]}`,
        icon: null,
        banner: null,
        description: `${place} için ${TOPIC_NAMES[category].toLocaleLowerCase('tr-TR')} topluluğu`,
        category,
        locale: 'tr',
        access: (i + j) % 3 === 0 ? 'request' : 'public',
        memberCount: 40 + i * 13 + j * 7,
        onlineCount: 5 + i + j,
        createdAt: now - (10 + k * 5) * DAY,
        member: false,
        requested: false,
      });
    }),
  );
  // Two of the user's own requests have been answered: one let in, one
  // turned down with a waiting time; a third still waits.
  const approved = cards.find((c) => c.name === 'Strateji Masası')!;
  const rejected = cards.find((c) => c.name === 'Matematik Kahvesi')!;
  const waiting = cards.find((c) => c.name === 'Club de Lectura')!;
  rejected.rejectedUntil = now + 2 * DAY;
  waiting.requested = true;
  const joinState = new Map<string, Rec>([
    [rejected.id, { requested: false, rejectedUntil: now + 2 * DAY, record: { guildId: rejected.id, status: 'rejected', message: 'Merhaba!', createdAt: now - 3 * DAY } }],
    [waiting.id, { requested: true, rejectedUntil: null, record: { guildId: waiting.id, status: 'pending', message: 'Kitap okumayı seviyorum', createdAt: now - DAY } }],
  ]);
  const updates = [
    { guildId: approved.id, guildName: approved.name, status: 'approved' },
    { guildId: rejected.id, guildName: rejected.name, status: 'rejected' },
  ];
  return { cards, updates, joinState };
}

// Requests waiting in one of the user's guilds, oldest first.
export function waitingRequests(now: number, users: Rec[], guilds: Rec[]): Rec[] {
  const notes = ['Arkadaşım davet etti, katılmak isterim', null, 'Turnuvalara katılmak istiyorum'];
  return users.map((u, i) => ({
    id: makeId(now - (3 - i) * 3_600_000, 9, i),
    userId: u.id,
    user: u,
    message: notes[i % notes.length],
    createdAt: now - (3 - i) * 3_600_000,
    userCreatedAt: now - (200 + i * 30) * DAY,
    mutualGuilds: guilds.filter((g) => g.members.some((m: Rec) => m.user.id === u.id)).length,
  }));
}
