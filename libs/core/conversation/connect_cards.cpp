// The pane's one card slot: the card as clients see it and as the transcript keeps it, its steps,
// its end told to the agent, the person's answers, and the tasks that do each card's work.

#include "core/agents/builtin_agents.h"
#include "core/conversation/agent_lifecycle.h"
#include "core/conversation/agent_texts.h"
#include "core/conversation/card_values.h"
#include "core/conversation/host_texts.h"
#include "core/conversation/host_updates.h"
#include "base/async/timer.h"

namespace olva::core::conversation {

using base::async::Task;
namespace step = protocol::offer_step;
namespace intent = protocol::connection_intent;
using protocol::ConnectionStatus;

namespace {

// Told when an answer names a card that is no longer in the slot, or when the work behind the card
// takes no more answers.
constexpr std::string_view kEnded = "That sign-in has ended. Connect again.";

// In these steps the card waits for a press or has failed, so another card may take its place.
// start_offer_locked begins work only from here, which makes a second press during running work
// harmless.
bool settled(const protocol::OfferStep& s) {
  return std::holds_alternative<step::Ready>(s) || std::holds_alternative<step::Review>(s) ||
         std::holds_alternative<step::Failed>(s);
}

// Compares the written JSON, so two steps of the same kind still differ when their contents do,
// such as two failures with different messages.
bool same_step(const protocol::OfferStep& a, const protocol::OfferStep& b) {
  return base::json::write(base::json::to_value(a)) == base::json::write(base::json::to_value(b));
}

// A failure outranks dismissal: a failed card that is also dismissed is recorded as failed.
ConnectionStatus shown_status(const OfferCard& card) {
  if (std::holds_alternative<step::Failed>(card.offer.step)) return ConnectionStatus::failed;
  return card.offer.dismissed ? ConnectionStatus::dismissed : ConnectionStatus::pending;
}

base::Error unavailable(std::string_view what) {
  return base::Error{base::ErrorKind::unavailable, std::string(what) + " is not available in this build"};
}
base::Error failure(std::string text) { return base::Error{base::ErrorKind::invalid_input, std::move(text)}; }

// Joins {"A", "B"} with " and " to "A and B"; an empty list gives an empty string.
std::string join(const std::vector<std::string>& parts, std::string_view with) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) out += (i ? std::string(with) : "") + parts[i];
  return out;
}

// One counter serves the whole process, so cards of different conversations draw from the same
// numbers. It starts at 1 because create_offer reads 0 as a card without an id.
std::atomic<std::uint64_t>& card_counter() {
  static std::atomic<std::uint64_t> counter{1};
  return counter;
}

}  // namespace

// Keeps what the transcript needs to show the card and build it again. The task, the answer
// channel and the review stay behind, since they belong to the running card.
protocol::ConnectionRecord connection_record_of(const OfferCard& card, ConnectionStatus status) {
  protocol::ConnectionRecord r;
  r.id = card.offer.id;
  r.connection = card.offer.connection;
  r.label = card.offer.label;
  r.machine = card.offer.machine;
  r.description = card.offer.description;
  r.access = card.offer.access;
  r.fields = step_requested_fields(card.offer.step);
  r.keys = card.offer.keys;
  r.status = status;
  r.intent = card.intent;
  return r;
}

OfferCard offer_from_record(const protocol::ConnectionRecord& record) {
  OfferCard card;
  card.offer = {record.id, record.connection, record.label, record.description, record.access, record.machine,
                false,     record.keys,       step::Ready{}};
  // Other cards come back at Ready. A secret needs no preparation, so its card asks for the value
  // at once. An app card has no review any more and must be reviewed again before it installs.
  if (const auto* secret = std::get_if<intent::Secret>(&record.intent)) card.offer.step = key_step(secret->name, std::nullopt);
  card.intent = record.intent;
  return card;
}

std::string no_screen_card_message(std::string_view label, std::string_view word, std::string_view machine,
                                   std::string_view extra) {
  // `word` is used twice and must read well both times: "connected" gives "X is not connected on
  // M" and later "it can be connected from a chat in Olva".
  return std::string(label) + " is not " + std::string(word) + " on " + std::string(machine) +
         ", and the card for that needs a person to press it. Nobody is at this conversation: it is one run with no "
         "screen. Say that plainly, and that it can be " +
         std::string(word) + " from a chat in Olva" + std::string(extra) + " before this is run again.";
}

// Takes state_mutex_ itself, so a caller may hold offer_mutex_ but not state_mutex_. The code here
// takes the two in that order, offer_mutex_ first; the reverse order could deadlock.
protocol::ConnectionRecord AgentLifecycle::record_offer(const OfferCard& card, ConnectionStatus status) {
  auto record = connection_record_of(card, status);
  std::lock_guard lock(state_mutex_);
  // A step that asks for nothing yields no fields. Those already recorded for this card are
  // carried over, so the transcript still tells what it once asked for.
  if (record.fields.empty())
    for (const auto& f : state_.transcript)
      if (const auto* c = std::get_if<protocol::frame::Connection>(&f); c && c->record.id == record.id) {
        record.fields = c->record.fields;
        break;
      }
  // A record equal to one already in the transcript is not applied again. Step changes that alter
  // neither status nor fields therefore reach the clients without touching the transcript.
  const auto wanted = base::json::write(base::json::to_value(record));
  for (const auto& f : state_.transcript)
    if (const auto* c = std::get_if<protocol::frame::Connection>(&f))
      if (base::json::write(base::json::to_value(c->record)) == wanted) return record;
  apply_update_locked(base::json::Value(connection_update(record)));
  return record;
}

// Expects offer_mutex_ to be held, so the recorded and the published card are the same one. The
// transcript is brought up to date before clients hear of the change.
void AgentLifecycle::publish_offer_locked(const OfferCard& card) {
  (void)record_offer(card, shown_status(card));
  publish(protocol::update::Offer{card.offer});
}

// Returns a copy, so the caller can read it after the lock is gone while tasks go on changing the
// slot.
std::optional<OfferCard> AgentLifecycle::current_offer() const {
  std::lock_guard lock(offer_mutex_);
  return offer_;
}

// Notes pile up in one string, one per line, so a second note does not replace the first.
void AgentLifecycle::add_agent_note(const std::string& text) {
  std::lock_guard lock(state_mutex_);
  state_.agent_notes = state_.agent_notes ? *state_.agent_notes + "\n" + text : text;
}

ConversationResult<> AgentLifecycle::create_offer(OfferCard card) {
  std::lock_guard lock(offer_mutex_);
  // A card whose work is under way keeps the slot; the new one is refused rather than queued.
  if (offer_ && !settled(offer_->offer.step))
    return std::unexpected(ConversationError::message("Another connection started meanwhile. Wait for its message."));
  // The displaced card is recorded as dismissed, a status from which the Open answer can bring it
  // back.
  if (offer_) (void)record_offer(*offer_, ConnectionStatus::dismissed);
  if (card.offer.id == 0) card.offer.id = card_counter()++;
  offer_ = std::move(card);
  publish_offer_locked(*offer_);
  // A card that arrives at Planning gets its review without a press. The task cannot store its
  // result before this function returns, since it needs offer_mutex_ for that.
  if (std::holds_alternative<step::Planning>(offer_->offer.step)) start_review_task_locked(*offer_);
  return {};
}

void AgentLifecycle::set_offer_step(std::uint64_t id, protocol::OfferStep new_step) {
  std::lock_guard lock(offer_mutex_);
  // A task may report after its card was cancelled or replaced; the id keeps that late result off
  // the card now in the slot. An unchanged step is not published again.
  if (!offer_ || offer_->offer.id != id || same_step(offer_->offer.step, new_step)) return;
  offer_->offer.step = std::move(new_step);
  publish_offer_locked(*offer_);
}

// Empties the slot and returns the final record, or nothing when the card has already gone. Of two
// callers that end the same card, just one gets a record.
std::optional<protocol::ConnectionRecord> AgentLifecycle::finish_offer(std::uint64_t id, ConnectionStatus status) {
  std::lock_guard lock(offer_mutex_);
  if (!offer_ || offer_->offer.id != id) return std::nullopt;
  OfferCard card = std::move(*offer_);
  offer_.reset();
  auto record = record_offer(card, status);
  // The caller may be running inside this very task set. card_tasks_ holds its own reference, so
  // letting go of the card's does not destroy the set here.
  card.task.reset();
  publish(protocol::update::Offer{std::nullopt});
  return record;
}

void AgentLifecycle::finish_offer_and_tell_agent(std::uint64_t id, ConnectionStatus status) {
  auto record = finish_offer(id, status);
  // No record means the card was already ended in another way, for example cancelled, and the
  // agent must not be told that it succeeded.
  if (!record) return;
  add_agent_note(record_headline(*record) + " on " + record->machine + ". Continue with what needed it." +
                 (status == ConnectionStatus::credentials_added
                      ? " Verify an authenticated operation before reporting access."
                      : ""));
}

// Starts the task in a set of its own, so it can be cancelled without disturbing other cards. The
// set is shared between the card and card_tasks_, which keeps the work alive when the card goes
// first.
std::shared_ptr<base::async::TaskSet> AgentLifecycle::spawn_card_task(Task<void> task) {
  auto set = std::make_shared<base::async::TaskSet>(executor_);
  set->spawn(std::move(task));
  std::lock_guard lock(card_tasks_mutex_);
  // Finished sets are cleared out when the next one is added, so the list does not grow with each
  // card.
  std::erase_if(card_tasks_, [](const auto& t) { return t->empty(); });
  card_tasks_.push_back(set);
  return set;
}

// Starting a card's work.

ConversationResult<> AgentLifecycle::start_offer_locked(std::uint64_t id, bool keys) {
  // Needs offer_mutex_ held. What a press does depends on the intent: an account connects, an app
  // is reviewed and then installed, an agent signs in or out, and a secret asks for its value.
  if (!offer_ || offer_->offer.id != id)
    return std::unexpected(ConversationError::message("That Connect card has ended. Ask the agent again."));
  OfferCard& card = *offer_;
  // A press while the card is busy succeeds without starting a second task.
  if (!settled(card.offer.step)) return {};
  if (const auto* account = std::get_if<intent::Account>(&card.intent)) {
    // Each start gets a fresh channel: the sender stays on the card for answer_offer, the receiver
    // goes to the task. Answers meant for an earlier attempt cannot reach this one.
    auto [tx, rx] = base::async::mpsc::unbounded_channel<std::string>();
    card.answers = std::move(tx);
    card.offer.step = step::Preparing{};
    publish_offer_locked(card);
    card.task = spawn_card_task(connect_task(weak_from_this(), card_services_, id, *account, std::move(rx), keys));
    return {};
  }
  if (std::holds_alternative<intent::App>(card.intent)) {
    // An app takes two presses. Without a finished review the press starts one and shows Planning;
    // the next press, at Review, installs. After a failed install the review is gone, so this path
    // runs again.
    if (!std::holds_alternative<step::Review>(card.offer.step) || !card.review) {
      start_review_task_locked(card);
      card.offer.step = step::Planning{};
      publish_offer_locked(card);
      return {};
    }
    // A plain press carries no values, so an app with required fields is refused here with their
    // names. It is installed through the Key answer instead.
    if (!card.review->fields.empty()) {
      std::vector<std::string> names;
      for (const auto& f : card.review->fields) names.push_back(f.name);
      return std::unexpected(ConversationError::message("Fill in " + join(names, " and ") + " first"));
    }
    return install_offer_locked(card, {});
  }
  if (const auto* agent = std::get_if<intent::Agent>(&card.intent)) {
    // Signing out is fixed by the card and wins over a request to use a key.
    const SignInMode mode = agent->signing_out ? SignInMode::sign_out : keys ? SignInMode::api_key : SignInMode::sign_in;
    const std::string name = card.offer.connection;
    // begin_agent_sign_in takes offer_mutex_ itself, so it is released around the call and taken
    // again for the caller, whose guard will unlock it. The name is copied beforehand because the
    // card may be replaced in between.
    offer_mutex_.unlock();
    auto begun = begin_agent_sign_in(name, mode, true, id);
    offer_mutex_.lock();
    return begun;
  }
  const auto& secret = std::get<intent::Secret>(card.intent);
  // No task starts yet; the card waits for a Key answer, which submit_secret_value_locked hands
  // on.
  card.offer.step = key_step(secret.name, std::nullopt);
  publish_offer_locked(card);
  return {};
}

ConversationResult<> AgentLifecycle::install_offer_locked(OfferCard& card, std::vector<std::string> values) {
  if (!std::holds_alternative<intent::App>(card.intent))
    return std::unexpected(ConversationError::message("This card installs nothing"));
  if (!card.review)
    return std::unexpected(ConversationError::message("The review is not ready yet. Wait for it, then install."));
  // The review moves into the task, so one review leads to one install and a failed attempt has to
  // be reviewed anew.
  AppReview review = std::move(*card.review);
  card.review.reset();
  card.offer.step = step::Installing{};
  publish_offer_locked(card);
  card.task = spawn_card_task(install_task(weak_from_this(), card_services_, card.offer.id, std::move(review), std::move(values)));
  return {};
}

void AgentLifecycle::submit_secret_value_locked(OfferCard& card, std::string organization, std::string name,
                                                std::string value) {
  // The value goes to the task alone and is not put on the card, which is published and recorded.
  card.offer.step = step::Verifying{};
  publish_offer_locked(card);
  card.task = spawn_card_task(secret_store_task(weak_from_this(), card_services_, card.offer.id, std::move(organization),
                                                std::move(name), std::move(value)));
}

void AgentLifecycle::start_review_task_locked(OfferCard& card) {
  // A card with another intent passes no app, and review_task then ends it with a failure instead
  // of leaving it at Planning.
  std::optional<intent::App> app;
  if (const auto* a = std::get_if<intent::App>(&card.intent)) app = *a;
  card.task = spawn_card_task(review_task(weak_from_this(), card_services_, card.offer.id, std::move(app)));
}

// The person's answers.

ConversationResult<> AgentLifecycle::answer_offer(const protocol::OfferAction& action) {
  namespace o = protocol::offer;
  // A unique_lock, because Cancel and the agent actions at the end must let go of it before the
  // function returns.
  std::unique_lock lock(offer_mutex_);
  auto live = [&](std::uint64_t id) { return offer_ && offer_->offer.id == id; };
  auto refuse = [](std::string_view text) { return std::unexpected(ConversationError::message(std::string(text))); };
  if (const auto* a = std::get_if<o::Dismiss>(&action)) {
    if (!live(a->id)) return refuse(kEnded);
    // Dismissing hides the card but stops nothing; its task goes on, and Open with the same id
    // shows it again.
    offer_->offer.dismissed = true;
    publish_offer_locked(*offer_);
    return {};
  }
  if (const auto* a = std::get_if<o::Open>(&action)) {
    if (live(a->id)) {
      offer_->offer.dismissed = false;
      publish_offer_locked(*offer_);
      return {};
    }
    // Reopening an old card would displace the current one, so it is refused while that one has
    // work under way.
    if (offer_ && !settled(offer_->offer.step))
      return refuse("Finish or cancel the current connection before reopening another.");
    std::optional<protocol::ConnectionRecord> found;
    {
      // The lock has a block of its own because record_offer and publish_offer_locked below take
      // state_mutex_ again. When several records carry the id, the last one counts.
      std::lock_guard state(state_mutex_);
      for (const auto& f : state_.transcript)
        if (const auto* c = std::get_if<protocol::frame::Connection>(&f); c && c->record.id == a->id) found = c->record;
    }
    // Finished and cancelled requests stay closed, so an old card cannot repeat work that is done.
    if (!found || !(found->status == ConnectionStatus::pending || found->status == ConnectionStatus::dismissed ||
                    found->status == ConnectionStatus::failed))
      return refuse("This connection request is no longer pending");
    if (offer_) (void)record_offer(*offer_, ConnectionStatus::dismissed);
    offer_ = offer_from_record(*found);
    publish_offer_locked(*offer_);
    return {};
  }
  if (const auto* a = std::get_if<o::Start>(&action)) return start_offer_locked(a->id, false);
  if (const auto* a = std::get_if<o::Keys>(&action)) {
    if (!live(a->id)) return refuse(kEnded);
    const auto& s = offer_->offer.step;
    // The key path may replace a browser sign-in in progress, but not work that is already
    // verifying or installing.
    if (!offer_->offer.keys ||
        !(std::holds_alternative<step::Ready>(s) || std::holds_alternative<step::Browser>(s) ||
          std::holds_alternative<step::Failed>(s)))
      return refuse("This connection takes no key at this step");
    // The running attempt is cancelled and its channel dropped first. The step then goes back to
    // Ready, because start_offer_locked ignores a card at Browser and would report success without
    // doing a thing.
    if (offer_->task) offer_->task->cancel();
    offer_->answers.reset();
    offer_->offer.step = step::Ready{};
    return start_offer_locked(a->id, true);
  }
  if (const auto* a = std::get_if<o::Method>(&action)) {
    if (!live(a->id)) return refuse(kEnded);
    const auto* choose = std::get_if<step::Choose>(&offer_->offer.step);
    // The id comes from a client, so it must match a method shown on the card at this moment.
    const bool offered = choose && std::any_of(choose->methods.begin(), choose->methods.end(),
                                               [&](const auto& m) { return m.id == a->method; });
    if (!offered) return refuse("Choose one of the connection methods shown");
    // The answer is sent before the step changes. If the task no longer listens, the card keeps
    // its step and the person learns that the sign-in has ended.
    if (!offer_->answers || !offer_->answers->try_send(a->method)) return refuse(kEnded);
    offer_->offer.step = step::Preparing{};
    publish_offer_locked(*offer_);
    return {};
  }
  if (const auto* a = std::get_if<o::Key>(&action)) {
    if (!live(a->id)) return refuse(kEnded);
    auto fields = step_requested_fields(offer_->offer.step);
    if (fields.empty()) return refuse("Complete this sign-in in your browser");
    std::vector<std::string> given;
    for (const auto& f : a->fields) given.push_back(f.name);
    // Names must match in number and order, since later steps pair values by position. For fields
    // "user" and "key", an answer listing "key" first is refused.
    if (given != fields) return refuse("Fill in " + join(fields, " and ") + " first");
    if (std::holds_alternative<step::Review>(offer_->offer.step)) {
      std::vector<std::string> values;
      for (const auto& f : a->fields) values.push_back(f.value);
      return install_offer_locked(*offer_, std::move(values));
    }
    // A secret card has no answer channel, so it is handled before the code that sends on one.
    if (const auto* secret = std::get_if<intent::Secret>(&offer_->intent)) {
      submit_secret_value_locked(*offer_, secret->org, secret->name, a->fields.empty() ? "" : a->fields.front().value);
      return {};
    }
    std::string answer;
    // One field is sent as its bare value, several as a JSON object: "user" = "a" and "key" = "b"
    // arrive as {"user":"a","key":"b"}. The receiving service must expect both forms.
    if (a->fields.size() == 1) {
      answer = a->fields.front().value;
    } else {
      base::json::Object values;
      for (const auto& f : a->fields) values.push(f.name, f.value);
      answer = base::json::write(base::json::Value(std::move(values)));
    }
    if (!offer_->answers || !offer_->answers->try_send(std::move(answer))) return refuse(kEnded);
    offer_->offer.step = step::Verifying{};
    publish_offer_locked(*offer_);
    return {};
  }
  if (const auto* a = std::get_if<o::Cancel>(&action)) {
    // Unlike the other answers, cancelling a card that has already gone succeeds, since what the
    // person wanted is already so.
    if (!live(a->id)) return {};
    const auto& s = offer_->offer.step;
    // These steps change an account or a machine, and taking the card away would hide how that
    // ended.
    if (std::holds_alternative<step::Verifying>(s) || std::holds_alternative<step::SigningOut>(s))
      return refuse("Wait for the account change to finish.");
    if (std::holds_alternative<step::Installing>(s)) return refuse("Wait for the install to finish. It cannot stop halfway.");
    // Emptying the slot makes a later report of the card's task find no matching id, so it is
    // ignored.
    OfferCard card = std::move(*offer_);
    offer_.reset();
    auto record = record_offer(card, ConnectionStatus::cancelled);
    publish(protocol::update::Offer{std::nullopt});
    // The slot is already empty and published, so adding the note needs no hold on offer_mutex_.
    lock.unlock();
    add_agent_note(record_headline(record) + " on " + record.machine + " by the user. Do not ask for it again unless they do.");
    return {};
  }
  // begin_agent_sign_in takes offer_mutex_ itself; calling it with the lock held would block
  // forever.
  lock.unlock();
  if (const auto* a = std::get_if<o::Agent>(&action)) return begin_agent_sign_in(a->agent, SignInMode::sign_in, false, 0);
  if (const auto* a = std::get_if<o::AgentKey>(&action)) return begin_agent_sign_in(a->agent, SignInMode::api_key, false, 0);
  const auto& a = std::get<o::SignOut>(action);
  return begin_agent_sign_in(a.agent, SignInMode::sign_out, false, 0);
}

// Agent account cards.

ConversationResult<> AgentLifecycle::begin_agent_sign_in(const std::string& agent, SignInMode mode, bool reuse_id,
                                                         std::uint64_t card_id) {
  // Starts a sign-in, key entry or sign-out for an agent. With reuse_id the new card takes over
  // card_id and so continues a card already shown; otherwise it gets a fresh number. The caller
  // must not hold offer_mutex_.
  auto refuse = [](std::string text) { return std::unexpected(ConversationError::message(std::move(text))); };
  if (mode == SignInMode::sign_out && agent != "codex" && agent != "claude")
    return refuse("Olva cannot sign out of " + agent + " automatically");
  if (agent != "olva-ai" && !agents::find_catalogue_agent(agent)) return refuse("Olva cannot connect " + agent + " automatically");
  std::lock_guard lock(offer_mutex_);
  if (offer_ && !settled(offer_->offer.step)) {
    // Asking again for the agent already being signed in brings its card back into view instead of
    // failing. Signing out does not count as the same request, in either direction.
    const bool same = offer_->offer.connection == agent && offer_->running && mode != SignInMode::sign_out &&
                      !offer_->signing_out;
    if (!same) return refuse("Finish or cancel the current sign-in first");
    offer_->offer.dismissed = false;
    publish_offer_locked(*offer_);
    return {};
  }
  const auto status = reported_status();
  // A turn in progress uses the credentials this would change, so it has to stop first.
  if (status != protocol::ConversationStatus::idle && status != protocol::ConversationStatus::ended)
    return refuse("Stop the current turn before changing the agent account");
  const bool current = agent == current_agent();
  const auto connection = current ? current_connection() : std::nullopt;
  // A key would be stored for the machine's own account, not for the saved connection chosen here,
  // so the sign-in would not affect this conversation.
  if (mode == SignInMode::api_key && connection)
    return refuse(
        "An API key is saved for the machine's own account. Choose the existing account for this conversation first.");
  OfferCard card;
  card.offer.id = reuse_id ? card_id : card_counter()++;
  card.offer.connection = agent;
  card.offer.label = std::string(agents::agent_display_name(agent));
  card.offer.machine = machine_ ? *machine_ : "this machine";
  // The key button is offered just for the two agents whose keys agent_sign_in_task accepts, and
  // not where the check above would refuse it.
  if ((agent == "codex" || agent == "claude") && mode != SignInMode::sign_out && !connection) card.offer.keys = "Use API key";
  card.offer.step = mode == SignInMode::sign_out ? protocol::OfferStep{step::SigningOut{}} : protocol::OfferStep{step::Preparing{}};
  card.intent = intent::Agent{mode == SignInMode::sign_out};
  bool sign_in_requested = false;
  {
    std::lock_guard state(state_mutex_);
    // Notes whether the failure now shown asked for a sign-in to this same agent. A failed sign-in
    // sets such a failure itself, so a repeated attempt starts with this as true.
    sign_in_requested = state_.shown_failure && state_.shown_failure->agent == agent &&
                        std::holds_alternative<protocol::recovery::SignIn>(state_.shown_failure->recovery);
  }
  auto [tx, rx] = base::async::mpsc::unbounded_channel<std::string>();
  card.answers = std::move(tx);
  card.running = true;
  card.signing_out = mode == SignInMode::sign_out;
  // The task starts before its card is in the slot. It takes offer_mutex_, held here, to report
  // the end, so it cannot look for the card too early.
  card.task = spawn_card_task(agent_sign_in_task(weak_from_this(), card_services_, mode, agent, connection, machine_,
                                                 std::move(rx), card.offer.id, sign_in_requested));
  // A card with the same id is simply continued. A different one is recorded as dismissed before
  // it is overwritten.
  if (offer_ && offer_->offer.id != card.offer.id) {
    offer_->offer.dismissed = true;
    (void)record_offer(*offer_, ConnectionStatus::dismissed);
  }
  offer_ = std::move(card);
  publish_offer_locked(*offer_);
  return {};
}

namespace {

/// A sign-in under a saved connection: the connection must be saved on the machine for this agent,
/// and not one a provider's saved integration signs in.
Task<base::Result<void>> check_sign_in_connection(SignInMode mode, const std::string& agent,
                                                  const std::optional<std::string>& connection,
                                                  const std::optional<std::string>& machine, const CardServices& services) {
  // Nothing needs checking for a sign-out, a key, the machine's own account, or when the saved
  // connections cannot be read.
  if (mode != SignInMode::sign_in || !connection || !services.read_connections) co_return base::Result<void>{};
  auto saved = co_await services.read_connections(machine);
  if (!saved) co_return std::unexpected(saved.error());
  for (const auto& c : *saved) {
    // The id alone is not enough: a connection saved for another agent does not count.
    if (c.id != *connection || c.agent != agent) continue;
    if (agents::is_provider(c)) co_return std::unexpected(failure("Connect this provider's saved integration before using it"));
    co_return base::Result<void>{};
  }
  co_return std::unexpected(failure("This agent connection is not saved on the selected machine"));
}

}  // namespace

// The card tasks: each holds the host only weakly and reports once, into its own card.

Task<void> AgentLifecycle::connect_task(std::weak_ptr<AgentLifecycle> host, CardServices services, std::uint64_t id,
                                        intent::Account account, CardServices::Answers answers, bool keys) {
  // The outcome starts as a failure, so a build without this service shows a reason on the card
  // instead of leaving it at Preparing.
  base::Result<ConnectionStatus> outcome = std::unexpected(unavailable("Connecting accounts"));
  if (services.connect) outcome = co_await services.connect(host, id, std::move(account), std::move(answers), keys);
  // The host is taken hold of after the wait, so a long sign-in does not keep a closed
  // conversation alive.
  auto self = host.lock();
  if (!self) co_return;
  if (outcome) self->finish_offer_and_tell_agent(id, *outcome);
  else self->set_offer_step(id, step::Failed{outcome.error().message});
}

Task<void> AgentLifecycle::review_task(std::weak_ptr<AgentLifecycle> host, CardServices services, std::uint64_t id,
                                       std::optional<intent::App> app) {
  base::Result<AppReview> review = std::unexpected(failure("This card installs nothing"));
  if (app) {
    if (services.review) review = co_await services.review(std::move(*app));
    else review = std::unexpected(unavailable("Reviewing app installs"));
  }
  auto self = host.lock();
  if (!self) co_return;
  if (!review) {
    self->set_offer_step(id, step::Failed{review.error().message});
    co_return;
  }
  // Step and review are set under one lock rather than through set_offer_step. Otherwise a press
  // could find the card at Review without a review to install.
  std::lock_guard lock(self->offer_mutex_);
  if (!self->offer_ || self->offer_->offer.id != id) co_return;
  std::vector<std::string> fields;
  for (const auto& f : review->fields) fields.push_back(f.name);
  // The lines and field names are copied here, before the next statement moves the review away.
  self->offer_->offer.step = step::Review{review->lines, std::move(fields)};
  if (std::holds_alternative<intent::App>(self->offer_->intent)) self->offer_->review = std::move(*review);
  self->offer_->task.reset();
  self->publish_offer_locked(*self->offer_);
}

Task<void> AgentLifecycle::install_task(std::weak_ptr<AgentLifecycle> host, CardServices services, std::uint64_t id,
                                        AppReview review, std::vector<std::string> values) {
  // An empty result means success, and each check below may turn it into a failure. The install
  // runs when none did.
  base::Result<void> done;
  // Values pair with the fields in order; the first field without a usable value ends it.
  std::vector<CardField> fields;
  for (const auto& f : review.fields) fields.push_back({f.name, f.label});
  std::vector<std::optional<std::string>> given(values.begin(), values.end());
  auto paired = pair_field_values(fields, given);
  if (auto missing = check_required_values(fields, paired)) done = std::unexpected(failure(*missing));
  if (done && !review.organization) done = std::unexpected(failure("Name the organization whose machine this is"));
  if (done) {
    if (services.install) done = co_await services.install(std::move(review), std::move(paired));
    else done = std::unexpected(unavailable("Installing apps"));
  }
  auto self = host.lock();
  if (!self) co_return;
  if (done) self->finish_offer_and_tell_agent(id, ConnectionStatus::installed);
  else self->set_offer_step(id, step::Failed{done.error().message});
}

Task<void> AgentLifecycle::secret_store_task(std::weak_ptr<AgentLifecycle> host, CardServices services, std::uint64_t id,
                                             std::string organization, std::string name, std::string value) {
  // After a failure the card can be started again, which brings back the key step for a new value.
  base::Result<void> stored = std::unexpected(unavailable("Storing secrets"));
  if (services.store_secret) stored = co_await services.store_secret(std::move(organization), std::move(name), std::move(value));
  auto self = host.lock();
  if (!self) co_return;
  if (stored) self->finish_offer_and_tell_agent(id, ConnectionStatus::set);
  else self->set_offer_step(id, step::Failed{stored.error().message});
}

// Runs the checks from cheap to costly, then the account service under a time limit. Afterwards it
// settles the card, tells the clients and restarts the agent if its account changed.
Task<void> AgentLifecycle::agent_sign_in_task(std::weak_ptr<AgentLifecycle> host, CardServices services, SignInMode mode,
                                              std::string agent, std::optional<std::string> connection,
                                              std::optional<std::string> machine, CardServices::Answers answers,
                                              std::uint64_t id, bool sign_in_requested) {
  base::Result<void> outcome;
  if (mode == SignInMode::api_key && agent != "claude" && agent != "codex") {
    outcome = std::unexpected(failure("Olva cannot save an API key for " + agent));
  } else if (!services.agent_account) {
    outcome = std::unexpected(unavailable("Signing agents in"));
  } else if (auto checked = co_await check_sign_in_connection(mode, agent, connection, machine, services); !checked) {
    outcome = std::move(checked);
  } else {
    const auto limit = mode == SignInMode::sign_out ? services.sign_out_limit : services.sign_in_limit;
    auto run = services.agent_account(mode, agent, connection, machine, host, id, std::move(answers), sign_in_requested);
    auto timed = co_await base::async::with_timeout(limit, std::move(run));
    // Just the timeout gets wording of its own, as the person must act on it; other errors keep
    // the text they came with.
    if (!timed && timed.error().kind == base::ErrorKind::timed_out) {
      outcome = std::unexpected(failure(mode == SignInMode::sign_out ? "Signing out on the agent machine timed out"
                                                                     : "Sign-in expired. Connect again to try another time."));
    } else {
      outcome = std::move(timed);
    }
  }
  auto self = host.lock();
  if (!self) co_return;
  const bool signing_out = mode == SignInMode::sign_out;
  // The card ends without a note to the agent, unlike the other card tasks, because a successful
  // sign-in leads to the restart below.
  if (outcome) (void)self->finish_offer(id, signing_out ? ConnectionStatus::signed_out : ConnectionStatus::connected);
  else self->set_offer_step(id, step::Failed{outcome.error().message});
  // The person chose another account while this ran. Its result no longer applies to the
  // conversation, so neither a failure nor a restart follows, just a notice.
  if (self->current_agent() == agent && self->current_connection() != connection) {
    self->publish(protocol::update::Notice{
        "The account changed while sign-in was running. Select the connected account to use it."});
    co_return;
  }
  if (!outcome) {
    // Stored as well as published, so the failure outlasts this message and begin_agent_sign_in
    // can see that a sign-in was asked for.
    protocol::AgentFailure shown{agent, outcome.error().message, protocol::recovery::SignIn{}};
    {
      std::lock_guard lock(self->state_mutex_);
      self->state_.shown_failure = shown;
    }
    self->publish(protocol::update::SetupRequired{std::move(shown)});
    co_return;
  }
  if (signing_out) {
    self->publish(protocol::update::Notice{"Signed out of the " + std::string(agents::agent_display_name(agent)) +
                                           " account selected for this conversation."});
    // Signing out of an agent this conversation does not use leaves the running one alone.
    if (self->current_agent() != agent) co_return;
  }
  // The agent runs again with the new credentials; a failed restart records its own failure.
  (void)co_await self->retry_agent(agent);
}

}  // namespace olva::core::conversation
