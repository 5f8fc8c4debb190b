// File-system change notification on single files: the host's notifier (inotify on the
// emulation, ReadDirectoryChangesW on Windows) delivering events and errors on two queues.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "libs/base/channel.h"
#include "libs/base/error.h"

namespace agent::platform {

// Operations of one change event; an event may carry several.
enum FileOp : uint32_t {
  kFileCreate = 1,
  kFileWrite = 2,
  kFileRemove = 4,
  kFileRename = 8,
  kFileChmod = 16,
};

struct FileEvent {
  std::string name;  // the watched path the event is about
  uint32_t ops = 0;  // FileOp bits
};

class FileWatcher {
 public:
  virtual ~FileWatcher() = default;
  // Starts watching `path` (an existing file). Events about it arrive on Events().
  virtual base::Error Add(const std::string& path) = 0;
  // The event queue (unbuffered: the notifier waits until each event is taken); closed by Close.
  virtual const base::Channel<FileEvent>& Events() const = 0;
  // The error queue; closed by Close.
  virtual const base::Channel<base::Error>& Errors() const = 0;
  // Stops the notifier and closes both queues. A second Close does nothing.
  virtual base::Error Close() = 0;
};

base::Result<std::unique_ptr<FileWatcher>> NewFileWatcher();

}  // namespace agent::platform
