#include "cmd/shell/wshandler/iorunner.h"

namespace shell::wshandler {

IoRunner::IoRunner() : work_(boost::asio::make_work_guard(ioc_)), thread_([this] { ioc_.run(); }) {}

void IoRunner::Stop() {
  std::call_once(stopped_, [this] {
    work_.reset();
    ioc_.stop();
    if (thread_.joinable()) thread_.join();
  });
}

void IoRunner::DriveFromCallers() {
  Stop();
  ioc_.restart();
  driven_work_.emplace(boost::asio::make_work_guard(ioc_));
  driven_ = true;
}

}  // namespace shell::wshandler
