#pragma once
// Runs a function in a forked child and hands its bytes back, for the tests
// of what a child inherits. The child does nothing else and ends with _exit;
// its alarm ends it when it takes longer than 30 s, which the caller sees as
// a failure (no bytes, a signal status) instead of waiting for good.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <functional>
#include <vector>

namespace pelorin::testhelp {

inline std::vector<uint8_t> InChild(const std::function<std::vector<uint8_t>()>& f) {
  int fds[2];
  if (pipe(fds) != 0) {
    ADD_FAILURE() << "pipe failed";
    return {};
  }
  const pid_t pid = fork();
  if (pid == 0) {
    alarm(30);
    close(fds[0]);
    const std::vector<uint8_t> out = f();
    size_t done = 0;
    while (done < out.size()) {
      const ssize_t n = write(fds[1], out.data() + done, out.size() - done);
      if (n <= 0) _exit(2);
      done += static_cast<size_t>(n);
    }
    _exit(0);
  }
  close(fds[1]);
  std::vector<uint8_t> got;
  uint8_t buf[4096];
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) != 0;) {
    if (n < 0) break;
    got.insert(got.end(), buf, buf + n);
  }
  close(fds[0]);
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    ADD_FAILURE() << "the child did not end well (status " << status << ")";
    return {};
  }
  return got;
}

}  // namespace pelorin::testhelp
