// One request and its answer through a pane server, beside a plain Unix-socket line echo in the
// same run, the two in turn round after round; the report gives the median ratio.
// Run: <build>/bench/channel_bench [--rounds=N] (pinned to one core: taskset -c N)
#include <benchmark/benchmark.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "base/async/runtime.h"
#include "base/testing/alternating_bench.h"
#include "base/testing/temp.h"
#include "core/pane/channel/serve.h"

namespace {

using namespace olva;
using namespace olva::core::pane;
namespace proto = olva::core::pane::protocol;
namespace fs = std::filesystem;

class DescribeHandler : public PaneRequestHandler {
 public:
  base::async::Task<Handled> handle(proto::Request, Outgoing out) override {
    out.send(proto::response::Folder{"bench"});
    co_return Handled{};
  }
};

int connect_to(const fs::path& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
  for (int i = 0; i < 200; ++i) {
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return fd;
    ::usleep(10000);
  }
  std::abort();
}

// Writes a line and reads one line back.
void round_trip(int fd, const std::string& line, std::string& buf) {
  if (::write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) std::abort();
  buf.clear();
  char chunk[4096];
  for (;;) {
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n <= 0) std::abort();
    buf.append(chunk, static_cast<std::size_t>(n));
    if (buf.back() == '\n') return;
  }
}

const std::string kRequest = "{\"type\":\"describe\"}\n";

void BM_PaneServerRoundTrip(benchmark::State& state) {
  // The servers live until the process ends, and so does their folder: one endpoint per run.
  static base::testing::TempDir dir("pane-bench");
  static std::atomic<int> runs{0};
  fs::path endpoint = dir.path() / "panes" / ("bench-" + std::to_string(runs++) + ".sock");
  std::thread server([endpoint] {
    PaneHandler handler{proto::PaneKind::files, "bench", std::make_shared<DescribeHandler>()};
    (void)serve_pane(endpoint, handler);
  });
  server.detach();  // serves until the process ends
  int fd = connect_to(endpoint);
  std::string buf;
  for (auto _ : state) round_trip(fd, kRequest, buf);
  ::close(fd);
}
BENCHMARK(BM_PaneServerRoundTrip)->UseRealTime();

void BM_PlainSocketEcho(benchmark::State& state) {
  base::testing::TempDir dir("pane-bench");
  fs::path path = dir.path() / "echo.sock";
  int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
  if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener, 4) != 0) std::abort();
  // The echo answers with a line as long as the pane server's answer.
  std::string answer =
      "{\"olva_version\":\"0.1.124\",\"resource_health\":true,\"folder_replies\":true,\"type\":\"folder\",\"folder\":\"bench\"}\n";
  std::thread echo([listener, answer] {
    int fd = ::accept(listener, nullptr, nullptr);
    std::string line;
    char chunk[4096];
    for (;;) {
      ssize_t n = ::read(fd, chunk, sizeof chunk);
      if (n <= 0) break;
      line.append(chunk, static_cast<std::size_t>(n));
      if (line.back() == '\n') {
        line.clear();
        if (::write(fd, answer.data(), answer.size()) <= 0) break;
      }
    }
    ::close(fd);
  });
  int fd = connect_to(path);
  std::string buf;
  for (auto _ : state) round_trip(fd, kRequest, buf);
  ::close(fd);
  echo.join();
  ::close(listener);
}
BENCHMARK(BM_PlainSocketEcho)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  return olva::base::testing::run_alternating(
      argc, argv, {{"round trip vs socket echo", "BM_PaneServerRoundTrip/real_time", "BM_PlainSocketEcho/real_time"}});
}
