/*
 * Binds the relay's settings to configuration fields. The overload for Config registers its own
 * two fields and passes each worker's settings to Record, so they nest as records, while the two
 * worker overloads register the fields inside such a record and share one description for
 * ChannelSize.
 */
#include "cmd/shell/collectionhandler/collectionhandler.h"

namespace shell::collectionhandler {

namespace {
constexpr const char* kChannelSizeDesc =
    "The channel size that the collection handler uses to receive collections from zmq broker.";
}  // namespace

void Declare(wirekit::fxenv::Fields& f, WorkerConfig& c) {
  f.Field("ChannelSize", c.ChannelSize, {.desc = kChannelSizeDesc});
}

void Declare(wirekit::fxenv::Fields& f, SondrelWorkerConfig& c) {
  // The placeholder worker of the test doc sender passes this name to RunWorkerWithRetry.
  f.Field("Name", c.Name, {.desc = "worker name used by the zeroMQ worker."});
  f.Field("ChannelSize", c.ChannelSize, {.desc = kChannelSizeDesc});
}

void Declare(wirekit::fxenv::Fields& f, Config& c) {
  f.Field("UseTestDocSender", c.UseTestDocSender,
          {.desc = "Whether to start the test doc sender", .split_words = true});
  // Must be above zero when UseTestDocSender is on, or startTestDocSender returns an error; when
  // it is off the period is not checked.
  f.Field("TestDocSenderFrequency", c.TestDocSenderFrequency,
          {.desc = "The frequency at which test documents should be sent", .split_words = true});
  f.Record("WriteWorker", c.WriteWorker,
           {.desc = "Configuration for the write collection worker", .split_words = true});
  f.Record("ReadWorker", c.ReadWorker, {.desc = "Configuration for the read collection worker", .split_words = true});
  f.Record("CommandWorker", c.CommandWorker,
           {.desc = "Configuration for the command handler worker", .split_words = true});
  f.Record("SondrelWorker", c.SondrelWorker, {.desc = "Configuration for sondrel worker", .split_words = true});
}

}  // namespace shell::collectionhandler
