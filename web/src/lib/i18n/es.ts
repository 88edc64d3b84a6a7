import type { Dictionary } from './dictionary';
import { formatterFor } from './formatters';
import nav from './nav/es';

const f = () => formatterFor('es');

const es: Dictionary = {
  app: {
    name: 'Vell',
    loading: 'Cargando…',
    restoring: 'Restaurando tu sesión…',
    close: 'Cerrar',
    cancel: 'Cancelar',
    save: 'Guardar',
    delete: 'Eliminar',
    retry: 'Reintentar',
    copy: 'Copiar',
    copied: 'Copiado',
    back: 'Atrás',
    on: 'Activado',
    off: 'Desactivado',
  },
  connection: {
    connecting: 'Conectando…',
    reconnecting: 'Reconectando…',
    offline: 'Sin conexión',
  },
  ...nav,
  share: {
    screenPermission: 'La captura de pantalla no está permitida.',
    streamInUse: 'Otra transmisión ya está usando este espacio.',
    directFull: (max: number) =>
      f().p(max, { one: 'Una transmisión directa admite como máximo # espectador.', other: 'Una transmisión directa admite como máximo # espectadores.' }),
    directGone: 'Esta transmisión directa ha terminado.',
  },
  files: {
    downloadErrors: {
      expired: 'El enlace de descarga ha caducado.',
      gone: 'El archivo ya no existe.',
      network: 'La descarga falló por un problema de red.',
      disk: 'No se pudo guardar el archivo en el disco.',
      foreign: 'Este enlace no pertenece a tu servidor.',
    },
  },
  chat: {
    unknownUser: 'Usuario desconocido',
    reply: {
      gone: 'El mensaje al que respondes ya no existe.',
    },
  },
  polls: {
    errors: {
      closed: 'La encuesta ha terminado.',
      invalid: 'Esa respuesta no es válida.',
      create: 'No se pudo crear la encuesta. Revisa la pregunta y las respuestas.',
    },
  },
  voiceMsg: {
    invalid: 'El mensaje de voz no es válido.',
  },
  hd: {
    unavailable: 'La versión HD no está disponible.',
    notAllowed: 'Tu plan no incluye contenido HD.',
  },
  gifs: {
    unavailable: 'Los GIF no están disponibles ahora.',
    budget: 'Se alcanzó el límite de GIF de hoy.',
    failed: 'No se pudieron cargar los GIF.',
  },
  settingsUi: {
    languageLabel: 'Idioma',
  },
  camera: {
    failed: 'No se pudo iniciar la cámara.',
    permission: 'Vell no tiene permiso para usar la cámara.',
    idle: 'La cámara virtual no envía imagen.',
  },
  safety: {
    deletedUser: 'Usuario eliminado',
    login: { pending: (date: string) => `Esta cuenta se eliminará el ${date}.`, pendingHint: 'Restáurala ahora para conservar tu cuenta y todo su contenido.', restore: 'Restaurar mi cuenta', cancel: 'Mantener la eliminación', restored: 'Hola de nuevo. Tu cuenta está restaurada.' },
    account: { signedOut: 'Tu cuenta está programada para eliminarse y se ha cerrado la sesión.' },
    dmDeleted: 'Esta persona eliminó su cuenta.',
  },
  errors: {
    generic: 'Algo salió mal.',
    validation: 'Algunos datos no son válidos.',
    unauthorized: 'Tu nombre de usuario o contraseña son incorrectos.',
    forbidden: 'No tienes permiso para hacer eso.',
    planLimit: 'Se alcanzó el límite de tu plan.',
    uploadBudget: 'Se alcanzó tu límite de subida.',
    uploadsBusy: 'Hay demasiadas subidas en curso. Inténtalo en un momento.',
    storageFull: 'El almacenamiento del servidor está lleno.',
    notFound: 'Ya no existe.',
    rateLimited: 'Demasiados intentos. Espera un poco y vuelve a intentarlo.',
    internal: 'El servidor tuvo un problema.',
    notImplemented: 'Esta versión de Vell todavía no puede hacer eso.',
    coreMissing: 'Falta el núcleo de Vell. Vuelve a instalar Vell.',
    network: 'No hay conexión con el servidor.',
    timeout: 'El servidor no respondió a tiempo.',
    signedOut: 'Has cerrado sesión.',
    invalidServerUrl: 'La dirección del servidor no es válida.',
    protocol: 'El servidor envió una respuesta que Vell no entiende.',
    storage: 'Vell no pudo guardar sus datos.',
    audio: 'El dispositivo de audio falló.',
    notInVoice: 'No estás en un canal de voz.',
    viewer: 'No se pudo abrir la ventana de visualización.',
    screenPermission: 'La captura de pantalla no está permitida.',
    sessionExpired: 'Tu sesión ha caducado. Inicia sesión de nuevo.',
    sendFailed: 'No se pudo enviar el mensaje.',
    voiceFailed: 'No se pudo conectar la voz.',
  },
  translate: {
    unavailable: 'La traducción no está disponible ahora.',
    notAllowed: 'Tu plan no incluye traducción aquí.',
    budget: 'Se alcanzó el límite de traducción de hoy.',
    failed: 'La traducción falló.',
    consentNeeded: 'La traducción necesita primero tu consentimiento.',
  },
  directVoice: {
    errors: {
      noBots: 'Los bots no pueden unirse a una sala directa.',
      full: (limit: number | null) =>
        limit == null
          ? 'Esta sala directa está llena.'
          : `Esta sala directa está llena (como máximo ${f().p(limit, { one: '# persona', other: '# personas' })}).`,
      noSfu: 'Esta sala no puede pasar ahora a la ruta del servidor.',
      unsupported: 'La voz directa no es compatible aquí.',
      pairGone: 'La conexión directa ha terminado.',
    },
  },
};

export default es;
