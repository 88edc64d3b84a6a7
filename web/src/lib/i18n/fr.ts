import type { Dictionary } from './dictionary';
import { formatterFor } from './formatters';
import nav from './nav/fr';

const f = () => formatterFor('fr');

const fr: Dictionary = {
  app: {
    name: 'Vell',
    loading: 'Chargement…',
    restoring: 'Restauration de ta session…',
    close: 'Fermer',
    cancel: 'Annuler',
    save: 'Enregistrer',
    delete: 'Supprimer',
    retry: 'Réessayer',
    copy: 'Copier',
    copied: 'Copié',
    back: 'Retour',
    on: 'Activé',
    off: 'Désactivé',
  },
  connection: {
    connecting: 'Connexion…',
    reconnecting: 'Reconnexion…',
    offline: 'Hors ligne',
  },
  ...nav,
  share: {
    screenPermission: 'La capture d’écran n’est pas autorisée.',
    streamInUse: 'Un autre stream utilise déjà cet emplacement.',
    directFull: (max: number) =>
      f().p(max, {
        one: 'Un stream direct peut avoir au plus # spectateur.',
        many: 'Un stream direct peut avoir au plus # de spectateurs.',
        other: 'Un stream direct peut avoir au plus # spectateurs.',
      }),
    directGone: 'Ce stream direct est terminé.',
  },
  files: {
    downloadErrors: {
      expired: 'Le lien de téléchargement a expiré.',
      gone: 'Le fichier n’existe plus.',
      network: 'Le téléchargement a échoué à cause d’un problème réseau.',
      disk: 'Le fichier n’a pas pu être enregistré.',
      foreign: 'Ce lien n’appartient pas à ton serveur.',
    },
  },
  chat: {
    unknownUser: 'Utilisateur inconnu',
    reply: {
      gone: 'Le message auquel tu réponds n’existe plus.',
    },
  },
  polls: {
    errors: {
      closed: 'Le sondage est terminé.',
      invalid: 'Cette réponse n’est pas valide.',
      create: 'Le sondage n’a pas pu être créé. Vérifie la question et les réponses.',
    },
  },
  voiceMsg: {
    invalid: 'Le message vocal n’est pas valide.',
  },
  hd: {
    unavailable: 'La version HD n’est pas disponible.',
    notAllowed: 'Ton offre n’inclut pas les médias HD.',
  },
  gifs: {
    unavailable: 'Les GIF ne sont pas disponibles pour le moment.',
    budget: 'La limite de GIF du jour est atteinte.',
    failed: 'Les GIF n’ont pas pu être chargés.',
  },
  settingsUi: {
    languageLabel: 'Langue',
  },
  camera: {
    failed: 'La caméra n’a pas pu démarrer.',
    permission: 'Vell n’est pas autorisé à utiliser la caméra.',
    idle: 'La caméra virtuelle n’envoie pas d’image.',
  },
  safety: {
    deletedUser: 'Utilisateur supprimé',
    login: { pending: (date: string) => `Ce compte sera supprimé le ${date}.`, pendingHint: 'Restaure-le maintenant pour garder ton compte et tout son contenu.', restore: 'Restaurer mon compte', cancel: 'Maintenir la suppression', restored: 'Bon retour. Ton compte est restauré.' },
    account: { signedOut: 'Ton compte est programmé pour suppression et tu es déconnecté.' },
    dmDeleted: 'Cette personne a supprimé son compte.',
  },
  errors: {
    generic: 'Un problème est survenu.',
    validation: 'Certaines informations ne sont pas valides.',
    unauthorized: 'Ton nom d’utilisateur ou ton mot de passe est incorrect.',
    forbidden: 'Tu n’as pas le droit de faire cela.',
    planLimit: 'La limite de ton offre est atteinte.',
    uploadBudget: 'Ta limite d’envoi est atteinte.',
    uploadsBusy: 'Trop d’envois en cours. Réessaie dans un instant.',
    storageFull: 'Le stockage du serveur est plein.',
    notFound: 'Cela n’existe plus.',
    rateLimited: 'Trop de tentatives. Patiente un peu et réessaie.',
    internal: 'Le serveur a rencontré un problème.',
    notImplemented: 'Cette version de Vell ne sait pas encore faire cela.',
    coreMissing: 'Le cœur de Vell est manquant. Réinstalle Vell.',
    network: 'Pas de connexion au serveur.',
    timeout: 'Le serveur n’a pas répondu à temps.',
    signedOut: 'Tu es déconnecté.',
    invalidServerUrl: 'L’adresse du serveur n’est pas valide.',
    protocol: 'Le serveur a envoyé une réponse que Vell ne comprend pas.',
    storage: 'Vell n’a pas pu enregistrer ses données.',
    audio: 'Le périphérique audio a échoué.',
    notInVoice: 'Tu n’es dans aucun salon vocal.',
    viewer: 'La fenêtre de visionnage n’a pas pu s’ouvrir.',
    screenPermission: 'La capture d’écran n’est pas autorisée.',
    sessionExpired: 'Ta session a expiré. Reconnecte-toi.',
    sendFailed: 'Le message n’a pas pu être envoyé.',
    voiceFailed: 'La connexion vocale a échoué.',
  },
  translate: {
    unavailable: 'La traduction n’est pas disponible pour le moment.',
    notAllowed: 'Ton offre n’inclut pas la traduction ici.',
    budget: 'La limite de traduction du jour est atteinte.',
    failed: 'La traduction a échoué.',
    consentNeeded: 'La traduction nécessite d’abord ton accord.',
  },
  directVoice: {
    errors: {
      noBots: 'Les bots ne peuvent pas rejoindre un salon direct.',
      full: (limit: number | null) =>
        limit == null
          ? 'Ce salon direct est plein.'
          : `Ce salon direct est plein (au plus ${f().p(limit, { one: '# personne', many: '# de personnes', other: '# personnes' })}).`,
      noSfu: 'Ce salon ne peut pas passer par le serveur pour le moment.',
      unsupported: 'La voix directe n’est pas prise en charge ici.',
      pairGone: 'La connexion directe est terminée.',
    },
  },
};

export default fr;
