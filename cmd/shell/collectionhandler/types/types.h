// The relay's record of one module request.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace shell::collectionhandler::types {

struct WorkerRequest {
  int Attempts = 0;  // how many times the request has been sent to the cloud
  std::string RequestID;
  std::string ReplyTo;  // the bus service to answer
  std::vector<std::string> Msg;  // the module's frames
  // The relay's count of renewed tokens when the request was last sent: a 401 to a request sent
  // before the latest renewal is retried with the new token, without a handshake of its own.
  uint64_t TokenGeneration = 0;
};

}  // namespace shell::collectionhandler::types
