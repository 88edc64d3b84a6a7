// The waiting requests as the page shows them. Loads may overlap (a count
// change during an answer starts one): only the latest one's reply counts,
// and a request answered here never comes back from a reply that was under
// way when the answer went out.
import { appendNew } from '../../rules/guildAccess';

export class JoinRequestQueue<R extends { id: string }> {
  list: R[] = [];
  private generation = 0;
  private readonly answered = new Set<string>();

  private open(page: R[]): R[] {
    return page.filter((r) => !this.answered.has(r.id));
  }

  // The first page again: how many requests the reply held, or null when a
  // newer load has taken its place.
  async load(fetch: () => Promise<R[]>): Promise<number | null> {
    const mine = ++this.generation;
    let page: R[];
    try {
      page = (await fetch()) ?? [];
    } catch (e) {
      if (mine !== this.generation) return null;
      throw e;
    }
    if (mine !== this.generation) return null;
    this.list = this.open(page);
    return page.length;
  }

  append(page: R[]): void {
    this.list = appendNew(this.list, this.open(page));
  }

  answer(id: string): void {
    this.answered.add(id);
    this.list = this.list.filter((r) => r.id !== id);
  }
}
