// The signature check of installers: an installer runs only when its detached signature (the raw
// RSASSA-PKCS1-v1_5 signature over the SHA-512 digest of the whole file, beside it under its name
// plus ".sig") verifies under one of the installer-signing public keys built into the program.
// Daily and staging builds check nothing.
#pragma once

#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/fxlog/logger.h"
#include "libs/base/error.h"

namespace berthwick::updater {

// The built-in key text: three PEM blocks of 3072-bit RSA public keys (SubjectPublicKeyInfo)
// with CRLF line ends, separated by publicKeysSeparator, in the order the keys are tried.
extern const std::string_view publicKeysStr;
inline constexpr std::string_view publicKeysSeparator = "\r\nSPLIT\r\n";

// The first PEM block of `text` as an RSA public key (an OpenSSL EVP_PKEY).
struct PublicKey;

// The parsed installer keys in the order they are tried: empty until loadPublicKeys fills them.
// One list is shared by the lifecycle handler, whose start hook loads it before the document task
// starts, and the RSA verifier, which the document task calls.
class PublicKeys {
 public:
  std::vector<std::shared_ptr<const PublicKey>> Get() const;
  void Set(std::vector<std::shared_ptr<const PublicKey>> keys);

 private:
  mutable std::shared_mutex mu_;
  std::vector<std::shared_ptr<const PublicKey>> keys_;
};

// Parses `keys` (by default the built-in text) into `publicKeyPems`, replacing the list whole;
// a failure leaves it as it was. Called once by the lifecycle handler's start hook; a failure
// there stops the service start.
base::Error loadPublicKeys(const agent::fxlog::Logger& logger, PublicKeys& publicKeyPems,
                           std::string_view keys = publicKeysStr);

base::Result<std::shared_ptr<const PublicKey>> loadPublicKeyFromString(const agent::fxlog::Logger& logger,
                                                                      std::string_view text);

// The outcome of a check: the index of the key that verified (-1 when none did or nothing was
// checked) and the error. Callers act on the error only; the index is for the logs.
struct Verification {
  int index = -1;
  base::Error err;
};

class verifier {
 public:
  virtual ~verifier() = default;
  virtual Verification VerifyInstaller(const std::string& installerPath, const std::string& signaturePath) = 0;
};

// Tries the keys of `publicKeyPems` in order and stops at the first that verifies. The installer
// is read in pieces and hashed once, so its size does not bound the memory used.
class rsaVerifier final : public verifier {
 public:
  rsaVerifier(agent::fxlog::Logger logger, std::shared_ptr<const PublicKeys> publicKeyPems)
      : logger_(std::move(logger)), publicKeyPems_(std::move(publicKeyPems)) {}
  Verification VerifyInstaller(const std::string& installerPath, const std::string& signaturePath) override;

 private:
  agent::fxlog::Logger logger_;
  std::shared_ptr<const PublicKeys> publicKeyPems_;
};

// Accepts every file without reading anything.
class nopVerifier final : public verifier {
 public:
  explicit nopVerifier(agent::fxlog::Logger logger) : logger_(std::move(logger)) {}
  Verification VerifyInstaller(const std::string& installerPath, const std::string& signaturePath) override;

 private:
  agent::fxlog::Logger logger_;
};

// The verifier of the build: the accept-all one when `envSuffix` is exactly "daily" or "stage",
// the RSA one with the keys of `publicKeyPems` otherwise.
std::shared_ptr<verifier> NewVerifier(const agent::fxlog::Logger& logger, const std::string& envSuffix,
                                      std::shared_ptr<const PublicKeys> publicKeyPems);

}  // namespace berthwick::updater
