/*
 * Holds the bus's command names and shared error values, turns frames into bounded text for logs,
 * and classifies host strings by their spelling alone. Both list formatters pass each frame
 * through FrameText, so one limit governs how much of a frame is shown; the number of frames is
 * not limited. The host checks strip IPv6 brackets first and resolve no names.
 */
#include "internal/zeromq/protocol.h"

#include <cstdio>

#include <fmt/format.h>

#include "internal/fxlog/logger.h"
#include "libs/base/cut.h"

namespace agent::zeromq {

const std::map<std::string, std::string, std::less<>> MdpsCommands = {
    {"1", "READY"}, {"2", "REQUEST"}, {"3", "REPLY"}, {"4", "HEARTBEAT"}, {"5", "DISCONNECT"},
};

// An unknown code comes back unchanged, so "9" gives "9" while "2" gives "REQUEST".
std::string CommandName(std::string_view code) {
  auto it = MdpsCommands.find(code);
  return it == MdpsCommands.end() ? std::string(code) : it->second;
}

const base::Error errBrokerMsgTooShort = base::Error::New("message is too short");
const base::Error errBrokerMsgSenderNil = base::Error::New("message sender is nil");
const base::Error errBrokerStoppedAbruptly = base::Error::New("zeroMQ broker has stopped abruptly");
const base::Error errClientMsgTooShort = base::Error::New("client message is too short");
const base::Error errClientRecvTimedOut = base::Error::New("client timed out waiting for the response/ack");
const base::Error errClientBrokerUnreachable = base::Error::New("client found no connection to the broker");
const base::Error errWorkerConnectingBroker = base::Error::New("worker failed to connect to broker");
const base::Error errWorkerNilSocket = base::Error::New("worker socket is nil");

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  // The unsigned type matters: a negative char would be widened by the %02x below into more digits
  // than buf holds.
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      default:
        if (c >= 0x20 && c < 0x7f) {
          out.push_back(static_cast<char>(c));
        } else {
          // Room for the backslash, the x, two hex digits and the terminator.
          char buf[5];
          std::snprintf(buf, sizeof buf, "\\x%02x", c);
          out += buf;
        }
    }
  }
  out.push_back('"');
  return out;
}

std::string FrameText(std::string_view frame) { return base::CutText(frame, kShownFrameBytes); }

std::string FormatFrames(const Frames& frames) {
  std::string out = "[";
  for (size_t i = 0; i < frames.size(); ++i) {
    if (i) out.push_back(' ');
    out += FrameText(frames[i]);
  }
  out.push_back(']');
  return out;
}

std::string FramesJSON(std::span<const std::string> frames) {
  std::string out = "[";
  for (size_t i = 0; i < frames.size(); ++i) {
    if (i) out.push_back(',');
    out.push_back('"');
    // Cutting before escaping keeps the limit from splitting an escape sequence.
    fxlog::AppendJsonString(out, FrameText(frames[i]));
    out.push_back('"');
  }
  out.push_back(']');
  return out;
}

namespace {

std::string_view Unbracketed(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return host;
}

}  // namespace

bool IsIPv6Host(std::string_view host) { return Unbracketed(host).find(':') != std::string_view::npos; }

bool IsLoopbackHost(std::string_view host) {
  host = Unbracketed(host);
  if (host == "::1" || host == "0:0:0:0:0:0:0:1") return true;
  // Dotted IPv4: four decimal parts of at most 255, the first 127.
  int parts = 0;
  // -1 means no digit seen yet in this part, which is how "127..0.1" is refused at its second dot.
  int value = -1;
  int first = -1;
  for (size_t i = 0; i <= host.size(); ++i) {
    // The loop runs one step past the end so that the last part, which no dot follows, is checked
    // and counted too.
    if (i == host.size() || host[i] == '.') {
      if (value < 0 || value > 255) return false;
      if (parts == 0) first = value;
      ++parts;
      value = -1;
    } else if (host[i] >= '0' && host[i] <= '9') {
      value = (value < 0 ? 0 : value * 10) + (host[i] - '0');
      // Stopping here also keeps a long run of digits from overflowing value.
      if (value > 255) return false;
    } else {
      return false;
    }
  }
  return parts == 4 && first == 127;
}

}  // namespace agent::zeromq
