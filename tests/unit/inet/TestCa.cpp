/*
 * Builds a small X.509 hierarchy with OpenSSL and writes it to a directory as PEM files. Make
 * creates the CA key and certificate in memory, signs the leaves that need an issuer with them,
 * and saves the CA certificate but not its key, so nothing more can be issued from that CA
 * afterwards. Make also sets the directory that the path methods build on, so it has to run before
 * Fingerprint, which reads a certificate back from disk.
 */
#include "TestCa.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <memory>

namespace {

struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertFree {
  void operator()(X509* c) const { X509_free(c); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, KeyFree>;
using CertPtr = std::unique_ptr<X509, CertFree>;

// Turns OpenSSL's textual extension syntax into an extension of cert. X509_add_ext stores a copy,
// so ext is freed here whether or not the call succeeded.
bool AddExtension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (!ext) return false;
  const bool ok = X509_add_ext(cert, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  return ok;
}

// notBefore and notAfter in seconds from now.
CertPtr MakeCert(EVP_PKEY* key, const char* cn, X509* issuer, EVP_PKEY* issuerKey, long from, long to, bool ca,
              const char* altNames, long serial) {
  CertPtr cert(X509_new());
  // The encoded version counts from zero: 2 means X.509 v3, the version that allows extensions.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), from);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), to);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("tq tests"), -1, -1, 0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
  // Without an issuer the certificate is its own signer. The subject entries must already be in
  // place here, because the issuer name is copied from them.
  X509* signer = issuer ? issuer : cert.get();
  X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
  bool ok = AddExtension(cert.get(), signer, NID_basic_constraints, ca ? "critical,CA:TRUE" : "CA:FALSE");
  if (ca) ok = ok && AddExtension(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  // "hash" derives the identifier from the subject's public key, so X509_set_pubkey has to come
  // earlier.
  ok = ok && AddExtension(cert.get(), signer, NID_subject_key_identifier, "hash");
  if (altNames) ok = ok && AddExtension(cert.get(), signer, NID_subject_alt_name, altNames);
  // Signing comes last because the signature covers every field set above. X509_sign returns the
  // signature's size, or 0 on failure.
  if (!ok || X509_sign(cert.get(), issuerKey ? issuerKey : key, EVP_sha256()) == 0) return nullptr;
  return cert;
}

bool WritePem(const std::filesystem::path& path, X509* cert, EVP_PKEY* key) {
  FILE* f = std::fopen(path.c_str(), "w");
  if (!f) return false;
  // A non-null cert wins and key is then ignored. The null cipher writes the private key
  // unencrypted, so reading it needs no password.
  const bool ok = cert ? PEM_write_X509(f, cert) == 1 : PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
  // fclose is evaluated first, so the file is closed even after a failed write, and an error while
  // flushing counts as failure.
  return std::fclose(f) == 0 && ok;
}

}  // namespace

bool TestCa::Make(const std::filesystem::path& dir) {
  dir_ = dir;
  constexpr long kDay = 24 * 3600;
  KeyPtr caKey(EVP_EC_gen("P-256"));
  // The comma operator stores the message and then yields false as the return value.
  if (!caKey) return error_ = "no key", false;
  CertPtr ca = MakeCert(caKey.get(), "tq test CA", nullptr, nullptr, -kDay, 30 * kDay, true, nullptr, 1);
  if (!ca || !WritePem(CaFile(), ca.get(), nullptr)) return error_ = "cannot make the CA", false;
  const char* here = "IP:127.0.0.1,DNS:localhost";
  // Offsets are relative to now: "expired" runs from 30 days ago to one day ago, while the others
  // began a day ago and last 30 more.
  struct Leaf {
    const char* name;
    bool selfSigned;
    long from, to;
    const char* alt;
  } leaves[] = {
      {"trusted", false, -kDay, 30 * kDay, here},
      {"selfsigned", true, -kDay, 30 * kDay, here},
      {"expired", false, -30 * kDay, -kDay, here},
      {"wronghost", false, -kDay, 30 * kDay, "DNS:other.example.com"},
  };
  // The CA took serial 1, so the four leaves get 2 to 5.
  long serial = 2;
  for (const Leaf& leaf : leaves) {
    KeyPtr key(EVP_EC_gen("P-256"));
    CertPtr cert = leaf.selfSigned
                    ? MakeCert(key.get(), "127.0.0.1", nullptr, nullptr, leaf.from, leaf.to, false, leaf.alt, serial++)
                    : MakeCert(key.get(), "127.0.0.1", ca.get(), caKey.get(), leaf.from, leaf.to, false, leaf.alt,
                               serial++);
    if (!cert || !WritePem(Cert(leaf.name), cert.get(), nullptr) || !WritePem(Key(leaf.name), nullptr, key.get()))
      return error_ = std::string("cannot make ") + leaf.name, false;
  }
  return true;
}

std::string TestCa::Fingerprint(const std::string& name) const {
  FILE* f = std::fopen(Cert(name).c_str(), "r");
  if (!f) return {};
  CertPtr cert(PEM_read_X509(f, nullptr, nullptr, nullptr));
  std::fclose(f);
  if (!cert) return {};
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned length = 0;
  X509_digest(cert.get(), EVP_sha256(), digest, &length);
  std::string out;
  // Room for a colon, two hex digits and the terminating null.
  char hex[4];
  for (unsigned i = 0; i < length; ++i) {
    // Only the first byte goes without a colon: 0x0A, 0xFF becomes "0A:FF".
    std::snprintf(hex, sizeof hex, i ? ":%02X" : "%02X", digest[i]);
    out += hex;
  }
  return out;
}
