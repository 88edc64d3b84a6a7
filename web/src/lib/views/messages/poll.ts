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

export const POLL_QUESTION_MAX = 300;
export const POLL_ANSWER_MAX = 55;
export const POLL_ANSWERS_MAX = 10;
export const POLL_TEXT_MAX = 4000;
const cp = (s: string) => Array.from(s).length;

// Whether a poll being written may be sent: a question, two answers with
// text, and nothing over its length.
export function pollReady(question: string, answers: string[], text: string): boolean {
  const q = cp(question.trim());
  return q >= 1 && q <= POLL_QUESTION_MAX && answers.filter((a) => a.trim()).length >= 2 && answers.every((a) => cp(a.trim()) <= POLL_ANSWER_MAX) && cp(text) <= POLL_TEXT_MAX;
}

// The answers sent: the ones with text, trimmed, each with its emoji when it has one.
export function pollAnswers(answers: string[], emojis: Array<string | null>): Array<{ text: string; emoji?: string }> {
  return answers.flatMap((a, i) => (a.trim() ? [emojis[i] ? { text: a.trim(), emoji: emojis[i]! } : { text: a.trim() }] : []));
}
