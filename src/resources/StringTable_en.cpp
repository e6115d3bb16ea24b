/*
 * Supplies the United States English message texts as constant id and text rows, reached through
 * one function that returns a view of them. It has 41 rows: the 38 ids that the German, Spanish,
 * French, Italian and Japanese tables also carry, and three more at the end for basic
 * authentication, the login dialog title and the session event title. A new message that should
 * appear in every language therefore needs a row in each table, since a table does not borrow rows
 * from another.
 */
#include "resources/StringIds.h"
#include "resources/StringTables.h"

namespace {

// English, United States (1033).
constexpr StringResourceEntry kEntries[] = {
    {IDS_PRODUCT_NAME, "TARQ RTP Source Filter Embedded"},
    {IDS_ACCESS_DENIED, "Access denied."},
    {IDS_MEDIA_CONNECTION_LOST, "Connection lost for the media stream. This may be due to changes made in the TARQ device."},
    {IDS_WRONG_CREDENTIALS, "Wrong Username or Password"},
    {IDS_LOGIN_FAILED, "Login Failed."},
    {IDS_NOT_FOUND_404, "404 - Not found"},
    {IDS_SOME_SOURCES_FAILED, "Failed to connect to some media sources. Restart to try again."},
    {IDS_NO_SOURCE_CONNECTED, "Could not connect to any media sources."},
    {IDS_HTTP_ERROR_TITLE, "HTTP Error"},
    {IDS_RESOURCE_GONE, "The resource is no longer available."},
    {IDS_HTTP_ERROR_CODE, "Server returned HTTP error: %i"},
    {IDS_AAC_DECODER_VERSION, "Recording and playback of AAC-only requires version 2.0.12.0 of the TARQ AAC Audio Decoder."},
    {IDS_OVERLAY_NOT_INSTALLED_TITLE, "Overlay filter not installed"},
    {IDS_INSTALL_OVERLAY, "Please install the TARQ Overlay Mixer Filter!"},
    {IDS_SERVER_NEEDS_CREDENTIALS, "The server %s at %s requires a username and password."},
    {IDS_RESPONSE_TIMEOUT, "Timeout while waiting on response from server."},
    {IDS_NO_RESPONSE, "Failed to get response from server."},
    {IDS_RTSP_ERROR_CODE, "Server returned RTSP error: %i"},
    {IDS_UNKNOWN_RTSP_ERROR, "Unknown RTSP error."},
    {IDS_TOO_MANY_CLIENTS, "The maximum number of clients are already connected."},
    {IDS_CONNECTION_ERROR_TITLE, "Connection Error"},
    {IDS_STREAM_NOT_FOUND, "The requested stream was not found on the server."},
    {IDS_CONNECTION_REFUSED, "The server %s refused the connection on port %i. Check the address and the port."},
    {IDS_HOST_NOT_FOUND, "The server name %s could not be resolved. Check the address."},
    {IDS_TRANSPORT_UNSUPPORTED, "The server does not support the transport %s (RTSP status 461)."},
    {IDS_STREAM_UNAVAILABLE, "The stream is unavailable. This might be due to the TARQ device initializing."},
    {IDS_CONNECTION_ERROR_TITLE_2, "Connection Error"},
    {IDS_PLAY_FAILED, "It was not possible to start playing the stream. Check if the stream can be transferred to this PC."},
    {IDS_INSTALL_AAC_DECODER, "Please install the TARQ AAC Audio Decoder!"},
    {IDS_AAC_NOT_INSTALLED_TITLE, "AAC decoder not installed"},
    {IDS_UNTRUSTED_CERTIFICATE, "The connection was aborted due to untrusted server certificate."},
    {IDS_NO_VIDEO_SOURCE, "No source for the video stream (%s): it is not played."},
    {IDS_NO_AUDIO_SOURCE, "No source for the audio stream (%s): it is not played."},
    {IDS_NO_METADATA_SOURCE, "No source for the metadata stream (%s): it is not played."},
    {IDS_VIDEO_NOT_PLAYED, "The video stream (%s) gets no output pin and is not played."},
    {IDS_AUDIO_NOT_PLAYED, "The audio stream (%s) gets no output pin and is not played."},
    {IDS_METADATA_NOT_PLAYED, "The metadata stream (%s) gets no output pin and is not played."},
    {IDS_PROXY_LOGIN_FAILED, "The HTTP proxy refused the connection: check the proxy user name and password."},
    {IDS_BASIC_AUTH_NOT_ALLOWED, "Basic authentication is not allowed"},
    {IDS_LOGIN_DIALOG_TITLE, "Tarq Login Dialog"},
    {IDS_SESSION_EVENT_TITLE, "Stream Event"},
};

}  // namespace

// The view points at constant data with static storage, so it can be kept for the whole run, read
// from several threads without a lock, and never needs freeing. Two numbers here are easy to
// confuse: 1033 is the language id of this table (0x0409, primary language 9 with sublanguage 1)
// and also the string id IDS_BASIC_AUTH_NOT_ALLOWED. The two belong to separate number ranges and
// have no bearing on each other.
std::span<const StringResourceEntry> StringTableEnglish() { return kEntries; }
