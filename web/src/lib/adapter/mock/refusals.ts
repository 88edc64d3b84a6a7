// The service's refusals as the sample answers them: an error record with a
// code, a text and, for validation, the fields at fault.
import { ErrorCode as C } from '../errors';

/* eslint-disable @typescript-eslint/no-explicit-any */
export class Refusal {
  constructor(
    readonly code: number | string,
    readonly message: string,
    extra: Record<string, any> = {},
  ) {
    Object.assign(this, extra);
  }
}

export const refuse = (code: number | string, message: string, extra: Record<string, any> = {}) => new Refusal(code, message, extra);

export const invalid = (errors: Array<[string, string]>) =>
  refuse(C.VALIDATION, 'invalid request', { errors: errors.map(([field, message]) => ({ field, message })) });

export function rateLimited(waitMs: number): Refusal {
  return refuse(C.RATE_LIMITED, `rate limited, retry after ${waitMs} ms`, { retryAfterMs: waitMs });
}

export function codePoints(text: string): number {
  return [...text].length;
}
