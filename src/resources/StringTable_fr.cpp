/*
 * Provides the French message texts as constant rows of id and text, together with the function
 * that returns them as a span. French typography puts a space before a colon or an exclamation
 * mark, so "HTTP : %i" is intended and should not be tightened to match the English row. Under
 * printf rules a literal percent sign in a text with placeholders would have to be written as %%;
 * none of the present rows needs one. The language number 12 is a primary language id, without a
 * sublanguage for a certain country.
 */
#include "resources/StringIds.h"
#include "resources/StringTables.h"

namespace {

// French (12).
constexpr StringResourceEntry kEntries[] = {
    {IDS_PRODUCT_NAME, "TARQ RTP Source Filter Embedded"},
    {IDS_ACCESS_DENIED, "Accès refusé."},
    {IDS_MEDIA_CONNECTION_LOST, "La connexion au flux multimédia a été perdue. Cela peut être dû à des modifications apportées au périphérique TARQ."},
    {IDS_WRONG_CREDENTIALS, "Nom d'utilisateur ou mot de passe incorrect"},
    {IDS_LOGIN_FAILED, "Échec de l'ouverture de session."},
    {IDS_NOT_FOUND_404, "404 - Introuvable"},
    {IDS_SOME_SOURCES_FAILED, "Impossible de se connecter à certaines sources multimédias. Redémarrez pour réessayer."},
    {IDS_NO_SOURCE_CONNECTED, "Impossible de se connecter à une quelconque source multimédia."},
    {IDS_HTTP_ERROR_TITLE, "Erreur HTTP"},
    {IDS_RESOURCE_GONE, "La ressource n'est plus disponible."},
    {IDS_HTTP_ERROR_CODE, "Le serveur a renvoyé une erreur HTTP : %i"},
    {IDS_AAC_DECODER_VERSION, "L'enregistrement et la lecture de flux AAC seul nécessitent la version 2.0.12.0 du TARQ AAC Audio Decoder."},
    {IDS_OVERLAY_NOT_INSTALLED_TITLE, "Filtre de superposition non installé"},
    {IDS_INSTALL_OVERLAY, "Veuillez installer le TARQ Overlay Mixer Filter !"},
    {IDS_SERVER_NEEDS_CREDENTIALS, "Le serveur %s à l'adresse %s requiert un nom d'utilisateur et un mot de passe."},
    {IDS_RESPONSE_TIMEOUT, "Délai d'attente dépassé pour la réponse du serveur."},
    {IDS_NO_RESPONSE, "Impossible d'obtenir une réponse du serveur."},
    {IDS_RTSP_ERROR_CODE, "Le serveur a renvoyé une erreur RTSP : %i"},
    {IDS_UNKNOWN_RTSP_ERROR, "Erreur RTSP inconnue."},
    {IDS_TOO_MANY_CLIENTS, "Le nombre maximal de clients connectés est déjà atteint."},
    {IDS_CONNECTION_ERROR_TITLE, "Erreur de connexion"},
    {IDS_STREAM_NOT_FOUND, "Le flux demandé est introuvable sur le serveur."},
    {IDS_CONNECTION_REFUSED, "Le serveur %s a refusé la connexion sur le port %i. Vérifiez l'adresse et le port."},
    {IDS_HOST_NOT_FOUND, "Le nom du serveur %s n'a pas pu être résolu. Vérifiez l'adresse."},
    {IDS_TRANSPORT_UNSUPPORTED, "Le serveur ne prend pas en charge le transport %s (état RTSP 461)."},
    {IDS_STREAM_UNAVAILABLE, "Le flux n'est pas disponible. Cela peut être dû à l'initialisation du périphérique TARQ."},
    {IDS_CONNECTION_ERROR_TITLE_2, "Erreur de connexion"},
    {IDS_PLAY_FAILED, "Impossible de démarrer la lecture du flux. Vérifiez si le flux peut être transféré vers ce PC."},
    {IDS_INSTALL_AAC_DECODER, "Veuillez installer le TARQ AAC Audio Decoder !"},
    {IDS_AAC_NOT_INSTALLED_TITLE, "Décodeur AAC non installé"},
    {IDS_UNTRUSTED_CERTIFICATE, "La connexion a été interrompue car le certificat du serveur n'est pas approuvé."},
    {IDS_NO_VIDEO_SOURCE, "Aucune source pour le flux vidéo (%s) : il n'est pas lu."},
    {IDS_NO_AUDIO_SOURCE, "Aucune source pour le flux audio (%s) : il n'est pas lu."},
    {IDS_NO_METADATA_SOURCE, "Aucune source pour le flux de métadonnées (%s) : il n'est pas lu."},
    {IDS_VIDEO_NOT_PLAYED, "Le flux vidéo (%s) n'obtient aucune broche de sortie et n'est pas lu."},
    {IDS_AUDIO_NOT_PLAYED, "Le flux audio (%s) n'obtient aucune broche de sortie et n'est pas lu."},
    {IDS_METADATA_NOT_PLAYED, "Le flux de métadonnées (%s) n'obtient aucune broche de sortie et n'est pas lu."},
    {IDS_PROXY_LOGIN_FAILED, "Le proxy HTTP a refusé la connexion : vérifiez le nom d'utilisateur et le mot de passe du proxy."},
};

}  // namespace

// The array's name is private to this source file, which is why the other language tables can use
// the same name without a clash; this function is the way to reach the French rows from elsewhere.
// The length comes with the span, so a reader needs no end marker and there is none: the last row,
// IDS_PROXY_LOGIN_FAILED, is a real message. Loops must stop at size(), 38 at present, and not
// look for a zero id or a null text.
std::span<const StringResourceEntry> StringTableFrench() { return kEntries; }
