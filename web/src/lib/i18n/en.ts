import type { LocaleFormatter } from './formatter';
import { formatterFor } from './formatters';
import nav from './nav/en';

const f = (): LocaleFormatter => formatterFor('en');

const en = {
  app: {
    name: 'Vell',
    loading: 'Loading…',
    restoring: 'Restoring your session…',
    close: 'Close',
    cancel: 'Cancel',
    save: 'Save',
    delete: 'Delete',
    retry: 'Retry',
    copy: 'Copy',
    copied: 'Copied',
    back: 'Back',
    on: 'On',
    off: 'Off',
  },
  connection: {
    connecting: 'Connecting…',
    reconnecting: 'Reconnecting…',
    offline: 'Offline',
  },
  ...nav,
  share: {
    screenPermission: 'Screen capture is not permitted.',
    streamInUse: 'Another stream is already using this slot.',
    directFull: (max: number) => f().p(max, { one: 'A direct stream can have at most # viewer.', other: 'A direct stream can have at most # viewers.' }),
    directGone: 'This direct stream has ended.',
  },
  files: {
    downloadErrors: {
      expired: 'The download link has expired.',
      gone: 'The file no longer exists.',
      network: 'The download failed because of a network problem.',
      disk: 'The file could not be saved to disk.',
      foreign: 'This link does not belong to your server.',
    },
  },
  chat: {
    unknownUser: 'Unknown user',
    reply: {
      gone: 'The message you are replying to no longer exists.',
    },
  },
  polls: {
    errors: {
      closed: 'The poll has ended.',
      invalid: 'That answer is not valid.',
      create: 'The poll could not be created. Check its question and answers.',
    },
  },
  voiceMsg: {
    invalid: 'The voice message is not valid.',
  },
  hd: {
    unavailable: 'The HD version is not available.',
    notAllowed: 'Your plan does not include HD media.',
  },
  gifs: {
    unavailable: 'GIFs are not available right now.',
    budget: 'The GIF limit for today is reached.',
    failed: 'GIFs could not be loaded.',
  },
  settingsUi: {
    languageLabel: 'Language',
  },
  camera: {
    failed: 'The camera could not be started.',
    permission: 'Vell is not allowed to use the camera.',
    idle: 'The virtual camera is not sending a picture.',
  },
  safety: {
    deletedUser: 'Deleted user',
    login: { pending: (date: string) => `This account will be deleted on ${date}.`, pendingHint: 'Restore it now to keep your account and everything in it.', restore: 'Restore my account', cancel: 'Keep it scheduled', restored: 'Welcome back. Your account is restored.' },
    account: { signedOut: 'Your account is scheduled for deletion and you are signed out.' },
    dmDeleted: 'This person deleted their account.',
  },
  errors: {
    generic: 'Something went wrong.',
    validation: 'Some of the details are not valid.',
    unauthorized: 'Your user name or password is wrong.',
    forbidden: 'You are not allowed to do that.',
    planLimit: 'Your plan’s limit is reached.',
    uploadBudget: 'Your upload limit is reached.',
    uploadsBusy: 'Too many uploads are running. Try again in a moment.',
    storageFull: 'The server’s storage is full.',
    notFound: 'It no longer exists.',
    rateLimited: 'Too many attempts. Wait a little and try again.',
    internal: 'The server ran into a problem.',
    notImplemented: 'This version of Vell cannot do that yet.',
    coreMissing: 'Vell’s core is missing. Reinstall Vell.',
    network: 'No connection to the server.',
    timeout: 'The server did not answer in time.',
    signedOut: 'You are signed out.',
    invalidServerUrl: 'The server address is not valid.',
    protocol: 'The server sent an answer Vell does not understand.',
    storage: 'Vell could not save its data.',
    audio: 'The audio device failed.',
    notInVoice: 'You are not in a voice channel.',
    viewer: 'The viewer window could not be opened.',
    screenPermission: 'Screen capture is not permitted.',
    sessionExpired: 'Your session has expired. Sign in again.',
    sendFailed: 'The message could not be sent.',
    voiceFailed: 'Voice could not connect.',
  },
  translate: {
    unavailable: 'Translation is not available right now.',
    notAllowed: 'Your plan does not include translation here.',
    budget: 'The translation limit for today is reached.',
    failed: 'The translation failed.',
    consentNeeded: 'Translation needs your consent first.',
  },
  directVoice: {
    errors: {
      noBots: 'Bots cannot join a direct room.',
      full: (limit: number | null) =>
        limit == null ? 'This direct room is full.' : `This direct room is full (at most ${f().n(limit)} people).`,
      noSfu: 'This room cannot switch to the server path right now.',
      unsupported: 'Direct voice is not supported here.',
      pairGone: 'The direct connection has ended.',
    },
  },
};

export default en;
