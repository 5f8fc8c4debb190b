// The bus protocol: Majordomo 0.1 headers and command codes, the fixed errors of the bus, and the
// text forms its log lines and errors use for frames and identities.
#pragma once

#include <map>
#include <span>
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

// The largest message the bus carries, all its frames together; libzmq refuses a single frame
// above it before reading it (ZMQ_MAXMSGSIZE) and drops the peer that sent it. It is the cloud
// link's own bound: a larger request could not travel on anyway.
inline constexpr size_t kMaxMessageSize = size_t{64} << 20;

inline constexpr size_t ClientMsgMinLength = 2;
inline constexpr size_t WorkerReadyMsgMinLength = 1;
inline constexpr size_t WorkerReplyMsgMinLength = 2;

extern const base::Error errBrokerMsgTooShort;      // "message is too short"
extern const base::Error errBrokerMsgSenderNil;     // "message sender is nil"
extern const base::Error errBrokerStoppedAbruptly;  // "zeroMQ broker has stopped abruptly"
extern const base::Error errClientMsgTooShort;      // "client message is too short"
extern const base::Error errClientRecvTimedOut;     // "client timed out waiting for the response/ack"
// A send that found no connection to the broker within the client's wait.
extern const base::Error errClientBrokerUnreachable; // "client found no connection to the broker"
extern const base::Error errWorkerConnectingBroker; // "worker failed to connect to broker"
extern const base::Error errWorkerNilSocket;        // "worker socket is nil"

// `s` as a double-quoted literal: printable ASCII as is, quotes and backslashes escaped, other
// bytes as \a \b \f \n \r \t \v or \xHH.
std::string Quote(std::string_view s);

// How much of one frame log lines and error texts show.
inline constexpr size_t kShownFrameBytes = 256;

// A frame as log lines and error texts show it: whole up to kShownFrameBytes, longer ones as their
// first kShownFrameBytes bytes followed by "... (N bytes)". A peer's frame may be megabytes long;
// no log line or error carries more than this of it.
std::string FrameText(std::string_view frame);

// A frame list as its frames (each as FrameText shows it) in square brackets separated by single
// blanks: "[a b c]".
std::string FormatFrames(const Frames& frames);
// A frame list as a JSON array of strings, each frame as FrameText shows it (for log fields).
std::string FramesJSON(std::span<const std::string> frames);

// True for the loopback hosts the broker can be bound to as configured: the dotted IPv4 addresses
// of 127.0.0.0/8, and ::1 (as "::1" or "0:0:0:0:0:0:0:1", bare or in brackets), which the bus's
// sockets reach with IPv6 enabled. Names ("localhost") are refused: libzmq resolves no names when
// it binds.
bool IsLoopbackHost(std::string_view host);
// True for an IPv6 address (bare or in brackets): a socket binding or connecting to it needs IPv6
// enabled (ZMQ_IPV6).
bool IsIPv6Host(std::string_view host);

}  // namespace agent::zeromq
