// Numbers, plural phrases, percentages, dates, relative times and case changes
// in one interface language. Each formatter keeps its Intl objects in caches
// keyed by their options, so that none is built twice.

export type PluralForms = Partial<Record<Intl.LDMLPluralRule, string>>;

export class LocaleFormatter {
  private readonly numbers = new Map<string, Intl.NumberFormat>();
  private readonly dates = new Map<string, Intl.DateTimeFormat>();
  private readonly relatives = new Map<string, Intl.RelativeTimeFormat>();
  private plurals: Intl.PluralRules | null = null;

  constructor(
    readonly locale: string,
    readonly tag: string,
  ) {}

  private number(options: Intl.NumberFormatOptions): Intl.NumberFormat {
    const key = JSON.stringify(options);
    let f = this.numbers.get(key);
    if (!f) {
      f = new Intl.NumberFormat(this.tag, options);
      this.numbers.set(key, f);
    }
    return f;
  }

  n(value: number, digits = 0): string {
    return this.number({ maximumFractionDigits: digits }).format(value);
  }

  // A rate in Mbit/s with one decimal. A rate above zero that rounds to zero (a
  // still picture shared sends a few kbit/s) reads "< 0.1", not "0".
  mbit(value: number): string {
    if (value > 0 && value < 0.05) return `< ${this.n(0.1, 1)}`;
    return this.n(value, 1);
  }

  fixed(value: number, digits: number): string {
    return this.number({ minimumFractionDigits: digits, maximumFractionDigits: digits }).format(value);
  }

  p(count: number, forms: PluralForms): string {
    this.plurals ??= new Intl.PluralRules(this.tag);
    const phrase = forms[this.plurals.select(count)] ?? forms.other ?? '';
    return phrase.replace('#', this.n(count));
  }

  // `value` is in percent: 50 means half.
  pct(value: number, digits = 0): string {
    return this.number({ style: 'percent', maximumFractionDigits: digits }).format(value / 100);
  }

  date(value: number | Date, options: Intl.DateTimeFormatOptions): string {
    const key = JSON.stringify(options);
    let f = this.dates.get(key);
    if (!f) {
      f = new Intl.DateTimeFormat(this.tag, options);
      this.dates.set(key, f);
    }
    return f.format(value);
  }

  relative(value: number, unit: Intl.RelativeTimeFormatUnit): string {
    const key = unit;
    let f = this.relatives.get(key);
    if (!f) {
      f = new Intl.RelativeTimeFormat(this.tag, { numeric: 'always' });
      this.relatives.set(key, f);
    }
    return f.format(value, unit);
  }

  upper(text: string): string {
    return text.toLocaleUpperCase(this.tag);
  }

  lower(text: string): string {
    return text.toLocaleLowerCase(this.tag);
  }
}
