#include "cmd/shell/collectionhandler/collectionhandler.h"

namespace shell::collectionhandler {

namespace {
constexpr const char* kChannelSizeDesc =
    "The channel size that the collection handler uses to receive collections from zmq broker.";
}  // namespace

void Declare(wirekit::fxenv::Fields& f, WorkerConfig& c) {
  f.Field("ChannelSize", c.ChannelSize, {.default_value = "100", .desc = kChannelSizeDesc});
}

void Declare(wirekit::fxenv::Fields& f, SondrelWorkerConfig& c) {
  f.Field("Name", c.Name, {.default_value = "sondrel-shell-messages", .desc = "worker name used by the zeroMQ worker."});
  f.Field("ChannelSize", c.ChannelSize, {.default_value = "100", .desc = kChannelSizeDesc});
}

void Declare(wirekit::fxenv::Fields& f, Config& c) {
  f.Field("UseTestDocSender", c.UseTestDocSender,
          {.default_value = "false", .desc = "Whether to start the test doc sender", .split_words = true});
  f.Field("TestDocSenderFrequency", c.TestDocSenderFrequency,
          {.default_value = "10s", .desc = "The frequency at which test documents should be sent", .split_words = true});
  f.Record("WriteWorker", c.WriteWorker,
           {.desc = "Configuration for the write collection worker", .split_words = true});
  f.Record("ReadWorker", c.ReadWorker, {.desc = "Configuration for the read collection worker", .split_words = true});
  f.Record("CommandWorker", c.CommandWorker,
           {.desc = "Configuration for the command handler worker", .split_words = true});
  f.Record("SondrelWorker", c.SondrelWorker, {.desc = "Configuration for sondrel worker", .split_words = true});
}

}  // namespace shell::collectionhandler
