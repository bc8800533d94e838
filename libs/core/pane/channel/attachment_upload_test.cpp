/*
 * Runs the upload against two kinds of peer. The first test serves a real chat pane on a socket
 * and compares the handler's report on the copies it was given with what the source files yield.
 * The second joins two sockets, plays canned answers from `scripted_pane` and records the lines
 * the client wrote, so both the wire format and the point where an upload stops can be checked.
 * Both go through the fixture's `run`, whose time limit turns a stalled exchange into a failure.
 */
#include "core/pane/channel/attachment_upload.h"

#include <gtest/gtest.h>

#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/write.hpp>

#include <cstdio>
#include <fstream>
#include <functional>

#include "base/async/task_set.h"
#include "base/async/timer.h"
#include "base/json/parse.h"
#include "base/json/record.h"
#include "base/testing/temp.h"
#include "core/pane/channel/serve.h"

namespace olva::core::pane {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace proto = protocol;
using base::async::Task;

// Takes the digest from the command-line tool, so the hashing code under test is not measured
// against itself.
std::string sha256sum(const fs::path& file) {
  std::string out;
  if (FILE* p = ::popen(("sha256sum '" + file.string() + "'").c_str(), "r")) {
    char buf[256];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    ::pclose(p);
  }
  // The tool prints the digest, then spaces and the file name; only the part before the first
  // space is kept.
  return out.substr(0, out.find(' '));
}

// The bytes depend on their position beyond a simple 256-byte cycle, so misplaced chunks change
// the content. Byte 0 is 0, but byte 262,144, the first of a second chunk, is 20, because 262144 /
// 251 is 1044 and 1044 & 0xff is 20.
void write_bytes(const fs::path& p, std::size_t size) {
  std::ofstream out(p, std::ios::binary);
  for (std::size_t i = 0; i < size; ++i) out.put(static_cast<char>((i * 7 + i / 251) & 0xff));
}

/// A chat pane that answers a prompt with the `sha256sum` of every attachment's copy, one per
/// line, read while the prompt is served (the copies wait for the prompt that names them).
class DigestingChat : public PaneRequestHandler {
 public:
  Task<Handled> handle(proto::Request request, Outgoing out) override {
    auto* prompt = std::get_if<proto::request::Prompt>(&request);
    // Upload steps have to be dealt with by the server. One that reached this handler would be
    // refused here and the upload would fail.
    if (!prompt) co_return base::fail(base::ErrorKind::invalid_input, "not a prompt");
    std::string said;
    for (const auto& a : prompt->attachments) {
      // By now the path is the one the pane put in the request. The word "staged" replaces its
      // varying part, and any other path is printed as it is so that a mismatch shows it.
      if (const auto* file = std::get_if<proto::attachment::File>(&a.content))
        said += a.name + " " + sha256sum(file->path) + " " + (file->path.starts_with("/tmp/olva-upload-") ? "staged" : file->path) + "\n";
      else
        said += a.name + " inline\n";
    }
    // A folder answer is used merely as a carrier for the text.
    out.send(proto::response::Folder{said});
    co_return Handled{};
  }
};

class AttachmentUpload : public ::testing::Test {
 protected:
  template <class T>
  T run(Task<T> task) {
    // `value()` throws when the limit has passed, which ends the test instead of leaving it
    // hanging.
    return runtime_.block_on(base::async::with_timeout(std::chrono::seconds(20), std::move(task))).value();
  }
  // Members are destroyed in reverse order, so the runtime goes before the folder its tasks work
  // in. `dir_` is initialised from `temp_` and must stay below it.
  base::testing::TempDir temp_{"olva-attach"};
  fs::path dir_ = temp_.path();
  base::async::Runtime runtime_{2};
};

proto::Attachment file_attachment(std::string name, const fs::path& path) {
  return proto::Attachment{std::move(name), proto::attachment::File{path.string(), std::string("application/octet-stream")}};
}

TEST_F(AttachmentUpload, FilesReachAServedChatPaneWholeAndInOrder) {
  // The three sizes are the edges of the chunk loop: no chunk at all, exactly one full chunk, and
  // a full chunk followed by a single byte.
  write_bytes(dir_ / "empty", 0);
  write_bytes(dir_ / "exact", kAttachmentChunkBytes);
  write_bytes(dir_ / "it's one more", kAttachmentChunkBytes + 1);
  proto::request::Prompt prompt{"look", std::nullopt, {}, {}};
  // The image in the middle carries its data inline. It must keep its place in the list while the
  // files around it are replaced.
  prompt.attachments = {file_attachment("empty", dir_ / "empty"),
                        proto::Attachment{"pic", proto::attachment::Image{"AAAA", "image/png"}},
                        file_attachment("exact", dir_ / "exact"), file_attachment("it's one more", dir_ / "it's one more")};
  const fs::path endpoint = dir_ / "panes" / "chat.sock";
  // The endpoint and the request are parameters, not captures, so they are moved into the
  // coroutine frame and last as long as it does.
  std::string said = run([](fs::path endpoint, proto::Request request) -> Task<std::string> {
    auto listener = co_await bind_pane_endpoint(endpoint);
    if (!listener) co_return listener.error().message;
    base::async::TaskSet server;
    server.spawn(run_pane_server(std::move(*listener),
                                 PaneHandler{proto::PaneKind::chat, "chat-1", std::make_shared<DigestingChat>()}));
    // The test starts no upload of its own; the copies expected below have to come from sending
    // the request this way.
    auto answer = co_await ask_local_pane(std::move(request), endpoint);
    if (!answer) co_return answer.error().to_string();
    auto* folder = std::get_if<proto::response::Folder>(&*answer);
    co_return folder ? folder->folder : std::string("another answer");
  }(endpoint, proto::Request{prompt}));
  EXPECT_EQ(said, "empty " + sha256sum(dir_ / "empty") + " staged\npic inline\nexact " + sha256sum(dir_ / "exact") +
                      " staged\nit's one more " + sha256sum(dir_ / "it's one more") + " staged\n");
}

/// A pane on the other end of a socket pair: answers each line from the script and keeps what it read.
Task<void> scripted_pane(IpcStream stream, std::vector<std::string> answers, std::vector<std::string>* out) {
  std::vector<std::string>& seen = *out;
  std::string buf;
  for (const auto& answer : answers) {
    boost::system::error_code ec;
    auto n = co_await asio::async_read_until(stream, asio::dynamic_buffer(buf), '\n',
                                             asio::redirect_error(asio::use_awaitable, ec));
    if (ec) break;
    seen.push_back(buf.substr(0, n - 1));
    // A read may take in more than one line. Only the first `n` bytes are used up and the rest
    // stays for the next round.
    buf.erase(0, n);
    if (answer.empty()) break;  // closes unanswered
    // Puts the version field in front by dropping the answer's opening brace: `{"type":"ok"}`
    // becomes `{"olva_version":"0.1.124","type":"ok"}`. A scripted answer must therefore be an
    // object with at least one field.
    std::string line = R"({"olva_version":"0.1.124",)" + answer.substr(1) + "\n";
    co_await asio::async_write(stream, asio::buffer(line), asio::redirect_error(asio::use_awaitable, ec));
  }
}

struct Exchange {
  std::string outcome;
  std::vector<std::string> seen;
};

Task<Exchange> upload_over_pair(proto::Request request, std::vector<std::string> answers) {
  auto ex = co_await asio::this_coro::executor;
  IpcStream client(ex), server(ex);
  asio::local::connect_pair(client, server);
  std::vector<std::string> seen;
  std::string outcome;
  co_await base::async::with_task_scope([&](base::async::TaskScope& scope) -> Task<void> {
    scope.spawn(scripted_pane(std::move(server), std::move(answers), &seen));
    // Lives inside the scope, so the client's socket closes once the upload has ended and a pane
    // still waiting for a line gets an error and stops.
    LinkConnection connection(std::move(client));
    auto uploaded = co_await upload_attachments(connection, std::move(request));
    // Success gives the rewritten request as JSON and failure the error text, so one string serves
    // both kinds of expectation.
    outcome = uploaded ? base::json::write(*uploaded) : uploaded.error().to_string();
  });
  co_return Exchange{outcome, seen};
}

TEST_F(AttachmentUpload, TheStepsAndTheirRefusals) {
  const std::string ok = R"({"type":"ok"})";
  const std::string done = R"({"type":"attachment_uploaded","attachment":{"name":"a","content":{"File":{"path":"/pane/a","mime":null}}}})";
  write_bytes(dir_ / "a", kAttachmentChunkBytes + 1);
  fs::create_directories(dir_ / "folder");
  // Returns a factory that owns a copy of the list, since each case builds its request only when
  // its turn comes.
  auto prompt = [&](std::vector<proto::Attachment> list) {
    return [list] { return proto::Request{proto::request::Prompt{"p", std::nullopt, list, {}}}; };
  };

  // Two chunks of 262,144 and 1 bytes, then the digest; the record comes back in the file's place.
  auto two = run(upload_over_pair(prompt({file_attachment("a", dir_ / "a")})(), {ok, ok, ok, done}));
  ASSERT_EQ(two.seen.size(), 4u);
  EXPECT_EQ(two.seen[0], R"({"type":"upload_attachment","transfer":{"Begin":{"name":"a","mime":"application/octet-stream","size":262145}}})");
  // Base64 turns every 3 bytes, or a padded remainder, into 4 characters: 262,144 bytes make
  // 87,382 groups and so 349,528 characters. The rest of the line is the empty frame.
  EXPECT_EQ(two.seen[1].size(), std::string(R"({"type":"upload_attachment","transfer":{"Chunk":{"data":""}}})").size() + 349528);
  EXPECT_EQ(two.seen[3], R"({"type":"upload_attachment","transfer":{"Finish":{"sha256":")" + sha256sum(dir_ / "a") + "\"}}}");
  EXPECT_NE(two.outcome.find(R"("attachments":[{"name":"a","content":{"File":{"path":"/pane/a","mime":null}}}])"),
            std::string::npos) << two.outcome;

  struct Case {
    const char* name;
    std::function<proto::Request()> request;
    std::vector<std::string> answers;
    std::string expected;
    // How many lines the pane read before the exchange ended. Zero shows that the request was
    // settled without writing, and 4 stands for `Begin`, two chunks and `Finish`.
    std::size_t lines;
  };
  const std::vector<Case> cases = {
      {"not a prompt", [] { return proto::Request{proto::request::Cancel{}}; }, {}, R"({"type":"cancel"})", 0},
      {"no files", prompt({proto::Attachment{"t", proto::attachment::Text{"x"}}}), {}, "", 0},
      {"a folder", prompt({file_attachment("f", dir_ / "folder")}), {},
       "the session said: folder is a folder. Choose the files inside it.", 0},
      {"missing", prompt({file_attachment("m", dir_ / "missing")}), {}, "the session said: No such file or directory", 0},
      {"begin refused", prompt({file_attachment("a", dir_ / "a")}), {R"({"type":"error","message":"full"})"},
       "the session said: full", 1},
      {"begin answered oddly", prompt({file_attachment("a", dir_ / "a")}), {done}, "the session said: The pane did not accept a", 1},
      {"closed after finish", prompt({file_attachment("a", dir_ / "a")}), {ok, ok, ok, ""},
       "the session closed the connection", 4},
  };
  for (const auto& c : cases) {
    auto got = run(upload_over_pair(c.request(), c.answers));
    // An empty expectation marks the case that succeeds with its text attachment still in the
    // list; the others are compared by prefix.
    if (c.expected.empty()) EXPECT_NE(got.outcome.find("\"attachments\":[{\"name\":\"t\""), std::string::npos) << c.name;
    else EXPECT_TRUE(got.outcome.starts_with(c.expected)) << c.name << ": " << got.outcome;
    EXPECT_EQ(got.seen.size(), c.lines) << c.name;
  }
}

}  // namespace
}  // namespace olva::core::pane
