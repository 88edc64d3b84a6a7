// The sample service's messages: pages of the logs, sending through the
// outbox with its staged outcomes and answers, edits, deletions, reactions,
// and the chatter that goes on in the sample channels.
import { ErrorCode as C } from '../errors';
import { compareIds, makeId } from '../../rules/ids';
import { message, replyTo } from './content';
import { gifCatalogue, gifRecord } from './gifs';
import { channelOf, has } from './guilds';
import { codePoints, invalid, refuse } from './refusals';
import type { SampleService } from './service';
import { PERM, type Rec, type World } from './world';

const HOUR = 3_600_000;
const QUICK_REACTIONS = ['🔥', '😂', '👍', '❤️', '🎉'];
const CHATTER = ['Bu akşam kim var?', 'Yeni yama geldi mi?', 'Lobide buluşalım 🎧', 'Az önce harika bir maç oldu', 'Müzik botu bugün çok iyi çalıyor'];

export function mentionsOf(content: string): string[] {
  return [...new Set([...content.matchAll(/<@!?(\d{1,20})>/g)].map((m) => m[1]))];
}

const utf8Length = (text: string) => new TextEncoder().encode(text).length;

// A new poll as the service takes it; answers are numbered from 1.
export function checkPoll(raw: Rec, now: number): Rec {
  const problems: Array<[string, string]> = [];
  const question = String(raw.question ?? '').trim();
  if (codePoints(question) < 1 || codePoints(question) > 300) problems.push(['poll.question', 'must be 1 to 300 characters']);
  const answers: Rec[] = Array.isArray(raw.answers) ? raw.answers : [];
  if (answers.length < 2 || answers.length > 10) problems.push(['poll.answers', 'must be 2 to 10 answers']);
  const out = answers.map((x, i) => {
    const text = String(x?.text ?? '').trim();
    if (codePoints(text) < 1 || codePoints(text) > 55) problems.push([`poll.answers[${i}].text`, 'must be 1 to 55 characters']);
    const emoji = x?.emoji == null || x.emoji === '' ? null : String(x.emoji);
    if (emoji != null && (utf8Length(emoji) > 16 || /[\p{L}\p{N}\s]/u.test(emoji))) problems.push([`poll.answers[${i}].emoji`, 'not an emoji']);
    return { id: i + 1, text, emoji };
  });
  const hours = raw.durationHours == null ? 24 : Number(raw.durationHours);
  if (!Number.isInteger(hours) || hours < 1 || hours > 168) problems.push(['poll.durationHours', 'must be 1 to 168 hours']);
  if (problems.length) throw invalid(problems);
  return { question, answers: out, allowMultiselect: !!raw.allowMultiselect, expiresAt: now + hours * HOUR, closed: false, results: out.map((a) => ({ answerId: a.id, count: 0, me: false })), totalVoters: 0 };
}

export function messageHandlers(s: SampleService): Record<string, (a: Rec) => unknown> {
  const w = () => s.requireWorld();
  const now = () => s.env.now();

  // Checks a draft at once, as the service does before it queues it.
  const checkDraft = (world: World, channelId: string, draft: Rec) => {
    const content = String(draft.content ?? '');
    const ids: string[] = Array.isArray(draft.attachmentIds) ? draft.attachmentIds.map(String) : [];
    const files = ids.map((id) => s.uploads.get(id));
    if (files.some((f) => !f || f.channelId !== channelId)) throw invalid([['attachmentIds', 'unknown attachment']]);
    if (draft.gif != null) {
      if (content.trim() || ids.length || draft.poll) throw invalid([['gif', 'a GIF message carries nothing else']]);
      if (!gifCatalogue().some((g) => g.id === draft.gif.id && g.provider === draft.gif.provider)) throw invalid([['gif', 'unknown GIF']]);
    }
    if (draft.poll != null && ids.length) throw invalid([['poll', 'a poll carries no files']]);
    if (files.some((f) => f!.attachment.voice) && (ids.length > 1 || draft.poll != null)) throw invalid([['attachmentIds', 'a voice message carries only its recording']]);
    if (!draft.poll && !draft.gif && ids.length === 0 && content.trim().length === 0) throw invalid([['content', 'required']]);
    if (codePoints(content) > 4000) throw invalid([['content', 'too long']]);
    if (draft.replyTo != null && !s.log(world, channelId).some((m) => m.id === draft.replyTo)) throw invalid([['replyTo', 'unknown message']]);
    return draft.poll != null ? checkPoll(draft.poll, now()) : null;
  };

  // The outbox's attempt: delivered after 300 to 800 ms (4 s with "yavaş").
  const deliver = (channelId: string, nonce: string) => {
    const world = s.world;
    const entry = s.outbox.get(nonce);
    if (!world || !entry) return;
    const { draft } = entry;
    const content = String(draft.content ?? '');
    s.later(content.includes('yavaş') ? 4000 : s.between(300, 800), () => {
      if (s.world !== world || !s.outbox.has(nonce)) return;
      const failOnce = content.includes('hata') && !s.failedOnce.has(nonce);
      if (s.flags.failNextMessage || failOnce) {
        s.flags.failNextMessage = false;
        if (failOnce) s.failedOnce.add(nonce);
        s.bus.clientEvent('messageFailed', { nonce, error: { code: C.INTERNAL, message: 'internal server error' } });
        return;
      }
      const list = s.log(world, channelId);
      const answered = draft.replyTo ? list.find((m) => m.id === draft.replyTo) : null;
      if (draft.replyTo && !answered) {
        s.bus.clientEvent('messageFailed', { nonce, error: { code: C.VALIDATION, message: 'invalid request', errors: [{ field: 'replyTo', message: 'unknown message' }] } });
        return;
      }
      s.outbox.delete(nonce);
      const attachments = (Array.isArray(draft.attachmentIds) ? draft.attachmentIds : []).map((id: string) => {
        const up = s.uploads.get(String(id));
        s.uploads.delete(String(id));
        return up?.attachment;
      }).filter(Boolean);
      const gif = draft.gif ? gifCatalogue().find((g) => g.id === draft.gif.id) : null;
      const msg = message(s.newId(), channelId, world.me, content, {
        nonce,
        attachments,
        mentions: mentionsOf(content),
        reply: answered ? replyTo(answered, !!draft.mentionReplied) : null,
        poll: entry.poll ?? null,
        gif: gif ? gifRecord(gif) : null,
        plain: !!draft.plain,
      });
      if (msg.poll) world.pollVotes.set(msg.id, new Map());
      list.push(msg);
      s.bus.gateway('messageCreate', msg);
      s.bus.clientEvent('messageAck', { nonce, message: msg });
      stageResponses(world, channelId, msg);
    });
  };

  // Someone may answer (after typing), react, send a GIF back or vote.
  const stageResponses = (world: World, channelId: string, msg: Rec) => {
    const other = s.someoneIn(channelId);
    if (!other || s.flags.noAnswers) return;
    const alive = () => s.world === world;
    if (s.env.random() < 0.45) {
      s.later(s.between(800, 1600), () => alive() && s.bus.gateway('typingStart', { channelId, userId: other.id }));
      s.later(s.between(2500, 4500), () => alive() && s.postAs(other, channelId, 'Katılıyorum 👍'));
    }
    if (s.env.random() < 0.5) {
      const emoji = QUICK_REACTIONS[s.between(0, QUICK_REACTIONS.length - 1)];
      s.later(s.between(600, 2000), () => {
        if (!alive()) return;
        s.applyReaction(msg, { id: null, name: emoji }, true, false);
        s.bus.clientEvent('reactions', { channelId, messageId: msg.id, reactions: msg.reactions });
      });
    }
    if (msg.gif && s.env.random() < 0.6) {
      const back = gifCatalogue()[s.between(0, gifCatalogue().length - 1)];
      s.later(s.between(1500, 3000), () => alive() && s.postAs(other, channelId, '', { gif: gifRecord(back) }));
    }
    if (msg.poll) {
      const voters = s.peopleIn(channelId).slice(0, s.between(2, 5));
      voters.forEach((u, i) =>
        s.later(1500 + i * s.between(700, 1800), () => {
          if (!alive() || msg.poll.closed) return;
          const answer = msg.poll.answers[s.between(0, msg.poll.answers.length - 1)].id;
          s.castVote(msg, u.id, [answer]);
        }),
      );
    }
  };

  const react = (a: Rec, added: boolean) => {
    const world = w();
    const msg = s.findMessage(a);
    if (s.flags.failNextReaction) {
      s.flags.failNextReaction = false;
      throw refuse(C.INTERNAL, 'internal server error');
    }
    const emoji = s.parseEmoji(a.emoji);
    if (emoji.id) {
      const known = world.guilds.some((g) => g.emojis.some((e: Rec) => e.id === emoji.id));
      if (!known) throw invalid([['emoji', 'unknown emoji']]);
    } else if (/[\p{L}\p{N}\s]/u.test(emoji.name) || emoji.name.length === 0 || utf8Length(emoji.name) > 32) {
      throw invalid([['emoji', 'unknown emoji']]);
    }
    const key = (e: Rec) => (e.id ? `c:${e.id}` : e.name);
    const exists = (msg.reactions ?? []).some((r: Rec) => key(r.emoji) === key(emoji));
    if (added && !exists && (msg.reactions ?? []).length >= 20) throw invalid([['reactions', 'too many reactions']]);
    s.applyReaction(msg, emoji, added, true);
    s.bus.clientEvent('reactions', { channelId: msg.channelId, messageId: msg.id, reactions: msg.reactions });
    return null;
  };

  s.startChatter = () => {
    const world = s.world;
    if (!world) return;
    const own = world.guilds[0];
    const announcements = own?.channels.find((c: Rec) => c.kind === 'announcement');
    if (announcements) {
      const author = own.members.find((m: Rec) => m.user.id !== world.me.id && !m.user.bot)?.user ?? world.me;
      s.later(1500, () => s.postAs(author, announcements.id, '📣 Cuma akşamı turnuva var!'));
      s.later(3500, () => s.postAs(author, announcements.id, '📣 Yeni kanal açıldı: #oyun'));
    }
    const tick = () => {
      const channels = (s.world?.guilds ?? []).flatMap((g) => g.channels.filter((c: Rec) => c.kind === 'text'));
      if (channels.length) {
        const c = channels[s.between(0, channels.length - 1)];
        const who = s.someoneIn(c.id);
        if (who) {
          s.bus.gateway('typingStart', { channelId: c.id, userId: who.id });
          s.later(1500, () => s.postAs(who, c.id, CHATTER[s.between(0, CHATTER.length - 1)]));
        }
      }
      s.later(s.between(22_000, 40_000), tick);
    };
    s.later(s.between(22_000, 40_000), tick);
  };

  return {
    list_messages(a) {
      const world = w();
      const list = s.log(world, String(a.channelId));
      const limit = typeof a.limit === 'number' && a.limit > 0 ? Math.min(100, a.limit) : 50;
      // After a message (without before): the oldest that follow it, as the service pages forward.
      if (a.after != null && a.before == null) {
        const after = String(a.after);
        const from = list.findIndex((m) => compareIds(m.id, after) > 0);
        return from < 0 ? [] : list.slice(from, from + limit);
      }
      const end = a.before == null ? list.length : list.findIndex((m) => m.id === a.before);
      const stop = end < 0 ? 0 : end;
      return list.slice(Math.max(0, stop - limit), stop);
    },
    send_message(a) {
      return s.handle('send_draft', {
        channelId: a.channelId,
        draft: { content: a.content, attachmentIds: a.attachmentIds ?? [], replyTo: a.replyTo ?? null, mentionReplied: a.mentionReplied ?? false },
      });
    },
    send_draft(a) {
      const world = w();
      const channelId = String(a.channelId);
      s.log(world, channelId);
      const draft = (a.draft ?? {}) as Rec;
      const dm = world.dms.find((d) => d.id === channelId);
      if (dm && dm.recipients.length === 2 && dm.recipients.some((u: Rec) => world.blockedBy.has(u.id))) throw refuse(C.FORBIDDEN, 'missing permissions');
      if (!dm) {
        const { entry } = channelOf(world, channelId);
        if (!has(world, entry, PERM.SEND_MESSAGES)) throw refuse(C.FORBIDDEN, 'missing permissions');
      }
      const poll = checkDraft(world, channelId, draft);
      const nonce = makeId(now(), 3, s.between(0, 4095));
      s.outbox.set(nonce, { channelId, draft, poll });
      deliver(channelId, nonce);
      return { nonce };
    },
    retry_message(a) {
      const entry = s.outbox.get(String(a.nonce));
      if (!entry) throw refuse(C.NOT_FOUND, 'not found');
      deliver(entry.channelId, String(a.nonce));
      return null;
    },
    discard_message(a) {
      s.outbox.delete(String(a.nonce));
      return null;
    },
    edit_message(a) {
      const world = w();
      const m = s.findMessage(a);
      if (m.authorId !== world.me.id) throw refuse(C.FORBIDDEN, 'missing permissions');
      const content = String(a.content ?? '');
      if ((!content.trim() && !m.attachments.length && !m.poll) || codePoints(content) > 4000) throw invalid([['content', 'must be 1 to 4000 characters']]);
      m.content = content;
      m.editedAt = now();
      m.mentions = mentionsOf(content);
      if (typeof a.plain === 'boolean') m.plain = a.plain;
      s.bus.gateway('messageUpdate', m);
      return null;
    },
    edit_message_with(a) {
      return s.handle('edit_message', a);
    },
    delete_message(a) {
      const world = w();
      const m = s.findMessage(a);
      const guild = world.guilds.find((g) => g.channels.some((c: Rec) => c.id === m.channelId));
      if (m.authorId !== world.me.id) {
        if (!guild) throw refuse(C.FORBIDDEN, 'missing permissions');
        if (!has(world, guild, PERM.MANAGE_MESSAGES)) throw refuse(C.FORBIDDEN, 'missing permissions');
        const channel = guild.channels.find((c: Rec) => c.id === m.channelId);
        s.audit(guild, 'message.delete', { targets: [{ kind: 'message', id: m.id, name: null }], options: { channelId: channel.id, channelName: channel.name, authorId: m.authorId, attachments: m.attachments.length } });
      }
      const list = world.messages.get(m.channelId)!;
      list.splice(list.indexOf(m), 1);
      s.bus.gateway('messageDelete', { channelId: m.channelId, id: m.id });
      return null;
    },
    send_typing(a) {
      s.log(w(), String(a.channelId));
      return null;
    },
    mark_read(a) {
      const world = w();
      const list = s.log(world, String(a.channelId));
      const last = list.at(-1)?.id ?? null;
      world.readStates = world.readStates.filter((r) => r.channelId !== a.channelId);
      s.bus.clientEvent('readState', { channelId: a.channelId, lastReadMessageId: last, lastMessageId: last, unreadCount: 0, mentionCount: 0 });
      return null;
    },
    react: (a) => react(a, true),
    unreact: (a) => react(a, false),
  };
}

