// Identifiers are decimal texts of 64-bit numbers: milliseconds since the
// service epoch above bit 22, a 10-bit worker and a 12-bit sequence.

export const ID_EPOCH_MS = 1767225600000;

export function idTime(id: string): number {
  if (typeof id !== 'string' || !/^\d+$/.test(id)) return 0;
  return Number(BigInt(id) >> 22n) + ID_EPOCH_MS;
}

export function makeId(milliseconds: number, worker = 0, sequence = 0): string {
  const ms = BigInt(Math.max(0, Math.floor(milliseconds) - ID_EPOCH_MS));
  return ((ms << 22n) | (BigInt(worker & 1023) << 12n) | BigInt(sequence & 4095)).toString();
}

// Orders decimal identifiers by value without big-number arithmetic.
export function compareIds(a: string, b: string): number {
  if (a.length !== b.length) return a.length < b.length ? -1 : 1;
  return a < b ? -1 : a > b ? 1 : 0;
}
