// What the message views' helper stores take from the client events. A
// snapshot carries the signed-in user as `me`; one without is the sign-out,
// after which nothing of the last session may stay.
/* eslint-disable @typescript-eslint/no-explicit-any */
export interface AuxStores {
  transcripts: { apply(t: any): void; reset(): void };
  translation: { ensure(): unknown; reset(): void };
  replyDrafts: { onClientEvent(e: any): void };
  gifs: { forUser(userId: string | null): void };
}

export function routeAuxEvent(e: { type?: string; data?: any } | null | undefined, s: AuxStores): void {
  s.replyDrafts.onClientEvent(e);
  if (e?.type === 'snapshot') s.gifs.forUser(e.data?.me?.id ?? null);
  if (e?.type === 'transcript' && e.data?.transcript) s.transcripts.apply(e.data.transcript);
  else if (e?.type === 'snapshot' && e.data?.me) void s.translation.ensure();
  else if (e?.type === 'snapshot') {
    s.transcripts.reset();
    s.translation.reset();
  }
}
