// OCRA one-time passwords (RFC 6287): a suite parser with its validation texts, the data-input
// message, HMAC with SHA-1, SHA-256 or SHA-512 and the dynamic truncation of RFC 4226.
//
// Two departures from RFC 6287 are part of the wire contract with the cloud, which computes the
// same values: the question bytes are used as given whatever the suite's format letter says (a
// numeric question is not turned into the bytes of its hexadecimal value, a hexadecimal one is not
// decoded), and the time stamp is the number the caller passes (the time-step settings of the
// suite are parsed and kept but take no part in the computation).
#pragma once

#include <cstdint>
#include <memory>
#include <regex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "libs/base/error.h"

namespace ostrand_ocra {

using Bytes = std::vector<uint8_t>;

enum ocraMode : int { cHOTPSHA1 = 0, cHOTPSHA256 = 1, cHOTPSHA512 = 2 };
enum ocraQuestionFormat : int { cQuestionAlphanumeric = 0, cQuestionNumeric = 1, cQuestionHexadecimal = 2 };
enum ocraTimeStampFormat : int { cTimeStampSeconds = 0, cTimeStampMinutes = 1, cTimeStampHours = 2 };
enum ocraPasswordHashFunction : int { cSHA1 = 0, cSHA256 = 1, cSHA512 = 2 };

// The text of the suite pattern, and the pattern compiled once at start-up.
extern const std::string_view suitePattern;
extern const std::regex suiteRegex;

struct ocraCrypto {
  ocraMode mode = cHOTPSHA1;
  uint64_t truncation = 0;  // decimal digits of the result: 0 or 4 to 10
};

struct ocraDataIn {
  ocraQuestionFormat questionFormat = cQuestionNumeric;
  uint64_t questionSize = 8;
  bool timeStamp = false;
  uint64_t timeStepSize = 1;
  ocraTimeStampFormat timeStepUnit = cTimeStampMinutes;
  bool counter = false;
  bool session = false;
  uint64_t sessionSize = 64;
  bool password = false;
  ocraPasswordHashFunction hashMode = cSHA1;
};

// One computed password.
struct OTP {
  uint64_t size = 0;  // number of digits
  int32_t Value = 0;

  // The value in decimal, left-padded with zeros to `size` digits.
  std::string String() const;
};

// One parsed suite; immutable, so any number of threads may compute with it at once.
class OCRA {
 public:
  OCRA(std::string suite, uint64_t algorithm, ocraCrypto crypto, ocraDataIn data_in);

  // The password for one challenge. `password` must already be the hash the suite names; the
  // time stamp is used as given.
  base::Result<ostrand_ocra::OTP> OTP(const Bytes& key, uint64_t counter, uint64_t time_stamp, const Bytes& question,
                                      const Bytes& password, std::string_view session) const;

  const std::string& Suite() const { return suite_; }
  uint64_t Algorithm() const { return algorithm_; }
  const ocraCrypto& CryptoFunction() const { return *cryptoFunction_; }
  const ocraDataIn& DataIn() const { return *dataIn_; }

 private:
  std::string suite_;
  uint64_t algorithm_;
  std::shared_ptr<const ocraCrypto> cryptoFunction_;
  std::shared_ptr<const ocraDataIn> dataIn_;
  std::unique_ptr<std::shared_mutex> mtx_;
};

base::Result<std::unique_ptr<OCRA>> NewOCRA(std::string_view suite);

// The single steps, each on its own so that tests can look at them.
base::Result<uint64_t> algorithmVersion(std::string_view part);
base::Result<ocraCrypto> cryptoFunction(std::string_view part);
ocraDataIn dataInput(std::string_view part);
base::Result<Bytes> validateAndPadQuestion(const Bytes& question);
base::Result<Bytes> validatePassword(ocraPasswordHashFunction mode, const Bytes& password);
base::Result<Bytes> validateSession(uint64_t size, std::string_view session);
base::Result<Bytes> dataInputConcatenation(std::string_view suite, const ocraDataIn& in, uint64_t counter,
                                           uint64_t time_stamp, const Bytes& question, const Bytes& password,
                                           std::string_view session);
// RFC 4226 section 5.3; `digits` 0 keeps the whole 31-bit number.
int32_t dynamicTruncation(const Bytes& digest, uint64_t digits);

}  // namespace ostrand_ocra
