#pragma once
// What an agent sign-in shows the person while it runs, and the two channels that join a sign-in
// to the person's sign-in screen: progress events out, typed answers (a chosen method, an API key)
// back. Both live exactly as long as one sign-in.

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/async/mpsc.h"
#include "base/json/record.h"

namespace olva::core::agents {

/// One sign-in method an agent offers the person.
struct AuthChoice {
  std::string id;
  std::string name;
  std::optional<std::string> description;
  friend bool operator==(const AuthChoice&, const AuthChoice&) = default;
};
OLVA_JSON_RECORD(AuthChoice, id, name, (description, base::json::defaulted))

namespace progress {
/// The sign-in has begun.
struct Starting {
  friend bool operator==(const Starting&, const Starting&) = default;
};
OLVA_JSON_RECORD(Starting)
/// Choose one of the methods (an answer names its id).
struct Choose {
  std::vector<AuthChoice> methods;
  friend bool operator==(const Choose&, const Choose&) = default;
};
OLVA_JSON_RECORD(Choose, methods)
/// Type an API key (the next answer).
struct ApiKey {
  friend bool operator==(const ApiKey&, const ApiKey&) = default;
};
OLVA_JSON_RECORD(ApiKey)
/// Open this page; with a code, enter the code there (a device-code sign-in).
struct Browser {
  std::string url;
  std::optional<std::string> code;
  friend bool operator==(const Browser&, const Browser&) = default;
};
OLVA_JSON_RECORD(Browser, url, (code, base::json::defaulted))
/// Approve this device on the page; the fingerprint names it.
struct Device {
  std::string url;
  std::string fingerprint;
  friend bool operator==(const Device&, const Device&) = default;
};
OLVA_JSON_RECORD(Device, url, fingerprint)
/// Open this page and paste back the code it shows.
struct PasteCode {
  std::string url;
  friend bool operator==(const PasteCode&, const PasteCode&) = default;
};
OLVA_JSON_RECORD(PasteCode, url)
/// A sign-in page the agent printed.
struct Callback {
  std::string url;
  friend bool operator==(const Callback&, const Callback&) = default;
};
OLVA_JSON_RECORD(Callback, url)
/// The result is being verified.
struct Checking {
  friend bool operator==(const Checking&, const Checking&) = default;
};
OLVA_JSON_RECORD(Checking)
struct SigningOut {
  friend bool operator==(const SigningOut&, const SigningOut&) = default;
};
OLVA_JSON_RECORD(SigningOut)
/// The agent's account is signed in.
struct Completed {
  friend bool operator==(const Completed&, const Completed&) = default;
};
OLVA_JSON_RECORD(Completed)
}  // namespace progress

/// A progress event of an agent sign-in, tagged by "step".
struct SignInProgress
    : std::variant<progress::Starting, progress::Choose, progress::ApiKey, progress::Browser, progress::Device,
                   progress::PasteCode, progress::Callback, progress::Checking, progress::SigningOut,
                   progress::Completed> {
  using variant::variant;
};
OLVA_JSON_UNION(SignInProgress, base::json::internally_tagged("step").named("SignInProgress"))

using ProgressSender = base::async::mpsc::Sender<SignInProgress>;
using AnswerReceiver = base::async::mpsc::Receiver<std::string>;

/// Puts the event on the channel without waiting; a closed screen drops it.
inline void send_sign_in_progress(std::optional<ProgressSender>& sender, SignInProgress event) {
  if (sender) (void)sender->try_send(std::move(event));
}

}  // namespace olva::core::agents
