#include "internal/webclient/webclient.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <future>
#include <map>
#include <mutex>
#include <thread>

#include <fmt/format.h>

namespace agent::webclient {
namespace {

// A plain HTTP peer on 127.0.0.1 that answers with raw bytes, so that a test can cut a body short
// or leave it hanging: connection i reads one request and gets replies[i] (the last one for every
// later connection). The connection is then closed, or with `hold` left open until the server
// ends.
class RawServer {
 public:
  // `replies` must hold at least one entry, because Serve falls back to the last one. An empty
  // string is a valid entry and sends nothing.
  RawServer(std::vector<std::string> replies, bool hold) : replies_(std::move(replies)), hold_(hold) {
    listener_ = socket(AF_INET, SOCK_STREAM, 0);
    // The port stays zero, so the kernel picks a free one and getsockname reads it back for Url.
    // Tests can therefore run side by side without agreeing on ports.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    EXPECT_EQ(bind(listener_, reinterpret_cast<sockaddr*>(&addr), len), 0);
    EXPECT_EQ(listen(listener_, 8), 0);
    EXPECT_EQ(getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    port_ = ntohs(addr.sin_port);
    EXPECT_EQ(pipe(stop_), 0);
    // The thread starts last, since Serve uses the listener and the stop pipe at once.
    thread_ = std::jthread([this] { Serve(); });
  }
  ~RawServer() {
    // The byte is never read back, so the pipe stays readable and every later Readable call
    // returns false too, whichever wait Serve is in. The descriptors are closed only after the
    // join, when the thread can no longer poll them.
    EXPECT_EQ(write(stop_[1], "x", 1), 1);
    thread_.join();
    for (int fd : {listener_, stop_[0], stop_[1]}) close(fd);
  }

  std::string Url(std::string_view path = "/") const { return fmt::format("http://127.0.0.1:{}{}", port_, path); }
  // The request lines received, oldest first.
  std::vector<std::string> RequestLines() {
    std::lock_guard lock(mu_);
    return request_lines_;
  }

 private:
  // Waits for `fd` to be readable; false when the server is ending.
  bool Readable(int fd) {
    // The wait has no time limit; only data, a closed peer or the stop pipe ends it. When both
    // descriptors are ready the stop wins, so a pending connection does not delay the end. A poll
    // error also counts as ending.
    pollfd fds[2] = {{fd, POLLIN, 0}, {stop_[0], POLLIN, 0}};
    return poll(fds, 2, -1) > 0 && (fds[1].revents & POLLIN) == 0;
  }

  void Serve() {
    // `i` counts accepted connections and so selects the reply. Connections are served one after
    // another, never in parallel.
    for (size_t i = 0; Readable(listener_); ++i) {
      int conn = accept(listener_, nullptr, nullptr);
      if (conn < 0) return;
      std::string request;
      char buf[4096];
      // Reads up to the blank line that ends the header fields, which may take several reads. A
      // request body is not waited for, and a peer that closes early leaves what came so far.
      while (request.find("\r\n\r\n") == std::string::npos && Readable(conn)) {
        ssize_t n = read(conn, buf, sizeof buf);
        if (n <= 0) break;
        request.append(buf, static_cast<size_t>(n));
      }
      {
        // The line is recorded before the reply is written, so a test that has received a response
        // finds its request in RequestLines.
        std::lock_guard lock(mu_);
        request_lines_.push_back(request.substr(0, request.find("\r\n")));
      }
      // With two replies, connections 0, 1 and 2 get entries 0, 1 and 1.
      const std::string& reply = replies_[std::min(i, replies_.size() - 1)];
      EXPECT_EQ(write(conn, reply.data(), reply.size()), static_cast<ssize_t>(reply.size()));
      // The result does not matter here: the call blocks until the destructor writes to the pipe.
      // A holding server thus serves a single connection and takes no further one.
      if (hold_) Readable(stop_[0]);
      close(conn);
    }
  }

  std::vector<std::string> replies_;
  bool hold_;
  int listener_ = -1;
  int port_ = 0;
  int stop_[2] = {-1, -1};
  std::mutex mu_;
  std::vector<std::string> request_lines_;
  // Declared last, so that it is destroyed before the fields its function uses.
  std::jthread thread_;
};


TEST(Header, NamesMatchWithoutRegardToCase) {
  Header h;
  h.Add("X-Corvel-Ocra-Challenge", "1234");
  h.Add("set-cookie", "a");
  h.Add("Set-Cookie", "b");
  EXPECT_EQ(h.Get("x-corvel-ocra-challenge"), "1234");
  EXPECT_EQ(h.Get("X-CORVEL-OCRA-CHALLENGE"), "1234");
  EXPECT_EQ(h.Values("SET-COOKIE"), (std::vector<std::string>{"a", "b"}));
  // Set removes both earlier fields, although they were added in different letter cases, and
  // leaves one value.
  h.Set("SET-COOKIE", "c");
  EXPECT_EQ(h.Values("set-cookie"), (std::vector<std::string>{"c"}));
  h.Del("x-corvel-OCRA-challenge");
  EXPECT_FALSE(h.Has("X-Corvel-Ocra-Challenge"));
  // Get gives an empty string for an absent name, so only Has can tell it from a field with an
  // empty value.
  EXPECT_EQ(h.Get("missing"), "");
}

TEST(NewRequest, RefusesAddressesThatDoNotParse) {
  EXPECT_TRUE(NewRequest("POST", "https://kestle.prod.corvel.localhost:18443/v2/x/jwt").ok());
  EXPECT_FALSE(NewRequest("POST", "https://bad host/").ok());
  EXPECT_FALSE(NewRequest("POST", "://nothing").ok());
  EXPECT_FALSE(NewRequest("POST", "").ok());
  auto ftp = NewRequest("GET", "ftp://example.localhost/file");
  ASSERT_FALSE(ftp.ok());
  // The address itself is well formed; it is the scheme that is refused, and the error names it.
  EXPECT_EQ(ftp.error().Text(), "unsupported protocol scheme \"ftp\"");
}

TEST(Hostname, DropsPortAndBrackets) {
  EXPECT_EQ(Hostname("https://Kestle.C1.prod.corvel.localhost:18443/a?b"), "kestle.c1.prod.corvel.localhost");
  EXPECT_EQ(Hostname("http://[::1]:80/"), "::1");
  EXPECT_EQ(Hostname("not a url"), "");
}

TEST(ProxyFromEnvironment, EitherLetterCaseUpperFirst) {
  struct Case {
    std::map<std::string, std::string> env;
    std::string url;
    std::string proxy;
    std::string no_proxy;
  } cases[] = {
      {{{"HTTPS_PROXY", "http://upper:1"}, {"https_proxy", "http://lower:2"}}, "https://a.localhost/", "http://upper:1",
       ""},
      {{{"https_proxy", "http://lower:2"}}, "https://a.localhost/", "http://lower:2", ""},
      {{{"HTTPS_PROXY", ""}, {"https_proxy", "http://lower:2"}}, "https://a.localhost/", "http://lower:2", ""},
      {{{"HTTP_PROXY", "http://plain:3"}}, "https://a.localhost/", "", ""},
      {{{"HTTP_PROXY", "http://plain:3"}}, "http://a.localhost/", "http://plain:3", ""},
      {{{"http_proxy", "http://plain:4"}}, "http://a.localhost/", "http://plain:4", ""},
      {{{"HTTPS_PROXY", "http://p:1"}, {"no_proxy", ".corvel.localhost"}}, "https://a.localhost/", "http://p:1",
       ".corvel.localhost"},
      {{{"HTTPS_PROXY", "http://p:1"}, {"NO_PROXY", "x"}, {"no_proxy", "y"}}, "https://a.localhost/", "http://p:1",
       "x"},
      // Loopback never goes through a proxy.
      {{{"HTTPS_PROXY", "http://p:1"}}, "https://localhost:8443/", "", ""},
      {{{"HTTPS_PROXY", "http://p:1"}}, "https://127.0.0.1:8443/", "", ""},
      {{{"HTTPS_PROXY", "http://p:1"}}, "https://[::1]:8443/", "", ""},
      {{}, "https://a.localhost/", "", ""},
  };
  // An upper-case variable that is set but empty counts as unset, so the lower-case one applies.
  // HTTP_PROXY has no effect on an https address. The exception list is returned as it stands,
  // even when it does not cover the address, and a name such as a.localhost still gets the proxy,
  // unlike localhost itself.
  for (const Case& c : cases) {
    auto getenv = [&](const char* name) -> const char* {
      auto it = c.env.find(name);
      // The pointer leads into the map of the current case, which outlives the call to
      // ProxyFromEnvironment. A null pointer stands for an unset variable, as with the C function.
      return it == c.env.end() ? nullptr : it->second.c_str();
    };
    ProxySettings s = ProxyFromEnvironment(c.url, getenv);
    EXPECT_EQ(s.proxy, c.proxy) << c.url;
    EXPECT_EQ(s.no_proxy, c.no_proxy) << c.url;
  }
}

TEST(Client, NoResponseIsAnErrorNamingTheRequest) {
  // The second initializer is the redirect hook, left empty so that the default limit applies; the
  // remaining options keep their defaults.
  Client client(Options{std::chrono::seconds(5), nullptr});
  auto req = NewRequest("POST", "https://127.0.0.1:1/v2/jwt");
  ASSERT_TRUE(req.ok());
  auto resp = client.Do(base::Context::Background(), *req);
  ASSERT_FALSE(resp.ok());
  // The text begins with the method in title case and the quoted address. What follows depends on
  // the connection failure, so only the prefix is compared.
  EXPECT_TRUE(resp.error().Text().starts_with("Post \"https://127.0.0.1:1/v2/jwt\": ")) << resp.error().Text();
}

TEST(Client, AnEndedContextSendsNothing) {
  base::Context ctx = base::Context::WithCancel(base::Context::Background());
  ctx.Cancel();
  auto req = NewRequest("GET", "https://127.0.0.1:1/");
  ASSERT_TRUE(req.ok());
  auto resp = Client().Do(ctx, *req);
  ASSERT_FALSE(resp.ok());
  // A failed connection would not have this cause, so the check shows that the cancellation is
  // what ended Do.
  EXPECT_TRUE(base::Is(resp.error(), base::kErrCanceled));
}


TEST(Client, StatusAndHeadersOutliveABodyCutShort) {
  // The reply promises 100 bytes, sends 3 and closes the connection. Do must still succeed, and
  // only ReadBody may report the missing 97.
  RawServer server({"HTTP/1.1 401 Unauthorized\r\nContent-Length: 100\r\nX-Reason: refused\r\n\r\nabc"}, false);
  auto req = NewRequest("POST", server.Url("/v2/jwt"));
  ASSERT_TRUE(req.ok());
  auto resp = Client(Options{base::seconds(30), nullptr}).Do(base::Context::Background(), *req);
  ASSERT_TRUE(resp.ok()) << resp.error().Text();
  EXPECT_EQ(resp->status_code, 401);
  EXPECT_EQ(resp->header.Get("x-reason"), "refused");
  EXPECT_TRUE(resp->body.empty());
  base::Error err = resp->ReadBody();
  ASSERT_TRUE(err);
  // The 30 second timeout only guards against a hang: the error has to come from the closed
  // connection, not from waiting it out.
  EXPECT_FALSE(base::Is(err, base::kErrDeadlineExceeded)) << err.Text();
  EXPECT_EQ(resp->body, "abc");
  // Reading again gives the same end.
  EXPECT_EQ(resp->ReadBody().Text(), err.Text());
  EXPECT_EQ(resp->body, "abc");
}

TEST(Client, BodiesAreBounded) {
  struct Case {
    size_t length;
    bool chunked;
    bool refused;
  } cases[] = {{16, false, false}, {17, false, true}, {16, true, false}, {17, true, true}, {100000, false, true}};
  // The bound is 16 bytes, so 16 pass and 17 fail. A chunked body does not announce its total
  // length, so there the bound has to be found while reading; the chunk size is written in
  // hexadecimal, 17 as 11.
  for (const Case& c : cases) {
    std::string body(c.length, 'b');
    std::string reply = c.chunked ? fmt::format("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n{:x}\r\n{}\r\n0\r\n\r\n",
                                                body.size(), body)
                                  : fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\n\r\n{}", body.size(), body);
    RawServer server({reply}, false);
    auto req = NewRequest("GET", server.Url());
    ASSERT_TRUE(req.ok());
    Options o;
    o.max_body_size = 16;
    auto resp = Client(o).Do(base::Context::Background(), *req);
    // Do succeeds even when Content-Length already exceeds the bound; the refusal belongs to
    // ReadBody.
    ASSERT_TRUE(resp.ok()) << resp.error().Text();
    base::Error err = resp->ReadBody();
    if (c.refused) {
      EXPECT_EQ(err.Text(), "response body larger than 16 bytes") << c.length;
      EXPECT_EQ(resp->body, std::string(16, 'b')) << c.length;
    } else {
      EXPECT_FALSE(err) << c.length << ": " << err.Text();
      EXPECT_EQ(resp->body, body);
    }
  }
  EXPECT_EQ(Options().max_body_size, kDefaultMaxBodySize);
}

// A streamed body reaches the sink in pieces and never collects in the response; the sink's error
// ends the transfer as it is, and the bound holds as for ReadBody.
TEST(Client, StreamedBodiesPassThroughTheSink) {
  // 3 MiB, 3145728 bytes, is large enough that the body must reach the sink in more than one
  // piece.
  const std::string big(size_t{3} << 20, 'z');
  const base::Error full = base::Error::New("disk full");
  struct Case {
    std::string body;
    size_t max_body;
    bool sink_fails;
    std::string error;
  } cases[] = {
      {big, SIZE_MAX, false, ""},
      // Small enough for the socket buffers: the peer's write completes although the client stops.
      {std::string(size_t{64} << 10, 'y'), SIZE_MAX, true, "disk full"},
      {std::string(17, 'b'), 16, false, "response body larger than 16 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    RawServer server({fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\n\r\n{}", c.body.size(), c.body)}, false);
    auto req = NewRequest("GET", server.Url());
    ASSERT_TRUE(req.ok());
    Options o;
    o.max_body_size = c.max_body;
    auto resp = Client(o).Do(base::Context::Background(), *req);
    ASSERT_TRUE(resp.ok()) << resp.error().Text();
    std::string got;
    size_t pieces = 0;
    base::Error err = resp->ReadBodyTo([&](std::string_view piece) {
      ++pieces;
      got.append(piece);
      return c.sink_fails ? full : base::Error();
    });
    EXPECT_TRUE(resp->body.empty());
    if (c.error.empty()) {
      EXPECT_FALSE(err) << err.Text();
      EXPECT_EQ(got.size(), c.body.size());
      EXPECT_GT(pieces, 1u);
    } else {
      EXPECT_EQ(err.Text(), c.error);
    }
    if (c.sink_fails) {
      // The sink's own error must come back, not just one with the same text, and the sink must
      // not be called again after it failed.
      EXPECT_TRUE(base::Is(err, full));
      EXPECT_EQ(pieces, 1u);
    }
  }
}

// The request's deadline is kept on the clock of the options: moving a fake clock past it ends a
// request that waits for its header fields, and one whose body stalls after them.
TEST(Client, TheTimeoutRunsOnTheGivenClock) {
  // The options keep a pointer to this clock, so it must outlive each request made with them,
  // including responses whose body is still open.
  base::FakeClock clock;
  Options o;
  o.timeout = base::hours(1);
  o.clock = &clock;
  // Ends the requests should the fake clock not.
  base::Context ctx = base::Context::WithCancel(base::Context::Background());
  struct CancelAtEnd {
    base::Context c;
    ~CancelAtEnd() { c.Cancel(); }
  } cancel_at_end{ctx};

  // The empty reply on a held connection leaves Do waiting for a status line that never comes.
  RawServer silent({""}, true);
  auto req = NewRequest("GET", silent.Url());
  ASSERT_TRUE(req.ok());
  auto pending = std::async(std::launch::async, [&] { return Client(o).Do(ctx, *req); });
  // Do has to be waiting on the clock before it moves. Had the clock moved first, the deadline
  // would be counted from the later time and lie an hour ahead again.
  ASSERT_TRUE(clock.BlockUntilPending(1));
  clock.Advance(base::hours(1));
  ASSERT_EQ(pending.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  auto resp = pending.get();
  ASSERT_FALSE(resp.ok());
  EXPECT_TRUE(base::Is(resp.error(), base::kErrDeadlineExceeded)) << resp.error().Text();
  EXPECT_EQ(resp.error().Text(), fmt::format("Get \"{}\": context deadline exceeded", silent.Url()));

  // The header fields are enough for Do; the stalled body is the body's failure.
  RawServer stalled({"HTTP/1.1 200 OK\r\nContent-Length: 10\r\nX-Corvel-Ocra-Challenge: 12345678\r\n\r\nfive!"}, true);
  // The earlier task captured `req` by reference, so it may be assigned again only because that
  // task has finished.
  req = NewRequest("POST", stalled.Url());
  ASSERT_TRUE(req.ok());
  auto headers = std::async(std::launch::async, [&] { return Client(o).Do(ctx, *req); });
  ASSERT_EQ(headers.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  resp = headers.get();
  ASSERT_TRUE(resp.ok()) << resp.error().Text();
  EXPECT_EQ(resp->status_code, 200);
  EXPECT_EQ(resp->header.Get("x-corvel-ocra-challenge"), "12345678");
  auto body = std::async(std::launch::async, [&] { return resp->ReadBody(); });
  // The second request began at hour one of the fake clock, so its deadline is hour two. It was
  // set when Do started, not when ReadBody did, and this step reaches it.
  clock.Advance(base::hours(1));
  ASSERT_EQ(body.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_TRUE(base::Is(body.get(), base::kErrDeadlineExceeded));
  EXPECT_EQ(resp->body, "five!");
}

TEST(Client, ARelativeLocationResolvesAgainstTheRequest) {
  RawServer server({"HTTP/1.1 302 Found\r\nLocation: next?x=1\r\nContent-Length: 7\r\n\r\nignored",
                    "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\ndone"},
                   false);
  auto req = NewRequest("POST", server.Url("/v2/first"), "payload");
  ASSERT_TRUE(req.ok());
  auto resp = Client().Do(base::Context::Background(), *req);
  ASSERT_TRUE(resp.ok()) << resp.error().Text();
  // The last path segment is replaced: /v2/first with next?x=1 gives /v2/next?x=1. The 302 also
  // turns the POST into a GET, and the first reply's body is not part of the result.
  EXPECT_EQ(resp->url, server.Url("/v2/next?x=1"));
  ASSERT_FALSE(resp->ReadBody());
  EXPECT_EQ(resp->body, "done");
  EXPECT_EQ(server.RequestLines(),
            (std::vector<std::string>{"POST /v2/first HTTP/1.1", "GET /v2/next?x=1 HTTP/1.1"}));
}

// The rule of RedirectWithinHostsOf: the configured addresses' hosts, in any letter case, with or
// without a trailing dot and on any port; nothing else, and never past the redirect limit.
TEST(RedirectWithinHostsOf, OnlyTheConfiguredHosts) {
  const RedirectHook hook = RedirectWithinHostsOf(
      {"https://Downloads.Corvel.localhost:18445/endpoint", "https://daily.corvel.localhost.:18445/endpoint"});
  struct Case {
    const char* target;
    bool followed;
  } cases[] = {
      {"https://downloads.corvel.localhost:18445/endpoint/moved", true},
      {"https://DOWNLOADS.corvel.localhost/other", true},
      {"https://downloads.corvel.localhost.:9/x", true},
      {"https://daily.corvel.localhost/x", true},
      {"https://stage.corvel.localhost:18445/endpoint/x", false},
      {"https://evil.downloads.corvel.localhost/x", false},
      {"https://downloads.corvel.localhost.evil/x", false},
      {"https://127.0.0.1:18445/endpoint/x", false},
      {"https://user@localhost:18445/x", false},
  };
  Request first;
  first.method = "GET";
  first.url = "https://downloads.corvel.localhost:18445/endpoint/a";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    Request next;
    next.method = "GET";
    next.url = c.target;
    // With one request in `via` the redirect limit plays no part, so the host alone decides.
    // Subdomains and longer names that merely begin with an allowed host are refused, and
    // user@localhost is judged by localhost.
    base::Error err = hook(next, {first});
    EXPECT_EQ(!err, c.followed) << err.Text();
    if (!c.followed) {
      // The error lists the allowed hosts in the order configured, in lower case and without
      // trailing dot or port.
      EXPECT_EQ(err.Text(), fmt::format("Get \"{}\": refused redirect to host {}: not one of the allowed hosts "
                                        "downloads.corvel.localhost, daily.corvel.localhost",
                                        c.target, Hostname(c.target)));
    }
  }
  // The hop limit stays.
  Request next;
  next.method = "GET";
  next.url = "https://downloads.corvel.localhost/again";
  // `via` counts the requests already sent, the first one included: with ten the hook refuses an
  // allowed host, with nine it lets the redirect pass.
  std::vector<Request> via(10, first);
  EXPECT_EQ(hook(next, via).Text(), "Get \"https://downloads.corvel.localhost/again\": stopped after 10 redirects");
  via.pop_back();
  EXPECT_FALSE(hook(next, via));
}

// Through the client: a redirect from 127.0.0.1 to localhost (the same machine under another host
// name) is followed only when localhost is one of the hosts; refused, nothing is sent there.
TEST(RedirectWithinHostsOf, ARedirectToAnotherHostFailsTheRequest) {
  for (bool allowed : {false, true}) {
    SCOPED_TRACE(allowed);
    // Created before the redirecting server, whose reply has to contain this one's port.
    RawServer target({"HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\ndone"}, false);
    std::string moved = target.Url("/moved");
    moved.replace(moved.find("127.0.0.1"), 9, "localhost");
    RawServer first({fmt::format("HTTP/1.1 302 Found\r\nLocation: {}\r\nContent-Length: 0\r\n\r\n", moved)}, false);
    std::vector<std::string> hosts = {first.Url("/")};
    // Differs from the redirect's host in letter case, trailing dot and port, none of which may
    // matter.
    if (allowed) hosts.push_back("http://LocalHost.:1/");
    Options o;
    o.check_redirect = RedirectWithinHostsOf(hosts);
    auto req = NewRequest("GET", first.Url("/first"));
    ASSERT_TRUE(req.ok());
    auto resp = Client(o).Do(base::Context::Background(), *req);
    EXPECT_EQ(first.RequestLines(), std::vector<std::string>{"GET /first HTTP/1.1"});
    if (allowed) {
      ASSERT_TRUE(resp.ok()) << resp.error().Text();
      ASSERT_FALSE(resp->ReadBody());
      EXPECT_EQ(resp->body, "done");
      EXPECT_EQ(target.RequestLines(), std::vector<std::string>{"GET /moved HTTP/1.1"});
    } else {
      ASSERT_FALSE(resp.ok());
      EXPECT_EQ(resp.error().Text(), fmt::format("Get \"{}\": refused redirect to host localhost: not one of the "
                                                 "allowed hosts 127.0.0.1",
                                                 moved));
      // The hook runs before the next request goes out, so a refused host sees no request at all.
      EXPECT_TRUE(target.RequestLines().empty());
    }
  }
}

}  // namespace
}  // namespace agent::webclient
