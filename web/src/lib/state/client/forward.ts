// Gives the client store the public members of one of its parts: methods call
// the part, and state reads and writes reach the part's own fields, so that a
// view keeps writing `client.selfMute` while the voice part owns it.
type Part = abstract new (...args: never[]) => object;

export function forward<P extends Part>(store: { prototype: object }, key: string, part: P, names: readonly (keyof InstanceType<P> & string)[]): void {
  for (const name of names) {
    if (Object.prototype.hasOwnProperty.call(store.prototype, name)) throw new Error(`client store: "${name}" has two owners`);
    const own = Object.getOwnPropertyDescriptor(part.prototype, name);
    if (own && typeof own.value === 'function') {
      Object.defineProperty(store.prototype, name, {
        configurable: true,
        value: function (this: Record<string, Record<string, (...a: unknown[]) => unknown>>, ...args: unknown[]) {
          return this[key][name](...args);
        },
      });
    } else {
      Object.defineProperty(store.prototype, name, {
        configurable: true,
        get(this: Record<string, Record<string, unknown>>) {
          return this[key][name];
        },
        set(this: Record<string, Record<string, unknown>>, value: unknown) {
          this[key][name] = value;
        },
      });
    }
  }
}
