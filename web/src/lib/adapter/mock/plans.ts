// The built-in personal limits of each plan tier, as the sample's
// entitlements carry them (an unknown tier counts as free).
import { BUILT_IN_LIMITS } from '../../rules/plans';

export const TIER_LIMITS: Record<string, Record<string, unknown>> = BUILT_IN_LIMITS;

export function tierLimits(tier: string): Record<string, unknown> {
  return { ...(TIER_LIMITS[tier] ?? TIER_LIMITS.free) };
}

// A count limit as a number; "unlimited" has no bound.
export function countLimit(value: unknown, fallback: number): number {
  if (value === 'unlimited') return Infinity;
  return typeof value === 'number' && value >= 0 ? value : fallback;
}
