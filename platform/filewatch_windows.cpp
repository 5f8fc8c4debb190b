/*
 * Reports changes to single files by watching their directories and keeping only the records that
 * bear the file's name. Add starts an overlapped read on the directory and signals changedEvent_,
 * so that the reader thread includes the new watch in its wait. When a read completes, the thread
 * turns its records into events, sends them, and only then arms the read again, reusing the
 * buffer. mu_ guards the list of watches and closed_. Close stops and joins the thread first, then
 * ends the pending reads, and last closes the events and queues.
 */
#include "platform/filewatch.h"

#include <windows.h>

#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/wintext_windows.h"

namespace agent::platform {
namespace {

using win::Handle;
using win::LastErrorf;
using win::Widen;

// One watched file: its directory opened for change notification, filtered by the file's name.
struct Watch {
  std::string path;
  std::wstring name;  // the file name inside its directory, compared without regard to case
  Handle dir;
  Handle event;  // the completion event of `ov`
  OVERLAPPED ov{};
  // The system writes here and into `ov` while a read is pending, so a Watch must neither move nor
  // be freed until that read has ended.
  alignas(DWORD) char buf[16384];
};

// ReadDirectoryChangesW on each watched file's directory. One reader thread waits on every
// directory's completion event and on a stop event.
class DirectoryWatcher final : public FileWatcher {
 public:
  DirectoryWatcher() : stop_(base::Context::WithCancel(base::Context::Background())) {
    // This event is manual-reset and stays signalled once set, whereas changedEvent_ resets itself
    // when a wait takes it. Both must exist before the thread starts, since its first wait uses
    // them.
    stopEvent_ = Handle(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    changedEvent_ = Handle(CreateEventW(nullptr, FALSE, FALSE, nullptr));
    reader_ = std::thread([this] { ReadLoop(); });
  }
  ~DirectoryWatcher() override { (void)Close(); }  // a destructor has nobody to tell

  base::Error Add(const std::string& path) override {
    std::wstring wide = Widen(path);
    // "C:\\dir\\a.txt" splits into "C:\\dir" and "a.txt"; a bare "a.txt" is looked for in the
    // current directory.
    size_t slash = wide.find_last_of(L"\\/");
    std::wstring dir = slash == std::wstring::npos ? L"." : wide.substr(0, slash);
    std::wstring name = slash == std::wstring::npos ? wide : wide.substr(slash + 1);
    if (GetFileAttributesW(wide.c_str()) == INVALID_FILE_ATTRIBUTES) return LastErrorf("{}", path);
    auto w = std::make_unique<Watch>();
    w->path = path;
    w->name = name;
    // FILE_FLAG_BACKUP_SEMANTICS is what lets CreateFileW open a directory, and
    // FILE_FLAG_OVERLAPPED lets the read on it complete later through the event.
    w->dir = Handle(CreateFileW(dir.c_str(), FILE_LIST_DIRECTORY, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OVERLAPPED, nullptr));
    if (!w->dir) return LastErrorf("{}", path);
    w->event = Handle(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    w->ov.hEvent = w->event.get();
    std::lock_guard lock(mu_);
    if (closed_) return base::Error::New("file watcher already closed");
    // Armed under the same lock as the closed_ test, so Close either finds this watch in the list
    // or prevents it from starting.
    if (base::Error err = Arm(*w)) return err;
    watches_.push_back(std::move(w));
    SetEvent(changedEvent_.get());
    return {};
  }
  const base::Channel<FileEvent>& Events() const override { return events_; }
  const base::Channel<base::Error>& Errors() const override { return errors_; }

  base::Error Close() override {
    {
      std::lock_guard lock(mu_);
      if (closed_) return {};
      closed_ = true;
    }
    stop_.Cancel();
    SetEvent(stopEvent_.get());
    if (reader_.joinable()) reader_.join();
    // Each read ends before its buffer and handles go.
    for (auto& w : watches_) {
      // Cancelling only requests the end of the read; the waiting GetOverlappedResult call makes
      // sure the system is done with the buffer.
      CancelIoEx(w->dir.get(), &w->ov);
      DWORD n = 0;
      GetOverlappedResult(w->dir.get(), &w->ov, &n, TRUE);
    }
    watches_.clear();
    stopEvent_.Close();
    changedEvent_.Close();
    events_.Close();
    errors_.Close();
    return {};
  }

 private:
  static constexpr DWORD kFilter = FILE_NOTIFY_CHANGE_FILE_NAME | FILE_NOTIFY_CHANGE_LAST_WRITE |
                                   FILE_NOTIFY_CHANGE_SIZE | FILE_NOTIFY_CHANGE_ATTRIBUTES |
                                   FILE_NOTIFY_CHANGE_CREATION;

  base::Error Arm(Watch& w) {
    // The event is manual-reset, so a completion left signalled would wake the thread again at
    // once.
    ResetEvent(w.ov.hEvent);
    if (!ReadDirectoryChangesW(w.dir.get(), w.buf, sizeof w.buf, FALSE, kFilter, nullptr, &w.ov, nullptr)) {
      return LastErrorf("ReadDirectoryChangesW");
    }
    return {};
  }

  void ReadLoop() {
    for (;;) {
      // The array is rebuilt each round: stop at index 0, changed at 1, and the watches from 2 on,
      // in the same order as `order`.
      std::vector<HANDLE> handles = {stopEvent_.get(), changedEvent_.get()};
      std::vector<Watch*> order;
      {
        std::lock_guard lock(mu_);
        for (auto& w : watches_) {
          handles.push_back(w->ov.hEvent);
          // These pointers outlive the lock: a growing list moves the unique_ptrs, not the Watch
          // objects, and Close clears it only after joining this thread.
          order.push_back(w.get());
        }
      }
      DWORD r = WaitForMultipleObjects(static_cast<DWORD>(handles.size()), handles.data(), FALSE, INFINITE);
      if (r == WAIT_OBJECT_0 || stop_.Done()) return;
      // A watch was added; go round again to wait on its event as well.
      if (r == WAIT_OBJECT_0 + 1) continue;
      if (r < WAIT_OBJECT_0 + 2 || r >= WAIT_OBJECT_0 + handles.size()) {
        errors_.Send(stop_, LastErrorf("WaitForMultipleObjects"));
        return;
      }
      // With r = WAIT_OBJECT_0 + 3 this is order[1], the second watch.
      Watch* w = order[r - WAIT_OBJECT_0 - 2];
      DWORD n = 0;
      if (!GetOverlappedResult(w->dir.get(), &w->ov, &n, FALSE)) {
        if (!errors_.Send(stop_, LastErrorf("{}", w->path))) return;
      } else if (n > 0) {
        std::vector<FileEvent> out;
        for (char* p = w->buf;;) {
          auto* info = reinterpret_cast<FILE_NOTIFY_INFORMATION*>(p);
          // FileNameLength counts bytes and the name has no terminator: "a.txt" has 10 bytes,
          // which makes 5 characters.
          std::wstring name(info->FileName, info->FileNameLength / sizeof(WCHAR));
          if (CompareStringOrdinal(name.c_str(), -1, w->name.c_str(), -1, TRUE) == CSTR_EQUAL) {
            FileEvent fe{w->path, 0};
            switch (info->Action) {
              case FILE_ACTION_ADDED: fe.ops = kFileCreate; break;
              case FILE_ACTION_MODIFIED: fe.ops = kFileWrite; break;
              case FILE_ACTION_REMOVED: fe.ops = kFileRemove; break;
              case FILE_ACTION_RENAMED_OLD_NAME: fe.ops = kFileRename; break;
              // Another file renamed to the watched name counts as created, while the old name of
              // a rename counts as renamed away.
              case FILE_ACTION_RENAMED_NEW_NAME: fe.ops = kFileCreate; break;
              default: break;
            }
            if (fe.ops) out.push_back(std::move(fe));
          }
          // The offset leads from this record to the next one; zero marks the last.
          if (info->NextEntryOffset == 0) break;
          p += info->NextEntryOffset;
        }
        for (auto& fe : out) {
          // A send waits for the consumer, so the directory is not armed again until all events of
          // this batch are taken.
          if (!events_.Send(stop_, std::move(fe))) return;
        }
      }
      base::Error err;
      {
        std::lock_guard lock(mu_);
        // Once Close has set closed_, no new read may begin, because Close is about to end the
        // ones it finds.
        if (closed_) return;
        err = Arm(*w);
      }
      if (err && !errors_.Send(stop_, err)) return;
    }
  }

  base::Context stop_;
  Handle stopEvent_;
  Handle changedEvent_;
  std::mutex mu_;
  bool closed_ = false;
  std::vector<std::unique_ptr<Watch>> watches_;
  base::Channel<FileEvent> events_{0};
  base::Channel<base::Error> errors_{0};
  std::thread reader_;
};

}  // namespace

base::Result<std::unique_ptr<FileWatcher>> NewFileWatcher() {
  return std::unique_ptr<FileWatcher>(std::make_unique<DirectoryWatcher>());
}

}  // namespace agent::platform
