// Whether GIFs are offered to the signed-in user, and the last picker tab.
import { adapter } from '../../adapter';

class GifAvailability {
  status = $state.raw<{ provider?: string; available: boolean } | null>(null);
  tab = $state<'emoji' | 'gif'>('emoji');
  private asked = false;
  private user: string | null = null;

  get available(): boolean {
    return !!this.status?.available;
  }

  ensure(): void {
    if (this.asked) return;
    this.asked = true;
    adapter
      .gifStatus()
      .then((s: { provider?: string; available: boolean }) => (this.status = s))
      .catch(() => {});
  }

  markUnavailable(): void {
    this.status = { available: false };
  }

  // Availability belongs to the signed-in user: another user asks again.
  forUser(userId: string | null): void {
    if (userId === this.user) return;
    this.user = userId;
    this.reset();
  }

  reset(): void {
    this.status = null;
    this.asked = false;
  }
}

export const gifAvailability = new GifAvailability();
