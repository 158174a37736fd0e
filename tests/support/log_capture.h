/*
 * Routes log output into a string through a sink that lives as long as the object.
 */
#pragma once
// Captures every line of every logger, at debug level, while it lives.
#include <memory>
#include <sstream>
#include <string>

#include <spdlog/sinks/ostream_sink.h>

#include "base/logging.h"

namespace testing_support {

class LogCapture {
 public:
  LogCapture() : sink_(std::make_shared<spdlog::sinks::ostream_sink_mt>(out_)) {
    logging::init("debug", "never");
    logging::add_sink(sink_);
  }
  // Sets the level to info, whatever it was before the capture.
  ~LogCapture() {
    logging::remove_sink(sink_);
    logging::init("info", "never");
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::string text() {
    sink_->flush();
    return out_.str();
  }

 private:
  // Declared before sink_, which keeps a reference to it, so the stream is destroyed after this
  // object's hold on the sink.
  std::ostringstream out_;
  std::shared_ptr<spdlog::sinks::ostream_sink_mt> sink_;
};

}  // namespace testing_support
