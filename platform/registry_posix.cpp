/*
 * Keeps the emulated registry as a tree of folders, one per key, with a key's values as one JSON
 * object in that folder. Opening or creating a key resolves its path once to a folder, which the
 * RegistryKey and its copies then share. Reads parse the file afresh without a lock, while writes
 * hold the key's lock from reading to rewriting, so that writers do not lose each other's changes.
 * Protection rests on the folder's mode, from which the modes of files and subkeys created later
 * are derived.
 */
#include "platform/registry.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "platform/emulation_posix.h"
#include "platform/errno_posix.h"
#include "platform/fd_posix.h"
#include "platform/process.h"
#include "platform/syserror.h"

namespace agent::platform {

using namespace emulation;
namespace fs = std::filesystem;

namespace {

std::string HiveDir() { return EmulationRoot() + "/registry/HKLM"; }

bool SameName(const std::string& a, const std::string& b) { return ::strcasecmp(a.c_str(), b.c_str()) == 0; }

// The parts of a key path; false for parts that cannot name a folder.
bool SplitKeyPath(const std::string& path, std::vector<std::string>& parts) {
  std::string cur;
  for (char c : path + "\\") {
    if (c == '\\') {
      if (!cur.empty()) {
        // Such a part could lead out of the hive or span several levels, so the whole path is
        // refused.
        if (cur == "." || cur == ".." || cur.find('/') != std::string::npos) return false;
        parts.push_back(cur);
      }
      cur.clear();
    } else {
      cur += c;
    }
  }
  return true;
}

// A protected key's folder: nobody but its owner may enter it.
bool PrivateFolder(const std::string& dir) {
  struct stat st {};
  // No group or other bit may be set: 0700 passes, 0750 does not. A folder that cannot be examined
  // counts as not private.
  return ::stat(dir.c_str(), &st) == 0 && (st.st_mode & 077) == 0;
}

// The mode of the files in a key's folder: readable by others only when the folder is.
unsigned FileMode(const std::string& dir) { return PrivateFolder(dir) ? 0600 : 0644; }

// Gives a key administrators-only protection: its folder 0700, its files 0600. Subkeys that
// exist already are out of others' reach through it.
base::Error Protect(const std::string& dir) {
  // The folder goes first: from here on FileMode answers 0600 for it. That is also why a file that
  // does not exist yet can be passed over below.
  if (::chmod(dir.c_str(), 0700) != 0) return ErrnoErrorf(errno, "chmod {}", dir);
  for (const char* file : {"/values.json", "/.values.lock"}) {
    std::string path = dir + file;
    if (::chmod(path.c_str(), 0600) != 0 && errno != ENOENT) {
      return ErrnoErrorf(errno, "chmod {}", path);
    }
  }
  return {};
}

// The folder of the key, matching each part without regard to case (an exact match first);
// creates missing parts with their own spelling when `create`. A part created inside a
// protected key is protected as well, as Windows hands the access list down.
base::Result<std::string> KeyDir(const std::string& path, bool create,
                                 KeyProtection protection = KeyProtection::kInherited) {
  std::vector<std::string> parts;
  if (!SplitKeyPath(path, parts)) return SystemError(kErrorFileNotFound);
  bool protect = protection == KeyProtection::kAdministratorsOnly;
  // An empty path resolves to the hive folder itself, and closing that would shut others out of
  // all keys.
  if (protect && parts.empty()) return base::Error::New("the root of the hive cannot be protected");
  std::string dir = HiveDir();
  if (create) {
    if (base::Error err = MakeDirs(dir)) return err;
  } else if (!fs::is_directory(dir)) {
    return SystemError(kErrorFileNotFound);
  }
  for (const std::string& part : parts) {
    std::error_code ec;
    std::string found;
    if (fs::is_directory(dir + "/" + part, ec)) {
      found = part;
    } else {
      // Folder order is unspecified, so among spellings that differ only in case the first one met
      // is taken.
      for (const auto& e : fs::directory_iterator(dir, ec)) {
        std::string n = e.path().filename().string();
        if (e.is_directory(ec) && SameName(n, part)) {
          found = n;
          break;
        }
      }
    }
    if (found.empty()) {
      if (!create) return SystemError(kErrorFileNotFound);
      std::string sub = dir + "/" + part;
      // The subkey is private from the moment it exists, with no chmod afterwards. EEXIST is
      // accepted because another process may have created it since the search above.
      if (PrivateFolder(dir)) {
        if (::mkdir(sub.c_str(), 0700) != 0 && errno != EEXIST) {
          return ErrnoErrorf(errno, "mkdir {}", sub);
        }
      } else if (base::Error err = MakeDirs(sub)) {
        return err;
      }
      found = part;
    }
    // The path goes on with the stored spelling: asking for software when Software exists
    // continues in Software.
    dir += "/" + found;
  }
  // Only the last key of the path is protected here; parents created on the way do not get this
  // protection.
  if (protect) {
    if (base::Error err = Protect(dir)) return err;
  }
  return dir;
}

// A missing file, or one that does not hold a JSON object, reads as a key without values, so
// lookups end in "not found" rather than a parse error.
nlohmann::json ReadValues(const std::string& dir) {
  auto text = ReadFile(dir + "/values.json");
  if (!text) return nlohmann::json::object();
  nlohmann::json j = nlohmann::json::parse(*text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return nlohmann::json::object();
  return j;
}

// The stored spelling of a value name, or empty.
std::string FindValue(const nlohmann::json& values, const std::string& name) {
  // The exact spelling wins over one that differs in case.
  if (values.contains(name)) return name;
  for (const auto& [k, v] : values.items()) {
    if (SameName(k, name)) return k;
  }
  return {};
}

// Serialises the read-change-write of one key's values. Each instance opens the lock file itself,
// and flock treats separate opens as rivals, so this works between threads as well as processes.
// The lock is advisory, and the getters do not take it. It lasts as long as the object, which must
// therefore outlive the write.
class ValuesLock {
 public:
  explicit ValuesLock(const std::string& dir)
      : fd_(::open((dir + "/.values.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, FileMode(dir))) {
    if (fd_) ::flock(fd_.get(), LOCK_EX);
  }

 private:
  UniqueFd fd_;
};

}  // namespace

// Holds a path and no open descriptor, so an open key blocks nobody and each call sees what is on
// disk at that time.
struct RegistryKey::Impl {
  std::string dir;
};

base::Result<RegistryKey> RegistryKey::Open(const std::string& path) {
  auto dir = KeyDir(path, false);
  if (!dir) return dir.error();
  auto impl = std::make_shared<Impl>();
  impl->dir = *dir;
  return RegistryKey(impl);
}

base::Result<RegistryKey> RegistryKey::Create(const std::string& path, KeyProtection protection) {
  auto dir = KeyDir(path, true, protection);
  if (!dir) return dir.error();
  auto impl = std::make_shared<Impl>();
  impl->dir = *dir;
  return RegistryKey(impl);
}

base::Result<std::string> RegistryKey::GetString(const std::string& name) const {
  // A closed key answers like a missing one.
  if (!impl_) return SystemError(kErrorFileNotFound);
  nlohmann::json values = ReadValues(impl_->dir);
  std::string key = FindValue(values, name);
  if (key.empty()) return SystemError(kErrorFileNotFound);
  const nlohmann::json& v = values[key];
  // An entry that is not an object gets an empty type and so fails the check below before its
  // members are touched.
  std::string type = v.is_object() ? v.value("type", "") : "";
  if ((type != "REG_SZ" && type != "REG_EXPAND_SZ") || !v.contains("value") || !v["value"].is_string()) {
    return base::Errorf("value {} is of type {}, not a text", name, type);
  }
  return v["value"].get<std::string>();
}

base::Result<uint32_t> RegistryKey::GetDWord(const std::string& name) const {
  if (!impl_) return SystemError(kErrorFileNotFound);
  nlohmann::json values = ReadValues(impl_->dir);
  std::string key = FindValue(values, name);
  if (key.empty()) return SystemError(kErrorFileNotFound);
  const nlohmann::json& v = values[key];
  std::string type = v.is_object() ? v.value("type", "") : "";
  // Negative and fractional numbers are refused. The range is checked in 64 bits because a direct
  // 32-bit read would wrap: 4294967295 passes, while 4294967296 would come back as 0.
  if (type != "REG_DWORD" || !v.contains("value") || !v["value"].is_number_unsigned() ||
      v["value"].get<uint64_t>() > 0xffffffffu) {
    return base::Errorf("value {} is of type {}, not a number", name, type);
  }
  return v["value"].get<uint32_t>();
}

namespace {
base::Error WriteValues(const std::string& dir, const nlohmann::json& values) {
  return WriteFileAtomic(dir + "/values.json", values.dump(2) + "\n", FileMode(dir));
}

// Stores the value; names and texts that are not valid UTF-8 would not read back and are
// refused.
base::Error SetValue(const std::string& dir, const std::string& name, const char* type, nlohmann::json value) {
  // Both checks run before the lock and the read, so a refused value leaves the file untouched.
  // They also matter to the JSON library, whose dump throws on invalid UTF-8.
  if (base::Error err = CheckUtf8(name, "the registry value name")) return err;
  if (value.is_string()) {
    const std::string& text = value.get_ref<const std::string&>();
    if (base::Error err = CheckUtf8(text, fmt::format("the registry value {:?}", name))) return err;
  }
  ValuesLock lock(dir);
  nlohmann::json values = ReadValues(dir);
  std::string key = FindValue(values, name);
  // Without this, setting path over an existing Path would leave two entries for one name. The
  // newest spelling is the one kept.
  if (!key.empty()) values.erase(key);
  values[name] = {{"type", type}, {"value", std::move(value)}};
  return WriteValues(dir, values);
}
}  // namespace

base::Error RegistryKey::SetString(const std::string& name, const std::string& value) {
  if (!impl_) return SystemError(kErrorFileNotFound);
  return SetValue(impl_->dir, name, "REG_SZ", value);
}

base::Error RegistryKey::SetExpandString(const std::string& name, const std::string& value) {
  if (!impl_) return SystemError(kErrorFileNotFound);
  return SetValue(impl_->dir, name, "REG_EXPAND_SZ", value);
}

base::Error RegistryKey::SetDWord(const std::string& name, uint32_t value) {
  if (!impl_) return SystemError(kErrorFileNotFound);
  return SetValue(impl_->dir, name, "REG_DWORD", value);
}

base::Error RegistryKey::DeleteValue(const std::string& name) {
  if (!impl_) return SystemError(kErrorFileNotFound);
  // Taken before the lookup, so that another writer's change cannot slip in between reading and
  // rewriting.
  ValuesLock lock(impl_->dir);
  nlohmann::json values = ReadValues(impl_->dir);
  std::string key = FindValue(values, name);
  if (key.empty()) return SystemError(kErrorFileNotFound);
  values.erase(key);
  return WriteValues(impl_->dir, values);
}

// Drops only this object's reference; copies of the key stay usable.
void RegistryKey::Close() { impl_.reset(); }

base::Error RegistryDeleteKey(const std::string& path) {
  auto dir = KeyDir(path, false);
  if (!dir) return dir.error();
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(*dir, ec)) {
    // Any subfolder is a subkey, and the refusal comes before anything is deleted.
    if (e.is_directory(ec)) return SystemError(kErrorAccessDenied);
  }
  // Takes the values and the lock file along with the folder.
  fs::remove_all(*dir, ec);
  if (ec) return ErrnoError(fmt::format("delete key {}: {}", path, ec.message()), ec.value());
  return {};
}

}  // namespace agent::platform
