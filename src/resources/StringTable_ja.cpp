/*
 * Contains the Japanese message texts as constant id and text rows, handed out as one read-only
 * span. Word order differs from English, yet the placeholders keep the same sequence, as in
 * IDS_CONNECTION_REFUSED with the host before the port. Its number 1041 is a full language id,
 * 0x0411, made of primary language 17 and sublanguage 1 (1024 + 17).
 */
#include "resources/StringIds.h"
#include "resources/StringTables.h"

namespace {

// Japanese (1041).
constexpr StringResourceEntry kEntries[] = {
    {IDS_PRODUCT_NAME, "TARQ RTP Source Filter Embedded"},
    {IDS_ACCESS_DENIED, "アクセスが拒否されました。"},
    {IDS_MEDIA_CONNECTION_LOST, "メディア ストリームへの接続が失われました。TARQ デバイスで変更が行われたことが原因である可能性があります。"},
    {IDS_WRONG_CREDENTIALS, "ユーザー名またはパスワードが正しくありません"},
    {IDS_LOGIN_FAILED, "ログインに失敗しました。"},
    {IDS_NOT_FOUND_404, "404 - 見つかりません"},
    {IDS_SOME_SOURCES_FAILED, "一部のメディア ソースに接続できませんでした。再試行するには再起動してください。"},
    {IDS_NO_SOURCE_CONNECTED, "どのメディア ソースにも接続できませんでした。"},
    {IDS_HTTP_ERROR_TITLE, "HTTP エラー"},
    {IDS_RESOURCE_GONE, "このリソースは使用できなくなりました。"},
    {IDS_HTTP_ERROR_CODE, "サーバーから HTTP エラーが返されました: %i"},
    {IDS_AAC_DECODER_VERSION, "AAC のみの録画と再生には、TARQ AAC Audio Decoder のバージョン 2.0.12.0 が必要です。"},
    {IDS_OVERLAY_NOT_INSTALLED_TITLE, "オーバーレイ フィルターがインストールされていません"},
    {IDS_INSTALL_OVERLAY, "TARQ Overlay Mixer Filter をインストールしてください！"},
    {IDS_SERVER_NEEDS_CREDENTIALS, "サーバー %s (%s) にはユーザー名とパスワードが必要です。"},
    {IDS_RESPONSE_TIMEOUT, "サーバーからの応答を待機中にタイムアウトしました。"},
    {IDS_NO_RESPONSE, "サーバーから応答を取得できませんでした。"},
    {IDS_RTSP_ERROR_CODE, "サーバーから RTSP エラーが返されました: %i"},
    {IDS_UNKNOWN_RTSP_ERROR, "不明な RTSP エラーです。"},
    {IDS_TOO_MANY_CLIENTS, "接続できるクライアントの最大数に既に達しています。"},
    {IDS_CONNECTION_ERROR_TITLE, "接続エラー"},
    {IDS_STREAM_NOT_FOUND, "要求されたストリームがサーバー上に見つかりませんでした。"},
    {IDS_CONNECTION_REFUSED, "サーバー %s がポート %i への接続を拒否しました。アドレスとポートを確認してください。"},
    {IDS_HOST_NOT_FOUND, "サーバー名 %s を解決できませんでした。アドレスを確認してください。"},
    {IDS_TRANSPORT_UNSUPPORTED, "サーバーはトランスポート %s をサポートしていません (RTSP ステータス 461)。"},
    {IDS_STREAM_UNAVAILABLE, "ストリームを使用できません。TARQ デバイスが初期化中である可能性があります。"},
    {IDS_CONNECTION_ERROR_TITLE_2, "接続エラー"},
    {IDS_PLAY_FAILED, "ストリームの再生を開始できませんでした。ストリームをこの PC に転送できるかどうかを確認してください。"},
    {IDS_INSTALL_AAC_DECODER, "TARQ AAC Audio Decoder をインストールしてください！"},
    {IDS_AAC_NOT_INSTALLED_TITLE, "AAC デコーダーがインストールされていません"},
    {IDS_UNTRUSTED_CERTIFICATE, "サーバー証明書が信頼されていないため、接続が中止されました。"},
    {IDS_NO_VIDEO_SOURCE, "ビデオ ストリーム (%s) のソースがないため、再生されません。"},
    {IDS_NO_AUDIO_SOURCE, "オーディオ ストリーム (%s) のソースがないため、再生されません。"},
    {IDS_NO_METADATA_SOURCE, "メタデータ ストリーム (%s) のソースがないため、再生されません。"},
    {IDS_VIDEO_NOT_PLAYED, "ビデオ ストリーム (%s) には出力ピンが割り当てられないため、再生されません。"},
    {IDS_AUDIO_NOT_PLAYED, "オーディオ ストリーム (%s) には出力ピンが割り当てられないため、再生されません。"},
    {IDS_METADATA_NOT_PLAYED, "メタデータ ストリーム (%s) には出力ピンが割り当てられないため、再生されません。"},
    {IDS_PROXY_LOGIN_FAILED, "HTTP プロキシが接続を拒否しました。プロキシのユーザー名とパスワードを確認してください。"},
};

}  // namespace

// Code that measures or cuts these texts must not treat bytes as characters. Encoded as UTF-8, the
// title for id 200 has 5 characters but 15 bytes, and a cut at byte 10 would split the fourth one.
// The view itself covers whole rows, 38 of them, and stays valid for the life of the program.
std::span<const StringResourceEntry> StringTableJapanese() { return kEntries; }
