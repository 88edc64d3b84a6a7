// How a person's connected device is named and drawn.
import { Laptop, Monitor, Smartphone, Tablet } from '@lucide/svelte';
import { texts } from '../../i18n/index.svelte';

/* eslint-disable @typescript-eslint/no-explicit-any */
export function deviceLabel(d: { platform: string; form: string }): string {
  const group = (texts.members.device as any)[d.platform];
  return group?.[d.form] ?? group?.any ?? d.platform;
}

export function deviceIcon(d: { form: string }) {
  return d.form === 'phone' ? Smartphone : d.form === 'tablet' ? Tablet : d.form === 'laptop' ? Laptop : Monitor;
}
