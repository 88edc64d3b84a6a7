// The sign-in form's first frame, drawn by the page itself before the
// application's code runs, and the mark it is drawn on: the page notes whether
// someone is signed in, so a relaunch with a stored session never shows the form.
import { defaultStore, readText, writeText, type KeyValueStore } from '../../storage';

export const SIGNED_IN_KEY = 'oru.signedIn';

// What the user did in the frame before the application's form came.
export interface FirstFrameInput {
  handle: string;
  password: string;
  // The id, in the application's form, of the field that had the focus.
  focus: 'handle' | 'password' | null;
  selection: [number, number] | null;
  // Enter was pressed in the frame: the form is to be sent.
  submitted: boolean;
  // The frame's switch to a new account was pressed (an odd number of times).
  register: boolean;
  // The password was shown with the frame's button.
  shown: boolean;
  // "Forgot password" was pressed there.
  forgot: boolean;
  // A language picked in the frame's list, or null.
  language: string | null;
}

const frameOf = (doc: Document) => (doc.documentElement.hasAttribute('data-first-frame') ? doc.getElementById('first-frame') : null);

// What the frame holds, or null when it is not shown.
export function readFirstFrame(doc: Document = document): FirstFrameInput | null {
  const frame = frameOf(doc);
  if (!frame) return null;
  const handle = doc.getElementById('ff-handle') as HTMLInputElement | null;
  const password = doc.getElementById('ff-password') as HTMLInputElement | null;
  const active = doc.activeElement;
  const focused = active === handle ? handle : active === password ? password : null;
  return {
    handle: handle?.value ?? '',
    password: password?.value ?? '',
    focus: focused === handle && handle ? 'handle' : focused === password && password ? 'password' : null,
    selection: focused && focused.selectionStart != null && focused.selectionEnd != null ? [focused.selectionStart, focused.selectionEnd] : null,
    submitted: !!frame.querySelector('form[data-submitted]'),
    register: !!frame.querySelector('form[data-register]'),
    shown: !!frame.querySelector('form[data-shown]'),
    forgot: !!frame.querySelector('form[data-forgot]'),
    language: doc.getElementById('ff-language')?.getAttribute('data-chosen') ?? null,
  };
}

// Takes the frame away (once the application's own screen is there).
export function dropFirstFrame(doc: Document = document): void {
  doc.getElementById('first-frame')?.remove();
  doc.documentElement.removeAttribute('data-first-frame');
}

// Notes whether a session is held, for the next start's first frame.
export function noteSignedIn(signedIn: boolean, store: KeyValueStore | null = defaultStore()): void {
  const value = signedIn ? 'in' : 'out';
  if (readText(SIGNED_IN_KEY, store) !== value) writeText(SIGNED_IN_KEY, value, store);
}
