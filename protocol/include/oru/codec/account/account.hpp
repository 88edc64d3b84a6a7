#pragma once

// Replies of the account endpoints: sign-in, e-mail verification, password reset,
// ended sessions, consents and the availability check.

#include <string>

#include "oru/codec/account/user.hpp"
#include "oru/codec/common/support.hpp"
#include "oru/json/record.hpp"
#include "oru/model/account/account.hpp"
#include "oru/model/common/api_error.hpp"

ORU_JSON_DECLARE_RECORD(oru::model::AuthResponse)
// The ticket is read but never written: it is the client's handle on the service and
// no front-end payload carries it.
ORU_JSON_DECLARE_RECORD(oru::model::EmailVerification)
ORU_JSON_DECLARE_RECORD(oru::model::PasswordReset)
ORU_JSON_DECLARE_RECORD(oru::model::SessionsRevoked)
ORU_JSON_DECLARE_RECORD(oru::model::Consents)
ORU_JSON_DECLARE_RECORD(oru::model::Availability)
