// The token handshake with the cloud's API: the shell asks the token endpoint for a challenge,
// answers it with an OCRA one-time password keyed by a secret, and the answer's response carries
// the bearer token (JWT). A redirect during the challenge request teaches the handshake the
// tenant's cluster, and the answer (and every later try) goes to the cluster's host.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "internal/fxlog/logger.h"
#include "libs/base/clock.h"
#include "libs/base/context.h"
#include "libs/base/error.h"

namespace agent::ocra {

using Bytes = std::vector<uint8_t>;

// Fixed errors, identifiable through any wrapping with base::Is.
extern const base::Error ErrPermanentServerErrorResponse;  // "permanent error response from server"
extern const base::Error ErrTransientServerErrorResponse;  // "transient error response from server"
extern const base::Error errOcraRequestFailure;            // "ocra request failed"
extern const base::Error errEmptyQuestion;                 // "empty ocra question"
extern const base::Error errEmptySecOrQuestion;            // "empty secret or ocra question"
extern const base::Error errCreateFail;                    // "ocra create fail"
extern const base::Error errOTPCreateFail;                 // "ocra OTP generation failed"
extern const base::Error errSecretDecodeFail;              // "secret decode failed"

// The statuses that the enrolment treats as a permanent refusal; every other status of 400 or
// above is transient.
inline constexpr std::array<int, 4> PermanentErrorStatusCodes = {400, 401, 403, 404};
bool IsPermanentErrorStatus(int status);

// The suite of the shell's handshakes.
inline constexpr std::string_view kOcraSuite = "OCRA-1:HOTP-SHA256-8:QN08";

struct RequestParams {
  std::string URL;                             // the token endpoint; both requests go to it
  std::map<std::string, std::string> Headers;  // replaced by the handshake's own; pass none
  std::string JWTHeader;                       // response header that carries the token
  Bytes Secret;                                // the raw HMAC key
  base::Duration Timeout{0};                   // bound of each single request
  base::Duration MaxRetryTime{0};              // overall limit of the retries, zero for none
  bool WithRetry = false;
};

struct JWTResult {
  std::string jwt;
  std::string cluster;  // learnt from a redirect, empty when none was
  base::Error error;
};

// One handshake, or with WithRetry repeated handshakes until success, the end of `ctx` or
// MaxRetryTime. `clock` keeps the deadline of each request and times the waits between tries.
JWTResult RequestJWT(const base::Context& ctx, const fxlog::Logger& logger, RequestParams params,
                     base::Clock& clock);

// The one-time password for `question` under `secret`.
base::Result<std::string> ComputeResponse(const Bytes& secret, const Bytes& question, std::string_view suite,
                                          const fxlog::Logger& logger);

// Standard padded Base64.
base::Result<Bytes> DecodeSecret(std::string_view text);

}  // namespace agent::ocra
