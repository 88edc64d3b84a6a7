// The user card request: whose card is open, in which guild, and where.
export interface UserCardRequest {
  userId: string;
  guildId: string | null;
  x: number;
  y: number;
}

class UserCardStore {
  current = $state.raw<UserCardRequest | null>(null);

  open(userId: string, guildId: string | null, x: number, y: number): void {
    this.current = { userId, guildId, x, y };
  }

  close(): void {
    this.current = null;
  }
}

export const userCard = new UserCardStore();
