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
  // The service's latest name, also while changed text is kept over it.
  #latest = '';
  // The name the user's save still out is sending, or null, and whether the
  // service has reported it already (its reply may come after that report and
  // after a rename by someone else behind it).
  #saving: string | null = null;
  #echoed = false;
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
    this.#saving = null;
    this.text = this.#took = this.#latest = name;
  }

  /**
   * The service reports `name`: shown unless the user changed the text, or a
   * save of the user's own is out with another name (an earlier save's echo or
   * another's rename that this save is to replace).
   */
  follow(name: string): void {
    this.#latest = name;
    if (this.#saving !== null && name === this.#saving) this.#echoed = true;
    if (!this.#edited && (this.#saving === null || this.#saving === name)) this.text = this.#took = name;
  }

  /** The user typed: call after each change of `text`. */
  input(): void {
    this.#edited = this.text !== this.#took;
    // Typed back to the name the field took while the service renamed it
    // meanwhile: unchanged, so it shows what the service holds, as it would
    // have without the detour (nothing is sent for it). Not during a save of
    // the user's own, whose echo is still to come.
    if (!this.#edited && this.#saving === null && this.#latest !== this.#took) this.text = this.#took = this.#latest;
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
    // The held name typed back while a save of another name is out is a change:
    // that save would otherwise put its name over the user's last word.
    if (!value || (value === before && (this.#saving === null || this.#saving === value))) {
      this.text = this.#took = before;
      return;
    }
    this.#took = value;
    this.#saving = value;
    this.#echoed = false;
    const round = this.#round;
    const ok = await save(value);
    if (round === this.#round && this.#saving === value) {
      this.#saving = null;
      // renamed by someone else after the service took this save: shown now
      if (ok && this.#echoed && !this.#edited && this.#latest !== this.#took) this.text = this.#took = this.#latest;
    }
    if (ok) return;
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
