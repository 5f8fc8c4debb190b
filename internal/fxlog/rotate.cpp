/*
 * Appends lines to a log file and, when the next one would exceed the size limit, renames the file
 * to a time-stamped backup, starts an empty one and prunes old backups. The file is opened by the
 * first Write, and again by the next one after Close or a failed rotation. Write, Close and Rotate
 * take the mutex; the opening and pruning helpers rely on their caller holding it. size_ follows
 * the file's length, so it must be set whenever file_ is.
 */
#include "internal/fxlog/rotate.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <vector>

#include "internal/fxlog/bounded.h"
#include "libs/base/text.h"
#include "platform/files.h"

namespace agent::fxlog {

namespace fs = std::filesystem;

namespace {

// For logs/agent.log this gives logs, the prefix agent- and the extension .log, between which a
// backup's time stamp goes.
void SplitName(const std::string& path, std::string& dir, std::string& prefix, std::string& ext) {
  fs::path p(path);
  dir = p.parent_path().string();
  ext = p.extension().string();
  prefix = p.stem().string() + "-";
}

// The time in a rotated file's name, when it is one of ours.
bool BackupTime(const std::string& name, const std::string& prefix, const std::string& ext, base::TimePoint& t) {
  if (name.size() <= prefix.size() + ext.size()) return false;
  if (name.compare(0, prefix.size(), prefix) != 0) return false;
  if (name.compare(name.size() - ext.size(), ext.size(), ext) != 0) return false;
  // From agent-2024-05-01T12-34-56.789.log this takes the 23 characters of the stamp. Positions 13
  // and 16 are the hyphens that stand for colons; those of the date stay.
  std::string ts = name.substr(prefix.size(), name.size() - prefix.size() - ext.size());
  // 2006-01-02T15-04-05.000
  if (ts.size() != 23 || ts[13] != '-' || ts[16] != '-') return false;
  ts[13] = ':';
  ts[16] = ':';
  auto r = base::ParseRFC3339(ts + "Z");
  if (!r) return false;
  t = *r;
  return true;
}

}  // namespace

RotatingFile::RotatingFile(RotateOptions o) : o_(std::move(o)) {}

RotatingFile::~RotatingFile() { (void)Close(); }  // a destructor has nobody to tell

base::TimePoint RotatingFile::Now() const {
  if (o_.clock) return o_.clock->Now();
  return std::chrono::time_point_cast<base::Duration>(std::chrono::system_clock::now());
}

// Colons are not allowed in Windows file names, hence the hyphens. BackupTime must be able to read
// the result back, or Prune would pass over the backup.
std::string RotatingFile::BackupName(const std::string& path, base::TimePoint t) {
  std::string dir, prefix, ext;
  SplitName(path, dir, prefix, ext);
  std::string stamp = base::FormatRFC3339Millis(t);  // 2006-01-02T15:04:05.000Z
  stamp.pop_back();
  std::replace(stamp.begin(), stamp.end(), ':', '-');
  return (fs::path(dir) / (prefix + stamp + ext)).string();
}

base::Error RotatingFile::Write(std::string_view line) {
  // A line longer than a whole file is cut to fit one, so that its entry is still written.
  std::string cutLine;
  if (static_cast<int64_t>(line.size()) > o_.max_size) {
    cutLine = CutLine(line, static_cast<size_t>(std::max<int64_t>(o_.max_size, 0)));
    line = cutLine;
  }
  std::lock_guard lock(mu_);
  auto len = static_cast<int64_t>(line.size());
  if (!file_) {
    if (base::Error err = OpenExistingOrNew(line.size())) return err;
  }
  // A line may fill the file exactly: with a limit of 100 and 60 bytes written, 40 more still fit.
  // OpenExistingOrNew is stricter and rotates a file found on disk at that same sum.
  if (size_ + len > o_.max_size) {
    if (base::Error err = OpenNew()) return err;
    Prune();
  }
  if (std::fwrite(line.data(), 1, line.size(), file_) != line.size() || std::fflush(file_) != 0) {
    return base::Errorf("write {}: {}", o_.path, std::strerror(errno));
  }
  size_ += len;
  return {};
}

base::Error RotatingFile::Close() {
  std::lock_guard lock(mu_);
  if (!file_) return {};
  int rc = std::fclose(file_);
  // Cleared even when closing fails, because the stream can't be used after fclose either way.
  file_ = nullptr;
  if (rc != 0) return base::Errorf("close {}: {}", o_.path, std::strerror(errno));
  return {};
}

base::Error RotatingFile::Rotate() {
  std::lock_guard lock(mu_);
  base::Error err = OpenNew();
  if (!err) Prune();
  return err;
}

base::Error RotatingFile::OpenExistingOrNew(size_t write_len) {
  std::error_code ec;
  auto size = fs::file_size(o_.path, ec);
  if (ec) return OpenNew();
  if (static_cast<int64_t>(size) + static_cast<int64_t>(write_len) >= o_.max_size) {
    base::Error err = OpenNew();
    if (!err) Prune();
    return err;
  }
  // Kept out of the processes the program starts, as every descriptor of the logger is.
  base::Result<std::FILE*> f = platform::OpenFileNotInherited(o_.path, "ab");
  // A file that can't be opened for appending is moved aside like a full one, so logging can go on
  // in a new file.
  if (!f) return OpenNew();
  file_ = *f;
  size_ = static_cast<int64_t>(size);
  return {};
}

// Closes the old file before renaming it, since Windows normally refuses to rename an open one. An
// error on the way leaves file_ null.
base::Error RotatingFile::OpenNew() {
  if (file_) {
    std::fclose(file_);
    file_ = nullptr;
  }
  std::error_code ec;
  fs::path p(o_.path);
  if (p.has_parent_path()) {
    if (base::Error err = platform::MakeDirectories(p.parent_path().string(), o_.dir_mode)) {
      return base::Errorf("can't make directories for new logfile: {}", err);
    }
  }
  auto perms = fs::perms::owner_read | fs::perms::owner_write;
  if (fs::exists(p, ec)) {
    // The new file takes over the permissions of the one it replaces; without a predecessor it is
    // readable and writable by the owner alone.
    perms = fs::status(p, ec).permissions();
    fs::rename(p, BackupName(o_.path, Now()), ec);
    if (ec) return base::Errorf("can't rename log file: {}", ec.message());
  }
  base::Result<std::FILE*> f = platform::OpenFileNotInherited(o_.path, "wb");
  if (!f) return base::Errorf("can't open new logfile: {}", f.error());
  fs::permissions(p, perms, ec);
  file_ = *f;
  size_ = 0;
  return {};
}

// Applies the count limit first and the age limit to what is left; a limit of 0 or less is off.
// Failed removals are ignored, so they don't stop logging.
void RotatingFile::Prune() {
  if (o_.max_backups <= 0 && o_.max_age_days <= 0) return;
  std::string dir, prefix, ext;
  SplitName(o_.path, dir, prefix, ext);
  struct Backup {
    base::TimePoint t;
    fs::path path;
  };
  std::vector<Backup> backups;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dir.empty() ? "." : dir, ec)) {
    if (!entry.is_regular_file(ec)) continue;
    base::TimePoint t;
    if (BackupTime(entry.path().filename().string(), prefix, ext, t)) backups.push_back({t, entry.path()});
  }
  // Newest first, so the index is the number of newer backups: with max_backups 3 and five files,
  // indexes 3 and 4 go.
  std::sort(backups.begin(), backups.end(), [](const Backup& a, const Backup& b) { return a.t > b.t; });
  std::vector<Backup> keep;
  for (size_t i = 0; i < backups.size(); ++i) {
    if (o_.max_backups > 0 && static_cast<int>(i) >= o_.max_backups) {
      fs::remove(backups[i].path, ec);
    } else {
      keep.push_back(backups[i]);
    }
  }
  if (o_.max_age_days > 0) {
    // Age is counted from the stamp in the name, that is from the rotation, not from the file's
    // modification time.
    base::TimePoint cutoff = Now() - std::chrono::hours(24) * o_.max_age_days;
    for (const auto& b : keep) {
      if (b.t < cutoff) fs::remove(b.path, ec);
    }
  }
}

}  // namespace agent::fxlog
