#include "cmd/shell/wshandler/trust.h"

#include <windows.h>
#include <wincrypt.h>

#include <openssl/x509.h>

namespace shell::wshandler {

void LoadTrustStore(SSL_CTX* ctx) {
  SSL_CTX_set_default_verify_paths(ctx);
  HCERTSTORE store = CertOpenSystemStoreW(0, L"ROOT");
  if (store == nullptr) return;
  X509_STORE* x509Store = SSL_CTX_get_cert_store(ctx);
  PCCERT_CONTEXT cert = nullptr;
  while ((cert = CertEnumCertificatesInStore(store, cert)) != nullptr) {
    const unsigned char* der = cert->pbCertEncoded;
    X509* x = d2i_X509(nullptr, &der, static_cast<long>(cert->cbCertEncoded));
    if (x == nullptr) continue;
    X509_STORE_add_cert(x509Store, x);
    X509_free(x);
  }
  CertCloseStore(store, 0);
}

}  // namespace shell::wshandler
