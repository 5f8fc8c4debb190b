/*
 * Follows single files with inotify and hands their changes to the consumer one at a time. Add
 * records which path belongs to a watch descriptor, and the reader thread uses that map to put the
 * path on each event it sends. mu_ guards the map and closed_ but is not held during a send, so
 * Add can proceed while an event waits to be taken. Close cancels stop_, wakes the thread and
 * joins it before closing the descriptors and queues the thread uses.
 */
#include "platform/filewatch.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <mutex>
#include <thread>

#include "platform/errno_posix.h"
#include "platform/fd_posix.h"

namespace agent::platform {
namespace {

// The default argument reads errno anew at each call, so call this before anything that may change
// errno.
base::Error Errno(const char* what, int err = errno) { return ErrnoErrorf(err, "{}", what); }

// IN_IGNORED and IN_Q_OVERFLOW are not listed because the kernel delivers them unasked.
constexpr uint32_t kWatchMask = IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_CREATE | IN_DELETE_SELF | IN_MOVE_SELF;

class InotifyWatcher final : public FileWatcher {
 public:
  InotifyWatcher(UniqueFd ifd, UniqueFd wake)
      : ifd_(std::move(ifd)), wake_(std::move(wake)), stop_(base::Context::WithCancel(base::Context::Background())) {
    reader_ = std::thread([this] { ReadLoop(); });
  }
  ~InotifyWatcher() override { (void)Close(); }  // a destructor has nobody to tell

  base::Error Add(const std::string& path) override {
    std::lock_guard lock(mu_);
    if (closed_) return base::Error::New("inotify watcher already closed");
    int wd = inotify_add_watch(ifd_.get(), path.c_str(), kWatchMask);
    if (wd < 0) return Errno(path.c_str());
    // Adding a file again yields the same descriptor, so its entry is overwritten, not doubled.
    paths_[wd] = path;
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
    // Cancel comes before the wake-up, so that the thread finds stop_ done once poll returns; it
    // also ends a Send that nobody is taking.
    stop_.Cancel();
    uint64_t one = 1;
    ssize_t n = write(wake_.get(), &one, sizeof one);
    (void)n;
    if (reader_.joinable()) reader_.join();
    base::Error err;
    if (ifd_.Close() != 0) err = Errno("close");
    wake_.Reset();
    events_.Close();
    errors_.Close();
    return err;
  }

 private:
  void ReadLoop() {
    alignas(struct inotify_event) char buf[8192];
    for (;;) {
      pollfd fds[2] = {{ifd_.get(), POLLIN, 0}, {wake_.get(), POLLIN, 0}};
      int n = poll(fds, 2, -1);
      // Tested before the result of poll, so a stop is never reported as an error.
      if (stop_.Done()) return;
      if (n < 0) {
        if (errno == EINTR) continue;
        errors_.Send(stop_, Errno("poll"));
        return;
      }
      if (!(fds[0].revents & POLLIN)) continue;
      ssize_t len = read(ifd_.get(), buf, sizeof buf);
      if (len < 0) {
        // The descriptor is non-blocking; EAGAIN means nothing was left to read, and the loop
        // returns to poll.
        if (errno == EINTR || errno == EAGAIN) continue;
        errors_.Send(stop_, Errno("read"));
        return;
      }
      for (char* p = buf; p < buf + len;) {
        auto* ev = reinterpret_cast<struct inotify_event*>(p);
        // Records vary in length: a header plus ev->len bytes of name. Stepping on at once lets
        // each continue below reach the next record.
        p += sizeof(struct inotify_event) + ev->len;
        if (ev->mask & IN_Q_OVERFLOW) {
          if (!errors_.Send(stop_, base::Error::New("inotify queue overflow"))) return;
          continue;
        }
        FileEvent fe;
        {
          std::lock_guard lock(mu_);
          auto it = paths_.find(ev->wd);
          if (it == paths_.end()) continue;
          fe.name = it->second;
          if (ev->mask & IN_IGNORED) {
            paths_.erase(it);
            // The watched file is gone. When another file has taken its name (a new file renamed
            // over it), that one is watched from now on and reported as created, as Windows,
            // which watches the name, reports it.
            int wd = inotify_add_watch(ifd_.get(), fe.name.c_str(), kWatchMask);
            // The name is free, so there is nothing left to watch; the removal itself came earlier
            // as IN_DELETE_SELF.
            if (wd < 0) continue;
            paths_[wd] = fe.name;
            fe.ops = kFileCreate;
          }
        }
        if (ev->mask & IN_CREATE) fe.ops |= kFileCreate;
        // Writing and then closing a file can therefore produce more than one write event.
        if (ev->mask & (IN_MODIFY | IN_CLOSE_WRITE)) fe.ops |= kFileWrite;
        if (ev->mask & IN_DELETE_SELF) fe.ops |= kFileRemove;
        if (ev->mask & IN_MOVE_SELF) fe.ops |= kFileRename;
        if (ev->mask & IN_ATTRIB) fe.ops |= kFileChmod;
        if (fe.ops == 0) continue;
        if (!events_.Send(stop_, std::move(fe))) return;
      }
    }
  }

  UniqueFd ifd_;
  UniqueFd wake_;
  base::Context stop_;
  std::mutex mu_;
  bool closed_ = false;
  std::map<int, std::string> paths_;
  base::Channel<FileEvent> events_{0};
  base::Channel<base::Error> errors_{0};
  // Started in the constructor's body, when the members it uses already exist.
  std::thread reader_;
};

}  // namespace

base::Result<std::unique_ptr<FileWatcher>> NewFileWatcher() {
  UniqueFd ifd(inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
  if (!ifd) return Errno("inotify_init1");
  UniqueFd wake(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake) return Errno("eventfd");
  return std::unique_ptr<FileWatcher>(std::make_unique<InotifyWatcher>(std::move(ifd), std::move(wake)));
}

}  // namespace agent::platform
