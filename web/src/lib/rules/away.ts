// Whether the user counts as away while watching streams: present when a
// watched stream shows in the main window and that window is focused or its
// video visible, or when one shows in a viewer window that is visible.

export interface StreamVisibility {
  main: boolean;
  popout: boolean;
}

export function awayWhileWatching(p: { inMain: boolean; inPopout: boolean; focused: boolean; visibility: StreamVisibility | null }): boolean {
  // Without an answer the window's focus and the viewer windows decide.
  if (!p.visibility) return !p.focused && !p.inPopout;
  const present = (p.inMain && (p.focused || p.visibility.main)) || (p.inPopout && p.visibility.popout);
  return !present;
}

// A value is sent only once two polls in a row agree on it, and only when it
// differs from the last one sent.
export class AwayVote {
  private previous: boolean | null = null;
  constructor(private sent: boolean | null = null) {}

  push(away: boolean): boolean | null {
    const agreed = this.previous === away;
    this.previous = away;
    if (!agreed || away === this.sent) return null;
    this.sent = away;
    return away;
  }
}
