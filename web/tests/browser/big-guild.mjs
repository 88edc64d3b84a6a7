// A guild of 200 channels in 10 categories and 1,000 members.
export function bigGuild(me) {
  const gid = '990000000000000001';
  const channels = [];
  let n = 0;
  for (let c = 0; c < 10; c++) {
    const cat = String(991000000000000000n + BigInt(c));
    channels.push({ id: cat, guildId: gid, kind: 'category', name: `Kategori ${c}`, position: c, parentId: null, topic: null, voice: null, permissionOverwrites: [] });
    for (let k = 0; k < 19; k++) {
      const kind = k % 5 === 4 ? 'voice' : 'text';
      channels.push({ id: String(992000000000000000n + BigInt(n++)), guildId: gid, kind, name: `kanal-${c}-${k}`, position: k, parentId: cat, topic: null, voice: kind === 'voice' ? { maxUsers: null, path: 'server' } : null, permissionOverwrites: [] });
    }
  }
  const members = [{ user: me, member: { userId: me.id, guildId: gid, nick: null, roleIds: [], joinedAt: 0 } }];
  for (let i = 0; i < 999; i++) {
    const id = String(993000000000000000n + BigInt(i));
    members.push({ user: { id, username: `kisi${i}`, displayName: `Kişi ${i}`, avatar: null, bot: false, deleted: false, tag: null }, member: { userId: id, guildId: gid, nick: null, roleIds: [], joinedAt: 0 } });
  }
  return {
    guild: { id: gid, name: 'Büyük Meydan', ownerId: me.id, plan: 'free', icon: null, banner: null, access: 'inviteOnly', memberTags: true },
    channels,
    roles: [],
    members,
    voiceStates: [],
    permissions: '0',
    channelPermissions: [],
    emojis: [],
    presences: members.slice(0, 400).map((m) => ({ userId: m.user.id, status: 'online', version: 1, devices: [] })),
    presenceVersion: 1,
  };
}
