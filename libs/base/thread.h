// Threads that nobody joins: a task whose end its owner learns of otherwise (a WaitGroup, a
// channel, a context).
#pragma once

#include <functional>
#include <string>

namespace base {

// Runs `fn` on a thread of its own that is never joined. The thread is detached before `fn` runs.
// A plain std::thread(...).detach() lets a short task end first, and MinGW's thread library then
// tears down the ended thread's record while handing it to the next new thread: under load a
// thread started later hangs for ever on a lock, or the process faults.
void StartDetached(std::function<void()> fn);

// Names the calling thread (as the OS shows it; Linux keeps at most 15 characters).
void NameThisThread(const std::string& name);

// Runs a task of a long-lived thread: an exception that escapes it is written to stderr, naming
// `owner`, and the thread goes on.
void RunTask(const std::string& owner, const std::function<void()>& fn);

}  // namespace base
