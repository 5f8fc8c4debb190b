// The bus protocol: Majordomo 0.1 headers and command codes, the fixed errors of the bus, and the
// text forms its log lines and errors use for frames and identities.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "libs/base/error.h"

namespace agent::zeromq {

// One multipart message: its frames as raw bytes (identities and client addresses may hold zero
// bytes, so frames are never treated as C strings).
using Frames = std::vector<std::string>;

inline constexpr std::string_view kMdpClient = "MDPC01";
inline constexpr std::string_view kMdpWorker = "MDPW01";

inline constexpr std::string_view kMdpReady = "1";
inline constexpr std::string_view kMdpRequest = "2";
inline constexpr std::string_view kMdpReply = "3";
inline constexpr std::string_view kMdpHeartbeat = "4";
inline constexpr std::string_view kMdpDisconnect = "5";

// Command code to name, for log fields.
extern const std::map<std::string, std::string, std::less<>> MdpsCommands;
// The name of a command code; the code itself when it has none.
std::string CommandName(std::string_view code);

inline constexpr size_t ClientMsgMinLength = 2;
inline constexpr size_t WorkerReadyMsgMinLength = 1;
inline constexpr size_t WorkerReplyMsgMinLength = 2;

extern const base::Error errBrokerMsgTooShort;      // "message is too short"
extern const base::Error errBrokerMsgSenderNil;     // "message sender is nil"
extern const base::Error errBrokerStoppedAbruptly;  // "zeroMQ broker has stopped abruptly"
extern const base::Error errClientMsgTooShort;      // "client message is too short"
extern const base::Error errClientRecvTimedOut;     // "client timed out waiting for the response/ack"
extern const base::Error errWorkerConnectingBroker; // "worker failed to connect to broker"
extern const base::Error errWorkerNilSocket;        // "worker socket is nil"

// `s` as a double-quoted literal: printable ASCII as is, quotes and backslashes escaped, other
// bytes as \a \b \f \n \r \t \v or \xHH.
std::string Quote(std::string_view s);

// A frame list as its frames in square brackets separated by single blanks: "[a b c]".
std::string FormatFrames(const Frames& frames);
// A frame list as a JSON array of strings (for log fields).
std::string FramesJSON(const Frames& frames);

// True for the loopback hosts the broker may be bound to: 127.0.0.0/8, ::1 (bare or in brackets)
// and "localhost".
bool IsLoopbackHost(std::string_view host);

}  // namespace agent::zeromq
