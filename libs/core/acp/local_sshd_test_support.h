#pragma once
// Shared by this folder's tests: the local sshd fixture of base/testing/local_sshd.h under the
// names these tests use, with what they take from this folder.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "base/async/child.h"
#include "base/testing/local_sshd.h"
#include "core/acp/agent_command.h"
#include "core/acp/peer_agent_test_support.h"
#include "core/common/shell_words.h"

namespace olva::core::acp::testing {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace async = base::async;
using common::quote_shell_argument;

using base::testing::LocalSshd;

inline bool accepts(int port) { return base::testing::loopback_accepts(port); }

inline std::string read_file(const fs::path& p) { return base::testing::read_whole_file(p); }

inline void write_file(const fs::path& p, const std::string& text) { base::testing::write_whole_file(p, text); }

}  // namespace olva::core::acp::testing
