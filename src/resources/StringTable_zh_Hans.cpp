/*
 * Provides the message texts in simplified Chinese as a constant table of ids and strings, with
 * one function that exposes it. Punctuation around the fields is full-width, as in （%s） and ：%i,
 * but the percent sign and its letter must stay ASCII, or a printf-style formatter would not see a
 * field there. For HTTP error 503 the pattern gives "服务器返回了 HTTP 错误：503".
 */
#include "resources/StringIds.h"
#include "resources/StringTables.h"

namespace {

// Chinese, simplified script (4).
constexpr StringResourceEntry kEntries[] = {
    {IDS_PRODUCT_NAME, "TARQ RTP Source Filter Embedded"},
    {IDS_ACCESS_DENIED, "拒绝访问。"},
    {IDS_MEDIA_CONNECTION_LOST, "媒体流的连接已断开。这可能是由于对 TARQ 设备所做的更改造成的。"},
    {IDS_WRONG_CREDENTIALS, "用户名或密码错误"},
    {IDS_LOGIN_FAILED, "登录失败。"},
    {IDS_NOT_FOUND_404, "404 - 未找到"},
    {IDS_SOME_SOURCES_FAILED, "无法连接到部分媒体源。请重新启动以重试。"},
    {IDS_NO_SOURCE_CONNECTED, "无法连接到任何媒体源。"},
    {IDS_HTTP_ERROR_TITLE, "HTTP 错误"},
    {IDS_RESOURCE_GONE, "该资源已不再可用。"},
    {IDS_HTTP_ERROR_CODE, "服务器返回了 HTTP 错误：%i"},
    {IDS_AAC_DECODER_VERSION, "仅含 AAC 的录制和播放需要 2.0.12.0 版的 TARQ AAC Audio Decoder。"},
    {IDS_OVERLAY_NOT_INSTALLED_TITLE, "未安装叠加筛选器"},
    {IDS_INSTALL_OVERLAY, "请安装 TARQ Overlay Mixer Filter！"},
    {IDS_SERVER_NEEDS_CREDENTIALS, "服务器 %s（位于 %s）要求提供用户名和密码。"},
    {IDS_RESPONSE_TIMEOUT, "等待服务器响应时超时。"},
    {IDS_NO_RESPONSE, "无法从服务器获取响应。"},
    {IDS_RTSP_ERROR_CODE, "服务器返回了 RTSP 错误：%i"},
    {IDS_UNKNOWN_RTSP_ERROR, "未知的 RTSP 错误。"},
    {IDS_TOO_MANY_CLIENTS, "已连接的客户端数量已达到上限。"},
    {IDS_CONNECTION_ERROR_TITLE, "连接错误"},
    {IDS_STREAM_NOT_FOUND, "在服务器上找不到请求的流。"},
    {IDS_CONNECTION_REFUSED, "服务器 %s 拒绝了端口 %i 上的连接。请检查地址和端口。"},
    {IDS_HOST_NOT_FOUND, "无法解析服务器名称 %s。请检查地址。"},
    {IDS_TRANSPORT_UNSUPPORTED, "服务器不支持传输方式 %s（RTSP 状态 461）。"},
    {IDS_STREAM_UNAVAILABLE, "该流不可用。这可能是因为 TARQ 设备正在初始化。"},
    {IDS_CONNECTION_ERROR_TITLE_2, "连接错误"},
    {IDS_PLAY_FAILED, "无法开始播放该流。请检查该流能否传输到此电脑。"},
    {IDS_INSTALL_AAC_DECODER, "请安装 TARQ AAC Audio Decoder！"},
    {IDS_AAC_NOT_INSTALLED_TITLE, "未安装 AAC 解码器"},
    {IDS_UNTRUSTED_CERTIFICATE, "由于服务器证书不受信任，连接已中止。"},
    {IDS_NO_VIDEO_SOURCE, "视频流（%s）没有可用的源，因此不会播放。"},
    {IDS_NO_AUDIO_SOURCE, "音频流（%s）没有可用的源，因此不会播放。"},
    {IDS_NO_METADATA_SOURCE, "元数据流（%s）没有可用的源，因此不会播放。"},
    {IDS_VIDEO_NOT_PLAYED, "视频流（%s）未获得输出引脚，因此不会播放。"},
    {IDS_AUDIO_NOT_PLAYED, "音频流（%s）未获得输出引脚，因此不会播放。"},
    {IDS_METADATA_NOT_PLAYED, "元数据流（%s）未获得输出引脚，因此不会播放。"},
    {IDS_PROXY_LOGIN_FAILED, "HTTP 代理拒绝了连接：请检查代理的用户名和密码。"},
};

}  // namespace

// The view covers the whole array and lives as long as the program. Its id, 4, is the primary
// language Chinese alone, while the Taiwan table's 1028 is 1 * 1024 + 4, the same primary language
// with sublanguage 1; the two ids must not be swapped when the tables are listed.
std::span<const StringResourceEntry> StringTableChineseSimplified() { return kEntries; }
