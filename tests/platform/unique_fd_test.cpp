/*
 * Checks that a descriptor has one owner at a time and that reads and writes run to completion or
 * report their error with the bytes moved before it. Pipes supply the descriptors, and a raw fcntl
 * query tells whether a number is still open after its owner let go.
 */
#include "vosketra/platform/unique_fd.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <string>
#include <thread>

namespace vosketra::platform {
namespace {

struct Pipe {
  UniqueFd read_end;
  UniqueFd write_end;
};

Pipe make_pipe() {
  int ends[2];
  EXPECT_EQ(::pipe2(ends, O_CLOEXEC), 0);
  return {UniqueFd(ends[0]), UniqueFd(ends[1])};
}

// F_GETFD changes nothing and fails on a closed descriptor.
bool is_open(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

TEST(UniqueFd, ClosesExactlyOnceAndHandsOwnershipOver) {
  Pipe pipe = make_pipe();
  const int raw = pipe.read_end.get();
  UniqueFd moved(std::move(pipe.read_end));
  EXPECT_FALSE(pipe.read_end.valid());
  EXPECT_EQ(moved.get(), raw);
  EXPECT_TRUE(is_open(raw));
  moved.reset();
  EXPECT_FALSE(is_open(raw));

  // After release the test owns the number and has to close it itself.
  const int released = pipe.write_end.release();
  EXPECT_FALSE(pipe.write_end.valid());
  EXPECT_TRUE(is_open(released));
  ::close(released);
}

TEST(UniqueFd, ReadsToTheEndOrTheLimitAndWritesEverything) {
  const std::string text(200000, 'x');  // more than a pipe holds at once
  Pipe pipe = make_pipe();
  std::string received;
  // The text exceeds what the pipe holds, so write_all would block for good without a reader
  // running beside it.
  std::thread reader([&] {
    EXPECT_EQ(pipe.read_end.read_all(received, 150000).bytes, 150000u);
    std::string rest;
    const IoResult end = pipe.read_end.read_all(rest);
    EXPECT_EQ(end.bytes, 50000u);
    EXPECT_EQ(end.error, 0);
    received += rest;
  });
  const IoResult written = pipe.write_end.write_all(text);
  // Closing the write end gives the second read_all its end of file; without it the join would
  // never return.
  pipe.write_end.reset();
  reader.join();
  EXPECT_EQ(written.bytes, text.size());
  EXPECT_EQ(written.error, 0);
  EXPECT_EQ(received, text);
}

TEST(UniqueFd, FailuresReportTheirErrorAndWhatCameBefore) {
  Pipe pipe = make_pipe();
  pipe.read_end.reset();
  ::signal(SIGPIPE, SIG_IGN);
  const IoResult written = pipe.write_end.write_all("data");
  EXPECT_EQ(written.bytes, 0u);
  EXPECT_EQ(written.error, EPIPE);

  std::string sink = "kept";
  const IoResult read = UniqueFd().read_all(sink);
  EXPECT_EQ(read.error, EBADF);
  EXPECT_EQ(sink, "kept");
}

}  // namespace
}  // namespace vosketra::platform
