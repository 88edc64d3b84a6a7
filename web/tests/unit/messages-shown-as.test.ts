import { describe, expect, it } from 'vitest';
import { insertMessage, mergeSent, sentItem, type LogItem, type Message } from '../../src/lib/state/messages.svelte';

const msg = (id: string, extra: Partial<Message> = {}): Message => ({ id, channelId: 'c', authorId: 'u2', content: `m${id}`, nonce: null, reactions: [], ...extra });
const pending = (key: string, nonce: string): LogItem => ({ ...sentItem(msg(key)), key, state: 'pending', nonce });

// A sent message that took an unsent item's place is told apart by that
// item's key, so a view goes on showing it in the same row.
describe('the row a sent message is shown in', () => {
  const ways: [string, (items: LogItem[], m: Message) => LogItem[]][] = [
    ['one at a time', insertMessage],
    ['with a page', (items, m) => mergeSent(items, [msg('50'), m])],
  ];

  it.each(ways)('is the unsent one it replaced, and stays so through later copies: %s', (_name, take) => {
    let items = [sentItem(msg('10')), pending('local:1', 'n1'), pending('local:2', 'n2')];
    items = take(items, msg('100', { nonce: 'n2' }));
    const sent = items.find((it) => it.key === '100')!;
    expect(sent.shownAs).toBe('local:2');
    expect(items.map((it) => it.key)).toEqual(expect.not.arrayContaining(['local:2']));
    // an edit or a reaction comes as another copy of the same message
    items = take(items, msg('100', { content: 'edited' }));
    expect(items.find((it) => it.key === '100')).toMatchObject({ shownAs: 'local:2', message: { content: 'edited' } });
    // a message with no unsent item behind it has its own row, and so does the other pending one
    expect(items.find((it) => it.key === '10')!.shownAs).toBeUndefined();
    items = take(items, msg('200', { nonce: 'nobody' }));
    expect(items.find((it) => it.key === '200')!.shownAs).toBeUndefined();
    expect(items.find((it) => it.key === 'local:1')?.state).toBe('pending');
  });
});
