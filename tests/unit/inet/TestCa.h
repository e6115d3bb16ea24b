#pragma once
// Certificates for the TLS tests, made in a directory with OpenSSL: a test CA and leaf
// certificates for 127.0.0.1 and localhost that are trusted (issued by the CA), self-signed,
// expired (issued by the CA) and for another host (issued by the CA). Keys are P-256.
//
//   TestCa ca;
//   ASSERT_TRUE(ca.Make(dir)) << ca.Error();
//   ca.Cert("trusted"), ca.Key("trusted"), ca.CaFile(), ca.Fingerprint("expired")
#include <filesystem>
#include <string>

class TestCa {
 public:
  static constexpr const char* kLeaves[] = {"trusted", "selfsigned", "expired", "wronghost"};

  bool Make(const std::filesystem::path& dir);
  std::filesystem::path CaFile() const { return dir_ / "ca.pem"; }
  std::filesystem::path Cert(const std::string& name) const { return dir_ / (name + ".pem"); }
  std::filesystem::path Key(const std::string& name) const { return dir_ / (name + ".key"); }
  // SHA-256 of the leaf, as the stand-in writes it (upper-case hex pairs joined by ':').
  std::string Fingerprint(const std::string& name) const;
  const std::string& Error() const { return error_; }

 private:
  std::filesystem::path dir_;
  std::string error_;
};
