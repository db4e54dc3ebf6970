// The back end's fixed texts (command errors: Turkish sentences it keeps byte for byte)
// and the locale keys that show them in the chosen language. A text not listed here is
// shown as the back end wrote it.
import { translate, type LocaleTable } from "./i18n";

const BACKEND_TEXT_KEYS: ReadonlyMap<string, string> = new Map([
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
  ["Sunucuya ulaşılamadı.", "be.serverUnreachable"],
  ["Uygulama yolu bulunamadı.", "be.programPathUnknown"],
  ["Uygulama yönetici olarak başlatılamadı.", "be.elevationFailed"],
  ["Windows ile başlat ayarı kaldırılamadı.", "be.autostartRemoveFailed"],
  ["Windows ile başlat ayarı kaydedilemedi.", "be.autostartWriteFailed"],
  ["Yönetici izni verilmedi.", "be.elevationRefused"],
  ["Zaten bekleyen bir bağlantı isteği var.", "be.requestAlreadyPending"],
  ["Çok fazla başarısız deneme. Birkaç dakika bekleyip operatör bilgilerini kontrol ederek tekrar deneyin.", "be.tooManyAttempts"],
  ["İstek kabul edilmedi.", "be.requestNotAccepted"],
  ["İşlem şu an tamamlanamadı.", "be.generic"],
  ["Şifre en az 6 karakter olmalı.", "be.passwordTooShort"],
  ["Şu anda başka bir cihaza bağlısınız. Gelen bağlantıyı kabul etmek için önce o oturumu kapatın.", "be.closeSessionFirst"],
  ["Test isteği yalnızca debug derlemesinde kullanılabilir.", "be.testRequestDebugOnly"],
  ["Ayar kaydedilemedi.", "be.settingNotSaved"],
  ["Bilinmeyen komut.", "be.unknownCommand"],
  ["Cihazda bekleyen bir istek var.", "be.devicePendingRequest"],
  ["Dosya transferi izni yok.", "be.noFilePermission"],
  ["Dosya seçilmedi.", "be.noFileChosen"],
]);

/** The back end's fixed texts, for the tests that check them against its sources. */
export const BACKEND_TEXTS: readonly string[] = [...BACKEND_TEXT_KEYS.keys()];

/** The back end's text in the table's language; the text itself when it is not a fixed one. */
export function backendText(text: string, table?: LocaleTable): string {
  const key = BACKEND_TEXT_KEYS.get(text);
  return key && table ? translate(table, key) : text;
}
