/*
 * Turns a package description into JSON text and signs bytes with an RSA test key read from a PEM
 * file. Build only produces text and touches no file. WriteSigned takes such text, or any other
 * bytes, stores it and puts a signature over exactly those bytes beside it, so the text must not
 * be changed or formatted again afterwards.
 */
#include "tests/msipack/msipack.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <fstream>
#include <memory>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "libs/core/base64.h"

namespace agent::testing::msipack {

namespace {

// The stream is closed before it is checked, because buffered data may reach the disk only then
// and a failure would show up no earlier.
base::Error WriteFile(const std::string& path, std::string_view data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
  out.close();
  if (!out) return base::Errorf("cannot write {}", path);
  return {};
}

}  // namespace

// The ordered JSON type keeps the keys as inserted and the file map is sorted by path, so equal
// packages give equal text. File bytes are stored as Base64 because JSON strings cannot hold
// arbitrary bytes: "hi" becomes "aGk=". Without a service the "service" key is left out.
std::string Build(const Package& p) {
  nlohmann::ordered_json j;
  j["format"] = "platform-msi/1";
  j["product"] = p.product;
  j["version"] = p.version;
  j["files"] = nlohmann::ordered_json::object();
  for (const auto& [rel, bytes] : p.files) j["files"][rel] = core::EncodeStdBase64(bytes);
  j["executables"] = p.executables;
  if (p.service) {
    j["service"] = {{"name", p.service->name},
                    {"display_name", p.service->display_name},
                    {"command", p.service->command}};
  }
  return j.dump(2) + "\n";
}

std::string KeysDir() { return std::string(MSIPACK_KEYS_DIR); }
std::string PublicKeysFile() { return KeysDir() + "/installer-keys.pem"; }

base::Result<std::string> Sign(std::string_view data, int key) {
  if (key < 1 || key > 3) return base::Errorf("there is no test key {}", key);
  const std::string file = fmt::format("{}/installer-key-{}.pem", KeysDir(), key);
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_file(file.c_str(), "r"), BIO_free);
  if (!bio) return base::Errorf("cannot open {}", file);
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr),
                                                          EVP_PKEY_free);
  if (!pkey) return base::Errorf("cannot read the private key in {}", file);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  // This context belongs to `md` and is freed with it, so it must not be freed here.
  EVP_PKEY_CTX* pctx = nullptr;
  size_t len = 0;
  // The padding can be set only after the init call has filled in `pctx`. The last call passes no
  // output buffer and so only asks how large the signature can get.
  if (!md || EVP_DigestSignInit(md.get(), &pctx, EVP_sha512(), nullptr, pkey.get()) != 1 ||
      EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PADDING) != 1 ||
      EVP_DigestSign(md.get(), nullptr, &len, reinterpret_cast<const unsigned char*>(data.data()), data.size()) != 1) {
    // Clears OpenSSL's per-thread error queue, so that later calls do not find errors left over
    // from this one.
    ERR_clear_error();
    return base::Errorf("cannot sign with {}", file);
  }
  std::string sig(len, '\0');
  if (EVP_DigestSign(md.get(), reinterpret_cast<unsigned char*>(sig.data()), &len,
                     reinterpret_cast<const unsigned char*>(data.data()), data.size()) != 1) {
    ERR_clear_error();
    return base::Errorf("cannot sign with {}", file);
  }
  // `len` held the maximum size before the call and holds the real one after it.
  sig.resize(len);
  return sig;
}

// The data is written first, so it is already on disk if signing then fails.
base::Error WriteSigned(const std::string& path, std::string_view data, std::optional<int> key) {
  if (base::Error err = WriteFile(path, data)) return err;
  if (!key) return {};
  auto sig = Sign(data, *key);
  if (!sig) return sig.error();
  return WriteFile(path + ".sig", *sig);
}

}  // namespace agent::testing::msipack
