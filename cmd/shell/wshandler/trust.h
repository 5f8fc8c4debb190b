// The trust store of the link's TLS connections.
#pragma once

#include <openssl/ssl.h>

namespace shell::wshandler {

// Loads the system's trust store into ctx: OpenSSL's default locations, which SSL_CERT_FILE and
// SSL_CERT_DIR replace; on Windows also the certificates of the system's root store.
void LoadTrustStore(SSL_CTX* ctx);

}  // namespace shell::wshandler
