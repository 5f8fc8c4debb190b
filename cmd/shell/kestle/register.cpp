// Registration: the registration token from the OCRA handshake under the site secret, then the
// command "endUserAgentCreate" that gives the new agent ID and its secret.
#include <future>
#include <thread>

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
#include "libs/core/base64.h"
#include "libs/core/encryption.h"

namespace shell::kestle {

namespace {

constexpr const char* kRequestID = "ABCDSS-1238972-DGHJSDF-789123";
constexpr base::Duration kBudgetMargin = std::chrono::minutes(5);

struct jwtReply {
  std::string jwt;
  std::string cluster;
  base::Error error;
};

jwtReply getRegistrationJwt(const base::Context& ctx, const TarnwayImpl& t, bool withRetry) {
  auto secret = agent::ocra::DecodeSecret(t.tenant.secret);
  if (!secret) return {{}, {}, secret.error()};
  agent::ocra::RequestParams p;
  p.URL = t.apiHost + t.cfg.GatewayURLPrefix + t.tenant.ID + t.cfg.GatewayURLSuffix;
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
  auto promise = std::make_shared<std::promise<base::Result<std::string>>>();
  std::future<base::Result<std::string>> future = promise->get_future();
  std::thread([promise] { promise->set_value(agent::osinfo::GetSerialNumber()); }).detach();
  while (future.wait_for(std::chrono::milliseconds(20)) != std::future_status::ready) {
    if (ctx.Done()) return base::Wrapf("failed to get bios serial number: {}", ctx.Err());
  }
  return future.get();
}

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
  if (status < 400) {
    auto user = extractEnduserIDAndSecret(t.logger, resp->body, t.tenant.secret);
    if (user) t.logger.Infof("Enduser create. Agent ID: {}", base::CutText(user->ID));
    return user;
  }
  t.logger.Error("received an error from create end user API",
                 {{"response code", status}, agent::fxlog::Cut("response", resp->body)});
  const base::Error& kind = agent::ocra::IsPermanentErrorStatus(status) ? agent::ocra::ErrPermanentServerErrorResponse
                                                                        : agent::ocra::ErrTransientServerErrorResponse;
  return base::Wrapf("{}: received {} from create end user API", kind, status);
}

}  // namespace

base::Duration createRetryBudget(const agent::fxlog::Logger& logger, const std::string& token, base::TimePoint now) {
  auto parsed = agent::util::ParseJWT(token);
  if (!parsed) {
    logger.Warnf("failed to parse JWT: {}", parsed.error());
    return defaultMaxRetryDuration - kBudgetMargin;
  }
  auto exp = parsed->Claims.find("exp");
  if (exp == parsed->Claims.end() || !exp->is_number()) return defaultMaxRetryDuration - kBudgetMargin;
  const auto expiry = base::TimePoint(std::chrono::seconds(exp->get<int64_t>()));
  return std::chrono::duration_cast<base::Duration>(expiry - now) - kBudgetMargin;
}

std::string buildEndUserCreateBody(const std::string& tenantID, const std::string& biosSerial) {
  nlohmann::ordered_json j;
  j["id"] = kRequestID;
  j["name"] = "endUserAgentCreate";
  j["body"]["tenantId"] = tenantID;
  j["body"]["biosSerial"] = biosSerial;
  return j.dump();
}

base::Result<kestle::EndUser> extractEnduserIDAndSecret(const agent::fxlog::Logger& logger, const std::string& body,
                                                        const std::string& siteSecret) {
  if (body.empty() || siteSecret.empty()) return base::Wrapf("empty input or site secret: {}", errEnduserExtract);
  nlohmann::json j = nlohmann::json::parse(body, nullptr, false);
  auto text = [](const nlohmann::json& o, const char* k, std::string& out) -> bool {
    if (!o.is_object()) return true;
    auto it = o.find(k);
    if (it == o.end() || it->is_null()) return true;
    if (!it->is_string()) return false;
    out = it->get<std::string>();
    return true;
  };
  std::string id, secret;
  bool ok = !j.is_discarded() && (j.is_null() || j.is_object());
  ok = ok && text(j, "id", id) && text(j, "secret", secret);
  if (ok && id.empty() && secret.empty() && j.is_object() && j.contains("data")) {
    const nlohmann::json& d = j["data"];
    ok = (d.is_null() || d.is_object()) && text(d, "id", id) && text(d, "secret", secret);
  }
  if (!ok) return base::Wrapf("{}: {}", errEnduserExtract, base::Error::New("invalid JSON reply"));
  if (id.empty() || secret.empty()) {
    nlohmann::json shown = j;
    if (shown.is_object()) shown.erase("secret");
    if (shown.is_object() && shown.contains("data") && shown["data"].is_object()) shown["data"].erase("secret");
    logger.Error("response payload missing expected fields", {agent::fxlog::Cut("Response", shown.dump())});
    return base::Wrapf("no endpoint secret or ID: {} received in from the payload: {}", base::CutText(id),
                       errEnduserExtract);
  }
  auto key = agent::ocra::DecodeSecret(siteSecret);
  if (!key) return base::Wrapf("{}, failed to decode site secret: {}", errEnduserExtract, key.error());
  auto raw = core::DecryptV3(secret, std::string_view(reinterpret_cast<const char*>(key->data()), key->size()));
  if (!raw) return base::Wrapf("{}, failed to decrypt endpoint secret: {}", errEnduserExtract, raw.error());
  return kestle::EndUser{id, *raw};
}

base::Result<kestle::EndUser> CreateEndUser(const base::Context& ctx, const std::string& registrationJWT,
                                            const TarnwayImpl& t, bool withRetry) {
  const std::string url = t.GetCorvelURLWithCluster(t.apiHost + t.cfg.RegisterEndpointURLSuffix);
  std::string serial;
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

  const base::Duration budget = createRetryBudget(t.logger, registrationJWT, t.clock->Now());
  t.logger.Infof("setting max retry duration for endUserAgentCreate request: {}", base::FormatDuration(budget));
  if (!withRetry || budget < base::Duration::zero()) {
    return sendCreateEndUserRequest(ctx, client, url, body, registrationJWT, t);
  }
  base::Result<kestle::EndUser> last = base::Error::New("no try of the create call was made");
  base::Error err = agent::ocra::retry::NewClient(t.logger, budget, *t.clock)->RetryWithContext(ctx, [&]() {
    last = sendCreateEndUserRequest(ctx, client, url, body, registrationJWT, t);
    return last.error();
  });
  if (err) return err;
  return last;
}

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
  if (!r.cluster.empty()) {
    t.logger.Infof("redirected to cluster {}", base::CutText(r.cluster));
    t.SetCluster(r.cluster);
  }
  t.jwt->Set(r.jwt);
  return {};
}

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
  if (base::Error err = t.secretStore->SetMultiple(
          {{kTarnwayID, t.endUser.ID}, {kTarnwaySecret, core::EncodeStdBase64(t.endUser.secret)}})) {
    return base::Wrapf("failed to save registration details to the vault: {}", err);
  }
  t.logger.Info("backing up agent data");
  if (base::Error err = t.backUpAgentData()) t.logger.Warnf("failed to back up agent registration data: {}", err);
  return {};
}

base::Error attemptRegistration(const base::Context& root, const agent::fxlog::Logger& logger, TarnwayImpl& t) {
  const base::Context ctx = base::Context::WithTimeout(root, kAttemptRegistrationLimit, *t.clock);
  struct cancelAtEnd {
    base::Context c;
    ~cancelAtEnd() { c.Cancel(); }
  } guard{ctx};
  if (base::Error err = retrieveRegistrationJWT(ctx, t, false)) {
    if (base::Is(err, agent::ocra::ErrPermanentServerErrorResponse)) {
      return base::Wrapf("failed to retrieve registration JWT: {}", err);
    }
    logger.Warnf("failed to retrieve registration JWT: {}", err);
    return {};
  }
  if (base::Error err = registerAgent(ctx, t, false)) {
    if (base::Is(err, agent::ocra::ErrPermanentServerErrorResponse)) return base::Wrapf("failed to register: {}", err);
    logger.Warnf("failed to register: {}", err);
  }
  return {};
}

}  // namespace shell::kestle
