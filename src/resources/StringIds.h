#pragma once
// Resource ids of the module's message texts.
#include <cstdint>

enum StringId : int32_t {
  IDS_PRODUCT_NAME = 1,  // also holds the replacement pairs Rc applies, when a table puts any there
  IDS_ACCESS_DENIED = 2,
  IDS_MEDIA_CONNECTION_LOST = 3,
  IDS_WRONG_CREDENTIALS = 4,
  IDS_LOGIN_FAILED = 5,
  IDS_NOT_FOUND_404 = 6,
  IDS_SOME_SOURCES_FAILED = 7,
  IDS_NO_SOURCE_CONNECTED = 8,
  IDS_HTTP_ERROR_TITLE = 9,
  IDS_RESOURCE_GONE = 10,
  IDS_HTTP_ERROR_CODE = 11,  // %i: the HTTP status
  IDS_AAC_DECODER_VERSION = 12,
  IDS_OVERLAY_NOT_INSTALLED_TITLE = 13,
  IDS_INSTALL_OVERLAY = 14,
  IDS_SERVER_NEEDS_CREDENTIALS = 15,  // %s: the server, %s: where
  IDS_RESPONSE_TIMEOUT = 16,
  IDS_NO_RESPONSE = 17,
  IDS_RTSP_ERROR_CODE = 18,  // %i: the RTSP status
  IDS_UNKNOWN_RTSP_ERROR = 19,
  IDS_TOO_MANY_CLIENTS = 20,
  IDS_CONNECTION_ERROR_TITLE = 200,
  IDS_STREAM_NOT_FOUND = 204,
  IDS_CONNECTION_REFUSED = 205,     // %s: the server's host, %i: the port
  IDS_HOST_NOT_FOUND = 206,         // %s: the host name
  IDS_TRANSPORT_UNSUPPORTED = 207,  // %s: the transport the SETUP asked for
  IDS_STREAM_UNAVAILABLE = 301,
  IDS_CONNECTION_ERROR_TITLE_2 = 304,
  IDS_PLAY_FAILED = 305,
  IDS_INSTALL_AAC_DECODER = 306,
  IDS_AAC_NOT_INSTALLED_TITLE = 307,
  IDS_UNTRUSTED_CERTIFICATE = 308,
  // A stream of the description that is not played; %s: its payload's name. By media kind, so
  // that every language names the kind in its own words.
  IDS_NO_VIDEO_SOURCE = 309,
  IDS_NO_AUDIO_SOURCE = 310,
  IDS_NO_METADATA_SOURCE = 311,
  IDS_VIDEO_NOT_PLAYED = 312,
  IDS_AUDIO_NOT_PLAYED = 313,
  IDS_METADATA_NOT_PLAYED = 314,
  IDS_PROXY_LOGIN_FAILED = 315,
  IDS_BASIC_AUTH_NOT_ALLOWED = 1033,  // English and Taiwanese tables only
  IDS_LOGIN_DIALOG_TITLE = 1034,      // English and Taiwanese tables only
  IDS_SESSION_EVENT_TITLE = 9000,     // English and Taiwanese tables only
};
