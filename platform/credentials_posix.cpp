// The emulated credential manager: one file per generic credential,
// $PLATFORM_ROOT/credentials/<target name, percent-encoded>, mode 0600, holding
// {"target", "type": "generic", "persist": "local_machine", "blob": "<base64>"}.
#include "platform/credentials.h"

#include <sys/stat.h>

#include <cerrno>

#include <nlohmann/json.hpp>

#include "libs/base/percent.h"
#include "libs/core/base64.h"
#include "platform/emulation_posix.h"
#include "platform/errno_posix.h"
#include "platform/files.h"
#include "platform/process.h"

namespace agent::platform {

namespace {

base::Error NotFound() { return SystemError(kErrorNotFound); }

std::string Folder() { return EmulationRoot() + "/credentials"; }

// The file of a credential. The names "." and ".." would name the folder and its parent: their
// dots are encoded too. An empty name has no file (Windows takes no such credential).
std::string FileOf(const std::string& target) {
  std::string name = base::PercentEncode(target);
  if (name == ".") {
    name = "%2E";
  } else if (name == "..") {
    name = "%2E%2E";
  }
  return Folder() + "/" + name;
}

}  // namespace

base::Result<std::string> ReadGenericCredential(const std::string& target) {
  if (target.empty()) return NotFound();
  base::Result<std::string> content = ReadFile(FileOf(target));
  if (!content) {
    if (IsFileNotFound(content.error())) return NotFound();
    return content.error();
  }
  nlohmann::json doc = nlohmann::json::parse(*content, nullptr, false);
  base::Result<std::string> blob = base::Error::New("no blob");
  if (doc.is_object() && doc.contains("blob") && doc["blob"].is_string()) {
    blob = core::DecodeStdBase64(doc["blob"].get_ref<const std::string&>());
  }
  if (!blob) return SystemError(kErrorInvalidData);
  return blob;
}

base::Error WriteGenericCredential(const std::string& target, std::string_view blob) {
  if (target.empty()) {
    return SystemError(kErrorInvalidParameter);
  }
  std::string folder = Folder();
  if (base::Error err = emulation::MakeDirs(EmulationRoot())) return err;
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
    return ErrnoErrorf(errno, "mkdir {}", folder);
  }
  nlohmann::json doc = {{"target", target},
                        {"type", "generic"},
                        {"persist", "local_machine"},
                        {"blob", core::EncodeStdBase64(blob)}};
  std::string path = FileOf(target);
  std::string temp = path + "%tmp";  // never a name the encoding gives
  if (base::Error err = WriteFileSynced(temp, doc.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace), 0600)) {
    return err;
  }
  base::Error err = RenameReplacing(temp, path);
  if (err && !base::Is(err, kErrFolderNotSynced)) {
    (void)RemoveFile(temp);  // the rename's error is the one to report
    return err;
  }
  return {};
}

base::Error DeleteGenericCredential(const std::string& target) {
  if (target.empty()) return NotFound();
  base::Error err = RemoveFile(FileOf(target));
  if (IsFileNotFound(err)) return NotFound();
  return err;
}

}  // namespace agent::platform
