// The user card request: whose card is open, in which guild, and where.
export interface UserCardRequest {
  userId: string;
  guildId: string | null;
  x: number;
  y: number;
  // opened from the voice stage: whether the user is pinned there, and the pin toggle
  stage?: { pinned: boolean; onpin: () => void };
}

class UserCardStore {
  current = $state.raw<UserCardRequest | null>(null);

  open(userId: string, guildId: string | null, x: number, y: number, stage?: UserCardRequest['stage']): void {
    this.current = stage ? { userId, guildId, x, y, stage } : { userId, guildId, x, y };
  }

  close(): void {
    this.current = null;
  }
}

export const userCard = new UserCardStore();
