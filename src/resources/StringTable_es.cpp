/*
 * Keeps the Spanish message texts in a constant array and exposes it as a read-only span. The rows
 * are plain data whose ids must match the shared enumeration, and whose placeholders must match it
 * in kind and order. The texts are ordinary narrow literals, so the bytes a reader gets depend on
 * the character sets the compiler is told to use. In UTF-8 an accented letter or an inverted
 * exclamation mark takes two bytes, so the byte length of a text is larger than its number of
 * visible characters.
 */
#include "resources/StringIds.h"
#include "resources/StringTables.h"

namespace {

// Spanish (10).
constexpr StringResourceEntry kEntries[] = {
    {IDS_PRODUCT_NAME, "TARQ RTP Source Filter Embedded"},
    {IDS_ACCESS_DENIED, "Acceso denegado."},
    {IDS_MEDIA_CONNECTION_LOST, "Se perdió la conexión con la secuencia multimedia. Puede deberse a cambios realizados en el dispositivo TARQ."},
    {IDS_WRONG_CREDENTIALS, "Nombre de usuario o contraseña incorrectos"},
    {IDS_LOGIN_FAILED, "Error de inicio de sesión."},
    {IDS_NOT_FOUND_404, "404 - No encontrado"},
    {IDS_SOME_SOURCES_FAILED, "No se pudo conectar con algunos orígenes multimedia. Reinicie para volver a intentarlo."},
    {IDS_NO_SOURCE_CONNECTED, "No se pudo conectar con ningún origen multimedia."},
    {IDS_HTTP_ERROR_TITLE, "Error HTTP"},
    {IDS_RESOURCE_GONE, "El recurso ya no está disponible."},
    {IDS_HTTP_ERROR_CODE, "El servidor devolvió un error HTTP: %i"},
    {IDS_AAC_DECODER_VERSION, "La grabación y la reproducción de solo AAC requieren la versión 2.0.12.0 del TARQ AAC Audio Decoder."},
    {IDS_OVERLAY_NOT_INSTALLED_TITLE, "Filtro de superposición no instalado"},
    {IDS_INSTALL_OVERLAY, "¡Instale el TARQ Overlay Mixer Filter!"},
    {IDS_SERVER_NEEDS_CREDENTIALS, "El servidor %s en %s requiere un nombre de usuario y una contraseña."},
    {IDS_RESPONSE_TIMEOUT, "Se agotó el tiempo de espera de la respuesta del servidor."},
    {IDS_NO_RESPONSE, "No se pudo obtener respuesta del servidor."},
    {IDS_RTSP_ERROR_CODE, "El servidor devolvió un error RTSP: %i"},
    {IDS_UNKNOWN_RTSP_ERROR, "Error RTSP desconocido."},
    {IDS_TOO_MANY_CLIENTS, "Ya está conectado el número máximo de clientes."},
    {IDS_CONNECTION_ERROR_TITLE, "Error de conexión"},
    {IDS_STREAM_NOT_FOUND, "No se encontró la secuencia solicitada en el servidor."},
    {IDS_CONNECTION_REFUSED, "El servidor %s rechazó la conexión en el puerto %i. Compruebe la dirección y el puerto."},
    {IDS_HOST_NOT_FOUND, "No se pudo resolver el nombre del servidor %s. Compruebe la dirección."},
    {IDS_TRANSPORT_UNSUPPORTED, "El servidor no admite el transporte %s (estado RTSP 461)."},
    {IDS_STREAM_UNAVAILABLE, "La secuencia no está disponible. Puede deberse a que el dispositivo TARQ se está inicializando."},
    {IDS_CONNECTION_ERROR_TITLE_2, "Error de conexión"},
    {IDS_PLAY_FAILED, "No se pudo iniciar la reproducción de la secuencia. Compruebe si la secuencia se puede transferir a este equipo."},
    {IDS_INSTALL_AAC_DECODER, "¡Instale el TARQ AAC Audio Decoder!"},
    {IDS_AAC_NOT_INSTALLED_TITLE, "Decodificador AAC no instalado"},
    {IDS_UNTRUSTED_CERTIFICATE, "Se anuló la conexión porque el certificado del servidor no es de confianza."},
    {IDS_NO_VIDEO_SOURCE, "No hay ningún origen para la secuencia de vídeo (%s): no se reproduce."},
    {IDS_NO_AUDIO_SOURCE, "No hay ningún origen para la secuencia de audio (%s): no se reproduce."},
    {IDS_NO_METADATA_SOURCE, "No hay ningún origen para la secuencia de metadatos (%s): no se reproduce."},
    {IDS_VIDEO_NOT_PLAYED, "La secuencia de vídeo (%s) no obtiene ningún pin de salida y no se reproduce."},
    {IDS_AUDIO_NOT_PLAYED, "La secuencia de audio (%s) no obtiene ningún pin de salida y no se reproduce."},
    {IDS_METADATA_NOT_PLAYED, "La secuencia de metadatos (%s) no obtiene ningún pin de salida y no se reproduce."},
    {IDS_PROXY_LOGIN_FAILED, "El proxy HTTP rechazó la conexión: compruebe el nombre de usuario y la contraseña del proxy."},
};

}  // namespace

// Returns the array itself as a view, not a copy, so the call costs no allocation and the rows
// can't be changed through it. Two ids may carry the same text: IDS_CONNECTION_ERROR_TITLE (200)
// and IDS_CONNECTION_ERROR_TITLE_2 (304) both read "Error de conexión". Both rows have to stay,
// because rows are told apart by id, and dropping one would leave that id without a Spanish text.
// The language number 10 is a primary language id with no sublanguage part, so it names no
// particular country.
std::span<const StringResourceEntry> StringTableSpanish() { return kEntries; }
