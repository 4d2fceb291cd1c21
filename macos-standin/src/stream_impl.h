#pragma once
// A capture stream's inner state, shared by the stream handle and the machine that feeds it.
#include <array>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "dispatch.h"
#include "standin/sck.h"

namespace standin::sck {

struct Stream::Impl {
  Impl(ContentFilter f, StreamConfiguration c, StopHandler d);
  ~Impl();

  /// Builds and posts the next sample of one output type; false when the stream does not deliver it.
  /// `bounded` drops the sample when the output's queue already holds its depth (realtime pacing).
  bool deliver(OutputType type, bool bounded);
  /// Stops deliveries and hands the error to the delegate thread.
  void fail(const Error& error);
  void flush();
  void start_pump();
  void stop_pump();

  std::mutex m;
  ContentFilter filter;
  StreamConfiguration config;
  StopHandler delegate;
  std::map<OutputType, std::vector<OutputHandler>> outputs;
  bool running = false;
  bool stopped_with_error = false;
  std::uint64_t frames = 0;
  std::uint64_t audio_chunks = 0;
  std::uint64_t audio_position = 0;
  std::uint64_t mic_position = 0;
  std::uint64_t filter_updates = 0;

  std::array<std::unique_ptr<dispatch::SerialQueue>, 3> queues;
  std::unique_ptr<dispatch::SerialQueue> delegate_queue;

  std::thread pump;
  std::condition_variable pump_cv;
  bool pump_stop = false;
};

}  // namespace standin::sck
