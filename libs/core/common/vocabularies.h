#pragma once
// Closed lists of words that command-line options take, each an enumeration whose variants have
// exactly one accepted word, listed in the order the parser shows them.
//
//   vocabulary_words<UsageRange>()        // "today", "last-24-hours", ...
//   word_of(UsageRange::this_week)         // "this-week"
//   from_word<UsageRange>("last-7-days")   // UsageRange::last_7_days; no prefix matching

#include <array>
#include <cstddef>
#include <optional>
#include <span>
#include <string_view>

namespace olva::core::common {

enum class BackupChoice { olva, off };
enum class ArchiveFormat { tar_gz, zip };
enum class UsageKind { ai, storage };
enum class UsageRange { today, last_24_hours, this_week, last_7_days, last_4_weeks, this_month };
enum class TokenKind { cli, agent };
enum class TokenScope { records_read, records_write, org_admin, account_admin };
enum class MintKind { tailscale, github };
enum class PaneSide { left, right, top, bottom };
enum class AppAccounts { shared, own, custom };

/// The words of a vocabulary, indexed by the variant's value.
template <class E>
struct VocabularyWords;

#define OLVA_VOCABULARY(E, ...)                                                 \
  template <>                                                                   \
  struct VocabularyWords<E> {                                                   \
    static constexpr auto words = std::to_array<std::string_view>({__VA_ARGS__}); \
  };

OLVA_VOCABULARY(BackupChoice, "olva", "off")
OLVA_VOCABULARY(ArchiveFormat, "tar.gz", "zip")
OLVA_VOCABULARY(UsageKind, "ai", "storage")
OLVA_VOCABULARY(UsageRange, "today", "last-24-hours", "this-week", "last-7-days", "last-4-weeks", "this-month")
OLVA_VOCABULARY(TokenKind, "cli", "agent")
OLVA_VOCABULARY(TokenScope, "records.read", "records.write", "org.admin", "account.admin")
OLVA_VOCABULARY(MintKind, "tailscale", "github")
OLVA_VOCABULARY(PaneSide, "left", "right", "top", "bottom")
OLVA_VOCABULARY(AppAccounts, "shared", "own", "custom")

#undef OLVA_VOCABULARY

/// Every accepted word, in the vocabulary's order.
template <class E>
constexpr std::span<const std::string_view> vocabulary_words() {
  return VocabularyWords<E>::words;
}

/// The accepted word of a variant.
template <class E>
constexpr std::string_view word_of(E value) {
  return VocabularyWords<E>::words[static_cast<std::size_t>(value)];
}

/// The variant whose word equals `word` exactly.
template <class E>
constexpr std::optional<E> from_word(std::string_view word) {
  const auto& words = VocabularyWords<E>::words;
  for (std::size_t i = 0; i < words.size(); ++i)
    if (words[i] == word) return static_cast<E>(i);
  return std::nullopt;
}

/// The defaults of the options that have one.
inline constexpr TokenKind kDefaultTokenKind = TokenKind::cli;
inline constexpr PaneSide kDefaultPaneSide = PaneSide::right;

}  // namespace olva::core::common
