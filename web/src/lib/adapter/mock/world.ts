// The sample world the sample adapter answers from, built afresh at every
// sign-in. The names and texts are made up; the shapes are the service's.
import { makeId } from '../../rules/ids';
import { sampleAuditLog } from './audit';
import { sampleHistories } from './content';
import { sampleDirectory, waitingRequests } from './directory';
import { newMusic, type MusicState } from './music';
import { drawEmojis, registerEmoji } from './pictures';
import { tierLimits } from './plans';
import { between, pick, seeded } from './random';
import { PERMISSION_BITS } from '../../rules/permissionBits';

export const SAMPLE_CODE = '804719';
export const DIRECT_ROOM_MAX = 16;
export const WRONG_PASSWORD = 'yanlis-sifre';
export const OPERATOR_NAME = 'yonetici';
export const RESERVED_NAMES = [OPERATOR_NAME, 'vell'];
export const TAKEN_NAME = 'doluisim';
export const TAKEN_EMAIL = 'dolu@ornek.example';

// Permission bits in the service's order.
export const PERM = PERMISSION_BITS;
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
  joinRequestUpdates: Rec[];
  audit: Array<{ guildId: string; entry: Rec }>; // newest first
  webhooks: Map<string, Rec[]>; // channel id → webhooks
  linked: Map<string, Rec[]>; // guild id → linked ids
  reports: Rec[];
  joinRequests: Map<string, Rec[]>; // guild id → requests waiting
  joinState: Map<string, Rec>; // guild id → the user's own request
  directory: Rec[]; // directory cards of guilds outside the sample's own
  bans: Map<string, Rec[]>;
  invites: Map<string, Rec>;
  bots: Map<string, Rec[]>;
  pollVotes: Map<string, Map<string, number[]>>; // message id → user id → answers
  music: MusicState;
  musicMessage: { channelId: string; messageId: string };
  directConsent: boolean;
}

// 18 made-up people besides the signed-in user; the last one is the music bot.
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
  ['defne', 'Defne Işık'],
  ['ritimbot', 'Ritim', { bot: true }],
];

const PLATFORMS: Array<[string, string]> = [
  ['windows', 'desktop'],
  ['linux', 'desktop'],
  ['macos', 'desktop'],
  ['android', 'phone'],
  ['ios', 'phone'],
  ['web', 'browser'],
];

// Unlimited community limits of the service's own plan.
const UNLIMITED_COMMUNITY = {
  max_members: 'unlimited',
  max_concurrent_voice: 'unlimited',
  max_voice_bitrate_kbps: 510,
  max_concurrent_streams: 'unlimited',
  max_bots: 'unlimited',
  max_music_bitrate_kbps: 510,
  custom_emoji_slots: 'unlimited',
  audit_log_retention_days: 'unlimited',
  vanity_invite: true,
  guild_banner: true,
  tag_styling: true,
};

const SHIELD_TAG = {
  text: 'GECE',
  style: { shape: 'shield', font: 'serif', background: 0x3b1d6e, gradient: { to: 0xc2417a, angle: 135 }, textColor: 0xffffff, emoji: { id: null, name: '🌙' } },
};
const HEXAGON_TAG = {
  text: 'MYDN',
  style: { shape: 'hexagon', font: 'mono', background: 0x0f766e, gradient: null, textColor: 0xffffff, emoji: null },
};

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

const voiceSettings = (maxUsers: number | null, path = 'server') => ({ maxUsers, audioProfile: 'voice', bitrateKbps: 64, path });

export function buildWorld(username: string, now: number): World {
  let seq = 0;
  const id = (back = 0) => makeId(now - back, 1, seq++ & 4095);
  const random = seeded(0x5eed);
  const users = new Map<string, Rec>();
  const me = user(id(86_400_000 * 400), username, username.charAt(0).toUpperCase() + username.slice(1), { tier: 'velmora', hdMedia: true });
  users.set(me.id, me);
  const people = SAMPLE_USERS.map(([u, d, extra]) => {
    const rec = user(id(86_400_000 * 300), u, d, extra ?? {});
    users.set(rec.id, rec);
    return rec;
  });
  const gone = user('1', 'deleted', 'Deleted', { deleted: true, displayName: null });
  users.set(gone.id, gone);
  const bot = people.find((p) => p.bot)!;

  // Each person's presence: a status and zero to three devices.
  const presence = new Map<string, Rec>();
  for (const u of [me, ...people]) {
    const status = u.id === me.id ? 'online' : u.bot ? 'online' : pick(random, ['online', 'online', 'idle', 'doNotDisturb', 'offline']);
    const count = status === 'offline' ? 0 : u.bot ? 1 : between(random, 1, 3);
    const devices = Array.from({ length: count }, () => pick(random, PLATFORMS)).map(([platform, form]) => ({ platform, form }));
    presence.set(u.id, { userId: u.id, status, version: 1, platforms: [...new Set(devices.map((d) => d.platform))], devices });
  }

  const guilds: Rec[] = [];
  const makeGuild = (name: string, plan: string, owner: Rec, memberList: Rec[], extra: Partial<Rec> = {}) => {
    const gid = id(86_400_000 * 250);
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
    const channels = [
      channel(gid, textCat, 'category', 'Metin kanalları', 0, null),
      channel(gid, id(), 'text', 'genel', 0, textCat, { topic: 'Her şey hakkında' }),
      channel(gid, id(), 'text', 'oyun', 1, textCat),
      channel(gid, id(), 'announcement', 'duyurular', 2, textCat),
      channel(gid, id(), 'text', 'müzik', 3, textCat, { topic: 'Müzik botunun kanalı' }),
      channel(gid, voiceCat, 'category', 'Ses kanalları', 1, null),
      channel(gid, id(), 'voice', 'Lobi', 0, voiceCat, { voice: voiceSettings(null) }),
      channel(gid, id(), 'voice', 'Oyun odası', 1, voiceCat, { voice: voiceSettings(5) }),
      channel(gid, id(), 'voice', 'Doğrudan oda', 2, voiceCat, { voice: voiceSettings(DIRECT_ROOM_MAX, 'direct') }),
      channel(gid, id(), 'voice', '── ara ──', 3, voiceCat, { nameAlign: 'center', voice: voiceSettings(null) }),
      channel(gid, id(), 'voice', 'Boşta', 4, voiceCat, { nameAlign: 'right', voice: voiceSettings(null) }),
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
    // Four people in the lobby, two of them streaming, and the music bot.
    const inLobby = [...memberList.filter((u) => u.id !== me.id && !u.bot).slice(0, 4), ...memberList.filter((u) => u.bot)];
    const voiceStates = inLobby.map((u, i) => {
      const streaming = i < 2;
      const since = now - 600_000 + i * 60_000;
      return {
        guildId: gid,
        userId: u.id,
        channelId: lobby,
        selfMute: i === 2,
        selfDeaf: false,
        serverMute: false,
        serverDeaf: false,
        streaming,
        streamingSince: streaming ? since : null,
        watching: [],
        away: false,
        movedBy: null,
        connectionId: id(),
        device: u.bot ? 'bot' : 'desktop',
        camera: false,
        cameraSource: null,
        stream: streaming ? { mode: 'server', companion: false, audio: i === 0, width: 1920, height: 1080, since } : null,
      };
    });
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
      emojis: [] as Rec[],
      presences: memberList.map((u) => presence.get(u.id)),
      presenceVersion: 1,
      openReports: 0,
      pendingJoinRequests: 0,
    };
    guilds.push(entry);
    return entry;
  };

  const own = makeGuild('Gece Kulübü', 'free', me, [me, ...people.slice(0, 10), bot], {
    access: 'request',
    description: 'Akşam oyunları, turnuvalar ve müzik',
    category: 'gaming',
    tag: SHIELD_TAG,
  });
  const community = makeGuild('Topluluk Meydanı', 'internal', people[0], [me, ...people.slice(0, 17)], {
    access: 'public',
    category: 'chat',
    description: 'Herkese açık büyük topluluk',
    limits: UNLIMITED_COMMUNITY,
    tag: HEXAGON_TAG,
  });
  makeGuild('Küçük Masa', 'free', people[1], [me, people[1], people[2], people[3]]);

  // Tags worn by a few people (the user among them).
  const worn = (entry: Rec) => ({ guildId: entry.guild.id, guildName: entry.guild.name, guildIcon: entry.guild.icon, ...structuredClone(entry.guild.tag) });
  me.tag = worn(own);
  people[1].tag = worn(own);
  people[4].tag = worn(community);
  people[12].tag = worn(community);

  // Eight custom emojis drawn as small pictures, two of them animated.
  own.emojis = drawEmojis().map((e) => {
    const emoji = { id: id(86_400_000 * 20), guildId: own.guild.id, name: e.name, animated: e.animated, creatorId: me.id };
    registerEmoji(emoji.id, e.url);
    return emoji;
  });

  const dms: Rec[] = [people[0], people[3]].map((p) => ({ id: id(), name: null, recipients: [me, p], ownerId: null, lastMessageId: null }));
  dms.push({ id: id(), name: 'Hafta sonu', recipients: [me, people[1], people[2], people[4]], ownerId: me.id, lastMessageId: null });

  const relationships = [
    ...people.slice(0, 5).map((u) => ({ kind: 'friend', user: u, since: now - 86_400_000 * 20, presence: presence.get(u.id) })),
    { kind: 'incoming', user: people[6], since: now - 3_600_000, presence: null },
    { kind: 'outgoing', user: people[7], since: now - 7_200_000, presence: null },
    { kind: 'blocked', user: people[8], since: now - 86_400_000, presence: null },
  ];

  // Webhooks of the user's guild; the first one posted in the game channel.
  const channelOf = (entry: Rec, name: string) => entry.channels.find((c: Rec) => c.name === name)!;
  const webhooks = new Map<string, Rec[]>();
  const hook = (ch: Rec, name: string, daysAgo: number) => {
    const w = { id: id(86_400_000 * daysAgo), guildId: own.guild.id, channelId: ch.id, name, avatar: null, creatorId: me.id, createdAt: now - 86_400_000 * daysAgo };
    webhooks.set(ch.id, [...(webhooks.get(ch.id) ?? []), w]);
    return w;
  };
  const tournament = hook(channelOf(own, 'oyun'), 'Turnuva Duyuru', 12);
  hook(channelOf(own, 'duyurular'), 'Sunucu Durumu', 30);
  const webhookAuthor = user(tournament.id, tournament.name, tournament.name, { bot: true });

  const music = newMusic();
  const pollVotes = new Map<string, Map<string, number[]>>();
  const messages = sampleHistories({ now, id, me, people, bot, gone, guilds, dms, pollVotes, music, webhookAuthor, webhookId: tournament.id });
  for (const dm of dms) dm.lastMessageId = messages.get(dm.id)?.at(-1)?.id ?? null;
  const musicChannel = channelOf(own, 'müzik').id;
  const musicMessage = { channelId: musicChannel, messageId: messages.get(musicChannel)!.find((m) => m.authorId === bot.id)!.id };

  // Four linked external ids.
  const linked = new Map<string, Rec[]>([
    [
      own.guild.id,
      people.slice(0, 4).map((u, i) => ({ provider: 'tessel', externalId: `${731_204_559_810_000_000n + BigInt(1001 + i * 17)}`, userId: u.id, setBy: me.id, createdAt: now - 86_400_000 * (10 - i * 2) })),
    ],
  ]);

  // Three reports: two open, one resolved.
  const generalLog = messages.get(channelOf(own, 'genel').id)!;
  const snapshotOfMessage = (m: Rec, ch: Rec) => ({
    kind: 'message',
    content: m.content,
    guildId: own.guild.id,
    channelId: ch.id,
    createdAt: now - 86_400_000,
    messageId: m.id,
    authorId: m.authorId,
    authorUsername: m.author.username,
    authorDisplayName: m.author.displayName,
    attachments: m.attachments.map((a: Rec) => ({ id: a.id, filename: a.filename, contentType: a.contentType, size: a.sizeBytes })),
    editedAt: m.editedAt,
    channelName: ch.name,
    guildName: own.guild.name,
  });
  const general = channelOf(own, 'genel');
  const spam = generalLog.find((m) => m.content.includes('[kurallar]'))!;
  const spoiler = generalLog.find((m) => m.content.includes('||'))!;
  const reports: Rec[] = [
    { id: id(86_400_000 * 2), target: { kind: 'message', channelId: general.id, messageId: spam.id }, reason: 'spam', details: 'Sürekli aynı bağlantıyı paylaşıyor', snapshot: snapshotOfMessage(spam, general), status: 'open', createdAt: now - 86_400_000 * 2, resolvedAt: null, guildId: own.guild.id, reporterId: people[5].id },
    { id: id(86_400_000), target: { kind: 'message', channelId: general.id, messageId: spoiler.id }, reason: 'other', details: null, snapshot: snapshotOfMessage(spoiler, general), status: 'open', createdAt: now - 86_400_000, resolvedAt: null, guildId: own.guild.id, reporterId: people[6].id },
    { id: id(86_400_000 * 9), target: { kind: 'user', userId: people[9].id }, reason: 'harassment', details: 'Özelden rahatsız etti', snapshot: { kind: 'user', userId: people[9].id, username: people[9].username, displayName: people[9].displayName }, status: 'resolved', createdAt: now - 86_400_000 * 9, resolvedAt: now - 86_400_000 * 8, guildId: own.guild.id, reporterId: people[2].id },
  ];
  own.openReports = reports.filter((r) => r.status === 'open').length;

  const waiting = waitingRequests(now, people.slice(11, 14), guilds);
  own.pendingJoinRequests = waiting.length;
  const directory = sampleDirectory(now);

  // Bot records as the service sends them: the bot's account, its guild, who made it and when.
  const bots = new Map<string, Rec[]>([[own.guild.id, [{ user: bot, guildId: own.guild.id, creatorId: me.id, createdAt: now - 86_400_000 * 60 }]]]);

  // A few channels start unread: the game channel, a mention in the big
  // community and the first conversation.
  const readStates = [
    { channelId: channelOf(own, 'oyun').id, unreadCount: 3, mentionCount: 0 },
    { channelId: channelOf(community, 'genel').id, unreadCount: 5, mentionCount: 1 },
    { channelId: dms[0].id, unreadCount: 2, mentionCount: 0 },
  ].map((r) => ({ ...r, lastReadMessageId: null, lastMessageId: messages.get(r.channelId)?.at(-1)?.id ?? null }));

  const world: World = {
    me,
    users,
    guilds,
    dms,
    relationships,
    messages,
    status: 'online',
    voice: { state: 'idle', channelId: null, selfMute: false, selfDeaf: false, serverMute: false, serverDeaf: false },
    readStates,
    entitlements: {
      tier: 'velmora',
      tierUntil: now + 86_400_000 * 30,
      limits: tierLimits('velmora'),
      tiers: [],
      community: null,
      directVoiceMaxMembers: DIRECT_ROOM_MAX,
    },
    blockedBy: new Set(),
    joinRequestUpdates: directory.updates,
    audit: sampleAuditLog({ now, guild: own, me, bot, gone }).map((entry) => ({ guildId: own.guild.id, entry })),
    webhooks,
    linked,
    reports,
    joinRequests: new Map([[own.guild.id, waiting]]),
    joinState: directory.joinState,
    directory: directory.cards,
    bans: new Map(),
    invites: new Map(),
    bots,
    pollVotes,
    music,
    musicMessage,
    directConsent: false,
  };
  return world;
}

export function snapshotOf(w: World | null, connection: Rec): Rec {
  if (!w) return { me: null, guilds: [], connection, voice: null, status: 'online', dms: [], relationships: [], readStates: [], entitlements: null, joinRequestUpdates: [] };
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
    joinRequestUpdates: w.joinRequestUpdates,
  };
}
