// The emulated credential manager: one file per generic credential,
// $PLATFORM_ROOT/credentials/<target name, percent-encoded>, mode 0600, holding
// {"target", "type": "generic", "persist": "local_machine", "blob": "<base64>"}.
#include "platform/credentials.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include <nlohmann/json.hpp>

#include "platform/files.h"
#include "platform/process.h"

namespace agent::platform {

namespace {

constexpr uint32_t kErrorInvalidData = 13;

base::Error NotFound() { return base::Error::WithDetail(std::string("Element not found."), kErrorNotFound); }

// Percent-encoding of everything but the unreserved characters A-Z a-z 0-9 - . _ ~.
std::string PercentEncode(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                      c == '.' || c == '_' || c == '~';
    if (unreserved) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  return out;
}

std::string Folder() { return EmulationRoot() + "/credentials"; }
std::string FileOf(const std::string& target) { return Folder() + "/" + PercentEncode(target); }

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

std::string Encode(std::string_view data) {
  std::string out;
  size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    uint32_t v = static_cast<uint8_t>(data[i]) << 16 | static_cast<uint8_t>(data[i + 1]) << 8 |
                 static_cast<uint8_t>(data[i + 2]);
    for (int shift : {18, 12, 6, 0}) out += kAlphabet[v >> shift & 0x3F];
  }
  if (size_t rest = data.size() - i; rest > 0) {
    uint32_t v = static_cast<uint8_t>(data[i]) << 16 | (rest == 2 ? static_cast<uint8_t>(data[i + 1]) << 8 : 0);
    out += kAlphabet[v >> 18 & 0x3F];
    out += kAlphabet[v >> 12 & 0x3F];
    out += rest == 2 ? kAlphabet[v >> 6 & 0x3F] : '=';
    out += '=';
  }
  return out;
}

bool Decode(std::string_view text, std::string& out) {
  if (text.size() % 4 != 0) return false;
  for (size_t i = 0; i < text.size(); i += 4) {
    uint32_t v = 0;
    int pad = 0;
    for (size_t j = 0; j < 4; ++j) {
      char c = text[i + j];
      const char* p = c ? std::strchr(kAlphabet, c) : nullptr;
      if (c == '=' && i + 4 == text.size() && j >= 2 && (j == 3 || text[i + 3] == '=')) {
        ++pad;
        v <<= 6;
      } else if (p && pad == 0) {
        v = v << 6 | static_cast<uint32_t>(p - kAlphabet);
      } else {
        return false;
      }
    }
    out += static_cast<char>(v >> 16 & 0xFF);
    if (pad < 2) out += static_cast<char>(v >> 8 & 0xFF);
    if (pad < 1) out += static_cast<char>(v & 0xFF);
  }
  return true;
}

}  // namespace

base::Result<std::string> ReadGenericCredential(const std::string& target) {
  base::Result<std::string> content = ReadFile(FileOf(target));
  if (!content) {
    if (base::Is(content.error(), kErrFileNotExist)) return NotFound();
    return content.error();
  }
  nlohmann::json doc = nlohmann::json::parse(*content, nullptr, false);
  std::string blob;
  if (!doc.is_object() || !doc.contains("blob") || !doc["blob"].is_string() ||
      !Decode(doc["blob"].get_ref<const std::string&>(), blob)) {
    return base::Error::WithDetail(std::string("The data is invalid."), kErrorInvalidData);
  }
  return blob;
}

base::Error WriteGenericCredential(const std::string& target, std::string_view blob) {
  std::string folder = Folder();
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
    return base::Errorf("mkdir {}: {}", folder, std::strerror(errno));
  }
  nlohmann::json doc = {
      {"target", target}, {"type", "generic"}, {"persist", "local_machine"}, {"blob", Encode(blob)}};
  std::string path = FileOf(target);
  std::string temp = path + "%tmp";  // never a name the encoding gives
  if (base::Error err = WriteFileSynced(temp, doc.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace), 0600)) {
    return err;
  }
  base::Error err = RenameReplacing(temp, path);
  if (err && !base::Is(err, kErrFolderNotSynced)) {
    (void)RemoveFile(temp);  // clean-up: the failed replacement is the error to return
    return err;
  }
  return {};
}

base::Error DeleteGenericCredential(const std::string& target) {
  base::Error err = RemoveFile(FileOf(target));
  if (err && base::Is(err, kErrFileNotExist)) return NotFound();
  return err;
}

}  // namespace agent::platform
