#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <thread>

#include "base/async/runtime.h"
#include "base/async/timer.h"
#include "base/testing/temp.h"
#include "wexel/client.h"

namespace olva::wexel {
namespace {

// A server that reads the hello line and answers with the given bytes, then closes.
class FakeCore {
 public:
  FakeCore(const std::filesystem::path& path, std::string answer) : answer_(std::move(answer)) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(fd_, 1), 0);
    thread_ = std::thread([this] {
      int peer = ::accept(fd_, nullptr, nullptr);
      if (peer < 0) return;
      char c;
      while (::read(peer, &c, 1) == 1) {
        heard_.push_back(c);
        if (c == '\n') break;
      }
      if (!answer_.empty()) (void)!::write(peer, answer_.data(), answer_.size());
      ::close(peer);
    });
  }
  ~FakeCore() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  const std::string& heard() const { return heard_; }

 private:
  int fd_ = -1;
  std::string answer_;
  std::string heard_;
  std::thread thread_;
};

TEST(WexelHello, FailuresSayWhatWentWrong) {
  base::testing::TempDir dir;
  const std::string good_fields = R"("generation":1,"version":"1","core":{"id":"c","name":"n"},"methods":[],"features":[])";
  struct Case {
    std::string answer;
    std::string error;
  };
  const Case cases[] = {
      {R"({"id":0,"error":{"code":-32000,"message":"not for you","data":{"kind":"denied"}}})" "\n", "not for you"},
      {R"({"id":0,"result":{)" + good_fields + R"(,"framed":false}})" "\n",
       "the core said something that cannot be read in `hello`: the core did not switch to framed mode"},
      {R"({"id":0,"result":{"generation":1,"version":"1","core":["c","n"],"framed":true,"methods":[]}})" "\n",
       "the core said something that cannot be read in `hello`: missing field `features`"},
      {R"({"id":0})" "\n", "the core said something that cannot be read in `hello`: invalid type: null, expected struct Hello"},
      {"{\"id\":0,\n", "the core said something that cannot be read in `hello`: EOF while parsing a value at line 2 column 0"},
      {R"({"id":0,"result":{)", "the connection to the core is closed: it ended during the handshake"},
      {"", "the connection to the core is closed: it ended during the handshake"},
  };
  base::async::Runtime rt(2);
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    auto path = dir.path() / ("core" + std::to_string(n++) + ".sock");
    std::optional<std::string> heard;
    {
      FakeCore core(path, c.answer);
      auto r = rt.block_on(WexelClient::connect(path));
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().to_string(), c.error);
      heard = core.heard();
    }
    EXPECT_EQ(*heard, R"({"jsonrpc":"2.0","id":0,"method":"hello","params":{"framed":true,"generation":1}})" "\n");
  }
  auto nobody = rt.block_on(WexelClient::connect(dir.path() / "nobody.sock"));
  ASSERT_FALSE(nobody);
  EXPECT_TRUE(nobody.error().to_string().starts_with("no core can be reached at " + (dir.path() / "nobody.sock").string() + ": "))
      << nobody.error().to_string();
}

}  // namespace
}  // namespace olva::wexel
