// The text of a field that edits a name the service holds and saves it when the
// user leaves the field, while others may rename the same thing meanwhile.
//
// The field counts as changed only while its text differs from the name it last
// took: text typed back to that name is no change. An unchanged field takes each
// new name the service reports (someone else's rename, or the echo of the user's
// own save), so leaving it never saves an old name over a newer one; changed text
// stays. During the user's own save the field is judged against the name being
// saved. A refused save leaves the field showing what the service still holds
// (text typed meanwhile stays, judged against that name), so the refused text is
// not sent again by the next focus-and-leave.
export class HeldName {
  text = $state('');
  #took = '';
  #edited = false;
  // Bumped when the field starts afresh: a save begun before then is no longer
  // this field's to settle.
  #round = 0;

  constructor(name: string) {
    this.reset(name);
  }

  /** Whether the user changed the text since the field last took a name. */
  get edited(): boolean {
    return this.#edited;
  }

  /** Starts afresh on `name`: another thing shown, or the field's thing gone. */
  reset(name: string): void {
    this.#round++;
    this.#edited = false;
    this.text = this.#took = name;
  }

  /** The service reports `name`: shown unless the user changed the text. */
  follow(name: string): void {
    if (!this.#edited) this.text = this.#took = name;
  }

  /** The user typed: call after each change of `text`. */
  input(): void {
    this.#edited = this.text !== this.#took;
  }

  /**
   * The user left the field: saves the typed name through `save` (which shows
   * its own error and answers whether the service took it). `held` answers the
   * name the service holds now, or null when the thing is no longer the field's.
   * A blank text, or the name the service holds, puts that name back and sends
   * nothing.
   */
  async leave(held: () => string | null, save: (name: string) => Promise<boolean>): Promise<void> {
    if (!this.#edited) return;
    const before = held();
    if (before === null) return;
    this.#edited = false;
    const value = this.text.trim();
    if (!value || value === before) {
      this.text = this.#took = before;
      return;
    }
    this.#took = value;
    const round = this.#round;
    if (await save(value)) return;
    const now = held();
    if (round !== this.#round || now === null) return;
    this.#took = now;
    if (!this.#edited) this.text = now;
    else this.#edited = this.text !== now;
  }

  /** The field is gone: a save still out settles nothing. */
  drop(): void {
    this.#round++;
  }
}
