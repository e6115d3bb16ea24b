#pragma once
#include <cstdint>
#include <string>

#include "platform/credui/Secret.h"

// The network settings of one session; owned by the session, read by its connections. The
// addresses carry no password: the passwords are Secrets, shared with the filter's records.
struct NetContext {
  std::string url;
  std::string host;
  std::string path;
  std::string multicastGroup;
  std::string userName;
  credui::Secret password;
  // Set when a prompt that a server's 401 asked for gave userName and password.
  bool credentialsEntered = false;
  std::string method;
  std::string baseUrl;
  std::string videoControl;
  std::string audioControl;
  std::string metaControl;
  std::string sessionUrl;
  std::string proxyName;
  std::string proxyUser;
  credui::Secret proxyPassword;
  bool useSystemProxy = true;
  uint32_t connectFlags = 3;
  uint32_t lastStatus = 0;
  bool httpFlagA = false;  // enforce Digest: Basic is refused
  bool httpFlagB = false;  // the tunnel answers authentication challenges itself
  int32_t port = 0;
  int32_t remotePort = 0;
  uint32_t connectTimeoutMs = 15000;
  std::string multicastInterface;
  int32_t clientPort1 = 0;
  int32_t clientPort2 = 0;
  int32_t clientPort4 = 0;
};
