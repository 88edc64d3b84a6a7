import { describe, expect, it } from 'vitest';
import { AwayVote, awayWhileWatching } from '../../src/lib/rules/away';

describe('away while watching streams', () => {
  const seen = { main: true, popout: false };
  const hidden = { main: false, popout: false };
  it.each([
    ['watching in the focused window', { inMain: true, inPopout: false, focused: true, visibility: hidden }, false],
    ['watching in the main window, unfocused but visible', { inMain: true, inPopout: false, focused: false, visibility: seen }, false],
    ['main window covered and unfocused', { inMain: true, inPopout: false, focused: false, visibility: hidden }, true],
    ['a visible viewer window', { inMain: false, inPopout: true, focused: false, visibility: { main: false, popout: true } }, false],
    ['a hidden viewer window, main window focused', { inMain: false, inPopout: true, focused: true, visibility: hidden }, true],
    ['no answer, unfocused, nothing popped out', { inMain: true, inPopout: false, focused: false, visibility: null }, true],
    ['no answer, a viewer window open', { inMain: false, inPopout: true, focused: false, visibility: null }, false],
    ['no answer, focused', { inMain: true, inPopout: false, focused: true, visibility: null }, false],
  ])('%s', (_, input, away) => {
    expect(awayWhileWatching(input)).toBe(away);
  });

  it('sends only after two agreeing polls and only a change', () => {
    const vote = new AwayVote(false);
    expect(vote.push(true)).toBeNull(); // first poll: not yet agreed
    expect(vote.push(false)).toBeNull(); // disagrees
    expect(vote.push(false)).toBeNull(); // agrees, but false was already sent
    expect(vote.push(true)).toBeNull();
    expect(vote.push(true)).toBe(true);
    expect(vote.push(true)).toBeNull(); // already sent
  });
});
