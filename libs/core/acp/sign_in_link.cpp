/*
 * Turns the text of a sign-in link into the page to open plus an optional loopback callback and
 * state, and builds such links from their parts. Reading first unwraps an `olva-login` link to the
 * HTTPS page inside it, then merges the callback and state named by the link with those in the
 * page's own query, refusing duplicates and disagreements. Building ends by reading its own
 * result, so a link that reading would refuse is not handed out.
 */
#include "core/acp/sign_in_link.h"

#include "base/loopback.h"

namespace olva::core::acp {

namespace {

base::Error link_error(std::string text) { return base::Error(base::ErrorKind::invalid_input, std::move(text)); }


}  // namespace

base::Result<std::optional<std::string>> link_query_value(const base::Url& url, std::string_view name) {
  if (!url.query) return std::optional<std::string>();
  std::optional<std::string> found;
  std::string_view query = *url.query;
  while (!query.empty()) {
    auto amp = query.find('&');
    auto piece = query.substr(0, amp);
    // Moving past the separator before looking at the piece lets the `continue` lines below go on
    // to the next one; after the last piece the query becomes empty and ends the loop.
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (piece.empty()) continue;
    auto eq = piece.find('=');
    // Without "=", `eq` is npos and the whole piece is the name. Names are decoded before
    // comparing, so `a%62=2` answers to `ab`.
    auto key = base::form_decode(piece.substr(0, eq));
    if (key != name) continue;
    if (found) return std::unexpected(link_error("The sign-in link repeats " + std::string(name)));
    found = eq == std::string_view::npos ? std::string() : base::form_decode(piece.substr(eq + 1));
  }
  return found;
}

bool is_loopback_host(const base::Url& url) { return url.host && base::is_loopback_host(*url.host); }

base::Result<SignInLink> read_sign_in_link(std::string_view text) {
  auto link = base::parse_url(text);
  if (!link) return std::unexpected(link_error("Invalid sign-in link"));
  const bool own_scheme = link->scheme == "olva-login";
  base::Url page;
  if (own_scheme) {
    bool plain_path = link->pathname().empty() || link->pathname() == "/";
    // `host` is optional, so a link without one fails this comparison too.
    if (link->host != "open" || !plain_path || !link->username.empty() || !link->password.empty() || link->port ||
        link->fragment)
      return std::unexpected(link_error("Invalid Olva sign-in link"));
    auto url = OLVA_TRY(link_query_value(*link, "url"));
    if (!url) return std::unexpected(link_error("The sign-in link has no URL"));
    auto parsed = base::parse_url(*url);
    if (!parsed) return std::unexpected(link_error("Invalid sign-in URL"));
    page = std::move(*parsed);
  } else {
    page = *link;
  }
  if (page.scheme != "https" || !page.username.empty() || !page.password.empty())
    return std::unexpected(link_error("Sign-in must use an HTTPS page without embedded credentials"));
  auto page_redirect = OLVA_TRY(link_query_value(page, "redirect_uri"));
  auto page_state = OLVA_TRY(link_query_value(page, "state"));
  std::optional<std::string> link_callback, link_state;
  if (own_scheme) {
    auto cb = OLVA_TRY(link_query_value(*link, "callback"));
    auto st = OLVA_TRY(link_query_value(*link, "state"));
    link_callback = std::move(cb);
    link_state = std::move(st);
    if (link_callback.has_value() != link_state.has_value())
      return std::unexpected(link_error("Supply both callback and state for an opaque sign-in URL"));
    // Decoded values are compared, so differences in percent-encoding alone don't count. A value
    // given on one side only is no disagreement.
    if ((page_redirect && link_callback && *page_redirect != *link_callback) ||
        (page_state && link_state && *page_state != *link_state))
      return std::unexpected(link_error("The sign-in link disagrees with its callback"));
  }
  SignInLink out{page.href(), std::nullopt, ""};
  // When both are present they are equal by now, so the order of choice matters only when one is
  // missing.
  const auto& return_address = link_callback ? link_callback : page_redirect;
  if (!return_address) return out;
  auto callback = base::parse_url(*return_address);
  if (!callback) return std::unexpected(link_error("Invalid sign-in callback"));
  // A callback on another host is left to the page: `out` keeps no callback and an empty state,
  // and neither port nor state is checked.
  if (!is_loopback_host(*callback)) return out;
  if (callback->scheme != "http" || callback->port_or_default() == 0 || !callback->username.empty() ||
      !callback->password.empty() || callback->fragment)
    return std::unexpected(link_error(
        "The local sign-in callback must be an HTTP URL with a usable port, without credentials or a fragment"));
  const auto& state = link_state ? link_state : page_state;
  if (!state || state->empty())
    return std::unexpected(link_error("The local sign-in callback needs a nonempty state to identify this attempt"));
  out.callback = std::move(*callback);
  out.state = *state;
  return out;
}

base::Result<std::string> make_sign_in_link(std::string_view url, const std::optional<std::string>& callback,
                                            const std::optional<std::string>& state) {
  if (auto parsed = base::parse_url(url); parsed && parsed->scheme == "olva-login") {
    if (callback || state) return std::unexpected(link_error("A Olva sign-in link already contains its callback"));
    OLVA_TRY(read_sign_in_link(url));
    return std::string(url);
  }
  if (callback.has_value() != state.has_value())
    return std::unexpected(link_error("Supply both callback and state for an opaque sign-in URL"));
  // Encoding the whole URL keeps its own `&` and `=` inside the `url` value instead of starting
  // new link parameters.
  std::string link = "olva-login://open?url=" + base::form_encode(url);
  if (callback) link += "&callback=" + base::form_encode(*callback);
  if (state) link += "&state=" + base::form_encode(*state);
  OLVA_TRY(read_sign_in_link(link));
  return link;
}

}  // namespace olva::core::acp
