#include "cmd/shell/wshandler/lookup.h"

#include <atomic>
#include <memory>
#include <stdexcept>
#include <system_error>

#include <boost/asio/io_context.hpp>

#include "libs/base/thread.h"
#include "libs/base/waiter.h"

namespace shell::wshandler {

namespace {

// A name lookup cannot be interrupted, so it runs on a thread of its own that a dial ending first
// (its context or its time limit) leaves behind to finish alone. So that lookups that hang do not
// pile up, only this many may be running at once.
constexpr int kMaxLookups = 8;
std::atomic<int> lookupsRunning{0};

}  // namespace

base::Result<std::vector<std::string>> SystemLookup(const std::string& host, const std::string& port) {
  boost::asio::io_context ioc;
  boost::asio::ip::tcp::resolver resolver(ioc);
  boost::system::error_code ec;
  auto results = resolver.resolve(host, port, ec);
  if (ec) return base::Errorf("lookup {}: {}", host, ec.message());
  std::vector<std::string> out;
  for (const auto& e : results) out.push_back(e.endpoint().address().to_string());
  return out;
}

base::Result<std::vector<boost::asio::ip::tcp::endpoint>> LookupHost(const NameLookup& lookup, const std::string& host,
                                                                     const std::string& port,
                                                                     const base::Context& until, bool* ended) {
  enum : int { kCompleted, kEnded };
  // Shared with the lookup's thread, which may outlive this call.
  struct State {
    base::detail::Waiter waiter;
    base::Result<std::vector<std::string>> result = base::Error::New("lookup did not end");
  };
  unsigned short portNumber = 0;
  try {
    int n = std::stoi(port);
    if (n < 0 || n > 65535) throw std::out_of_range(port);
    portNumber = static_cast<unsigned short>(n);
  } catch (const std::exception&) {
    return base::Errorf("invalid port {}", port);
  }
  if (lookupsRunning.fetch_add(1) >= kMaxLookups) {
    lookupsRunning.fetch_sub(1);
    return base::Errorf("lookup {}: too many name lookups in progress", host);
  }
  auto st = std::make_shared<State>();
  try {
    base::StartDetached([st, lookup, host, port] {
      auto result = lookup(host, port);
      st->waiter.Claim(kCompleted, [&] { st->result = std::move(result); });
      lookupsRunning.fetch_sub(1);
    });
  } catch (const std::system_error& e) {
    lookupsRunning.fetch_sub(1);
    return base::Errorf("lookup {}: {}", host, e.what());
  }
  until.Register(&st->waiter, kEnded);
  *ended = st->waiter.Wait() == kEnded;
  until.Unregister(&st->waiter);
  if (*ended) return until.Err();
  if (!st->result) return st->result.error();
  std::vector<boost::asio::ip::tcp::endpoint> out;
  for (const std::string& a : *st->result) {
    boost::system::error_code ec;
    auto address = boost::asio::ip::make_address(a, ec);
    if (!ec) out.emplace_back(address, portNumber);
  }
  if (out.empty()) return base::Errorf("lookup {}: no such host", host);
  return out;
}

}  // namespace shell::wshandler
