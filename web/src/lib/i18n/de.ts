import type { Dictionary } from './dictionary';
import { formatterFor } from './formatters';
import nav from './nav/de';

const f = () => formatterFor('de');

const de: Dictionary = {
  app: {
    name: 'Vell',
    loading: 'Wird geladen…',
    restoring: 'Deine Sitzung wird wiederhergestellt…',
    close: 'Schließen',
    cancel: 'Abbrechen',
    save: 'Speichern',
    delete: 'Löschen',
    retry: 'Erneut versuchen',
    copy: 'Kopieren',
    copied: 'Kopiert',
    back: 'Zurück',
    on: 'An',
    off: 'Aus',
  },
  connection: {
    connecting: 'Verbinden…',
    reconnecting: 'Verbindung wird wiederhergestellt…',
    offline: 'Offline',
  },
  ...nav,
  share: {
    screenPermission: 'Die Bildschirmaufnahme ist nicht erlaubt.',
    streamInUse: 'Ein anderer Stream nutzt diesen Platz bereits.',
    directFull: (max: number) => f().p(max, { one: 'Ein direkter Stream kann höchstens # Zuschauer haben.', other: 'Ein direkter Stream kann höchstens # Zuschauer haben.' }),
    directGone: 'Dieser direkte Stream ist beendet.',
  },
  files: {
    downloadErrors: {
      expired: 'Der Download-Link ist abgelaufen.',
      gone: 'Die Datei existiert nicht mehr.',
      network: 'Der Download ist wegen eines Netzwerkproblems fehlgeschlagen.',
      disk: 'Die Datei konnte nicht gespeichert werden.',
      foreign: 'Dieser Link gehört nicht zu deinem Server.',
    },
  },
  chat: {
    unknownUser: 'Unbekannter Benutzer',
    reply: {
      gone: 'Die Nachricht, auf die du antwortest, existiert nicht mehr.',
    },
  },
  polls: {
    errors: {
      closed: 'Die Umfrage ist beendet.',
      invalid: 'Diese Antwort ist ungültig.',
      create: 'Die Umfrage konnte nicht erstellt werden. Prüfe Frage und Antworten.',
    },
  },
  voiceMsg: {
    invalid: 'Die Sprachnachricht ist ungültig.',
  },
  hd: {
    unavailable: 'Die HD-Version ist nicht verfügbar.',
    notAllowed: 'Dein Tarif enthält keine HD-Medien.',
  },
  gifs: {
    unavailable: 'GIFs sind gerade nicht verfügbar.',
    budget: 'Das GIF-Limit für heute ist erreicht.',
    failed: 'GIFs konnten nicht geladen werden.',
  },
  settingsUi: {
    languageLabel: 'Sprache',
  },
  camera: {
    failed: 'Die Kamera konnte nicht gestartet werden.',
    permission: 'Vell darf die Kamera nicht verwenden.',
    idle: 'Die virtuelle Kamera sendet kein Bild.',
  },
  safety: {
    deletedUser: 'Gelöschter Benutzer',
    login: { pending: (date: string) => `Dieses Konto wird am ${date} gelöscht.`, pendingHint: 'Stelle es jetzt wieder her, um dein Konto und alles darin zu behalten.', restore: 'Mein Konto wiederherstellen', cancel: 'Löschung beibehalten', restored: 'Willkommen zurück. Dein Konto ist wiederhergestellt.' },
    account: { signedOut: 'Dein Konto ist zur Löschung vorgemerkt und du bist abgemeldet.' },
    dmDeleted: 'Diese Person hat ihr Konto gelöscht.',
  },
  errors: {
    generic: 'Etwas ist schiefgelaufen.',
    validation: 'Einige Angaben sind ungültig.',
    unauthorized: 'Benutzername oder Passwort ist falsch.',
    forbidden: 'Das darfst du nicht.',
    planLimit: 'Das Limit deines Tarifs ist erreicht.',
    uploadBudget: 'Dein Upload-Limit ist erreicht.',
    uploadsBusy: 'Zu viele Uploads laufen. Versuche es gleich noch einmal.',
    storageFull: 'Der Speicher des Servers ist voll.',
    notFound: 'Das gibt es nicht mehr.',
    rateLimited: 'Zu viele Versuche. Warte kurz und versuche es erneut.',
    internal: 'Auf dem Server ist ein Problem aufgetreten.',
    notImplemented: 'Diese Version von Vell kann das noch nicht.',
    coreMissing: 'Der Kern von Vell fehlt. Installiere Vell neu.',
    network: 'Keine Verbindung zum Server.',
    timeout: 'Der Server hat nicht rechtzeitig geantwortet.',
    signedOut: 'Du bist abgemeldet.',
    invalidServerUrl: 'Die Serveradresse ist ungültig.',
    protocol: 'Der Server hat eine Antwort gesendet, die Vell nicht versteht.',
    storage: 'Vell konnte seine Daten nicht speichern.',
    audio: 'Das Audiogerät ist ausgefallen.',
    notInVoice: 'Du bist in keinem Sprachkanal.',
    viewer: 'Das Zuschauerfenster konnte nicht geöffnet werden.',
    screenPermission: 'Die Bildschirmaufnahme ist nicht erlaubt.',
    sessionExpired: 'Deine Sitzung ist abgelaufen. Melde dich erneut an.',
    sendFailed: 'Die Nachricht konnte nicht gesendet werden.',
    voiceFailed: 'Die Sprachverbindung ist fehlgeschlagen.',
  },
  translate: {
    unavailable: 'Die Übersetzung ist gerade nicht verfügbar.',
    notAllowed: 'Dein Tarif enthält hier keine Übersetzung.',
    budget: 'Das Übersetzungslimit für heute ist erreicht.',
    failed: 'Die Übersetzung ist fehlgeschlagen.',
    consentNeeded: 'Für die Übersetzung brauchen wir zuerst deine Zustimmung.',
  },
  directVoice: {
    errors: {
      noBots: 'Bots können keinem direkten Raum beitreten.',
      full: (limit: number | null) =>
        limit == null
          ? 'Dieser direkte Raum ist voll.'
          : `Dieser direkte Raum ist voll (höchstens ${f().p(limit, { one: '# Person', other: '# Personen' })}).`,
      noSfu: 'Dieser Raum kann gerade nicht auf den Serverweg wechseln.',
      unsupported: 'Direkte Sprache wird hier nicht unterstützt.',
      pairGone: 'Die direkte Verbindung ist beendet.',
    },
  },
};

export default de;
