/*
 * Supplies the Brazilian Portuguese wording of the module's messages as id and text pairs fixed at
 * compile time. The array is private to this file, which lets the other language files use the
 * same name for theirs, and the accessor at the end is the way to it from outside. Rows with %s or
 * %i are patterns whose arguments come later and by position: the row for a refused connection,
 * given cam and 554, reads "O servidor cam recusou a conexão na porta 554."
 */
#include "resources/StringIds.h"
#include "resources/StringTables.h"

namespace {

// Portuguese, Brazil (1046).
constexpr StringResourceEntry kEntries[] = {
    {IDS_PRODUCT_NAME, "TARQ RTP Source Filter Embedded"},
    {IDS_ACCESS_DENIED, "Acesso negado."},
    {IDS_MEDIA_CONNECTION_LOST, "A conexão com o fluxo de mídia foi perdida. Isso pode ter sido causado por alterações feitas no dispositivo TARQ."},
    {IDS_WRONG_CREDENTIALS, "Nome de usuário ou senha incorretos"},
    {IDS_LOGIN_FAILED, "Falha no login."},
    {IDS_NOT_FOUND_404, "404 - Não encontrado"},
    {IDS_SOME_SOURCES_FAILED, "Falha ao conectar a algumas fontes de mídia. Reinicie para tentar novamente."},
    {IDS_NO_SOURCE_CONNECTED, "Não foi possível conectar a nenhuma fonte de mídia."},
    {IDS_HTTP_ERROR_TITLE, "Erro HTTP"},
    {IDS_RESOURCE_GONE, "O recurso não está mais disponível."},
    {IDS_HTTP_ERROR_CODE, "O servidor retornou o erro HTTP: %i"},
    {IDS_AAC_DECODER_VERSION, "A gravação e a reprodução somente de AAC exigem a versão 2.0.12.0 do TARQ AAC Audio Decoder."},
    {IDS_OVERLAY_NOT_INSTALLED_TITLE, "Filtro de sobreposição não instalado"},
    {IDS_INSTALL_OVERLAY, "Instale o TARQ Overlay Mixer Filter!"},
    {IDS_SERVER_NEEDS_CREDENTIALS, "O servidor %s em %s requer um nome de usuário e uma senha."},
    {IDS_RESPONSE_TIMEOUT, "Tempo limite esgotado ao aguardar a resposta do servidor."},
    {IDS_NO_RESPONSE, "Falha ao obter resposta do servidor."},
    {IDS_RTSP_ERROR_CODE, "O servidor retornou o erro RTSP: %i"},
    {IDS_UNKNOWN_RTSP_ERROR, "Erro RTSP desconhecido."},
    {IDS_TOO_MANY_CLIENTS, "O número máximo de clientes já está conectado."},
    {IDS_CONNECTION_ERROR_TITLE, "Erro de conexão"},
    {IDS_STREAM_NOT_FOUND, "O fluxo solicitado não foi encontrado no servidor."},
    {IDS_CONNECTION_REFUSED, "O servidor %s recusou a conexão na porta %i. Verifique o endereço e a porta."},
    {IDS_HOST_NOT_FOUND, "Não foi possível resolver o nome do servidor %s. Verifique o endereço."},
    {IDS_TRANSPORT_UNSUPPORTED, "O servidor não oferece suporte ao transporte %s (status RTSP 461)."},
    {IDS_STREAM_UNAVAILABLE, "O fluxo não está disponível. Isso pode ocorrer porque o dispositivo TARQ está sendo inicializado."},
    {IDS_CONNECTION_ERROR_TITLE_2, "Erro de conexão"},
    {IDS_PLAY_FAILED, "Não foi possível iniciar a reprodução do fluxo. Verifique se o fluxo pode ser transferido para este PC."},
    {IDS_INSTALL_AAC_DECODER, "Instale o TARQ AAC Audio Decoder!"},
    {IDS_AAC_NOT_INSTALLED_TITLE, "Decodificador AAC não instalado"},
    {IDS_UNTRUSTED_CERTIFICATE, "A conexão foi anulada porque o certificado do servidor não é confiável."},
    {IDS_NO_VIDEO_SOURCE, "Nenhuma origem para o fluxo de vídeo (%s): ele não é reproduzido."},
    {IDS_NO_AUDIO_SOURCE, "Nenhuma origem para o fluxo de áudio (%s): ele não é reproduzido."},
    {IDS_NO_METADATA_SOURCE, "Nenhuma origem para o fluxo de metadados (%s): ele não é reproduzido."},
    {IDS_VIDEO_NOT_PLAYED, "O fluxo de vídeo (%s) não recebe nenhum pino de saída e não é reproduzido."},
    {IDS_AUDIO_NOT_PLAYED, "O fluxo de áudio (%s) não recebe nenhum pino de saída e não é reproduzido."},
    {IDS_METADATA_NOT_PLAYED, "O fluxo de metadados (%s) não recebe nenhum pino de saída e não é reproduzido."},
    {IDS_PROXY_LOGIN_FAILED, "O proxy HTTP recusou a conexão: verifique o nome de usuário e a senha do proxy."},
};

}  // namespace

std::span<const StringResourceEntry> StringTablePortugueseBrazil() { return kEntries; }
