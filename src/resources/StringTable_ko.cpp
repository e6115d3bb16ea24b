/*
 * Holds the module's messages in Korean as a constant array that pairs each string id with its
 * text, and gives it out through one accessor. Some rows are printf-style patterns, and nothing
 * here fills in their %s and %i fields. Such arguments are matched by position, so a translation
 * must keep the kind and order of the fields, whatever word order Korean would prefer.
 */
#include "resources/StringIds.h"
#include "resources/StringTables.h"

namespace {

// Korean (18).
constexpr StringResourceEntry kEntries[] = {
    {IDS_PRODUCT_NAME, "TARQ RTP Source Filter Embedded"},
    {IDS_ACCESS_DENIED, "액세스가 거부되었습니다."},
    {IDS_MEDIA_CONNECTION_LOST, "미디어 스트림 연결이 끊어졌습니다. TARQ 장치에서 변경된 사항 때문일 수 있습니다."},
    {IDS_WRONG_CREDENTIALS, "사용자 이름 또는 암호가 잘못되었습니다"},
    {IDS_LOGIN_FAILED, "로그인하지 못했습니다."},
    {IDS_NOT_FOUND_404, "404 - 찾을 수 없음"},
    {IDS_SOME_SOURCES_FAILED, "일부 미디어 소스에 연결하지 못했습니다. 다시 시도하려면 다시 시작하십시오."},
    {IDS_NO_SOURCE_CONNECTED, "어떤 미디어 소스에도 연결할 수 없습니다."},
    {IDS_HTTP_ERROR_TITLE, "HTTP 오류"},
    {IDS_RESOURCE_GONE, "리소스를 더 이상 사용할 수 없습니다."},
    {IDS_HTTP_ERROR_CODE, "서버에서 HTTP 오류를 반환했습니다: %i"},
    {IDS_AAC_DECODER_VERSION, "AAC 전용 녹화 및 재생에는 TARQ AAC Audio Decoder 버전 2.0.12.0이 필요합니다."},
    {IDS_OVERLAY_NOT_INSTALLED_TITLE, "오버레이 필터가 설치되지 않았습니다"},
    {IDS_INSTALL_OVERLAY, "TARQ Overlay Mixer Filter를 설치하십시오!"},
    {IDS_SERVER_NEEDS_CREDENTIALS, "서버 %s(%s)에서 사용자 이름과 암호를 요구합니다."},
    {IDS_RESPONSE_TIMEOUT, "서버의 응답을 기다리는 동안 시간이 초과되었습니다."},
    {IDS_NO_RESPONSE, "서버에서 응답을 받지 못했습니다."},
    {IDS_RTSP_ERROR_CODE, "서버에서 RTSP 오류를 반환했습니다: %i"},
    {IDS_UNKNOWN_RTSP_ERROR, "알 수 없는 RTSP 오류입니다."},
    {IDS_TOO_MANY_CLIENTS, "최대 클라이언트 수가 이미 연결되어 있습니다."},
    {IDS_CONNECTION_ERROR_TITLE, "연결 오류"},
    {IDS_STREAM_NOT_FOUND, "요청한 스트림을 서버에서 찾을 수 없습니다."},
    {IDS_CONNECTION_REFUSED, "서버 %s에서 포트 %i의 연결을 거부했습니다. 주소와 포트를 확인하십시오."},
    {IDS_HOST_NOT_FOUND, "서버 이름 %s을(를) 확인할 수 없습니다. 주소를 확인하십시오."},
    {IDS_TRANSPORT_UNSUPPORTED, "서버에서 전송 방식 %s을(를) 지원하지 않습니다(RTSP 상태 461)."},
    {IDS_STREAM_UNAVAILABLE, "스트림을 사용할 수 없습니다. TARQ 장치가 초기화 중이기 때문일 수 있습니다."},
    {IDS_CONNECTION_ERROR_TITLE_2, "연결 오류"},
    {IDS_PLAY_FAILED, "스트림 재생을 시작할 수 없습니다. 스트림을 이 PC로 전송할 수 있는지 확인하십시오."},
    {IDS_INSTALL_AAC_DECODER, "TARQ AAC Audio Decoder를 설치하십시오!"},
    {IDS_AAC_NOT_INSTALLED_TITLE, "AAC 디코더가 설치되지 않았습니다"},
    {IDS_UNTRUSTED_CERTIFICATE, "신뢰할 수 없는 서버 인증서로 인해 연결이 중단되었습니다."},
    {IDS_NO_VIDEO_SOURCE, "비디오 스트림(%s)에 대한 소스가 없어 재생되지 않습니다."},
    {IDS_NO_AUDIO_SOURCE, "오디오 스트림(%s)에 대한 소스가 없어 재생되지 않습니다."},
    {IDS_NO_METADATA_SOURCE, "메타데이터 스트림(%s)에 대한 소스가 없어 재생되지 않습니다."},
    {IDS_VIDEO_NOT_PLAYED, "비디오 스트림(%s)에 출력 핀이 할당되지 않아 재생되지 않습니다."},
    {IDS_AUDIO_NOT_PLAYED, "오디오 스트림(%s)에 출력 핀이 할당되지 않아 재생되지 않습니다."},
    {IDS_METADATA_NOT_PLAYED, "메타데이터 스트림(%s)에 출력 핀이 할당되지 않아 재생되지 않습니다."},
    {IDS_PROXY_LOGIN_FAILED, "HTTP 프록시가 연결을 거부했습니다. 프록시 사용자 이름과 암호를 확인하십시오."},
};

}  // namespace

// The span takes its length from the array, so a new row needs no count updated, and it stays
// valid for the whole run because the array has static storage. Where an object particle follows
// an inserted name, the text carries both forms, 을(를), since the right one depends on the name's
// last sound, known only at run time.
std::span<const StringResourceEntry> StringTableKorean() { return kEntries; }
