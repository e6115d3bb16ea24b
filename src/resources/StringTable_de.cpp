/*
 * Holds the German message texts as a constant array that pairs a string id with its text, and
 * hands out a read-only view of it. Nothing is searched or formatted here; that is left to the
 * code that receives the view. A %s or %i has to stay in the order that the id's comment gives,
 * because printf-style arguments are taken by position. IDS_CONNECTION_REFUSED, for example, names
 * the host as %s first and the port as %i second, and a translation that turned them round would
 * pair both with the wrong value.
 */
#include "resources/StringIds.h"
#include "resources/StringTables.h"

namespace {

// German (7).
constexpr StringResourceEntry kEntries[] = {
    {IDS_PRODUCT_NAME, "TARQ RTP Source Filter Embedded"},
    {IDS_ACCESS_DENIED, "Zugriff verweigert."},
    {IDS_MEDIA_CONNECTION_LOST, "Die Verbindung zum Mediendatenstrom wurde unterbrochen. Dies kann an Änderungen am TARQ-Gerät liegen."},
    {IDS_WRONG_CREDENTIALS, "Falscher Benutzername oder falsches Kennwort"},
    {IDS_LOGIN_FAILED, "Anmeldung fehlgeschlagen."},
    {IDS_NOT_FOUND_404, "404 - Nicht gefunden"},
    {IDS_SOME_SOURCES_FAILED, "Die Verbindung zu einigen Medienquellen ist fehlgeschlagen. Starten Sie neu, um es erneut zu versuchen."},
    {IDS_NO_SOURCE_CONNECTED, "Es konnte keine Verbindung zu einer Medienquelle hergestellt werden."},
    {IDS_HTTP_ERROR_TITLE, "HTTP-Fehler"},
    {IDS_RESOURCE_GONE, "Die Ressource ist nicht mehr verfügbar."},
    {IDS_HTTP_ERROR_CODE, "Der Server hat einen HTTP-Fehler zurückgegeben: %i"},
    {IDS_AAC_DECODER_VERSION, "Für Aufnahme und Wiedergabe von reinem AAC ist Version 2.0.12.0 des TARQ AAC Audio Decoder erforderlich."},
    {IDS_OVERLAY_NOT_INSTALLED_TITLE, "Overlay-Filter nicht installiert"},
    {IDS_INSTALL_OVERLAY, "Bitte installieren Sie den TARQ Overlay Mixer Filter!"},
    {IDS_SERVER_NEEDS_CREDENTIALS, "Der Server %s unter %s erfordert einen Benutzernamen und ein Kennwort."},
    {IDS_RESPONSE_TIMEOUT, "Zeitüberschreitung beim Warten auf die Antwort des Servers."},
    {IDS_NO_RESPONSE, "Vom Server konnte keine Antwort empfangen werden."},
    {IDS_RTSP_ERROR_CODE, "Der Server hat einen RTSP-Fehler zurückgegeben: %i"},
    {IDS_UNKNOWN_RTSP_ERROR, "Unbekannter RTSP-Fehler."},
    {IDS_TOO_MANY_CLIENTS, "Die maximale Anzahl von Clients ist bereits verbunden."},
    {IDS_CONNECTION_ERROR_TITLE, "Verbindungsfehler"},
    {IDS_STREAM_NOT_FOUND, "Der angeforderte Datenstrom wurde auf dem Server nicht gefunden."},
    {IDS_CONNECTION_REFUSED, "Der Server %s hat die Verbindung an Port %i abgelehnt. Prüfen Sie Adresse und Port."},
    {IDS_HOST_NOT_FOUND, "Der Servername %s konnte nicht aufgelöst werden. Prüfen Sie die Adresse."},
    {IDS_TRANSPORT_UNSUPPORTED, "Der Server unterstützt den Transport %s nicht (RTSP-Status 461)."},
    {IDS_STREAM_UNAVAILABLE, "Der Datenstrom ist nicht verfügbar. Möglicherweise wird das TARQ-Gerät gerade initialisiert."},
    {IDS_CONNECTION_ERROR_TITLE_2, "Verbindungsfehler"},
    {IDS_PLAY_FAILED, "Die Wiedergabe des Datenstroms konnte nicht gestartet werden. Prüfen Sie, ob der Datenstrom zu diesem PC übertragen werden kann."},
    {IDS_INSTALL_AAC_DECODER, "Bitte installieren Sie den TARQ AAC Audio Decoder!"},
    {IDS_AAC_NOT_INSTALLED_TITLE, "AAC-Decoder nicht installiert"},
    {IDS_UNTRUSTED_CERTIFICATE, "Die Verbindung wurde wegen eines nicht vertrauenswürdigen Serverzertifikats abgebrochen."},
    {IDS_NO_VIDEO_SOURCE, "Keine Quelle für den Videodatenstrom (%s): Er wird nicht wiedergegeben."},
    {IDS_NO_AUDIO_SOURCE, "Keine Quelle für den Audiodatenstrom (%s): Er wird nicht wiedergegeben."},
    {IDS_NO_METADATA_SOURCE, "Keine Quelle für den Metadatenstrom (%s): Er wird nicht wiedergegeben."},
    {IDS_VIDEO_NOT_PLAYED, "Der Videodatenstrom (%s) erhält keinen Ausgangspin und wird nicht wiedergegeben."},
    {IDS_AUDIO_NOT_PLAYED, "Der Audiodatenstrom (%s) erhält keinen Ausgangspin und wird nicht wiedergegeben."},
    {IDS_METADATA_NOT_PLAYED, "Der Metadatenstrom (%s) erhält keinen Ausgangspin und wird nicht wiedergegeben."},
    {IDS_PROXY_LOGIN_FAILED, "Der HTTP-Proxy hat die Verbindung abgelehnt: Prüfen Sie Benutzername und Kennwort des Proxys."},
};

}  // namespace

// The span takes its length from the array type, so the 38 rows give size() 38 and a new row needs
// no count to be changed. An id is not an index: IDS_CONNECTION_ERROR_TITLE is 200 but sits at
// position 20, right after the row for id 20. The ids 1033, 1034 and 9000 have no row, so a search
// of this view for one of them finds nothing, and the searching code must be ready for that.
std::span<const StringResourceEntry> StringTableGerman() { return kEntries; }
