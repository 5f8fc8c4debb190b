// Registration: the registration token from the OCRA handshake under the site secret, then the
// command "endUserAgentCreate" that gives the new agent ID and its secret.
#include <future>

#include <nlohmann/json.hpp>

#include "cmd/shell/kestle/tarnway.h"
#include "internal/ocra/ocra.h"
#include "internal/ocra/retry/retry.h"
#include "internal/osinfo/osinfo.h"
#include "internal/util/util.h"
#include "internal/webclient/webclient.h"
#include "internal/fxlog/bounded.h"
#include "libs/base/cut.h"
#include "libs/base/text.h"
#include "libs/base/thread.h"
#include "libs/core/base64.h"
#include "libs/core/encryption.h"

namespace shell::kestle {

namespace {

// Goes into each create body unchanged, so the same tenant and serial give the same body on every
// call.
constexpr const char* kRequestID = "ABCDSS-1238972-DGHJSDF-789123";
// Taken off the token's remaining life, so that the retry budget runs out before the token does.
constexpr base::Duration kBudgetMargin = std::chrono::minutes(5);
// The agent ID's longest form: a UUID's text.
constexpr size_t kMaxAgentIDLength = 36;

// When error is set, the two strings are empty. On success the cluster may still be empty, which
// means no redirection.
struct jwtReply {
  std::string jwt;
  std::string cluster;
  base::Error error;
};

// Decodes the tenant's secret first, so an undecodable one fails without a request. An empty token
// is not treated as an error here; retrieveRegistrationJWT checks for it.
jwtReply getRegistrationJwt(const base::Context& ctx, const TarnwayImpl& t, bool withRetry) {
  auto secret = agent::ocra::DecodeSecret(t.tenant.secret);
  if (!secret) return {{}, {}, secret.error()};
  agent::ocra::RequestParams p;
  // The tenant ID is escaped because it becomes one path segment: a slash inside it must not add a
  // level to the path.
  p.URL = t.apiHost + t.cfg.GatewayURLPrefix + agent::util::EscapePathSegment(t.tenant.ID) + t.cfg.GatewayURLSuffix;
  t.logger.Info("Requesting registration JWT", {{"URL", p.URL}});
  p.JWTHeader = t.cfg.JwtHeader;
  p.Secret = *secret;
  p.Timeout = t.cfg.RegistrationReqTimeout;
  p.MaxRetryTime = t.cfg.MaxOcraRetryDuration;
  p.WithRetry = withRetry;
  agent::ocra::JWTResult r = agent::ocra::RequestJWT(ctx, t.logger, std::move(p), *t.clock);
  if (r.error) return {{}, {}, r.error};
  t.logger.Info("Received registration JWT.");
  return {r.jwt, r.cluster, {}};
}

// The BIOS serial number; the query runs on a task of its own so that the end of `ctx` does not
// wait for a hung command.
base::Result<std::string> serialNumber(const base::Context& ctx) {
  // Shared with the detached task, which may still be running after this function has returned on
  // a finished context. Its own reference keeps the promise valid for the late set_value.
  auto promise = std::make_shared<std::promise<base::Result<std::string>>>();
  std::future<base::Result<std::string>> future = promise->get_future();
  base::StartDetached([promise] { promise->set_value(agent::osinfo::GetSerialNumber()); });
  // Looks at the context about every 20 milliseconds. A result that is ready wins over a finished
  // context, because the context is consulted only after a wait that timed out. Dropping a future
  // obtained from a promise does not block, unlike one from std::async.
  while (future.wait_for(std::chrono::milliseconds(20)) != std::future_status::ready) {
    if (ctx.Done()) return base::Wrapf("failed to get bios serial number: {}", ctx.Err());
  }
  return future.get();
}

// Makes a single try. CreateEndUser calls it directly or as the body of its retry loop, and the
// errors it returns for HTTP statuses carry a kind that base::Is can find.
base::Result<kestle::EndUser> sendCreateEndUserRequest(const base::Context& ctx, const agent::webclient::Client& client,
                                                       const std::string& url, const std::string& body,
                                                       const std::string& registrationJWT, const TarnwayImpl& t) {
  auto req = agent::webclient::NewRequest("POST", url, body);
  if (!req) {
    t.logger.Error(req.error().Text());
    return req.error();
  }
  req->header.Set(t.cfg.JwtHeader, registrationJWT);
  req->header.Set("Content-Type", "text/plain");
  t.logger.Infof("Registration 3: Sending HTTP POST endUserAgentCreate: {}", url);
  auto resp = client.Do(ctx, std::move(*req));
  if (!resp) return base::Wrapf("failed to send request: {}", resp.error());
  if (base::Error err = resp->ReadBody()) return base::Wrapf("Failed to read response body: {}", err);
  const int status = resp->status_code;
  // A status below 400 does not yet mean success: the reply must also hold a well-formed ID and a
  // secret that decrypts, otherwise the extraction error is returned.
  if (status < 400) {
    auto user = extractEnduserIDAndSecret(t.logger, resp->body, t.tenant.secret);
    if (user) t.logger.Infof("Enduser create. Agent ID: {}", base::CutText(user->ID));
    return user;
  }
  t.logger.Error("received an error from create end user API",
                 {{"response code", status}, agent::fxlog::Cut("response", resp->body)});
  // The kind is wrapped into the error because attemptRegistration returns permanent errors to its
  // caller and only logs the others.
  const base::Error& kind = agent::ocra::IsPermanentErrorStatus(status) ? agent::ocra::ErrPermanentServerErrorResponse
                                                                        : agent::ocra::ErrTransientServerErrorResponse;
  return base::Wrapf("{}: received {} from create end user API", kind, status);
}

}  // namespace

// The time from now to the token's expiry, less the margin. An expiry 60 minutes ahead gives 55
// minutes; one 3 minutes ahead gives minus 2, and CreateEndUser answers a negative budget with a
// single try. A token that cannot be parsed or has no expiry gets the default duration less the
// same margin.
base::Duration createRetryBudget(const agent::fxlog::Logger& logger, const std::string& token, base::TimePoint now) {
  auto parsed = agent::util::ParseJWT(token);
  if (!parsed) {
    logger.Warnf("failed to parse JWT: {}", parsed.error());
    return defaultMaxRetryDuration - kBudgetMargin;
  }
  const std::optional<base::TimePoint> expiry = agent::util::ExpiryOf(*parsed);
  if (!expiry) return defaultMaxRetryDuration - kBudgetMargin;
  // Saturating: an expiry at either end of the clock's range gives a budget at the same end
  // instead of wrapping round.
  const __int128 left = static_cast<__int128>(expiry->time_since_epoch().count()) -
                        now.time_since_epoch().count() - kBudgetMargin.count();
  if (left > base::Duration::max().count()) return base::Duration::max();
  if (left < base::Duration::min().count()) return base::Duration::min();
  return base::Duration(static_cast<base::Duration::rep>(left));
}

std::string buildEndUserCreateBody(const std::string& tenantID, const std::string& biosSerial) {
  // The ordered type keeps members in the order of insertion, so the text starts with id, then
  // name, then body. The plain json type would sort them by key.
  nlohmann::ordered_json j;
  j["id"] = kRequestID;
  j["name"] = "endUserAgentCreate";
  j["body"]["tenantId"] = tenantID;
  j["body"]["biosSerial"] = biosSerial;
  // The serial comes from the OS in its OEM code page: bytes that are not UTF-8 become U+FFFD, as
  // in the patch documents.
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// Turns the library's exception into an error value, so callers need no try block of their own.
base::Result<nlohmann::json> parseJSON(std::string_view text) {
  try {
    return nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    std::string what = e.what();
    // From this marker on, the library's message quotes the input it had just read. The reply can
    // hold a secret, so that tail is cut off before the message reaches an error or a log.
    if (size_t at = what.find("; last read: "); at != std::string::npos) what.resize(at);
    return base::Error::New(what);
  }
}

// Checks length and alphabet, not the layout of a UUID: a UUID's 32 hex digits and 4 hyphens just
// fit the limit of 36, and a short ID such as "a1-b2" passes too. Slashes, quotes, spaces and
// non-ASCII bytes are refused.
bool isAgentID(std::string_view id) {
  if (id.empty() || id.size() > kMaxAgentIDLength) return false;
  for (char c : id) {
    const bool ok = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '-';
    if (!ok) return false;
  }
  return true;
}

// Reads the ID and the encrypted secret from the reply, checks the ID's form, then decrypts the
// secret with a key decoded from the site secret. Failures name the step that failed and wrap
// errEnduserExtract.
base::Result<kestle::EndUser> extractEnduserIDAndSecret(const agent::fxlog::Logger& logger, const std::string& body,
                                                        const std::string& siteSecret) {
  if (body.empty() || siteSecret.empty()) return base::Wrapf("empty input or site secret: {}", errEnduserExtract);
  auto parsed = parseJSON(body);
  if (!parsed) return base::Wrapf("{}: {}", errEnduserExtract, parsed.error());
  const nlohmann::json& j = *parsed;
  // A member of the reply's record: absent and null leave the value empty, another type is an error.
  auto text = [](const nlohmann::json& o, const char* k, std::string& out) -> base::Error {
    auto it = o.find(k);
    if (it == o.end() || it->is_null()) return {};
    if (!it->is_string()) return base::Errorf("cannot read a JSON {} as the text of the member \"{}\"", it->type_name(), k);
    out = it->get<std::string>();
    return {};
  };
  auto notObject = [](const nlohmann::json& v, const char* what) {
    return base::Errorf("cannot read a JSON {} as {}", v.type_name(), what);
  };
  std::string id, secret, status;
  // A null reply is let through here and ends in the missing-fields branch below, with both values
  // empty. Arrays, numbers and strings are refused at once.
  if (!j.is_null() && !j.is_object()) return base::Wrapf("{}: {}", errEnduserExtract, notObject(j, "the reply"));
  if (j.is_object()) {
    base::Error err = text(j, "id", id);
    if (!err) err = text(j, "secret", secret);
    if (!err) err = text(j, "status", status);
    // The nested "data" object is consulted only when both top-level values are empty, so the two
    // places are never mixed. A reply with a top-level ID but no secret fails even if "data" holds
    // both.
    if (!err && id.empty() && secret.empty()) {
      if (auto d = j.find("data"); d != j.end() && !d->is_null()) {
        err = d->is_object() ? text(*d, "id", id) : notObject(*d, "the member \"data\"");
        if (!err) err = text(*d, "secret", secret);
      }
    }
    if (err) return base::Wrapf("{}: {}", errEnduserExtract, err);
  }
  // Checked before the ID reaches any text: it stands in URLs, in the log agent's configuration
  // and in the logs.
  if (!id.empty() && !isAgentID(id)) {
    // The message gives only the size of the refused ID, not its text, which has just failed the
    // check for use in logs.
    return base::Wrapf("{}: {}", errEnduserExtract,
                       base::Errorf("the agent ID of {} bytes is not in the form the cloud issues (at most {} "
                                    "characters of 0-9, A-Z, a-z and \"-\")",
                                    id.size(), kMaxAgentIDLength));
  }
  // An empty ID skips the form check above and is caught here.
  if (id.empty() || secret.empty()) {
    // The log gets a copy with the secret removed from both places it may stand in, since this
    // branch is also reached when only the ID is missing.
    nlohmann::json shown = j;
    if (shown.is_object()) shown.erase("secret");
    if (shown.is_object() && shown.contains("data") && shown["data"].is_object()) shown["data"].erase("secret");
    logger.Error("response payload missing expected fields",
                 {agent::fxlog::Cut("Response", shown.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace))});
    return base::Wrapf("no endpoint secret or ID: {} received in from the payload: {}", base::CutText(id),
                       errEnduserExtract);
  }
  auto key = agent::ocra::DecodeSecret(siteSecret);
  if (!key) return base::Wrapf("{}, failed to decode site secret: {}", errEnduserExtract, key.error());
  // The view borrows the decoded key's bytes without copying them, so key has to stay alive
  // through the call.
  auto raw = core::DecryptV3(secret, std::string_view(reinterpret_cast<const char*>(key->data()), key->size()));
  if (!raw) return base::Wrapf("{}, failed to decrypt endpoint secret: {}", errEnduserExtract, raw.error());
  // The secret is returned as decrypted bytes, not text; registerAgent encodes it before storing
  // it.
  return kestle::EndUser{id, *raw};
}

// Builds the URL and body once, so all tries send the same request. The URL comes from t as it
// stands now, so a cluster change has to be made before this call.
base::Result<kestle::EndUser> CreateEndUser(const base::Context& ctx, const std::string& registrationJWT,
                                            const TarnwayImpl& t, bool withRetry) {
  const std::string url = t.GetCorvelURLWithCluster(t.apiHost + t.cfg.RegisterEndpointURLSuffix);
  std::string serial;
  // A missing serial does not stop the registration: the error is logged and the body carries an
  // empty biosSerial.
  if (auto s = serialNumber(ctx); s) {
    serial = *s;
  } else {
    t.logger.Error("failed to get bios serial number", {{"error", s.error()}});
  }
  t.logger.Infof("Bios serial number of the device is {}", serial);
  const std::string body = buildEndUserCreateBody(t.tenant.ID, serial);
  agent::webclient::Options options;
  options.timeout = t.cfg.RegistrationReqTimeout;
  options.clock = t.clock;
  const agent::webclient::Client client(options);

  // Computed after the serial query, so time spent waiting for the serial is already off the
  // token's remaining life.
  const base::Duration budget = createRetryBudget(t.logger, registrationJWT, t.clock->Now());
  t.logger.Infof("setting max retry duration for endUserAgentCreate request: {}", base::FormatDuration(budget));
  if (!withRetry || budget < base::Duration::zero()) {
    return sendCreateEndUserRequest(ctx, client, url, body, registrationJWT, t);
  }
  // Holds the outcome of the latest try, because the retry client's callback passes back only an
  // error. It starts as an error, so it cannot be mistaken for a user if no try has run.
  base::Result<kestle::EndUser> last = base::Error::New("no try of the create call was made");
  base::Error err = agent::ocra::retry::NewClient(t.logger, budget, *t.clock)->RetryWithContext(ctx, [&]() {
    last = sendCreateEndUserRequest(ctx, client, url, body, registrationJWT, t);
    return last.error();
  });
  if (err) return err;
  return last;
}

// Does nothing for a registered agent. Otherwise the token is stored only after the request has
// succeeded and returned a non-empty one, so a failure leaves the holder as it was.
base::Error retrieveRegistrationJWT(const base::Context& ctx, TarnwayImpl& t, bool withRetry) {
  if (t.isRegistered()) {
    t.logger.Infof("Agent {} is already registered", t.endUser.ID);
    return {};
  }
  if (t.tenant.ID.empty() || t.tenant.secret.empty()) {
    return base::Wrapf("missing tenant ID or secret: {}", errSanityCheckFail);
  }
  jwtReply r = getRegistrationJwt(ctx, t, withRetry);
  if (r.error) return base::Wrapf("failed to retrieve registration JWT: {}", r.error);
  if (r.jwt.empty()) return base::Wrapf("failed to retrieve registration JWT: {}", errEmptyJWT);
  // An empty cluster means no redirection and leaves the present setting alone.
  if (!r.cluster.empty()) {
    t.logger.Infof("redirected to cluster {}", base::CutText(r.cluster));
    t.SetCluster(r.cluster);
  }
  t.jwt->Set(r.jwt);
  return {};
}

// Expects the token that retrieveRegistrationJWT has stored. For an agent already registered it
// only renews the backup, so it can be called again without creating a second agent.
base::Error registerAgent(const base::Context& ctx, TarnwayImpl& t, bool withRetry) {
  if (t.isRegistered()) {
    t.logger.Infof("Agent {} is already registered", t.endUser.ID);
    t.logger.Info("backing up agent data");
    if (base::Error err = t.backUpAgentData()) t.logger.Warnf("failed to back up agent registration data: {}", err);
    return {};
  }
  auto user = CreateEndUser(ctx, t.jwt->Get(), t, withRetry);
  if (!user) {
    t.endUser = {};
    return base::Wrapf("{}: {}", errEnduserCreate, user.error());
  }
  t.endUser = *user;
  // The ID and secret are handed over in one call, as they are of use only together. The secret is
  // raw bytes and is stored as Base64 text.
  if (base::Error err = t.secretStore->SetMultiple(
          {{kTarnwayID, t.endUser.ID}, {kTarnwaySecret, core::EncodeStdBase64(t.endUser.secret)}})) {
    return base::Wrapf("failed to save registration details to the vault: {}", err);
  }
  t.logger.Info("backing up agent data");
  // By now the details are in the vault, so a failed backup is only a warning and does not undo
  // the registration.
  if (base::Error err = t.backUpAgentData()) t.logger.Warnf("failed to back up agent registration data: {}", err);
  return {};
}

// Makes one attempt without retries. Only a permanent server error is returned; other failures are
// logged and give an empty error, so an empty result does not prove that the agent is registered.
base::Error attemptRegistration(const base::Context& root, const agent::fxlog::Logger& logger, TarnwayImpl& t) {
  // One time limit covers both steps, so a slow token request leaves less time for the create
  // call.
  const base::Context ctx = base::Context::WithTimeout(root, kAttemptRegistrationLimit, *t.clock);
  // Cancels the derived context on every return path, including the early ones.
  struct cancelAtEnd {
    base::Context c;
    ~cancelAtEnd() { c.Cancel(); }
  } guard{ctx};
  if (base::Error err = retrieveRegistrationJWT(ctx, t, false)) {
    if (base::Is(err, agent::ocra::ErrPermanentServerErrorResponse)) {
      return base::Wrapf("failed to retrieve registration JWT: {}", err);
    }
    logger.Warnf("failed to retrieve registration JWT: {}", err);
    // Stops before registerAgent, which would otherwise run without a newly obtained token.
    return {};
  }
  if (base::Error err = registerAgent(ctx, t, false)) {
    if (base::Is(err, agent::ocra::ErrPermanentServerErrorResponse)) return base::Wrapf("failed to register: {}", err);
    logger.Warnf("failed to register: {}", err);
  }
  return {};
}

}  // namespace shell::kestle
