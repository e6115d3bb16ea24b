/*
 * Keeps the Russian message texts in a read-only array of id and text pairs, reached from other
 * files through a single function. The code does no formatting; it only hands out patterns in
 * which %s and %i mark the places for run-time values. Each field follows a Russian noun that
 * carries the grammatical case, or stands in brackets or after a colon, so an inserted name or
 * number needs no ending of its own. Keep that when rewording: "к порту %i" reads correctly with
 * 554 or any other port.
 */
#include "resources/StringIds.h"
#include "resources/StringTables.h"

namespace {

// Russian (25).
constexpr StringResourceEntry kEntries[] = {
    {IDS_PRODUCT_NAME, "TARQ RTP Source Filter Embedded"},
    {IDS_ACCESS_DENIED, "Доступ запрещён."},
    {IDS_MEDIA_CONNECTION_LOST, "Соединение с медиапотоком потеряно. Возможно, это вызвано изменениями в устройстве TARQ."},
    {IDS_WRONG_CREDENTIALS, "Неверное имя пользователя или пароль"},
    {IDS_LOGIN_FAILED, "Не удалось войти в систему."},
    {IDS_NOT_FOUND_404, "404 - Не найдено"},
    {IDS_SOME_SOURCES_FAILED, "Не удалось подключиться к некоторым источникам мультимедиа. Перезапустите, чтобы повторить попытку."},
    {IDS_NO_SOURCE_CONNECTED, "Не удалось подключиться ни к одному источнику мультимедиа."},
    {IDS_HTTP_ERROR_TITLE, "Ошибка HTTP"},
    {IDS_RESOURCE_GONE, "Ресурс больше недоступен."},
    {IDS_HTTP_ERROR_CODE, "Сервер вернул ошибку HTTP: %i"},
    {IDS_AAC_DECODER_VERSION, "Для записи и воспроизведения только AAC требуется TARQ AAC Audio Decoder версии 2.0.12.0."},
    {IDS_OVERLAY_NOT_INSTALLED_TITLE, "Фильтр наложения не установлен"},
    {IDS_INSTALL_OVERLAY, "Установите TARQ Overlay Mixer Filter!"},
    {IDS_SERVER_NEEDS_CREDENTIALS, "Сервер %s по адресу %s требует имя пользователя и пароль."},
    {IDS_RESPONSE_TIMEOUT, "Истекло время ожидания ответа от сервера."},
    {IDS_NO_RESPONSE, "Не удалось получить ответ от сервера."},
    {IDS_RTSP_ERROR_CODE, "Сервер вернул ошибку RTSP: %i"},
    {IDS_UNKNOWN_RTSP_ERROR, "Неизвестная ошибка RTSP."},
    {IDS_TOO_MANY_CLIENTS, "Уже подключено максимальное число клиентов."},
    {IDS_CONNECTION_ERROR_TITLE, "Ошибка подключения"},
    {IDS_STREAM_NOT_FOUND, "Запрошенный поток не найден на сервере."},
    {IDS_CONNECTION_REFUSED, "Сервер %s отклонил подключение к порту %i. Проверьте адрес и порт."},
    {IDS_HOST_NOT_FOUND, "Не удалось разрешить имя сервера %s. Проверьте адрес."},
    {IDS_TRANSPORT_UNSUPPORTED, "Сервер не поддерживает транспорт %s (код состояния RTSP 461)."},
    {IDS_STREAM_UNAVAILABLE, "Поток недоступен. Возможно, устройство TARQ выполняет инициализацию."},
    {IDS_CONNECTION_ERROR_TITLE_2, "Ошибка подключения"},
    {IDS_PLAY_FAILED, "Не удалось начать воспроизведение потока. Проверьте, может ли поток передаваться на этот компьютер."},
    {IDS_INSTALL_AAC_DECODER, "Установите TARQ AAC Audio Decoder!"},
    {IDS_AAC_NOT_INSTALLED_TITLE, "Декодер AAC не установлен"},
    {IDS_UNTRUSTED_CERTIFICATE, "Соединение прервано из-за недоверенного сертификата сервера."},
    {IDS_NO_VIDEO_SOURCE, "Нет источника для видеопотока (%s): он не воспроизводится."},
    {IDS_NO_AUDIO_SOURCE, "Нет источника для аудиопотока (%s): он не воспроизводится."},
    {IDS_NO_METADATA_SOURCE, "Нет источника для потока метаданных (%s): он не воспроизводится."},
    {IDS_VIDEO_NOT_PLAYED, "Видеопоток (%s) не получает выходного контакта и не воспроизводится."},
    {IDS_AUDIO_NOT_PLAYED, "Аудиопоток (%s) не получает выходного контакта и не воспроизводится."},
    {IDS_METADATA_NOT_PLAYED, "Поток метаданных (%s) не получает выходного контакта и не воспроизводится."},
    {IDS_PROXY_LOGIN_FAILED, "HTTP-прокси отклонил подключение: проверьте имя пользователя и пароль прокси."},
};

}  // namespace

// Returns a view and copies nothing, so calls are cheap and the caller must not try to free or
// change the rows. The id that goes with this table, 25, is a bare primary language without a
// sublanguage part, unlike 1046 for Brazil. Two ids, IDS_CONNECTION_ERROR_TITLE and
// IDS_CONNECTION_ERROR_TITLE_2, have the same text here; they are separate rows, so a new wording
// for one does not reach the other.
std::span<const StringResourceEntry> StringTableRussian() { return kEntries; }
