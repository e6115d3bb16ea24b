/*
 * Stores the Italian message texts as constant id and text rows and returns them through a single
 * function as a read-only view. Some numbers are part of the wording and others are filled in
 * later: the row for an unsupported transport spells out RTSP status 461 and takes only the
 * transport's name, while IDS_RTSP_ERROR_CODE receives its status through %i. Changing a fixed
 * number into a placeholder would thus also require the code that formats the message to pass one
 * more value.
 */
#include "resources/StringIds.h"
#include "resources/StringTables.h"

namespace {

// Italian (16).
constexpr StringResourceEntry kEntries[] = {
    {IDS_PRODUCT_NAME, "TARQ RTP Source Filter Embedded"},
    {IDS_ACCESS_DENIED, "Accesso negato."},
    {IDS_MEDIA_CONNECTION_LOST, "Connessione al flusso multimediale persa. Ciò può essere dovuto a modifiche apportate al dispositivo TARQ."},
    {IDS_WRONG_CREDENTIALS, "Nome utente o password errati"},
    {IDS_LOGIN_FAILED, "Accesso non riuscito."},
    {IDS_NOT_FOUND_404, "404 - Non trovato"},
    {IDS_SOME_SOURCES_FAILED, "Impossibile connettersi ad alcune sorgenti multimediali. Riavviare per riprovare."},
    {IDS_NO_SOURCE_CONNECTED, "Impossibile connettersi ad alcuna sorgente multimediale."},
    {IDS_HTTP_ERROR_TITLE, "Errore HTTP"},
    {IDS_RESOURCE_GONE, "La risorsa non è più disponibile."},
    {IDS_HTTP_ERROR_CODE, "Il server ha restituito l'errore HTTP: %i"},
    {IDS_AAC_DECODER_VERSION, "La registrazione e la riproduzione di solo AAC richiedono la versione 2.0.12.0 di TARQ AAC Audio Decoder."},
    {IDS_OVERLAY_NOT_INSTALLED_TITLE, "Filtro di sovrapposizione non installato"},
    {IDS_INSTALL_OVERLAY, "Installare TARQ Overlay Mixer Filter!"},
    {IDS_SERVER_NEEDS_CREDENTIALS, "Il server %s in %s richiede un nome utente e una password."},
    {IDS_RESPONSE_TIMEOUT, "Timeout durante l'attesa della risposta del server."},
    {IDS_NO_RESPONSE, "Impossibile ottenere una risposta dal server."},
    {IDS_RTSP_ERROR_CODE, "Il server ha restituito l'errore RTSP: %i"},
    {IDS_UNKNOWN_RTSP_ERROR, "Errore RTSP sconosciuto."},
    {IDS_TOO_MANY_CLIENTS, "È già connesso il numero massimo di client."},
    {IDS_CONNECTION_ERROR_TITLE, "Errore di connessione"},
    {IDS_STREAM_NOT_FOUND, "Il flusso richiesto non è stato trovato sul server."},
    {IDS_CONNECTION_REFUSED, "Il server %s ha rifiutato la connessione sulla porta %i. Verificare l'indirizzo e la porta."},
    {IDS_HOST_NOT_FOUND, "Impossibile risolvere il nome del server %s. Verificare l'indirizzo."},
    {IDS_TRANSPORT_UNSUPPORTED, "Il server non supporta il trasporto %s (stato RTSP 461)."},
    {IDS_STREAM_UNAVAILABLE, "Il flusso non è disponibile. Ciò potrebbe essere dovuto all'inizializzazione del dispositivo TARQ."},
    {IDS_CONNECTION_ERROR_TITLE_2, "Errore di connessione"},
    {IDS_PLAY_FAILED, "Impossibile avviare la riproduzione del flusso. Verificare che il flusso possa essere trasferito a questo PC."},
    {IDS_INSTALL_AAC_DECODER, "Installare TARQ AAC Audio Decoder!"},
    {IDS_AAC_NOT_INSTALLED_TITLE, "Decoder AAC non installato"},
    {IDS_UNTRUSTED_CERTIFICATE, "La connessione è stata interrotta perché il certificato del server non è attendibile."},
    {IDS_NO_VIDEO_SOURCE, "Nessuna sorgente per il flusso video (%s): non viene riprodotto."},
    {IDS_NO_AUDIO_SOURCE, "Nessuna sorgente per il flusso audio (%s): non viene riprodotto."},
    {IDS_NO_METADATA_SOURCE, "Nessuna sorgente per il flusso di metadati (%s): non viene riprodotto."},
    {IDS_VIDEO_NOT_PLAYED, "Il flusso video (%s) non ottiene alcun pin di uscita e non viene riprodotto."},
    {IDS_AUDIO_NOT_PLAYED, "Il flusso audio (%s) non ottiene alcun pin di uscita e non viene riprodotto."},
    {IDS_METADATA_NOT_PLAYED, "Il flusso di metadati (%s) non ottiene alcun pin di uscita e non viene riprodotto."},
    {IDS_PROXY_LOGIN_FAILED, "Il proxy HTTP ha rifiutato la connessione: controllare il nome utente e la password del proxy."},
};

}  // namespace

// The compiler checks that the ids used in the rows exist, but not that each id appears once or
// that none is left out. With a repeated id, the text shown would depend on how the receiving code
// searches; with a forgotten one, the search would find nothing. The rows follow rising id order,
// from 1 to 315, which makes such slips easy to spot when a row is added. The array is
// constant-initialized, so the view is usable even during static initialization.
std::span<const StringResourceEntry> StringTableItalian() { return kEntries; }
