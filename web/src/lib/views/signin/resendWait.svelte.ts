// The wait before a code may be sent again, shown as whole seconds left. It
// reads its clock from a tick every half second while the view that made it
// lives; the deadline and the clock are set together, or a wait of 60 s would
// first read 61.
import { countdownSeconds } from '../../rules/signin';

// The wait a refusal for asking too often implies when it names none.
export const RESEND_WAIT_MS = 60_000;

export interface ResendWait {
  // Seconds left, 0 once a code may be asked for again.
  readonly seconds: number;
  // Starts a wait of `ms` from now (0 or less: none).
  start(ms: number): void;
}

// Made while a component starts: its tick ends with the component.
export function waitToResend(clock: () => number = Date.now): ResendWait {
  let now = $state(clock());
  let until = $state(0);
  $effect(() => {
    const timer = setInterval(() => (now = clock()), 500);
    return () => clearInterval(timer);
  });
  return {
    get seconds() {
      return countdownSeconds(until, now);
    },
    start(ms: number) {
      now = clock();
      until = now + ms;
    },
  };
}
