// The sample world the sample adapter answers from, built afresh at every
// sign-in. The names and texts are made up; the shapes are the service's.
import { makeId } from '../../rules/ids';

export const SAMPLE_CODE = '804719';
export const DIRECT_ROOM_MAX = 16;
export const WRONG_PASSWORD = 'yanlis-sifre';
export const OPERATOR_NAME = 'yonetici';
export const RESERVED_NAMES = [OPERATOR_NAME, 'vell'];
export const TAKEN_NAME = 'doluisim';
export const TAKEN_EMAIL = 'dolu@ornek.example';

// Permission bits in the service's order.
export const PERM = {
  VIEW_CHANNEL: 1n << 0n,
  SEND_MESSAGES: 1n << 1n,
  READ_MESSAGE_HISTORY: 1n << 2n,
  ATTACH_FILES: 1n << 3n,
  EMBED_LINKS: 1n << 4n,
  ADD_REACTIONS: 1n << 5n,
  MENTION_EVERYONE: 1n << 6n,
  MANAGE_MESSAGES: 1n << 7n,
  CONNECT: 1n << 8n,
  SPEAK: 1n << 9n,
  STREAM: 1n << 10n,
  USE_VOICE_ACTIVITY: 1n << 11n,
  PRIORITY_SPEAKER: 1n << 12n,
  MUTE_MEMBERS: 1n << 13n,
  DEAFEN_MEMBERS: 1n << 14n,
  MOVE_MEMBERS: 1n << 15n,
  MANAGE_CHANNELS: 1n << 16n,
  MANAGE_ROLES: 1n << 17n,
  MANAGE_GUILD: 1n << 18n,
  KICK_MEMBERS: 1n << 19n,
  BAN_MEMBERS: 1n << 20n,
  CREATE_INVITE: 1n << 21n,
  MANAGE_WEBHOOKS_AND_BOTS: 1n << 22n,
  VIEW_AUDIT_LOG: 1n << 23n,
  ADMINISTRATOR: 1n << 24n,
  MANAGE_NICKNAMES: 1n << 25n,
  MANAGE_WEBHOOKS: 1n << 26n,
  CHANGE_TAG: 1n << 27n,
  MANAGE_EXPRESSIONS: 1n << 28n,
} as const;
export const ALL_PERMISSIONS = (1n << 29n) - 1n;
export const MEMBER_PERMS =
  PERM.VIEW_CHANNEL | PERM.SEND_MESSAGES | PERM.READ_MESSAGE_HISTORY | PERM.ATTACH_FILES | PERM.EMBED_LINKS |
  PERM.ADD_REACTIONS | PERM.CONNECT | PERM.SPEAK | PERM.STREAM | PERM.USE_VOICE_ACTIVITY | PERM.CREATE_INVITE | PERM.CHANGE_TAG;

/* eslint-disable @typescript-eslint/no-explicit-any */
export type Rec = Record<string, any>;

export interface World {
  me: Rec;
  users: Map<string, Rec>;
  guilds: Rec[]; // guild snapshots
  dms: Rec[];
  relationships: Rec[];
  messages: Map<string, Rec[]>; // channel id → oldest first
  status: string;
  voice: Rec;
  readStates: Rec[];
  entitlements: Rec;
  blockedBy: Set<string>;
}

const SAMPLE_USERS: Array<[string, string, Partial<Rec>?]> = [
  ['tavo', 'Tavo Mirel', { tier: 'velmora', badges: ['founder'] }],
  ['ilke', 'İlke Soran', { tier: 'velmora' }],
  ['deru', 'Deru Kanat'],
  ['olke', 'Ölke Varın', { badges: ['earlySupporter'] }],
  ['sefa', 'Sefa Tunç'],
  ['mira', 'Mira Oz', { tier: 'quorin' }],
  ['kaan', 'Kaan Ervi'],
  ['nehir', 'Nehir Ay'],
  ['bora', 'Bora Ilgın'],
  ['ece', 'Ece Durul'],
  ['umut', 'Umut Selvi'],
  ['zeyna', 'Zeyna Kor'],
  ['arda', 'Arda Pınar'],
  ['lale', 'Lale Nur'],
  ['emir', 'Emir Talu'],
  ['sude', 'Sude Yaren'],
  ['ritimbot', 'Ritim', { bot: true }],
];

function user(id: string, username: string, displayName: string, extra: Partial<Rec> = {}): Rec {
  return {
    id,
    username,
    displayName,
    avatar: null,
    banner: null,
    bio: null,
    bot: false,
    deleted: false,
    hdMedia: false,
    tier: 'free',
    badges: [],
    tag: null,
    ...extra,
  };
}

function channel(guildId: string, id: string, kind: string, name: string, position: number, parentId: string | null, extra: Partial<Rec> = {}): Rec {
  return { id, guildId, kind, name, position, parentId, topic: null, voice: null, permissionOverwrites: [], nameAlign: null, ...extra };
}

function message(id: string, channelId: string, author: Rec, content: string, extra: Partial<Rec> = {}): Rec {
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
    ...extra,
  };
}

const HISTORY = [
  'Selam! Bu akşam oyun var mı?',
  '# Haftalık plan\n- Cuma: turnuva\n- Cumartesi: yayın',
  '- [x] sunucuyu güncelle\n- [ ] yeni kanal aç',
  '| oyuncu | puan |\n|---|---|\n| Tavo | 12 |\n| İlke | 9 |',
  '> Alıntı: en iyi takım en çok konuşan değil, en iyi dinleyendir.',
  '||sürpriz son|| hakkında kimse bir şey söylemesin',
  '```diff\n- eski ayar\n+ yeni ayar\n```',
  '```ts\nconst selam = (ad: string) => `Merhaba ${ad}`;\n```',
  'Formül: $$e^{i\\pi} + 1 = 0$$',
  'Bozuk formül: $$\\frac{1}{$$',
  'Ayrıntılar şurada: https://vell.example/blog',
];

export function buildWorld(username: string, now: number): World {
  let seq = 0;
  const id = (back = 0) => makeId(now - back, 1, seq++ & 4095);
  const users = new Map<string, Rec>();
  const me = user(id(86_400_000 * 40), username, username.charAt(0).toUpperCase() + username.slice(1), { tier: 'velmora' });
  users.set(me.id, me);
  const people = SAMPLE_USERS.map(([u, d, extra]) => {
    const rec = user(id(86_400_000 * 60), u, d, extra ?? {});
    users.set(rec.id, rec);
    return rec;
  });
  const gone = user('1', 'deleted', 'Deleted', { deleted: true });
  users.set(gone.id, gone);
  const bot = people.find((p) => p.bot)!;

  const presenceOf = (i: number) => (['online', 'idle', 'doNotDisturb', 'offline'] as const)[i % 4];
  const guilds: Rec[] = [];
  const messages = new Map<string, Rec[]>();

  const makeGuild = (name: string, plan: string, owner: Rec, memberList: Rec[], extra: Partial<Rec> = {}) => {
    const gid = id(86_400_000 * 90);
    const everyone = { id: gid, guildId: gid, name: '@everyone', color: 0, position: 0, permissions: MEMBER_PERMS.toString(), hoist: false, mentionable: false };
    const roles = [
      { id: id(), guildId: gid, name: 'sahip', color: 0xf1e4c3, position: 4, permissions: ALL_PERMISSIONS.toString(), hoist: true, mentionable: false },
      { id: id(), guildId: gid, name: 'moderatör', color: 0x3b6fd9, position: 3, permissions: (MEMBER_PERMS | PERM.MANAGE_MESSAGES | PERM.KICK_MEMBERS | PERM.MUTE_MEMBERS | PERM.MOVE_MEMBERS).toString(), hoist: true, mentionable: true },
      { id: id(), guildId: gid, name: 'oyuncu', color: 0x1c7f4e, position: 2, permissions: MEMBER_PERMS.toString(), hoist: false, mentionable: true },
      { id: id(), guildId: gid, name: 'botlar', color: 0x6d4ed8, position: 1, permissions: MEMBER_PERMS.toString(), hoist: false, mentionable: false },
      everyone,
    ];
    const textCat = id();
    const voiceCat = id();
    const general = id();
    const channels = [
      channel(gid, textCat, 'category', 'Metin kanalları', 0, null),
      channel(gid, general, 'text', 'genel', 0, textCat, { topic: 'Her şey hakkında' }),
      channel(gid, id(), 'text', 'oyun', 1, textCat),
      channel(gid, id(), 'announcement', 'duyurular', 2, textCat),
      channel(gid, id(), 'text', 'müzik', 3, textCat),
      channel(gid, voiceCat, 'category', 'Ses kanalları', 1, null),
      channel(gid, id(), 'voice', 'Lobi', 0, voiceCat, { voice: { maxUsers: null, path: 'server', bitrateKbps: 64 } }),
      channel(gid, id(), 'voice', 'Oyun odası', 1, voiceCat, { voice: { maxUsers: 5, path: 'server', bitrateKbps: 64 } }),
      channel(gid, id(), 'voice', 'Doğrudan oda', 2, voiceCat, { voice: { maxUsers: DIRECT_ROOM_MAX, path: 'direct', bitrateKbps: 64 } }),
      channel(gid, id(), 'voice', '── ara ──', 3, voiceCat, { nameAlign: 'center', voice: { maxUsers: null, path: 'server', bitrateKbps: 64 } }),
      channel(gid, id(), 'voice', 'Boşta', 4, voiceCat, { nameAlign: 'right', voice: { maxUsers: null, path: 'server', bitrateKbps: 64 } }),
    ];
    const members = memberList.map((u, i) => ({
      user: u,
      member: {
        userId: u.id,
        guildId: gid,
        nick: i % 5 === 3 ? `${u.displayName.split(' ')[0]} ✦` : null,
        roleIds: u.id === owner.id ? [roles[0].id] : u.bot ? [roles[3].id] : i % 4 === 1 ? [roles[1].id] : [roles[2].id],
        joinedAt: now - 86_400_000 * (30 + i),
        avatar: null,
        banner: null,
        tag: null,
      },
    }));
    const lobby = channels[6].id;
    const voiceStates = memberList
      .filter((u) => u.id !== me.id)
      .slice(0, 4)
      .map((u, i) => ({
        channelId: lobby,
        guildId: gid,
        userId: u.id,
        device: 'desktop',
        connectionId: `c${i}`,
        selfMute: i === 2,
        selfDeaf: false,
        serverMute: false,
        serverDeaf: false,
        streaming: i < 2,
        camera: null,
        suppress: false,
        joinedAt: now - 600_000,
      }));
    const history: Rec[] = HISTORY.map((text, i) => {
      const author = memberList[(i * 3 + 1) % memberList.length];
      return message(id(3_600_000 * (HISTORY.length - i)), general, author, text);
    });
    const first = history[0];
    history.push(
      message(id(60_000), general, bot, '🎵 Çalıyor: **Gece Yolu**', {
        components: [
          { kind: 'row', components: ['pause', 'skip', 'stop'].map((a) => ({ kind: 'button', customId: `music:${a}`, label: a, style: 'secondary' })) },
        ],
      }),
      message(id(30_000), general, memberList[2], 'Ben de geliyorum!', {
        reply: { messageId: first.id, authorId: first.authorId, snippet: first.content, attachmentCount: 0, deleted: false, mention: false, plain: true },
        reactions: [{ emoji: { name: '🔥' }, count: 2, me: false }],
      }),
    );
    messages.set(general, history);
    const ownerIsMe = owner.id === me.id;
    const permissions = ownerIsMe ? ALL_PERMISSIONS : MEMBER_PERMS;
    const entry = {
      guild: {
        id: gid,
        name,
        ownerId: owner.id,
        plan,
        icon: null,
        banner: null,
        description: null,
        access: 'inviteOnly',
        category: null,
        locale: 'tr',
        limits: null,
        tag: null,
        memberTags: true,
        ...extra,
      },
      channels,
      roles,
      members,
      voiceStates,
      permissions: permissions.toString(),
      channelPermissions: channels.map((c) => ({ channelId: c.id, permissions: permissions.toString() })),
      emojis: [],
      presences: memberList.map((u, i) => ({ userId: u.id, status: u.id === me.id ? 'online' : presenceOf(i), version: 1, platforms: [], devices: i % 3 === 0 ? [{ platform: 'windows', form: 'desktop' }] : [{ platform: 'android', form: 'phone' }] })),
      presenceVersion: 1,
      openReports: 0,
      pendingJoinRequests: 0,
    };
    guilds.push(entry);
    return entry;
  };

  makeGuild('Gece Kulübü', 'free', me, [me, ...people.slice(0, 10), bot]);
  makeGuild('Topluluk Meydanı', 'internal', people[0], [me, ...people.slice(0, 16)], { access: 'public', category: 'gaming', description: 'Herkese açık büyük topluluk' });
  makeGuild('Küçük Masa', 'free', people[1], [me, people[1], people[2], people[3]]);

  const dms: Rec[] = [people[0], people[3]].map((p) => ({ id: id(), name: null, recipients: [me, p], ownerId: null, lastMessageId: null }));
  dms.push({ id: id(), name: 'Hafta sonu', recipients: [me, people[1], people[2], people[4]], ownerId: me.id, lastMessageId: null });
  for (const dm of dms) messages.set(dm.id, [message(id(7_200_000), dm.id, dm.recipients[1], 'Merhaba! 👋')]);

  const relationships = [
    ...people.slice(0, 5).map((u) => ({ kind: 'friend', user: u, since: now - 86_400_000 * 20, presence: null })),
    { kind: 'incoming', user: people[6], since: now - 3_600_000, presence: null },
    { kind: 'outgoing', user: people[7], since: now - 7_200_000, presence: null },
    { kind: 'blocked', user: people[8], since: now - 86_400_000, presence: null },
  ];

  return {
    me,
    users,
    guilds,
    dms,
    relationships,
    messages,
    status: 'online',
    voice: { state: 'idle', channelId: null, selfMute: false, selfDeaf: false, serverMute: false, serverDeaf: false },
    readStates: [],
    entitlements: {
      tier: 'velmora',
      tierUntil: now + 86_400_000 * 30,
      limits: { max_owned_guilds: 10, member_tag: true, hd: true },
      tiers: [],
      community: null,
      directVoiceMaxMembers: DIRECT_ROOM_MAX,
    },
    blockedBy: new Set(),
  };
}

export function snapshotOf(w: World | null, connection: Rec): Rec {
  if (!w) return { me: null, guilds: [], connection, voice: null, status: 'online', dms: [], relationships: [], readStates: [], entitlements: null };
  return {
    me: w.me,
    guilds: w.guilds,
    connection,
    voice: w.voice,
    status: w.status,
    dms: w.dms,
    relationships: w.relationships,
    readStates: w.readStates,
    entitlements: w.entitlements,
  };
}
