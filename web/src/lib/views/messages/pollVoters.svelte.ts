// Who voted for each answer of a poll, fetched page by page as the voters
// dialog asks for them.
import { SvelteMap } from 'svelte/reactivity';

/* eslint-disable @typescript-eslint/no-explicit-any */
export const VOTER_PAGE = 25;

export interface VoterList {
  voters: any[];
  loading: boolean;
  more: boolean;
  loaded: boolean;
}

export class PollVoterPages {
  readonly lists = new SvelteMap<number, VoterList>();

  constructor(
    private readonly fetchPage: (answerId: number, after: string | null) => Promise<any[]>,
    private readonly onError: (error: unknown) => void,
  ) {}

  of(answerId: number): VoterList {
    return this.lists.get(answerId) ?? { voters: [], loading: false, more: true, loaded: false };
  }

  // The next page of an answer's voters; nothing while one is loading or
  // when the last page came short.
  async load(answerId: number): Promise<void> {
    const now = this.of(answerId);
    if (now.loading || (now.loaded && !now.more)) return;
    this.lists.set(answerId, { ...now, loading: true });
    const after = now.voters.length ? String(now.voters[now.voters.length - 1].id) : null;
    try {
      const page = (await this.fetchPage(answerId, after)) ?? [];
      const cur = this.of(answerId);
      const seen = new Set(cur.voters.map((v) => String(v.id)));
      const fresh = page.filter((v) => v && !seen.has(String(v.id)) && (seen.add(String(v.id)), true));
      this.lists.set(answerId, { voters: [...cur.voters, ...fresh], loading: false, more: page.length >= VOTER_PAGE, loaded: true });
    } catch (e) {
      // "More" stays offered so that the user can try again.
      this.lists.set(answerId, { ...this.of(answerId), loading: false, more: true, loaded: true });
      this.onError(e);
    }
  }
}

// The answer the dialog opens on: the first with a vote, else the first.
export function firstVotedAnswer(answers: Array<{ id: number; count: number }>): number | null {
  return (answers.find((a) => a.count > 0) ?? answers[0])?.id ?? null;
}
