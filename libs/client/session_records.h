#pragma once
// Answers of the sign-in, step-up and sign-up requests.

#include <cstdint>
#include <string>

#include "base/json/record.h"

namespace olva::client {

/// The challenge to sign (POST /v1/auth/challenge, POST /v1/account/step-up/challenge).
struct Challenge {
  std::string id;
  std::string challenge;  ///< standard base64 of the bytes to sign
};
OLVA_JSON_RECORD(Challenge, id, challenge)

/// A new session: once the signed challenge is accepted (POST /v1/auth/session), and of a newly
/// created account (POST /v1/auth/signup).
struct Authenticated {
  std::string token;
  std::string account_id;
  std::int64_t expires_at = 0;
};
OLVA_JSON_RECORD(Authenticated, token, account_id, expires_at)

/// The session of an approved service identity (POST /v1/services/collect).
struct EnrolledAgent {
  std::string token;
  std::string account_id;
  std::int64_t expires_at = 0;
  std::string email;
};
OLVA_JSON_RECORD(EnrolledAgent, token, account_id, expires_at, email)

/// The answer of POST /v1/account/step-up.
struct StepUp {
  bool deletion_cancelled = false;
};
OLVA_JSON_RECORD(StepUp, deletion_cancelled)

/// The body of POST /v1/auth/challenge.
struct ChallengeRequest {
  std::string email;
};
OLVA_JSON_RECORD(ChallengeRequest, email)

/// The body of POST /v1/auth/session: the challenge's id and its signature in standard base64.
struct SignedChallenge {
  std::string id;
  std::string signature;
};
OLVA_JSON_RECORD(SignedChallenge, id, signature)

/// The body of POST /v1/account/step-up.
struct StepUpProof {
  std::string proof = "device";
  std::string id;
  std::string signature;
};
OLVA_JSON_RECORD(StepUpProof, proof, id, signature)

/// The body of POST /v1/services/collect.
struct CollectRequest {
  std::string code;
  std::string poll_secret;
};
OLVA_JSON_RECORD(CollectRequest, code, poll_secret)

}  // namespace olva::client
