/*
 * Keeps a bounded queue of output lines under one lock and joins them on request.
 */
#include "core/transmitter/policy/stderr_tail.h"

namespace transmitter::policy {

void StderrTail::push(std::string line) {
  std::lock_guard lock(mu_);
  if (lines_.size() == kLines) lines_.pop_front();
  lines_.push_back(std::move(line));
}

std::string StderrTail::text() const {
  std::lock_guard lock(mu_);
  std::string out;
  for (const auto& line : lines_) {
    // Compares addresses, since a later line may equal the first in text.
    if (&line != &lines_.front()) out += '\n';
    out += line;
  }
  return out;
}

}  // namespace transmitter::policy
