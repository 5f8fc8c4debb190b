// A log file that rotates by size: when a write would take it past MaxSize, the file is renamed
// to "<name>-<UTC time>.<ext>" (e.g. shell-2024-05-01T12-34-56.789.log) and a new one begun; the
// rotated files beyond the backup count or older than the age limit are deleted. A line longer
// than MaxSize is cut to it (CutLine) and written to a file of its own.
#pragma once

#include <cstdio>
#include <mutex>
#include <string>

#include "internal/fxlog/logger.h"
#include "libs/base/clock.h"

namespace agent::fxlog {

struct RotateOptions {
  std::string path;
  int64_t max_size = 1024 * 1024;
  int max_backups = 5;
  int max_age_days = 30;
  base::Clock* clock = nullptr;  // the system clock when null
  unsigned dir_mode = 0755;      // of the folders the file needs, when they are missing
};

class RotatingFile final : public Sink {
 public:
  explicit RotatingFile(RotateOptions o);
  ~RotatingFile() override;

  base::Error Write(std::string_view line) override;
  void Sync() override {}
  base::Error Close();
  base::Error Rotate();

  // The rotated name for a rotation at `t`.
  static std::string BackupName(const std::string& path, base::TimePoint t);

 private:
  base::Error OpenExistingOrNew(size_t write_len);
  base::Error OpenNew();
  void Prune();
  base::TimePoint Now() const;

  RotateOptions o_;
  std::mutex mu_;
  std::FILE* file_ = nullptr;
  int64_t size_ = 0;
};

}  // namespace agent::fxlog
