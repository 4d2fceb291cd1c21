#pragma once
// A capture stream's inner state, shared by the stream handle and the machine that feeds it.
#include <array>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>

#include "dispatch.h"
#include "owned_thread.h"
#include "standin/sck.h"

namespace standin::sck {

struct Stream::Impl {
  Impl(ContentFilter f, StreamConfiguration c, StopHandler d);
  ~Impl();

  /// Builds and posts the next sample of one output type; false when the stream does not deliver it.
  /// `bounded` drops the sample when the output's queue already holds its depth (realtime pacing).
  bool deliver(OutputType type, bool bounded);
  /// Stops deliveries and, unless the stream was already stopped, hands the error to the delegate thread. Returns
  /// once the pump has ended, as every stop does (stop_capture, fail, destruction), whichever thread stops it too.
  void fail(const Error& error);
  void flush();
  /// Starts the realtime pump, one sample of each output type per period. REQUIRES: m held, no pump running.
  void start_pump(const std::array<std::chrono::nanoseconds, 3>& periods);
  /// Ends the current pump, if any, and returns once it has ended; `lock` holds m and is released here.
  void end_pump(std::unique_lock<std::mutex>& lock);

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

  // The pump runs while the stream is running under realtime delivery: every stop that sets `running` false takes
  // it in the same critical section, so a start never finds one still there.
  dispatch::OwnedThread pump;
  std::condition_variable pump_cv;
  std::uint64_t pump_run = 0;  // the current pump's number; moving it on ends that pump's loop
};

}  // namespace standin::sck
