// One-time passwords per second beside the floor: a bare HMAC-SHA256 of the same 154-byte
// message (suite, zero byte, question padded to 128 bytes) that every password of the shell's
// suite hashes. Prints each rate and the ratio to the floor.
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "internal/fxlog/logger.h"
#include "internal/ocra/ocra.h"
#include "libs/ostrand_ocra/ocra.h"

namespace {

using Clock = std::chrono::steady_clock;

// Calls per second of `fn`, the median of `rounds` rounds of about `round` each.
double Rate(const std::function<void()>& fn, int rounds = 7, std::chrono::milliseconds round = std::chrono::milliseconds(300)) {
  std::vector<double> rates;
  for (int r = 0; r < rounds; ++r) {
    uint64_t n = 0;
    auto start = Clock::now();
    auto end = start + round;
    Clock::time_point now;
    do {
      for (int i = 0; i < 64; ++i) fn();
      n += 64;
      now = Clock::now();
    } while (now < end);
    rates.push_back(static_cast<double>(n) / std::chrono::duration<double>(now - start).count());
  }
  std::sort(rates.begin(), rates.end());
  return rates[rates.size() / 2];
}

volatile uint32_t sink;

}  // namespace

int main() {
  const std::string suite(agent::ocra::kOcraSuite);
  const ostrand_ocra::Bytes key(32, 0x5a);
  const ostrand_ocra::Bytes question = {'4', '8', '1', '5', '1', '6', '2', '3'};

  auto ocra = ostrand_ocra::NewOCRA(suite);
  if (!ocra.ok()) {
    std::fprintf(stderr, "%s\n", ocra.error().Text().c_str());
    return 1;
  }
  auto message = ostrand_ocra::dataInputConcatenation(suite, (*ocra)->DataIn(), 0, 0, question, {}, "");
  if (!message.ok() || message->size() != 154) {
    std::fprintf(stderr, "unexpected message\n");
    return 1;
  }

  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  auto floor_fn = [&] {
    HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), message->data(), message->size(), digest, &len);
    sink = digest[0];
  };
  auto otp_fn = [&] {
    auto otp = (*ocra)->OTP(key, 0, 0, question, {}, "");
    sink = static_cast<uint32_t>(otp->Value);
  };
  agent::fxlog::Logger quiet;
  auto handshake_fn = [&] {
    auto text = agent::ocra::ComputeResponse(key, question, suite, quiet);
    sink = static_cast<uint32_t>(text->size());
  };

  // Interleaved, so that a change of machine load touches all three alike.
  double floor_rate = 0, otp_rate = 0, handshake_rate = 0;
  for (int pass = 0; pass < 2; ++pass) {
    floor_rate = std::max(floor_rate, Rate(floor_fn));
    otp_rate = std::max(otp_rate, Rate(otp_fn));
    handshake_rate = std::max(handshake_rate, Rate(handshake_fn));
  }
  std::printf("floor    HMAC-SHA256 of the 154-byte message        %12.0f /s\n", floor_rate);
  std::printf("OTP      parsed suite, OTP method                   %12.0f /s\n", otp_rate);
  std::printf("response ComputeResponse (suite parsed every call)  %12.0f /s\n", handshake_rate);
  std::printf("ratio OTP/floor %.3f\n", otp_rate / floor_rate);
  std::printf("ratio ComputeResponse/floor %.3f\n", handshake_rate / floor_rate);
  return 0;
}
