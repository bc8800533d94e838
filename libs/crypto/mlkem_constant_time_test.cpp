// Constant-time check of ML-KEM under Valgrind's memcheck: secret inputs are marked undefined, so
// any branch or memory index that depends on them is reported as a use of an undefined value.
// The probe runs the operations (the marks do nothing outside Valgrind); the outer test runs the
// probe again under Valgrind and fails on any report.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "crypto/mlkem.h"
#include "crypto/test_support.h"

#if __has_include(<valgrind/memcheck.h>)
#include <valgrind/memcheck.h>
#define OLVA_HAVE_MEMCHECK 1
#else
#define VALGRIND_MAKE_MEM_UNDEFINED(p, n) ((void)(p), (void)(n))
#define VALGRIND_MAKE_MEM_DEFINED(p, n) ((void)(p), (void)(n))
#define OLVA_HAVE_MEMCHECK 0
#endif

#if defined(__SANITIZE_ADDRESS__)
#define OLVA_UNDER_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define OLVA_UNDER_ASAN 1
#endif
#endif
#ifndef OLVA_UNDER_ASAN
#define OLVA_UNDER_ASAN 0
#endif

namespace olva::crypto {
namespace {

template <class Kem>
void probe() {
  std::uint8_t seed[64] = {5, 6, 7};
  std::uint8_t m[32] = {9, 8};
  auto kp = Kem::keygen_from_seed(seed).value();

  // Encapsulation: m and all that derives from it (the key, r, the noise) are secret.
  VALGRIND_MAKE_MEM_UNDEFINED(m, sizeof m);
  auto enc = Kem::encaps(kp.encaps_key, m).value();
  VALGRIND_MAKE_MEM_DEFINED(&enc, sizeof enc);

  // Decapsulation: the secret vector and z are secret; the encapsulation key and its hash inside
  // the decapsulation key are public.
  auto dk = kp.decaps_key;
  VALGRIND_MAKE_MEM_UNDEFINED(dk.data(), 384 * Kem::kRank);
  VALGRIND_MAKE_MEM_UNDEFINED(dk.data() + Kem::kDecapsKeySize - 32, 32);
  auto ss = Kem::decaps(dk.span(), enc.ciphertext).value();
  auto tampered = enc.ciphertext;
  tampered[7] ^= 0x04;
  auto rejected = Kem::decaps(dk.span(), tampered).value();
  VALGRIND_MAKE_MEM_DEFINED(&ss, sizeof ss);
  VALGRIND_MAKE_MEM_DEFINED(&rejected, sizeof rejected);

  EXPECT_EQ(ss.bytes, enc.shared_secret.bytes);
  EXPECT_NE(rejected.bytes, ss.bytes);
}

TEST(MlKemConstantTime, Probe) {
  probe<MlKem768>();
  probe<MlKem1024>();
}

TEST(MlKemConstantTime, NoBranchOrIndexOnSecretsUnderValgrind) {
  if (OLVA_UNDER_ASAN) GTEST_SKIP() << "an AddressSanitizer build cannot run under Valgrind";
  ASSERT_TRUE(OLVA_HAVE_MEMCHECK) << "valgrind/memcheck.h was not found at build time: valgrind" << testing::kInstalledBySetup;
  ASSERT_EQ(std::system("command -v valgrind >/dev/null 2>&1"), 0) << "valgrind" << testing::kInstalledBySetup;
  std::error_code ec;
  const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  ASSERT_FALSE(ec) << ec.message();
  const std::string cmd = "timeout 120 valgrind -q --error-exitcode=9 '" + self.string() +
                          "' --gtest_filter=MlKemConstantTime.Probe 2>&1";
  FILE* pipe = popen(cmd.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string out;
  char buf[4096];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, pipe)) > 0;) out.append(buf, n);
  const int status = pclose(pipe);
  EXPECT_EQ(status, 0) << out;
  EXPECT_EQ(out.find("uninitialised"), std::string::npos) << out;
}

}  // namespace
}  // namespace olva::crypto
