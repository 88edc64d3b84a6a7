// The poll as shown at a given time: percentages, winners and time left.
/* eslint-disable @typescript-eslint/no-explicit-any */
export interface PollAnswerView {
  id: number;
  text: string;
  emoji: string | null;
  count: number;
  percent: number;
  me: boolean;
  winner: boolean;
}

export interface PollView {
  answers: PollAnswerView[];
  closed: boolean;
  totalVoters: number;
  mine: number[];
  multiselect: boolean;
}

export function pollView(poll: any, now: number): PollView {
  const closed = !!poll.closed || (poll.expiresAt != null && poll.expiresAt <= now);
  const total = poll.totalVoters ?? 0;
  const results = new Map<number, any>((poll.results ?? []).map((r: any) => [r.answerId, r]));
  const answers = (poll.answers ?? []).map((a: any) => {
    const r = results.get(a.id);
    const count = r?.count ?? 0;
    return { id: a.id, text: a.text, emoji: a.emoji ?? null, count, percent: total > 0 ? Math.round((count / total) * 100) : 0, me: !!r?.me, winner: false };
  });
  const top = Math.max(0, ...answers.map((a: PollAnswerView) => a.count));
  if (closed && top > 0) for (const a of answers) a.winner = a.count === top;
  return { answers, closed, totalVoters: total, mine: answers.filter((a: PollAnswerView) => a.me).map((a: PollAnswerView) => a.id), multiselect: !!poll.allowMultiselect };
}

export function timeLeft(expiresAt: number | null | undefined, now: number): { unit: 'minute' | 'hour' | 'day'; n: number } | null {
  if (expiresAt == null || expiresAt <= now) return null;
  const minutes = Math.ceil((expiresAt - now) / 60_000);
  if (minutes < 60) return { unit: 'minute', n: minutes };
  const hours = Math.ceil(minutes / 60);
  if (hours < 24) return { unit: 'hour', n: hours };
  return { unit: 'day', n: Math.ceil(hours / 24) };
}
