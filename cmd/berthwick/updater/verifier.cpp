/*
 * Loads a list of RSA public keys from PEM text and checks a file's detached signature against
 * them. loadPublicKeys splits the text, parses each piece and publishes the finished list through
 * PublicKeys::Set. rsaVerifier::VerifyInstaller takes a snapshot of that list with Get, hashes the
 * file once and tries the digest under one key after another until one matches. The keys must be
 * loaded first, because the RSA check fails on an empty list. NewVerifier picks between that check
 * and the accept-all one from the environment suffix.
 */
#include "cmd/berthwick/updater/verifier.h"

#include <agent/installer_keys.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <cstdio>
#include <mutex>
#include <shared_mutex>
#include <vector>

#include "platform/files.h"

namespace berthwick::updater {

const std::string_view publicKeysStr = agent::build_settings::kBerthwickInstallerKeysText;

// Owns one reference to the OpenSSL key and releases it on destruction. Copying is deleted because
// two owners would free the same reference twice; the key is shared through shared_ptr instead.
struct PublicKey {
  explicit PublicKey(EVP_PKEY* k) : key(k) {}
  ~PublicKey() { EVP_PKEY_free(key); }
  PublicKey(const PublicKey&) = delete;
  PublicKey& operator=(const PublicKey&) = delete;
  EVP_PKEY* key;
};

// Returns a copy of the vector, so the lock is not held during a check, and the shared_ptrs keep
// the keys alive even if Set replaces the list meanwhile.
std::vector<std::shared_ptr<const PublicKey>> PublicKeys::Get() const {
  std::shared_lock lock(mu_);
  return keys_;
}

// The caller builds the list beforehand and the exclusive lock covers the whole assignment, so a
// reader gets either the old list or the new one, not a mix.
void PublicKeys::Set(std::vector<std::shared_ptr<const PublicKey>> keys) {
  std::unique_lock lock(mu_);
  keys_ = std::move(keys);
}

namespace {

// The oldest error on OpenSSL's queue of this thread, which is then emptied.
base::Error OpenSslError(std::string_view fallback) {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  // Code 0 means the queue was empty, so OpenSSL has no reason to give and the caller's text is
  // used.
  if (code == 0) return base::Error::New(std::string(fallback));
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return base::Error::New(buf);
}

// Cuts at each separator, so n separators give n + 1 pieces: "a|b|" cut at "|" gives "a", "b" and
// "". The pieces are views into `text`, which must outlive them, and `sep` must not be empty,
// since an empty one is found at 0 each time and the loop would not end.
std::vector<std::string_view> Split(std::string_view text, std::string_view sep) {
  std::vector<std::string_view> out;
  for (;;) {
    size_t at = text.find(sep);
    if (at == std::string_view::npos) break;
    out.push_back(text.substr(0, at));
    text.remove_prefix(at + sep.size());
  }
  out.push_back(text);
  return out;
}

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};

// The SHA-512 digest of the open file, read in pieces.
base::Error HashFile(std::FILE* f, unsigned char (&digest)[64]) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!md || EVP_DigestInit_ex(md.get(), EVP_sha512(), nullptr) != 1) return OpenSslError("cannot start SHA-512");
  std::vector<char> buf(size_t{1} << 16);
  for (;;) {
    size_t n = std::fread(buf.data(), 1, buf.size(), f);
    if (n > 0 && EVP_DigestUpdate(md.get(), buf.data(), n) != 1) return OpenSslError("SHA-512 failed");
    // A short read means end of file or an error, and only ferror tells them apart. A 100000-byte
    // file takes reads of 65536 and 34464 bytes; one of exactly 65536 bytes takes a second read of
    // 0.
    if (n < buf.size()) {
      if (std::ferror(f)) return base::Error::New("read error");
      break;
    }
  }
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(md.get(), digest, &len) != 1 || len != sizeof digest) return OpenSslError("SHA-512 failed");
  return {};
}

// RSASSA-PKCS1-v1_5 with the DigestInfo of SHA-512.
base::Error VerifyDigest(const PublicKey& key, const std::string& signature, const unsigned char (&digest)[64]) {
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new(key.key, nullptr),
                                                                  EVP_PKEY_CTX_free);
  // Naming SHA-512 here makes OpenSSL expect that algorithm's identifier next to the digest inside
  // the signature; the digest passed below is not hashed again.
  if (!ctx || EVP_PKEY_verify_init(ctx.get()) != 1 ||
      EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) != 1 ||
      EVP_PKEY_CTX_set_signature_md(ctx.get(), EVP_sha512()) != 1) {
    return OpenSslError("cannot set up the verification");
  }
  int rc = EVP_PKEY_verify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                           digest, sizeof digest);
  // A mismatch leaves entries on the thread's error queue, which a later OpenSslError call would
  // otherwise report as its own cause.
  ERR_clear_error();
  if (rc != 1) return base::Error::New("rsa: signature does not match");
  return {};
}

}  // namespace

base::Result<std::shared_ptr<const PublicKey>> loadPublicKeyFromString(const agent::fxlog::Logger& logger,
                                                                      std::string_view text) {
  logger.Info("decoding pem file");
  const base::Error errDecode = base::Error::New("failed to decode PEM block containing public key");
  // The BIO reads `text` in place with an explicit length, so `text` needs no terminating NUL but
  // must stay alive until the block is decoded.
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())), BIO_free);
  struct Block {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    // PEM_read_bio allocates the three buffers. Freeing them here covers each return below, and
    // freeing a null pointer does nothing.
    ~Block() {
      OPENSSL_free(name);
      OPENSSL_free(header);
      OPENSSL_free(data);
    }
  } block;
  const bool decoded = bio && PEM_read_bio(bio.get(), &block.name, &block.header, &block.data, &block.len) == 1;
  ERR_clear_error();
  // `decoded` is tested first because the name is still null after a failed read. The label must
  // match exactly: "RSA PUBLIC KEY" marks a different encoding, which d2i_PUBKEY does not read.
  if (!decoded || std::string_view(block.name) != "PUBLIC KEY") return errDecode;

  logger.Info("parsing public key");
  // d2i_PUBKEY moves `p` past the bytes it consumed, so a separate pointer keeps block.data intact
  // for the free and for the trailing-data check.
  const unsigned char* p = block.data;
  EVP_PKEY* parsed = d2i_PUBKEY(nullptr, &p, block.len);
  if (parsed == nullptr) return base::Wrapf("failed to parse public key: {}", OpenSslError("malformed key"));
  // From here the key has an owner, so the error returns below release it.
  auto key = std::make_shared<const PublicKey>(parsed);
  if (p != block.data + block.len) {
    return base::Wrapf("failed to parse public key: {}", base::Error::New("trailing data after the key"));
  }

  logger.Info("verifying public key type");
  if (EVP_PKEY_get_base_id(key->key) != EVP_PKEY_RSA) return base::Error::New("not an RSA public key");
  return key;
}

base::Error loadPublicKeys(const agent::fxlog::Logger& logger, PublicKeys& publicKeyPems, std::string_view keys) {
  std::vector<std::string_view> pieces = Split(keys, publicKeysSeparator);
  // Split returns at least one piece, so empty text shows up as a single empty piece, not as an
  // empty vector.
  if (pieces.empty() || (pieces.size() == 1 && pieces[0].empty())) return base::Error::New("no public keys found");
  logger.Infof("found {} public key(s)", pieces.size());
  // Keys are collected aside and published only after the last one parses; position i here is the
  // index that VerifyInstaller later reports.
  std::vector<std::shared_ptr<const PublicKey>> loaded(pieces.size());
  for (size_t i = 0; i < pieces.size(); ++i) {
    auto key = loadPublicKeyFromString(logger, pieces[i]);
    if (!key) return base::Wrapf("failed loading public key {}: {}", i, key.error());
    loaded[i] = *key;
  }
  publicKeyPems.Set(std::move(loaded));
  return {};
}

Verification rsaVerifier::VerifyInstaller(const std::string& installerPath, const std::string& signaturePath) {
  // One snapshot serves the whole call, so the indices in the logs and in the result refer to the
  // same list.
  const auto keys = publicKeyPems_->Get();
  if (keys.empty()) return {-1, base::Error::New("no public keys loaded")};

  logger_.Infof("reading installer file from {}", installerPath);
  auto opened = agent::platform::OpenFileNotInherited(installerPath, "rb");
  if (!opened) return {-1, base::Wrapf("failed to read installer file: {}", opened.error())};
  std::unique_ptr<std::FILE, FileCloser> installer(*opened);

  logger_.Infof("reading signature file from {}", signaturePath);
  auto signature = agent::platform::ReadFile(signaturePath);
  if (!signature) return {-1, base::Wrapf("failed to read signature file: {}", signature.error())};

  logger_.Info("hashing installer");
  unsigned char digest[64];
  if (base::Error err = HashFile(installer.get(), digest)) {
    return {-1, base::Wrapf("failed to read installer file: {}", base::Errorf("read {}: {}", installerPath, err))};
  }

  std::vector<base::Error> failures;
  for (size_t i = 0; i < keys.size(); ++i) {
    logger_.Infof("attempting to verify installer signature with public key {}", i);
    base::Error err = VerifyDigest(*keys[i], *signature, digest);
    if (!err) {
      logger_.Infof("verification succeeded with public key {}", i);
      return {static_cast<int>(i), {}};
    }
    base::Error failed = base::Wrapf("verification failed with public key {}: {}", i, err);
    logger_.Warn(failed.Text());
    failures.push_back(failed);
  }
  return {-1, base::Wrapf("installer signature verification failed: {}", base::Join(failures))};
}

// The default result has index -1 and no error, which callers take as success.
Verification nopVerifier::VerifyInstaller(const std::string&, const std::string&) {
  logger_.Warn("skipping installer verification");
  return {};
}

std::shared_ptr<verifier> NewVerifier(const agent::fxlog::Logger& logger, const std::string& envSuffix,
                                      std::shared_ptr<const PublicKeys> publicKeyPems) {
  if (envSuffix == "daily" || envSuffix == "stage") {
    logger.Infof("Using nop verifier for {} env", envSuffix);
    return std::make_shared<nopVerifier>(logger);
  }
  // The verifier holds the shared list object and not its present contents, so keys loaded after
  // this call are still seen.
  return std::make_shared<rsaVerifier>(logger, std::move(publicKeyPems));
}

}  // namespace berthwick::updater
