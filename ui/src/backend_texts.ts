// The back end's fixed texts (command errors and the error texts of transfer, clipboard
// and folder records: Turkish sentences it keeps byte for byte), the locale keys that
// show them in the chosen language and, where the sentence leaves the user without a
// way on, the key of the next step shown after it. A text not listed here is shown as
// the back end wrote it.
import { fillPlaceholder } from "./i18n";

type Entry = readonly [text: string, key: string, next?: string];

const ENTRIES: readonly Entry[] = [
  ["Açık oturum yok.", "be.noOpenSession"],
  ["Bağlantı açılamadı.", "be.connectionNotOpened"],
  ["Bağlantı isteği reddedildi.", "be.requestRejected"],
  ["Bağlantı kodu geçersiz.", "be.codeInvalid"],
  ["Bağlantı kodu kopyalanamadı.", "be.codeNotCopied"],
  ["Bekleyen bağlantı isteği yok.", "be.noPendingRequest"],
  ["Bilinmeyen bağlantı.", "be.unknownConnection"],
  ["Bu cihaza bağlanma yetkiniz yok. Yöneticinizden bu cihazın müşterisine erişim isteyin.", "be.notAllowedDevice"],
  ["Bu cihaza şu anda bağlı bir oturum var. Başka bir cihaza bağlanmak için önce onu kapatın.", "be.sessionOpenElsewhere"],
  ["Bu izin oturumda kapalı.", "be.permissionOff"],
  ["Bu, bu cihazın kendi bağlantı kodu. Başka bir cihazın kodunu girin.", "be.ownCode"],
  ["Cihaz bulunamadı.", "be.deviceNotFound"],
  ["Cihaz kimliği hazırlanamadı.", "be.identityNotReady"],
  ["Cihaz çevrimdışı.", "be.deviceOffline"],
  ["Ekran görüntüsü kaydedilemedi.", "be.screenshotNotSaved"],
  ["Geçersiz cihaz kodu.", "be.deviceCodeInvalid"],
  ["Geçersiz ekran görüntüsü.", "be.screenshotInvalid"],
  ["Geçersiz komut isteği.", "be.commandInvalid"],
  ["Gözetimsiz erişim için arka planda çalışmayı onaylamanız gerekir.", "be.consentNeeded"],
  ["Kabul edilmiş bir oturum yok.", "be.noAcceptedSession"],
  ["Kayıt bulunamadı.", "be.recordNotFound"],
  ["Klavye kontrolü bu oturumda kapalı.", "be.keyboardOff"],
  ["Kullanıcı adı gerekli.", "be.usernameNeeded"],
  ["Operatör kullanıcı adı veya parolası hatalı.", "be.operatorLoginWrong"],
  ["Oturum geçersiz veya yetkiniz yok.", "be.sessionNotAllowed"],
  ["Oturum zaten kabul edilmiş.", "be.sessionAlreadyAccepted"],
  ["Oturumun süresi doldu.", "be.sessionExpired"],
  ["Sunucuya ulaşılamadı.", "be.serverUnreachable", "be.checkInternetNext"],
  ["Uygulama yolu bulunamadı.", "be.programPathUnknown"],
  ["Uygulama yönetici olarak başlatılamadı.", "be.elevationFailed"],
  ["Windows ile başlat ayarı kaldırılamadı.", "be.autostartRemoveFailed"],
  ["Windows ile başlat ayarı kaydedilemedi.", "be.autostartWriteFailed"],
  ["Yönetici izni verilmedi.", "be.elevationRefused"],
  ["Zaten bekleyen bir bağlantı isteği var.", "be.requestAlreadyPending"],
  ["Çok fazla başarısız deneme. Birkaç dakika bekleyip operatör bilgilerini kontrol ederek tekrar deneyin.", "be.tooManyAttempts"],
  ["İstek kabul edilmedi.", "be.requestNotAccepted"],
  ["İşlem şu an tamamlanamadı.", "be.generic", "be.waitAndRetryNext"],
  ["Şifre en az 6 karakter olmalı.", "be.passwordTooShort"],
  ["Şu anda başka bir cihaza bağlısınız. Gelen bağlantıyı kabul etmek için önce o oturumu kapatın.", "be.closeSessionFirst"],
  ["Test isteği yalnızca debug derlemesinde kullanılabilir.", "be.testRequestDebugOnly"],
  ["Ayar kaydedilemedi.", "be.settingNotSaved"],
  ["Bilinmeyen komut.", "be.unknownCommand"],
  ["Cihazda bekleyen bir istek var.", "be.devicePendingRequest"],
  ["Aynı anda alınan dosya sayısı sınırda.", "be.tooManyIncoming", "be.waitAndRetryNext"],
  ["Bekleyen teklif sayısı sınırda.", "be.tooManyOffers", "be.waitAndRetryNext"],
  ["Bir güncelleme zaten sürüyor.", "be.updateBusy", "be.updateBusyNext"],
  ["Boş dosya gönderilemez.", "be.emptyFile"],
  ["Bu bağlantı isteği geri çekildi ya da süresi doldu.", "be.requestWithdrawn"],
  ["Bu işlem yalnızca Client uygulamasında geçerlidir.", "be.hostOnly"],
  ["Bu işlem yalnızca Viewer uygulamasında geçerlidir.", "be.operatorOnly"],
  ["Bu oturumda dosya aktarımı izni kapalı; kopyalanan dosyalar gönderilmedi.", "be.clipboardFilesNoPermission"],
  ["Bulunamadı.", "be.notFound"],
  ["Dosya adı geçersiz.", "be.fileNameInvalid"],
  ["Dosya alınamadı.", "be.fileNotReceived", "be.sendAgainNext"],
  ["Dosya bütünlüğü doğrulanamadı.", "be.fileCorrupt", "be.sendAgainNext"],
  ["Dosyanın tamamı gönderildi ve alındığı onaylandı; alıcı ardından iptal edip dosyayı sildi.", "be.droppedAfterComplete"],
  ["Dosya seçilmedi.", "be.noFileChosen"],
  ["Dosya teklifi gönderilemedi.", "be.offerNotSent", "be.checkConnectionNext"],
  ["Dosya transferi izni yok.", "be.noFilePermission"],
  ["Dosya çok büyük (üst sınır 4096 MB).", "be.fileTooLarge"],
  ["Erişim izni yok.", "be.accessDenied"],
  ["Geçersiz pano mesajı.", "be.clipboardMessageInvalid"],
  ["Geçersiz sohbet mesajı.", "be.chatMessageInvalid"],
  ["Güncelleme doğrulanamadı veya uygulanamadı.", "be.updateFailed", "be.updateFailedNext"],
  ["Güncelleme yapılandırılmamış.", "be.updateNotConfigured", "be.updateNotConfiguredNext"],
  ["Hedef diskte yeterli boş alan yok.", "be.diskFull"],
  ["Hedef dosya adı üretilemedi.", "be.targetNameFailed"],
  ["Hedef klasör bulunamadı.", "be.targetFolderMissing"],
  ["Kabul yanıtı gönderilemedi.", "be.acceptNotSent", "be.checkConnectionNext"],
  ["Kanal kilitli.", "be.channelLocked", "be.restartNext"],
  ["Klasör okunamadı.", "be.folderNotRead"],
  ["Klasörler aktarılamaz; içindeki dosyaları seçin.", "be.foldersNotTransferable"],
  ["Kopyalanan dosyalar çok büyük (en fazla 1000 dosya ve 2 GB). Dosya aktarımını kullanın.", "be.clipboardFilesTooLarge"],
  ["Okunamadı veya yazılamadı.", "be.readWriteFailed"],
  ["Oturum sona erdi.", "be.sessionEnded"],
  ["Pano gönderilemedi.", "be.clipboardNotSent", "be.checkConnectionNext"],
  ["Pano isteği gönderilemedi.", "be.clipboardRequestNotSent", "be.checkConnectionNext"],
  ["Pano klasörü oluşturulamadı.", "be.clipboardFolderFailed"],
  ["Kopyalanan dosyalardan biri iptal edildi.", "be.clipboardFileCancelled"],
  ["Pano paylaşımı izni yok.", "be.noClipboardPermission"],
  ["pano erişilemedi", "be.clipboardUnavailable"],
  ["pano izni yok", "be.clipboardAccessRefused"],
  ["metin çok uzun", "be.clipboardTextTooLong"],
  ["geçersiz pano çerçevesi", "be.clipboardFrameInvalid"],
  ["Pano yanıtı gönderilemedi.", "be.clipboardAnswerNotSent", "be.checkConnectionNext"],
  ["Seçilen yol bir dosya değil.", "be.notAFile"],
  ["Sohbet izni yok.", "be.noChatPermission"],
  ["Sohbet mesajı gönderilemedi.", "be.chatNotSent", "be.checkConnectionNext"],
  ["Teklif bulunamadı.", "be.offerNotFound"],
  ["Transfer durumu kilitli.", "be.transfersLocked", "be.restartNext"],
  ["Uzak cihaza gönderilemedi.", "be.notSentToRemote", "be.checkConnectionNext"],
  ["Yerel hedef klasör bulunamadı.", "be.localFolderMissing"],
  ["Zaten en son sürümü kullanıyorsunuz.", "be.alreadyLatest"],
  ["Önce uzak cihazda bir klasör açın.", "be.openRemoteFolderFirst"],
  ["Şifreli kanal henüz hazır değil.", "be.channelNotReady", "be.waitAndRetryNext"],
  ["Şifreli kanal yok.", "be.noChannel"],
  ["İstemci durumu kilitlenemedi", "be.hostStateLocked", "be.restartNext"],
  ["Viewer durumu kilitlenemedi", "be.operatorStateLocked", "be.restartNext"],
  ["Dizin durumu kilitlenemedi", "be.directoryStateLocked", "be.restartNext"],
];

const BY_TEXT: ReadonlyMap<string, Entry> = new Map(ENTRIES.map((entry) => [entry[0], entry]));

// Texts the back end completes with a system's own words: the fixed start, and the key
// whose text takes the rest as {detail}.
const PREFIXES: readonly (readonly [prefix: string, key: string])[] = [
  ["Yeni sürüm başlatılamadı: ", "be.newVersionNotStarted"],
];

// The operator's label as the operator's program writes it: "<user or Operatör> ·
// <device>", with "[Gözetimsiz] " in front for an unattended request.
const UNATTENDED_MARK = "[Gözetimsiz] ";
const DEFAULT_OPERATOR = "Operatör · ";

/** The operator's label with its program's fixed words in the language of `t`; names as they came. */
export function operatorLabelText(label: string, t: (key: string) => string): string {
  let rest = label;
  let mark = "";
  if (rest.startsWith(UNATTENDED_MARK)) {
    mark = `${t("req.unattendedMark")} `;
    rest = rest.slice(UNATTENDED_MARK.length);
  }
  if (rest.startsWith(DEFAULT_OPERATOR)) rest = `${t("chat.peerViewer")} · ${rest.slice(DEFAULT_OPERATOR.length)}`;
  return mark + rest;
}

/** The back end's fixed texts, for the tests that check them against its sources. */
export const BACKEND_TEXTS: readonly string[] = ENTRIES.map(([text]) => text);
/** The back end's fixed parts of texts that other words complete (system errors, names). */
export const BACKEND_TEXT_PARTS: readonly string[] = [...PREFIXES.map(([prefix]) => prefix), UNATTENDED_MARK,
  DEFAULT_OPERATOR.slice(0, -" · ".length)];

/**
 * The back end's text in the language of `t` (a locale lookup) with its next step; any
 * other text, or any text without a lookup, unchanged.
 */
export function backendText(text: string, t?: (key: string) => string): string {
  if (!t) return text;
  const entry = BY_TEXT.get(text);
  if (entry) {
    const [, key, next] = entry;
    return next ? `${t(key)} ${t(next)}` : t(key);
  }
  const prefixed = PREFIXES.find(([prefix]) => text.startsWith(prefix));
  if (prefixed) return fillPlaceholder(t(prefixed[1]), "detail", text.slice(prefixed[0].length));
  return text;
}
