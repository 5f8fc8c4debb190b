/*
 * Trades a secret for a token in two POSTs: the first response's header brings a challenge,
 * ComputeResponse turns it into a one-time password, and the second request carries that password
 * in a header and gets the token back in another. A single Handshake holds the URL and the cluster
 * across tries, so what one try learns from a redirect decides where the next one starts.
 * RequestJWT runs Try once or passes it to the retry client, and collects the token through a
 * captured variable because the retried operation returns just an error.
 */
#include "internal/ocra/ocra.h"

#include <algorithm>

#include "internal/util/util.h"
#include "internal/ocra/retry/retry.h"
#include "internal/webclient/webclient.h"
#include "internal/fxlog/bounded.h"
#include "libs/base/cut.h"
#include "libs/core/base64.h"
#include "libs/ostrand_ocra/ocra.h"

namespace agent::ocra {

const base::Error ErrPermanentServerErrorResponse = base::Error::New("permanent error response from server");
const base::Error ErrTransientServerErrorResponse = base::Error::New("transient error response from server");
const base::Error errOcraRequestFailure = base::Error::New("ocra request failed");
const base::Error errEmptyQuestion = base::Error::New("empty ocra question");
const base::Error errEmptySecOrQuestion = base::Error::New("empty secret or ocra question");
const base::Error errCreateFail = base::Error::New("ocra create fail");
const base::Error errOTPCreateFail = base::Error::New("ocra OTP generation failed");
const base::Error errSecretDecodeFail = base::Error::New("secret decode failed");

namespace {

constexpr std::string_view kChallengeHeader = "x-corvel-ocra-challenge";
constexpr std::string_view kResponseHeader = "x-corvel-ocra-response";

// "message: fixed text", the fixed error (and the cause, when there is one) kept identifiable.
base::Error Under(const base::Error& fixed, std::string_view message, const base::Error& cause = {}) {
  // Under(errSecretDecodeFail, "empty secret") reads "empty secret: secret decode failed". The
  // text of `cause` is not added here, so a caller that wants it shown passes it as the message
  // too.
  std::vector<base::Error> causes = {fixed};
  if (cause) causes.push_back(cause);
  return base::Error::Wrap(fmt::format("{}: {}", message, fixed.Text()), std::move(causes));
}

// The state of one handshake, shared by its tries and by nobody else.
struct Handshake {
  // Held by reference: the caller's logger and clock must outlive the handshake, which lives only
  // as long as the RequestJWT call.
  const fxlog::Logger& logger;
  // An own copy, because the tries rewrite URL and Headers.
  RequestParams params;
  base::Clock& clock;  // of the request deadlines and the waits between tries
  // Empty until a redirect names a cluster; a later try without a redirect leaves it as it is.
  std::string cluster;
};

// The HTTP client of one request of the handshake. Its redirect hook keeps the client's bound of
// 10 redirects: a target that redirects to itself costs a few requests, not a request deadline's
// worth of them.
webclient::Client NewHTTPClient(const Handshake& hs, webclient::RedirectHook check_redirect) {
  webclient::Options options;
  // Each request gets a client of its own, so the timeout starts afresh for the second request.
  options.timeout = hs.params.Timeout;
  options.check_redirect = std::move(check_redirect);
  options.clock = &hs.clock;
  return webclient::Client(std::move(options));
}

// The error of a status of 400 or above; `what` is "requesting ocra challenge" or "sending ocra
// response", `sending` the end of the error text. The body only goes to the log: a failure to read
// it leaves the status to decide.
base::Error ServerError(const fxlog::Logger& logger, webclient::Response& resp, std::string_view what,
                        std::string_view sending) {
  if (base::Error err = resp.ReadBody()) logger.Warnf("failed to read response body: {}", err);
  // The kind only selects the log text and the fixed error: 403 is permanent, 503 transient. Try
  // returns both in the same way, and nothing here ends the retries for a permanent one.
  bool permanent = IsPermanentErrorStatus(resp.status_code);
  logger.Error(fmt::format("{} server error {}", permanent ? "permanent" : "transient", what),
               {{"response code", resp.status_code}, fxlog::Cut("response", resp.body)});
  return base::Wrapf("{}: received {} {}", permanent ? ErrPermanentServerErrorResponse : ErrTransientServerErrorResponse,
                     resp.status_code, sending);
}

struct Challenge {
  std::string text;
  std::string cluster;  // learnt from the redirects of this request
};

base::Result<Challenge> requestOcraChallenge(const base::Context& ctx, Handshake& hs) {
  auto req = webclient::NewRequest("POST", hs.params.URL);
  if (!req.ok()) {
    hs.logger.Error("creating HTTP RequestWithContext failed", {{"error", req.error()}});
    return req.error();
  }
  Challenge out;
  // Each hop overwrites the cluster, so the last redirect decides, and a last hop to a host
  // without a cluster label empties it again. The limit is checked first, so a refused redirect
  // teaches nothing.
  auto learn_cluster = [&](const webclient::Request& next, const std::vector<webclient::Request>& via) {
    if (base::Error err = webclient::CheckRedirectLimit(next, via)) return err;
    out.cluster = util::FetchClusterFromCorvelHostname(webclient::Hostname(next.url));
    hs.logger.Infof("fetched cluster from redirect: {}", base::CutText(out.cluster));
    return base::Error();
  };
  auto resp = NewHTTPClient(hs, learn_cluster).Do(ctx, std::move(*req));
  if (!resp.ok()) {
    hs.logger.Errorf("request failed with error: {}", resp.error());
    // The transport error serves as both message and cause, which keeps it readable in the text
    // and identifiable next to errOcraRequestFailure.
    return Under(errOcraRequestFailure, resp.error().Text(), resp.error());
  }
  if (resp->status_code >= 400) {
    return ServerError(hs.logger, *resp, "requesting ocra challenge", "sending ocra request");
  }
  out.text = resp->header.Get(kChallengeHeader);
  // Any status below 400 gets this far, so a plain 200 without the challenge header fails here and
  // not later in ComputeResponse.
  if (out.text.empty()) return Under(errOcraRequestFailure, "empty challenge");
  return out;
}

base::Result<std::string> sendOcraResponse(const base::Context& ctx, Handshake& hs, const std::string& otp) {
  // Replaces the whole map, so neither headers from the caller nor the password of an earlier try
  // go out with this request.
  hs.params.Headers = {{std::string(kResponseHeader), otp}};
  auto req = webclient::NewRequest("POST", hs.params.URL);
  if (!req.ok()) {
    hs.logger.Error("creating HTTP RequestWithContext failed", {{"error", req.error()}});
    return req.error();
  }
  for (const auto& [name, value] : hs.params.Headers) req->header.Set(name, value);
  // Only the redirect limit applies here; a redirect of the answer does not change the cluster.
  auto resp = NewHTTPClient(hs, webclient::CheckRedirectLimit).Do(ctx, std::move(*req));
  if (!resp.ok()) return base::Wrapf("error sending ocra challenge response: {}", resp.error());
  if (resp->status_code >= 400) {
    return ServerError(hs.logger, *resp, "sending ocra response", "sending ocra response");
  }
  std::string jwt = resp->header.Get(hs.params.JWTHeader);
  // A success status without the token counts as a failure, so under WithRetry it leads to a new
  // handshake with a new challenge.
  if (jwt.empty()) return base::Errorf("failed to find jwt in {} header", hs.params.JWTHeader);
  return jwt;
}

base::Result<std::string> Try(const base::Context& ctx, Handshake& hs) {
  hs.logger.Info("1: Request Ocra Challenge", {{"url", hs.params.URL}});
  auto challenge = requestOcraChallenge(ctx, hs);
  if (!challenge.ok()) return challenge.error();
  // The URL must move before the answer is sent, so that the answer goes straight to the cluster.
  // After a redirect to kestle.c1.prod.corvel.localhost, a URL on kestle.prod.corvel.localhost
  // becomes one on that host for this answer and all later tries. An empty cluster keeps what an
  // earlier try learnt.
  if (!challenge->cluster.empty()) {
    hs.cluster = challenge->cluster;
    hs.logger.Infof("redirected to cluster {}", base::CutText(hs.cluster));
    hs.params.URL = util::GetCorvelURLWithCluster(hs.logger, hs.params.URL, hs.cluster);
  }
  hs.logger.Info("Received Ocra challenge");
  auto otp = ComputeResponse(hs.params.Secret, Bytes(challenge->text.begin(), challenge->text.end()), kOcraSuite,
                             hs.logger);
  if (!otp.ok()) return otp.error();
  hs.logger.Info("Calculated Ocra response");
  hs.logger.Info("2: Send Ocra Response", {{"url", hs.params.URL}});
  return sendOcraResponse(ctx, hs, *otp);
}

}  // namespace

bool IsPermanentErrorStatus(int status) {
  return std::find(PermanentErrorStatusCodes.begin(), PermanentErrorStatusCodes.end(), status) !=
         PermanentErrorStatusCodes.end();
}

JWTResult RequestJWT(const base::Context& ctx, const fxlog::Logger& logger, RequestParams params, base::Clock& clock) {
  // Created outside the retried operation; inside it, each try would start again from the general
  // host.
  Handshake hs{logger, std::move(params), clock, {}};
  std::string token;
  auto once = [&]() -> base::Error {
    auto r = Try(ctx, hs);
    // Overwritten by each try, so a failure cannot leave an older token behind.
    token = r.ok() ? *r : std::string();
    return r.error();
  };
  base::Error err;
  if (hs.params.WithRetry) {
    err = retry::NewClient(logger, hs.params.MaxRetryTime, clock)->RetryWithContext(ctx, once);
  } else {
    err = once();
  }
  // Keeps the rule that an absent error comes with a token. The cluster is returned even next to
  // an error.
  if (!err && token.empty()) err = base::Wrapf("{}: {}", errOcraRequestFailure, "failed to complete ocra handshake");
  return {token, hs.cluster, err};
}

base::Result<std::string> ComputeResponse(const Bytes& secret, const Bytes& question, std::string_view suite,
                                          const fxlog::Logger& logger) {
  // Checked before the suite, so an empty input is reported as such whatever suite was asked for.
  if (secret.empty() || question.empty()) {
    logger.Error("secret or OCRA challenge question was empty");
    return errEmptySecOrQuestion;
  }
  auto o = ostrand_ocra::NewOCRA(suite);
  if (!o.ok()) {
    logger.Error("failed to create ocra struct for given ocraSuite", {{"error", o.error()}});
    return Under(errCreateFail, o.error().Text());
  }
  // In kOcraSuite the data input is the question alone (QN08), so the arguments for the other OCRA
  // inputs stay zero or empty.
  auto otp = (*o)->OTP(secret, 0, 0, question, {}, "");
  if (!otp.ok()) {
    logger.Error("generating ocra OTP failed", {{"error", otp.error()}});
    // The library's error goes out as it is; errOTPCreateFail stands only for a call that
    // succeeded with an empty text.
    return otp.error();
  }
  std::string text = otp->String();
  if (text.empty()) return errOTPCreateFail;
  return text;
}

base::Result<Bytes> DecodeSecret(std::string_view text) {
  if (text.empty()) return Under(errSecretDecodeFail, "empty secret");
  auto decoded = core::DecodeStdBase64(text);
  // The decoder's offset survives in the text: "Q" gives "illegal base64 data at input byte 0:
  // secret decode failed".
  if (!decoded.ok()) return Under(errSecretDecodeFail, decoded.error().Text());
  return Bytes(decoded->begin(), decoded->end());
}

}  // namespace agent::ocra
