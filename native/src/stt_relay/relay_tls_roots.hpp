#pragma once
// Trusted roots for wss connections, read anew for every attempt so that a changed certificate
// store or environment takes effect without restarting the daemon.
#include <cstddef>

typedef struct x509_store_st X509_STORE;

namespace quenzar::relay {

// Adds every root certificate found to `store` and returns how many were added. SSL_CERT_FILE and
// SSL_CERT_DIR, when either is set, are the only places looked at; otherwise the usual distribution
// bundle and directory are. Files that cannot be read or parsed are skipped.
std::size_t add_trusted_roots(X509_STORE* store);

}  // namespace quenzar::relay
