#pragma once
// Reading a browser sign-in link: the sign-in page to open and, when the page sends the browser
// back to a loopback callback, that callback and the state that names this attempt. Every reader
// of sign-in links uses this one function, so a link is judged the same way everywhere.

#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "base/url.h"

namespace olva::core::acp {

/// What a sign-in link says.
struct SignInLink {
  /// The sign-in page's address, normalized; always https.
  std::string sign_in_url;
  /// The page's return address, only when it is on a loopback host (then it is http).
  std::optional<base::Url> callback;
  /// Names this attempt; nonempty exactly when `callback` is present.
  std::string state;
};

/// Reads an `https` sign-in page address (its own `redirect_uri` and `state`) or an
/// `olva-login://open?url=...&callback=...&state=...` link. The error's message is the sentence
/// shown to the person.
base::Result<SignInLink> read_sign_in_link(std::string_view link);

/// Makes the "olva-login://open" link for an app's login URL (with, for an opaque URL, its
/// loopback callback and state), checked as read_sign_in_link reads it; a URL that already is such
/// a link is checked and given back unchanged. The error's message is the sentence the agent reads.
base::Result<std::string> make_sign_in_link(std::string_view url, const std::optional<std::string>& callback,
                                            const std::optional<std::string>& state);

/// The form-decoded value of the query parameter `name`; none when absent; an error when the
/// parameter occurs twice.
base::Result<std::optional<std::string>> link_query_value(const base::Url& url, std::string_view name);

/// Whether the URL's host is `localhost` (any case), an IPv4 address in 127.0.0.0/8, or `::1`.
bool is_loopback_host(const base::Url& url);

}  // namespace olva::core::acp
