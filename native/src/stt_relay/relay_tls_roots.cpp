// Loads trusted root certificates from SSL_CERT_FILE and SSL_CERT_DIR when either is set, else
// from the first bundle file and the first certificate folder found in the distributions' places.
#include "stt_relay/relay_tls_roots.hpp"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace quenzar::relay {

namespace {

namespace fs = std::filesystem;

constexpr const char* kBundleFiles[] = {
    "/etc/ssl/certs/ca-certificates.crt",
    "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem",
    "/etc/pki/tls/certs/ca-bundle.crt",
    "/etc/ssl/ca-bundle.pem",
    "/etc/pki/tls/cacert.pem",
    "/etc/ssl/cert.pem",
    "/opt/etc/ssl/certs/ca-certificates.crt",
    "/etc/ssl/certs/cacert.pem",
};
constexpr const char* kCertDirs[] = {"/etc/ssl/certs", "/etc/pki/tls/certs", "/etc/security/certificates"};

std::string env(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

std::size_t add_certificates_from_file(X509_STORE* store, const fs::path& path) {
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) return 0;
  std::ifstream in(path, std::ios::binary);
  if (!in) return 0;
  std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());

  std::size_t added = 0;
  auto add = [&](X509* cert) {
    // A certificate already in the store (the bundle and the directory overlap) is not an error.
    if (X509_STORE_add_cert(store, cert) == 1) ++added;
    X509_free(cert);
  };
  BIO* bio = BIO_new_mem_buf(data.data(), static_cast<int>(data.size()));
  bool any_pem = false;
  while (bio && BIO_pending(bio) > 0) {
    int before = BIO_pending(bio);
    X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    if (cert) {
      any_pem = true;
      add(cert);
      continue;
    }
    unsigned long err = ERR_peek_last_error();
    ERR_clear_error();
    // No further PEM block, or a damaged one that did not move the reader: stop; otherwise skip it.
    if (ERR_GET_REASON(err) == PEM_R_NO_START_LINE || BIO_pending(bio) >= before) break;
  }
  BIO_free(bio);
  if (!any_pem) {
    const auto* p = reinterpret_cast<const unsigned char*>(data.data());
    if (X509* cert = d2i_X509(nullptr, &p, static_cast<long>(data.size()))) add(cert);
  }
  ERR_clear_error();
  return added;
}

std::size_t add_certificates_from_dir(X509_STORE* store, const fs::path& dir) {
  std::error_code ec;
  std::size_t added = 0;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
    added += add_certificates_from_file(store, it->path());
  return added;
}

}  // namespace

std::size_t add_trusted_roots(X509_STORE* store) {
  std::string file = env("SSL_CERT_FILE");
  std::string dir = env("SSL_CERT_DIR");
  std::size_t added = 0;
  if (!file.empty() || !dir.empty()) {
    if (!file.empty()) added += add_certificates_from_file(store, file);
    if (!dir.empty()) added += add_certificates_from_dir(store, dir);
    return added;
  }
  std::error_code ec;
  for (const char* bundle : kBundleFiles) {
    if (fs::exists(bundle, ec)) {
      added += add_certificates_from_file(store, bundle);
      break;
    }
  }
  for (const char* candidate : kCertDirs) {
    if (fs::is_directory(candidate, ec)) {
      added += add_certificates_from_dir(store, candidate);
      break;
    }
  }
  return added;
}

}  // namespace quenzar::relay
