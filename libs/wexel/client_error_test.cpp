/*
 * Checks two tables: how the "error" member of a server's reply is read into an RpcError, and what
 * text and debug form each client error gives. The second table builds its errors with the same
 * factories that callers use, so it covers the way through from_core and core_error as well as the
 * strings. The expected texts are compared whole, so a change of wording in the client or the
 * connection shows up here.
 */
#include <gtest/gtest.h>

#include "base/json/parse.h"
#include "wexel/client_error.h"

namespace olva::wexel {
namespace {

// Reading never fails: a value that is no object gives the default record, and a member of the
// wrong type falls back to its own default while the others are kept.
TEST(RpcErrorRecord, ReadsWhateverTheServerSent) {
  struct Case {
    std::string error;  // the "error" member's JSON
    RpcError read;
  };
  const RpcError defaults{};
  // The edges are in the numbers and words. A code of 9223372036854775807 is the largest that fits
  // and is kept, while one more falls back to the default, as 1.5 does. An empty kind that is
  // present stays empty and does not become "internal", an unknown kind keeps its spelling, and of
  // two "message" members the later wins.
  const Case cases[] = {
      {"null", defaults},
      {R"("refused")", defaults},
      {"[1,2]", defaults},
      {R"({"code":-32601,"message":"no such method","data":{"kind":"unknown_method","hint":"try another"}})",
       {-32601, RpcErrorKind("unknown_method"), "no such method", "try another"}},
      {R"({"code":1.5,"message":"m"})", {-32603, RpcErrorKind("internal"), "m", ""}},
      {R"({"code":9223372036854775808})", defaults},
      {R"({"code":9223372036854775807})", {9223372036854775807, RpcErrorKind("internal"), "", ""}},
      {R"({"code":-5,"data":{"kind":"Not_found"}})", {-5, RpcErrorKind("Not_found"), "", ""}},
      {R"({"data":{"kind":""}})", {-32603, RpcErrorKind(""), "", ""}},
      {R"({"data":{"kind":7,"hint":3}})", defaults},
      {R"({"data":"conflict","message":3})", defaults},
      {R"({"message":"first","message":"later","data":{"kind":"conflict"}})", {-32603, RpcErrorKind("conflict"), "later", ""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    // The parse result is dereferenced unchecked, so each row's text has to be valid JSON, even
    // where it is no valid error record.
    RpcError got = rpc_error_from_json(*base::json::parse(c.error));
    EXPECT_EQ(got, c.read);
    // The display text is the message alone; code, kind and hint do not appear in it.
    EXPECT_EQ(got.to_string(), c.read.message);
  }
  EXPECT_EQ(rpc_error_kind_from_text("unsupported_generation").known(), word::RpcErrorKind::unsupported_generation);
  EXPECT_EQ(rpc_error_kind_from_text("wx_missing").known(), word::RpcErrorKind::wx_missing);
  // Kind words match by exact case, so "Conflict" is not the known "conflict" and has no
  // enumerator.
  EXPECT_EQ(rpc_error_kind_from_text("Conflict").known(), std::nullopt);
}

TEST(WexelClientErrorText, EachKindSaysItsSentence) {
  struct Case {
    WexelClientError error;
    std::string text;
    std::string debug;
  };
  // The first row depends on the layout format this build reads: the 2 in its sentence changes
  // when that format does. Empty reasons are kept as they are, so start("") ends in a colon and a
  // space, and document("") shows nothing while its debug form still names the kind.
  const Case cases[] = {
      {WexelClientError::format(3), "this session's layout was written by a newer Olva (format 3, this one reads 2). Update Olva on this device.",
       "Format { found: 3 }"},
      {WexelClientError::start("no wexel-core"), "terminal support could not be started: no wexel-core",
       R"(Start("no wexel-core"))"},
      {WexelClientError::start(""), "terminal support could not be started: ", R"(Start(""))"},
      {WexelClientError::no_record("t7"), "this pane's program has not been heard from yet", R"(NoRecord { terminal: "t7" })"},
      {WexelClientError::no_program(), "this pane runs nothing yet", "NoProgram"},
      {WexelClientError::no_pane_selected(), "no pane is selected", "NoPaneSelected"},
      {WexelClientError::from_layout(LayoutEditError::no_pane("w1:p9")), "there is no pane w1:p9",
       R"(Layout(NoPane(PaneId("w1:p9"))))"},
      {WexelClientError::document(""), "", R"(Document(""))"},
      {WexelClientError::machine("box: took too long to answer"), "box: took too long to answer",
       R"(Machine("box: took too long to answer"))"},
      {WexelClientError::config("bad setting"), "bad setting", R"(Config(Invalid("bad setting")))"},
      {WexelClientError::from_core(CoreCallError::closed("it ended during the handshake")),
       "the connection to the core is closed: it ended during the handshake",
       R"(Core(Closed("it ended during the handshake")))"},
      {WexelClientError::from_core(CoreCallError::unanswered("doc.set", "the core closed the connection")),
       "the connection to the core ended before `doc.set` was answered, so it may or may not have happened: the core "
       "closed the connection",
       R"(Core(Unanswered { method: "doc.set", why: "the core closed the connection" }))"},
      {WexelClientError::from_core(CoreCallError::protocol("terminal.kill", "missing field `address`")),
       "the core said something that cannot be read in `terminal.kill`: missing field `address`",
       R"(Core(Protocol { context: "terminal.kill", why: "missing field `address`" }))"},
      {WexelClientError::from_core(CoreCallError::request("doc.set", "too big")), "`doc.set` could not be sent: too big",
       R"(Core(Request { method: "doc.set", why: "too big" }))"},
      {WexelClientError::from_core(CoreCallError::unreachable("/run/x.sock", "No such file or directory")),
       "no core can be reached at /run/x.sock: No such file or directory",
       R"(Core(Unreachable { path: "/run/x.sock", why: "No such file or directory" }))"},
      {WexelClientError::from_core(CoreCallError::unsupported("the core session a/b cannot be a folder name")),
       "the core session a/b cannot be a folder name", R"(Core(Unsupported("the core session a/b cannot be a folder name")))"},
      {WexelClientError::from_core(CoreCallError::remote({-32000, RpcErrorKind("conflict"), "version moved", "read again"})),
       "version moved", R"(Core(Rpc(RpcError { code: -32000, kind: "conflict", message: "version moved", hint: "read again" })))"},
  };
  for (const Case& c : cases) {
    // The trace names the row by its expected text, since both checks below share the same lines
    // for all the rows.
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c.error.to_string(), c.text);
    EXPECT_EQ(c.error.debug(), c.debug);
  }
  // A refusal keeps its kind word where the callers look for it.
  auto conflict = WexelClientError::from_core(CoreCallError::remote({-1, RpcErrorKind("conflict"), "m", ""}));
  EXPECT_EQ(conflict.kind, WexelClientError::Kind::core);
  // from_core copies this word out of the rpc record, so callers can compare a plain string.
  EXPECT_EQ(conflict.core_kind, "conflict");
}

}  // namespace
}  // namespace olva::wexel
