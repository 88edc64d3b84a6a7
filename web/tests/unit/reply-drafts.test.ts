import { describe, expect, it } from 'vitest';
import { ReplyDraftStore } from '../../src/lib/stores/replyDrafts.svelte';
import { routeAuxEvent } from '../../src/lib/views/messages/auxEvents';

const msg = (id: string, channelId = 'c', authorId = 'x', extra: Record<string, unknown> = {}) => ({ id, channelId, authorId, content: `text of ${id}`, ...extra });

describe('reply drafts', () => {
  it('mentions the author unless the message is the user’s own, and asks the composer for focus each time', () => {
    const s = new ReplyDraftStore();
    s.start(msg('1'), true, 'me');
    expect(s.drafts.get('c')?.mention).toBe(true);
    const first = s.focus!.seq;
    s.start(msg('2', 'c', 'me'), true, 'me');
    expect(s.drafts.get('c')).toMatchObject({ message: { id: '2' }, mention: false });
    expect(s.focus).toEqual({ channelId: 'c', seq: first + 1 });
  });

  it('follows edits of the quoted message, keeping what an update leaves out', () => {
    const s = new ReplyDraftStore();
    s.start(msg('1', 'c', 'x', { attachments: [{ id: 'a' }] }), true, 'me');
    s.onClientEvent({ type: 'gateway', data: { t: 'messageUpdate', d: { id: '1', channelId: 'c', content: 'edited' } } });
    expect(s.drafts.get('c')?.message).toMatchObject({ content: 'edited', attachments: [{ id: 'a' }], authorId: 'x' });
    // An update of another message changes nothing.
    s.onClientEvent({ type: 'gateway', data: { t: 'messageUpdate', d: { id: '9', channelId: 'c', content: 'other' } } });
    expect(s.drafts.get('c')?.message.content).toBe('edited');
  });

  it('drops the draft when the quoted message is deleted, not when another one is', () => {
    const s = new ReplyDraftStore();
    s.start(msg('1'), true, 'me');
    s.onClientEvent({ type: 'gateway', data: { t: 'messageDelete', d: { id: '2', channelId: 'c' } } });
    expect(s.drafts.has('c')).toBe(true);
    s.onClientEvent({ type: 'gateway', data: { t: 'messageDelete', d: { id: '1', channelId: 'c' } } });
    expect(s.drafts.has('c')).toBe(false);
  });

  it('forgets every draft at sign-out, keeps them on a fresh snapshot of the same session', () => {
    const s = new ReplyDraftStore();
    s.start(msg('1', 'a'), true, 'me');
    s.start(msg('2', 'b'), true, 'me');
    s.onClientEvent({ type: 'snapshot', data: { me: { id: 'me' } } });
    expect(s.drafts.size).toBe(2);
    s.onClientEvent({ type: 'snapshot', data: { me: null } });
    expect(s.drafts.size).toBe(0);
    expect(s.focus).toBeNull();
  });
});

describe('what the message helpers take from client events', () => {
  const fakes = () => {
    const calls: string[] = [];
    return {
      calls,
      stores: {
        transcripts: { apply: () => calls.push('apply'), reset: () => calls.push('transcripts.reset') },
        translation: { ensure: () => calls.push('ensure'), reset: () => calls.push('translation.reset') },
        replyDrafts: { onClientEvent: () => calls.push('drafts') },
        gifs: { forUser: (id: string | null) => calls.push(`gifs:${id}`) },
      },
    };
  };

  it.each([
    ['a snapshot of the signed-in user keeps transcripts and translations', { type: 'snapshot', data: { me: { id: '1' }, guilds: [] } }, ['drafts', 'gifs:1', 'ensure']],
    ['the sign-out snapshot forgets them', { type: 'snapshot', data: { me: null } }, ['drafts', 'gifs:null', 'transcripts.reset', 'translation.reset']],
    ['a finished transcript is applied', { type: 'transcript', data: { transcript: { attachmentId: 'a', status: 'done' } } }, ['drafts', 'apply']],
    ['other events only reach the reply drafts', { type: 'gateway', data: { t: 'messageDelete', d: {} } }, ['drafts']],
  ])('%s', (_, e, calls) => {
    const f = fakes();
    routeAuxEvent(e, f.stores);
    expect(f.calls).toEqual(calls);
  });
});
