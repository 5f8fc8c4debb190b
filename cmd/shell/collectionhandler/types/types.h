// The relay's record of one module request.
#pragma once

#include <string>
#include <vector>

namespace shell::collectionhandler::types {

struct WorkerRequest {
  int Attempts = 0;  // how many times the request has been sent to the cloud
  std::string RequestID;
  std::string ReplyTo;  // the bus service to answer
  std::vector<std::string> Msg;  // the module's frames
};

}  // namespace shell::collectionhandler::types
