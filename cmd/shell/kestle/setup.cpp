// The install file: KEY=VALUE lines that installation leaves in the shell's data directory.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "cmd/shell/kestle/tarnway.h"
#include "internal/ocra/ocra.h"
#include "libs/core/base64.h"

namespace shell::kestle {

namespace {

// The longest line, its line end included.
constexpr size_t kMaxLine = 64 * 1024;

base::Error osError(int err) { return base::Error::New(std::strerror(err)); }

struct alphabet {
  const char* name;
  bool url;
  bool padded;
};
constexpr alphabet kAlphabets[] = {
    {"standard", false, true}, {"raw", false, false}, {"url", true, true}, {"raw url", true, false}};

// Base64 in one of the four alphabets, through the standard decoder.
base::Result<std::string> decodeBase64(const alphabet& a, std::string text) {
  for (size_t i = 0; i < text.size(); ++i) {
    char& c = text[i];
    if (a.url && (c == '+' || c == '/')) return base::Errorf("illegal base64 data at input byte {}", i);
    if (!a.url && (c == '-' || c == '_')) return base::Errorf("illegal base64 data at input byte {}", i);
    if (!a.padded && c == '=') return base::Errorf("illegal base64 data at input byte {}", i);
    if (c == '-') c = '+';
    if (c == '_') c = '/';
  }
  if (!a.padded) {
    size_t n = 0;
    for (char c : text) n += (c != '\r' && c != '\n');
    if (n % 4 == 1) return base::Errorf("illegal base64 data at input byte {}", text.size());
    text.append((4 - n % 4) % 4, '=');
  }
  return core::DecodeStdBase64(text);
}

bool isKnownKey(const std::string& key) { return key == "TENANT_ID" || key == "SITE_SECRET" || key == "SITE_KEY"; }

// The site key's JSON object {"tenantId", "siteSecret"}: an absent or null member is empty, a
// member of another type is refused.
base::Result<SetupVariables> siteKeyFromJSON(const std::string& bytes) {
  auto j = parseJSON(bytes);
  if (!j) return j.error();
  if (!j->is_object() && !j->is_null()) return base::Errorf("cannot read a JSON {} as the site key", j->type_name());
  SetupVariables vars;
  if (j->is_null()) return vars;
  for (auto [name, out] : {std::pair{"tenantId", &vars.TenantID}, std::pair{"siteSecret", &vars.SiteSecret}}) {
    auto it = j->find(name);
    if (it == j->end() || it->is_null()) continue;
    if (!it->is_string()) return base::Errorf("cannot read a JSON {} as the text of the member \"{}\"", it->type_name(), name);
    *out = it->get<std::string>();
  }
  return vars;
}

class setupHandler final : public setup {
 public:
  setupHandler(agent::fxlog::Logger logger, std::string path) : logger_(std::move(logger)), filePath_(std::move(path)) {}

  base::Error ClearVariables() override {
    std::error_code ec;
    std::filesystem::remove(filePath_, ec);
    if (ec) return base::Wrapf("failed to remove the install file at {}: {}", filePath_, base::Error::New(ec.message()));
    return {};
  }

  bool Present() override {
    std::error_code ec;
    return std::filesystem::exists(filePath_, ec);
  }

  base::Result<SetupVariables> LoadVariables() override {
    std::FILE* f = std::fopen(filePath_.c_str(), "rb");
    if (f == nullptr) return base::Wrapf("failed to open the install file at {}: {}", filePath_, osError(errno));
    SetupVariables vars;
    secretKey_ = "SITE_SECRET";
    base::Error scanErr = scan(f, vars);
    if (std::fclose(f) != 0) logger_.Errorf("failed to close the install file: {}", osError(errno));
    if (scanErr) return base::Wrapf("the file scanner returned an error: {}", scanErr);
    // Every value is checked here, before the caller stores one or deletes the file: a file
    // that fails stays in place for a person to correct.
    if (vars.TenantID.empty()) {
      return base::Wrapf("{}: no TENANT_ID or SITE_KEY line with a value in {}",
                         base::Error::New("failed to find the tenant ID in the install file"), filePath_);
    }
    if (vars.SiteSecret.empty()) {
      return base::Wrapf("{}: no SITE_SECRET or SITE_KEY line with a value in {}",
                         base::Error::New("failed to find the site secret in the install file"), filePath_);
    }
    // The site secret is the key of the registration handshake, decoded as registration will.
    if (auto key = agent::ocra::DecodeSecret(vars.SiteSecret); !key) {
      return base::Wrapf("invalid {} in the install file at {} (the site secret must be standard Base64): {}",
                         secretKey_, filePath_, key.error());
    }
    return vars;
  }

 private:
  base::Error scan(std::FILE* f, SetupVariables& vars) {
    std::string line;
    size_t lineNumber = 0;
    int c = 0;
    bool pending = false;
    while (true) {
      c = std::fgetc(f);
      if (c == EOF) break;
      pending = true;
      line.push_back(static_cast<char>(c));
      if (line.size() > kMaxLine) return base::Error::New("token too long");
      if (c == '\n') {
        line.pop_back();
        if (!line.empty() && line.back() == '\r') line.pop_back();
        apply(line, ++lineNumber, vars);
        line.clear();
        pending = false;
      }
    }
    if (std::ferror(f)) return osError(errno);
    if (pending) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      apply(line, ++lineNumber, vars);
    }
    return {};
  }

  void apply(const std::string& line, size_t lineNumber, SetupVariables& vars) {
    const size_t eq = line.find('=');
    const std::string key = line.substr(0, eq);
    if (eq == std::string::npos || eq + 1 == line.size() || line[eq + 1] == '=') {
      // A line without its "=", or one whose text before the "=" is not a key of the file, may be
      // a value that lost its key (a site secret, "=" padding and all): it is named by its
      // place, never by its text.
      if (eq != std::string::npos && isKnownKey(key)) {
        logger_.Warnf("no value set for {}", key);
      } else {
        logger_.Warnf("no value set for line {}", lineNumber);
      }
      return;
    }
    const std::string value = line.substr(eq + 1);
    if (key == "TENANT_ID") {
      vars.TenantID = value;
    } else if (key == "SITE_SECRET") {
      vars.SiteSecret = value;
      secretKey_ = key;
    } else if (key == "SITE_KEY") {
      auto decoded = decodeSiteKey(logger_, value);
      if (!decoded) {
        logger_.Warnf("failed to decode site key from config file: {}", decoded.error());
        return;
      }
      vars = *decoded;
      secretKey_ = key;
    }
  }

  agent::fxlog::Logger logger_;
  std::string filePath_;
  // The key of the line that gave the site secret, for the error that names it.
  std::string secretKey_;
};

}  // namespace

base::Result<SetupVariables> decodeSiteKey(const agent::fxlog::Logger& logger, const std::string& value) {
  base::Error last;
  for (const alphabet& a : kAlphabets) {
    auto bytes = decodeBase64(a, value);
    base::Error err;
    if (!bytes) {
      err = base::Wrapf("failed to decode site key: {}", bytes.error());
    } else {
      auto vars = siteKeyFromJSON(*bytes);
      if (vars) return vars;
      err = base::Wrapf("failed to unmarshal site key into json: {}", vars.error());
    }
    logger.Warnf("failed to decode site key with {} encoding: {}", a.name, err);
    last = err;
  }
  return last;
}

std::shared_ptr<setup> NewSetupHandler(const agent::fxlog::Logger& logger, const Config& cfg,
                                       const agent::setup::ContentDir& contentDir) {
  return std::make_shared<setupHandler>(logger, (std::filesystem::path(contentDir) / cfg.Setup.FileName).string());
}

}  // namespace shell::kestle
