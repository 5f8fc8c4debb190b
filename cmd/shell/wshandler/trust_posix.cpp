#include "cmd/shell/wshandler/trust.h"

namespace shell::wshandler {

void LoadTrustStore(SSL_CTX* ctx) { SSL_CTX_set_default_verify_paths(ctx); }

}  // namespace shell::wshandler
