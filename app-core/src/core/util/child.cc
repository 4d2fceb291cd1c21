#include "core/util/child.h"

#include <fcntl.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <vector>

#include "core/util/system_error.h"

namespace util {

net::awaitable<util::Result<ExitStatus, std::error_code>> Child::wait() {
  for (;;) {
    if (auto s = process_.try_wait()) co_return *s;
    if (auto failed = process_.wait_error()) co_return util::Err{failed};
    // The exit watch's descriptor becomes readable when its process exits.
    auto [ec] = co_await exited_.async_wait(net::posix::descriptor_base::wait_read, net::as_tuple(net::use_awaitable));
    if (ec) co_return util::Err{std::error_code(ec)};
  }
}

util::Result<net::posix::stream_descriptor, std::error_code> adopt(net::any_io_executor ex, UniqueFd fd) {
  net::posix::stream_descriptor d(ex);
  boost::system::error_code ec;
  d.assign(fd.get(), ec);
  if (ec) return util::Err{std::error_code(ec)};
  fd.release();
  return d;
}

util::Result<Child, std::error_code> spawn_child(net::any_io_executor ex, const std::string& path,
                                                 std::span<const std::string> args,
                                                 std::span<UniqueFd* const> child_ends, Exec exec) {
  SpawnOptions options{.argv = {path}, .own_process_group = true, .exec = exec};
  options.argv.insert(options.argv.end(), args.begin(), args.end());
  for (auto* end : child_ends) options.fds.push_back(end->get());
  auto process = spawn_process(options);
  if (!process) return util::Err{process.error()};
  // Only the child holds its ends now, so it sees end of file once the application closes its own.
  for (auto* end : child_ends) end->reset();
  // The executor watches a copy of the exit watch's descriptor; the Process keeps its own for signals and reaping.
  const int copy = ::fcntl(process->exit_fd(), F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return util::Err{last_error()};
  auto exited = adopt(ex, UniqueFd(copy));
  if (!exited) return util::Err{exited.error()};
  return Child(std::move(*process), std::move(*exited));
}

net::awaitable<void> read_lines(net::posix::stream_descriptor pipe, RawLineSink deliver) {
  std::string buffer;
  for (;;) {
    auto dynamic = net::dynamic_buffer(buffer, kMaxLine);
    auto [ec, n] = co_await net::async_read_until(pipe, dynamic, '\n', net::as_tuple(net::use_awaitable));
    if (ec == net::error::not_found) {
      n = buffer.size();  // the cap was reached without a line end
    } else if (ec) {
      if (ec == net::error::eof && !buffer.empty()) deliver(buffer);
      co_return;
    }
    const bool more = deliver(std::string_view(buffer).substr(0, n));
    buffer.erase(0, n);
    if (!more) co_return;
  }
}

}  // namespace util
