import type { Dictionary } from './dictionary';
import { formatterFor } from './formatters';
import nav from './nav/tr';

const f = () => formatterFor('tr');

const tr: Dictionary = {
  app: {
    name: 'Vell',
    loading: 'Yükleniyor…',
    restoring: 'Oturumun geri yükleniyor…',
    close: 'Kapat',
    cancel: 'Vazgeç',
    save: 'Kaydet',
    delete: 'Sil',
    retry: 'Yeniden dene',
    copy: 'Kopyala',
    copied: 'Kopyalandı',
    back: 'Geri',
    on: 'Açık',
    off: 'Kapalı',
  },
  connection: {
    connecting: 'Bağlanıyor…',
    reconnecting: 'Yeniden bağlanıyor…',
    offline: 'Çevrim dışı',
  },
  ...nav,
  share: {
    screenPermission: 'Ekran yakalamaya izin verilmiyor.',
    streamInUse: 'Bu yayın yeri zaten başka bir yayında kullanılıyor.',
    directFull: (max: number) => `Doğrudan yayını en fazla ${f().n(max)} kişi izleyebilir.`,
    directGone: 'Bu doğrudan yayın sona erdi.',
  },
  files: {
    downloadErrors: {
      expired: 'İndirme bağlantısının süresi doldu.',
      gone: 'Dosya artık yok.',
      network: 'İndirme bir ağ sorunu yüzünden başarısız oldu.',
      disk: 'Dosya diske kaydedilemedi.',
      foreign: 'Bu bağlantı sunucuna ait değil.',
    },
  },
  chat: {
    unknownUser: 'Bilinmeyen kullanıcı',
    reply: {
      gone: 'Yanıtladığın mesaj artık yok.',
    },
  },
  polls: {
    errors: {
      closed: 'Anket sona erdi.',
      invalid: 'Bu cevap geçerli değil.',
      create: 'Anket oluşturulamadı. Sorusunu ve cevaplarını kontrol et.',
    },
  },
  voiceMsg: {
    invalid: 'Sesli mesaj geçerli değil.',
  },
  hd: {
    unavailable: 'HD sürümü kullanılamıyor.',
    notAllowed: 'Planın HD medya içermiyor.',
  },
  gifs: {
    unavailable: 'GIF’ler şu anda kullanılamıyor.',
    budget: 'Bugünkü GIF sınırına ulaşıldı.',
    failed: 'GIF’ler yüklenemedi.',
  },
  settingsUi: {
    languageLabel: 'Dil',
  },
  camera: {
    failed: 'Kamera başlatılamadı.',
    permission: 'Vell’in kamerayı kullanmasına izin verilmiyor.',
    idle: 'Sanal kamera görüntü göndermiyor.',
  },
  safety: {
    deletedUser: 'Silinmiş kullanıcı',
    login: { pending: (date: string) => `Bu hesap ${date} tarihinde silinecek.`, pendingHint: 'Hesabını ve içindeki her şeyi korumak için şimdi geri yükle.', restore: 'Hesabımı geri yükle', cancel: 'Silinmeye devam etsin', restored: 'Tekrar hoş geldin. Hesabın geri yüklendi.' },
    account: { signedOut: 'Hesabın silinmek üzere işaretlendi ve oturumun kapatıldı.' },
    dmDeleted: 'Bu kişi hesabını sildi.',
  },
  errors: {
    generic: 'Bir şeyler ters gitti.',
    validation: 'Bilgilerin bazıları geçerli değil.',
    unauthorized: 'Kullanıcı adın ya da şifren yanlış.',
    forbidden: 'Bunu yapma iznin yok.',
    planLimit: 'Planının sınırına ulaşıldı.',
    uploadBudget: 'Yükleme sınırına ulaşıldı.',
    uploadsBusy: 'Çok fazla yükleme sürüyor. Biraz sonra yeniden dene.',
    storageFull: 'Sunucunun depolama alanı dolu.',
    notFound: 'Artık mevcut değil.',
    rateLimited: 'Çok fazla deneme. Biraz bekleyip yeniden dene.',
    internal: 'Sunucuda bir sorun oluştu.',
    notImplemented: 'Vell’in bu sürümü bunu henüz yapamıyor.',
    coreMissing: 'Vell’in çekirdeği eksik. Vell’i yeniden kur.',
    network: 'Sunucuyla bağlantı yok.',
    timeout: 'Sunucu zamanında yanıt vermedi.',
    signedOut: 'Oturumun kapalı.',
    invalidServerUrl: 'Sunucu adresi geçerli değil.',
    protocol: 'Sunucu, Vell’in anlamadığı bir yanıt gönderdi.',
    storage: 'Vell verilerini kaydedemedi.',
    audio: 'Ses aygıtı başarısız oldu.',
    notInVoice: 'Bir ses kanalında değilsin.',
    viewer: 'İzleme penceresi açılamadı.',
    screenPermission: 'Ekran yakalamaya izin verilmiyor.',
    sessionExpired: 'Oturumunun süresi doldu. Yeniden giriş yap.',
    sendFailed: 'Mesaj gönderilemedi.',
    voiceFailed: 'Ses bağlantısı kurulamadı.',
  },
  translate: {
    unavailable: 'Çeviri şu anda kullanılamıyor.',
    notAllowed: 'Planın burada çeviri içermiyor.',
    budget: 'Bugünkü çeviri sınırına ulaşıldı.',
    failed: 'Çeviri başarısız oldu.',
    consentNeeded: 'Çeviri için önce onayın gerekiyor.',
  },
  directVoice: {
    errors: {
      noBots: 'Botlar doğrudan odaya katılamaz.',
      full: (limit: number | null) =>
        limit == null ? 'Bu doğrudan oda dolu.' : `Bu doğrudan oda dolu (en fazla ${f().n(limit)} kişi).`,
      noSfu: 'Bu oda şu anda sunucu yoluna geçemiyor.',
      unsupported: 'Doğrudan ses burada desteklenmiyor.',
      pairGone: 'Doğrudan bağlantı sona erdi.',
    },
  },
};

export default tr;
