// The sample service's message interactions: poll votes and endings, button
// clicks (the music bot answers its own), and the reaction lists.
import { ErrorCode as C } from '../errors';
import { compareIds } from '../../rules/ids';
import { message } from './content';
import { channelOf, need } from './guilds';
import { MUSIC_PREFIX, musicComponents, musicContent, pressMusic } from './music';
import { invalid, refuse } from './refusals';
import type { SampleService } from './service';
import { PERM, type Rec } from './world';

export function interactionHandlers(s: SampleService): Record<string, (a: Rec) => unknown> {
  const now = () => s.env.now();
  const w = () => s.requireWorld();

  return {
    vote_poll(a) {
      const world = w();
      const msg = s.findMessage(a);
      const poll = msg.poll;
      if (!poll) throw refuse(C.NOT_FOUND, 'not found');
      if (s.flags.failNextVote) {
        s.flags.failNextVote = false;
        throw refuse(C.INTERNAL, 'internal server error');
      }
      s.castVote(msg, world.me.id, Array.isArray(a.answerIds) ? a.answerIds.map(Number) : []);
      return null;
    },
    end_poll(a) {
      const world = w();
      const msg = s.findMessage(a);
      if (!msg.poll) throw refuse(C.NOT_FOUND, 'not found');
      if (msg.poll.closed) throw invalid([['poll', 'the poll has ended']]);
      const guild = world.guilds.find((g) => g.channels.some((c: Rec) => c.id === msg.channelId));
      if (msg.authorId !== world.me.id) {
        if (!guild) throw refuse(C.FORBIDDEN, 'missing permissions');
        need(world, guild, PERM.MANAGE_MESSAGES);
      }
      msg.poll.closed = true;
      msg.poll.expiresAt = Math.min(msg.poll.expiresAt, now());
      if (guild && msg.authorId !== world.me.id) {
        const channel = guild.channels.find((c: Rec) => c.id === msg.channelId);
        s.audit(guild, 'poll.end', { targets: [{ kind: 'message', id: msg.id, name: null }], options: { channelId: channel.id, channelName: channel.name, authorId: msg.authorId } });
      }
      s.bus.gateway('messageUpdate', msg);
      return msg;
    },
    poll_voters(a) {
      const world = w();
      const msg = s.findMessage(a);
      if (!msg.poll) throw refuse(C.NOT_FOUND, 'not found');
      const votes = world.pollVotes.get(msg.id) ?? new Map<string, number[]>();
      const answer = Number(a.answerId);
      const ids = [...votes.entries()].filter(([, list]) => list.includes(answer)).map(([id]) => id).sort(compareIds);
      const after = a.after == null ? null : String(a.after);
      const limit = a.limit == null ? 25 : Math.max(1, Math.min(100, Number(a.limit) || 25));
      return ids
        .filter((id) => after == null || compareIds(id, after) > 0)
        .slice(0, limit)
        .map((id) => world.users.get(id))
        .filter(Boolean);
    },
    click_component(a) {
      const world = w();
      const msg = s.findMessage(a);
      const button = (msg.components ?? []).flatMap((r: Rec) => r.components ?? []).find((c: Rec) => c.type === 'button' && c.customId === a.customId);
      if (!button || button.disabled) throw refuse(C.NOT_FOUND, 'not found');
      if (s.flags.failNextClick != null) {
        const code = s.flags.failNextClick;
        s.flags.failNextClick = null;
        throw refuse(code, code === C.INTERACTION_TIMEOUT ? 'the bot did not answer in time' : 'interaction failed');
      }
      // Only the music bot runs in the sample; another author's buttons find no bot.
      const isMusic = msg.id === world.musicMessage.messageId && String(a.customId).startsWith(MUSIC_PREFIX);
      if (!isMusic) throw refuse(C.BOT_UNAVAILABLE, 'the bot is not connected');
      const answer = pressMusic(world.music, String(a.customId).slice(MUSIC_PREFIX.length), () => s.env.random());
      if (!answer) throw refuse(C.NOT_FOUND, 'not found');
      if (answer.kind === 'ephemeral') {
        const note = message(s.newId(), msg.channelId, msg.author, answer.content, { ephemeral: true });
        return { id: s.newId(), kind: 'ephemeral', message: note };
      }
      msg.content = musicContent(world.music);
      msg.components = musicComponents(world.music);
      msg.editedAt = now();
      s.bus.gateway('messageUpdate', msg);
      s.voiceActivity.musicChanged();
      return { id: s.newId(), kind: 'updated', message: msg };
    },
    reaction_users(a) {
      const world = w();
      const msg = s.findMessage(a);
      const want = s.parseEmoji(a.emoji);
      const r = (msg.reactions ?? []).find((x: Rec) => (x.emoji.id ?? x.emoji.name) === (want.id ?? want.name));
      if (!r) return [];
      const people = [...world.users.values()].filter((u) => !u.deleted && !u.bot && u.id !== world.me.id).sort((x, y) => compareIds(x.id, y.id));
      const all = [...(r.me ? [world.me] : []), ...people.slice(0, Math.max(0, r.count - (r.me ? 1 : 0)))].sort((x, y) => compareIds(x.id, y.id));
      const after = a.after == null ? null : String(a.after);
      return all.filter((u) => after == null || compareIds(u.id, after) > 0).slice(0, a.limit == null ? 25 : Number(a.limit));
    },
    remove_reaction(a) {
      const world = w();
      const msg = s.findMessage(a);
      const { entry, channel } = channelOf(world, msg.channelId);
      need(world, entry, PERM.MANAGE_MESSAGES);
      const emoji = s.parseEmoji(a.emoji);
      s.applyReaction(msg, emoji, false, a.userId === world.me.id);
      s.audit(entry, 'reaction.remove', { targets: [{ kind: 'message', id: msg.id, name: null }], options: { channelId: channel.id, channelName: channel.name, userId: String(a.userId), emoji: emoji.id ? `c:${emoji.id}` : emoji.name } });
      s.bus.clientEvent('reactions', { channelId: msg.channelId, messageId: msg.id, reactions: msg.reactions });
      return null;
    },
    clear_reactions(a) {
      const world = w();
      const msg = s.findMessage(a);
      const { entry, channel } = channelOf(world, msg.channelId);
      need(world, entry, PERM.MANAGE_MESSAGES);
      const emoji = a.emoji == null ? null : s.parseEmoji(a.emoji);
      const key = emoji == null ? null : (emoji.id ?? emoji.name);
      msg.reactions = key == null ? [] : msg.reactions.filter((r: Rec) => (r.emoji.id ?? r.emoji.name) !== key);
      const options: Rec = { channelId: channel.id, channelName: channel.name };
      if (emoji) options.emoji = emoji.id ? `c:${emoji.id}` : emoji.name;
      s.audit(entry, 'reaction.clear', { targets: [{ kind: 'message', id: msg.id, name: null }], options });
      s.bus.clientEvent('reactions', { channelId: msg.channelId, messageId: msg.id, reactions: msg.reactions });
      return null;
    },
  };
}
