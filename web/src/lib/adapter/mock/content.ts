// Message histories of the sample world: every kind of message the views
// draw (formatting, code, formulas, links, files, pictures with placeholders,
// voice messages, polls, GIFs, replies, reactions, custom emojis, embeds and
// buttons of another author, several languages).
import { detectLanguage } from './language';
import { gifCatalogue, gifRecord } from './gifs';
import { musicComponents, musicContent, type MusicState } from './music';
import { drawScene, localUrl, SCENES } from './pictures';
import { hashText, seeded } from './random';
import { seededWaveform, synthesizeTone, wavFile } from './sounds';
import type { Rec } from './world';

const MINUTE = 60_000;
const HOUR = 3_600_000;
const DAY = 86_400_000;

export function message(id: string, channelId: string, author: Rec, content: string, extra: Partial<Rec> = {}): Rec {
  return {
    id,
    channelId,
    authorId: author.id,
    author,
    content,
    nonce: null,
    editedAt: null,
    attachments: [],
    embeds: [],
    mentions: [],
    reactions: [],
    reply: null,
    poll: null,
    components: [],
    ephemeral: false,
    plain: false,
    language: detectLanguage(content),
    webhookId: null,
    gif: null,
    ...extra,
  };
}

export function replyTo(m: Rec, mention = false): Rec {
  const snippet = String(m.content).replace(/\s+/g, ' ');
  return {
    messageId: m.id,
    authorId: m.authorId,
    snippet: [...snippet].length > 100 ? `${[...snippet].slice(0, 100).join('').trimEnd()}…` : snippet,
    attachmentCount: m.attachments.length,
    deleted: false,
    mention,
    plain: !!m.plain,
    ...(m.attachments.length === 1 && m.attachments[0].voice ? { voiceDurationMs: m.attachments[0].voice.durationMs } : {}),
  };
}

// Poll results from the votes, with the user's own marks.
export function pollResults(poll: Rec, votes: Map<string, number[]>, meId: string): void {
  const counts = new Map<number, number>();
  for (const list of votes.values()) for (const a of list) counts.set(a, (counts.get(a) ?? 0) + 1);
  const mine = votes.get(meId) ?? [];
  poll.results = poll.answers.map((x: Rec) => ({ answerId: x.id, count: counts.get(x.id) ?? 0, me: mine.includes(x.id) }));
  poll.totalVoters = [...votes.values()].filter((l) => l.length > 0).length;
}

export function pictureAttachment(id: string, sceneIndex: number): Rec {
  const scene = SCENES[sceneIndex % SCENES.length];
  const p = drawScene(scene);
  return {
    id,
    filename: scene.filename,
    contentType: p.contentType,
    sizeBytes: p.sizeBytes,
    width: p.width,
    height: p.height,
    url: p.url,
    voice: null,
    placeholder: p.placeholder,
    hd: null,
    processing: false,
  };
}

const voiceFiles = new Map<string, { url: string; size: number }>();

export function voiceAttachment(id: string, durationMs: number, seed: number): Rec {
  const key = `${durationMs}:${seed}`;
  let file = voiceFiles.get(key);
  if (!file) {
    const wav = wavFile(synthesizeTone(durationMs, seed));
    file = { url: localUrl(wav, 'audio/wav'), size: wav.length };
    voiceFiles.set(key, file);
  }
  return {
    id,
    filename: 'sesli-mesaj.wav',
    contentType: 'audio/wav',
    sizeBytes: file.size,
    width: null,
    height: null,
    url: file.url,
    voice: { durationMs, waveform: seededWaveform(seed) },
    placeholder: null,
    hd: null,
    processing: false,
  };
}

function textAttachment(id: string, filename: string, contentType: string, text: string): Rec {
  const bytes = new TextEncoder().encode(text);
  return { id, filename, contentType, sizeBytes: bytes.length, width: null, height: null, url: localUrl(bytes, contentType), voice: null, placeholder: null, hd: null, processing: false };
}

export interface ContentContext {
  now: number;
  id: (msAgo: number) => string;
  me: Rec;
  people: Rec[];
  bot: Rec;
  gone: Rec;
  guilds: Rec[]; // guild entries; the first is the user's own
  dms: Rec[];
  pollVotes: Map<string, Map<string, number[]>>;
  music: MusicState;
  webhookAuthor: Rec; // the user record a webhook posts as
  webhookId: string;
}

const channelNamed = (entry: Rec, name: string) => entry.channels.find((c: Rec) => c.name === name)!;

export function sampleHistories(ctx: ContentContext): Map<string, Rec[]> {
  const { now, id, me, people, bot, gone } = ctx;
  const [own, community, small] = ctx.guilds;
  const out = new Map<string, Rec[]>();
  const emojis: Rec[] = own.emojis;
  const emoji = (name: string) => emojis.find((e) => e.name === name)!;
  const emojiText = (name: string) => {
    const e = emoji(name);
    return `<${e.animated ? 'a' : ''}:${e.name}:${e.id}>`;
  };
  const [tavo, ilke, deru, olke, sefa, mira, kaan, nehir, bora, ece, umut] = people;

  // ---- the user's own guild: general ----------------------------------------
  const general = channelNamed(own, 'genel').id;
  let back = 5 * DAY;
  const at = (step: number) => {
    back -= step;
    return id(back);
  };
  const g: Rec[] = [];
  const say = (author: Rec, content: string, extra: Partial<Rec> = {}, step = 25 * MINUTE) => {
    const m = message(at(step), general, author, content, extra);
    g.push(m);
    return m;
  };
  const first = say(tavo, 'Selam! Bu akşam oyun var mı?');
  say(ilke, '# Haftalık plan\n## Cuma\n- turnuva\n- yayın\n\n1. ısınma turu\n2. eleme maçları\n3. final');
  say(deru, '- [x] sunucuyu güncelle\n- [ ] yeni kanal aç\n- [ ] müzik botunu ayarla');
  say(olke, '| oyuncu | puan | galibiyet |\n|---|---:|:---:|\n| Tavo | 12 | 4 |\n| İlke | 9 | 3 |\n| Deru | 7 | 2 |');
  say(sefa, '> En iyi takım en çok konuşan değil,\n> en iyi dinleyendir.\n\nKatılıyorum.');
  say(mira, 'Filmin sonunu söylemiyorum: ||kahraman aslında kötü adammış||');
  say(kaan, '```diff\n- maxPlayers = 4\n+ maxPlayers = 5\n  mode = "ranked"\n```', {}, DAY / 2);
  say(nehir, '```ts\nconst selam = (ad: string): string => `Merhaba ${ad}`;\nconsole.log(selam("dünya"));\n```');
  say(bora, '```python\ndef puan(galibiyet, maglubiyet):\n    return galibiyet * 3 - maglubiyet\n\nprint(puan(4, 1))\n```');
  say(ece, '```rust\nfn main() {\n    let oyuncular = vec!["Tavo", "İlke"];\n    println!("{}", oyuncular.len());\n}\n```\n```json\n{ "mod": "ranked", "oyuncu": 5 }\n```');
  say(umut, 'Euler: $$e^{i\\pi} + 1 = 0$$ ve satır içi $a^2 + b^2 = c^2$');
  say(tavo, 'Bu formül bozuk: $$\\frac{1}{$$');
  say(ilke, 'Ayrıntılar şurada: https://vell.example/blog ve [kurallar](https://vell.example/kurallar)');
  say(deru, 'Yama notları ve ayarlar ekte', {
    attachments: [
      textAttachment(id(back - 1000), 'yama-notlari.txt', 'text/plain', 'Yama 1.4\n- Ses iyileştirmeleri\n- Hata düzeltmeleri\n'),
      textAttachment(id(back - 2000), 'ayarlar.json', 'application/json', '{ "mod": "ranked", "oyuncu": 5 }\n'),
    ],
  }, DAY / 2);
  say(olke, 'Dünkü manzaralar 📸', { attachments: [pictureAttachment(id(back - 1500), 0), pictureAttachment(id(back - 2500), 2)] });
  say(sefa, '', { attachments: [pictureAttachment(id(back - 1500), 1)] });
  const voice1 = say(mira, '', { attachments: [voiceAttachment(id(back - 1500), 6200, hashText('voice-1'))] });
  say(kaan, '', { attachments: [voiceAttachment(id(back - 1500), 14_500, hashText('voice-2'))], reply: replyTo(voice1) });
  const poll = say(nehir, '', {
    poll: {
      question: 'Turnuva hangi gün olsun?',
      answers: [
        { id: 1, text: 'Cuma', emoji: '🎉' },
        { id: 2, text: 'Cumartesi', emoji: null },
        { id: 3, text: 'Pazar', emoji: '☀️' },
      ],
      allowMultiselect: false,
      expiresAt: now + 20 * HOUR,
      closed: false,
      results: [],
      totalVoters: 0,
    },
  });
  ctx.pollVotes.set(poll.id, new Map([[tavo.id, [1]], [ilke.id, [2]], [deru.id, [1]], [olke.id, [3]]]));
  pollResults(poll.poll, ctx.pollVotes.get(poll.id)!, me.id);
  say(bora, '', { gif: gifRecord(gifCatalogue()[4]) });
  say(gone, 'Eski bir mesaj; yazarı artık aramızda değil.');
  say(nehir, 'Hello everyone, who wants to play tonight?', {}, HOUR);
  say(bora, 'Bonjour à tous, je suis très content de jouer avec vous');
  say(ece, 'Ich bin heute Abend nicht dabei, aber morgen spielen wir');
  say(umut, '¡Hola! ¿Quién juega esta noche con nosotros?');
  say(tavo, `<@${me.id}> yeni emojiler geldi ${emojiText('kalp')} ${emojiText('nabiz')}`, {
    mentions: [me.id],
    reactions: [
      { emoji: { id: emoji('kalp').id, name: 'kalp' }, count: 3, me: false },
      { emoji: { id: null, name: '😂' }, count: 1, me: true },
    ],
  });
  say(ilke, '🔥🎉🔥');
  const ended = say(deru, '', {
    poll: {
      question: 'Yeni kanal adı?',
      answers: [
        { id: 1, text: 'sohbet', emoji: null },
        { id: 2, text: 'muhabbet', emoji: null },
      ],
      allowMultiselect: true,
      expiresAt: now - 2 * HOUR,
      closed: true,
      results: [],
      totalVoters: 0,
    },
  });
  ctx.pollVotes.set(ended.id, new Map([[tavo.id, [1]], [me.id, [1, 2]], [sefa.id, [2]]]));
  pollResults(ended.poll, ctx.pollVotes.get(ended.id)!, me.id);
  say(olke, 'Ben de geliyorum!', {
    reply: replyTo(first),
    reactions: [{ emoji: { id: null, name: '🔥' }, count: 2, me: false }],
  }, 30 * MINUTE);
  out.set(general, g);

  // ---- game channel: a webhook post with an embed and a button of its own ----
  const game = channelNamed(own, 'oyun').id;
  out.set(game, [
    message(id(2 * DAY), game, kaan, 'Yeni harita yarın geliyor 🎮'),
    message(id(DAY + HOUR), game, ctx.webhookAuthor, 'Turnuva kayıtları açıldı!', {
      webhookId: ctx.webhookId,
      embeds: [
        {
          title: 'Bahar Turnuvası',
          description: 'Beş kişilik takımlar, eleme usulü.',
          url: 'https://vell.example/turnuva',
          color: 0x5ee6b0,
          author: { name: 'Turnuva Duyuru', url: null, iconUrl: null },
          fields: [
            { name: 'Tarih', value: 'Cuma 21:00', inline: true },
            { name: 'Ödül', value: 'Velmora üyeliği', inline: true },
          ],
          image: null,
          thumbnail: null,
          footer: { text: 'Gece Kulübü', iconUrl: null },
          timestamp: now - DAY,
        },
      ],
      components: [{ components: [{ type: 'button', style: 'success', label: 'Kayıt ol', emoji: '📝', customId: 'signup', url: null, disabled: false }] }],
    }),
    message(id(3 * HOUR), game, ilke, 'Ben kaydoldum 👍'),
  ]);

  // ---- announcements -------------------------------------------------------
  const news = channelNamed(own, 'duyurular').id;
  out.set(news, [message(id(6 * DAY), news, me, '📣 Sunucu kuralları güncellendi. Lütfen **#genel** kanalındaki sabit mesajı okuyun.')]);

  // ---- music: the bot's message with its buttons -------------------------------
  const music = channelNamed(own, 'müzik').id;
  out.set(music, [
    message(id(2 * HOUR), music, deru, 'Bot çalışıyor mu?'),
    message(id(HOUR), music, bot, musicContent(ctx.music), { components: musicComponents(ctx.music) }),
  ]);

  // ---- the other guilds ---------------------------------------------------------
  for (const [entry, lines] of [
    [community, ['Meydana hoş geldiniz! 👋', 'Bu hafta etkinlik var mı?', 'Cumartesi film gecesi yapıyoruz 🎬']],
    [small, ['Masaya hoş geldin', 'Yarın kahve?', 'Olur ☕']],
  ] as const) {
    const chan = channelNamed(entry, 'genel').id;
    const speakers: Rec[] = entry.members.map((m: Rec) => m.user).filter((u: Rec) => u.id !== me.id && !u.bot);
    out.set(chan, lines.map((text, i) => message(id((lines.length - i) * HOUR), chan, speakers[i % speakers.length], text)));
  }

  // ---- direct conversations -------------------------------------------------------
  const random = seeded(7);
  for (const dm of ctx.dms) {
    const other = dm.recipients.find((u: Rec) => u.id !== me.id);
    const lines: Array<[Rec, string]> = [
      [other, 'Merhaba! 👋'],
      [me, 'Selam, nasılsın?'],
      [other, random() < 0.5 ? 'İyiyim, akşam oyun?' : 'Yarın buluşalım mı?'],
    ];
    out.set(dm.id, lines.map(([who, text], i) => message(id((lines.length - i) * 2 * HOUR), dm.id, who, text)));
  }
  return out;
}
