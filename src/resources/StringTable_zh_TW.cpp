/*
 * Carries the message texts for Taiwan as constant id and text pairs behind one accessor. The
 * wording differs from the simplified table in its terms as well as its script, for example 連接埠
 * against 端口 for a port, so converting characters from one to the other does not give the right
 * text. The fields keep the same order in both, so the same arguments fit either pattern.
 */
#include "resources/StringIds.h"
#include "resources/StringTables.h"

namespace {

// Chinese, Taiwan (1028).
constexpr StringResourceEntry kEntries[] = {
    {IDS_PRODUCT_NAME, "TARQ RTP Source Filter Embedded"},
    {IDS_ACCESS_DENIED, "拒絕存取。"},
    {IDS_MEDIA_CONNECTION_LOST, "媒體串流的連線已中斷。這可能是因為對 TARQ 裝置所做的變更所致。"},
    {IDS_WRONG_CREDENTIALS, "使用者名稱或密碼錯誤"},
    {IDS_LOGIN_FAILED, "登入失敗。"},
    {IDS_NOT_FOUND_404, "404 - 找不到"},
    {IDS_SOME_SOURCES_FAILED, "無法連線到部分媒體來源。請重新啟動以再試一次。"},
    {IDS_NO_SOURCE_CONNECTED, "無法連線到任何媒體來源。"},
    {IDS_HTTP_ERROR_TITLE, "HTTP 錯誤"},
    {IDS_RESOURCE_GONE, "該資源已無法再使用。"},
    {IDS_HTTP_ERROR_CODE, "伺服器傳回 HTTP 錯誤：%i"},
    {IDS_AAC_DECODER_VERSION, "僅含 AAC 的錄製與播放需要 2.0.12.0 版的 TARQ AAC Audio Decoder。"},
    {IDS_OVERLAY_NOT_INSTALLED_TITLE, "未安裝覆疊篩選器"},
    {IDS_INSTALL_OVERLAY, "請安裝 TARQ Overlay Mixer Filter！"},
    {IDS_SERVER_NEEDS_CREDENTIALS, "伺服器 %s（位於 %s）需要使用者名稱和密碼。"},
    {IDS_RESPONSE_TIMEOUT, "等候伺服器回應時逾時。"},
    {IDS_NO_RESPONSE, "無法取得伺服器的回應。"},
    {IDS_RTSP_ERROR_CODE, "伺服器傳回 RTSP 錯誤：%i"},
    {IDS_UNKNOWN_RTSP_ERROR, "未知的 RTSP 錯誤。"},
    {IDS_TOO_MANY_CLIENTS, "已連線的用戶端數目已達上限。"},
    {IDS_CONNECTION_ERROR_TITLE, "連線錯誤"},
    {IDS_STREAM_NOT_FOUND, "在伺服器上找不到要求的串流。"},
    {IDS_CONNECTION_REFUSED, "伺服器 %s 拒絕了連接埠 %i 上的連線。請檢查位址和連接埠。"},
    {IDS_HOST_NOT_FOUND, "無法解析伺服器名稱 %s。請檢查位址。"},
    {IDS_TRANSPORT_UNSUPPORTED, "伺服器不支援傳輸方式 %s（RTSP 狀態 461）。"},
    {IDS_STREAM_UNAVAILABLE, "無法使用該串流。這可能是因為 TARQ 裝置正在初始化。"},
    {IDS_CONNECTION_ERROR_TITLE_2, "連線錯誤"},
    {IDS_PLAY_FAILED, "無法開始播放串流。請檢查串流是否能傳輸到這台電腦。"},
    {IDS_INSTALL_AAC_DECODER, "請安裝 TARQ AAC Audio Decoder！"},
    {IDS_AAC_NOT_INSTALLED_TITLE, "未安裝 AAC 解碼器"},
    {IDS_UNTRUSTED_CERTIFICATE, "由於伺服器憑證不受信任，連線已中止。"},
    {IDS_NO_VIDEO_SOURCE, "視訊串流（%s）沒有可用的來源，因此不會播放。"},
    {IDS_NO_AUDIO_SOURCE, "音訊串流（%s）沒有可用的來源，因此不會播放。"},
    {IDS_NO_METADATA_SOURCE, "中繼資料串流（%s）沒有可用的來源，因此不會播放。"},
    {IDS_VIDEO_NOT_PLAYED, "視訊串流（%s）未取得輸出針腳，因此不會播放。"},
    {IDS_AUDIO_NOT_PLAYED, "音訊串流（%s）未取得輸出針腳，因此不會播放。"},
    {IDS_METADATA_NOT_PLAYED, "中繼資料串流（%s）未取得輸出針腳，因此不會播放。"},
    {IDS_PROXY_LOGIN_FAILED, "HTTP 代理伺服器拒絕了連線：請檢查代理伺服器的使用者名稱和密碼。"},
    {IDS_BASIC_AUTH_NOT_ALLOWED, "不允許使用基本驗證"},
    {IDS_LOGIN_DIALOG_TITLE, "Tarq 登入對話方塊"},
    {IDS_SESSION_EVENT_TITLE, "串流事件"},
};

}  // namespace

// This table ends with three rows that the Korean, Brazilian, Russian and simplified Chinese ones
// do not have: IDS_BASIC_AUTH_NOT_ALLOWED, IDS_LOGIN_DIALOG_TITLE and IDS_SESSION_EVENT_TITLE. The
// span's length therefore differs between languages, and code that walks the tables must go by id,
// not by a shared row index or count.
std::span<const StringResourceEntry> StringTableChineseTaiwan() { return kEntries; }
